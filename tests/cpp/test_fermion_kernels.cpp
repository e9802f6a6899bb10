// tests/cpp/test_fermion_kernels.cpp: the mappings of tolva.fermion (mapping_kernels.hpp) under the
// sanitizers of run.sh: the Majorana strings of every encoding obey the Clifford algebra, the
// Bravyi-Kitaev qubits hold the Fenwick-tree sums they stand for, the Hamiltonian path gives the general
// path's coefficients, and the table merges across its growth. Exits non-zero on any failure.
#include "tolva/fermion/mapping_kernels.hpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace fk = tolva::fermion_kernels;
using fk::Complex;

namespace {

int failed = 0, passed = 0;
std::string context;

#define CHECK(cond)                                                                                      \
    do {                                                                                                 \
        if (cond) {                                                                                      \
            ++passed;                                                                                    \
        } else {                                                                                         \
            ++failed;                                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond, context.c_str()); \
        }                                                                                                \
    } while (0)

const fk::Encoding encodings[] = {fk::Encoding::jordan_wigner, fk::Encoding::bravyi_kitaev, fk::Encoding::parity};
const char* names[] = {"jordan_wigner", "bravyi_kitaev", "parity"};

/// {g_a, g_b} = 2 delta_ab for the 2n Majorana strings: each squares to the identity, distinct ones
/// anticommute (a b = -b a), and no two are equal.
template <size_t W>
void check_clifford(fk::Encoding encoding, size_t n) {
    const auto cd = fk::majorana_strings<W>(encoding, n);
    std::vector<fk::Pauli<W>> all;
    for (const auto& [c, d] : cd) {
        all.push_back(c);
        all.push_back(d);
    }
    for (size_t a = 0; a < all.size(); ++a) {
        for (size_t q = n; q < W * 64; ++q) CHECK(all[a].letter(q) == 0);  // inside the register
        int phase = 0;
        CHECK(fk::multiply(all[a], all[a], phase).identity() && phase == 0);
        for (size_t b = a + 1; b < all.size(); ++b) {
            int ab = 0, ba = 0;
            const fk::Pauli<W> p = fk::multiply(all[a], all[b], ab);
            const fk::Pauli<W> r = fk::multiply(all[b], all[a], ba);
            CHECK(p == r && ((ab - ba) & 3) == 2);
            CHECK(!(all[a] == all[b]));
        }
    }
}

/// Bravyi-Kitaev: qubit i holds the sum of the modes block(i) = (i + 1 - lowbit(i + 1), i] (1-based
/// Fenwick blocks). The number operator n_j maps to (1 - Z_F) / 2, so the blocks of the Z qubits of
/// i c_j d_j must add up (mod 2) to mode j alone; the X qubits of c_j are the blocks that hold mode j.
void check_bravyi_kitaev_sets(size_t n) {
    const auto cd = fk::majorana_strings<1>(fk::Encoding::bravyi_kitaev, n);
    auto block = [](size_t i) {
        const size_t one_based = i + 1, low = one_based & (~one_based + 1);
        uint64_t modes = 0;
        for (size_t m = one_based - low; m < one_based; ++m) modes |= uint64_t(1) << m;
        return modes;
    };
    for (size_t j = 0; j < n; ++j) {
        const auto& [c, d] = cd[j];
        int phase = 0;
        const fk::Pauli<1> number = fk::multiply(c, d, phase);  // c d = i^phase Z_F
        CHECK(number.x[0] == 0);
        uint64_t occupation = 0;
        for (size_t i = 0; i < n; ++i)
            if (number.z[0] >> i & 1) occupation ^= block(i);
        CHECK(occupation == uint64_t(1) << j);
        for (size_t i = 0; i < n; ++i) CHECK(bool(c.x[0] >> i & 1) == bool(block(i) >> j & 1));
        // c's Z qubits add up to the parity of the modes below j.
        uint64_t below = 0;
        for (size_t i = 0; i < n; ++i)
            if (c.z[0] >> i & 1) below ^= block(i);
        CHECK(below == (uint64_t(1) << j) - 1);
    }
}

/// A random Hermitian pair of tensors on n modes (sparse, as spin-orbital integrals are).
void random_hermitian(std::mt19937_64& rng, size_t n, std::vector<Complex>& h1, std::vector<Complex>& h2) {
    std::normal_distribution<double> normal;
    std::bernoulli_distribution keep(0.4);
    h1.assign(n * n, 0.0);
    h2.assign(n * n * n * n, 0.0);
    for (size_t p = 0; p < n; ++p)
        for (size_t q = p; q < n; ++q) {
            const Complex v = p == q ? Complex(normal(rng), 0) : Complex(normal(rng), normal(rng));
            h1[p * n + q] = v;
            h1[q * n + p] = std::conj(v);
        }
    for (size_t i = 0; i < h2.size(); ++i) {
        const size_t p = i / (n * n * n), q = i / (n * n) % n, r = i / n % n, s = i % n;
        const size_t partner = ((s * n + r) * n + q) * n + p;
        if (partner < i || !keep(rng)) continue;
        const Complex v = partner == i ? Complex(normal(rng), 0) : Complex(normal(rng), normal(rng));
        h2[i] = v;
        h2[partner] = std::conj(v);
    }
}

