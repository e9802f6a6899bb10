// src/tolva/linalg/state_kernels.hpp: the kernels of tolva.linalg: Pauli sums applied to state vectors
// without a matrix, expectation values, the CSR matrix in two threaded passes, and the symplectic algebra
// behind true commutation and commuting groups. Plain C++17, no Python objects: safe with the GIL released.
//
// Conventions are those of pauli_kernels.hpp, whose GroupedTerms form the matrix-free kernels read:
// qubit q of an n-qubit register is bit n-1-q of a row index; row r of c * P has its one entry at column
// r ^ x, equal to c' * (-1)^popcount(r & z), where c' = c * (-i)^popcount(x & z) is the coefficient
// group_by_x_mask stores.
//
// Determinism: every thread count gives the same bits.
//   - apply: each output entry is computed by one thread, adding the groups in their sorted x order; the
//     blocks over which a group's entries are found depend on n (and the block's width) alone.
//   - expectation: the rows are cut into chunks whose size depends on n alone; each chunk's partial sum
//     has a fixed order of operations, and the partials are added in chunk order.
//   - the CSR build: the kernels of pauli_kernels.hpp, identical for every thread count.
#pragma once

#include "tolva/core/wrappers/observable/pauli_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <type_traits>
#include <vector>

namespace tolva::kernels {

namespace state_detail {

/// rows(std::integral_constant<unsigned, x_low>{}) for x_low in 0..7 (the x mask's three lowest bits), so
/// each permutation of a tile's eight rows is compiled with its constant.
template <class F>
inline void with_low_x(uint64_t x_low, F&& rows) {
    switch (x_low) {
        case 0: rows(std::integral_constant<unsigned, 0>{}); break;
        case 1: rows(std::integral_constant<unsigned, 1>{}); break;
        case 2: rows(std::integral_constant<unsigned, 2>{}); break;
        case 3: rows(std::integral_constant<unsigned, 3>{}); break;
        case 4: rows(std::integral_constant<unsigned, 4>{}); break;
        case 5: rows(std::integral_constant<unsigned, 5>{}); break;
        case 6: rows(std::integral_constant<unsigned, 6>{}); break;
        default: rows(std::integral_constant<unsigned, 7>{}); break;
    }
}

using detail::Pair;

/// signs8[m][j] = (-1)^popcount(j & m): the sign of row j of an 8-row tile for the low z bits m.
struct Signs8 {
    double s[8][8];
    constexpr Signs8() : s() {
        for (unsigned m = 0; m < 8; ++m)
            for (unsigned j = 0; j < 8; ++j) {
                const unsigned b = m & j;
                s[m][j] = ((b ^ (b >> 1) ^ (b >> 2)) & 1) ? -1.0 : 1.0;
            }
    }
};
inline constexpr Signs8 signs8{};

inline double parity_sign(uint64_t bits) noexcept { return 1.0 - 2.0 * double(__builtin_parityll(bits)); }

/// Textbook complex product, no NaN recovery (std::complex's operator* calls __muldc3 without
/// -ffast-math, which is many times slower on this path).
inline Complex mul(const Complex& a, const Complex& b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline double mul(double a, double b) noexcept { return a * b; }

inline bool is_zero(const Complex& c) noexcept { return c.real() == 0.0 && c.imag() == 0.0; }
inline bool is_zero(double c) noexcept { return c == 0.0; }

inline Pair load(const Complex* p) noexcept {
    Pair v;
    std::memcpy(static_cast<void*>(&v), static_cast<const void*>(p), sizeof v);
    return v;
}

inline void store(Complex* p, const Pair& v) noexcept {
    std::memcpy(static_cast<void*>(p), static_cast<const void*>(&v), sizeof v);
}

/// Runs fn(k) for k in [0, units) on up to `threads` threads, each taking the next unit when done.
/// The order in which units run varies; each unit's work does not depend on it.
template <class Fn>
void run_units(uint64_t units, unsigned threads, const Fn& fn) {
    const unsigned count = unsigned(std::max<uint64_t>(1, std::min<uint64_t>(units, std::max(1u, threads))));
    std::atomic<uint64_t> next{0};
    detail::run_tasks(count, [&](unsigned) {
        for (uint64_t k = next.fetch_add(1, std::memory_order_relaxed); k < units;
             k = next.fetch_add(1, std::memory_order_relaxed))
            fn(k);
    });
}

/// In-place Walsh-Hadamard transform of v[0 .. 2^bits): v[m] becomes sum_l (-1)^popcount(l & m) v[l].
template <class V>
inline void walsh_hadamard(V* v, unsigned bits) noexcept {
    const size_t size = size_t(1) << bits;
    for (size_t half = 1; half < size; half <<= 1)
        for (size_t i = 0; i < size; i += 2 * half)
            for (size_t j = i; j < i + half; ++j) {
                const V a = v[j], b = v[j + half];
                v[j] = a + b;
                v[j + half] = a - b;
            }
}

}  // namespace state_detail

// ---------------------------------------------------------------------------------------------------
// Apply: out = (constant * I + sum of terms) state, for a block of `columns` state vectors stored row by
// row (state[r * columns + j] is entry r of vector j).
//
// Every block of rows takes every group in turn, so its output stays in L2 while the groups pass over it;
// what a group adds to row r is s(r) state[r ^ x], with s(r) = sum_t c'_t (-1)^popcount(r & z_t) the
// group's matrix entry in that row. Finding s is most of the cost, so each group gets the cheapest of
// three ways, chosen once per call from its z masks (never from the thread count):
//   - table: the z masks span a space of at most table_max_rank dimensions. With a basis b_1..b_k of it,
//     s(r) depends only on the k parities of r & b_i, and since a tile's first row r0 has its low three
//     bits clear these split as parities(r0) ^ parities(j) for row r0 + j. So a table of 2^k rows of 8
//     entries, made once, gives a tile's eight entries from k popcounts (from one xor, by runs of tiles).
//     Rows of the table that cancel to zero (most, in Jordan-Wigner Hamiltonians) skip their tiles.
//   - tables: the terms split into up to max_tables parts of such small spans, their tables' rows summed.
//   - walsh: the rest. In a block of 2^bits rows from `begin`, (-1)^popcount(r & z) is
//     (-1)^popcount(begin & z) (-1)^popcount(l & z) for r = begin + l, so the block's entries are the
//     Walsh-Hadamard transform of the terms' signed coefficients gathered by their low z bits: bits
//     additions per row, whatever the number of terms.

/// Largest span of a group's z masks read from a table (2^4 rows of 8 entries).
constexpr unsigned table_max_rank = 4;

/// Bytes of one block of rows (output and partner input): small enough that both stay in L2 while every
/// group of the same x-mask high bits passes over them.
constexpr size_t apply_block_bytes = size_t(1) << 18;

/// Bytes of L3 that the super-blocks of all threads together (each with its partner) may take.
constexpr size_t super_block_budget = size_t(1) << 24;

namespace state_detail {

enum class SignsKind : uint8_t { none, table, tables, walsh };

/// Largest number of tables one group's entries may be summed from (the kind `tables`).
constexpr unsigned max_tables = 8;

/// One table: entries s(r) = table[8 y + j] for the tile row j of row r = r0 + j, y the parities of r0 & basis.
struct SignTable {
    uint8_t rank = 0;         // k, the size of the basis
    uint16_t zero_rows = 0;   // bit y set when table row y is all zeros (its tiles add nothing)
    size_t basis_at = 0;      // the basis is basis[basis_at .. + k)
    size_t table_at = 0;      // the entries are table[table_at .. + 8 * 2^k)
    size_t tile_rows_at = 0;  // tile_rows[tile_rows_at + u]: the table row of the tile 8u rows into a run of
                              // 512 whose first row has table row 0 (any other run's is one xor away)
};

/// How each group finds its entries s(r), and the tables of the table groups. C is the coefficients' type.
/// A table group sums one table; a `tables` group the tables [first_table[grp], first_table[grp + 1]),
/// each over a part of its terms whose z masks span at most table_max_rank dimensions.
template <class C>
struct GroupSigns {
    std::vector<SignsKind> kind;
    std::vector<size_t> first_table;
    std::vector<SignTable> tables;
    std::vector<uint64_t> basis;
    std::vector<C> table;
    std::vector<uint8_t> tile_rows;
    C constant{};  // added to group 0's entries
};

/// The kinds and tables of every group. The constant goes into group 0's (first) table or transform.
template <class C>
GroupSigns<C> plan_signs(const GroupedTerms& g, const C* coeffs, C constant) {
    GroupSigns<C> out;
    out.constant = constant;
    const size_t groups = g.groups();
    out.kind.resize(groups);
    out.first_table.assign(groups + 1, 0);
    struct Part {
        uint64_t basis[table_max_rank];
        unsigned lead[table_max_rank];
        unsigned rank = 0;
        std::vector<size_t> terms;
        std::vector<uint8_t> coords;
    };
    std::vector<Part> parts;
    for (size_t grp = 0; grp < groups; ++grp) {
        out.first_table[grp] = out.tables.size();
        out.first_table[grp + 1] = out.tables.size();
        const size_t first = g.starts[grp], stop = g.starts[grp + 1];
        if (first == stop && (grp != 0 || is_zero(constant))) {
            out.kind[grp] = SignsKind::none;  // adds nothing
            continue;
        }
        // Each term, in order, joins the first part whose span it keeps within table_max_rank dimensions.
        // Bases grow by vectors reduced by the earlier ones (so holding none of their leading bits), and
        // a term's coordinates, taken against the basis as it then was, hold as it grows.
        parts.clear();
        parts.emplace_back();  // group 0's constant has a place even without terms
        bool small = true;
        for (size_t t = first; t < stop && small; ++t) {
            bool placed = false;
            for (Part& part : parts) {
                uint64_t z = g.z_masks[t];
                unsigned c = 0;
                for (unsigned i = 0; i < part.rank; ++i)
                    if ((z >> part.lead[i]) & 1) {
                        z ^= part.basis[i];
                        c |= 1u << i;
                    }
                if (z != 0) {
                    if (part.rank == table_max_rank) continue;
                    part.lead[part.rank] = 63u - unsigned(__builtin_clzll(z));
                    part.basis[part.rank] = z;
                    c |= 1u << part.rank;
                    ++part.rank;
                }
                part.terms.push_back(t);
                part.coords.push_back(uint8_t(c));
                placed = true;
                break;
            }
            if (placed) continue;
            if (parts.size() == max_tables) {
                small = false;
                break;
            }
            parts.emplace_back();
            --t;  // place it in the new part
        }
        if (!small) {
            out.kind[grp] = SignsKind::walsh;
            continue;
        }
        out.kind[grp] = parts.size() == 1 ? SignsKind::table : SignsKind::tables;
        for (size_t m = 0; m < parts.size(); ++m) {
            const Part& part = parts[m];
            const unsigned k = part.rank;
            SignTable tab;
            tab.rank = uint8_t(k);
            tab.basis_at = out.basis.size();
            out.basis.insert(out.basis.end(), part.basis, part.basis + k);
            tab.table_at = out.table.size();
            tab.tile_rows_at = out.tile_rows.size();
            for (unsigned u = 0; u < 64; ++u) {
                unsigned y = 0;
                for (unsigned i = 0; i < k; ++i)
                    y |= unsigned(__builtin_parityll((uint64_t(u) << 3) & part.basis[i])) << i;
                out.tile_rows.push_back(uint8_t(y));
            }
            // f(Y) = sum_t c'_t (-1)^popcount(coords_t & Y), in term order. A value within the rounding of
            // its own sum is one that cancels (in Jordan-Wigner Hamiltonians most do: an excitation moves
            // only the occupations it matches) and is taken as exactly zero.
            const bool with_constant = grp == 0 && m == 0;
            C f[1u << table_max_rank];
            double scale = with_constant ? std::abs(constant) : 0.0;
            for (size_t t : part.terms) scale += std::abs(coeffs[t]);
            const double negligible = 8 * std::numeric_limits<double>::epsilon() * scale;
            for (unsigned y = 0; y < (1u << k); ++y) {
                C sum = with_constant ? constant : C(0);
                for (size_t i = 0; i < part.terms.size(); ++i)
                    sum += __builtin_parity(part.coords[i] & y) ? -coeffs[part.terms[i]] : coeffs[part.terms[i]];
                f[y] = std::abs(sum) <= negligible ? C(0) : sum;
            }
            for (unsigned y = 0; y < (1u << k); ++y) {
                bool zero = true;
                for (unsigned j = 0; j < 8; ++j) {
                    unsigned yj = 0;
                    for (unsigned i = 0; i < k; ++i) yj |= unsigned(__builtin_parityll(j & part.basis[i])) << i;
                    out.table.push_back(f[y ^ yj]);
                    zero = zero && is_zero(f[y ^ yj]);
                }
                if (zero) tab.zero_rows = uint16_t(tab.zero_rows | (1u << y));
            }
            out.tables.push_back(tab);
        }
        out.first_table[grp + 1] = out.tables.size();
    }
    return out;
}

/// The table row of row r0 (a multiple of 8) in table `tab`.
inline unsigned table_row(const SignTable& tab, const uint64_t* basis, uint64_t r0) noexcept {
    unsigned y = 0;
    for (unsigned i = 0; i < tab.rank; ++i) y |= unsigned(__builtin_parityll(r0 & basis[tab.basis_at + i])) << i;
    return y;
}

/// What every block of an apply reads. T: the state's type; C: the coefficients'.
template <class T, class C>
struct ApplyPlan {
    C constant;
    const uint64_t* x_masks;
    const uint64_t* z_masks;
    const size_t* starts;
    const C* coeffs;
    const GroupSigns<C>* signs;
    const T* state;
    T* out;
    size_t groups, columns;
    uint64_t tile, block_rows;
    unsigned block_bits;
    bool diagonal_zero;
};

inline Complex scale(double s, const Complex& v) noexcept { return {s * v.real(), s * v.imag()}; }
inline Complex scale(const Complex& s, const Complex& v) noexcept { return mul(s, v); }
inline double scale(double s, double v) noexcept { return s * v; }

/// dst[j] += s[j] src[j ^ X] for the 8 rows of a tile; complex values as (re, im) register pairs. X is a
/// template argument so that the permuted reads become shuffles of whole registers.
template <unsigned X>
inline void accumulate_tile(const Complex* s, const Complex* src, Complex* dst) noexcept {
    for (unsigned j = 0; j < 8; ++j) {
        const Pair p = load(src + (j ^ X));
        const Pair turned = Pair{-p[1], p[0]};  // s * p = re(s) (pr, pi) + im(s) (-pi, pr)
        const Pair sum = load(dst + j) + Pair{s[j].real(), s[j].real()} * p + Pair{s[j].imag(), s[j].imag()} * turned;
        store(dst + j, sum);
    }
}
/// Four doubles as one value: one AVX register where the build allows it, two SSE ones otherwise. Only
/// ever passed by reference (a by-value AVX vector would change the calling convention by target).
typedef double Quad __attribute__((vector_size(32)));
typedef int64_t QuadIndex __attribute__((vector_size(32)));

inline void load4(Quad& v, const void* p) noexcept { std::memcpy(static_cast<void*>(&v), p, sizeof v); }
inline void store4(void* p, const Quad& v) noexcept { std::memcpy(p, static_cast<const void*>(&v), sizeof v); }

template <unsigned X>
inline void accumulate_tile(const double* s, const Complex* src, Complex* dst) noexcept {
    Quad s_low, s_high;
    load4(s_low, s);
    load4(s_high, s + 4);
    // Each entry once per part of its complex value.
    const Quad weights[4] = {__builtin_shuffle(s_low, QuadIndex{0, 0, 1, 1}),
                             __builtin_shuffle(s_low, QuadIndex{2, 2, 3, 3}),
                             __builtin_shuffle(s_high, QuadIndex{0, 0, 1, 1}),
                             __builtin_shuffle(s_high, QuadIndex{2, 2, 3, 3})};
    for (unsigned q = 0; q < 4; ++q) {
        // Complex values 2q, 2q + 1 as read at j ^ X: X's low bit swaps the pair, its high bits pick it.
        Quad v, d;
        load4(v, src + 2 * (q ^ (X >> 1)));
        if constexpr ((X & 1) != 0) v = __builtin_shuffle(v, QuadIndex{2, 3, 0, 1});
        load4(d, dst + 2 * q);
        d += weights[q] * v;
        store4(dst + 2 * q, d);
    }
}
template <unsigned X>
inline void accumulate_tile(const double* s, const double* src, double* dst) noexcept {
    for (unsigned q = 0; q < 2; ++q) {
        Quad v, d, w;
        load4(v, src + 4 * (q ^ (X >> 2)));
        if constexpr ((X & 3) == 1) v = __builtin_shuffle(v, QuadIndex{1, 0, 3, 2});
        if constexpr ((X & 3) == 2) v = __builtin_shuffle(v, QuadIndex{2, 3, 0, 1});
        if constexpr ((X & 3) == 3) v = __builtin_shuffle(v, QuadIndex{3, 2, 1, 0});
        load4(d, dst + 4 * q);
        load4(w, s + 4 * q);
        d += w * v;
        store4(dst + 4 * q, d);
    }
}

/// Block b of an apply: its output rows, groups [first_group, end_group) in order. `scratch` holds
/// block_rows values.
template <class T, class C>
inline void apply_block(const ApplyPlan<T, C>& plan, uint64_t b, C* scratch, size_t first_group, size_t end_group) {
    const auto& [constant, x_masks, z_masks, starts, coeffs, signs, state, out, groups, columns, tile, block_rows,
                 block_bits, diagonal_zero] = plan;
    const uint64_t begin = b * block_rows;
    for (size_t grp = first_group; grp < end_group; ++grp) {
        const uint64_t x = x_masks[grp];
        const uint64_t x_high = x & ~uint64_t(7);
        const unsigned x_low = unsigned(x & 7);
        const size_t first = starts[grp], stop = starts[grp + 1];
        const bool initial = grp == 0;
        if (initial) {
            // The block starts from zero (rounding as if it were written: 0 + v is v), so every group adds.
            std::memset(static_cast<void*>(out + begin * columns), 0, size_t(block_rows * columns) * sizeof(T));
            if (diagonal_zero) continue;
        }
        const SignsKind kind = signs->kind[grp];
        if (kind == SignsKind::none) continue;
        const SignTable* tabs = signs->tables.data() + signs->first_table[grp];
        const unsigned tab_count = unsigned(signs->first_table[grp + 1] - signs->first_table[grp]);
        const C* table = signs->table.data();
        const uint64_t* basis = signs->basis.data();
        if (kind == SignsKind::walsh) {
            std::fill(scratch, scratch + block_rows, C(0));
            if (initial) scratch[0] = constant;
            for (size_t t = first; t < stop; ++t)
                scratch[z_masks[t] & (block_rows - 1)] += coeffs[t] * parity_sign(begin & z_masks[t]);
            walsh_hadamard(scratch, block_bits);
        }
        // The group's matrix entries in the 8 rows of the tile from r0 (`local` when they are summed here).
        auto entries = [&](uint64_t r0, C* local) -> const C* {
            if (kind == SignsKind::table) return table + tabs[0].table_at + 8 * table_row(tabs[0], basis, r0);
            if (kind == SignsKind::walsh) return scratch + (r0 - begin);
            for (unsigned j = 0; j < 8; ++j) local[j] = C(0);
            for (unsigned m = 0; m < tab_count; ++m) {
                const C* row = table + tabs[m].table_at + 8 * table_row(tabs[m], basis, r0);
                for (unsigned j = 0; j < 8; ++j) local[j] += row[j];
            }
            return local;
        };
        // Rows are visited in the order of their partner rows, so the partner block (the one read
        // from further away, L3 or memory) streams in order; the output block is in L2.
        const uint64_t x_inside = x_high & (block_rows - 1);
        if (columns == 1 && tile == 8) {
            // The common case: one vector, whole tiles, and the tile's permutation x_low a constant.
            auto rows = [&](auto permutation) {
                constexpr unsigned X = decltype(permutation)::value;
                if ((kind == SignsKind::table || kind == SignsKind::tables) && block_rows >= 512) {
                    // Table rows by runs of 64 tiles: the run's own by popcounts, each tile's one xor away;
                    // tiles whose rows are all zero in every table add nothing and are skipped.
                    const unsigned inner = unsigned((x_inside & 511) >> 3);
                    for (uint64_t outer = 0; outer < block_rows; outer += 512) {
                        const uint64_t r_run = begin + (outer ^ (x_inside & ~uint64_t(511)));
                        if (kind == SignsKind::table) {
                            const SignTable& tab = tabs[0];
                            const uint8_t* tile_rows = signs->tile_rows.data() + tab.tile_rows_at;
                            const unsigned y_run = table_row(tab, basis, r_run);
                            for (unsigned t = 0; t < 64; ++t) {
                                const unsigned u = t ^ inner;
                                const unsigned y = y_run ^ tile_rows[u];
                                if ((tab.zero_rows >> y) & 1) continue;
                                const uint64_t r0 = r_run + 8 * u;
                                accumulate_tile<X>(table + tab.table_at + 8 * y, state + (r0 ^ x_high), out + r0);
                            }
                            continue;
                        }
                        unsigned y_run[max_tables];
                        for (unsigned m = 0; m < tab_count; ++m) y_run[m] = table_row(tabs[m], basis, r_run);
                        for (unsigned t = 0; t < 64; ++t) {
                            const unsigned u = t ^ inner;
                            C local[8] = {};
                            bool any = false;
                            for (unsigned m = 0; m < tab_count; ++m) {
                                const unsigned y = y_run[m] ^ signs->tile_rows[tabs[m].tile_rows_at + u];
                                if ((tabs[m].zero_rows >> y) & 1) continue;
                                const C* row = table + tabs[m].table_at + 8 * y;
                                for (unsigned j = 0; j < 8; ++j) local[j] += row[j];
                                any = true;
                            }
                            if (!any) continue;
                            const uint64_t r0 = r_run + 8 * u;
                            accumulate_tile<X>(local, state + (r0 ^ x_high), out + r0);
                        }
                    }
                    return;
                }
                C local[8];
                for (uint64_t offset = 0; offset < block_rows; offset += 8) {
                    const uint64_t r0 = begin + (offset ^ x_inside);
                    accumulate_tile<X>(entries(r0, local), state + (r0 ^ x_high), out + r0);
                }
            };
            state_detail::with_low_x(x_low, rows);
            continue;
        }
        for (uint64_t offset = 0; offset < block_rows; offset += tile) {
            const uint64_t r0 = begin + (offset ^ x_inside);
            C local[8];
            const C* s = entries(r0, local);
            const uint64_t p0 = r0 ^ x_high;  // first row of the partner tile
            for (uint64_t j = 0; j < tile; ++j) {
                T* dst = out + (r0 + j) * columns;
                const T* src = state + (p0 + (j ^ x_low)) * columns;
                for (size_t c = 0; c < columns; ++c) dst[c] += scale(s[j], src[c]);
            }
        }
    }
}

/// Super-block u of 2^super_bits rows: its blocks, by runs of groups (`runs` holds each run's first group,
/// then the number of groups), so that each run reads its partner super-block once, while it stays in L3.
/// Each row still adds the groups in their order.
template <class T, class C>
inline void apply_super(const ApplyPlan<T, C>& plan, uint64_t u, unsigned super_bits, const std::vector<size_t>& runs,
                        C* scratch) {
    const uint64_t per = uint64_t(1) << (super_bits - plan.block_bits);
    for (size_t run = 0; run + 1 < runs.size(); ++run)
        for (uint64_t b = u * per; b < (u + 1) * per; ++b) apply_block(plan, b, scratch, runs[run], runs[run + 1]);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TOLVA_STATE_KERNELS_AVX2 1
// The same code compiled for AVX2 (every call inlined into it), chosen at run time: what ships is built for
// the baseline x86-64. FMA stays off, so both versions round alike and results do not depend on the CPU.
__attribute__((target("avx2"), flatten)) inline void apply_super_avx2(const ApplyPlan<Complex, Complex>& plan,
                                                                      uint64_t u, unsigned super_bits,
                                                                      const std::vector<size_t>& runs,
                                                                      Complex* scratch) {
    apply_super(plan, u, super_bits, runs, scratch);
}
__attribute__((target("avx2"), flatten)) inline void apply_super_avx2(const ApplyPlan<Complex, double>& plan,
                                                                      uint64_t u, unsigned super_bits,
                                                                      const std::vector<size_t>& runs,
                                                                      double* scratch) {
    apply_super(plan, u, super_bits, runs, scratch);
}
__attribute__((target("avx2"), flatten)) inline void apply_super_avx2(const ApplyPlan<double, double>& plan,
                                                                      uint64_t u, unsigned super_bits,
                                                                      const std::vector<size_t>& runs,
                                                                      double* scratch) {
    apply_super(plan, u, super_bits, runs, scratch);
}
inline bool have_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace state_detail

/// Applies the grouped terms with coefficients `coeffs` to `state`, writing every entry of `out` (no
/// initialisation needed; state and out must not overlap). T is the state's type, C the coefficients':
/// g.coeffs for complex states (C = Complex), or their real parts when every folded coefficient is real
/// (C = double, for real or complex states). Refuses with too_many_qubits or mask_out_of_range before
/// writing.
template <class T, class C = T>
Status apply(unsigned n, C constant, const GroupedTerms& g, const C* coeffs, const T* state, T* out,
             size_t columns, unsigned threads = 1) {
    static_assert(std::is_same_v<T, Complex> || std::is_same_v<C, double>, "a real state needs real coefficients");
    using namespace state_detail;
    if (n > max_qubits) return Status::too_many_qubits;
    if (!detail::masks_fit(n, g)) return Status::mask_out_of_range;
    if (columns == 0) return Status::ok;
    const uint64_t rows = dimension(n);
    const uint64_t tile = std::min<uint64_t>(rows, 8);

    // Blocks of 2^bits rows, a function of the register and the block's width alone: the walsh groups sum
    // over a block, so the blocks must not depend on the thread count.
    unsigned bits = std::min(n, 3u);
    while (bits < n && (uint64_t(2) << bits) * columns * sizeof(T) <= apply_block_bytes) ++bits;
    const uint64_t block_rows = uint64_t(1) << bits;
    const uint64_t blocks = rows >> bits;
    // Threads only where each gets a fair amount of work (rows x (terms + groups) >= 2^16 per thread), at
    // most one per block.
    const uint64_t work = rows * (g.terms() + g.groups()) * columns;
    const unsigned useful =
        unsigned(std::min<uint64_t>({uint64_t(threads), blocks, std::max<uint64_t>(1, work >> 16)}));
    const bool diagonal_zero = g.starts[1] == 0 && is_zero(constant);

    const GroupSigns<C> signs = plan_signs(g, coeffs, constant);
    const ApplyPlan<T, C> plan{constant, g.x_masks.data(), g.z_masks.data(), g.starts.data(), coeffs, &signs,
                               state, out, g.groups(), columns, tile, block_rows, bits, diagonal_zero};
    const bool walsh = std::find(signs.kind.begin(), signs.kind.end(), SignsKind::walsh) != signs.kind.end();
    // Super-blocks: the largest whose pairs (output and partner) for every thread fit the L3 budget, at least
    // four per thread. They change which block waits for which, never a row's sum.
    const unsigned workers = std::max(1u, useful);
    unsigned super = n;
    while (super > bits && ((uint64_t(2) * workers * columns * sizeof(T)) << super) > super_block_budget) --super;
    while (super > bits && (rows >> super) < uint64_t(workers) * 4) --super;
    std::vector<size_t> runs;  // first group of each run of equal x >> super, then the group count
    for (size_t grp = 0; grp < g.groups(); ++grp)
        if (grp == 0 || (g.x_masks[grp] >> super) != (g.x_masks[grp - 1] >> super)) runs.push_back(grp);
    runs.push_back(g.groups());
    const uint64_t units = rows >> super;
    std::vector<std::vector<C>> scratch(workers);
    std::atomic<uint64_t> next{0};
    detail::run_tasks(workers, [&](unsigned task) {
        std::vector<C>& mine = scratch[task];
        if (walsh) mine.resize(block_rows);
        for (uint64_t u = next.fetch_add(1, std::memory_order_relaxed); u < units;
             u = next.fetch_add(1, std::memory_order_relaxed)) {
#ifdef TOLVA_STATE_KERNELS_AVX2
            if (have_avx2()) {
                apply_super_avx2(plan, u, super, runs, mine.data());
                continue;
            }
#endif
            apply_super(plan, u, super, runs, mine.data());
        }
    });
    return Status::ok;
}
// ---------------------------------------------------------------------------------------------------
// Expectation: <state| (constant * I + sum of terms) |state>, without the product vector.
//
// For a group of x-mask x != 0, rows r and r ^ x meet twice, with w(r) = conj(psi[r]) psi[r ^ x] and
// w(r ^ x) = conj(w(r)), and a term's signs at the two rows differ by (-1)^popcount(x & z). So with
// s_even(r) and s_odd(r) the group's entries from its terms of even and odd x & z weight, the pair adds
// 2 s_even(r) Re w + 2i s_odd(r) Im w: sums over half the rows, per part as apply finds its entries,
// over chunks of rows instead of blocks.
//
// The chunks' partial sums are kept apart and added in chunk order; inside a chunk the groups come in
// their sorted order. Work is handed out by super-chunks of several chunks, each taking its groups by
// runs that share the x-mask bits above the super-chunk: a run reads one partner super-chunk, which stays
// in L3 while the run's groups pass over it, so a large state is read from memory once per run rather
// than once per group. The super-chunks change only which chunk waits for which, never a chunk's sum.

/// Rows per chunk of the expectation sum: 2^10 to 2^14 (at most the register), as many as leave 64
/// chunks to share among threads. Larger chunks let the groups that share their x-mask's high bits (they
/// are adjacent, x-masks being sorted) find the partner chunk still in L2. A function of n alone.
constexpr unsigned expectation_chunk_bits(unsigned n) noexcept {
    return n <= 10 ? n : std::min(14u, std::max(10u, n - 6));
}

namespace state_detail {

/// The terms of each group split by the parity of x & z, on the same x masks, with their signs plans.
template <class C>
struct SplitTerms {
    GroupedTerms part[2];  // [0]: even x & z weight; [1]: odd (masks only: the coefficients are coeffs[p])
    std::vector<C> coeffs[2];
    GroupSigns<C> signs[2];
};

template <class C>
SplitTerms<C> split_terms(const GroupedTerms& g, const C* coeffs, C constant) {
    SplitTerms<C> out;
    for (int p = 0; p < 2; ++p) {
        out.part[p].x_masks = g.x_masks;
        out.part[p].starts.assign(1, 0);
        out.part[p].used_bits = g.used_bits;
    }
    for (size_t grp = 0; grp < g.groups(); ++grp) {
        for (size_t t = g.starts[grp]; t < g.starts[grp + 1]; ++t) {
            const int p = __builtin_parityll(g.x_masks[grp] & g.z_masks[t]);
            out.part[p].z_masks.push_back(g.z_masks[t]);
            out.coeffs[p].push_back(coeffs[t]);
        }
        for (int p = 0; p < 2; ++p) out.part[p].starts.push_back(out.part[p].z_masks.size());
    }
    out.signs[0] = plan_signs(out.part[0], out.coeffs[0].data(), constant);
    out.signs[1] = plan_signs(out.part[1], out.coeffs[1].data(), C(0));
    return out;
}

/// q over a tile of 8 rows, added to acc (four registers): lanes (ar br, ai bi) per row for the even part,
/// whose sum is Re w = Re(conj(a) b[j ^ X]); (ar bi, ai br) for the odd part, whose difference is Im w.
template <unsigned X, bool Odd>
inline void pair_tile(const Complex* a, const Complex* b, Quad* acc) noexcept {
    for (unsigned q = 0; q < 4; ++q) {
        Quad va, vb;
        load4(va, a + 2 * q);
        load4(vb, b + 2 * (q ^ (X >> 1)));
        if constexpr ((X & 1) != 0) vb = __builtin_shuffle(vb, QuadIndex{2, 3, 0, 1});
        if constexpr (Odd) vb = __builtin_shuffle(vb, QuadIndex{1, 0, 3, 2});
        acc[q] += va * vb;
    }
}

inline double pair_value(const Complex& a, const Complex& b, bool odd) noexcept {
    return odd ? a.real() * b.imag() - a.imag() * b.real() : a.real() * b.real() + a.imag() * b.imag();
}

inline void add_to(double& re, double&, double factor, double c, double v) noexcept { re += factor * (c * v); }
inline void add_to(double& re, double& im, double factor, const Complex& c, double v) noexcept {
    re += factor * (c.real() * v);
    im += factor * (c.imag() * v);
}

/// What every chunk of an expectation reads. The state is contiguous here (strided states are copied).
template <class C>
struct ExpectationPlan {
    const SplitTerms<C>* split;
    const Complex* state;
    unsigned chunk_bits;
};

/// Group grp's share of chunk `chunk`, added to (re, im). `scratch` holds 2^chunk_bits doubles.
///
/// Every sum over rows is real: for a table group, q (Re w or Im w) is gathered by the row of the
/// table each tile reads, and the table's entries multiply the 2^k x 8 gathered sums once; for the others
/// q is transformed over the chunk (Walsh-Hadamard) and read at each term's low z bits, as
/// sum_l (-1)^popcount((base + l) & z) q(l) = (-1)^popcount(base & z) Q(z & low).
template <class C>
inline void expectation_group(const ExpectationPlan<C>& plan, size_t grp, uint64_t chunk, double* scratch,
                              double& re, double& im) {
    const SplitTerms<C>& split = *plan.split;
    const unsigned bits = plan.chunk_bits;
    const uint64_t chunk_rows = uint64_t(1) << bits, low = chunk_rows - 1;
    const uint64_t base = chunk << bits;
    const uint64_t x = split.part[0].x_masks[grp];
    uint64_t partner = base;
    double factor = 1.0;
    if ((x & ~low) != 0) {
        // Pairs leave the chunk: only chunks below their partner (top bit of x clear) count them, twice.
        const unsigned top = 63u - unsigned(__builtin_clzll(x));
        if ((base >> top) & 1) return;
        partner = base ^ (x & ~low);
        factor = 2.0;
    }
    const unsigned x_low = unsigned(x & 7);
    const uint64_t x_mid = x & low & ~uint64_t(7);
    const uint64_t tile = std::min<uint64_t>(chunk_rows, 8);
    const Complex* a_rows = plan.state + base;
    const Complex* b_rows = plan.state + partner;
    for (int p = 0; p < 2; ++p) {
        const GroupSigns<C>& signs = split.signs[p];
        const SignsKind kind = signs.kind[grp];
        if (kind == SignsKind::none) continue;
        const bool odd = p == 1;
        // The value is factor (sum_r s_even(r) Re w(r) + i sum_r s_odd(r) Im w(r)): accumulate the sum
        // into (sum_re, sum_im), then turn it by i for the odd part.
        double sum_re = 0.0, sum_im = 0.0;
        if (kind == SignsKind::table) {
            const SignTable& tab = signs.tables[signs.first_table[grp]];
            const C* table = signs.table.data() + tab.table_at;
            const unsigned rank = tab.rank;
            auto row_of = [&](uint64_t l0) { return table_row(tab, signs.basis.data(), base + l0); };
            double gathered[(1u << table_max_rank) * 8] = {};  // q summed per table row and tile row
            if (tile == 8) {
                Quad acc[(1u << table_max_rank) * 4] = {};
                auto rows = [&](auto permutation) {
                    constexpr unsigned X = decltype(permutation)::value;
                    auto tile_at = [&](uint64_t l0, unsigned y) {
                        if (odd)
                            pair_tile<X, true>(a_rows + l0, b_rows + (l0 ^ x_mid), acc + 4 * y);
                        else
                            pair_tile<X, false>(a_rows + l0, b_rows + (l0 ^ x_mid), acc + 4 * y);
                    };
                    if (chunk_rows >= 512) {
                        // Table rows by runs of 64 tiles: the run's own by popcounts, each tile's one xor away.
                        const uint8_t* tile_rows = signs.tile_rows.data() + tab.tile_rows_at;
                        const unsigned zero_rows = tab.zero_rows;
                        for (uint64_t outer = 0; outer < chunk_rows; outer += 512) {
                            const unsigned y_run = row_of(outer);
                            for (unsigned u = 0; u < 64; ++u) {
                                const unsigned y = y_run ^ tile_rows[u];
                                if (!((zero_rows >> y) & 1)) tile_at(outer + 8 * u, y);  // zero rows add nothing
                            }
                        }
                        return;
                    }
                    for (uint64_t l0 = 0; l0 < chunk_rows; l0 += 8) tile_at(l0, row_of(l0));
                };
                state_detail::with_low_x(x_low, rows);
                for (unsigned y = 0; y < (1u << rank); ++y)
                    for (unsigned q = 0; q < 4; ++q) {
                        const Quad& v = acc[4 * y + q];
                        gathered[8 * y + 2 * q] = odd ? v[0] - v[1] : v[0] + v[1];
                        gathered[8 * y + 2 * q + 1] = odd ? v[2] - v[3] : v[2] + v[3];
                    }
            } else {
                for (uint64_t j = 0; j < tile; ++j)
                    gathered[j] += pair_value(a_rows[j], b_rows[j ^ x_low], odd);  // one tile: table row 0
            }
            for (unsigned y = 0; y < (1u << rank); ++y)
                for (unsigned j = 0; j < 8; ++j) add_to(sum_re, sum_im, 1.0, table[8 * y + j], gathered[8 * y + j]);
        } else {
            for (uint64_t l = 0; l < chunk_rows; ++l) scratch[l] = pair_value(a_rows[l], b_rows[l ^ (x & low)], odd);
            walsh_hadamard(scratch, bits);
            if (grp == 0 && p == 0) add_to(sum_re, sum_im, 1.0, signs.constant, scratch[0]);
            const size_t first = split.part[p].starts[grp], stop = split.part[p].starts[grp + 1];
            const uint64_t* z_masks = split.part[p].z_masks.data();
            const C* coeffs = split.coeffs[p].data();
            for (size_t t = first; t < stop; ++t)
                add_to(sum_re, sum_im, parity_sign(base & z_masks[t]), coeffs[t], scratch[z_masks[t] & low]);
        }
        if (odd) {
            re -= factor * sum_im;
            im += factor * sum_re;
        } else {
            re += factor * sum_re;
            im += factor * sum_im;
        }
    }
}

/// Super-chunk u: the chunks [u << (super - chunk) ...), their groups by runs of equal x >> super.
template <class C>
inline void expectation_super(const ExpectationPlan<C>& plan, unsigned super_bits, uint64_t u, double* scratch,
                              Complex* partials) {
    const GroupedTerms& g = plan.split->part[0];
    const uint64_t chunks = uint64_t(1) << (super_bits - plan.chunk_bits);
    std::vector<double> re(chunks, 0.0), im(chunks, 0.0);
    for (size_t run = 0; run < g.groups();) {
        size_t end = run + 1;
        while (end < g.groups() && (g.x_masks[end] >> super_bits) == (g.x_masks[run] >> super_bits)) ++end;
        for (uint64_t c = 0; c < chunks; ++c)
            for (size_t grp = run; grp < end; ++grp)
                expectation_group(plan, grp, u * chunks + c, scratch, re[c], im[c]);
        run = end;
    }
    for (uint64_t c = 0; c < chunks; ++c) partials[u * chunks + c] = {re[c], im[c]};
}

#ifdef TOLVA_STATE_KERNELS_AVX2
__attribute__((target("avx2"), flatten)) inline void expectation_super_avx2(const ExpectationPlan<Complex>& plan,
                                                                           unsigned super_bits, uint64_t u,
                                                                           double* scratch, Complex* partials) {
    expectation_super(plan, super_bits, u, scratch, partials);
}
__attribute__((target("avx2"), flatten)) inline void expectation_super_avx2(const ExpectationPlan<double>& plan,
                                                                           unsigned super_bits, uint64_t u,
                                                                           double* scratch, Complex* partials) {
    expectation_super(plan, super_bits, u, scratch, partials);
}
#endif

template <class C>
Status expectation_with(unsigned n, C constant, const GroupedTerms& g, const C* coeffs, const Complex* state,
                        Complex& result, unsigned threads) {
    if (n > max_qubits) return Status::too_many_qubits;
    if (!detail::masks_fit(n, g)) return Status::mask_out_of_range;
    const unsigned bits = expectation_chunk_bits(n);
    const uint64_t chunks = dimension(n) >> bits;
    const SplitTerms<C> split = split_terms(g, coeffs, constant);
    const ExpectationPlan<C> plan{&split, state, bits};
    // A thread per chunk at most, and only where the chunk work is worth a thread.
    const uint64_t work = dimension(n) * (g.terms() + 1);
    const unsigned useful = unsigned(std::min<uint64_t>({uint64_t(threads), chunks, std::max<uint64_t>(1, work >> 17)}));
    // Super-chunks: the largest whose pairs for every thread fit the L3 budget, at least four per thread.
    unsigned super = n;
    while (super > bits && ((uint64_t(2) * useful * sizeof(Complex)) << super) > super_block_budget) --super;
    while (super > bits && (dimension(n) >> super) < uint64_t(useful) * 4) --super;
    const uint64_t units = dimension(n) >> super;
    std::vector<Complex> partials(chunks);
    std::vector<std::vector<double>> scratch(useful);
    // Scratch for the groups summed by a transform of q (all but the single-table ones).
    bool transform = false;
    for (const GroupSigns<C>& signs : split.signs)
        for (SignsKind kind : signs.kind) transform = transform || (kind != SignsKind::none && kind != SignsKind::table);
    std::atomic<uint64_t> next{0};
    detail::run_tasks(useful, [&](unsigned task) {
        std::vector<double>& mine = scratch[task];
        if (transform) mine.resize(size_t(1) << bits);
        for (uint64_t u = next.fetch_add(1, std::memory_order_relaxed); u < units;
             u = next.fetch_add(1, std::memory_order_relaxed)) {
#ifdef TOLVA_STATE_KERNELS_AVX2
            if (have_avx2()) {
                expectation_super_avx2(plan, super, u, mine.data(), partials.data());
                continue;
            }
#endif
            expectation_super(plan, super, u, mine.data(), partials.data());
        }
    });
    double re = 0.0, im = 0.0;
    for (const Complex& p : partials) {
        re += p.real();
        im += p.imag();
    }
    result = {re, im};
    return Status::ok;
}


}  // namespace state_detail

/// <psi| H |psi> for H = constant * I + the grouped terms with coefficients `coeffs` (g.coeffs, C = Complex;
/// or their real parts when every folded coefficient is real, C = double), psi a contiguous vector (not
/// normalised first). Refuses with too_many_qubits or mask_out_of_range.
template <class C = Complex>
Status expectation(unsigned n, C constant, const GroupedTerms& g, const C* coeffs, const Complex* state,
                   Complex& result, unsigned threads = 1) {
    return state_detail::expectation_with<C>(n, constant, g, coeffs, state, result, threads);
}

// ---------------------------------------------------------------------------------------------------
// Vector steps of the Lanczos recurrence, threaded here rather than left to numpy's BLAS: a threaded BLAS
// keeps its threads spinning between calls, and they then compete with the product's threads. Sums run
// over fixed chunks of the vector, added in chunk order, so they too are the same for every thread count.

constexpr size_t vector_chunk = size_t(1) << 14;

namespace state_detail {

inline double real_dot(const double& a, const double& b) noexcept { return a * b; }
inline double real_dot(const Complex& a, const Complex& b) noexcept {
    return a.real() * b.real() + a.imag() * b.imag();
}

/// sum over chunks (in chunk order) of fn(begin, end), each chunk summed by one thread.
template <class Fn>
double chunked_sum(size_t size, unsigned threads, const Fn& fn) {
    const size_t chunks = (size + vector_chunk - 1) / vector_chunk;
    std::vector<double> partials(chunks);
    const unsigned useful = unsigned(std::min<size_t>(threads, std::max<size_t>(1, size >> 16)));
    run_units(chunks, useful, [&](uint64_t c) {
        partials[c] = fn(size_t(c) * vector_chunk, std::min(size, size_t(c + 1) * vector_chunk));
    });
    double total = 0.0;
    for (double p : partials) total += p;
    return total;
}

template <class Fn>
void chunked_each(size_t size, unsigned threads, const Fn& fn) {
    const size_t chunks = (size + vector_chunk - 1) / vector_chunk;
    const unsigned useful = unsigned(std::min<size_t>(threads, std::max<size_t>(1, size >> 16)));
    run_units(chunks, useful, [&](uint64_t c) {
        fn(size_t(c) * vector_chunk, std::min(size, size_t(c + 1) * vector_chunk));
    });
}

}  // namespace state_detail

/// After w = A v: alpha = Re <v, w>; w -= alpha v + beta_prev v_prev (v_prev unread when beta_prev is 0);
/// beta = |w|; then w /= beta when beta > 0. T is double or Complex.
template <class T>
void lanczos_update(size_t size, const T* v_prev, const T* v, T* w, double beta_prev, double& alpha, double& beta,
                    unsigned threads = 1) {
    using namespace state_detail;
    alpha = chunked_sum(size, threads, [&](size_t begin, size_t end) {
        double sum = 0.0;
        for (size_t i = begin; i < end; ++i) sum += real_dot(v[i], w[i]);
        return sum;
    });
    const double a = alpha;
    const double squares = chunked_sum(size, threads, [&](size_t begin, size_t end) {
        double sum = 0.0;
        for (size_t i = begin; i < end; ++i) {
            T value = w[i] - a * v[i];
            if (beta_prev != 0.0) value -= beta_prev * v_prev[i];
            w[i] = value;
            sum += real_dot(value, value);
        }
        return sum;
    });
    beta = std::sqrt(squares);
    if (beta > 0.0) {
        const double scale = 1.0 / beta;
        chunked_each(size, threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) w[i] *= scale;
        });
    }
}

/// y += a x.
template <class T>
void axpy(size_t size, double a, const T* x, T* y, unsigned threads = 1) {
    state_detail::chunked_each(size, threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) y[i] += a * x[i];
    });
}

