#!/bin/bash
# The local API's request path under AddressSanitizer and
# UndefinedBehaviorSanitizer: a tree of its own beside the main build
# (<build>/sanitized, built with clang), each fuzzer (http_request_fuzzer:
# the request path, signed in; http_transport_fuzzer: the transport over
# loopback) run for a while from the tests' cases, and the HTTP tests. ctest
# runs the steps (tests/service/http/CMakeLists.txt), after the test command
# built the tree (target http_sanitized); by hand:
#   scripts/sanitized-http.sh build <build dir> <test target>...
#   scripts/sanitized-http.sh fuzz <build dir> <fuzzer> [seconds]
#   scripts/sanitized-http.sh tests <build dir> <test target>...
# CORVANTA_SANITIZED_JOBS sets the build's parallelism (half the CPUs; the
# test command gives it its own number of jobs). Every step runs at normal
# priority: at idle priority (SCHED_IDLE) beside a busy machine a step gets
# next to no CPU and runs into its timeout.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:?build, fuzz or tests}
main=${2:?the main build directory}
shift 2
sanitized=$main/sanitized
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports with file and line (llvm-14's symbolizer).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14 UBSAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

case $mode in
  build)
    jobs=${CORVANTA_SANITIZED_JOBS:-$((($(nproc) + 1) / 2))}
    # What is only linked in is built unoptimised, without debug information:
    # the checked code gets -O1 and line tables from CMakeLists.txt. Assertions on.
    CC=clang CXX=clang++ cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Sanitized \
      -DCMAKE_C_FLAGS_SANITIZED="-O0" -DCMAKE_CXX_FLAGS_SANITIZED="-O0" \
      -DCORVANTA_SANITIZE=ON -DCORVANTA_BUILD_BENCH=OFF >/dev/null
    cmake --build "$sanitized" -j "$jobs" \
      --target http_request_fuzzer http_transport_fuzzer http_fuzz_seeds "$@"
    ;;
  fuzz)
    fuzzer=${1:?http_request_fuzzer or http_transport_fuzzer}
    seconds=${2:-60}
    # Inputs that hang: beside other work an input may wait long for a CPU
    # (a request fuzzer's input of 0.5 s passed 10 s at idle priority on a
    # machine at load 30), and a transport fuzzer's input waits up to 60 s
    # for its server.
    case $fuzzer in
      http_request_fuzzer) kind=request key=fuzz-session-secret timeout=60 ;;
      http_transport_fuzzer) kind=transport key=fuzz-transport-key timeout=180 ;;
      *) echo "sanitized-http.sh: no fuzzer $fuzzer" >&2; exit 2 ;;
    esac
    seeds=$sanitized/fuzz-seeds/$fuzzer
    corpus=$sanitized/fuzz-corpus/$fuzzer  # what the fuzzer found worth keeping, kept between runs
    crashes=$sanitized/fuzz-crashes/$fuzzer
    rm -rf "$seeds"
    mkdir -p "$corpus" "$crashes"
    "$sanitized/tests/service/http/http_fuzz_seeds" "$kind" "$seeds" "$key"
    # The server logs its refusals: into a home of its own.
    home=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-fuzz.XXXXXX")
    trap 'rm -rf "$home"' EXIT
    status=0
    HOME=$home "$sanitized/tests/service/http/$fuzzer" -max_total_time="$seconds" -max_len=70000 \
      -timeout="$timeout" -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds" ||
      status=$?
    if [ "$status" -ne 0 ]; then
      echo "$fuzzer: failed ($status); the input is in $crashes: make it a test case" >&2
    fi
    exit "$status"
    ;;
  tests)
    logs=$sanitized/test-logs
    rm -rf "$logs"
    mkdir -p "$logs"
    home=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-sanitized.XXXXXX")
    trap 'rm -rf "$home"' EXIT
    pids=()
    for test in "$@"; do
      HOME=$home "$sanitized/tests/service/http/$test" >"$logs/$test.log" 2>&1 &
      pids+=("$!")
    done
    failed=0
    i=0
    for test in "$@"; do
      if wait "${pids[$i]}"; then
        echo "$test: passed under the sanitizers ($(grep -c '^\[       OK' "$logs/$test.log") tests)"
      else
        echo "$test: FAILED under the sanitizers:"
        grep -E 'ERROR|runtime error|Failure|FAILED|SUMMARY' "$logs/$test.log" | head -40 | sed 's/^/  /'
        echo "  (whole log: $logs/$test.log)"
        failed=1
      fi
      i=$((i + 1))
    done
    exit "$failed"
    ;;
  *)
    echo "sanitized-http.sh: build, fuzz or tests" >&2
    exit 2
    ;;
esac
