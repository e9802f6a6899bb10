// src/tolva/linalg/_kernels.cpp: module tolva.linalg._kernels, the binding of the kernels in
// state_kernels.hpp. It reads observables and terms through their public attributes (op, qbits, coeff,
// constant_coeff) into plain C++ data, checks every buffer it is handed, and runs the kernels with the
// GIL released. Argument checks with user-facing messages live in the Python glue (__init__.py); the
// checks here keep the kernels in bounds whatever they are called with.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "evolution_kernels.hpp"
#include "sector_kernels.hpp"
#include "state_kernels.hpp"

namespace py = pybind11;
namespace k = tolva::kernels;
using k::Complex;

namespace {

// ---------------------------------------------------------------------------------------------------
// Reading terms.

/// The letters of one term: (qubit, letter) with letter 'X', 'Y' or 'Z', sorted by qubit, one per
/// qubit (a later letter on the same qubit replaces an earlier one, as the term's matrix does).
struct TermLetters {
    // Identity letters are never stored, so an empty list means the term is a multiple of the
    // identity.
    std::vector<std::pair<int64_t, char>> letters;
};

// Used for error messages only. It calls str() on the caller's objects, so it needs the GIL and
// may itself raise.
std::string term_text(py::handle op, py::handle qbits) {
    return std::string(py::str(op)) + " on " + std::string(py::str(qbits));
}

/// Reads op and qbits of a term. Qubits must lie in [0, size); with wrap, [-size, size) is accepted
/// and negative ones count from the end, as the observable's matrix indexes them.
TermLetters read_letters(py::handle term, const py::str& op_name, const py::str& qbits_name, int64_t size,
                         bool wrap) {
    // Both attributes are held as owned references, because reading them and converting the qubits
    // can run arbitrary Python code that might drop the term's own references.
    py::object op = term.attr(op_name);
    py::object qbits = term.attr(qbits_name);
    if (!PyUnicode_Check(op.ptr())) throw py::type_error("a term's op must be a str, got " + std::string(py::repr(op)));
    // An owned tuple copy of the qubits: nothing borrowed is held while Python code may run.
    py::object qubit_tuple = py::reinterpret_steal<py::object>(PySequence_Tuple(qbits.ptr()));
    if (!qubit_tuple) throw py::error_already_set();
    py::tuple qubits = py::reinterpret_borrow<py::tuple>(qubit_tuple);
    const std::u32string letters = op.cast<std::u32string>();
    // If op and qbits differ in length, only the common prefix is read: "XYZ" on two qubits gives
    // the letters X and Y. No length error is raised here.
    const size_t pairs = std::min(letters.size(), size_t(qubits.size()));
    // Keyed by the final, non-negative qubit, so the result comes out sorted and -1 and size - 1
    // count as the same qubit.
    std::map<int64_t, char> by_qubit;
    for (size_t j = 0; j < pairs; ++j) {
        const char32_t c = letters[j];
        if (c != U'I' && c != U'X' && c != U'Y' && c != U'Z')
            throw py::value_error("the term " + term_text(op, qbits) +
                                  " has a letter outside I, X, Y, Z; only Pauli strings are supported");
        // PyNumber_Index accepts ints and integer-like objects such as numpy integers, but raises
        // TypeError for a float instead of truncating it.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(qubits[j]).ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        long long q = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // -1 is both a valid qubit under wrap and the error value of the conversion, so only a
        // pending Python exception tells the two apart.
        if (q == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int too large for long long sets overflow and is refused with the rest. For size = 4
        // the accepted range is -4 to 3 with wrap and 0 to 3 without, and at size 0 nothing
        // passes.
        if (overflow || q >= size || q < (wrap ? -size : 0))
            throw py::value_error("the term " + term_text(op, qbits) + " acts on qubit " + std::string(py::str(index)) +
                                  ", outside a register of " + std::to_string(size) + " qubits");
        // Runs only after the range test, so the sum lies in 0 to size - 1: with size = 4, qubit
        // -1 becomes 3.
        if (q < 0) q += size;
        if (c == U'I')
            by_qubit.erase(q);
        else
            by_qubit[q] = char(c);
    }
    return {std::vector<std::pair<int64_t, char>>(by_qubit.begin(), by_qubit.end())};
}

/// A coefficient as a complex double. `plain` is cleared unless it is one of the values the
/// observable's own matrix kernels take exactly (float, complex, int up to 2^53, finite), so that
/// matrix() knows when its kernels give to_matrix's very bits.
Complex read_number(py::handle value, bool& plain) {
    // The flag is gathered across calls: `plain` is only ever and-ed, so one value that is not
    // plain clears it for the whole observable. The caller has to set it to true before the first
    // call.
    PyObject* v = value.ptr();
    bool this_plain = false;
    if (PyFloat_Check(v) || PyComplex_Check(v)) {
        // The exact check leaves out bool, which is a subclass of int. True is therefore still
        // read as 1.0 but clears `plain`.
        this_plain = true;
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Up to 2^53 in magnitude every int has an exact double. 2^53 + 1 has none, so it is still
        // converted if possible but is no longer plain.
        this_plain = !overflow && i <= (1LL << 53) && i >= -(1LL << 53);
    }
    const Py_complex c = PyComplex_AsCComplex(v);
    // -1.0 is a legitimate real part as well as the error value, hence the second test. A
    // TypeError is replaced by a message naming the coefficient, while other errors, such as the
    // overflow of a huge int, pass through unchanged.
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error("the coefficient " + std::string(py::repr(value)) + " is not a number");
        }
        throw py::error_already_set();
    }
    const Complex out{c.real, c.imag};
    plain = plain && this_plain && std::isfinite(out.real()) && std::isfinite(out.imag());
    return out;
}

