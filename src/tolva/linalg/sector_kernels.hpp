// src/tolva/linalg/sector_kernels.hpp: Pauli sums applied inside a sector of fixed counts of 1s, without
// the full space. Plain C++17, no Python objects: safe with the GIL released.
//
/// A sector is given by parts: disjoint bit masks of the row index, each with a fixed count of 1s (one
/// part for a particle number, two for a number per spin). Its basis states are numbered in mixed radix
/// over the parts, the last part fastest; within a part, by the colex rank of the part's bits read as a
/// compressed word (increasing order of that word): rank = sum_j C(p_j, j + 1) over its 1s at compressed
/// positions p_0 < p_1 < ... (the combinatorial number system). Ranks come from per-byte tables, so a
/// state's index costs two lookups per byte and part, never a search.
///
/// Rows follow state_kernels.hpp: row r of c' (-1)^popcount(r & z) X^x has its entry at column r ^ x.
/// Determinism: each output entry is summed by one thread in group order, whatever the thread count.
#pragma once

#include "tolva/linalg/state_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolva::kernels {

/// C(m, j) for m, j <= 64, saturating at UINT64_MAX (such sizes are refused before use).
inline uint64_t binomial(unsigned m, unsigned j) noexcept {
    if (j > m) return 0;
    j = std::min(j, m - j);
    unsigned __int128 value = 1;
    for (unsigned i = 1; i <= j; ++i) {
        value = value * (m - j + i) / i;  // exact: a product of i consecutive integers is divisible by i!
        if (value > UINT64_MAX) return UINT64_MAX;
    }
    return uint64_t(value);
}

class Sector {
  public:
    /// masks must be disjoint and inside the n-bit register; counts[p] <= popcount(masks[p]).
    /// ok() is false when they are not, or when the sector has 2^63 states or more.
    Sector(unsigned n, std::vector<uint64_t> masks, std::vector<unsigned> counts)
        : n_(n), masks_(std::move(masks)), counts_(std::move(counts)) {
        ok_ = n_ <= max_qubits && masks_.size() == counts_.size() && !masks_.empty();
        uint64_t seen = 0;
        size_ = 1;
        for (size_t p = 0; ok_ && p < masks_.size(); ++p) {
            const unsigned bits = unsigned(__builtin_popcountll(masks_[p]));
            ok_ = (masks_[p] & seen) == 0 && (n_ == 64 || (masks_[p] >> n_) == 0) && counts_[p] <= bits;
            seen |= masks_[p];
            const uint64_t part = ok_ ? binomial(bits, counts_[p]) : 0;
            ok_ = ok_ && part != UINT64_MAX && (part == 0 || size_ <= (uint64_t(1) << 62) / part);
            if (ok_) size_ *= part;
        }
        if (!ok_) size_ = 0;
        bytes_ = (n_ + 7) / 8;
    }

    bool ok() const noexcept { return ok_; }
    uint64_t size() const noexcept { return size_; }
    unsigned nbqbits() const noexcept { return n_; }

    /// Builds the rank tables and the list of states (size() words). Call once, after ok().
    void build() {
        strides_.assign(masks_.size(), 1);
        for (size_t p = masks_.size(); p-- > 1;)
            strides_[p - 1] = strides_[p] * binomial(unsigned(__builtin_popcountll(masks_[p])), counts_[p]);
        tables_.assign(masks_.size(), {});
        for (size_t p = 0; p < masks_.size(); ++p) {
            const unsigned width = counts_[p] + 1;
            std::vector<uint64_t>& t = tables_[p];
            t.assign(size_t(bytes_) * 256 * width, 0);
            unsigned offset = 0;  // compressed position of this byte's first mask bit
            for (unsigned b = 0; b < bytes_; ++b) {
                const unsigned mask_byte = unsigned(masks_[p] >> (8 * b)) & 0xffu;
                for (unsigned v = 0; v < 256; ++v) {
                    if ((v & ~mask_byte) != 0) continue;
                    for (unsigned below = 0; below < width; ++below) {
                        uint64_t rank = 0;
                        unsigned ones = below, position = offset;
                        for (unsigned i = 0; i < 8; ++i) {
                            if (!((mask_byte >> i) & 1u)) continue;
                            if ((v >> i) & 1u) rank += binomial(position, ++ones);
                            ++position;
                        }
                        t[(size_t(b) * 256 + v) * width + below] = rank;
                    }
                }
                offset += unsigned(__builtin_popcount(mask_byte));
            }
        }
        // The states in index order: each part's combinations in increasing order (Gosper's next word
        // with the same count of 1s), spread onto its mask.
        std::vector<std::vector<uint64_t>>& combos = combos_;
        combos.assign(masks_.size(), {});
        for (size_t p = 0; p < masks_.size(); ++p) {
            const unsigned bits = unsigned(__builtin_popcountll(masks_[p]));
            const uint64_t count = binomial(bits, counts_[p]);
            combos[p].reserve(count);
            uint64_t c = counts_[p] == 0 ? 0 : (uint64_t(1) << counts_[p]) - 1;
            for (uint64_t i = 0; i < count; ++i) {
                combos[p].push_back(deposit(c, masks_[p]));
                if (c == 0) break;
                const uint64_t low = c & (~c + 1), ripple = c + low;
                c = (((ripple ^ c) >> 2) / low) | ripple;
            }
        }
        states_.assign(size_, 0);
        for (uint64_t i = 0; i < size_; ++i) {
            uint64_t s = 0;
            for (size_t p = 0; p < masks_.size(); ++p) s |= combos[p][(i / strides_[p]) % combos[p].size()];
            states_[i] = s;
        }
    }

