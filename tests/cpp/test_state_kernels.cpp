// tests/cpp/test_state_kernels.cpp: the kernels of tolva.linalg (state_kernels.hpp) against dense matrices
// built from explicit Kronecker products of the 2x2 Pauli matrices, and the two-pass CSR build against
// build_csr, under the sanitizers of run.sh. Exits non-zero on any failure.
#include "tolva/linalg/state_kernels.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace k = tolva::kernels;
using k::Complex;

namespace {

// Shared by all the tests: CHECK adds to one of the two, and main turns failed into the exit
// status.
int failed = 0, passed = 0;
// Names the case being run. Each test sets it before its checks, since CHECK prints it beside the
// failed condition and a stale value would point to the wrong case.
std::string context;

// A failed condition is counted and printed, but the test goes on, so code after a CHECK still
// runs. The do/while makes it a single statement, usable under a bare if. The preprocessor splits
// arguments at commas outside round parentheses, so a condition such as apply<Complex,
// double>(...) needs an extra pair around it.
#define CHECK(cond)                                                                                      \
    do {                                                                                                 \
        if (cond) {                                                                                      \
            ++passed;                                                                                    \
        } else {                                                                                         \
            ++failed;                                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond, context.c_str()); \
        }                                                                                                \
    } while (0)

using Dense = std::vector<Complex>;  // row-major, dim x dim

// The index in a forms the high digits of the result's index and the index in b the low ones. With
// da = db = 2, i = 1, p = 0, j = 0, q = 1, the entry lies in row 2, column 1 of a 4 x 4 matrix, at
// 2 * 4 + 1 = 9.
Dense kron(const Dense& a, size_t da, const Dense& b, size_t db) {
    Dense out(da * db * da * db);
    for (size_t i = 0; i < da; ++i)
        for (size_t j = 0; j < da; ++j)
            for (size_t p = 0; p < db; ++p)
                for (size_t q = 0; q < db; ++q) out[(i * db + p) * da * db + j * db + q] = a[i * da + j] * b[p * db + q];
    return out;
}

// Row-major 2 x 2 matrix. Any character other than X, Y and Z gives the identity, which dense()
// relies on for a register of no qubits.
Dense pauli(char letter) {
    const Complex i(0, 1);
    switch (letter) {
        case 'X': return {0, 1, 1, 0};
        case 'Y': return {0, -i, i, 0};
        case 'Z': return {1, 0, 0, -1};
        default: return {1, 0, 0, 1};
    }
}

// letters and coeffs run in parallel, one entry per term. The constant is a multiple of the
// identity kept apart from the terms, as the kernels take it.
struct Case {
    unsigned n;
    Complex constant;
    std::vector<std::string> letters;  // letters[t][q]: qubit q of term t
    std::vector<Complex> coeffs;
};

// Strings are drawn independently, so they can repeat: 12 terms on one qubit must, with four
// letters to choose from, and the grouping has to cope. With real set, no imaginary part is drawn,
// so the same seed then gives different later values.
Case random_case(std::mt19937_64& rng, unsigned n, size_t terms, bool real) {
    std::uniform_int_distribution<int> letter(0, 3);
    std::normal_distribution<double> normal;
    Case c{n, {normal(rng), real ? 0.0 : normal(rng)}, {}, {}};
    for (size_t t = 0; t < terms; ++t) {
        std::string s;
        for (unsigned q = 0; q < n; ++q) s += "IXYZ"[letter(rng)];
        c.letters.push_back(s);
        c.coeffs.push_back({normal(rng), real ? 0.0 : normal(rng)});
    }
    return c;
}

// X sets a bit in x_mask, Z one in z_mask and Y one in both. "XYZ" on three qubits gives x_mask =
// 110b = 6 and z_mask = 011b = 3. The coefficient stays that of the plain string; the phase from
// the Y letters is not folded in here.
std::vector<k::PauliTerm> masks(const Case& c) {
    std::vector<k::PauliTerm> out;
    for (size_t t = 0; t < c.letters.size(); ++t) {
        k::PauliTerm p{0, 0, c.coeffs[t]};
        for (unsigned q = 0; q < c.n; ++q) {
            // Qubit 0 is the highest bit, because dense() makes the first letter the leftmost
            // Kronecker factor. The two must agree, or the reference would describe another
            // operator.
            const uint64_t bit = uint64_t(1) << (c.n - 1 - q);
            const char l = c.letters[t][q];
            if (l == 'X' || l == 'Y') p.x_mask |= bit;
            if (l == 'Z' || l == 'Y') p.z_mask |= bit;
        }
        out.push_back(p);
    }
    return out;
}

