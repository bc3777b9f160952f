# Shared by the benchmark scripts: builds the release configuration the
# charger ships in (RelWithDebInfo, the default compiler) into build-bench,
# with the bench preset (CMakePresets.json).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/deps.sh
BUILD=build-bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 >/dev/null

# "1" for the charger with its metrics file and notices on, which its
# sandbox gives a notify socket (bench/sandbox.sh NOTIFY_SINK); empty for
# any other program.
published() { [[ $1 == *charger_published ]] && echo 1 || true; }

# benchsim's options for a program: the script's own (OPTIONS), and its
# supply's model for the charger built for an SCPI supply.
# usage: benchsimFor PROGRAM OPTIONS
benchsimFor() { [[ $1 == *charger-scpi ]] && echo "$2 --supply-model scpi" || echo "$2"; }
