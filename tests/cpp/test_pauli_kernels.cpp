// tests/cpp/test_pauli_kernels.cpp: the Pauli matrix kernels against explicit Kronecker products of the
// 2x2 Pauli matrices, summed the way numpy does. `test_pauli_kernels bench [threads]` prints timings.
#include "tolva/core/wrappers/observable/pauli_kernels.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace k = tolva::kernels;
using k::Complex;
using k::Status;

namespace {

int checks_failed = 0;
int checks_passed = 0;
std::string context;  // which case is running, printed with a failure

#define CHECK(cond)                                                                                   \
    do {                                                                                              \
        if (cond) {                                                                                   \
            ++checks_passed;                                                                          \
        } else {                                                                                      \
            ++checks_failed;                                                                          \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond,       \
                         context.c_str());                                                            \
        }                                                                                             \
    } while (0)

// ---------------------------------------------------------------------------------------------------
// Reference: literal Kronecker products, no bit masks.

/// numpy's complex128 product: the textbook formula, no special cases.
Complex np_mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

struct Matrix {
    size_t dim = 0;
    std::vector<Complex> v;  // row-major
    Complex& at(size_t r, size_t c) { return v[r * dim + c]; }
    Complex at(size_t r, size_t c) const { return v[r * dim + c]; }
};

Matrix pauli(char letter) {
    const Complex i(0, 1);
    switch (letter) {
        case 'I': return {2, {1, 0, 0, 1}};
        case 'X': return {2, {0, 1, 1, 0}};
        case 'Y': return {2, {0, -i, i, 0}};
        default: return {2, {1, 0, 0, -1}};
    }
}

Matrix kron(const Matrix& a, const Matrix& b) {
    Matrix out{a.dim * b.dim, std::vector<Complex>(a.dim * b.dim * a.dim * b.dim)};
    for (size_t i = 0; i < a.dim; ++i)
        for (size_t j = 0; j < a.dim; ++j)
            for (size_t p = 0; p < b.dim; ++p)
                for (size_t q = 0; q < b.dim; ++q)
                    out.at(i * b.dim + p, j * b.dim + q) = np_mul(a.at(i, j), b.at(p, q));
    return out;
}

/// A term as the user writes it: letters[q] acts on qubit q.
struct Letters {
    std::string letters;
    Complex coeff;
};

Matrix string_matrix(const std::string& letters) {
    Matrix m{1, {1}};
    for (char c : letters) m = kron(m, pauli(c));  // qubit 0 is the leftmost factor
    return m;
}

/// M = constant * eye; M += coeff * kron(...) for each term in order.
Matrix reference_dense(unsigned n, Complex constant, const std::vector<Letters>& terms) {
    const size_t dim = size_t(1) << n;
    Matrix m{dim, std::vector<Complex>(dim * dim)};
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c) m.at(r, c) = np_mul(Complex(r == c ? 1 : 0), constant);
    for (const Letters& t : terms) {
        const Matrix p = string_matrix(t.letters);
        for (size_t e = 0; e < m.v.size(); ++e) m.v[e] += np_mul(t.coeff, p.v[e]);
    }
    return m;
}

template <class Index>
struct Csr {
    std::vector<Index> indptr, indices;
    std::vector<Complex> data;
};

/// scipy's sum: the dense values, without the entries that are exactly zero.
template <class Index>
Csr<Index> reference_csr(const Matrix& m) {
    Csr<Index> out;
    out.indptr.push_back(0);
    for (size_t r = 0; r < m.dim; ++r) {
        for (size_t c = 0; c < m.dim; ++c)
            if (m.at(r, c) != Complex(0, 0)) {
                out.indices.push_back(Index(c));
                out.data.push_back(m.at(r, c));
            }
        out.indptr.push_back(Index(out.indices.size()));
    }
    return out;
}

/// The glue's conversion: qubit q is bit n-1-q; X sets x, Z sets z, Y both.
k::PauliTerm term_masks(unsigned n, const Letters& t) {
    k::PauliTerm out{0, 0, t.coeff};
    for (unsigned q = 0; q < t.letters.size(); ++q) {
        const uint64_t bit = uint64_t(1) << (n - 1 - q);
        const char c = t.letters[q];
        if (c == 'X' || c == 'Y') out.x_mask |= bit;
        if (c == 'Z' || c == 'Y') out.z_mask |= bit;
    }
    return out;
}

