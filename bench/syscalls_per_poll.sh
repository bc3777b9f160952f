#!/usr/bin/env bash
# System calls per accepted poll of the whole charger at its real 5-second
# cadence against benchsim (in real time): strace -f -c over a run of SMALL
# and one of LARGE accepted polls, each ended by SIGTERM; the difference of
# the two counts over the difference of the polls leaves start-up and the
# stop out. Prints the calls per poll, and per poll for each call, for the
# charger and for the plain-C yardstick beside it.
# usage: bench/syscalls_per_poll.sh [SMALL LARGE]   (default 4 16)
if [[ "${1:-}" == --measure ]]; then
  set -euo pipefail
  charger=$2 polls=$3 out=$4
  work=$(mktemp -d)
  cd "$work"
  strace -f -c -o "$out" "$charger" >/dev/null 2>charger.stderr &
  tracer=$!
  deadline=$((SECONDS + 30 + 6 * polls))
  until [[ $(cat ./*olm.log 2>/dev/null | wc -l) -ge $polls ]]; do
    ((SECONDS < deadline)) || { echo "fewer than $polls polls in time" >&2; exit 1; }
    sleep 0.2
  done
  kill -TERM "$(pgrep -P "$tracer")"
  wait "$tracer" || true
  wc -l <./*olm.log >"$out.polls"
  cd / && rm -rf "$work"
  exit 0
fi
source "$(dirname "$0")/common.sh"
small=${1:-4}
large=${2:-16}
out=$(mktemp -d)
# The charger, the charger for an SCPI supply (against benchsim's SCPI
# supply), the charger with its metrics file and notices on
# (charger_published) and the plain-C yardstick (bench/plain_poll.c) side by
# side, each run in a sandbox of its own at the same time.
programs=(charger charger-scpi bench/charger_published bench/plain_poll)
for polls in "$small" "$large"; do
  for program in "${programs[@]}"; do
    NOTIFY_SINK=$(published "$program") BENCHSIM_ARGS=$(benchsimFor "$program" " ") \
      bench/sandbox.sh "$BUILD" "$PWD/bench/syscalls_per_poll.sh" --measure \
      "$PWD/$BUILD/$program" "$polls" "$out/${program##*/}.$polls" 2>/dev/null &
  done
  wait
done
# strace -c's table: calls is the fourth column, or the third when the
# errors column is empty; the syscall name is the last.
table() { awk '/^-/ {on = !on; next} on && $NF != "total" && $1 ~ /^[0-9.]+$/ {print $NF, $4 ~ /^[0-9]+$/ ? $4 : $3}' "$1"; }
for program in "${programs[@]}"; do
  name=${program##*/}
  ps=$(cat "$out/$name.$small.polls")
  pl=$(cat "$out/$name.$large.polls")
  echo "$name: accepted polls: $ps and $pl"
  join -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(table "$out/$name.$small" | sort) <(table "$out/$name.$large" | sort) |
    awk -v n=$((pl - ps)) -v name="$name" '{d = ($3 - $2) / n; total += d; if (d > 0.005) printf "  %-20s %6.2f\n", $1, d}
      END {printf "%s: system calls per accepted poll: %.2f\n", name, total}'
done
rm -rf "$out"
