#!/usr/bin/env bash
# Runs COUNT fault schedules (1000) from seed FIRST (1) against the
# chargers of the default build (for TCP and for serial lines), JOBS at once
# (6 times the processors), with a progress line on a terminal: schedules
# done, violations, time left.
# Replay one with build/tools/explore/explore --seed N.
#   scripts/explore.sh [COUNT [FIRST]]
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-1000}
first=${2:-1}
jobs=${JOBS:-$((6 * $(nproc)))}

bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target explore >/dev/null
exec build/tools/explore/explore --seeds "$count" --from "$first" --jobs "$jobs" --out out/explore-reports