    const std::vector<uint64_t>& states() const noexcept { return states_; }
    size_t parts() const noexcept { return masks_.size(); }
    uint64_t mask(size_t p) const noexcept { return masks_[p]; }
    uint64_t stride(size_t p) const noexcept { return strides_[p]; }
    /// The states of part p (its bits of a row index) in rank order.
    const std::vector<uint64_t>& part_states(size_t p) const noexcept { return combos_[p]; }

    /// True when r has the sector's count of 1s in every part.
    bool contains(uint64_t r) const noexcept {
        for (size_t p = 0; p < masks_.size(); ++p)
            if (unsigned(__builtin_popcountll(r & masks_[p])) != counts_[p]) return false;
        return true;
    }

    /// The index of a state of the sector (contains(r) must hold).
    uint64_t index(uint64_t r) const noexcept {
        uint64_t out = 0;
        for (size_t p = 0; p < masks_.size(); ++p) out += part_rank(p, r & masks_[p]) * strides_[p];
        return out;
    }

    /// The rank within part p of bits (inside its mask, with its count of 1s).
    uint64_t part_rank(size_t p, uint64_t bits) const noexcept {
        const unsigned width = counts_[p] + 1;
        const uint64_t* t = tables_[p].data();
        uint64_t rank = 0;
        unsigned below = 0;
        for (unsigned b = 0; b < bytes_; ++b) {
            const unsigned v = unsigned(bits >> (8 * b)) & 0xffu;
            rank += t[(size_t(b) * 256 + v) * width + below];
            below += unsigned(__builtin_popcount(v));
        }
        return rank;
    }

  private:
    /// The low bits of c placed, in order, on the 1s of mask.
    static uint64_t deposit(uint64_t c, uint64_t mask) noexcept {
        uint64_t out = 0;
        for (uint64_t m = mask; m != 0 && c != 0; m &= m - 1, c >>= 1)
            if (c & 1) out |= m & (~m + 1);
        return out;
    }

    unsigned n_;
    std::vector<uint64_t> masks_;
    std::vector<unsigned> counts_;
    bool ok_ = false;
    uint64_t size_ = 0;
    unsigned bytes_ = 0;
    std::vector<uint64_t> strides_;
    std::vector<std::vector<uint64_t>> tables_;
    std::vector<std::vector<uint64_t>> combos_;
    std::vector<uint64_t> states_;
};

/// Where each group's X mask takes each state of each part: moves[p][offset[g * parts + p] + rank] is the
/// rank it goes to, or -1 when the part's count of 1s changes. Made when the tables stay small (parts of
/// few states, as the two spins of a chemistry register), it turns a partner's index into a lookup per
/// part in place of its popcounts and byte tables.
struct SectorMoves {
    bool usable = false;
    std::vector<std::vector<int64_t>> moves;
    std::vector<size_t> offset;
};

inline SectorMoves sector_moves(const Sector& s, const GroupedTerms& g, size_t most_entries = size_t(1) << 21) {
    SectorMoves out;
    const size_t parts = s.parts(), groups = g.groups();
    out.moves.assign(parts, {});
    out.offset.assign(groups * parts, 0);
    size_t entries = 0;
    for (size_t p = 0; p < parts; ++p) {
        const std::vector<uint64_t>& states = s.part_states(p);
        std::vector<std::pair<uint64_t, size_t>> seen;  // (pattern, offset), sorted by pattern
        for (size_t grp = 0; grp < groups; ++grp) {
            const uint64_t pattern = g.x_masks[grp] & s.mask(p);
            auto it = std::lower_bound(seen.begin(), seen.end(), std::make_pair(pattern, size_t(0)));
            if (it == seen.end() || it->first != pattern) {
                entries += states.size();
                if (entries > most_entries) return SectorMoves{};
                const size_t at = out.moves[p].size();
                const unsigned ones = unsigned(__builtin_popcountll(states.empty() ? 0 : states[0]));
                for (uint64_t state : states) {
                    const uint64_t moved = state ^ pattern;
                    out.moves[p].push_back(unsigned(__builtin_popcountll(moved)) == ones ? int64_t(s.part_rank(p, moved))
                                                                                          : int64_t(-1));
                }
                it = seen.insert(it, {pattern, at});
            }
            out.offset[grp * parts + p] = it->second;
        }
    }
    out.usable = true;
    return out;
}