// ---------------------------------------------------------------------------------------------------
// CSR in two threaded passes: the per-row counts first (into the caller's indptr), then, once the caller
// has allocated exactly nnz entries, the entries. Same rows, order and values as build_csr (it runs the
// same row kernels of pauli_kernels.hpp over the same blocks), without build_csr's second counting pass.

/// Counts every row's stored entries into indptr[1 ..] and turns them into offsets (indptr[0] = 0).
/// Returns nnz; index_overflow when 2^n or nnz does not fit Index (indptr is then unusable).
template <class Index>
CsrResult csr_count(unsigned n, Complex constant, const GroupedTerms& g, Index* indptr, unsigned threads = 1) {
    if (n > max_qubits) return {Status::too_many_qubits, 0};
    if (!detail::masks_fit(n, g)) return {Status::mask_out_of_range, 0};
    if (!index_fits<Index>(n, 0) || g.groups() > std::numeric_limits<uint32_t>::max())
        return {Status::index_overflow, 0};
    const uint64_t rows = dimension(n);
    const unsigned blocks =
        detail::plan_blocks(rows, g.terms() + g.groups(), threads, default_min_work_per_thread);
    detail::run_blocks(rows, blocks, [&](unsigned, uint64_t begin, uint64_t end) {
        detail::count_rows(g, constant, begin, end,
                           [&](uint64_t r, uint64_t count) { indptr[r + 1] = Index(count); });
    });
    constexpr uint64_t top = uint64_t(std::numeric_limits<Index>::max());
    uint64_t running = 0;
    indptr[0] = 0;
    for (uint64_t r = 1; r <= rows; ++r) {
        running += uint64_t(indptr[r]);
        indptr[r] = Index(std::min(running, top));
    }
    if (running > top) return {Status::index_overflow, running};
    return {Status::ok, running};
}