// Takes the letters directly and uses no kernel code or masks, so that it can serve as an
// independent reference. It holds 4^n entries: at n = 11 that is 2048 x 2048 values of 16 bytes,
// 64 MiB, and as much again for the term being built.
Dense dense(const Case& c) {
    const size_t dim = size_t(1) << c.n;
    Dense m(dim * dim);
    for (size_t r = 0; r < dim; ++r) m[r * dim + r] = c.constant;
    for (size_t t = 0; t < c.letters.size(); ++t) {
        // For n = 0 the string is empty and its element 0 is the null character, so pauli()
        // returns the identity. With dim = 1 only its first entry, 1, is added below.
        Dense term = pauli(c.letters[t][0]);
        size_t d = 2;
        // d is the dimension of term before each product and doubles after it, so term ends as dim
        // x dim.
        for (unsigned q = 1; q < c.n; ++q, d *= 2) term = kron(term, d, pauli(c.letters[t][q]), 2);
        for (size_t e = 0; e < dim * dim; ++e) m[e] += c.coeffs[t] * term[e];
    }
    return m;
}

// Largest difference in modulus over the entries of a; b must be at least as long.
double distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

void test_apply_and_expectation() {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    for (unsigned n : {0u, 1u, 2u, 3u, 4u, 7u, 11u}) {
        for (size_t columns : {size_t(1), size_t(3)}) {
            context = "n=" + std::to_string(n) + " columns=" + std::to_string(columns);
            const Case c = random_case(rng, n, 12, false);
            const k::GroupedTerms g = k::group_by_x_mask(masks(c));
            const size_t dim = size_t(1) << n;
            const Dense m = dense(c);
            // States are stored row-major, dim x columns: basis state r of column j is at r *
            // columns + j. want starts at zero and sums the dense product.
            std::vector<Complex> psi(dim * columns), want(dim * columns);
            for (Complex& v : psi) v = {normal(rng), normal(rng)};
            for (size_t r = 0; r < dim; ++r)
                for (size_t j = 0; j < columns; ++j)
                    for (size_t s = 0; s < dim; ++s) want[r * columns + j] += m[r * dim + s] * psi[s * columns + j];
            for (unsigned threads : {1u, 4u}) {
                std::vector<Complex> out(dim * columns, Complex(NAN, NAN));
                CHECK(k::apply<Complex>(n, c.constant, g, g.coeffs.data(), psi.data(), out.data(), columns, threads) ==
                      k::Status::ok);
                CHECK(distance(out, want) < 1e-11);
                for (size_t j = 0; j < columns; ++j) {
                    Complex value, expected;
                    std::vector<Complex> column(dim);
                    // expectation takes one contiguous state, so the column is gathered from its
                    // strided places.
                    for (size_t r = 0; r < dim; ++r) column[r] = psi[r * columns + j];
                    CHECK(k::expectation(n, c.constant, g, g.coeffs.data(), column.data(), value, threads) ==
                          k::Status::ok);
                    // The reference is the inner product of psi with the dense result. psi is not
                    // normalised, so the value can grow with the register, and the tolerance
                    // scales with dim.
                    for (size_t r = 0; r < dim; ++r) expected += std::conj(psi[r * columns + j]) * want[r * columns + j];
                    CHECK(std::abs(value - expected) < 1e-10 * double(dim));
                }
            }
        }
    }
    // Masks beyond the register are refused before anything is written.
    context = "refusal";
    // A two-qubit register has only bits 0 and 1, so bit 5 lies outside it. The grouping is not
    // told the register size; the refusal comes from apply and expectation, which are.
    k::GroupedTerms g = k::group_by_x_mask({{uint64_t(1) << 5, 0, {1, 0}}});
    std::vector<Complex> psi(4), out(4, Complex(7, 7));
    Complex value;
    CHECK(k::apply<Complex>(2, {0, 0}, g, g.coeffs.data(), psi.data(), out.data(), 1, 2) == k::Status::mask_out_of_range);
    CHECK(out[0] == Complex(7, 7));
    CHECK(k::expectation(2, Complex(0, 0), g, g.coeffs.data(), psi.data(), value) == k::Status::mask_out_of_range);
}

