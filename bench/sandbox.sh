#!/usr/bin/env bash
# Runs a command in the namespace sandbox of the end-to-end tests (the
# sandbox program of tests/support: network and mount namespaces of its own,
# only loopback, so the instruments' fixed ports are free and nothing else
# is reachable, and a private /dev), with a syslog_sink on /dev/log and
# benchsim serving the supply and the pack on their fixed ports.
#
# usage: bench/sandbox.sh BUILD_DIR COMMAND [ARGS...]
# BENCHSIM_ARGS adds options to benchsim (default: --step 5). NOTIFY_SINK=1
# adds a service manager's notify socket, read by another syslog_sink, and
# names it in NOTIFY_SOCKET for the command.
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
  build=$(cd "$1" && pwd)
  shift
  exec "$build/tests/support/sandbox" "$0" --inside "$build" "$@"
fi
build=$2
shift 2

sinklog=$(mktemp)
"$build/bench/syslog_sink" /dev/log 2>"$sinklog" &
sink=$!
# shellcheck disable=SC2086
"$build/tools/benchsim/benchsim" --quiet ${BENCHSIM_ARGS:---step 5} >/dev/null &
sim=$!
notify=$(mktemp -d)
notified=""
if [[ -n ${NOTIFY_SINK:-} ]]; then
  "$build/bench/syslog_sink" "$notify/socket" 2>/dev/null &
  notified=$!
  export NOTIFY_SOCKET=$notify/socket
fi
for _ in $(seq 100); do
  [[ -S /dev/log ]] && grep -q ':2711 ' /proc/net/tcp && grep -q ':0BBA ' /proc/net/tcp &&
    { [[ -z $notified ]] || [[ -S $notify/socket ]]; } && break
  sleep 0.05
done

status=0
"$@" || status=$?
kill "$sim" "$sink" $notified
wait "$sink" || true
rm -rf "$notify"
cat "$sinklog" >&2
rm -f "$sinklog"
exit "$status"