/// Fills indices and data (indptr[2^n] entries each) for the offsets csr_count left in indptr, which
/// is left as it was. Same arguments as that csr_count call.
template <class Index>
Status csr_fill(unsigned n, Complex constant, const GroupedTerms& g, Index* indptr, Index* indices,
                Complex* data, unsigned threads = 1) {
    if (n > max_qubits) return Status::too_many_qubits;
    if (!detail::masks_fit(n, g)) return Status::mask_out_of_range;
    const uint64_t rows = dimension(n);
    const size_t first = detail::first_group(g, constant);
    const unsigned blocks =
        detail::plan_blocks(rows, g.terms() + g.groups(), threads, default_min_work_per_thread);
    const detail::RowOrder order(n, g, first);
    // fill_rows writes each row's count into indptr[r + 1]; it gets a scratch copy of the counts, and
    // each block its first offset, so indptr itself is only read.
    std::vector<Index> counts(size_t(rows) + 1);
    detail::run_blocks(rows, blocks, [&](unsigned, uint64_t begin, uint64_t end) {
        detail::fill_rows(g, order, constant, begin, end, counts.data(), indices, data,
                          uint64_t(indptr[begin]));
    });
    return Status::ok;
}

// ---------------------------------------------------------------------------------------------------
// Symplectic algebra on any number of qubits.