// Works for any iterable. Reading the terms' attributes can run Python code that changes the
// caller's list, and a snapshot keeps the length and the items fixed during the loops that use it.
py::list term_list(py::handle terms) {
    py::object list = py::reinterpret_steal<py::object>(PySequence_List(terms.ptr()));  // an owned snapshot
    if (!list) throw py::error_already_set();
    return py::reinterpret_borrow<py::list>(list);
}

// ---------------------------------------------------------------------------------------------------
// Sizes.

size_t physical_memory() {
    // sysconf gives -1 when it cannot answer. SIZE_MAX is then returned, which no byte count
    // exceeds, so an unknown memory size does not block a build.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? size_t(pages) * size_t(page) : SIZE_MAX;
}

// Never returns. The MemoryError is set through the C API and then raised as error_already_set,
// which hands it to Python unchanged, so the GIL must be held.
void refuse_size(unsigned n, size_t bytes, const char* what) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "the %s matrix of a %u-qubit observable needs %.3g GB, more than this machine's memory", what, n,
                  double(bytes) / 1e9);
    PyErr_SetString(PyExc_MemoryError, message);
    throw py::error_already_set();
}

// Kernels report through a status while the GIL is released, and callers pass it here once the GIL
// is back. A status without its own case ends as a RuntimeError instead of being ignored.
void check_status(k::Status status) {
    switch (status) {
        case k::Status::ok: return;
        case k::Status::too_many_qubits: throw py::value_error("the register is too large for these kernels");
        case k::Status::mask_out_of_range: throw py::value_error("a term acts outside the register");
        default: throw std::runtime_error("kernel refused a checked input");
    }
}

/// The byte range a numpy array's elements span, for overlap tests.
std::pair<const char*, const char*> extent(const py::array& a) {
    const char* p = static_cast<const char*>(a.data());
    // Must come before the loop: an axis of length 0 would make shape - 1 negative and move a
    // bound the wrong way.
    if (a.size() == 0) return {p, p};
    const char* lo = p;
    const char* hi = p + a.itemsize();
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        // The distance from the first to the last element along this axis. It extends the low end
        // for a negative stride and the high end otherwise: three 8-byte items with stride -8 span
        // from p - 16 to p + 8.
        const py::ssize_t step = a.strides(d) * (a.shape(d) - 1);
        (step < 0 ? lo : hi) += step;
    }
    return {lo, hi};
}

/// numpy's own verdict: the data pointer and every stride are multiples of the dtype's alignment.
bool aligned(const py::array& a) { return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0; }

// The ranges are half open, so arrays that merely touch do not overlap. The test compares whole
// spans, so two interleaved strided views count as overlapping even when they share no element.
bool overlap(const py::array& a, const py::array& b) {
    const auto ea = extent(a), eb = extent(b);
    return ea.first < eb.second && eb.first < ea.second;
}

// ---------------------------------------------------------------------------------------------------
// An observable in the kernels' form.