void test_real_apply() {
    std::mt19937_64 rng(2);
    std::normal_distribution<double> normal;
    context = "real";
    // X and Z only: every entry real.
    Case c = random_case(rng, 6, 20, true);
    // Y has imaginary entries, so it is replaced before both masks() and dense() read the case.
    // Without any Y there is no phase to fold, and taking the real part of the coefficients below
    // loses nothing.
    for (std::string& s : c.letters)
        for (char& l : s)
            if (l == 'Y') l = 'X';
    const k::GroupedTerms g = k::group_by_x_mask(masks(c));
    std::vector<double> coeffs;
    // The order of g.coeffs is kept, because this array stands in for it beside the same groups.
    for (const Complex& v : g.coeffs) coeffs.push_back(v.real());
    const size_t dim = 64;
    const Dense m = dense(c);
    std::vector<double> psi(dim), out(dim);
    for (double& v : psi) v = normal(rng);
    CHECK(k::apply<double>(6, c.constant.real(), g, coeffs.data(), psi.data(), out.data(), 1, 3) == k::Status::ok);
    double worst = 0;
    for (size_t r = 0; r < dim; ++r) {
        Complex want;
        for (size_t s = 0; s < dim; ++s) want += m[r * dim + s] * psi[s];
        // want is complex, so an imaginary part left in the reference would count as an error too.
        worst = std::max(worst, std::abs(want - out[r]));
    }
    CHECK(worst < 1e-12);
}