/// Pauli strings as X and Z bit sets of `words` 64-bit words each: string t is x[t * words + w] and
/// z[t * words + w] for w < words (Y sets both). Which bit stands for which qubit does not matter here,
/// as long as both operands use the same layout.
struct PauliStrings {
    size_t words = 1;
    std::vector<uint64_t> x, z;
    size_t size() const noexcept { return words ? x.size() / words : 0; }
};

/// True when strings i of a and j of b anticommute: an odd number of qubits where both act and differ.
inline bool anticommute(const PauliStrings& a, size_t i, const PauliStrings& b, size_t j) noexcept {
    const uint64_t* ax = a.x.data() + i * a.words;
    const uint64_t* az = a.z.data() + i * a.words;
    const uint64_t* bx = b.x.data() + j * b.words;
    const uint64_t* bz = b.z.data() + j * b.words;
    uint64_t odd = 0;
    for (size_t w = 0; w < a.words; ++w) odd ^= (ax[w] & bz[w]) ^ (az[w] & bx[w]);
    return __builtin_parityll(odd);
}

/// True when strings i of a and j of b differ on a qubit where both act (they do not commute qubit-wise).
inline bool qubitwise_conflict(const PauliStrings& a, size_t i, const PauliStrings& b, size_t j) noexcept {
    const uint64_t* ax = a.x.data() + i * a.words;
    const uint64_t* az = a.z.data() + i * a.words;
    const uint64_t* bx = b.x.data() + j * b.words;
    const uint64_t* bz = b.z.data() + j * b.words;
    for (size_t w = 0; w < a.words; ++w)
        if ((ax[w] | az[w]) & (bx[w] | bz[w]) & ((ax[w] ^ bx[w]) | (az[w] ^ bz[w]))) return true;
    return false;
}