class Operator {
  public:
    /// Reads `terms` (a sequence of terms: op, qbits, coeff) on a register of nbqbits qubits.
    Operator(py::handle terms, long nbqbits, py::handle constant) {
        // The range is tested on the long, before the conversion to unsigned. A negative count
        // would wrap to a huge one, and the masks below are single 64-bit words.
        if (nbqbits < 0 || nbqbits > long(k::max_qubits))
            throw py::value_error("an observable on " + std::to_string(nbqbits) +
                                  " qubits is beyond these kernels (at most " + std::to_string(k::max_qubits) + ")");
        n_ = unsigned(nbqbits);
        plain_ = true;
        // The constant goes through the same reader as the coefficients, so it counts towards
        // `plain` too.
        constant_ = read_number(constant, plain_);
        const py::str op_name("op"), qbits_name("qbits"), coeff_name("coeff");
        py::list items = term_list(terms);
        std::vector<k::PauliTerm> pauli;
        pauli.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            py::object term = items[i];
            // Negative qubits are accepted here and come back wrapped, so q lies in 0 to n - 1 for
            // the shift below.
            const TermLetters t = read_letters(term, op_name, qbits_name, nbqbits, true);
            k::PauliTerm p{0, 0, read_number(py::object(term.attr(coeff_name)), plain_)};
            for (const auto& [q, letter] : t.letters) {
                // Qubit 0 is the most significant bit of a row index. With n = 3, qubit 0 sets bit
                // 2 (value 4) and qubit 2 sets bit 0. For n = 0 no letter gets past read_letters,
                // so the shift count never goes negative.
                const uint64_t bit = uint64_t(1) << (n_ - 1 - unsigned(q));
                // X sets only the x mask, Z only the z mask, and Y passes both tests and sets
                // both.
                if (letter != 'Z') p.x_mask |= bit;
                if (letter != 'X') p.z_mask |= bit;
            }
            pauli.push_back(p);
        }
        set_terms(pauli);
    }

    unsigned nbqbits() const { return n_; }
    bool plain() const { return plain_; }
    // Looks at the terms as given, before equal strings are merged, so an infinite coefficient is
    // reported whatever the other terms are.
    bool finite() const { return g_.all_finite && std::isfinite(constant_.real()) && std::isfinite(constant_.imag()); }
    // Read by the sector operator, which runs its own kernels on the same grouped terms.
    const k::GroupedTerms& grouped() const { return g_; }
    // Filled only when real() is true, so callers must test that first, as SectorOperator does.
    const k::GroupedTerms& real_grouped() const { return real_g_; }
    const std::vector<double>& real_coeffs() const { return real_coeffs_; }
    Complex constant() const { return constant_; }
    bool real() const { return real_; }
    size_t terms() const { return g_.terms(); }
    // starts[1] == 0 means that the first group holds no terms. It is then left out, so that only
    // X masks that occur among the terms are counted.
    size_t groups() const { return g_.groups() - (g_.starts[1] == 0 ? 1 : 0); }

    /// H^dagger = conj(constant) + sum conj(c) P; in the folded form c' = c (-i)^#Y that is
    /// conj(c') (-1)^#Y.
    Operator adjoint() const {
        // Pauli strings are Hermitian, so conjugating the unfolded coefficients is enough.
        // Conjugating the folded ones would give the wrong sign for strings with an odd number of
        // Ys, as the folding factor is then imaginary.
        std::vector<k::PauliTerm> pauli = unfolded();
        for (k::PauliTerm& t : pauli) t.coeff = std::conj(t.coeff);
        Operator out(*this, std::conj(constant_));
        out.set_terms(pauli);
        return out;
    }

    /// (H + H^dagger) / 2 with equal strings merged, and the size of what was dropped: the largest
    /// imaginary part among the merged coefficients (constant included) and the largest modulus.
    py::tuple hermitian_part() const {
        // Merging has to come before the imaginary parts are measured and dropped: (1+2i) Z and
        // (3-2i) Z add up to 4 Z, which is already Hermitian and must report 0.
        std::vector<k::PauliTerm> merged = merge(unfolded());
        double largest_imag = std::abs(constant_.imag()), largest = std::abs(constant_);
        for (k::PauliTerm& t : merged) {
            largest_imag = std::max(largest_imag, std::abs(t.coeff.imag()));
            // Taken before the next line discards the imaginary part, so a caller can compare what
            // was dropped with the size of the operator itself.
            largest = std::max(largest, std::abs(t.coeff));
            t.coeff = {t.coeff.real(), 0.0};
        }
        Operator out(*this, Complex(constant_.real(), 0.0));
        out.set_terms(merged);
        return py::make_tuple(std::move(out), largest_imag, largest);
    }

    void apply(const py::array& state, py::array& out, unsigned threads) const {
        const py::ssize_t columns = check_block(state, "state");
        // check_block counts a vector as one column, so the dimensions are compared as well: a
        // state of shape (2^n,) and an out of shape (2^n, 1) are refused.
        if (check_block(out, "out") != columns || out.ndim() != state.ndim())
            throw py::value_error("out must have the shape of the state");
        if (!out.writeable()) throw py::value_error("out is read-only");
        // The kernel gets the two buffers as separate source and destination. An update in place
        // would overwrite amplitudes that other rows still need.
        if (overlap(state, out)) throw py::value_error("out must not share memory with the state");
        const bool complex_state = py::isinstance<py::array_t<Complex>>(state);
        // This only shows that both or neither are complex128. Two float32 arrays pass here and
        // are refused in the float64 branch below.
        if (complex_state != py::isinstance<py::array_t<Complex>>(out))
            throw py::type_error("state and out must both be complex128 or both float64");
        k::Status status;
        if (complex_state) {
            const Complex* src = static_cast<const Complex*>(state.data());
            Complex* dst = static_cast<Complex*>(out.mutable_data());
            py::gil_scoped_release release;
            // A real matrix: real entries times complex values, half the arithmetic of complex entries.
            if (real_)
                status = k::apply<Complex, double>(n_, real_constant_, real_g_, real_coeffs_.data(), src, dst,
                                                   size_t(columns), threads);
            else
                status = k::apply<Complex>(n_, constant_, g_, g_.coeffs.data(), src, dst, size_t(columns), threads);
        } else {
            // A complex matrix would give complex results, which a float64 out cannot hold. The
            // checks in this branch come before the GIL is released, because raising Python errors
            // is left to code that holds it.
            if (!real_) throw py::type_error("a float64 state needs an operator whose matrix is real");
            if (!py::isinstance<py::array_t<double>>(state) || !py::isinstance<py::array_t<double>>(out))
                throw py::type_error("state and out must both be complex128 or both float64");
            const double* src = static_cast<const double*>(state.data());
            double* dst = static_cast<double*>(out.mutable_data());
            py::gil_scoped_release release;
            status = k::apply<double>(n_, real_constant_, real_g_, real_coeffs_.data(), src, dst, size_t(columns),
                                      threads);
        }
        check_status(status);
    }

    /// <psi|H|psi> for each column psi of a complex128 block (any positive strides in whole elements).
    py::array_t<Complex> expectation(const py::array& state, unsigned threads) const {
        if (!py::isinstance<py::array_t<Complex>>(state)) throw py::type_error("the state must be complex128");
        if (state.ndim() != 1 && state.ndim() != 2) throw py::value_error("the state must be 1-D or 2-D");
        if (uint64_t(state.shape(0)) != k::dimension(n_)) throw py::value_error("the state has the wrong length");
        // A vector is treated as one column, so the result is a 1-D array in both cases, with
        // length 1 for a vector.
        const py::ssize_t columns = state.ndim() == 2 ? state.shape(1) : 1;
        const py::ssize_t item = py::ssize_t(sizeof(Complex));
        const py::ssize_t row_stride = state.strides(0), column_stride = state.ndim() == 2 ? state.strides(1) : item;
        // The strides are turned into element counts by division below, so they must be positive
        // multiples of 16 bytes. A reversed view, or a complex field inside a wider record of odd
        // size, is refused.
        if (row_stride <= 0 || column_stride <= 0 || row_stride % item || column_stride % item)
            throw py::value_error("the state's strides must be positive whole elements");
        if (!aligned(state)) throw py::value_error("the state is not aligned to its dtype");
        py::array_t<Complex> result(columns);
        Complex* values = result.mutable_data();
        const Complex* base = static_cast<const Complex*>(state.data());
        // Distance between consecutive rows, in elements. A C-ordered block of 3 columns has a row
        // stride of 48 bytes, so step = 3 and column c starts at base + c. A Fortran-ordered block
        // has step = 1.
        const size_t rows = size_t(k::dimension(n_)), step = size_t(row_stride / item);
        k::Status status = k::Status::ok;
        {
            py::gil_scoped_release release;
            std::vector<Complex> column;  // a strided column, read into one contiguous vector at a time
            // Stops at the first column whose status is not ok. check_status then raises, so a
            // partly filled result never reaches the caller.
            for (py::ssize_t c = 0; c < columns && status == k::Status::ok; ++c) {
                const Complex* psi = base + c * (column_stride / item);
                // The kernel takes a plain pointer and no stride. Contiguous columns are passed
                // where they lie; others are gathered into `column`, whose storage is reused from
                // one column to the next.
                if (step != 1) {
                    column.resize(rows);
                    for (size_t r = 0; r < rows; ++r) column[r] = psi[r * step];
                    psi = column.data();
                }
                if (real_)
                    status = k::expectation<double>(n_, real_constant_, real_g_, real_coeffs_.data(), psi, values[c],
                                                    threads);
                else
                    status = k::expectation<Complex>(n_, constant_, g_, g_.coeffs.data(), psi, values[c], threads);
            }
        }
        check_status(status);
        return result;
    }

    /// (data, indices, indptr) of the CSR matrix the observable's own kernels build, with the same index
    /// type, built on `threads` threads.
    py::tuple csr(unsigned threads) const {
        // The index type is chosen from a bound on the number of nonzeros, before anything is
        // counted, because the counting pass already writes an array of that type.
        if (k::index_fits<int32_t>(n_, k::csr_max_nonzeros(n_, constant_, g_))) return csr_with<int32_t>(threads);
        return csr_with<int64_t>(threads);
    }

    py::array_t<Complex> dense(unsigned threads) const {
        const size_t bytes = k::dense_bytes(n_);
        // SIZE_MAX is tested by itself because physical_memory can also return it when the size is
        // unknown, and the comparison would then let it through.
        if (bytes == SIZE_MAX || bytes > physical_memory()) refuse_size(n_, bytes, "dense");
        const py::ssize_t side = py::ssize_t(k::dimension(n_));
        py::array_t<Complex> out({side, side});
        Complex* data = out.mutable_data();
        k::Status status;
        {
            py::gil_scoped_release release;
            status = k::build_dense(n_, constant_, g_, data, threads);
            // Runs after the matrix is built and works on the same buffer. It takes in_order_
            // rather than g_, since grouping loses the order of the sum that decides the sign of a
            // zero.
            if (status == k::Status::ok) k::literal_zero_signs(n_, constant_, in_order_, data, threads);
        }
        check_status(status);
        return out;
    }

  private:
    // Copies only the register size and the plain flag. The term tables stay empty until set_terms
    // is called, so the new object must not be used before that.
    Operator(const Operator& other, Complex constant) : n_(other.n_), constant_(constant), plain_(other.plain_) {}

    /// Number of columns of a (2^n,) or (2^n, k) C-contiguous block.
    py::ssize_t check_block(const py::array& a, const char* name) const {
        // These are the preconditions of Operator::apply's kernels, which get only a pointer and a
        // column count and so assume 2^n rows stored row by row without gaps.
        if (a.ndim() != 1 && a.ndim() != 2) throw py::value_error(std::string(name) + " must be 1-D or 2-D");
        if (uint64_t(a.shape(0)) != k::dimension(n_)) throw py::value_error(std::string(name) + " has the wrong length");
        if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(name) + " must be C-contiguous");
        if (!aligned(a)) throw py::value_error(std::string(name) + " is not aligned to its dtype");
        return a.ndim() == 2 ? a.shape(1) : 1;
    }

    // Rebuilds plain terms with their original coefficients, in group order rather than the order
    // they were read in. Duplicate strings are not merged here.
    std::vector<k::PauliTerm> unfolded() const {
        std::vector<k::PauliTerm> out;
        out.reserve(g_.terms());
        for (size_t grp = 0; grp < g_.groups(); ++grp)
            for (size_t t = g_.starts[grp]; t < g_.starts[grp + 1]; ++t) {
                const uint64_t x = g_.x_masks[grp], z = g_.z_masks[t];
                // c = c' i^#Y: undo fold_y_phase with three more quarter turns.
                Complex c = g_.coeffs[t];
                // Folding multiplies by (-i)^#Y and was done once already. Three more times make
                // four in total, and (-i)^(4 #Y) = 1: for one Y, c went to -ic, and the further
                // turns give -c, ic and c.
                for (int turn = 0; turn < 3; ++turn) c = k::fold_y_phase(c, x, z);
                out.push_back({x, z, c});
            }
        return out;
    }

    /// Equal strings summed (in their order), the first occurrence's position kept.
    static std::vector<k::PauliTerm> merge(const std::vector<k::PauliTerm>& terms) {
        // Maps a pair of masks to its position in `out`. emplace changes nothing when the key is
        // present, so `it` then points at the first occurrence, which receives the sum.
        std::map<std::pair<uint64_t, uint64_t>, size_t> seen;
        std::vector<k::PauliTerm> out;
        for (const k::PauliTerm& t : terms) {
            auto [it, inserted] = seen.emplace(std::make_pair(t.x_mask, t.z_mask), out.size());
            if (inserted)
                out.push_back(t);
            else
                out[it->second].coeff += t.coeff;
        }
        return out;
    }

    // Rebuilds everything derived from the terms, and reads constant_, which must therefore be set
    // first. `pauli` must hold unfolded coefficients, since grouping applies the Y phase itself.
    void set_terms(const std::vector<k::PauliTerm>& pauli) {
        g_ = k::group_by_x_mask(pauli);
        in_order_ = pauli;
        // The real form: strings merged, and every folded coefficient then real.
        real_ = constant_.imag() == 0.0;
        // Realness is judged after merging, so i X and -i X together do not make the operator
        // complex. The general form g_ above is still grouped from the unmerged terms.
        std::vector<k::PauliTerm> merged = merge(pauli);
        for (k::PauliTerm& t : merged) {
            // The matrix of Y is imaginary, so the folded coefficient tells whether a string
            // contributes real entries. 1 on Y folds to -i and is not real, 2i on Y folds to 2 and
            // is real, and 1 on YY folds to -1 and is real.
            t.coeff = k::fold_y_phase(t.coeff, t.x_mask, t.z_mask);
            real_ = real_ && t.coeff.imag() == 0.0;
            t.coeff = {t.coeff.real(), 0.0};
        }
        real_coeffs_.clear();
        // real_g_ and real_constant_ are not updated on this path, which is why their readers test
        // real_ first.
        if (!real_) return;
        // group_by_x_mask folds the phase again: undo it on the already folded coefficients.
        for (k::PauliTerm& t : merged)
            for (int turn = 0; turn < 3; ++turn) t.coeff = k::fold_y_phase(t.coeff, t.x_mask, t.z_mask);
        real_g_ = k::group_by_x_mask(merged);
        real_constant_ = constant_.real();
        real_coeffs_.reserve(real_g_.terms());
        // The coefficients are taken in the order of real_g_, not of `merged`, because the kernels
        // index them by the term positions of the grouped form.
        for (const Complex& c : real_g_.coeffs) real_coeffs_.push_back(c.real());
    }

    // Works in two passes. The first counts the nonzeros and fills indptr, which gives the exact
    // size for the other two arrays; the second fills those, reading indptr.
    template <class Index>
    py::tuple csr_with(unsigned threads) const {
        // The size with no nonzeros, so in effect the row pointers alone. It is tested before
        // anything is allocated, as even indptr has 2^n + 1 entries.
        const size_t least = k::csr_bytes<Index>(n_, 0);
        if (least == SIZE_MAX || least > physical_memory()) refuse_size(n_, least, "sparse");
        const uint64_t rows = k::dimension(n_);
        py::array_t<Index> indptr(py::ssize_t(rows + 1));
        Index* p = indptr.mutable_data();
        k::CsrResult counted{k::Status::ok, 0};
        {
            py::gil_scoped_release release;
            counted = k::csr_count<Index>(n_, constant_, g_, p, threads);
        }
        check_status(counted.status);
        // The second size test uses the actual number of nonzeros, so a matrix is refused for what
        // it needs and not for the upper bound used to pick the index type.
        const size_t bytes = k::csr_bytes<Index>(n_, counted.nnz);
        if (bytes == SIZE_MAX || bytes > physical_memory()) refuse_size(n_, bytes, "sparse");
        py::array_t<Index> indices(py::ssize_t(counted.nnz));
        py::array_t<Complex> data(py::ssize_t(counted.nnz));
        Index* i = indices.mutable_data();
        Complex* d = data.mutable_data();
        k::Status status;
        {
            py::gil_scoped_release release;
            status = k::csr_fill<Index>(n_, constant_, g_, p, i, d, threads);
        }
        check_status(status);
        return py::make_tuple(data, indices, indptr);
    }

    unsigned n_ = 0;
    Complex constant_{};
    bool plain_ = true;
    k::GroupedTerms g_;
    std::vector<k::PauliTerm> in_order_;  // as read: the order of to_matrix's sum, whose signed zeros dense() gives
    // Whether every entry of the matrix is real. Only then do the three fields below describe this
    // operator.
    bool real_ = false;
    double real_constant_ = 0.0;
    // Grouped from merged strings, so its term positions can differ from those in g_. real_coeffs_
    // runs parallel to this form and must not be paired with g_.
    k::GroupedTerms real_g_;
    std::vector<double> real_coeffs_;
};

