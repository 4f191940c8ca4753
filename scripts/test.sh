#!/usr/bin/env bash
# Installs what is missing, builds the programs twice (a plain build, with the
# short fuzzing runs, and one under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both.  Each run's full
# CTest output goes to its build tree (ctest.log); what is printed is the
# progress, the output of any test that failed, an overview of every run, and
# last CTest's closing summary of the sanitizer run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test || exit 1
jobs=$(nproc 2>/dev/null || echo 2)

# Builds one tree, its output into LOG, saying what it builds, where it
# stands every 30 s and how long it took; on a failure the log is printed.
#   build_tree DIR LOG WHAT [CMAKE_OPTION...]
build_tree() {
  local dir=$1 log=$2 what=$3 start=$SECONDS pid rc step
  shift 3
  echo "== building $what in $dir/ (the output in $log; several minutes on a loaded machine)"
  bash scripts/build.sh "$dir" "$@" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if (( (SECONDS - start) % 30 == 0 )); then
      step=$(grep -E '^\[ *[0-9]+%\]' "$log" | tail -1)
      echo "   $((SECONDS - start)) s: ${step:-configuring}"
    fi
  done
  wait "$pid"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log"
    echo "== building $dir/ failed after $((SECONDS - start)) s"
    exit 1
  fi
  echo "   built in $((SECONDS - start)) s"
}
build_tree build build-plain.log "the plain build, with the fuzz targets," -DQUILLON_FUZZ=ON
build_tree build-asan build-asan.log "the build under AddressSanitizer and UndefinedBehaviorSanitizer" -DQUILLON_SANITIZE=ON
rm -f build-plain.log build-asan.log
# Under ThreadSanitizer only the library's own tests are built and run:
# what is at stake there is contexts checking files on several threads.
echo "== building the library's tests under ThreadSanitizer in build-tsan/ (the output in build-tsan.log)"
start=$SECONDS
{ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON -DBUILD_TESTING=ON \
    -DQUILLON_THREAD_SANITIZE=ON && cmake --build build-tsan -j "$jobs" --target api_test quillon; } >build-tsan.log 2>&1 ||
  { cat build-tsan.log; exit 1; }
echo "   built in $((SECONDS - start)) s"
rm -f build-tsan.log

# Runs the tests of one build tree, its CTest output into DIR/ctest.log.
#   run_tests DIR NAME
run_tests() {
  local dir=$1 name=$2 count start
  count=$(cd "$dir" && ctest -N | sed -n 's/^Total Tests: //p')
  echo "== $name: $count tests on $jobs cores"
  if [ -n "$(cd "$dir" && ctest -N -R '^fuzz_[a-z]+$' | grep 'Test *#')" ]; then
    echo "   among them the fuzzing runs: the quillon, marrowline and inflate targets are built"
    echo "   with libFuzzer (about 30 s), then each runs for 60 s beside the other tests"
  fi
  start=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j "$jobs" >ctest.log 2>&1)
  local rc=$?
  echo "   done in $((SECONDS - start)) s"
  if [ $rc -ne 0 ]; then
    echo "== $name: the output of the tests that failed"
    sed -n '/^The following tests FAILED:/,$p' "$dir/ctest.log"
    grep -B2 -A40 -E '\*\*\*(Failed|Timeout|Exception)' "$dir/ctest.log" | head -400
  fi
  return $rc
}

# One line on a test of a run, from its CTest log: passed, failed or absent.
test_result() {
  local log=$1 test=$2 line
  line=$(grep -E "Test +#[0-9]+: $test \.+" "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "not run"
  elif [[ $line == *Passed* ]]; then
    echo "passed ($(sed -E 's/.* ([0-9.]+) sec$/\1 s/' <<<"$line"))"
  else
    echo "FAILED"
  fi
}

status=0
run_tests build "plain build" || status=1
run_tests build-asan "sanitized build" || status=1
echo "== thread-sanitized library: its threads test"
start=$SECONDS
tsan_log=build-tsan/threads.log
if TSAN_OPTIONS="halt_on_error=1" build-tsan/bin/api_test >"$tsan_log" 2>&1; then
  tsan_result="passed ($(grep -c '^\[       OK \]' "$tsan_log") tests, $((SECONDS - start)) s)"
else
  tsan_result=FAILED
  status=1
  echo "== thread-sanitized library: the output of its tests"
  tail -n 80 "$tsan_log"
fi

echo
echo "== overview"
for run in "build:plain build" "build-asan:sanitized build"; do
  dir=${run%%:*}
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$dir/ctest.log" | tail -1)
  echo "$(printf '%-16s' "${run#*:}:") ${summary:-no summary (see $dir/ctest.log)}"
done
echo "threads (TSan):  library $tsan_result"
echo "fuzzing:         quillon $(test_result build/ctest.log fuzz_quillon), marrowline $(test_result build/ctest.log fuzz_marrowline), inflate $(test_result build/ctest.log fuzz_inflate)"
echo "package:         plain $(test_result build/ctest.log docs_and_package), sanitized $(test_result build-asan/ctest.log docs_and_package)"
echo "full output:     build/ctest.log, build-asan/ctest.log"
echo
# CTest's closing summary of the last run stays the last lines.
sed -n '/tests passed, [0-9]* tests failed out of/,$p' build-asan/ctest.log
exit $status