std::vector<k::PauliTerm> to_masks(unsigned n, const std::vector<Letters>& terms) {
    std::vector<k::PauliTerm> out;
    for (const Letters& t : terms) out.push_back(term_masks(n, t));
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Running the kernels.

std::vector<Complex> run_dense(unsigned n, Complex constant, const k::GroupedTerms& g, unsigned threads) {
    const size_t dim = size_t(1) << n;
    // Poisoned, to show the kernel writes every entry itself.
    std::vector<Complex> out(dim * dim, Complex(std::nan(""), 7.0));
    CHECK(k::build_dense(n, constant, g, out.data(), threads, 1) == Status::ok);
    return out;
}

/// exact_capacity: size the buffers with count_csr_nonzeros (the two-pass path), else with the bound.
template <class Index>
Csr<Index> run_csr(unsigned n, Complex constant, const k::GroupedTerms& g, unsigned threads,
                   bool exact_capacity) {
    const uint64_t bound = k::csr_max_nonzeros(n, constant, g);
    const k::CsrResult counted = k::count_csr_nonzeros(n, constant, g, threads, 1);
    CHECK(counted.status == Status::ok);
    const uint64_t capacity = exact_capacity ? counted.nnz : bound;
    Csr<Index> out;
    out.indptr.assign((size_t(1) << n) + 1, Index(-5));
    out.indices.assign(capacity, Index(-5));
    out.data.assign(capacity, Complex(std::nan(""), 7.0));
    const k::CsrResult res = k::build_csr<Index>(n, constant, g, out.indptr.data(), out.indices.data(),
                                                 out.data.data(), capacity, threads, 1);
    CHECK(res.status == Status::ok);
    CHECK(res.nnz == counted.nnz);
    out.indices.resize(res.nnz);
    out.data.resize(res.nnz);
    return out;
}

/// Exact comparison (== on doubles, so a signed zero matches either zero).
bool same_values(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

template <class Index>
bool same_csr(const Csr<Index>& a, const Csr<Index>& b) {
    return a.indptr == b.indptr && a.indices == b.indices && same_values(a.data, b.data);
}

/// Every kernel, every thread count, both capacity modes and index types, against the reference.
void check_against_reference(unsigned n, Complex constant, const std::vector<Letters>& terms) {
    const Matrix ref = reference_dense(n, constant, terms);
    const Csr<int32_t> ref32 = reference_csr<int32_t>(ref);
    const Csr<int64_t> ref64 = reference_csr<int64_t>(ref);
    const k::GroupedTerms g = k::group_by_x_mask(to_masks(n, terms));
    const std::string base = context;
    for (unsigned threads : {1u, 2u, 3u, 7u}) {
        context = base + " threads=" + std::to_string(threads);
        CHECK(same_values(run_dense(n, constant, g, threads), ref.v));
        CHECK(same_csr(run_csr<int32_t>(n, constant, g, threads, false), ref32));
        CHECK(same_csr(run_csr<int32_t>(n, constant, g, threads, true), ref32));
        CHECK(same_csr(run_csr<int64_t>(n, constant, g, threads, false), ref64));
        CHECK(k::count_csr_nonzeros(n, constant, g, threads, 1).nnz == ref32.indices.size());
    }
    context = base;
}

// ---------------------------------------------------------------------------------------------------
// Cases.

const Complex i1(0, 1);

void test_convention_single_strings() {
    // Hand-written matrices: qubit 0 is the leftmost factor, Y = [[0, -i], [i, 0]].
    struct Case {
        const char* letters;
        std::vector<Complex> matrix;
    } cases[] = {
        {"XI", {0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0}},
        {"IY", {0, -i1, 0, 0, i1, 0, 0, 0, 0, 0, 0, -i1, 0, 0, i1, 0}},
        {"ZY", {0, -i1, 0, 0, i1, 0, 0, 0, 0, 0, 0, i1, 0, 0, -i1, 0}},
    };
    for (const Case& c : cases) {
        context = std::string("convention ") + c.letters;
        const k::GroupedTerms g = k::group_by_x_mask(to_masks(2, std::vector<Letters>{{c.letters, 1.0}}));
        CHECK(same_values(run_dense(2, 0.0, g, 1), c.matrix));
        CHECK(same_values(reference_dense(2, 0.0, {{c.letters, 1.0}}).v, c.matrix));
    }

    // The rule the kernels rely on, checked on the Kronecker products themselves: row r has a single
    // non-zero, at r ^ x, equal to coeff * (-i)^ny * (-1)^popcount(r & z).
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        const unsigned n = 1 + unsigned(rng() % 4);
        std::string letters;
        for (unsigned q = 0; q < n; ++q) letters += "IXYZ"[rng() % 4];
        context = "row rule " + letters;
        const Complex coeff(double(int(rng() % 9) - 4), double(int(rng() % 9) - 4) / 4);
        const k::PauliTerm t = term_masks(n, {letters, coeff});
        const Matrix m = reference_dense(n, 0.0, {{letters, coeff}});
        const int ny = __builtin_popcountll(t.x_mask & t.z_mask);
        Complex phase = 1;
        for (int y = 0; y < ny; ++y) phase *= -i1;
        bool ok = true;
        for (size_t r = 0; r < m.dim; ++r)
            for (size_t c = 0; c < m.dim; ++c) {
                const double sign = __builtin_parityll(r & t.z_mask) ? -1 : 1;
                const Complex want = c == (r ^ t.x_mask) ? coeff * phase * sign : Complex(0);
                ok = ok && m.at(r, c) == want;
            }
        CHECK(ok);
    }
}

void test_fixed_cases() {
    struct Case {
        const char* name;
        unsigned n;
        Complex constant;
        std::vector<Letters> terms;
    };
    const std::vector<Case> cases = {
        {"constant only", 3, Complex(0.5, -2), {}},
        {"nothing at all", 2, 0.0, {}},
        {"zero register", 0, 1.5, {{"", 2.0}, {"", Complex(0, 1)}}},
        {"one qubit, every letter", 1, 0.25, {{"X", 1.0}, {"Y", 2.0}, {"Z", Complex(0, 3)}, {"I", -1}}},
        // The diagonal cancels exactly: the constant against an identity term.
        {"constant cancelled", 2, 1.5, {{"II", -1.5}, {"XZ", 1.0}}},
        // XX + YY cancels on rows 00 and 11 only: part of a group drops out.
        {"XX + YY", 2, 0.0, {{"XX", 1.0}, {"YY", 1.0}}},
        {"XX - YY", 3, 0.0, {{"XXI", 0.5}, {"YYI", -0.5}, {"IIZ", 0.0}}},
        // Everything cancels: the CSR matrix is empty.
        {"all cancel",
         3,
         0.0,
         {{"XYZ", Complex(1, 2)}, {"ZZI", 3.0}, {"XYZ", Complex(-1, -2)}, {"ZZI", -3.0}}},
        // Duplicates re-added after cancelling: the entry comes back.
        {"cancel then return", 2, 0.0, {{"YX", 1.0}, {"YX", -1.0}, {"ZI", 4.0}, {"YX", 0.5}}},
        // A constant of -0.0 is zero too: the diagonal stays empty.
        {"negative zero constant", 2, Complex(-0.0, -0.0), {{"XI", 1.0}, {"IZ", Complex(-0.0, 0.0)}}},
        // Zero coefficients store nothing, as scipy drops explicit zeros.
        {"zero coefficients", 2, 0.0, {{"XY", 0.0}, {"ZZ", Complex(0, 0)}, {"IX", 1.0}}},
        // Term order matters for rounding: 1e16 + 1 - 1e16 is 0 in this order, 1 in another.
        {"rounding order", 1, 1e16, {{"I", 1.0}, {"I", -1e16}, {"X", 1e16}, {"X", 1.0}, {"X", -1e16}}},
        {"chain", 4, 0.0, {{"ZZII", 1}, {"IZZI", 1}, {"IIZZ", 1}, {"XIII", -1}, {"IXII", -1},
                           {"IIXI", -1}, {"IIIX", -1}}},
    };
    for (const Case& c : cases) {
        context = c.name;
        check_against_reference(c.n, c.constant, c.terms);
    }
}

/// Random observables: mixed coefficient kinds, identity terms, duplicates and negated repeats (exact
/// cancellation), letters drawn so that x-masks arrive in no particular order.
void test_random_cases() {
    std::mt19937_64 rng(2024);
    auto coefficient = [&](int kind) -> Complex {
        std::uniform_real_distribution<double> u(-1, 1);
        switch (kind) {
            case 0: return double(int(rng() % 7) - 3);                               // integers
            case 1: return std::ldexp(1.0, int(rng() % 9) - 4) * (rng() % 2 ? 1 : -1);  // powers of two
            case 2: return u(rng);                                                    // real
            default: return Complex(u(rng), u(rng));                                  // complex
        }
    };
    // Mostly small registers; from n = 9 on, rows are split into several column buckets (RowOrder).
    for (int trial = 0; trial < 124; ++trial) {
        const unsigned n = trial < 110   ? 1 + unsigned(trial % 5)
                           : trial < 120 ? 6 + unsigned(trial % 3)
                                         : 9 + unsigned(trial % 2);
        const int kind = trial % 5;  // 4: every kind mixed
        const size_t count = 1 + rng() % (n <= 5 ? 24 : n <= 8 ? 60 : 16);
        std::vector<Letters> terms;
        for (size_t t = 0; t < count; ++t) {
            const unsigned pick = unsigned(rng() % 10);
            const Complex c = coefficient(kind == 4 ? int(rng() % 4) : kind);
            if (pick == 0 && !terms.empty()) {  // negated repeat of an earlier term
                const Letters& old = terms[rng() % terms.size()];
                terms.push_back({old.letters, -old.coeff});
            } else if (pick == 1 && !terms.empty()) {  // same operator, new coefficient
                terms.push_back({terms[rng() % terms.size()].letters, c});
            } else if (pick == 2) {  // identity term
                terms.push_back({std::string(n, 'I'), c});
            } else {
                std::string letters;
                for (unsigned q = 0; q < n; ++q) letters += "IXYZ"[rng() % 4];
                terms.push_back({letters, c});
            }
        }
        const Complex constant = trial % 3 == 0 ? Complex(0) : coefficient(kind == 4 ? 3 : kind);
        context = "random trial " + std::to_string(trial) + " n=" + std::to_string(n);
        check_against_reference(n, constant, terms);
    }
}

void test_grouping_invariants() {
    context = "grouping";
    const std::vector<k::PauliTerm> terms = {
        {0b101, 0b001, 1.0}, {0b010, 0b010, 2.0}, {0b101, 0b100, 3.0}, {0b000, 0b011, 4.0},
        {0b010, 0b000, 5.0}, {0b101, 0b000, 6.0},
    };
    const k::GroupedTerms g = k::group_by_x_mask(terms);
    CHECK((g.x_masks == std::vector<uint64_t>{0b000, 0b010, 0b101}));
    CHECK((g.starts == std::vector<size_t>{0, 1, 3, 6}));
    // Input order kept inside a group, one (-i) folded in per Y (x & z bit).
    CHECK((g.z_masks == std::vector<uint64_t>{0b011, 0b010, 0b000, 0b001, 0b100, 0b000}));
    CHECK(same_values(g.coeffs, {4.0, Complex(0, -2), 5.0, Complex(0, -1), Complex(0, -3), 6.0}));
    CHECK(g.used_bits == 0b111 && g.all_finite);

    // The diagonal group exists without diagonal terms, and with no terms at all.
    const k::GroupedTerms empty = k::group_by_x_mask({});
    CHECK(empty.groups() == 1 && empty.terms() == 0 && empty.x_masks[0] == 0);

    const double inf = std::numeric_limits<double>::infinity();
    CHECK(!k::group_by_x_mask({{1, 0, Complex(1, inf)}}).all_finite);
    CHECK(!k::group_by_x_mask({{0, 0, Complex(std::nan(""), 0)}}).all_finite);
}

/// Bigger registers: every thread count gives the same bytes, in both capacity modes.
void test_thread_counts_agree() {
    std::mt19937_64 rng(7);
    for (unsigned n : {9u, 10u}) {
        std::vector<k::PauliTerm> terms;
        for (int t = 0; t < 150; ++t) {
            // Few distinct x-masks, so groups hold several terms.
            const uint64_t x = (rng() % 12) * 0x2b % (uint64_t(1) << n);
            const double c = std::ldexp(1.0, int(rng() % 4)) * (rng() % 2 ? 1 : -1);
            terms.push_back({x, rng() % (uint64_t(1) << n), c});
        }
        // X0 X1 + Y0 Y1 on the last two qubits, alone in their group: zero on half the rows.
        terms.push_back({0b11, 0b00, 1.0});
        terms.push_back({0b11, 0b11, 1.0});
        const k::GroupedTerms g = k::group_by_x_mask(terms);
        context = "threads agree n=" + std::to_string(n);
        const std::vector<Complex> dense1 = run_dense(n, 0.5, g, 1);
        const Csr<int32_t> csr1 = run_csr<int32_t>(n, 0.5, g, 1, false);
        CHECK(csr1.indices.size() < k::csr_max_nonzeros(n, 0.5, g));  // some entries did cancel
        for (unsigned threads : {2u, 3u, 7u, 16u}) {
            CHECK(run_dense(n, 0.5, g, threads) == dense1);
            CHECK(same_csr(run_csr<int32_t>(n, 0.5, g, threads, false), csr1));
            CHECK(same_csr(run_csr<int32_t>(n, 0.5, g, threads, true), csr1));
        }
    }
}

void test_limits_and_refusals() {
    context = "limits";
    constexpr size_t size_max = std::numeric_limits<size_t>::max();
    CHECK(k::dense_bytes(0) == 16 && k::dense_bytes(1) == 64 && k::dense_bytes(12) == (size_t(1) << 28));
    CHECK(k::dense_bytes(29) == (size_t(1) << 62));
    CHECK(k::dense_bytes(30) == size_max && k::dense_bytes(63) == size_max);
    CHECK(k::dense_bytes(4000) == size_max);
    CHECK(k::dimension(62) == (uint64_t(1) << 62) && k::dimension(63) == 0);

    const k::GroupedTerms wide = k::group_by_x_mask(
        {{uint64_t(1) << 61, 0, 1.0}, {uint64_t(1) << 60, 0, 1.0}, {uint64_t(3) << 60, 0, 1.0}});
    CHECK(k::csr_max_nonzeros(61, 1.0, wide) == (uint64_t(1) << 63));
    CHECK(k::csr_max_nonzeros(62, 1.0, wide) == std::numeric_limits<uint64_t>::max());
    CHECK(k::csr_max_nonzeros(63, 1.0, wide) == std::numeric_limits<uint64_t>::max());
    // The diagonal group without terms stores only a non-zero constant.
    CHECK(k::csr_max_nonzeros(61, 0.0, wide) == (uint64_t(3) << 61));
    CHECK(k::csr_max_nonzeros(61, Complex(0, -0.0), wide) == (uint64_t(3) << 61));

    CHECK(k::index_fits<int32_t>(30, 0) && !k::index_fits<int32_t>(31, 0));
    CHECK(k::index_fits<int32_t>(3, 2147483647) && !k::index_fits<int32_t>(3, 2147483648u));
    CHECK(k::index_fits<int64_t>(62, uint64_t(1) << 62) && !k::index_fits<int64_t>(63, 0));
    CHECK(k::csr_bytes<int32_t>(2, 10) == 5 * 4 + 10 * 4 + 10 * 16);
    CHECK(k::csr_bytes<int64_t>(62, uint64_t(1) << 62) == size_max);

    // Refusals come before any write, so null buffers are fine.
    const k::GroupedTerms g = k::group_by_x_mask({{0b100, 0b001, 1.0}});
    CHECK(k::build_dense(2, 0.0, g, nullptr, 4) == Status::mask_out_of_range);
    CHECK(k::build_csr<int64_t>(2, 0.0, g, nullptr, nullptr, nullptr, 100, 4).status ==
          Status::mask_out_of_range);
    CHECK(k::count_csr_nonzeros(2, 0.0, g).status == Status::mask_out_of_range);
    const k::GroupedTerms z_only = k::group_by_x_mask({{0, 0b1000, 1.0}});
    CHECK(k::build_dense(3, 0.0, z_only, nullptr) == Status::mask_out_of_range);
    CHECK(k::build_dense(30, 0.0, g, nullptr) == Status::too_many_qubits);
    CHECK(k::build_csr<int64_t>(63, 0.0, g, nullptr, nullptr, nullptr, 0).status ==
          Status::too_many_qubits);
    CHECK(k::count_csr_nonzeros(63, 0.0, g).status == Status::too_many_qubits);
    CHECK(k::build_csr<int32_t>(31, 0.0, g, nullptr, nullptr, nullptr, 0).status ==
          Status::index_overflow);

    // A buffer smaller than the matrix: refused with the size it needs.
    const k::GroupedTerms h = k::group_by_x_mask(to_masks(3, {{"XYZ", 1.0}, {"ZII", 2.0}}));
    std::vector<int32_t> indptr(9), indices(16);
    std::vector<Complex> data(16);
    const k::CsrResult small =
        k::build_csr<int32_t>(3, 0.0, h, indptr.data(), indices.data(), data.data(), 15);
    CHECK(small.status == Status::capacity_too_small && small.nnz == 16);
    const k::CsrResult enough =
        k::build_csr<int32_t>(3, 0.0, h, indptr.data(), indices.data(), data.data(), 16);
    CHECK(enough.status == Status::ok && enough.nnz == 16);
}

// ---------------------------------------------------------------------------------------------------
// Benchmark mode.

double seconds_best_of(int runs, const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

/// A fresh, untouched buffer per run, allocated as numpy allocates an array (np.empty): malloc, and on
/// Linux madvise(MADV_HUGEPAGE) from 4 MiB on. Its page faults are part of the glue's cost, so they are
/// timed.
struct Buffer {
    void* p;
    explicit Buffer(size_t bytes)
        : p(bytes <= size_t(std::numeric_limits<std::ptrdiff_t>::max()) ? std::malloc(bytes ? bytes : 1)
                                                                         : nullptr) {
        if (!p) throw std::bad_alloc();
#ifdef __linux__
        const size_t page = 4096, start = (page - uintptr_t(p) % page) % page;
        if (bytes >= (size_t(1) << 22)) madvise(static_cast<char*>(p) + start, bytes - start, MADV_HUGEPAGE);
#endif
    }
    ~Buffer() { std::free(p); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    template <class T>
    T* as() const {
        return static_cast<T*>(p);
    }
};

void bench_csr(const char* name, unsigned n, const std::vector<k::PauliTerm>& terms, unsigned threads) {
    const double t_group = seconds_best_of(3, [&] { k::group_by_x_mask(terms); });
    const k::GroupedTerms g = k::group_by_x_mask(terms);
    const uint64_t bound = k::csr_max_nonzeros(n, 0.0, g);
    const size_t indptr_bytes = ((size_t(1) << n) + 1) * sizeof(int32_t);
    std::printf("%s: n=%u terms=%zu groups=%zu, grouping %.2f ms\n", name, n, terms.size(), g.groups(),
                1e3 * t_group);
    for (unsigned t : {1u, threads}) {
        uint64_t nnz = 0;
        // Buffers of the upper bound: a single pass (plus moves if sums cancel and threads > 1).
        const double one_pass = seconds_best_of(3, [&] {
            Buffer indptr(indptr_bytes), indices(bound * sizeof(int32_t)), data(bound * sizeof(Complex));
            nnz = k::build_csr<int32_t>(n, 0.0, g, indptr.as<int32_t>(), indices.as<int32_t>(),
                                        data.as<Complex>(), bound, t)
                      .nnz;
        });
        // Exact buffers: count, then fill.
        const double two_pass = seconds_best_of(3, [&] {
            const uint64_t exact = k::count_csr_nonzeros(n, 0.0, g, t).nnz;
            Buffer indptr(indptr_bytes), indices(exact * sizeof(int32_t)), data(exact * sizeof(Complex));
            k::build_csr<int32_t>(n, 0.0, g, indptr.as<int32_t>(), indices.as<int32_t>(), data.as<Complex>(),
                                  exact, t);
        });
        std::printf("  threads=%-2u nnz=%llu (bound %llu)  csr, bound-sized buffers %8.2f ms"
                    "  count + exact buffers %8.2f ms\n",
                    t, (unsigned long long)nnz, (unsigned long long)bound, 1e3 * one_pass, 1e3 * two_pass);
    }
}

void bench_dense(const char* name, unsigned n, const std::vector<k::PauliTerm>& terms, unsigned threads) {
    const k::GroupedTerms g = k::group_by_x_mask(terms);
    std::printf("%s: n=%u terms=%zu groups=%zu\n", name, n, terms.size(), g.groups());
    for (unsigned t : {1u, threads}) {
        const double secs = seconds_best_of(3, [&] {
            Buffer out(k::dense_bytes(n));
            k::build_dense(n, 0.0, g, out.as<Complex>(), t);
        });
        std::printf("  threads=%-2u dense %8.2f ms\n", t, 1e3 * secs);
    }
}

std::vector<k::PauliTerm> random_terms(unsigned n, size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<k::PauliTerm> out;
    for (size_t t = 0; t < count; ++t) {
        std::string letters;
        for (unsigned q = 0; q < n; ++q) letters += "IXYZ"[rng() % 4];
        out.push_back(term_masks(n, {letters, Complex(normal(rng), normal(rng))}));
    }
    return out;
}

int bench(unsigned threads) {
    bench_csr("random Pauli strings, sparse", 16, random_terms(16, 1000, 1), threads);
    bench_dense("random Pauli strings, dense", 12, random_terms(12, 1000, 2), threads);
    const unsigned n = 20;
    std::vector<k::PauliTerm> chain, heisenberg;
    for (unsigned q = 0; q + 1 < n; ++q) chain.push_back({0, uint64_t(3) << (n - 2 - q), 1.0});
    for (unsigned q = 0; q < n; ++q) chain.push_back({uint64_t(1) << (n - 1 - q), 0, -1.0});
    bench_csr("chain sum Z_i Z_i+1 + X_i, sparse", n, chain, threads);
    // XX + YY cancel on half the rows of each pair: the case where dropped zeros move entries.
    for (unsigned q = 0; q + 1 < n; ++q) {
        const uint64_t pair = uint64_t(3) << (n - 2 - q);
        heisenberg.insert(heisenberg.end(), {{pair, 0, 1.0}, {pair, pair, 1.0}, {0, pair, 1.0}});
    }
    bench_csr("Heisenberg chain XX + YY + ZZ, sparse", n, heisenberg, threads);
    return 0;
}

/// The signed zeros of numpy's sum: -1 * I + (-1) * Z on one qubit has -0 + 0i off its diagonal (both
/// addends' real parts are -0 there); with a positive constant, or a term whose part is +0, they are +0.
void test_literal_zero_signs() {
    const auto off_diagonal = [](Complex constant, std::vector<k::PauliTerm> terms, unsigned threads) {
        std::vector<Complex> out(4);
        const k::GroupedTerms g = k::group_by_x_mask(terms);
        CHECK(k::build_dense(1, constant, g, out.data(), threads) == Status::ok);
        k::literal_zero_signs(1, constant, terms, out.data(), threads);
        return std::make_pair(std::signbit(out[1].real()), std::signbit(out[1].imag()));
    };
    for (unsigned threads : {1u, 3u}) {
        CHECK((off_diagonal(-1.0, {{0, 1, -1.0}}, threads) == std::make_pair(true, false)));
        CHECK((off_diagonal(1.0, {{0, 1, -1.0}}, threads) == std::make_pair(false, false)));
        CHECK((off_diagonal(-1.0, {{0, 1, -1.0}, {0, 1, 2.0}}, threads) == std::make_pair(false, false)));
        // (-1 - 1i) * 0: both parts -0 need both signs set; the term -1 * Z gives a real -0 and an imaginary +0.
        CHECK((off_diagonal(Complex(-1.0, -1.0), {{0, 1, -1.0}}, threads) == std::make_pair(false, false)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "bench") {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        return bench(argc >= 3 ? unsigned(std::atoi(argv[2])) : hw);
    }
    test_convention_single_strings();
    test_fixed_cases();
    test_random_cases();
    test_grouping_invariants();
    test_thread_counts_agree();
    test_limits_and_refusals();
    test_literal_zero_signs();
    std::printf("test_pauli_kernels: %d passed, %d failed\n", checks_passed, checks_failed);
    return checks_failed == 0 ? 0 : 1;
}