// ---------------------------------------------------------------------------------------------------
// Pauli strings on any register, for commutation and grouping.

class Strings {
  public:
    /// Reads `terms` on a register of `size` qubits (negative qubits wrap when `wrap`).
    Strings(py::handle terms, int64_t size, bool wrap) {
        const py::str op_name("op"), qbits_name("qbits"), coeff_name("coeff");
        py::list items = term_list(terms);
        for (size_t i = 0; i < items.size(); ++i) {
            py::object term = items[i];
            letters_.push_back(read_letters(term, op_name, qbits_name, size, wrap));
        }
    }
    // Also the length of the coefficient arrays that commutator expects.
    size_t size() const { return letters_.size(); }

    /// The strings of a and b on one bit layout: every qubit either acts on, numbered in order.
    static std::pair<k::PauliStrings, k::PauliStrings> layout(const Strings& a, const Strings& b) {
        // First collects every qubit used by either side, then numbers them in increasing order.
        // Qubits 2, 5 and 700 become bits 0, 1 and 2 and fit in one word, so the cost depends on
        // the qubits in use and not on the register size.
        std::map<int64_t, size_t> bit;
        for (const Strings* s : {&a, &b})
            for (const TermLetters& t : s->letters_)
                for (const auto& qubit_letter : t.letters) bit.emplace(qubit_letter.first, 0);
        size_t next = 0;
        for (auto& entry : bit) entry.second = next++;
        // Rounded up, so 64 qubits take one word and 65 take two. The minimum of one keeps the
        // word count positive when all strings are identities or there are none.
        const size_t words = std::max<size_t>(1, (next + 63) / 64);
        auto fill = [&](const Strings& s) {
            k::PauliStrings out;
            out.words = words;
            // Row-major: string t occupies the words from t * words up to (t + 1) * words in both
            // x and z.
            out.x.assign(s.size() * words, 0);
            out.z.assign(s.size() * words, 0);
            for (size_t t = 0; t < s.size(); ++t)
                for (const auto& [q, letter] : s.letters_[t].letters) {
                    // The lookup always finds an existing entry, because the letters of both
                    // operands were entered above.
                    const size_t b = bit[q];
                    const uint64_t mask = uint64_t(1) << (b % 64);
                    if (letter != 'Z') out.x[t * words + b / 64] |= mask;
                    if (letter != 'X') out.z[t * words + b / 64] |= mask;
                }
            return out;
        };
        return {fill(a), fill(b)};
    }