/// The commutator [A, B] of A = sum_i ca[i] a_i and B = sum_j cb[j] b_j: the coefficients of its distinct
/// Pauli strings, each the sum of 2 ca[i] cb[j] phase(i, j) over the anticommuting pairs whose product
/// is that string (pairs in (i, j) order). Also reports how many pairs anticommute. a and b share `words`.
inline std::vector<Complex> commutator_coefficients(const PauliStrings& a, const Complex* ca, const PauliStrings& b,
                                                    const Complex* cb, uint64_t& anticommuting_pairs) {
    const size_t words = a.words;
    // Open addressing over the product strings; keys stored flat, 2 * words per slot.
    size_t capacity = 64;
    std::vector<uint64_t> keys(capacity * 2 * words);
    std::vector<uint32_t> slot_entry(capacity, UINT32_MAX);
    std::vector<Complex> values;
    std::vector<uint64_t> key(2 * words);
    anticommuting_pairs = 0;

    auto hash_key = [&](const uint64_t* k) {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t w = 0; w < 2 * words; ++w) {
            h ^= k[w] + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdull;
        }
        return h ^ (h >> 33);
    };
    auto find = [&](const uint64_t* k, const std::vector<uint64_t>& table_keys,
                    const std::vector<uint32_t>& table, size_t cap) {
        size_t s = size_t(hash_key(k)) & (cap - 1);
        while (table[s] != UINT32_MAX &&
               std::memcmp(table_keys.data() + s * 2 * words, k, 2 * words * sizeof(uint64_t)) != 0)
            s = (s + 1) & (cap - 1);
        return s;
    };

    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t* ax = a.x.data() + i * words;
        const uint64_t* az = a.z.data() + i * words;
        for (size_t j = 0; j < b.size(); ++j) {
            if (!anticommute(a, i, b, j)) continue;
            ++anticommuting_pairs;
            const uint64_t* bx = b.x.data() + j * words;
            const uint64_t* bz = b.z.data() + j * words;
            // P(x1,z1) P(x2,z2) = i^e P(x1^x2, z1^z2), e = |x1 z1| + |x2 z2| - |x3 z3| + 2 |z1 x2| (mod 4),
            // from Y = i X Z and Z X = -X Z.
            unsigned e = 0;
            for (size_t w = 0; w < words; ++w) {
                const uint64_t x3 = ax[w] ^ bx[w], z3 = az[w] ^ bz[w];
                key[w] = x3;
                key[words + w] = z3;
                e += unsigned(__builtin_popcountll(ax[w] & az[w])) + unsigned(__builtin_popcountll(bx[w] & bz[w])) +
                     3u * unsigned(__builtin_popcountll(x3 & z3)) + 2u * unsigned(__builtin_popcountll(az[w] & bx[w]));
            }
            const Complex p = state_detail::mul(ca[i], cb[j]);
            Complex v;
            switch (e & 3) {
                case 0: v = {2 * p.real(), 2 * p.imag()}; break;
                case 1: v = {-2 * p.imag(), 2 * p.real()}; break;
                case 2: v = {-2 * p.real(), -2 * p.imag()}; break;
                default: v = {2 * p.imag(), -2 * p.real()}; break;
            }
            size_t s = find(key.data(), keys, slot_entry, capacity);
            if (slot_entry[s] != UINT32_MAX) {
                values[slot_entry[s]] += v;
                continue;
            }
            if (values.size() >= std::numeric_limits<uint32_t>::max() - 1) throw std::bad_alloc();
            std::memcpy(keys.data() + s * 2 * words, key.data(), 2 * words * sizeof(uint64_t));
            slot_entry[s] = uint32_t(values.size());
            values.push_back(v);
            if (2 * values.size() > capacity) {  // grow to keep the load under one half
                const size_t grown = capacity * 2;
                std::vector<uint64_t> new_keys(grown * 2 * words);
                std::vector<uint32_t> new_slots(grown, UINT32_MAX);
                for (size_t old = 0; old < capacity; ++old) {
                    if (slot_entry[old] == UINT32_MAX) continue;
                    const uint64_t* k = keys.data() + old * 2 * words;
                    const size_t t = find(k, new_keys, new_slots, grown);
                    std::memcpy(new_keys.data() + t * 2 * words, k, 2 * words * sizeof(uint64_t));
                    new_slots[t] = slot_entry[old];
                }
                keys.swap(new_keys);
                slot_entry.swap(new_slots);
                capacity = grown;
            }
        }
    }
    return values;
}

