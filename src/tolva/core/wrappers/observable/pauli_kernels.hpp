// src/tolva/core/wrappers/observable/pauli_kernels.hpp: dense and CSR matrices of Pauli sums built from
// the X/Z bit masks of their strings. Plain C++17, no Python objects, safe to run with the GIL released.
//
// Conventions every kernel relies on:
//   - qubit q of an n-qubit register is bit (n-1-q) of a row or column index, so qubit 0 is the most
//     significant bit (the leftmost Kronecker factor);
//   - a Pauli string is a pair of masks: X sets its x bit, Z its z bit, Y both;
//   - row r of coeff * P has exactly one non-zero, at column r ^ x, equal to
//     coeff * (-i)^popcount(x & z) * (-1)^popcount(r & z).
//
// What the kernels reproduce: the literal algorithm M = constant * I; M += coeff_k * kron(letters_k) for
// each term in order. Every entry (r, c) is touched only by the terms whose x-mask is r ^ c, so its value is
// the constant (diagonal only) followed by those terms' contributions, added in term order. Each
// contribution is +-coeff or +-i*coeff, which is exactly what numpy's complex product with the +-1/+-i
// entries of a Kronecker product gives for a finite coefficient; for an infinite or NaN coefficient numpy's
// products with the zero parts give NaNs the kernels do not produce, so such observables must take the
// literal path (GroupedTerms::all_finite and std::isfinite on the constant say when).
//
// Errors: the kernels never throw except std::bad_alloc (scratch buffers, thread bookkeeping). Refusals
// (register too large, masks outside the register, buffer too small, index type too narrow) are reported
// through Status before anything is written, except capacity_too_small/index_overflow found after a pass,
// which leave the caller's buffers with unspecified contents.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolva::kernels {

using Complex = std::complex<double>;

/// Largest register the kernels accept: 2^62 rows still leave headroom in a signed 64-bit index.
/// Memory runs out long before; the size helpers below let the caller refuse earlier.
constexpr unsigned max_qubits = 62;

/// Threads: every kernel takes the number of threads it may use (0 or 1: the calling thread only) and
/// splits the rows into contiguous blocks of whole 8-row tiles, one per thread, giving each at least
/// this much work (rows x (terms + groups)); results are identical for every thread count.
constexpr uint64_t default_min_work_per_thread = uint64_t(1) << 16;

/// One weighted Pauli string. `coeff` is the term's own coefficient: the (-i) per Y is folded in later.
struct PauliTerm {
    uint64_t x_mask;
    uint64_t z_mask;
    Complex coeff;
};

enum class Status {
    ok,
    too_many_qubits,     ///< n > max_qubits, or the result cannot be addressed (dense_bytes saturates)
    mask_out_of_range,   ///< a term acts on a bit >= n
    capacity_too_small,  ///< the CSR buffers hold fewer entries than the matrix stores
    index_overflow,      ///< 2^n or the number of stored entries does not fit the index type
};

/// Terms grouped by x-mask: the form every kernel reads. Built once by group_by_x_mask (the kernels
/// rely on its invariants and take no other GroupedTerms).
/// Invariants:
///   - x_masks is strictly increasing and x_masks[0] == 0: the diagonal group exists even without
///     diagonal terms, so the constant always has a place;
///   - group g holds the terms [starts[g], starts[g+1]) of z_masks/coeffs, in their input order;
///     in row r all of them land on column r ^ x_masks[g];
///   - coeffs[t] is the input coefficient times (-i)^popcount(x & z), computed by swapping and negating
///     parts, so it is exact;
///   - used_bits is the OR of every x and z mask; all_finite is false if any coefficient has an
///     infinite or NaN part.
struct GroupedTerms {
    std::vector<uint64_t> x_masks;
    std::vector<size_t> starts;
    std::vector<uint64_t> z_masks;
    std::vector<Complex> coeffs;
    uint64_t used_bits = 0;
    bool all_finite = true;

    size_t groups() const noexcept { return x_masks.size(); }
    size_t terms() const noexcept { return z_masks.size(); }
};

/// Result of the CSR entry points: nnz is the number of stored entries whenever it was computed
/// (also with capacity_too_small, so the caller can retry with a large enough buffer).
struct CsrResult {
    Status status;
    uint64_t nnz;
};

// ---------------------------------------------------------------------------------------------------
// Sizes and limits (overflow-safe, no asserts, so the caller can refuse before allocating).

/// 2^n, or 0 when n > max_qubits.
constexpr uint64_t dimension(unsigned n) noexcept { return n <= max_qubits ? uint64_t(1) << n : 0; }

/// Bytes of the dense 2^n x 2^n complex128 matrix; SIZE_MAX when that does not fit in size_t.
constexpr size_t dense_bytes(unsigned n) noexcept {
    // 16 * 4^n = 2^(2n + 4)
    return n <= max_qubits && 2 * n + 4 < unsigned(std::numeric_limits<size_t>::digits)
               ? size_t(1) << (2 * n + 4)
               : std::numeric_limits<size_t>::max();
}

/// Entries the CSR matrix can store at most: 2^n per group (fewer when sums cancel to exactly zero),
/// not counting the diagonal group when it has no terms and the constant is zero.
/// UINT64_MAX when that overflows.
inline uint64_t csr_max_nonzeros(unsigned n, Complex constant, const GroupedTerms& g) noexcept;

