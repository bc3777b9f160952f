#!/usr/bin/env bash
# Instructions per accepted poll of the whole charger, as it runs: the real
# program under callgrind and libfaketime (at RATE) against benchsim, for
# runs of SMALL and of LARGE accepted polls, each ended by SIGTERM; the
# difference of the instruction counts over the difference of the polls
# leaves start-up and the stop out; the same for the plain-C yardstick
# beside it. Unlike instructions_per_poll.sh
# (poll_bench), the waits, the console, the charge log and the system log are
# all in.
# The default rate is x1: libfaketime's clock calls are in, the clock is not
# sped up, and the run takes about four minutes. A faster clock (x100) counts
# more than the program does at its real cadence: libfaketime divides each
# poll() time-out, in whole milliseconds, by the rate, so the last fraction
# of every wait becomes a string of 0 ms polls, each one an iteration of the
# wait's loop, until the fast clock passes the deadline (about 13 polls per
# wait under callgrind instead of one).
# usage: bench/instructions_whole.sh [SMALL LARGE [RATE]]   (default 10 30 x1)
if [[ "${1:-}" == --measure ]]; then
  set -euo pipefail
  charger=$2 polls=$3 rate=$4 out=$5
  work=$(mktemp -d)
  cd "$work"
  LD_PRELOAD=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -1) FAKETIME="+0 $rate" \
    valgrind --tool=callgrind --callgrind-out-file="$out" "$charger" >/dev/null 2>charger.stderr &
  pid=$!
  deadline=$((SECONDS + 600))
  until [[ $(cat ./*olm.log 2>/dev/null | wc -l) -ge $polls ]]; do
    ((SECONDS < deadline)) && kill -0 "$pid" || { echo "fewer than $polls polls in time" >&2; exit 1; }
    sleep 0.2
  done
  kill -TERM "$pid"
  wait "$pid" || true
  wc -l <./*olm.log >"$out.polls"
  cd / && rm -rf "$work"
  exit 0
fi
source "$(dirname "$0")/common.sh"
small=${1:-10}
large=${2:-30}
rate=${3:-x1}
out=$(mktemp -d)
# The charger, the charger for an SCPI supply (against benchsim's SCPI
# supply), the charger with its metrics file and notices on
# (charger_published) and the plain-C yardstick (bench/plain_poll.c) side by
# side, each run in a sandbox of its own at the same time.
programs=(charger charger-scpi bench/charger_published bench/plain_poll)
for polls in "$small" "$large"; do
  for program in "${programs[@]}"; do
    NOTIFY_SINK=$(published "$program") BENCHSIM_ARGS=$(benchsimFor "$program" "--step 5") bench/sandbox.sh "$BUILD" "$PWD/bench/instructions_whole.sh" --measure "$PWD/$BUILD/$program" "$polls" \
      "$rate" "$out/${program##*/}.$polls" 2>/dev/null &
  done
  wait
done
count() { awk '/^(summary|totals):/ {print $2; exit}' "$1"; }
for program in "${programs[@]}"; do
  name=${program##*/}
  is=$(count "$out/$name.$small") il=$(count "$out/$name.$large")
  ps=$(cat "$out/$name.$small.polls") pl=$(cat "$out/$name.$large.polls")
  echo "$name: instructions: $is for $ps accepted polls, $il for $pl"
  echo "$name: instructions per accepted poll (whole program): $(((il - is) / (pl - ps)))"
done
rm -rf "$out"
