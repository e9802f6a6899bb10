#!/usr/bin/env bash
# tests/cpp/run.sh: builds and runs the C++ kernel tests under AddressSanitizer and UBSan.
#   tests/cpp/run.sh          run the tests (non-zero exit on any failure)
#   tests/cpp/run.sh bench    optimised build, no sanitizers, then the micro-benchmarks
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cxx="${CXX:-g++}"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT

if [[ "${1:-}" == "bench" ]]; then
    shift
    "$cxx" -std=c++17 -O2 -DNDEBUG -Wall -Wextra -Werror -pthread -I "$root/src" \
        "$root/tests/cpp/test_pauli_kernels.cpp" -o "$build/test_pauli_kernels"
    "$build/test_pauli_kernels" bench "$@"
    "$cxx" -std=c++17 -O2 -DNDEBUG -Wall -Wextra -Werror -I "$root/src" \
        "$root/tests/cpp/test_set_order.cpp" -o "$build/test_set_order"
    "$build/test_set_order" bench
    exit 0
fi

"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -pthread -I "$root/src" \
    "$root/tests/cpp/test_pauli_kernels.cpp" -o "$build/test_pauli_kernels"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_pauli_kernels"

# tolva.linalg's kernels, under the same sanitizers.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -pthread -I "$root/src" \
    "$root/tests/cpp/test_state_kernels.cpp" -o "$build/test_state_kernels"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_state_kernels"

# tolva.linalg's sector and evolution kernels, under the same sanitizers.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -pthread -I "$root/src" \
    "$root/tests/cpp/test_sector_kernels.cpp" -o "$build/test_sector_kernels"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_sector_kernels"

"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -pthread -I "$root/src" \
    "$root/tests/cpp/test_evolution_kernels.cpp" -o "$build/test_evolution_kernels"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_evolution_kernels"

# The iteration order of set(a) | set(b), under the same sanitizers.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I "$root/src" \
    "$root/tests/cpp/test_set_order.cpp" -o "$build/test_set_order"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_set_order"

# The words of the term pool's operator keys and their hashing, under the same sanitizers.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I "$root/src" \
    "$root/tests/cpp/test_key_words.cpp" -o "$build/test_key_words"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_key_words"

# The native reader of observable records, under the same sanitizers.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I "$root/src" \
    "$root/tests/cpp/test_thrift_binary.cpp" -o "$build/test_thrift_binary"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_thrift_binary"

# tolva.fermion's mappings, under the same sanitizers.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I "$root/src" \
    "$root/tests/cpp/test_fermion_kernels.cpp" -o "$build/test_fermion_kernels"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$build/test_fermion_kernels"
