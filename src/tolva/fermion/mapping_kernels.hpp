// src/tolva/fermion/mapping_kernels.hpp: fermion-to-qubit mappings (Jordan-Wigner, Bravyi-Kitaev,
// parity) of fermionic operators given as ladder-operator products or as the one- and two-body tensors
// of a Hamiltonian. Plain C++17, no Python objects: safe with the GIL released.
//
// Conventions:
//   - A Pauli string on n qubits is a pair of bit masks (x, z) over W 64-bit words; qubit q is bit q % 64
//     of word q / 64. The letter on qubit q is I (0, 0), X (1, 0), Z (0, 1) or Y (1, 1), and the string
//     stands for the tensor product of those letters, with no extra phase: (x, z) = i^|x & z| X^x Z^z.
//   - Every mapping sends mode j's two Majorana operators c_j = a_j + a_j^dagger and
//     d_j = -i (a_j - a_j^dagger) to single Pauli strings, so a_j^dagger = (c_j - i d_j) / 2 and
//     a_j = (c_j + i d_j) / 2; a product of k ladder operators is a sum of at most 2^k strings.
//   - Phases are counted mod 4 as integers, so multiplying by a power of i is exact.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tolva::fermion_kernels {

using Complex = std::complex<double>;

enum class Encoding { jordan_wigner, bravyi_kitaev, parity };

inline int popcount64(uint64_t v) { return __builtin_popcountll(v); }

template <size_t W>
struct Pauli {
    std::array<uint64_t, W> x{}, z{};

    bool operator==(const Pauli& o) const { return x == o.x && z == o.z; }
    bool identity() const {
        for (size_t w = 0; w < W; ++w)
            if (x[w] | z[w]) return false;
        return true;
    }
    void set_x(size_t q) { x[q / 64] |= uint64_t(1) << (q % 64); }
    void set_z(size_t q) { z[q / 64] |= uint64_t(1) << (q % 64); }
    void flip_z(size_t q) { z[q / 64] ^= uint64_t(1) << (q % 64); }
    /// The letter on qubit q: 0 I, 1 X, 2 Z, 3 Y.
    int letter(size_t q) const {
        const uint64_t bit = uint64_t(1) << (q % 64);
        return ((x[q / 64] & bit) ? 1 : 0) | ((z[q / 64] & bit) ? 2 : 0);
    }
};

/// a * b = i^phase * c, with phase in 0..3.
template <size_t W>
inline Pauli<W> multiply(const Pauli<W>& a, const Pauli<W>& b, int& phase) {
    Pauli<W> c;
    // i^(|xa za| + |xb zb| + 2 |za xb| - |xc zc|): each factor written as i^|x z| X^x Z^z, then
    // Z^za X^xb = (-1)^|za xb| X^xb Z^za.
    int k = 0;
    for (size_t w = 0; w < W; ++w) {
        c.x[w] = a.x[w] ^ b.x[w];
        c.z[w] = a.z[w] ^ b.z[w];
        k += popcount64(a.x[w] & a.z[w]) + popcount64(b.x[w] & b.z[w]) + 2 * popcount64(a.z[w] & b.x[w]) -
             popcount64(c.x[w] & c.z[w]);
    }
    phase = k & 3;
    return c;
}

/// v * i^k, exactly.
inline Complex times_i_power(Complex v, int k) {
    switch (k & 3) {
        case 0: return v;
        case 1: return {-v.imag(), v.real()};
        case 2: return {-v.real(), -v.imag()};
        default: return {v.imag(), -v.real()};
    }
}