  private:
    std::vector<TermLetters> letters_;
};

// The array_t parameter lets pybind11 convert other dtypes to complex128 first. The values are
// copied, so the kernel does not depend on the caller's buffer while the GIL is released.
std::vector<Complex> complex_values(const py::array_t<Complex, py::array::c_style | py::array::forcecast>& values,
                                    size_t expected) {
    if (values.ndim() != 1 || size_t(values.shape(0)) != expected)
        throw py::value_error("one coefficient per term is needed");
    return std::vector<Complex>(values.data(), values.data() + expected);
}

/// (number of anticommuting pairs, coefficients of the commutator's distinct strings).
py::tuple commutator(const Strings& a, const py::array_t<Complex, py::array::c_style | py::array::forcecast>& ca,
                     const Strings& b, const py::array_t<Complex, py::array::c_style | py::array::forcecast>& cb) {
    const std::vector<Complex> va = complex_values(ca, a.size()), vb = complex_values(cb, b.size());
    // Both operands must share one layout: bit b has to mean the same qubit in sa and sb, or their
    // masks could not be compared.
    const auto [sa, sb] = Strings::layout(a, b);
    uint64_t pairs = 0;
    std::vector<Complex> values;
    {
        py::gil_scoped_release release;
        // `pairs` is filled by reference. The number of values is known only afterwards, so the
        // numpy array is created after the block, with the GIL held.
        values = k::commutator_coefficients(sa, va.data(), sb, vb.data(), pairs);
    }
    py::array_t<Complex> out(py::ssize_t(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return py::make_tuple(pairs, out);
}

py::array_t<uint32_t> commuting_groups(const Strings& s, bool qubit_wise) {
    // layout works on two operands, so an empty list takes the place of the second. It adds no
    // qubits, and only the first half of the result is used.
    const auto layout = Strings::layout(s, Strings(py::list(), 0, false));
    std::vector<uint32_t> groups;
    {
        py::gil_scoped_release release;
        groups = k::commuting_groups(layout.first, qubit_wise);
    }
    py::array_t<uint32_t> out(py::ssize_t(groups.size()));
    std::copy(groups.begin(), groups.end(), out.mutable_data());
    return out;
}

/// The vectors of one Lanczos step: equal length, one dtype (float64 or complex128), C-contiguous, and
/// the written ones writeable and apart from the others.
struct LanczosVectors {
    size_t size;
    bool complex;
};

LanczosVectors check_vectors(std::initializer_list<const py::array*> read, std::initializer_list<py::array*> written) {
    // The first read vector sets the length and dtype that all others must match, so `read` must
    // not be empty.
    const py::array& first = **read.begin();
    const bool complex = py::isinstance<py::array_t<Complex>>(first);
    if (!complex && !py::isinstance<py::array_t<double>>(first))
        throw py::type_error("Lanczos vectors must be float64 or complex128");
    auto check = [&](const py::array& a) {
        if (a.ndim() != 1 || a.shape(0) != first.shape(0)) throw py::value_error("Lanczos vectors must be 1-D, of one length");
        if (complex != py::isinstance<py::array_t<Complex>>(a) ||
            (!complex && !py::isinstance<py::array_t<double>>(a)))
            throw py::type_error("Lanczos vectors must share one dtype");
        if (!(a.flags() & py::array::c_style)) throw py::value_error("Lanczos vectors must be contiguous");
    };
    for (const py::array* a : read) check(*a);
    for (py::array* a : written) {
        check(*a);
        if (!a->writeable()) throw py::value_error("a written Lanczos vector is read-only");
        // Read vectors may share memory with one another. Written vectors are tested against the
        // read ones only, so a caller with several written vectors has to compare those itself, as
        // chebyshev_step does.
        for (const py::array* r : read)
            if (overlap(*a, *r)) throw py::value_error("Lanczos vectors must not overlap");
    }
    return {size_t(first.shape(0)), complex};
}

py::tuple lanczos_update(const py::array& v_prev, const py::array& v, py::array& w, double beta_prev, unsigned threads) {
    // w is checked as a written vector. It must be writeable and apart from both v_prev and v,
    // which may be the same array.
    const LanczosVectors shape = check_vectors({&v_prev, &v}, {&w});
    double alpha = 0.0, beta = 0.0;
    if (shape.complex) {
        const Complex* p = static_cast<const Complex*>(v_prev.data());
        const Complex* c = static_cast<const Complex*>(v.data());
        Complex* out = static_cast<Complex*>(w.mutable_data());
        // Declared after the pointers are taken and released again at the end of the branch, so
        // the tuple below is built with the GIL held. alpha and beta are filled by reference.
        py::gil_scoped_release release;
        k::lanczos_update<Complex>(shape.size, p, c, out, beta_prev, alpha, beta, threads);
    } else {
        const double* p = static_cast<const double*>(v_prev.data());
        const double* c = static_cast<const double*>(v.data());
        double* out = static_cast<double*>(w.mutable_data());
        py::gil_scoped_release release;
        k::lanczos_update<double>(shape.size, p, c, out, beta_prev, alpha, beta, threads);
    }
    return py::make_tuple(alpha, beta);
}

// The factor is real for both dtypes, so float64 vectors stay real. y is changed in place and
// nothing is returned.
void axpy(double a, const py::array& x, py::array& y, unsigned threads) {
    const LanczosVectors shape = check_vectors({&x}, {&y});
    if (shape.complex) {
        const Complex* src = static_cast<const Complex*>(x.data());
        Complex* dst = static_cast<Complex*>(y.mutable_data());
        py::gil_scoped_release release;
        k::axpy<Complex>(shape.size, a, src, dst, threads);
    } else {
        const double* src = static_cast<const double*>(x.data());
        double* dst = static_cast<double*>(y.mutable_data());
        py::gil_scoped_release release;
        k::axpy<double>(shape.size, a, src, dst, threads);
    }
}

/// One vector step of the Chebyshev expansion (evolution_kernels.hpp); older is None for the first.
double chebyshev_step(py::array& w, const py::array& old, const py::object& older, double centre, double scale,
                      Complex coefficient, py::array& result, unsigned threads) {
    // On the first step old takes the place of the absent vector, so that check_vectors always has
    // a valid array to look at. The kernel itself is told by a null pointer below.
    py::array older_array = older.is_none() ? old : py::array(older);
    const LanczosVectors shape = check_vectors({&old, &older_array}, {&w, &result});
    if (!shape.complex) throw py::type_error("Chebyshev vectors must be complex128");
    // check_vectors does not compare the two written vectors with each other, so that is done
    // here.
    if (overlap(w, result)) throw py::value_error("Chebyshev vectors must not overlap");
    Complex* dst = static_cast<Complex*>(w.mutable_data());
    const Complex* previous = static_cast<const Complex*>(old.data());
    const Complex* before = older.is_none() ? nullptr : static_cast<const Complex*>(older_array.data());
    Complex* sum = static_cast<Complex*>(result.mutable_data());
    // Placed after older_array, so it is destroyed first and the GIL is held again when that
    // array's reference is dropped.
    py::gil_scoped_release release;
    return k::chebyshev_step(shape.size, dst, previous, before, centre, scale, coefficient, sum, threads);
}

// ---------------------------------------------------------------------------------------------------
// An observable restricted to a sector of fixed counts of 1s (sector_kernels.hpp).

class SectorOperator {
  public:
    /// The sector of `counts[p]` 1s on the bits `masks[p]` of a row index; the caller checks the sizes
    /// (and that they fit in memory) before making one.
    SectorOperator(const Operator& op, const std::vector<uint64_t>& masks, const std::vector<unsigned>& counts)
        : op_(op), sector_(op.nbqbits(), masks, counts) {
        // Tested before build() runs, so states are enumerated only for masks and counts that fit
        // the register.
        if (!sector_.ok()) throw py::value_error("the sector's masks or counts do not fit the register");
        // Held to the end of the constructor. If a step below throws, unwinding takes the GIL back
        // before pybind11 turns the exception into a Python one.
        py::gil_scoped_release release;
        sector_.build();
        // One table is made for each grouped form, because the groups of the merged real form need
        // not match the others. apply must pair each form with its own table.
        moves_ = k::sector_moves(sector_, op_.grouped());
        if (op_.real()) real_moves_ = k::sector_moves(sector_, op_.real_grouped());
    }

    uint64_t size() const { return sector_.size(); }
    bool real() const { return op_.real(); }

    // Returns a copy, so writing to the array in Python cannot disturb the sector. Entry i is the
    // row index of the full register that position i of a sector vector stands for.
    py::array_t<uint64_t> states() const {
        py::array_t<uint64_t> out(py::ssize_t(sector_.size()));
        std::copy(sector_.states().begin(), sector_.states().end(), out.mutable_data());
        return out;
    }

    /// (largest modulus of an entry from a state of the sector to one outside it, such a state).
    py::tuple leak(unsigned threads) const {
        uint64_t state = 0;
        double largest;
        {
            py::gil_scoped_release release;
            // The constant is not passed: a multiple of the identity maps each state to itself and
            // cannot leave the sector. `state` is filled by reference and starts at 0.
            largest = k::sector_leak(sector_, op_.grouped(), op_.grouped().coeffs.data(), state, threads);
        }
        return py::make_tuple(largest, state);
    }

    void apply(const py::array& state, py::array& out, unsigned threads) const {
        auto check = [&](const py::array& a, const char* name) {
            if (a.ndim() != 1 || uint64_t(a.shape(0)) != sector_.size())
                throw py::value_error(std::string(name) + " must be a vector of the sector's size");
            if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(name) + " must be C-contiguous");
            // The alignment of double is enough for both dtypes, since a complex<double> is laid
            // out as two doubles.
            if (reinterpret_cast<uintptr_t>(a.data()) % alignof(double) != 0)
                throw py::value_error(std::string(name) + " is not aligned");
        };
        check(state, "state");
        check(out, "out");
        if (!out.writeable()) throw py::value_error("out is read-only");
        if (overlap(state, out)) throw py::value_error("out must not share memory with the state");
        // Complex vectors use the general form even when the operator is real, unlike
        // Operator::apply. The coefficients, the grouped terms and moves_ all belong to that one
        // form.
        if (py::isinstance<py::array_t<Complex>>(state) && py::isinstance<py::array_t<Complex>>(out)) {
            const Complex* src = static_cast<const Complex*>(state.data());
            Complex* dst = static_cast<Complex*>(out.mutable_data());
            py::gil_scoped_release release;
            k::sector_apply<Complex>(sector_, op_.constant(), op_.grouped(), op_.grouped().coeffs.data(), src, dst,
                                     threads, moves_);
        } else if (op_.real() && py::isinstance<py::array_t<double>>(state) && py::isinstance<py::array_t<double>>(out)) {
            const double* src = static_cast<const double*>(state.data());
            double* dst = static_cast<double*>(out.mutable_data());
            py::gil_scoped_release release;
            k::sector_apply<double>(sector_, op_.constant().real(), op_.real_grouped(), op_.real_coeffs().data(), src,
                                    dst, threads, real_moves_);
        } else {
            throw py::type_error("state and out must both be complex128, or both float64 for a real operator");
        }
    }

  private:
    Operator op_;  // a copy: the sector keeps its terms whatever happens to the one it was made from
    k::Sector sector_;
    k::SectorMoves moves_, real_moves_;  // partners by lookup, when the tables are small
};

}  // namespace