namespace sector_detail {

/// sum_t c'_t (-1)^popcount(r & z_t) over the terms of group grp: the entry at (r, r ^ x).
template <class T>
inline T group_entry(const GroupedTerms& g, const T* coeffs, size_t grp, uint64_t r) noexcept {
    T sum{};
    for (size_t t = g.starts[grp]; t < g.starts[grp + 1]; ++t) sum += coeffs[t] * state_detail::parity_sign(r & g.z_masks[t]);
    return sum;
}

constexpr uint64_t rows_per_unit = 1024;

}  // namespace sector_detail

/// dst = (constant + sum of terms) src on the sector's states, src and dst indexed by the sector. Entries
/// to states outside the sector are dropped: exact when the sum conserves the sector (see sector_leak).
/// With `moves` usable (made by sector_moves for s and g), partners are found through it.
template <class T>
void sector_apply(const Sector& s, T constant, const GroupedTerms& g, const T* coeffs, const T* src, T* dst,
                  unsigned threads, const SectorMoves& moves = SectorMoves{}) {
    const uint64_t rows = s.size();
    const std::vector<uint64_t>& states = s.states();
    const size_t parts = s.parts();
    state_detail::run_units((rows + sector_detail::rows_per_unit - 1) / sector_detail::rows_per_unit, threads,
                            [&](uint64_t unit) {
        const uint64_t end = std::min(rows, (unit + 1) * sector_detail::rows_per_unit);
        std::vector<uint64_t> ranks(parts);
        for (uint64_t i = unit * sector_detail::rows_per_unit; i < end; ++i) {
            const uint64_t r = states[i];
            T sum = state_detail::mul(constant, src[i]);
            if (moves.usable) {
                for (size_t p = 0; p < parts; ++p) ranks[p] = (i / s.stride(p)) % s.part_states(p).size();
                for (size_t grp = 0; grp < g.groups(); ++grp) {
                    uint64_t column = 0;
                    size_t p = 0;
                    for (; p < parts; ++p) {
                        const int64_t to = moves.moves[p][moves.offset[grp * parts + p] + ranks[p]];
                        if (to < 0) break;
                        column += uint64_t(to) * s.stride(p);
                    }
                    if (p < parts) continue;
                    sum += state_detail::mul(sector_detail::group_entry(g, coeffs, grp, r), src[column]);
                }
            } else {
                for (size_t grp = 0; grp < g.groups(); ++grp) {
                    const uint64_t column = r ^ g.x_masks[grp];
                    if (!s.contains(column)) continue;
                    sum += state_detail::mul(sector_detail::group_entry(g, coeffs, grp, r), src[s.index(column)]);
                }
            }
            dst[i] = sum;
        }
    });
}

/// The largest modulus of an entry (r, r ^ x) with r in the sector and r ^ x outside it: zero exactly
/// when the rows of the sector reach no state outside it (for a Hermitian sum: when it conserves the
/// sector). `state` receives such an r (the first in index order among the largest), or stays as it is.
inline double sector_leak(const Sector& s, const GroupedTerms& g, const Complex* coeffs, uint64_t& state,
                          unsigned threads) {
    const uint64_t rows = s.size();
    const uint64_t units = (rows + sector_detail::rows_per_unit - 1) / sector_detail::rows_per_unit;
    std::vector<double> largest(units, 0.0);
    std::vector<uint64_t> where(units, 0);
    const std::vector<uint64_t>& states = s.states();
    state_detail::run_units(units, threads, [&](uint64_t unit) {
        const uint64_t end = std::min(rows, (unit + 1) * sector_detail::rows_per_unit);
        for (uint64_t i = unit * sector_detail::rows_per_unit; i < end; ++i)
            for (size_t grp = 0; grp < g.groups(); ++grp) {
                if (s.contains(states[i] ^ g.x_masks[grp])) continue;
                const double size = std::abs(sector_detail::group_entry(g, coeffs, grp, states[i]));
                if (!(size <= largest[unit])) {  // NaN counts as the largest
                    largest[unit] = size;
                    where[unit] = states[i];
                }
            }
    });
    double out = 0.0;
    for (uint64_t u = 0; u < units; ++u)
        if (largest[u] > out || std::isnan(largest[u])) {
            if (std::isnan(out)) break;
            out = largest[u];
            state = where[u];
        }
    return out;
}

}  // namespace tolva::kernels