/// The Hamiltonian path (pairs, conjugates, real parts) against every entry as its own term.
void check_hamiltonian_against_terms(fk::Encoding encoding, size_t n, std::mt19937_64& rng) {
    std::vector<Complex> h1, h2;
    random_hermitian(rng, n, h1, h2);
    std::vector<Complex> coefficients{0.75};
    std::vector<size_t> offsets{0, 0};
    std::vector<fk::Ladder> ops;
    for (size_t p = 0; p < n; ++p)
        for (size_t q = 0; q < n; ++q) {
            coefficients.push_back(h1[p * n + q]);
            ops.push_back({uint32_t(p), true});
            ops.push_back({uint32_t(q), false});
            offsets.push_back(ops.size());
        }
    for (size_t i = 0; i < h2.size(); ++i) {
        const uint32_t idx[4] = {uint32_t(i / (n * n * n)), uint32_t(i / (n * n) % n), uint32_t(i / n % n),
                                 uint32_t(i % n)};
        coefficients.push_back(h2[i]);
        for (int k = 0; k < 4; ++k) ops.push_back({idx[k], k < 2});
        offsets.push_back(ops.size());
    }
    const auto general = fk::map_terms<1>(encoding, n, coefficients, offsets, ops);
    const auto hermitian = fk::map_hamiltonian<1>(encoding, n, 0.75, h1.data(), h2.data());
    double worst = 0.0, scale = 0.0;
    size_t matched = 0;
    for (size_t e = 0; e < general.size(); ++e) {
        const Complex v = general.values()[e];
        scale = std::max(scale, std::abs(v));
        CHECK(std::abs(v.imag()) < 1e-12);  // a Hermitian operator's strings are real
        bool found = false;
        for (size_t f = 0; f < hermitian.size() && !found; ++f)
            if (hermitian.keys()[f] == general.keys()[e]) {
                found = true;
                ++matched;
                worst = std::max(worst, std::abs(hermitian.values()[f] - v));
            }
        if (!found) worst = std::max(worst, std::abs(v));
    }
    CHECK(scale > 0.1);
    CHECK(worst < 1e-12);
    // Strings the Hamiltonian path has and the general path has not must be (near) zero.
    for (size_t f = 0; f < hermitian.size(); ++f) {
        bool found = false;
        for (size_t e = 0; e < general.size() && !found; ++e) found = hermitian.keys()[f] == general.keys()[e];
        if (!found) CHECK(std::abs(hermitian.values()[f]) < 1e-12);
    }
    CHECK(matched > 0);
}

/// Ladder products a+_j a_j: the number operator is (1 - Z_F) / 2 in every encoding, and a_j a_j = 0.
void check_products(fk::Encoding encoding, size_t n) {
    const auto cd = fk::majorana_strings<2>(encoding, n);
    fk::SmallSum<2> out, scratch;
    for (size_t j = 0; j < n; ++j) {
        const fk::Ladder number[2] = {{uint32_t(j), true}, {uint32_t(j), false}};
        fk::expand_product(cd, number, 2, 1.0, out, scratch);
        CHECK(out.terms.size() == 2);
        for (const auto& [p, v] : out.terms) {
            CHECK(p.x[0] == 0 && p.x[1] == 0);
            CHECK(v == Complex(p.identity() ? 0.5 : -0.5, 0.0));
        }
        const fk::Ladder twice[2] = {{uint32_t(j), false}, {uint32_t(j), false}};
        fk::expand_product(cd, twice, 2, 1.0, out, scratch);
        CHECK(out.terms.empty());
    }
}

/// The table merges equal strings however it has grown, and keeps first-seen order.
void check_table() {
    std::mt19937_64 rng(7);
    fk::PauliSum<2> sum;
    std::vector<fk::Pauli<2>> distinct(5000);
    for (size_t i = 0; i < distinct.size(); ++i) {
        distinct[i].x = {uint64_t(i), rng()};
        distinct[i].z = {rng(), uint64_t(i) << 3};
    }
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < distinct.size(); ++i) sum.add(distinct[i], Complex(1.0, double(round)));
    CHECK(sum.size() == distinct.size());
    bool ordered = true, summed = true;
    for (size_t i = 0; i < distinct.size(); ++i) {
        ordered = ordered && sum.keys()[i] == distinct[i];
        summed = summed && sum.values()[i] == Complex(3.0, 3.0);
    }
    CHECK(ordered);
    CHECK(summed);
}

}  // namespace

int main() {
    std::mt19937_64 rng(2027);
    for (int e = 0; e < 3; ++e) {
        for (size_t n : {1, 2, 3, 5, 8, 13, 16}) {
            context = std::string(names[e]) + " n=" + std::to_string(n);
            check_clifford<1>(encodings[e], n);
        }
        context = std::string(names[e]) + " n=100 (two words)";
        check_clifford<2>(encodings[e], 100);
        check_products(encodings[e], 100);
        for (size_t n : {3, 5}) {
            context = std::string(names[e]) + " hamiltonian n=" + std::to_string(n);
            check_hamiltonian_against_terms(encodings[e], n, rng);
        }
    }
    for (size_t n : {1, 2, 7, 8, 11, 32, 64}) {
        context = "bravyi_kitaev sets n=" + std::to_string(n);
        check_bravyi_kitaev_sets(n);
    }
    context = "table";
    check_table();
    std::printf("test_fermion_kernels: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
