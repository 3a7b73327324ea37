#!/usr/bin/env bash
# Installs, builds and runs every test: the main build (unit, fake-peer, real-peer, window,
# page and end-to-end suites), the device libraries under ThreadSanitizer, and short
# libFuzzer runs of the peer-input readers.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/install-deps.sh

bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The reader threads, streams and teardown of the Android bridge, and the core's command
# tasks and blocking pool, under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWEEPIO_SANITIZE=thread \
  -DSWEEPIO_ONLY_LIBRARIES=ON >/dev/null
cmake --build build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

# Bounded fuzz runs (about 20 s each), with clang's libFuzzer.
CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSWEEPIO_FUZZ=ON -DSWEEPIO_ONLY_LIBRARIES=ON >/dev/null
if cmake --build build-fuzz --target help | grep -q '^fuzzers:'; then
  cmake --build build-fuzz --target fuzzers
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
fi