/// Up to this many strings, groups come from colouring their conflict graph (two bit matrices of
/// count^2 bits: 18 MB at the limit); beyond it, from the first-fit pass in string order.
constexpr size_t colouring_max_strings = 12000;

namespace state_detail {

/// Groups numbered in the order of their first string.
inline void number_by_first(std::vector<uint32_t>& colour) {
    std::vector<uint32_t> renamed(colour.size(), UINT32_MAX);
    uint32_t next = 0;
    for (uint32_t& c : colour) {
        if (renamed[c] == UINT32_MAX) renamed[c] = next++;
        c = renamed[c];
    }
}

/// Each string, in order, joins the first group all of whose members it commutes with.
inline std::vector<uint32_t> first_fit_groups(const PauliStrings& s, bool qubit_wise) {
    const size_t count = s.size();
    std::vector<uint32_t> group_of(count);
    std::vector<std::vector<size_t>> members;
    for (size_t i = 0; i < count; ++i) {
        size_t chosen = members.size();
        for (size_t grp = 0; grp < members.size() && chosen == members.size(); ++grp) {
            bool fits = true;
            for (size_t j : members[grp]) {
                if (qubit_wise ? qubitwise_conflict(s, i, s, j) : anticommute(s, i, s, j)) {
                    fits = false;
                    break;
                }
            }
            if (fits) chosen = grp;
        }
        if (chosen == members.size()) members.emplace_back();
        members[chosen].push_back(i);
        group_of[i] = uint32_t(chosen);
    }
    return group_of;
}

/// The conflict graph as bit rows: bit j of row i when strings i and j may not share a group.
struct ConflictGraph {
    size_t count, words;
    std::vector<uint64_t> bits;
    std::vector<uint32_t> degree;
    bool edge(size_t i, size_t j) const noexcept { return (bits[i * words + j / 64] >> (j % 64)) & 1; }
    template <class Fn>
    void neighbours(size_t i, const Fn& fn) const {
        for (size_t w = 0; w < words; ++w)
            for (uint64_t m = bits[i * words + w]; m; m &= m - 1) fn(w * 64 + unsigned(__builtin_ctzll(m)));
    }
};

inline ConflictGraph conflict_graph(const PauliStrings& s, bool qubit_wise) {
    ConflictGraph g{s.size(), (s.size() + 63) / 64, {}, {}};
    g.bits.assign(g.count * g.words, 0);
    g.degree.assign(g.count, 0);
    for (size_t i = 0; i < g.count; ++i)
        for (size_t j = 0; j < i; ++j)
            if (qubit_wise ? qubitwise_conflict(s, i, s, j) : anticommute(s, i, s, j)) {
                g.bits[i * g.words + j / 64] |= uint64_t(1) << (j % 64);
                g.bits[j * g.words + i / 64] |= uint64_t(1) << (i % 64);
                ++g.degree[i];
                ++g.degree[j];
            }
    return g;
}

/// The smallest colour absent from a bit set of colours.
inline uint32_t first_free(const uint64_t* used, size_t words) noexcept {
    for (size_t w = 0; w < words; ++w)
        if (~used[w]) return uint32_t(w * 64 + unsigned(__builtin_ctzll(~used[w])));
    return uint32_t(words * 64);
}

/// Greedy colouring in order of decreasing degree (ties: string order).
inline std::vector<uint32_t> largest_first(const ConflictGraph& g) {
    std::vector<size_t> order(g.count);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return g.degree[a] > g.degree[b]; });
    std::vector<uint32_t> colour(g.count, UINT32_MAX);
    std::vector<uint64_t> used(g.words + 1);
    for (size_t v : order) {
        std::fill(used.begin(), used.end(), 0);
        g.neighbours(v, [&](size_t u) {
            if (colour[u] != UINT32_MAX) used[colour[u] / 64] |= uint64_t(1) << (colour[u] % 64);
        });
        colour[v] = first_free(used.data(), used.size());
    }
    return colour;
}

