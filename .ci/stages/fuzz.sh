#!/usr/bin/env bash
# Fuzz the job against arbitrary frames from the bus for a bounded time, starting from the
# checked-in seed corpus (copied, so the repository's corpus stays as it is).
set -euo pipefail
seconds="${TAVRIN_FUZZ_SECONDS:-150}"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIN_WERROR=ON -DTAVRIN_BUILD_FUZZ=ON \
  -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --target job_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/* "$work/" 2>/dev/null || echo "no seed corpus: starting empty"
cd "$work"
# The fuzzer's progress lines go to a file: shown whole when it finds something, else the
# final statistics only.
if "$OLDPWD/build-fuzz/tests/fuzz/job_fuzz" -max_total_time="$seconds" -max_len=65536 \
  -timeout=30 -print_final_stats=1 "$work" >"$work/fuzz.log" 2>&1; then
  tail -n 12 "$work/fuzz.log"
else
  cat "$work/fuzz.log"
  echo "fuzzing found a failure; the input that caused it is in the log above (Base64)"
  exit 1
fi
