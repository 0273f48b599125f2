#!/usr/bin/env bash
# Fuzz each target for a bounded time, starting from its checked-in seed corpus if it has one
# (copied, so the repository's corpus stays as it is): tests/fuzz/corpus for job_fuzz,
# tests/fuzz/corpus_TARGET for another. TAVRIN_FUZZ_SECONDS is the whole budget; each target
# gets its share.
set -euo pipefail
budget="${TAVRIN_FUZZ_SECONDS:-150}"
# target:share-of-the-budget-in-percent
targets=(job_fuzz:33 plan_fuzz:4 tpcm_fuzz:11 receiver_fuzz:9 dm15_fuzz:8 options_fuzz:6 hex_fuzz:7 srec_fuzz:7 elf_fuzz:10 claim_fuzz:5)
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIN_WERROR=ON -DTAVRIN_BUILD_FUZZ=ON \
  -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --target "${targets[@]%%:*}"
root=$PWD
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  seconds=$((budget * ${entry##*:} / 100))
  work=$(mktemp -d)
  corpus="tests/fuzz/corpus"
  [ "$target" = job_fuzz ] && [ -d "$corpus" ] && cp "$corpus"/* "$work/"
  [ -d "tests/fuzz/corpus_$target" ] && cp "tests/fuzz/corpus_$target"/* "$work/"
  echo "-- $target for $seconds s"
  # The fuzzer's progress lines go to a file: shown whole when it finds something, else the
  # final statistics only.
  if (cd "$work" && "$root/build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" \
    -max_len=65536 -timeout=30 -print_final_stats=1 "$work" >"$work/fuzz.log" 2>&1); then
    grep -E "^Done|stat::number_of_executed_units|stat::average_exec_per_sec" "$work/fuzz.log"
    rm -rf "$work"
  else
    cat "$work/fuzz.log"
    echo "$target found a failure; the input that caused it is in the log above (Base64)"
    exit 1
  fi
done