/// The Majorana strings (c_j, d_j) of every mode of an n-mode register under an encoding.
///   Jordan-Wigner: c_j = Z_0..Z_{j-1} X_j, d_j = Z_0..Z_{j-1} Y_j.
///   parity (qubit j holds n_0 + .. + n_j mod 2): c_j = Z_{j-1} X_j X_{j+1}..X_{n-1},
///     d_j = Y_j X_{j+1}..X_{n-1}.
///   Bravyi-Kitaev (qubit j holds the Fenwick-tree partial sum ending at j, as arXiv:1208.5986):
///     c_j = X_{U(j)} X_j Z_{P(j)}, d_j = X_{U(j)} Y_j Z_{P(j) xor F(j) \ {j}}, with U(j) the update
///     set (qubits above j whose sums include mode j), P(j) the parity set (qubits whose sums add up to
///     n_0 + .. + n_{j-1}) and F(j) the occupation set (qubits whose sums add up to n_j).
template <size_t W>
std::vector<std::pair<Pauli<W>, Pauli<W>>> majorana_strings(Encoding encoding, size_t n) {
    std::vector<std::pair<Pauli<W>, Pauli<W>>> out(n);
    for (size_t j = 0; j < n; ++j) {
        Pauli<W> c, d;
        switch (encoding) {
            case Encoding::jordan_wigner:
                for (size_t q = 0; q < j; ++q) c.set_z(q);
                d = c;
                c.set_x(j);
                d.set_x(j);
                d.set_z(j);
                break;
            case Encoding::parity:
                for (size_t q = j + 1; q < n; ++q) c.set_x(q);
                d = c;
                if (j > 0) c.set_z(j - 1);
                c.set_x(j);
                d.set_x(j);
                d.set_z(j);
                break;
            case Encoding::bravyi_kitaev: {
                // Update set: from index j + 1 (1-based), step up by the lowest set bit.
                for (size_t i = (j + 1) + ((j + 1) & (~(j + 1) + 1)); i <= n; i += i & (~i + 1)) c.set_x(i - 1);
                d = c;
                c.set_x(j);
                d.set_x(j);
                d.set_z(j);
                // Parity set: 1-based j, clearing the lowest set bit each step.
                for (size_t i = j; i > 0; i &= i - 1) {
                    c.set_z(i - 1);
                    d.flip_z(i - 1);
                }
                // Occupation set without j itself: j (0-based) down to the parent of j + 1.
                const size_t parent = (j + 1) & j;
                for (size_t i = j; i != parent; i &= i - 1) d.flip_z(i - 1);
                break;
            }
        }
        out[j] = {c, d};
    }
    return out;
}

/// Pauli strings with complex coefficients, merged in an open-addressing table keyed by the masks.
/// Entries keep the order in which their string was first added.
template <size_t W>
class PauliSum {
public:
    PauliSum() { rehash(64); }

    void add(const Pauli<W>& p, Complex v) {
        size_t slot = hash(p) & mask_;
        while (true) {
            const uint32_t e = slots_[slot];
            if (e == empty) break;
            if (keys_[e] == p) {
                values_[e] += v;
                return;
            }
            slot = (slot + 1) & mask_;
        }
        if (keys_.size() >= UINT32_MAX - 1) throw std::length_error("too many Pauli strings");
        slots_[slot] = uint32_t(keys_.size());
        keys_.push_back(p);
        values_.push_back(v);
        if (2 * keys_.size() > slots_.size()) rehash(2 * slots_.size());
    }

    size_t size() const { return keys_.size(); }
    const std::vector<Pauli<W>>& keys() const { return keys_; }
    const std::vector<Complex>& values() const { return values_; }

private:
    static constexpr uint32_t empty = UINT32_MAX;

    static size_t hash(const Pauli<W>& p) {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t w = 0; w < W; ++w) {
            h ^= p.x[w] + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h ^= p.z[w] * 0xc2b2ae3d27d4eb4full + (h << 6) + (h >> 2);
        }
        // splitmix64 finaliser: the low bits pick the slot.
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 31;
        return size_t(h);
    }

    void rehash(size_t capacity) {
        slots_.assign(capacity, empty);
        mask_ = capacity - 1;
        for (uint32_t e = 0; e < keys_.size(); ++e) {
            size_t slot = hash(keys_[e]) & mask_;
            while (slots_[slot] != empty) slot = (slot + 1) & mask_;
            slots_[slot] = e;
        }
    }

    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
    std::vector<Pauli<W>> keys_;
    std::vector<Complex> values_;
};

