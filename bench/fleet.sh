#!/usr/bin/env bash
# A lab's fleet on one controller: N rigs, each a benchsim (in real time) and
# a charger at its real 5-second cadence in a network namespace of its own,
# all sending their system-log lines to one sink. After a warm-up of 20 s it
# measures for SECONDS and prints:
#  - the chargers' total CPU share (CPU time from /proc/PID/schedstat over
#    wall time), and benchsim's beside it, which is counted apart;
#  - the chargers' total proportional set size (Pss of /proc/PID/smaps_rollup);
#  - the poll-to-poll intervals: the median, and the largest deviation of any
#    rig's interval from it. The times are benchsim's event-log stamps (ms) of
#    each status request it received: the charge log has whole seconds only.
# PROGRAM=bench/plain_poll runs the plain-C yardstick in the chargers' place.
# usage: [PROGRAM=charger|bench/plain_poll] bench/fleet.sh N [SECONDS]   (default 180 s)
if [[ "${1:-}" == --rig ]]; then
  # One rig, inside its own network namespace: benchsim, then the charger
  # in this process once both instruments listen.
  build=$2 dir=$3
  cd "$dir"
  ip link set lo up
  "$build/tools/benchsim/benchsim" >/dev/null 2>benchsim.log &
  echo $! >benchsim.pid
  for _ in $(seq 200); do
    grep -q ':2711 ' /proc/net/tcp && grep -q ':0BBA ' /proc/net/tcp && break
    sleep 0.05
  done
  exec "$build/${PROGRAM:-charger}" >/dev/null 2>charger.stderr
fi
if [[ "${1:-}" == --measure ]]; then
  set -euo pipefail
  build=$2 rigs=$3 seconds=$4
  work=$(mktemp -d)
  chargers=()
  for i in $(seq "$rigs"); do
    mkdir "$work/$i"
    unshare --net -- "$0" --rig "$build" "$work/$i" &
    chargers+=($!)
  done
  echo "$rigs rigs started; warming up for 20 s" >&2
  sleep 20
  sims=()
  for i in $(seq "$rigs"); do sims+=("$(cat "$work/$i/benchsim.pid")"); done
  for pid in "${chargers[@]}"; do kill -0 "$pid" || { echo "a charger ended early" >&2; exit 1; }; done
  cpu() { local total=0; for pid in "$@"; do total=$((total + $(awk '{print $1}' "/proc/$pid/schedstat"))); done; echo $total; }
  c0=$(cpu "${chargers[@]}") s0=$(cpu "${sims[@]}") w0=$(date +%s%N)
  sleep "$seconds"
  c1=$(cpu "${chargers[@]}") s1=$(cpu "${sims[@]}") w1=$(date +%s%N)
  pss=0
  for pid in "${chargers[@]}"; do pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup"))); done
  kill "${chargers[@]}" 2>/dev/null || true
  wait "${chargers[@]}" 2>/dev/null || true
  kill "${sims[@]}" 2>/dev/null || true
  awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v w=$((w1 - w0)) -v n="$rigs" -v pss="$pss" -v prog="${PROGRAM:-charger}" 'BEGIN {
    printf "%d %s: %.3f %% of one core in all (%.1f us of CPU per program per second)\n", n, prog, 100 * c / w, c / w * 1e6 / n
    printf "%d benchsims (apart): %.3f %% of one core in all\n", n, 100 * s / w
    printf "%s: total Pss: %.2f MiB (%.0f kB each)\n", prog, pss / 1024, pss / n }'
  # Intervals between the status requests each benchsim received, from the
  # warm-up on.
  for i in $(seq "$rigs"); do
    awk -v rig="$i" '/pack: @RQ/ {s = $0; sub(/^\[ */, "", s); sub(/\].*/, "", s); t = s + 0; if (t > 20 && last) print rig, (t - last) * 1000; last = t}' \
      "$work/$i/benchsim.log"
  done | sort -k2,2n | awk '{rig[NR] = $1; v[NR] = $2} END {
    if (NR == 0) {print "no intervals"; exit 1}
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    lo = m - v[1]; hi = v[NR] - m
    printf "poll-to-poll intervals: %d, median %.1f ms, shortest %.1f ms, longest %.1f ms\n", NR, m, v[1], v[NR]
    printf "largest deviation from the median: %.1f ms (rig %s)\n", (hi > lo ? hi : lo), (hi > lo ? rig[NR] : rig[1]) }'
  rm -rf "$work"
  exit 0
fi
source "$(dirname "$0")/common.sh"
rigs=${1:?usage: bench/fleet.sh N [SECONDS]}
bench/sandbox.sh "$BUILD" "$PWD/bench/fleet.sh" --measure "$PWD/$BUILD" "$rigs" "${2:-180}"
