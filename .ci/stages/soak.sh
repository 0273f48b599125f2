#!/usr/bin/env bash
# The soak: seeded whole runs against misbehaving simulated devices, every run held to the
# same invariants. 3000 runs on an optimised build and 300 under AddressSanitizer and UBSan
# (the build .ci/run made). The seed comes from the commit, so a run of CI can be repeated
# and each commit tries other devices.
set -euo pipefail
cd "$(dirname "$0")/../.."
seed=$((0x$(git rev-parse --short=12 HEAD 2>/dev/null || echo 1)))
echo "-- soak seed $seed"
cmake -S . -B build-release -G Ninja -DTAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DTAVRIN_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target tavrin_soak
time build-release/tests/tavrin_soak --runs 3000 --seed "$seed" | tail -n 40
if [ -x build-asan/tests/tavrin_soak ]; then
  echo "-- under AddressSanitizer and UBSan"
  time build-asan/tests/tavrin_soak --runs 300 --seed "$seed" | tail -n 40
fi