/// True when an Index can hold every column (and 2^n itself, as scipy requires) and nnz offsets.
template <class Index>
constexpr bool index_fits(unsigned n, uint64_t nnz) noexcept {
    static_assert(std::is_same_v<Index, int32_t> || std::is_same_v<Index, int64_t>,
                  "CSR indices are int32 or int64, like scipy's");
    constexpr uint64_t top = uint64_t(std::numeric_limits<Index>::max());
    return n <= max_qubits && dimension(n) <= top && nnz <= top;
}

/// Bytes of indptr (2^n + 1), indices and data (nnz each) for an Index; SIZE_MAX on overflow.
template <class Index>
inline size_t csr_bytes(unsigned n, uint64_t nnz) noexcept {
    size_t rows, ptr, idx, val, sum;
    if (n > max_qubits || __builtin_add_overflow(dimension(n), uint64_t(1), &rows) ||
        __builtin_mul_overflow(rows, sizeof(Index), &ptr) ||
        __builtin_mul_overflow(nnz, sizeof(Index), &idx) ||
        __builtin_mul_overflow(nnz, sizeof(Complex), &val) || __builtin_add_overflow(ptr, idx, &sum) ||
        __builtin_add_overflow(sum, val, &sum))
        return std::numeric_limits<size_t>::max();
    return sum;
}

// ---------------------------------------------------------------------------------------------------
// Grouping.

/// coeff * (-i)^ny for ny = number of Y letters: multiplying by +-1 or +-i only swaps and negates parts.
inline Complex fold_y_phase(Complex c, uint64_t x_mask, uint64_t z_mask) noexcept {
    switch (__builtin_popcountll(x_mask & z_mask) & 3) {
        case 0: return c;
        case 1: return {c.imag(), -c.real()};  // -i(a + bi) = b - ai
        case 2: return {-c.real(), -c.imag()};
        default: return {-c.imag(), c.real()};  // i(a + bi) = -b + ai
    }
}

/// Groups terms by x-mask (see GroupedTerms for the invariants). O(terms log terms).
inline GroupedTerms group_by_x_mask(const std::vector<PauliTerm>& terms) {
    std::vector<size_t> order(terms.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Stable, so the terms of a group keep the order in which the literal sum adds them.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return terms[a].x_mask < terms[b].x_mask; });

    GroupedTerms g;
    g.z_masks.reserve(terms.size());
    g.coeffs.reserve(terms.size());
    g.x_masks.push_back(0);
    g.starts.push_back(0);
    for (size_t i : order) {
        const PauliTerm& t = terms[i];
        if (t.x_mask != g.x_masks.back()) {
            g.x_masks.push_back(t.x_mask);
            g.starts.push_back(g.z_masks.size());
        }
        g.z_masks.push_back(t.z_mask);
        g.coeffs.push_back(fold_y_phase(t.coeff, t.x_mask, t.z_mask));
        g.used_bits |= t.x_mask | t.z_mask;
        g.all_finite = g.all_finite && std::isfinite(t.coeff.real()) && std::isfinite(t.coeff.imag());
    }
    g.starts.push_back(g.z_masks.size());
    return g;
}

// ---------------------------------------------------------------------------------------------------
// Internals.