PYBIND11_MODULE(_kernels, m) {
    m.doc() = "C++ kernels of tolva.linalg (internal: use the functions of tolva.linalg).";

    // Registered before SectorOperator, whose constructor takes an Operator, so that pybind11 can
    // show the Python class name in that signature. Arrays passed as `out` are not converted, so
    // results land in the caller's own buffer.
    py::class_<Operator>(m, "Operator", "An observable read into the kernels' form (a snapshot).")
        .def(py::init<py::handle, long, py::handle>(), py::arg("terms"), py::arg("nbqbits"), py::arg("constant"))
        .def_property_readonly("nbqbits", &Operator::nbqbits)
        .def_property_readonly("plain", &Operator::plain,
                               "Every coefficient is a finite float, complex or int up to 2**53.")
        .def_property_readonly("real", &Operator::real, "Every entry of the matrix is real.")
        .def_property_readonly("finite", &Operator::finite, "Every coefficient and the constant are finite.")
        .def_property_readonly("terms", &Operator::terms)
        .def_property_readonly("groups", &Operator::groups, "Number of distinct X masks among the terms.")
        .def("adjoint", &Operator::adjoint)
        .def("hermitian_part", &Operator::hermitian_part)
        .def("apply", &Operator::apply, py::arg("state"), py::arg("out"), py::arg("threads"))
        .def("expectation", &Operator::expectation, py::arg("state"), py::arg("threads"))
        .def("csr", &Operator::csr, py::arg("threads"))
        .def("dense", &Operator::dense, py::arg("threads"));

    py::class_<Strings>(m, "Strings", "Pauli strings of terms on a register, for commutation and grouping.")
        .def(py::init<py::handle, int64_t, bool>(), py::arg("terms"), py::arg("size"), py::arg("wrap"))
        .def("__len__", &Strings::size);

    py::class_<SectorOperator>(m, "SectorOperator", "An observable restricted to a sector of fixed counts of 1s.")
        .def(py::init<const Operator&, const std::vector<uint64_t>&, const std::vector<unsigned>&>(), py::arg("op"),
             py::arg("masks"), py::arg("counts"))
        .def_property_readonly("size", &SectorOperator::size)
        .def_property_readonly("real", &SectorOperator::real)
        .def("states", &SectorOperator::states)
        .def("leak", &SectorOperator::leak, py::arg("threads"))
        .def("apply", &SectorOperator::apply, py::arg("state"), py::arg("out"), py::arg("threads"));

    // w and result are both written in place, and the returned float is the kernel's own result.
    // `older` is taken as a plain object so that None can be passed.
    m.def("chebyshev_step", &chebyshev_step, py::arg("w"), py::arg("old"), py::arg("older"), py::arg("centre"),
          py::arg("scale"), py::arg("coefficient"), py::arg("result"), py::arg("threads"));
    m.def("commutator", &commutator, py::arg("a"), py::arg("ca"), py::arg("b"), py::arg("cb"));
    m.def("lanczos_update", &lanczos_update, py::arg("v_prev"), py::arg("v"), py::arg("w"), py::arg("beta_prev"),
          py::arg("threads"));
    m.def("axpy", &axpy, py::arg("a"), py::arg("x"), py::arg("y"), py::arg("threads"));
    m.def("commuting_groups", &commuting_groups, py::arg("strings"), py::arg("qubit_wise"));
}
