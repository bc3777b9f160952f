#!/usr/bin/env bash
# Peak resident memory (VmHWM) of the real charger (and of the programs
# beside it, below) after 100 and after
# 10,000 polls, run under libfaketime (1000 times fast: a 5-second sleep
# takes 5 ms) against benchsim. The two should be equal; RssAnon (heap and
# stack) and RssFile (code and data read from files) say where a difference is.
# usage: bench/peak_rss.sh [SMALL LARGE]   (default 100 10000)
# SPEED (1000) sets the clock's speed-up; a busy machine wants 100, where a
# supply's half-second wait is still 5 ms.
if [[ "${1:-}" == --measure ]]; then
  set -euo pipefail
  charger=$2 small=$3 large=$4
  work=$(mktemp -d)
  cd "$work"
  LD_PRELOAD=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -1) FAKETIME="+0 x${SPEED:-1000}" \
    "$charger" >/dev/null 2>charger.stderr &
  pid=$!
  peak_after() {
    local deadline=$((SECONDS + 600))
    until [[ $(cat ./*olm.log 2>/dev/null | wc -l) -ge $1 ]]; do
      ((SECONDS < deadline)) && kill -0 "$pid" ||
        { echo "charger stopped or stalled; it said:" >&2; cat charger.stderr >&2; exit 1; }
      sleep 0.2
    done
    awk '/^(VmHWM|RssAnon|RssFile):/ {printf "%s %s kB ", $1, $2}' "/proc/$pid/status"
  }
  a=$(peak_after "$small")
  b=$(peak_after "$large")
  kill "$pid"
  echo "after $small polls: $a"
  echo "after $large polls: $b"
  cd / && rm -rf "$work"
  exit 0
fi
source "$(dirname "$0")/common.sh"
# The charger, the charger for an SCPI supply (against benchsim's SCPI
# supply), the charger with its metrics file and notices on and the plain-C
# yardstick, each in a sandbox of its own at the same time.
out=$(mktemp -d)
programs=(charger charger-scpi bench/charger_published bench/plain_poll)
for program in "${programs[@]}"; do
  NOTIFY_SINK=$(published "$program") BENCHSIM_ARGS=$(benchsimFor "$program" "--step 5") \
    bench/sandbox.sh "$BUILD" "$PWD/bench/peak_rss.sh" --measure "$PWD/$BUILD/$program" "${1:-100}" \
    "${2:-10000}" >"$out/${program##*/}" 2>&1 &
done
wait
for program in "${programs[@]}"; do sed "s|^|${program##*/}: |" "$out/${program##*/}"; done
rm -rf "$out"
