#!/usr/bin/env bash
# Installs, builds and runs every test: the main build (unit, fake-peer, real-peer, window,
# page and end-to-end suites), the device libraries under ThreadSanitizer, the whole project
# under AddressSanitizer and UndefinedBehaviorSanitizer, and short libFuzzer runs of the
# peer-input readers.
#
# Time: the sanitizer and fuzz trees build at low priority while the main suites run (those
# mostly wait on peers, browsers and displays), then at full speed; their own suites then run
# side by side.
# Each stage prints what it cost.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# A compiler cache, when the machine has one, makes a rerun of the four trees cheap.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# Every tree builds with compiler warnings as errors, so that a new warning fails the run instead
# of scrolling past among the build's output. Where one is a compiler's false positive, it is
# silenced where it arises (support/include/support/compiler_quirks.h, cmake/dependencies.cmake).
# The program's own build (scripts/run.sh) does not ask for this, so that a newer compiler's new
# warning cannot stop it; but a build/ this script configured keeps the switch, as cmake caches it.
strict=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

# The check builds: ThreadSanitizer (libraries), ASan+UBSan (everything), libFuzzer (clang).
# `--build-checks polite` gives way to the main suites: ninja starts no job while the load is
# above the core count. Alone, that rule would make a machine busy with other work build one
# file at a time, so once the suites are done the builds go on without it.
build_checks() {
  local limit=()
  if [ "${1:-}" = "polite" ]; then limit=(-- -l "$jobs"); fi
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWEEPIO_SANITIZE=thread \
    -DSWEEPIO_ONLY_LIBRARIES=ON "$strict" >/dev/null
  cmake --build build-tsan -j "$jobs" "${limit[@]}"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSWEEPIO_SANITIZE=address,undefined "$strict" >/dev/null
  cmake --build build-asan -j "$jobs" "${limit[@]}"
  CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSWEEPIO_FUZZ=ON -DSWEEPIO_ONLY_LIBRARIES=ON "$strict" >/dev/null
  if cmake --build build-fuzz --target help | grep -q '^fuzzers:'; then
    cmake --build build-fuzz --target fuzzers -j "$jobs" "${limit[@]}"
  fi
}
if [ "${1:-}" = "--build-checks" ]; then
  build_checks "${2:-}"
  exit 0
fi

start=$SECONDS
mark() { echo "== $1: $((SECONDS - $2)) s (total $((SECONDS - start)) s)"; }
failed=()

t=$SECONDS
bash scripts/install-deps.sh
mark "dependencies" "$t"

bash scripts/check-format.sh

t=$SECONDS
bash scripts/build.sh "$strict"
mark "main build" "$t"

mkdir -p build
# In a session of its own, so that the whole build (cmake, ninja, the compilers) can be stopped.
setsid nice -n 10 bash "$0" --build-checks polite >build/check-builds.log 2>&1 &
checks=$!
trap 'kill -- -"$checks" 2>/dev/null || true' EXIT

t=$SECONDS
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || failed+=("main suites")
mark "main suites" "$t"

t=$SECONDS
checks_failed() {
  cat build/check-builds.log
  echo "sanitizer or fuzz build failed"
  exit 1
}
if kill -0 "$checks" 2>/dev/null; then
  # The suites are done: nothing needs the polite build to give way any more. Stop it (ninja
  # keeps what it has built) and go on at full speed.
  kill -TERM -- -"$checks" 2>/dev/null || true
  wait "$checks" 2>/dev/null || true
  trap - EXIT
  bash "$0" --build-checks >>build/check-builds.log 2>&1 || checks_failed
else
  wait "$checks" || checks_failed
  trap - EXIT
fi
mark "check builds (after the main suites)" "$t"

# The three check suites side by side; each writes its own log, shown when it is done.
t=$SECONDS
# The reader threads, streams, relays and teardown of the Android bridge, the core's command
# tasks and blocking pool, and the host's signal thread, under ThreadSanitizer (which does not
# see asio's fences: cmake/dependencies.cmake says what that leaves unchecked).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan >build-tsan/ctest.log 2>&1 &
tsan=$!
# The library, fake-peer, real-peer and core suites under ASan+UBSan: the first report stops
# the test, and leaks are reported at exit. The window and page suites stay in the main build.
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 \
    -L 'unit|fake-peer|real-peer' -LE 'window|page|e2e' >build-asan/ctest.log 2>&1 &
asan=$!
# Bounded fuzz runs (about 20 s each), with clang's libFuzzer.
fuzz=""
if cmake --build build-fuzz --target help | grep -q '^fuzzers:'; then
  # Each run takes a core for its whole time: half the cores, so the suites beside keep theirs.
  ctest --test-dir build-fuzz --output-on-failure -j $(((jobs + 1) / 2)) -L fuzz >build-fuzz/ctest.log 2>&1 &
  fuzz=$!
fi
wait "$tsan" || failed+=("ThreadSanitizer suites")
cat build-tsan/ctest.log
wait "$asan" || failed+=("ASan+UBSan suites")
cat build-asan/ctest.log
if [ -n "$fuzz" ]; then
  wait "$fuzz" || failed+=("fuzz runs")
  cat build-fuzz/ctest.log
fi
mark "check suites" "$t"

if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