/// A short sum of strings (one product of ladder operators), merged by linear search: such products
/// have at most 2^k distinct strings and usually far fewer.
template <size_t W>
struct SmallSum {
    std::vector<std::pair<Pauli<W>, Complex>> terms;

    void add(const Pauli<W>& p, Complex v) {
        for (auto& t : terms)
            if (t.first == p) {
                t.second += v;
                return;
            }
        terms.emplace_back(p, v);
    }
};

/// One ladder operator: mode and whether it creates.
struct Ladder {
    uint32_t mode;
    bool creation;
};

/// The strings of coefficient * (product of the ladder operators, left to right) into out.
/// Exact zeros produced by cancellation inside the product are dropped.
template <size_t W>
void expand_product(const std::vector<std::pair<Pauli<W>, Pauli<W>>>& majoranas, const Ladder* ops, size_t count,
                    Complex coefficient, SmallSum<W>& out, SmallSum<W>& scratch) {
    out.terms.clear();
    out.terms.emplace_back(Pauli<W>{}, coefficient);
    for (size_t k = 0; k < count; ++k) {
        const auto& cd = majoranas[ops[k].mode];
        // a^dagger = c / 2 - i d / 2, a = c / 2 + i d / 2.
        const int d_phase = ops[k].creation ? 3 : 1;
        scratch.terms.clear();
        for (const auto& [p, v] : out.terms) {
            int phase = 0;
            const Pauli<W> pc = multiply(p, cd.first, phase);
            scratch.add(pc, times_i_power(v * 0.5, phase));
            const Pauli<W> pd = multiply(p, cd.second, phase);
            scratch.add(pd, times_i_power(v * 0.5, phase + d_phase));
        }
        out.terms.clear();
        for (const auto& t : scratch.terms)
            if (t.second != Complex(0.0, 0.0)) out.terms.push_back(t);
        if (out.terms.empty()) return;
    }
}

/// A general fermionic operator: term t has coefficient coefficients[t] and the ladder operators
/// ops[offsets[t] .. offsets[t + 1]) (offsets has one more entry than coefficients). Every mode must be
/// below n (the caller checks). Returns the summed strings, identity included.
template <size_t W>
PauliSum<W> map_terms(Encoding encoding, size_t n, const std::vector<Complex>& coefficients,
                      const std::vector<size_t>& offsets, const std::vector<Ladder>& ops) {
    const auto majoranas = majorana_strings<W>(encoding, n);
    PauliSum<W> sum;
    SmallSum<W> product, scratch;
    for (size_t t = 0; t < coefficients.size(); ++t) {
        if (coefficients[t] == Complex(0.0, 0.0)) continue;
        expand_product(majoranas, ops.data() + offsets[t], offsets[t + 1] - offsets[t], coefficients[t], product,
                       scratch);
        for (const auto& [p, v] : product.terms) sum.add(p, v);
    }
    return sum;
}