/// Groups built to take each way of finding their entries: a large diagonal group and a large off-diagonal
/// one (transform of the block), a few terms of high rank (several tables), low-rank ones (one table),
/// on registers below and above one block; against the dense matrix, real and complex coefficients, real
/// and complex states, and the same bits on every thread count.
void test_apply_sign_kinds() {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (unsigned n : {3u, 5u, 15u}) {
        std::uniform_int_distribution<uint64_t> any(0, (uint64_t(1) << n) - 1);
        // The forced bits keep these three masks nonzero, hence off the diagonal. Nothing forces
        // them apart on a small register, where equal ones would simply fall into one group.
        const uint64_t x1 = any(rng) | 1, x2 = any(rng) | (uint64_t(1) << (n - 1)), x3 = any(rng) | 2;
        std::vector<k::PauliTerm> terms;
        for (const auto& [x, count] : {std::pair<uint64_t, int>{0, 40}, {x1, 30}, {x2, 6}, {x3, 3}}) {
            // Shared by the terms of one x mask, but used only for x3, whose three z masks are
            // base, base ^ 5 and base ^ 3. Both constants fit in the smallest register, three
            // qubits.
            const uint64_t base = any(rng);
            for (int t = 0; t < count; ++t) {
                // x3: z masks in a span of rank 2 (table); the others random (rank above the table's).
                const uint64_t z = x == x3 ? base ^ ((t & 1) ? 5 : 0) ^ ((t & 2) ? 3 : 0) : any(rng);
                // i^#Y times a real number: the folded coefficient c (-i)^#Y is real.
                Complex c{normal(rng), 0.0};
                // One fold multiplies by (-i)^#Y, so three multiply by i^#Y and a fourth restores
                // the start. With one Y, 2 becomes 2i here and 2 again once folded.
                for (int turn = 0; turn < 3; ++turn) c = k::fold_y_phase(c, x, z);
                terms.push_back({x, z, c});
            }
        }
        // X X + Y Y on two qubits above a tile's (one x mask, folded coefficients equal): its entries cancel
        // on the rows where the two bits agree, whose tiles are skipped; and a group of three parts.
        auto unfold = [](Complex c, uint64_t x, uint64_t z) {  // the coefficient whose folded one is c
            for (int turn = 0; turn < 3; ++turn) c = k::fold_y_phase(c, x, z);
            return c;
        };
        // The top two bits plus bit 0: for n = 3, pair = 110b and x4 = 111b.
        const uint64_t pair = uint64_t(3) << (n - 2), x4 = pair | 1;
        // Folded, this term and the next both carry 0.5 on the same x mask. By the sign rule of
        // the reference below, their sum is 0.5 + 0.5 = 1 on rows where the top two bits have even
        // parity and 0.5 - 0.5 = 0 where it is odd.
        terms.push_back({x4, 0, unfold({0.5, 0.0}, x4, 0)});
        terms.push_back({x4, pair, unfold({0.5, 0.0}, x4, pair)});
        const uint64_t x5 = x4 ^ 2;
        for (int t = 0; t < 10; ++t) {
            const uint64_t z = any(rng);
            terms.push_back({x5, z, unfold({normal(rng), 0.0}, x5, z)});
        }
        const size_t dim = size_t(1) << n;
        // The real pass has to come first: the complex one overwrites the coefficients in terms,
        // and the real ones are not kept.
        for (bool real : {true, false}) {
            context = "sign kinds n=" + std::to_string(n) + (real ? " real" : " complex");
            if (!real)
                for (k::PauliTerm& t : terms) t.coeff = {normal(rng), normal(rng)};
            const Complex constant{0.75, real ? 0.0 : -0.5};
            const k::GroupedTerms g = k::group_by_x_mask(terms);
            std::vector<Complex> psi(dim), want(dim, constant);
            for (Complex& v : psi) v = {normal(rng), normal(rng)};
            // want was filled with the constant, so this leaves constant * psi, to which the terms
            // are added.
            for (size_t r = 0; r < dim; ++r) want[r] *= psi[r];
            // Terms are applied one by one to the state, since a dense matrix for n = 15 would
            // need 2^30 entries, 16 GiB.
            for (const k::PauliTerm& t : terms) {
                // A string has one nonzero entry per row r, in column r ^ x_mask: the folded
                // coefficient, negated when r & z_mask has an odd number of bits. With z_mask = 5,
                // row 7 keeps the sign (two bits) and row 4 flips it (one bit).
                const Complex c = k::fold_y_phase(t.coeff, t.x_mask, t.z_mask);
                for (size_t r = 0; r < dim; ++r)
                    want[r] += c * double(1 - 2 * __builtin_parityll(r & t.z_mask)) * psi[r ^ t.x_mask];
            }
            Complex expected;
            for (size_t r = 0; r < dim; ++r) expected += std::conj(psi[r]) * want[r];
            std::vector<Complex> first;
            Complex first_value;
            for (unsigned threads : {1u, 3u, 8u}) {
                Complex value;
                CHECK(k::expectation(n, constant, g, g.coeffs.data(), psi.data(), value, threads) == k::Status::ok);
                CHECK(std::abs(value - expected) < 1e-10 * double(dim));
                // One thread runs first and sets the baseline for the other counts.
                if (threads == 1) first_value = value;
                // Compares bytes, which is stricter than ==: even 0.0 against -0.0 would fail.
                // Sums must therefore be rounded alike however the work is split.
                CHECK(std::memcmp(&value, &first_value, sizeof value) == 0);
                std::vector<Complex> out(dim, Complex(NAN, NAN));
                CHECK(k::apply<Complex>(n, constant, g, g.coeffs.data(), psi.data(), out.data(), 1, threads) ==
                      k::Status::ok);
                CHECK(distance(out, want) < 1e-11 * double(terms.size()));
                if (first.empty()) first = out;
                CHECK(std::memcmp(static_cast<const void*>(first.data()), static_cast<const void*>(out.data()),
                                  dim * sizeof(Complex)) == 0);
            }
            // The rest passes only real parts to the kernels, which is right only while the folded
            // coefficients are real.
            if (!real) continue;
            // Real folded coefficients: complex and real states.
            std::vector<double> coeffs;
            for (const Complex& v : g.coeffs) coeffs.push_back(v.real());
            std::vector<Complex> mixed(dim);
            CHECK((k::apply<Complex, double>(n, constant.real(), g, coeffs.data(), psi.data(), mixed.data(), 1, 3) ==
                   k::Status::ok));
            CHECK(distance(mixed, want) < 1e-11 * double(terms.size()));
            for (unsigned threads : {1u, 8u}) {
                Complex value;
                CHECK(k::expectation<double>(n, constant.real(), g, coeffs.data(), psi.data(), value, threads) ==
                      k::Status::ok);
                CHECK(std::abs(value - expected) < 1e-10 * double(dim));
                // The baseline is set anew, so bits are compared within the real-coefficient path
                // and not with the complex one, which may round differently.
                if (threads == 1) first_value = value;
                CHECK(std::memcmp(&value, &first_value, sizeof value) == 0);
            }
            std::vector<double> re(dim), re_out(dim);
            // The matrix is real here, so the real part of psi maps to the real part of the
            // result. mixed, already checked against want, can serve as the reference.
            for (size_t r = 0; r < dim; ++r) re[r] = psi[r].real();
            CHECK(k::apply<double>(n, constant.real(), g, coeffs.data(), re.data(), re_out.data(), 1, 3) ==
                  k::Status::ok);
            double worst = 0;
            for (size_t r = 0; r < dim; ++r) worst = std::max(worst, std::abs(re_out[r] - mixed[r].real()));
            CHECK(worst < 1e-11 * double(terms.size()));
        }
    }
}

