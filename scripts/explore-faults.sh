#!/usr/bin/env bash
# The explorer's proof that it finds faults. Each deliberate fault in
# tools/explore/faults/*.patch is applied to a scratch copy of this tree
# (its tracked files as they are in the working tree), that copy's
# chargers are built (the one for loopback TCP and one for the serial lines
# /dev/ttyUSB1 and /dev/ttyUSB0, from one build for each supply model:
# Xantrex and SCPI), and the explorer runs against them, CHUNK schedules at
# a time,
# until one breaks the rule the patch names on its first line ("The rule
# this fault breaks: RULE"), three times out of three, or LIMIT schedules
# have run. Prints the seed that found each fault and the supply model its
# schedule drew; exits 1 when one was not
# found. With NAMEs, only those faults (tools/explore/faults/NAME.patch).
#   scripts/explore-faults.sh [NAME...]
#   LIMIT (200), CHUNK (16), JOBS (6 times the processors) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=${LIMIT:-200}
chunk=${CHUNK:-16}
jobs=${JOBS:-$((6 * $(nproc)))}

bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target explore >/dev/null
explore=$PWD/build/tools/explore/explore

scratch=$(mktemp -d /tmp/explore-faults-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

patches=(tools/explore/faults/*.patch)
if (($# > 0)); then
  patches=()
  for name in "$@"; do patches+=("tools/explore/faults/$name.patch"); done
fi

missed=0
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  rule=$(sed -n '1s/^The rule this fault breaks: //p' "$patch")
  tree=$scratch/$name
  mkdir -p "$tree"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$tree"
  if ! patch -s -p1 --fuzz=0 -d "$tree" <"$patch"; then
    echo "$name: the patch does not apply to this tree: write it again against the current code" >&2
    exit 2
  fi
  for model in xantrex scpi; do
    cmake -S "$tree" -B "$tree/build-$model" -DCHARGER_TESTS=OFF -DSUPPLY_MODEL=$model \
      "-DCHARGER_RIGS=line=/dev/ttyUSB1,/dev/ttyUSB0" >/dev/null
    cmake --build "$tree/build-$model" -j "$(nproc)" --target charger charger-line >/dev/null
  done

  found=""
  for ((from = 1; from <= limit; from += chunk)); do
    count=$((limit - from + 1 < chunk ? limit - from + 1 : chunk))
    status=0
    "$explore" --seeds "$count" --from "$from" --jobs "$jobs" \
      --charger "$tree/build-xantrex/charger" --serial-charger "$tree/build-xantrex/charger-line" \
      --scpi-charger "$tree/build-scpi/charger" --scpi-serial-charger "$tree/build-scpi/charger-line" \
      --out "$scratch/$name-reports" >"$scratch/$name.out" || status=$?
    if ((status == 1)); then
      # "  RULE: N (seeds S ...)" under "violations by rule:": the rule's
      # first seed. The undetectable runs' list has lines of the same form,
      # which are not findings.
      found=$(sed -n "/^violations by rule:/,/^[^ ]/s/^  $rule: [0-9]* (seeds \([0-9]*\).*/\1/p" "$scratch/$name.out")
      [[ -n "$found" ]] && break
    elif ((status != 0)); then
      cat "$scratch/$name.out" >&2
      exit 2
    fi
  done
  if [[ -n "$found" ]]; then
    model=$("$explore" --schedule "$found" | sed -n 's/^supply model: //p')
    echo "$name: $rule found by seed $found ($model)"
  else
    echo "$name: $rule not found in $limit schedules"
    missed=1
  fi
done
exit "$missed"