/// A Hermitian Hamiltonian constant + sum h1[p, q] a+_p a_q + sum h2[p, q, r, s] a+_p a+_q a_r a_s on n
/// modes (h1 row-major n x n, h2 row-major n^4; Scalar double or Complex, so real tensors are read
/// where they are, with no complex copy). The caller has checked that h1[p, q] = conj(h1[q, p])
/// and h2[p, q, r, s] = conj(h2[s, r, q, p]); the sum is then real, and each term is taken together
/// with its conjugate: T + T^dagger has the coefficients 2 Re(alpha) of T's strings alpha P. The
/// Hermitian part of the tensors is what is mapped (their mean with the conjugate entries), and every
/// coefficient of the result is real: the imaginary parts are not computed at all.
///
/// The two-body sum is first gathered over ordered pairs: a+_p a+_q a_r a_s with p < q and r < s
/// carries h2[pqrs] - h2[qprs] - h2[pqsr] + h2[qpsr] (the anticommutation of the ladder operators, with
/// no assumption on the tensor), and terms with p = q or r = s vanish.
template <size_t W, typename Scalar>
PauliSum<W> map_hamiltonian(Encoding encoding, size_t n, double constant, const Scalar* h1, const Scalar* h2) {
    const auto majoranas = majorana_strings<W>(encoding, n);
    PauliSum<W> sum;
    sum.add(Pauli<W>{}, constant);
    SmallSum<W> product, scratch;
    auto add_real = [&](const SmallSum<W>& s, double factor) {
        for (const auto& [p, v] : s.terms)
            if (v.real() != 0.0) sum.add(p, factor * v.real());
    };
    // One-body: p = q is Hermitian alone; p < q is taken with its conjugate q, p.
    for (size_t p = 0; p < n; ++p)
        for (size_t q = p; q < n; ++q) {
            const Complex g = p == q ? Complex(std::real(h1[p * n + p]), 0.0)
                                     : 0.5 * (Complex(h1[p * n + q]) + std::conj(Complex(h1[q * n + p])));
            if (g == Complex(0.0, 0.0)) continue;
            const Ladder ops[2] = {{uint32_t(p), true}, {uint32_t(q), false}};
            expand_product(majoranas, ops, 2, g, product, scratch);
            add_real(product, p == q ? 1.0 : 2.0);
        }
    // Pairs (p < q) of creation and (r < s) of annihilation operators, each product with ladder strings
    // computed once per pair: a+_p a+_q = sum_k L_k, a_r a_s = sum_l R_l.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t p = 0; p < n; ++p)
        for (size_t q = p + 1; q < n; ++q) pairs.emplace_back(p, q);
    std::vector<SmallSum<W>> create(pairs.size()), annihilate(pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
        const auto [p, q] = pairs[k];
        const Ladder c[2] = {{uint32_t(p), true}, {uint32_t(q), true}};
        expand_product(majoranas, c, 2, 1.0, create[k], scratch);
        const Ladder a[2] = {{uint32_t(p), false}, {uint32_t(q), false}};
        expand_product(majoranas, a, 2, 1.0, annihilate[k], scratch);
    }
    const size_t n2 = n * n, n3 = n2 * n;
    auto entry = [&](size_t p, size_t q, size_t r, size_t s) { return Complex(h2[p * n3 + q * n2 + r * n + s]); };
    auto gathered = [&](size_t p, size_t q, size_t r, size_t s) {
        return entry(p, q, r, s) - entry(q, p, r, s) - entry(p, q, s, r) + entry(q, p, s, r);
    };
    // a+_p a+_q a_r a_s has the conjugate a+_s a+_r a_q a_p = a+_r a+_s a_p a_q: pair (k, l) goes with
    // (l, k), and (k, k) is Hermitian alone.
    for (size_t k = 0; k < pairs.size(); ++k)
        for (size_t l = k; l < pairs.size(); ++l) {
            const auto [p, q] = pairs[k];
            const auto [r, s] = pairs[l];
            const Complex g = k == l ? Complex(gathered(p, q, p, q).real(), 0.0)
                                     : 0.5 * (gathered(p, q, r, s) + std::conj(gathered(r, s, p, q)));
            if (g == Complex(0.0, 0.0)) continue;
            const double factor = k == l ? 1.0 : 2.0;
            product.terms.clear();
            for (const auto& [lp, lv] : create[k].terms)
                for (const auto& [rp, rv] : annihilate[l].terms) {
                    int phase = 0;
                    const Pauli<W> pr = multiply(lp, rp, phase);
                    product.add(pr, times_i_power(lv * rv, phase));
                }
            for (const auto& [pr, v] : product.terms) {
                const double re = (g * v).real();
                if (re != 0.0) sum.add(pr, factor * re);
            }
        }
    return sum;
}

}  // namespace tolva::fermion_kernels