namespace detail {

inline bool masks_fit(unsigned n, const GroupedTerms& g) noexcept {
    return n <= max_qubits && (g.used_bits >> n) == 0;
}

/// scipy's test for keeping a sum, v != 0: a part is non-zero (NaN included). On the bits: once the
/// sign bits are dropped something is left, so -0.0 counts as zero; one integer test instead of two
/// NaN-aware compares.
inline bool is_stored(const Complex& v) noexcept {
    uint64_t bits[2];
    std::memcpy(bits, static_cast<const void*>(&v), sizeof bits);
    return ((bits[0] | bits[1]) << 1) != 0;
}

/// First group that can store anything: the diagonal group without terms holds only the constant, so
/// with a zero constant it is skipped (and not counted in the CSR bound).
inline size_t first_group(const GroupedTerms& g, Complex constant) noexcept {
    return g.starts[1] == 0 && !is_stored(constant) ? 1 : 0;
}

/// Rows are processed in aligned tiles of 8: the rows of a tile differ only in their 3 low bits, so a
/// term's sign splits into one parity for the bits above the tile and a table lookup inside it, and the
/// 8 accumulators of a group vectorise.
constexpr unsigned tile_bits = 3;
constexpr uint64_t tile_rows = uint64_t(1) << tile_bits;

// The per-row loops over a tile must be unrolled for the accumulators to stay in registers.
#if defined(__clang__)
#define TOLVA_KERNELS_UNROLL_TILE _Pragma("clang loop unroll(full)")
#else
#define TOLVA_KERNELS_UNROLL_TILE _Pragma("GCC unroll 8")
#endif

/// Two doubles in one SSE2/NEON register: (re, im) of one entry, laid out like std::complex<double>.
typedef double Pair __attribute__((vector_size(16)));

/// tile_signs.s[m][j] = (-1)^popcount(j & m) in both lanes: the sign of row j of a tile for the low
/// bits m of a z-mask.
struct TileSigns {
    Pair s[tile_rows][tile_rows];
    constexpr TileSigns() : s() {
        for (unsigned m = 0; m < tile_rows; ++m)
            for (unsigned j = 0; j < tile_rows; ++j) {
                const unsigned b = m & j;
                const double sign = ((b ^ (b >> 1) ^ (b >> 2)) & 1) ? -1.0 : 1.0;
                s[m][j] = Pair{sign, sign};
            }
    }
};
inline constexpr TileSigns tile_signs{};

/// Start of block k when the rows are split into `blocks` contiguous runs of whole tiles.
inline uint64_t block_begin(uint64_t rows, unsigned blocks, unsigned k) noexcept {
    const uint64_t tiles = (rows + tile_rows - 1) / tile_rows;
    const uint64_t tile = tiles / blocks * k + std::min<uint64_t>(k, tiles % blocks);
    return std::min(rows, tile * tile_rows);
}

/// How many blocks (threads) are worth it for `rows` rows costing `work_per_row` each: at most one per
/// tile, and each with at least min_work_per_thread.
inline unsigned plan_blocks(uint64_t rows, uint64_t work_per_row, unsigned threads,
                            uint64_t min_work_per_thread) noexcept {
    const uint64_t tiles = (rows + tile_rows - 1) / tile_rows;
    if (threads <= 1 || tiles <= 1) return 1;
    uint64_t work;
    if (__builtin_mul_overflow(rows, std::max<uint64_t>(work_per_row, 1), &work))
        work = std::numeric_limits<uint64_t>::max();
    const uint64_t by_work = work / std::max<uint64_t>(min_work_per_thread, 1);
    return unsigned(std::max<uint64_t>(1, std::min<uint64_t>({uint64_t(threads), by_work, tiles})));
}

/// Runs fn(k) for k in [0, count), tasks 1.. on their own threads and task 0 on the calling one. A
/// thread that cannot be started leaves its task (and the later ones) to the calling thread, so a
/// system without spare threads still gets the result. Exceptions inside tasks (only bad_alloc) are
/// carried out and rethrown after every thread has joined.
template <class Fn>
void run_tasks(unsigned count, const Fn& fn) {
    if (count <= 1) {
        if (count == 1) fn(0u);
        return;
    }
    std::vector<std::exception_ptr> errors(count);
    auto body = [&](unsigned k) {
        try {
            fn(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    unsigned k = 1;
    for (; k < count; ++k) {
        try {
            pool.emplace_back(body, k);
        } catch (...) {  // std::system_error (no thread to be had) or bad_alloc: run the rest here
            break;
        }
    }
    body(0);
    for (; k < count; ++k) body(k);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

/// Runs fn(k, row_begin, row_end) for each block of rows, one task per block.
template <class Fn>
void run_blocks(uint64_t rows, unsigned blocks, const Fn& fn) {
    run_tasks(blocks, [&](unsigned k) {
        fn(k, block_begin(rows, blocks, k), block_begin(rows, blocks, k + 1));
    });
}

/// Moves each block's entries down from source[k] to destination[k] <= source[k] (both increasing
/// with k, each block `length[k]` entries). In place, so a block may move only when no block still
/// waiting has entries where it goes; such blocks move in parallel, in waves. Later blocks never lie
/// under an earlier one's destination, so the first waiting block can always go: every wave moves one.
template <class Index>
void move_blocks(Index* indices, Complex* data, const std::vector<uint64_t>& source,
                 const std::vector<uint64_t>& destination, const std::vector<uint64_t>& length) {
    const size_t blocks = source.size();
    std::vector<char> waiting(blocks);
    for (size_t k = 0; k < blocks; ++k) waiting[k] = length[k] != 0 && source[k] != destination[k];
    std::vector<unsigned> wave;
    for (;;) {
        wave.clear();
        for (size_t k = 0; k < blocks; ++k) {
            if (!waiting[k]) continue;
            bool clear = true;
            for (size_t i = 0; i < blocks && clear; ++i)
                clear = i == k || !waiting[i] || destination[k] + length[k] <= source[i] ||
                        source[i] + length[i] <= destination[k];
            if (clear) wave.push_back(unsigned(k));
        }
        if (wave.empty()) return;
        run_tasks(unsigned(wave.size()), [&](unsigned t) {
            const size_t k = wave[t];
            std::memmove(static_cast<void*>(indices + destination[k]), indices + source[k],
                         size_t(length[k]) * sizeof(Index));
            std::memmove(static_cast<void*>(data + destination[k]), data + source[k],
                         size_t(length[k]) * sizeof(Complex));
        });
        for (unsigned k : wave) waiting[k] = 0;
    }
}

/// Values of the groups [first, groups) in the 8 rows of the tile starting at r0 (a multiple of 8):
/// vals[j * groups + grp] is group grp in row r0 + j. Each is the literal sum: the constant for the
/// diagonal group (0 for the others), then each term's +-coeff added in term order. The signs are
/// products with +-1.0, which are exact, and a + (-c) is a - c, so nothing rounds differently.
/// Rows past the end of a small register are computed too and ignored by the callers.
inline void tile_values(const GroupedTerms& g, Complex constant, size_t first, uint64_t r0,
                        Complex* vals) noexcept {
    static_assert(sizeof(Complex) == sizeof(Pair), "std::complex<double> is two doubles, re then im");
    const size_t groups = g.groups();
    const size_t* starts = g.starts.data();
    const uint64_t* z = g.z_masks.data();
    const Complex* c = g.coeffs.data();
    for (size_t grp = first; grp < groups; ++grp) {
        const Pair start = grp == 0 ? Pair{constant.real(), constant.imag()} : Pair{0.0, 0.0};
        // One (re, im) accumulator per row of the tile, kept in registers.
        Pair acc[tile_rows];
        TOLVA_KERNELS_UNROLL_TILE
        for (unsigned j = 0; j < tile_rows; ++j) acc[j] = start;
        for (size_t t = starts[grp], stop = starts[grp + 1]; t < stop; ++t) {
            // Sign from the bits above the tile (shared by its rows), then per row from the table.
            const double high = 1.0 - 2.0 * double(__builtin_parityll(r0 & z[t]));
            const Pair term = Pair{c[t].real(), c[t].imag()} * high;
            const Pair* sign = tile_signs.s[z[t] & (tile_rows - 1)];
            TOLVA_KERNELS_UNROLL_TILE
            for (unsigned j = 0; j < tile_rows; ++j) acc[j] += sign[j] * term;
        }
        TOLVA_KERNELS_UNROLL_TILE
        for (unsigned j = 0; j < tile_rows; ++j)
            std::memcpy(static_cast<void*>(&vals[j * groups + grp]), &acc[j], sizeof(Pair));
    }
}

/// Column order of a row's entries. Write a row as r = (hi, lo) with lo its `low_bits` low bits and each
/// group's x = (xh, xl) likewise; the column r ^ x sorts first by hi ^ xh, then by lo ^ xl. The groups
/// sharing one xh (a "bucket", contiguous since x_masks is sorted) are therefore adjacent in every row;
/// the order inside a bucket depends only on lo and is tabulated once, the order of the buckets depends
/// only on hi and is sorted once per run of rows sharing hi (2^low_bits rows).
struct RowOrder {
    unsigned low_bits = 0;
    std::vector<size_t> bucket_starts;  ///< bucket b is groups [bucket_starts[b], bucket_starts[b+1])
    std::vector<uint64_t> bucket_high;  ///< xh of each bucket, increasing
    std::vector<uint32_t> low_order;    ///< [lo * groups + k]: group at slot k of its bucket's range for lo

    // 2^low_bits * groups entries: up to 4 MiB, mostly read one 2^low_bits-th at a time.
    static constexpr uint64_t max_table = uint64_t(1) << 20;
    static constexpr unsigned max_low_bits = 8;

    /// Orders groups [first, groups); build_csr refuses more than 2^32 - 1 groups before this.
    RowOrder(unsigned n, const GroupedTerms& g, size_t first) {
        const size_t groups = g.groups();
        low_bits = std::min(n, max_low_bits);
        while (low_bits > 0 && (uint64_t(groups) << low_bits) > max_table) --low_bits;
        const uint64_t low_mask = (uint64_t(1) << low_bits) - 1;

        for (size_t grp = first; grp < groups; ++grp) {
            const uint64_t high = g.x_masks[grp] >> low_bits;
            if (grp == first || high != bucket_high.back()) {
                bucket_starts.push_back(grp);
                bucket_high.push_back(high);
            }
        }
        bucket_starts.push_back(groups);

        const size_t lows = size_t(1) << low_bits;
        low_order.resize(lows * groups);
        std::vector<uint32_t> slot;
        for (size_t b = 0; b < buckets(); ++b) {
            const size_t begin = bucket_starts[b], end = bucket_starts[b + 1];
            slot.resize(end - begin);
            for (uint64_t lo = 0; lo < lows; ++lo) {
                std::iota(slot.begin(), slot.end(), uint32_t(begin));
                std::sort(slot.begin(), slot.end(), [&](uint32_t a, uint32_t c) {
                    return ((g.x_masks[a] & low_mask) ^ lo) < ((g.x_masks[c] & low_mask) ^ lo);
                });
                std::copy(slot.begin(), slot.end(), low_order.begin() + lo * groups + begin);
            }
        }
    }

    size_t buckets() const noexcept { return bucket_high.size(); }
};

/// Counts the stored entries of rows [begin, end) (begin a multiple of 8), reporting each row's count
/// through row_count(r, count).
template <class RowCount>
uint64_t count_rows(const GroupedTerms& g, Complex constant, uint64_t begin, uint64_t end,
                    const RowCount& row_count) {
    const size_t groups = g.groups();
    const size_t first = first_group(g, constant);
    std::vector<Complex> vals(tile_rows * groups);
    uint64_t total = 0;
    for (uint64_t r0 = begin; r0 < end; r0 += tile_rows) {
        tile_values(g, constant, first, r0, vals.data());
        for (uint64_t j = 0; j < tile_rows && r0 + j < end; ++j) {
            const Complex* v = vals.data() + j * groups;
            uint64_t count = 0;
            for (size_t grp = first; grp < groups; ++grp) count += is_stored(v[grp]);
            row_count(r0 + j, count);
            total += count;
        }
    }
    return total;
}

/// Writes the stored entries of rows [begin, end) (begin a multiple of 8) at indices/data + first_entry,
/// in increasing column order, and each row's count into counts[r + 1] (prefix-summed later). Returns
/// how many were written.
template <class Index>
uint64_t fill_rows(const GroupedTerms& g, const RowOrder& order, Complex constant, uint64_t begin,
                   uint64_t end, Index* counts, Index* indices, Complex* data, uint64_t first_entry) {
    const size_t groups = g.groups();
    const size_t first = first_group(g, constant);
    const unsigned low_bits = order.low_bits;
    const uint64_t low_mask = (uint64_t(1) << low_bits) - 1;
    const uint64_t* x = g.x_masks.data();
    const size_t* starts = order.bucket_starts.data();
    std::vector<Complex> vals(tile_rows * groups);
    std::vector<size_t> buckets(order.buckets());
    uint64_t pos = first_entry;
    uint64_t current_high = 0;
    bool have_order = false;
    for (uint64_t r0 = begin; r0 < end; r0 += tile_rows) {
        tile_values(g, constant, first, r0, vals.data());
        for (uint64_t j = 0; j < tile_rows && r0 + j < end; ++j) {
            const uint64_t r = r0 + j;
            const uint64_t high = r >> low_bits;
            if (!have_order || high != current_high) {
                // Bucket order for this run of rows: increasing hi ^ xh.
                std::iota(buckets.begin(), buckets.end(), size_t(0));
                std::sort(buckets.begin(), buckets.end(), [&](size_t a, size_t b) {
                    return (order.bucket_high[a] ^ high) < (order.bucket_high[b] ^ high);
                });
                current_high = high;
                have_order = true;
            }
            const Complex* v = vals.data() + j * groups;
            const uint32_t* slots = order.low_order.data() + (r & low_mask) * groups;
            const uint64_t row_first = pos;
            for (size_t b : buckets) {
                for (size_t k = starts[b], stop = starts[b + 1]; k < stop; ++k) {
                    const uint32_t grp = slots[k];
                    // A branch, not a branch-free `pos += stored`: kept entries are the rule, so it
                    // predicts well and keeps the store addresses off the dependency chain.
                    if (is_stored(v[grp])) {
                        indices[pos] = Index(r ^ x[grp]);
                        data[pos] = v[grp];
                        ++pos;
                    }
                }
            }
            counts[r + 1] = Index(pos - row_first);
        }
    }
    return pos - first_entry;
}

}  // namespace detail

inline uint64_t csr_max_nonzeros(unsigned n, Complex constant, const GroupedTerms& g) noexcept {
    uint64_t out;
    const uint64_t groups = g.groups() - detail::first_group(g, constant);
    if (n > max_qubits || __builtin_mul_overflow(dimension(n), groups, &out))
        return std::numeric_limits<uint64_t>::max();
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Dense.

/// Writes the dense matrix, row-major, into out[0 .. 4^n): every entry, zeros included, so `out` needs
/// no initialisation (np.empty is enough). Refuses (writing nothing) with too_many_qubits (n > 29 on a
/// 64-bit machine: dense_bytes saturates) or mask_out_of_range.
inline Status build_dense(unsigned n, Complex constant, const GroupedTerms& g, Complex* out,
                          unsigned threads = 1,
                          uint64_t min_work_per_thread = default_min_work_per_thread) {
    if (dense_bytes(n) == std::numeric_limits<size_t>::max()) return Status::too_many_qubits;
    if (!detail::masks_fit(n, g)) return Status::mask_out_of_range;
    const uint64_t rows = dimension(n);
    const size_t groups = g.groups();
    const uint64_t* x = g.x_masks.data();
    // A row costs its memset (2^n entries) plus one value per group and term.
    const unsigned blocks =
        detail::plan_blocks(rows, rows + g.terms() + groups, threads, min_work_per_thread);
    detail::run_blocks(rows, blocks, [&](unsigned, uint64_t begin, uint64_t end) {
        std::vector<Complex> vals(detail::tile_rows * groups);
        for (uint64_t r0 = begin; r0 < end; r0 += detail::tile_rows) {
            detail::tile_values(g, constant, 0, r0, vals.data());
            for (uint64_t j = 0; j < detail::tile_rows && r0 + j < end; ++j) {
                const uint64_t r = r0 + j;
                Complex* row = out + size_t(r) * size_t(rows);  // < 4^n, which dense_bytes showed fits
                std::memset(static_cast<void*>(row), 0, size_t(rows) * sizeof(Complex));
                const Complex* v = vals.data() + j * groups;
                for (size_t grp = 0; grp < groups; ++grp) row[r ^ x[grp]] = v[grp];
            }
        }
    });
    return Status::ok;
}

namespace detail {

/// numpy's complex product, (ar br - ai bi) + (ar bi + ai br) i, step by step (no fused multiply-add, as
/// the build's -ffp-contract=off guarantees): it decides the signs of zero parts.
inline Complex numpy_product(const Complex& a, const Complex& b) noexcept {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

/// The values a Kronecker product of Pauli factors takes entry by entry: each part +0, -0, +1 or -1,
/// coded in two bits (0: +0, 1: -0, 2: +1, 3: -1), real part high; 255 for anything else (never met).
inline Complex unit_value(unsigned code) noexcept {
    static const double part[4] = {0.0, -0.0, 1.0, -1.0};
    return Complex(part[(code >> 2) & 3], part[code & 3]);
}
inline unsigned unit_code(const Complex& c) noexcept {
    const auto part = [](double v) -> int {
        if (v == 0.0) return std::signbit(v) ? 1 : 0;
        return v == 1.0 ? 2 : v == -1.0 ? 3 : -1;
    };
    const int r = part(c.real()), i = part(c.imag());
    return r < 0 || i < 0 ? 255u : unsigned(r << 2 | i);
}

/// numpy's product of two coded values, as a code.
struct UnitProducts {
    unsigned char of[16][16];
    UnitProducts() noexcept {
        for (unsigned a = 0; a < 16; ++a)
            for (unsigned b = 0; b < 16; ++b)
                of[a][b] = static_cast<unsigned char>(unit_code(numpy_product(unit_value(a), unit_value(b))));
    }
};
inline const UnitProducts& unit_products() noexcept {
    static const UnitProducts products;
    return products;
}

/// Entry (row bit << 1 | column bit) of the 2x2 factor of a letter, coded, as the dense Pauli tables hold
/// them: I (a float array, +0 off its diagonal), X, Y (whose -1j is -0 - 1i) and Z.
inline void letter_factor(bool x, bool z, unsigned char out[4]) noexcept {
    const unsigned char zero = 0, one = 8, minus_one = 12, minus_i = 7 /* -0 - 1i */, plus_i = 2;
    if (!x && !z) { out[0] = one; out[1] = zero; out[2] = zero; out[3] = one; }
    else if (x && !z) { out[0] = zero; out[1] = one; out[2] = one; out[3] = zero; }
    else if (x && z) { out[0] = zero; out[1] = minus_i; out[2] = plus_i; out[3] = zero; }
    else { out[0] = one; out[1] = zero; out[2] = zero; out[3] = minus_one; }
}

inline bool negative_zero(double v) noexcept { return v == 0.0 && std::signbit(v); }

}  // namespace detail

/// Gives the zero parts of a dense matrix built by build_dense the signs numpy's literal sum gives them:
/// (constant * I) + coeff_0 * (F_0 ⊗ F_1 ⊗ ... ) + ..., term by term in `terms`' order (the pool's), each
/// Kronecker product folded from qubit 0 and each step numpy's complex product. A sum that comes out zero
/// is -0 only when every addend is -0, so a part of an entry is -0 only where the constant's part is -0
/// (off the diagonal: where the constant's real part has its sign bit set) and every term's is too.
/// build_dense gives +0 to every other zero part off the diagonal; the diagonal is settled here in full.
inline void literal_zero_signs(unsigned n, Complex constant, const std::vector<PauliTerm>& terms, Complex* out,
                               unsigned threads = 1) {
    using detail::negative_zero;
    const uint64_t rows = dimension(n);
    const Complex off = detail::numpy_product(Complex(0.0, 0.0), constant);
    const Complex diagonal = detail::numpy_product(Complex(1.0, 0.0), constant);
    const unsigned off_want = unsigned(negative_zero(off.real())) | unsigned(negative_zero(off.imag())) << 1;
    const unsigned diagonal_want = unsigned(negative_zero(diagonal.real())) | unsigned(negative_zero(diagonal.imag())) << 1;
    const auto& products = detail::unit_products().of;
    // Per term: each qubit's factor, coded, and which parts of coeff * (a coded value) are -0.
    const size_t count = terms.size();
    std::vector<unsigned char> factor(count * n * 4), negative(count * 16);
    for (size_t t = 0; t < count; ++t) {
        for (unsigned q = 0; q < n; ++q) {
            const uint64_t bit = uint64_t(1) << (n - 1 - q);
            detail::letter_factor(terms[t].x_mask & bit, terms[t].z_mask & bit, &factor[(t * n + q) * 4]);
        }
        for (unsigned code = 0; code < 16; ++code) {
            const Complex m = detail::numpy_product(terms[t].coeff, detail::unit_value(code));
            negative[t * 16 + code] = static_cast<unsigned char>(unsigned(negative_zero(m.real())) |
                                                                 unsigned(negative_zero(m.imag())) << 1);
        }
    }
    const auto entry_of = [&](size_t t, uint64_t r, uint64_t c, unsigned first, unsigned code) {
        // The fold from qubit `first` on, from `code` (qubit 0: from its own factor).
        const unsigned char* f = &factor[t * n * 4];
        for (unsigned q = first; q < n; ++q) {
            const unsigned shift = n - 1 - q;
            const unsigned char e = f[q * 4 + (((r >> shift) & 1) << 1 | ((c >> shift) & 1))];
            code = q == 0 ? e : products[code][e];
            if (code == 255) return 0u;
        }
        return unsigned(negative[t * 16 + code]);
    };
    // One entry, term by term until none of its wanted parts can still be -0.
    const auto settle = [&](uint64_t r, uint64_t c, unsigned want) {
        for (size_t t = 0; t < count && want != 0; ++t) want &= entry_of(t, r, c, 0, 0);
        Complex& e = out[size_t(r) * size_t(rows) + size_t(c)];
        if (e.real() == 0.0) e.real((want & 1u) ? -0.0 : 0.0);
        if (e.imag() == 0.0) e.imag((want & 2u) ? -0.0 : 0.0);
    };
    const auto zero_parts = [](const Complex& e) { return unsigned(e.real() == 0.0) | unsigned(e.imag() == 0.0) << 1; };
    if (off_want == 0 || n <= 5) {
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t first = off_want == 0 ? r : 0, last = off_want == 0 ? r + 1 : rows;
            for (uint64_t c = first; c < last; ++c) {
                const unsigned zero = zero_parts(out[size_t(r) * size_t(rows) + size_t(c)]);
                if (zero != 0) settle(r, c, zero & (c == r ? diagonal_want : off_want));
            }
        }
        return;
    }
    // Off the diagonal the constant's zero is -0: every entry may keep it. Rows are settled in column blocks
    // of 16 (the low four qubits): per term, a table gives for the fold's state after the high qubits and the
    // row's low bits the 16 columns whose parts stay -0, so a term costs about two table reads a block.
    std::vector<uint64_t> x_masks{0};
    for (const PauliTerm& t : terms) x_masks.push_back(t.x_mask);
    std::sort(x_masks.begin(), x_masks.end());
    x_masks.erase(std::unique(x_masks.begin(), x_masks.end()), x_masks.end());
    constexpr unsigned low = 4;
    constexpr uint64_t width = uint64_t(1) << low;
    const unsigned high = n - low;
    const uint64_t blocks = rows >> low;
    struct Masks {
        uint16_t real[16][width], imag[16][width];
    };
    const unsigned pieces = detail::plan_blocks(rows, rows * 2, threads, default_min_work_per_thread);
    detail::run_blocks(rows, pieces, [&](unsigned, uint64_t begin, uint64_t end) {
        std::vector<std::unique_ptr<Masks>> tables(count);  // each term's, made when first needed
        const auto table = [&](size_t t) -> const Masks& {
            if (!tables[t]) {
                tables[t] = std::make_unique<Masks>();
                Masks& m = *tables[t];
                for (unsigned state = 0; state < 16; ++state)
                    for (uint64_t r_low = 0; r_low < width; ++r_low) {
                        uint16_t real = 0, imag = 0;
                        for (uint64_t c_low = 0; c_low < width; ++c_low) {
                            const unsigned bits = entry_of(t, r_low, c_low, high, state);
                            real |= uint16_t((bits & 1u) << c_low);
                            imag |= uint16_t(((bits >> 1) & 1u) << c_low);
                        }
                        m.real[state][r_low] = real;
                        m.imag[state][r_low] = imag;
                    }
            }
            return *tables[t];
        };
        std::vector<uint16_t> want_real(blocks), want_imag(blocks);
        std::vector<unsigned char> prefix(high);
        const uint16_t all_real = (off_want & 1u) ? 0xFFFF : 0, all_imag = (off_want & 2u) ? 0xFFFF : 0;
        for (uint64_t r = begin; r < end; ++r) {
            Complex* row = out + size_t(r) * size_t(rows);
            // Every entry off the terms' columns is a zero build_dense wrote +0: all of them may stay -0. The
            // columns r ^ x of the terms' x masks (the diagonal among them) are read for their zero parts.
            std::fill(want_real.begin(), want_real.end(), all_real);
            std::fill(want_imag.begin(), want_imag.end(), all_imag);
            for (const uint64_t x : x_masks) {
                const uint64_t c = r ^ x;
                const unsigned want = zero_parts(row[c]) & (x == 0 ? diagonal_want : off_want);
                const uint16_t bit = uint16_t(1u << (c & (width - 1)));
                want_real[c >> low] = uint16_t((want & 1u) ? want_real[c >> low] | bit : want_real[c >> low] & ~bit);
                want_imag[c >> low] = uint16_t((want & 2u) ? want_imag[c >> low] | bit : want_imag[c >> low] & ~bit);
            }
            uint64_t live = (all_real | all_imag) != 0 ? blocks : 0;
            if (live == 0)
                for (uint64_t b = 0; b < blocks; ++b) live += (want_real[b] | want_imag[b]) != 0;
            const uint64_t r_low = r & (width - 1);
            for (size_t t = 0; t < count && live != 0; ++t) {
                const Masks& m = table(t);
                const unsigned char* f = &factor[t * n * 4];
                const auto narrow = [&](uint64_t b, unsigned state) {
                    if (state == 255) {
                        want_real[b] = want_imag[b] = 0;
                        return;
                    }
                    want_real[b] &= m.real[state][r_low];
                    want_imag[b] &= m.imag[state][r_low];
                };
                if (live * high < blocks * 2) {  // few blocks left: each folded on its own
                    live = 0;
                    for (uint64_t b = 0; b < blocks; ++b) {
                        if ((want_real[b] | want_imag[b]) == 0) continue;
                        unsigned state = 0;
                        for (unsigned q = 0; q < high && state != 255; ++q) {
                            const unsigned shift = n - 1 - q;
                            const unsigned char e = f[q * 4 + (((r >> shift) & 1) << 1 | (((b << low) >> shift) & 1))];
                            state = q == 0 ? e : products[state][e];
                        }
                        narrow(b, state);
                        live += (want_real[b] | want_imag[b]) != 0;
                    }
                    continue;
                }
                live = 0;
                for (uint64_t b = 0; b < blocks; ++b) {
                    // The fold over the high qubits shares its first steps with the block before, up to the
                    // highest bit of b that changed.
                    const unsigned changed = b == 0 ? high : std::min(high, unsigned(__builtin_ctzll(b)) + 1);
                    for (unsigned q = high - changed; q < high; ++q) {
                        const unsigned shift = n - 1 - q;
                        const unsigned char e = f[q * 4 + (((r >> shift) & 1) << 1 | (((b << low) >> shift) & 1))];
                        prefix[q] = q == 0 ? e : products[prefix[q - 1]][e];
                    }
                    if ((want_real[b] | want_imag[b]) == 0) continue;
                    narrow(b, prefix[high - 1]);
                    live += (want_real[b] | want_imag[b]) != 0;
                }
            }
            for (uint64_t b = 0; b < blocks; ++b) {
                const uint64_t diagonal_block = r >> low;
                if ((want_real[b] | want_imag[b]) == 0 && b != diagonal_block) continue;
                for (uint64_t j = 0; j < width; ++j) {
                    Complex& e = row[b * width + j];
                    if (e.real() == 0.0) e.real(((want_real[b] >> j) & 1) ? -0.0 : 0.0);
                    if (e.imag() == 0.0) e.imag(((want_imag[b] >> j) & 1) ? -0.0 : 0.0);
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------------
// CSR.

/// Exact number of entries the CSR matrix stores (sums that are exactly zero are dropped). Costs as much
/// as computing every value once; build_csr does not need it when its buffers hold csr_max_nonzeros.
inline CsrResult count_csr_nonzeros(unsigned n, Complex constant, const GroupedTerms& g,
                                    unsigned threads = 1,
                                    uint64_t min_work_per_thread = default_min_work_per_thread) {
    if (n > max_qubits) return {Status::too_many_qubits, 0};
    if (!detail::masks_fit(n, g)) return {Status::mask_out_of_range, 0};
    const uint64_t rows = dimension(n);
    const unsigned blocks =
        detail::plan_blocks(rows, g.terms() + g.groups(), threads, min_work_per_thread);
    std::vector<uint64_t> totals(blocks);
    detail::run_blocks(rows, blocks, [&](unsigned k, uint64_t begin, uint64_t end) {
        totals[k] = detail::count_rows(g, constant, begin, end, [](uint64_t, uint64_t) {});
    });
    return {Status::ok, std::accumulate(totals.begin(), totals.end(), uint64_t(0))};
}

/// Builds the canonical CSR matrix (per row, columns strictly increasing; entries whose sum is exactly
/// zero are not stored) into caller-owned buffers: indptr[2^n + 1], and indices/data of `capacity`
/// entries. Returns the number of stored entries; entries past it are unspecified.
///   - capacity >= csr_max_nonzeros(n, constant, g): one pass; each thread writes its rows at their
///     upper-bound offset, and the blocks are then moved down over the dropped zeros (nothing moves
///     when no sum cancels, or with a single block).
///   - smaller capacity (e.g. the count_csr_nonzeros result): a counting pass, then the filling pass at
///     exact offsets; capacity_too_small (with the needed nnz) if it still does not fit.
/// Refusals before writing: too_many_qubits, mask_out_of_range, index_overflow (2^n does not fit
/// Index, or more than 2^32 - 1 groups). index_overflow after the pass: nnz does not fit Index.
/// Results are identical for every thread count and both capacity modes.
template <class Index>
CsrResult build_csr(unsigned n, Complex constant, const GroupedTerms& g, Index* indptr, Index* indices,
                    Complex* data, uint64_t capacity, unsigned threads = 1,
                    uint64_t min_work_per_thread = default_min_work_per_thread) {
    if (n > max_qubits) return {Status::too_many_qubits, 0};
    if (!detail::masks_fit(n, g)) return {Status::mask_out_of_range, 0};
    if (!index_fits<Index>(n, 0) || g.groups() > std::numeric_limits<uint32_t>::max())
        return {Status::index_overflow, 0};
    constexpr uint64_t index_top = uint64_t(std::numeric_limits<Index>::max());
    const uint64_t rows = dimension(n);
    const size_t first = detail::first_group(g, constant);
    const uint64_t row_room = g.groups() - first;  // entries a row can store at most
    const uint64_t bound = csr_max_nonzeros(n, constant, g);
    const unsigned blocks = detail::plan_blocks(rows, g.terms() + g.groups(), threads, min_work_per_thread);
    const detail::RowOrder order(n, g, first);

    // Turns the per-row counts in indptr[1..] into offsets. Clamped so that a total too large for Index
    // is reported (by the caller, from the returned sum) rather than wrapped.
    auto prefix_sum = [&]() -> uint64_t {
        uint64_t running = 0;
        indptr[0] = 0;
        for (uint64_t r = 1; r <= rows; ++r) {
            running += uint64_t(indptr[r]);
            indptr[r] = Index(std::min(running, index_top));
        }
        return running;
    };

    if (bound != std::numeric_limits<uint64_t>::max() && capacity >= bound) {
        std::vector<uint64_t> written(blocks), source(blocks), destination(blocks);
        detail::run_blocks(rows, blocks, [&](unsigned k, uint64_t begin, uint64_t end) {
            written[k] = detail::fill_rows(g, order, constant, begin, end, indptr, indices, data,
                                           begin * row_room);
        });
        uint64_t nnz = 0;
        for (unsigned k = 0; k < blocks; ++k) {
            source[k] = detail::block_begin(rows, blocks, k) * row_room;
            destination[k] = nnz;
            nnz += written[k];
        }
        detail::move_blocks(indices, data, source, destination, written);
        prefix_sum();
        if (nnz > index_top) return {Status::index_overflow, nnz};
        return {Status::ok, nnz};
    }

    // Counting pass, so that the filling pass knows where each block starts.
    detail::run_blocks(rows, blocks, [&](unsigned, uint64_t begin, uint64_t end) {
        detail::count_rows(g, constant, begin, end,
                           [&](uint64_t r, uint64_t count) { indptr[r + 1] = Index(count); });
    });
    const uint64_t nnz = prefix_sum();
    if (nnz > capacity) return {Status::capacity_too_small, nnz};
    if (nnz > index_top) return {Status::index_overflow, nnz};
    // The filling pass writes the per-row counts into indptr again (summed once more below), so every
    // block's first offset is read before it starts.
    std::vector<uint64_t> block_first(blocks);
    for (unsigned k = 0; k < blocks; ++k)
        block_first[k] = uint64_t(indptr[detail::block_begin(rows, blocks, k)]);
    detail::run_blocks(rows, blocks, [&](unsigned k, uint64_t begin, uint64_t end) {
        detail::fill_rows(g, order, constant, begin, end, indptr, indices, data, block_first[k]);
    });
    prefix_sum();
    return {Status::ok, nnz};
}

}  // namespace tolva::kernels

#undef TOLVA_KERNELS_UNROLL_TILE