void test_csr_two_passes() {
    std::mt19937_64 rng(3);
    for (unsigned n : {1u, 5u, 12u}) {
        context = "csr n=" + std::to_string(n);
        const Case c = random_case(rng, n, 60, false);
        const k::GroupedTerms g = k::group_by_x_mask(masks(c));
        const size_t dim = size_t(1) << n;
        // An upper bound on the entries, used to size the one-pass arrays. They may be longer than
        // needed, so the comparisons below take their length from the counted arrays.
        const uint64_t bound = k::csr_max_nonzeros(n, c.constant, g);
        std::vector<int32_t> p1(dim + 1), i1(bound);
        std::vector<Complex> d1(bound);
        const k::CsrResult reference = k::build_csr<int32_t>(n, c.constant, g, p1.data(), i1.data(), d1.data(), bound, 1);
        CHECK(reference.status == k::Status::ok);
        for (unsigned threads : {1u, 3u, 16u}) {
            std::vector<int32_t> p2(dim + 1);
            // The count has to come first: it writes the row pointers that the fill is given, and
            // its nnz sizes the index and value arrays.
            const k::CsrResult counted = k::csr_count<int32_t>(n, c.constant, g, p2.data(), threads);
            CHECK(counted.status == k::Status::ok && counted.nnz == reference.nnz);
            std::vector<int32_t> i2(counted.nnz);
            std::vector<Complex> d2(counted.nnz);
            CHECK(k::csr_fill<int32_t>(n, c.constant, g, p2.data(), i2.data(), d2.data(), threads) == k::Status::ok);
            // The one-pass build is the reference for row pointers, column indices and values,
            // byte for byte, so the order of entries within a row must agree too.
            CHECK(std::memcmp(p1.data(), p2.data(), p2.size() * sizeof(int32_t)) == 0);
            CHECK(std::memcmp(i1.data(), i2.data(), i2.size() * sizeof(int32_t)) == 0);
            CHECK(std::memcmp(static_cast<const void*>(d1.data()), static_cast<const void*>(d2.data()),
                              d2.size() * sizeof(Complex)) == 0);
        }
    }
}

