#!/usr/bin/env bash
# CPU per poll of the real charger at its real 5-second cadence against
# benchsim, side by side with the plain-C yardstick (bench/plain_poll.c)
# measured over the same seconds: each runs in a sandbox of its own with its
# own benchsim, started together. CPU time comes from /proc/PID/schedstat
# (nanoseconds), taken from the end of start-up (the first charge-log
# record) for SECONDS; the polls are the charge-log records written in that
# time.
# CONSOLE says where standard output goes: null (default), file, or pipe
# (read by cat).
# usage: [CONSOLE=null|file|pipe] bench/cpu_share.sh [SECONDS]   (default 60)
if [[ "${1:-}" == --measure ]]; then
  set -euo pipefail
  program=$2 seconds=$3 out=$4
  work=$(mktemp -d)
  cd "$work"
  case ${CONSOLE:-null} in
    null) "$program" >/dev/null 2>program.stderr & ;;
    file) "$program" >program.stdout 2>program.stderr & ;;
    pipe) "$program" 2>program.stderr > >(cat >/dev/null) & ;;
    *) echo "CONSOLE is null, file or pipe" >&2; exit 2 ;;
  esac
  pid=$!
  # Start-up ends with the first poll, after the supply's 5-second settle.
  deadline=$((SECONDS + 30))
  until [[ -s $(ls ./*olm.log 2>/dev/null | head -1) ]]; do
    ((SECONDS < deadline)) || { echo "no poll within 30 s" >&2; exit 1; }
    sleep 0.1
  done
  # Every thread's (the charger's file writer runs in one of its own).
  cpu() { cat /proc/"$pid"/task/*/schedstat | awk '{sum += $1} END {print sum}'; }
  start_cpu=$(cpu) start_wall=$(date +%s%N) start_polls=$(wc -l <./*olm.log)
  sleep "$seconds"
  end_cpu=$(cpu) end_wall=$(date +%s%N) end_polls=$(wc -l <./*olm.log)
  kill "$pid"
  echo "$((end_cpu - start_cpu)) $((end_wall - start_wall)) $((end_polls - start_polls))" >"$out"
  cd / && rm -rf "$work"
  exit 0
fi
source "$(dirname "$0")/common.sh"
seconds=${1:-60}
out=$(mktemp -d)
for program in charger bench/charger_published bench/plain_poll; do
  NOTIFY_SINK=$(published "$program") BENCHSIM_ARGS=" " bench/sandbox.sh "$BUILD" "$PWD/bench/cpu_share.sh" --measure "$PWD/$BUILD/$program" \
    "$seconds" "$out/${program##*/}" 2>/dev/null &
done
wait
for program in charger charger_published plain_poll; do
  read -r c w p <"$out/$program"
  awk -v name="$program" -v c="$c" -v w="$w" -v p="$p" \
    'BEGIN {printf "%-10s CPU per poll: %4.0f us (%.2f ms of CPU in %.1f s, %d polls; %.4f%% of one core)\n",
            name, p ? c / p / 1e3 : 0, c / 1e6, w / 1e9, p, 100 * c / w}'
done
rm -rf "$out"