/// DSATUR (Brelaz 1979): next the string whose conflicts already use the most colours (ties: most
/// conflicts, then string order), given the smallest colour they leave.
inline std::vector<uint32_t> saturation_first(const ConflictGraph& g) {
    const size_t colour_words = g.words + 1;
    std::vector<uint32_t> colour(g.count, UINT32_MAX), saturation(g.count, 0);
    std::vector<uint64_t> seen(g.count * colour_words, 0);  // colours among each string's conflicts
    for (size_t step = 0; step < g.count; ++step) {
        size_t best = g.count;
        for (size_t v = 0; v < g.count; ++v) {
            if (colour[v] != UINT32_MAX) continue;
            if (best == g.count || saturation[v] > saturation[best] ||
                (saturation[v] == saturation[best] && g.degree[v] > g.degree[best]))
                best = v;
        }
        const uint32_t c = first_free(seen.data() + best * colour_words, colour_words);
        colour[best] = c;
        g.neighbours(best, [&](size_t u) {
            uint64_t& word = seen[u * colour_words + c / 64];
            const uint64_t bit = uint64_t(1) << (c % 64);
            if (colour[u] == UINT32_MAX && !(word & bit)) {
                word |= bit;
                ++saturation[u];
            }
        });
    }
    return colour;
}

}  // namespace state_detail

/// Groups of strings that commute pairwise (or qubit-wise: on every qubit where both act, the same
/// letter), as few as a colouring of the conflict graph finds: the better of DSATUR and largest-first
/// greedy (fewer groups; DSATUR on a tie). Beyond colouring_max_strings, first fit in string order.
/// Returns the group of each string; groups are numbered in the order of their first string.
inline std::vector<uint32_t> commuting_groups(const PauliStrings& s, bool qubit_wise) {
    using namespace state_detail;
    if (s.size() > colouring_max_strings) return first_fit_groups(s, qubit_wise);
    const ConflictGraph g = conflict_graph(s, qubit_wise);
    std::vector<uint32_t> best = saturation_first(g);
    std::vector<uint32_t> other = largest_first(g);
    auto colours = [](const std::vector<uint32_t>& c) { return c.empty() ? 0u : *std::max_element(c.begin(), c.end()) + 1; };
    if (colours(other) < colours(best)) best.swap(other);
    number_by_first(best);
    return best;
}

}  // namespace tolva::kernels
