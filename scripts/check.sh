#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what is missing, builds
# and runs every test (the presets are in CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The plain POSIX ways, forced where the system offers more (cmake/
# platform.cmake): the unit tests and the end-to-end tests of the wait, the
# signals, the look-ups and the lines, so that the fallbacks are tested code.
cmake --preset posix >/dev/null
cmake --build --preset posix -j "$jobs"
ctest --preset posix -j "$jobs"

# The same suite again, built by clang with AddressSanitizer and UBSan; any
# report fails its test. This build also has the fuzz targets, which ctest
# runs for a short while each.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
