#!/usr/bin/env bash
# What a charge writes where, a poll and a day: the console report
# (console.log under the unit), standard error and the system-log lines (the
# journal, by priority). One whole charge of the real charger against
# benchsim (--step 240: stage changes and the end of charge within a few
# minutes), under libfaketime 20 times fast, in the benchmarks' sandbox,
# stopped by SIGTERM a few polls after the end of charge. A day is counted
# at the poll period the charger's own clock measured between its reports.
#
# usage: bench/log_volume.sh   (BUILD=DIR to use a build already made)
set -euo pipefail

if [[ "${1:-}" == --measure ]]; then
  build=$2
  out=$(mktemp -d)
  "$build/bench/syslog_sink" /dev/log "$out/syslog" 2>/dev/null &
  sink=$!
  "$build/tools/benchsim/benchsim" --quiet --step 240 >/dev/null &
  sim=$!
  for _ in $(seq 100); do
    [[ -S /dev/log ]] && grep -q ':2711 ' /proc/net/tcp && grep -q ':0BBA ' /proc/net/tcp && break
    sleep 0.05
  done
  faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -1)
  (cd "$out" && LD_PRELOAD=$faketime FAKETIME="+0 x20" exec "$build/charger" >console.log 2>stderr) &
  charger=$!
  for _ in $(seq 3000); do
    (($(grep -c 'turning battery off at end of charge' "$out/console.log" || true) >= 3)) && break
    sleep 0.1
  done
  kill -TERM "$charger"
  wait "$charger" || true
  kill "$sim" "$sink"
  wait "$sink" || true

  cd "$out"
  polls=$(grep -c '^going to sleep$' console.log)
  # The charger's clock between its first and last report, per poll between them.
  read -r first last reports < <(awk '/^time: /{if(!f)f=$2; l=$2; n++} END{print f, l, n}' console.log)
  period=$(awk -v f="$first" -v l="$last" -v n="$reports" 'BEGIN{printf "%.3f", (l-f)/(n-1)}')
  perday=$(awk -v p="$period" 'BEGIN{printf "%.0f", 86400/p}')
  echo "polls: $polls; poll period by the charger's clock: $period s; polls a day: $perday"
  figures() {  # NAME LINES BYTES
    awk -v name="$1" -v l="$2" -v b="$3" -v n="$polls" -v d="$perday" 'BEGIN{
      printf "%-34s %8d lines %9d bytes | a poll %6.2f lines %7.1f bytes | a day %8.0f lines %6.2f MB\n",
        name, l, b, l/n, b/n, l/n*d, b/n*d/1e6}'
  }
  figures "console.log" "$(wc -l <console.log)" "$(wc -c <console.log)"
  printf '%-34s %8d lines %9d bytes in the whole charge\n' "standard error (journal, err)" \
    "$(wc -l <stderr)" "$(wc -c <stderr)"
  # Each line's bytes are its message text with its newline, as journalctl
  # -o cat shows it: what follows "<PRI>Mmm dd hh:mm:ss TAG: ".
  # The readings come with every poll; the events (every other priority)
  # with the charge, not with the time: counted for the whole charge.
  sed -n '/^<11>/p' syslog | sed -E 's/^<[0-9]+>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^:]+: //' >readings
  figures "system log at err (journal)" "$(wc -l <readings)" "$(wc -c <readings)"
  for priority in 10:crit 12:warning 13:notice; do
    grep "^<${priority%%:*}>" syslog | sed -E 's/^<[0-9]+>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^:]+: //' \
      >"at-${priority#*:}" || true
    printf '%-34s %8d lines %9d bytes in the whole charge\n' "system log at ${priority#*:} (journal)" \
      "$(wc -l <"at-${priority#*:}")" "$(wc -c <"at-${priority#*:}")"
  done
  echo "the system-log lines other than the readings:"
  grep -v 'OLM Battery ' syslog | sed -E 's/^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} /\1 /'
  rm -rf "$out"
  exit 0
fi

cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -z "${BUILD:-}" ]]; then
  # shellcheck source=bench/common.sh
  source bench/common.sh
fi
build=$(cd "$BUILD" && pwd)
exec "$build/tests/support/sandbox" "$PWD/bench/log_volume.sh" --measure "$build"