void test_commutation() {
    std::mt19937_64 rng(4);
    for (int round = 0; round < 40; ++round) {
        context = "commutator round " + std::to_string(round);
        const unsigned n = 3;
        const Case a = random_case(rng, n, 3, false), b = random_case(rng, n, 3, false);
        k::PauliStrings sa, sb;
        // Copies both operands into separate x and z arrays, one word per string, in the order of
        // the coefficients passed below.
        for (const auto& [c, s] : {std::make_pair(&a, &sa), std::make_pair(&b, &sb)}) {
            for (const k::PauliTerm& t : masks(*c)) {
                s->x.push_back(t.x_mask);
                s->z.push_back(t.z_mask);
            }
        }
        uint64_t pairs = 0;
        const std::vector<Complex> merged = k::commutator_coefficients(sa, a.coeffs.data(), sb, b.coeffs.data(), pairs);
        // Reference: ||AB - BA|| from the dense matrices without constants, against the merged strings'
        // coefficients (Pauli strings are orthogonal: ||sum c P||_F^2 = 2^n sum |c|^2).
        Case a0 = a, b0 = b;
        // Multiples of the identity commute with everything and drop out of AB - BA. The strings
        // passed to the kernel do not contain them either.
        a0.constant = b0.constant = 0;
        const Dense ma = dense(a0), mb = dense(b0);
        const size_t dim = 8;
        double frobenius = 0;
        for (size_t r = 0; r < dim; ++r)
            for (size_t s = 0; s < dim; ++s) {
                Complex v;
                for (size_t t = 0; t < dim; ++t) v += ma[r * dim + t] * mb[t * dim + s] - mb[r * dim + t] * ma[t * dim + s];
                frobenius += std::norm(v);
            }
        double coefficients = 0;
        for (const Complex& v : merged) coefficients += std::norm(v);
        // A single merged coefficient of 2 on three qubits gives 8 * 4 = 32 on both sides. The 1
        // in the tolerance keeps it above zero when A and B commute and both norms vanish.
        CHECK(std::abs(frobenius - double(dim) * coefficients) < 1e-9 * (1 + frobenius));
    }
    // Groups commute pairwise, over several words.
    context = "groups";
    k::PauliStrings s;
    // Each string now takes two consecutive words in x and in z, so two values are pushed to each
    // per string.
    s.words = 2;
    std::uniform_int_distribution<uint64_t> bits;
    for (int t = 0; t < 50; ++t) {
        // The AND of two random words sets a bit with probability 1/4, which makes the strings
        // sparser in the first word. The second word uses only its low 8 bits.
        s.x.push_back(bits(rng) & bits(rng));
        s.x.push_back(bits(rng) & 0xff);
        s.z.push_back(bits(rng) & bits(rng));
        s.z.push_back(bits(rng) & 0xff);
    }
    for (bool qubit_wise : {false, true}) {
        const std::vector<uint32_t> group = k::commuting_groups(s, qubit_wise);
        // group[i] is the group of string i. Both relations are symmetric, so looking at j < i
        // covers each pair once.
        for (size_t i = 0; i < group.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (group[i] == group[j]) {
                    CHECK(!k::anticommute(s, i, s, j));
                    // Qubit-wise commutation is the stricter rule: XX and ZZ commute as a whole,
                    // as their two sign changes cancel, yet they conflict on each qubit.
                    if (qubit_wise) CHECK(!k::qubitwise_conflict(s, i, s, j));
                }
    }
}

void test_lanczos_steps() {
    context = "lanczos";
    const size_t size = size_t(1) << 19;  // enough for 7 threads
    std::vector<double> prev(size), v(size), w(size);
    for (size_t i = 0; i < size; ++i) {
        prev[i] = std::sin(double(i));
        // v is deliberately simple and not of unit length: its squared norm is about 2^18 / 40000,
        // or 6.6. The reference below therefore never assumes a normalised vector.
        v[i] = std::cos(double(i)) / 200;
        w[i] = 1.0 + double(i % 7);
    }
    double alpha1, beta1, alpha2, beta2;
    // The kernel updates its vector in place, so each run gets a copy and w stays intact for the
    // reference.
    std::vector<double> w1 = w, w2 = w;
    k::lanczos_update<double>(size, prev.data(), v.data(), w1.data(), 0.5, alpha1, beta1, 1);
    k::lanczos_update<double>(size, prev.data(), v.data(), w2.data(), 0.5, alpha2, beta2, 7);
    // Exact equality, not a tolerance: the thread count must change neither the two scalars nor
    // any entry of the vector.
    CHECK(alpha1 == alpha2 && beta1 == beta2 && w1 == w2);
    double dot = 0, norm = 0;
    for (size_t i = 0; i < size; ++i) dot += v[i] * w[i];
    // alpha is the dot product of v with the untouched w, taken before prev is subtracted. beta is
    // the norm of w - alpha * v - 0.5 * prev, where 0.5 is the factor passed in.
    for (size_t i = 0; i < size; ++i) norm += std::pow(w[i] - dot * v[i] - 0.5 * prev[i], 2);
    CHECK(std::abs(alpha1 - dot) < 1e-9 * std::abs(dot) && std::abs(beta1 - std::sqrt(norm)) < 1e-9 * beta1);
}

}  // namespace

// Each test seeds its own generator, so their order does not affect the data, and a failure in one
// does not stop the next.
int main() {
    test_apply_and_expectation();
    test_real_apply();
    test_apply_sign_kinds();
    test_csr_two_passes();
    test_commutation();
    test_lanczos_steps();
    std::printf("state kernels: %d checks passed, %d failed\n", passed, failed);
    // Returns 1 rather than the count, because an exit status keeps only its low 8 bits on POSIX
    // systems and 256 failures would read as success.
    return failed ? 1 : 0;
}
