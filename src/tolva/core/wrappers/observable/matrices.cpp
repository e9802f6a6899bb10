// tolva/core/wrappers/observable/matrices.cpp: matrices of observables, built either by the literal
// sum of term matrices or, when the names it stands in for are the ones loaded at import and every
// coefficient is a plain number, by the bit-mask kernels of pauli_kernels.hpp (same class, dtype,
// format and values).
#include "observables.hpp"
#include "pool_api.hpp"
#include "pauli_decomposition.hpp"
#include "pauli_kernels.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace tolva {

namespace {

namespace k = kernels;

bool ends_in_expression_error(py::handle self, py::handle terms, bool sparse);
py::object free_variables_text(py::handle self);
py::object free_variables_message(const py::object& listed);

py::object literal_matrix(py::handle self, py::handle terms, bool sparse) {
    const Names& n = names();
    py::object nbqbits = get_attr(self, n.nbqbits);
    const double exponent = PyLong_CheckExact(nbqbits.ptr()) ? register_exponent(nbqbits) : 0.0;
    if (exponent > 0) {
        // The sum holds at once, dense, the sum, a term's Kronecker product and its scaled copy (three times
        // the 16 * 4^n bytes of the result); sparse, the sum, a term's COO matrix, the Kronecker steps'
        // copies and the new sum, about 100 bytes a row for each diagonal's worth (2^7 counted): a register
        // beyond memory is refused before `2**nbqbits` is even computed.
        refuse_beyond_memory(sparse ? exponent + 7.0 : 2.0 * exponent + 4.0 + std::log2(3.0), nbqbits,
                             sparse ? "sparse" : "dense", "observable");
    }
    if (ends_in_expression_error(self, terms, sparse))
        if (py::object listed = free_variables_text(self)) raise(PyExc_TypeError, free_variables_message(listed));
    py::object size = steal(PyNumber_Power(py::int_(2).ptr(), nbqbits.ptr(), Py_None));
    py::object complex_type = borrow(reinterpret_cast<PyObject*>(&PyComplex_Type));
    py::object mat = sparse ? call_kw(get_attr(global(n.sp), n.identity), {size}, {complex_type}, n.kw_dtype)
                            : call_kw(get_attr(global(n.np), n.eye), {size}, {complex_type}, n.kw_dtype);
    mat = imul(mat, get_attr(self, n.constant_coeff));
    for (py::handle term : terms)
        mat = iadd(mat, call_kw(get_attr(term, n.to_matrix), {nbqbits}, {boolean(sparse)}, n.kw_sparse));
    return mat;
}

/// A plain number as a complex double: exact for float, complex and ints up to 2^53.
bool plain_number(py::handle value, k::Complex& out) {
    PyObject* v = value.ptr();
    // Exact types only: a subclass's arithmetic is its own.
    if (PyFloat_CheckExact(v)) {
        out = {PyFloat_AS_DOUBLE(v), 0.0};
        return true;
    }
    if (PyComplex_CheckExact(v)) {
        Py_complex c = PyComplex_AsCComplex(v);
        out = {c.real, c.imag};
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return false;
        out = {static_cast<double>(i), 0.0};
        return true;
    }
    return false;
}

bool finite(const k::Complex& c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

/// One Term in the kernels' form (`pending`, when set, is the coefficient its pool still owes it), or false
/// when the literal algorithm must run.
bool gather_term(py::handle term, py::handle pending, long count, unsigned n, k::PauliTerm& t) {
    const Names& names_ = names();
    if (Py_TYPE(term.ptr()) != loaded_term_type() || !holder_as_loaded(get_attr(term, names_._coeff))) return false;
    py::object op = get_attr(term, names_.op);
    py::object qbits = get_attr(term, names_.qbits);
    if (!PyUnicode_CheckExact(op.ptr()) || !PyList_CheckExact(qbits.ptr())) return false;
    const int kind = PyUnicode_KIND(op.ptr());
    const void* data = PyUnicode_DATA(op.ptr());
    const Py_ssize_t letters = PyUnicode_GET_LENGTH(op.ptr());
    for (Py_ssize_t j = 0; j < letters; ++j) {
        Py_UCS4 c = PyUnicode_READ(kind, data, j);
        if (c != 'I' && c != 'X' && c != 'Y' && c != 'Z') return false;
    }
    const Py_ssize_t pairs = std::min(letters, PyList_GET_SIZE(qbits.ptr()));
    for (Py_ssize_t j = 0; j < pairs; ++j) {
        PyObject* q = PyList_GET_ITEM(qbits.ptr(), j);
        if (!PyLong_CheckExact(q)) return false;
        int overflow = 0;
        long qb = PyLong_AsLongAndOverflow(q, &overflow);
        if (overflow || qb >= count || qb < 0) return false;  // the literal algorithm refuses these
        // The letter replaces whatever factor the qubit had, as the literal algorithm does.
        const uint64_t bit = uint64_t(1) << (n - 1 - static_cast<unsigned>(qb));
        t.x_mask &= ~bit;
        t.z_mask &= ~bit;
        switch (PyUnicode_READ(kind, data, j)) {
            case 'X': t.x_mask |= bit; break;
            case 'Y': t.x_mask |= bit; t.z_mask |= bit; break;
            case 'Z': t.z_mask |= bit; break;
            default: break;
        }
    }
    return plain_number(pending ? pending : get_attr(term, names_.coeff), t.coeff) && finite(t.coeff);
}

/// The register size (an int from 1 to the kernels' maximum) and the constant (a finite plain number) of
/// `self`, read in that order; false when either is outside what the kernels take.
bool register_and_constant(py::handle self, unsigned& n, k::Complex& constant) {
    const Names& names_ = names();
    py::object nbqbits = get_attr(self, names_.nbqbits);
    if (!PyLong_CheckExact(nbqbits.ptr())) return false;
    long count = PyLong_AsLong(nbqbits.ptr());
    if (count == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (count < 1 || count > static_cast<long>(k::max_qubits)) return false;
    n = static_cast<unsigned>(count);
    return plain_number(get_attr(self, names_.constant_coeff), constant) && finite(constant);
}

/// The observable in the kernels' form, or false when the literal algorithm must run (it then also
/// raises whatever error the input deserves).
bool gather(py::handle self, py::handle terms, unsigned& n, k::Complex& constant, std::vector<k::PauliTerm>& out) {
    const Names& names_ = names();
    if (!PyList_CheckExact(terms.ptr()) || PyList_GET_SIZE(terms.ptr()) == 0) return false;
    if (!matrix_names_as_loaded()) return false;
    if (!register_and_constant(self, n, constant)) return false;
    const long count = static_cast<long>(n);

    PyTypeObject* term_type = loaded_term_type();
    PyTypeObject* element_type = loaded_element_type();
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(terms.ptr())));
    // Python code may run while the terms are read (a finalizer at any allocation) and change the list (the
    // `terms` of a subclass may be a list it keeps): each item is owned while it is read and the length is
    // read afresh at every step, as the literal loop's iterator does. A holder of another class than the
    // loaded one may run anyone's code for its value: the literal algorithm then runs, from its start.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.ptr()); ++i) {
        py::object element = borrow(PyList_GET_ITEM(terms.ptr(), i));
        py::object term;
        if (Py_TYPE(element.ptr()) == term_type) term = element;
        else if (element_type != nullptr && Py_TYPE(element.ptr()) == element_type) term = optional_attr(element, names_._term);
        k::PauliTerm t{0, 0, {}};
        if (!term || !gather_term(term, py::handle(), count, n, t)) return false;
        out.push_back(t);
    }
    return true;
}

/// `gather` on the pool itself, packed terms included, when reading the pool is what reading `terms` gives.
bool gather_native(py::handle self, unsigned& n, k::Complex& constant, std::vector<k::PauliTerm>& out) {
    const Names& names_ = names();
    const pool_api::Api* api = native_pool(self);
    if (api == nullptr || !matrix_names_as_loaded()) return false;
    py::object pool = get_attr(self, names_._term_pool);
    if (truthy(call_method(pool, names_.is_none))) return false;
    if (!register_and_constant(self, n, constant)) return false;
    const long count = static_cast<long>(n);
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    if (api->read(pool.ptr(), entries, &letters, false) != 0) throw PythonError{};
    if (entries.empty()) return false;
    out.reserve(entries.size());
    for (const pool_api::ReadEntry& e : entries) {
        k::PauliTerm t{0, 0, {}};
        if (!e.packed) {
            if (!gather_term(e.term, e.pending, count, n, t)) return false;
            out.push_back(t);
            continue;
        }
        for (uint32_t j = 0; j < e.count; ++j) {
            const pool_api::Letter& l = letters[e.first + j];
            if (l.qubit < 0 || l.qubit >= count) return false;
            const uint64_t bit = uint64_t(1) << (n - 1 - static_cast<unsigned>(l.qubit));
            if (l.letter == 'X' || l.letter == 'Y') t.x_mask |= bit;
            if (l.letter == 'Y' || l.letter == 'Z') t.z_mask |= bit;
        }
        const coefficients::Num& v = e.value;
        if (v.kind == coefficients::Num::Int && (v.i > (1LL << 53) || v.i < -(1LL << 53))) return false;
        t.coeff = v.kind == coefficients::Num::Int ? k::Complex(double(v.i), 0.0)
                                                    : k::Complex(v.re, coefficients::is_complex(v.kind) ? v.im : 0.0);
        if (!finite(t.coeff)) return false;
        out.push_back(t);
    }
    return true;
}

/// "a, b" for the free variables of `self`, or an empty handle when it has none or they cannot be listed
/// (no error left set).
py::object free_variables_text(py::handle self) {
    try {
        py::object variables = call_method(self, names().get_variables);
        if (PyList_Check(variables.ptr()) && PyList_GET_SIZE(variables.ptr()) > 0)
            return steal(PyUnicode_Join(py::str(", ").ptr(), variables.ptr()));
    } catch (...) {
        PyErr_Clear();
    }
    return py::object();
}

py::object free_variables_message(const py::object& listed) {
    return concat(py::str("the observable has free variables ("), listed,
                  py::str("): substitute values for them before building its matrix"));
}

/// After a TypeError of the literal sum: a TypeError that names the free variables, when there are any
/// (numpy's casting message does not say that substitution is what is missing), raised from numpy's.
void refuse_free_variables(py::handle self) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    py::error_already_set numpy_error;  // held aside while get_variables runs
    py::object listed = free_variables_text(self);
    numpy_error.restore();
    if (!listed) return;
    py::raise_from(PyExc_TypeError, PyUnicode_AsUTF8(free_variables_message(listed).ptr()));
    throw PythonError{};
}

enum class CoefficientKind { Number, Expression, Other };

/// A coefficient as the literal sum meets it: a plain finite number, an expression of the loaded class
/// (whose products with a matrix are arrays of expressions), or anything else, outside the model below.
CoefficientKind coefficient_kind(py::handle value, double& magnitude) {
    k::Complex c;
    if (plain_number(value, c)) {
        if (!finite(c)) return CoefficientKind::Other;
        magnitude += std::fabs(c.real()) + std::fabs(c.imag());
        return CoefficientKind::Number;
    }
    const Names& n = names();
    py::object base = global(n.BaseArithmetic);
    if (!PyType_Check(base.ptr()) || !is_instance(value, base)) return CoefficientKind::Other;
    py::object cls = borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    for (const char* member : {"__mul__", "__rmul__", "__add__", "__radd__"})
        if (!get_attr(cls, py::str(member)).is(get_attr(base, py::str(member)))) return CoefficientKind::Other;
    return CoefficientKind::Expression;
}

/// Whether the literal sum would end in the TypeError of an expression coefficient, decided from the
/// coefficients' kinds in their order of use before any matrix is made (the failing step first builds a
/// 4**n array of expressions: minutes and gigabytes on a dozen qubits). Dense, the sum fails at an
/// expression constant or at the first expression term. Sparse, an expression constant makes the identity
/// a dense array of expressions, to which expression terms add and the first numeric term does not; after
/// a numeric constant the first expression term fails. False wherever the literal steps would first raise
/// something else (a letter or qubit a term's matrix refuses, sums that overflow) or a kind is outside this.
bool ends_in_expression_error(py::handle self, py::handle terms, bool sparse) {
    const Names& n = names();
    if (!PyList_CheckExact(terms.ptr()) || !matrix_names_as_loaded()) return false;
    py::object nbqbits = get_attr(self, n.nbqbits);
    if (!PyLong_CheckExact(nbqbits.ptr())) return false;
    const long count = PyLong_AsLong(nbqbits.ptr());
    if (count == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (count < 1) return false;
    double magnitude = 0.0;  // the sums stay finite while it is at most 1e300
    const CoefficientKind constant = coefficient_kind(get_attr(self, n.constant_coeff), magnitude);
    if (constant == CoefficientKind::Other) return false;
    if (constant == CoefficientKind::Expression && !sparse) return true;
    const bool expression_array = constant == CoefficientKind::Expression;
    PyTypeObject* term_type = loaded_term_type();
    PyTypeObject* element_type = loaded_element_type();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.ptr()); ++i) {
        py::object element = borrow(PyList_GET_ITEM(terms.ptr(), i));
        py::object term;
        if (Py_TYPE(element.ptr()) == term_type) term = element;
        else if (element_type != nullptr && Py_TYPE(element.ptr()) == element_type) term = optional_attr(element, n._term);
        if (!term || Py_TYPE(term.ptr()) != term_type || !holder_as_loaded(get_attr(term, n._coeff))) return false;
        // What the term's own matrix checks first: its letters, then each qubit against the register.
        py::object op = get_attr(term, n.op);
        py::object qbits = get_attr(term, n.qbits);
        if (!PyUnicode_CheckExact(op.ptr()) || !PyList_CheckExact(qbits.ptr())) return false;
        const Py_ssize_t letters = PyUnicode_GET_LENGTH(op.ptr());
        for (Py_ssize_t j = 0; j < letters; ++j) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(op.ptr(), j);
            if (c != 'I' && c != 'X' && c != 'Y' && c != 'Z') return false;
        }
        const Py_ssize_t pairs = std::min(letters, PyList_GET_SIZE(qbits.ptr()));
        for (Py_ssize_t j = 0; j < pairs; ++j) {
            PyObject* q = PyList_GET_ITEM(qbits.ptr(), j);
            if (!PyLong_CheckExact(q)) return false;
            int overflow = 0;
            const long qb = PyLong_AsLongAndOverflow(q, &overflow);
            if (overflow || qb >= count || qb < -count) return false;  // a negative one indexes from the end
        }
        const CoefficientKind kind = coefficient_kind(get_attr(term, n.coeff), magnitude);
        if (kind == CoefficientKind::Other || magnitude > 1e300) return false;
        if ((kind == CoefficientKind::Expression) != expression_array) return true;
    }
    return false;
}

size_t physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : SIZE_MAX;
}

/// The first number of a one-line file (a cgroup's setting), or 0 when it has none ("max", or no file).
unsigned long long first_number(const char* path) {
    unsigned long long value = 0;
    if (std::FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%llu", &value) != 1) value = 0;
        std::fclose(f);
    }
    return value;
}

/// What the machine can give a new allocation now, read off the kernel (not a setting): MemAvailable (free
/// memory and what can be reclaimed), within what this process's cgroup still allows; the installed
/// memory where neither can be read. Installed memory alone lets a matrix that others' use has made too
/// large start, and the process be killed midway.
size_t available_memory() {
    size_t available = 0;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kb = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = static_cast<size_t>(kb) * 1024;
                break;
            }
        std::fclose(f);
    }
    if (available == 0) available = physical_memory();
    const unsigned long long limit = first_number("/sys/fs/cgroup/memory.max");
    if (limit != 0) {
        const unsigned long long used = first_number("/sys/fs/cgroup/memory.current");
        available = std::min<size_t>(available, limit > used ? static_cast<size_t>(limit - used) : 0);
    }
    return available;
}

void check_size(unsigned n, size_t bytes, const char* form) {
    py::object count = steal(PyLong_FromUnsignedLong(n));
    refuse_beyond_memory(bytes == SIZE_MAX ? HUGE_VAL : std::log2(static_cast<double>(bytes)), count, form, "observable");
}

/// A writable, C-contiguous buffer of a freshly made numpy array.
class WritableBuffer {
  public:
    explicit WritableBuffer(py::handle array) {
        check_status(PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    }
    ~WritableBuffer() { PyBuffer_Release(&view_); }
    WritableBuffer(const WritableBuffer&) = delete;
    WritableBuffer& operator=(const WritableBuffer&) = delete;
    template <class T>
    T* as() const { return static_cast<T*>(view_.buf); }

  private:
    Py_buffer view_{};
};

py::object empty_array(py::handle shape, const char* dtype) {
    const Names& n = names();
    return call_kw(get_attr(global(n.np), py::str("empty")), {shape}, {py::str(dtype)}, n.kw_dtype);
}

/// Runs `work` with the GIL released; a std::bad_alloc inside becomes MemoryError.
template <class F>
void without_gil(F work) {
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (std::bad_alloc&) {
        out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
        PyErr_NoMemory();
        throw PythonError{};
    }
}

py::object kernel_dense(unsigned n, k::Complex constant, const k::GroupedTerms& g, const std::vector<k::PauliTerm>& in_order) {
    const size_t bytes = k::dense_bytes(n);
    check_size(n, bytes, "dense");
    py::object side = steal(PyLong_FromUnsignedLongLong(k::dimension(n)));
    py::object array = empty_array(py::make_tuple(side, side), "complex128");
    WritableBuffer buffer(array);
    k::Status status = k::Status::ok;
    without_gil([&] {
        status = k::build_dense(n, constant, g, buffer.as<k::Complex>(), 1);
        if (status == k::Status::ok) k::literal_zero_signs(n, constant, in_order, buffer.as<k::Complex>(), 1);
    });
    if (status != k::Status::ok) raise(PyExc_SystemError, "dense kernel refused a checked input");
    return array;
}

/// The class of the literal sparse sum (scipy-version dependent): the scaled DIA identity plus one
/// COO term matrix, as the literal algorithm's first addition makes it.
py::object literal_sparse_class(unsigned n) {
    const Names& names_ = names();
    py::object sp = global(names_.sp);
    py::object identity_entry = getitem(global(names_._PAULI_MATS_SP), names_.letter_I);
    py::object term = n == 1 ? identity_entry
                             : call_kw(get_attr(sp, names_.kron), {identity_entry, identity_entry}, {py::str("coo")},
                                       names_.kw_format);
    py::object side = py::int_(n == 1 ? 2 : 4);
    py::object start = call_kw(get_attr(sp, names_.identity), {side},
                               {borrow(reinterpret_cast<PyObject*>(&PyComplex_Type))}, names_.kw_dtype);
    py::object sum = add(imul(start, names_.one_float), mul(names_.one_float, term));
    return borrow(reinterpret_cast<PyObject*>(Py_TYPE(sum.ptr())));
}

template <class Index>
py::object kernel_csr(unsigned n, k::Complex constant, const k::GroupedTerms& g, const char* index_dtype) {
    // What must fit before the rows are even counted (counting 2^30 rows takes seconds): the row pointers
    // and every entry of the groups of one term off the diagonal, which no other term can cancel.
    uint64_t certain = 0;
    for (size_t grp = 0; grp < g.groups(); ++grp)
        if (g.x_masks[grp] != 0 && g.starts[grp + 1] - g.starts[grp] == 1 && g.coeffs[g.starts[grp]] != k::Complex(0.0, 0.0))
            ++certain;
    uint64_t certain_entries = 0;
    if (__builtin_mul_overflow(certain, k::dimension(n), &certain_entries)) certain_entries = UINT64_MAX;
    const size_t least = k::csr_bytes<Index>(n, certain_entries);
    check_size(n, least, "sparse");
    k::CsrResult counted{k::Status::ok, 0};
    without_gil([&] { counted = k::count_csr_nonzeros(n, constant, g, 1); });
    if (counted.status != k::Status::ok) raise(PyExc_SystemError, "sparse kernel refused a checked input");
    const size_t bytes = k::csr_bytes<Index>(n, counted.nnz);
    check_size(n, bytes, "sparse");
    py::object rows = steal(PyLong_FromUnsignedLongLong(k::dimension(n)));
    py::object nnz = steal(PyLong_FromUnsignedLongLong(counted.nnz));
    py::object indptr = empty_array(add(rows, py::int_(1)), index_dtype);
    py::object indices = empty_array(nnz, index_dtype);
    py::object data = empty_array(nnz, "complex128");
    {
        WritableBuffer p(indptr), i(indices), d(data);
        k::CsrResult filled{k::Status::ok, 0};
        without_gil([&] {
            filled = k::build_csr<Index>(n, constant, g, p.as<Index>(), i.as<Index>(), d.as<k::Complex>(), counted.nnz, 1);
        });
        if (filled.status != k::Status::ok || filled.nnz != counted.nnz)
            raise(PyExc_SystemError, "sparse kernel disagreed with its own count");
    }
    py::object cls = literal_sparse_class(n);
    py::object matrix = call_kw(cls, {py::make_tuple(data, indices, indptr)}, {py::make_tuple(rows, rows)},
                                py::make_tuple(py::str("shape")));
    return matrix;
}

/// The coefficients as complex numbers when they are a plain 1-D float64/complex128 array: a complex
/// array is read in place (a million-term decomposition is 16 MB), a real one converted.
class PlainCoefficients {
  public:
    PlainCoefficients() = default;
    PlainCoefficients(const PlainCoefficients&) = delete;
    PlainCoefficients& operator=(const PlainCoefficients&) = delete;
    ~PlainCoefficients() {
        if (held_) PyBuffer_Release(&view_);
    }

    /// False, holding nothing, when `coefficients` is no such array.
    bool read(py::handle coefficients) {
        if (!is_instance(coefficients, get_attr(global(names().np), py::str("ndarray")))) return false;
        if (PyObject_GetBuffer(coefficients.ptr(), &view_, PyBUF_FORMAT | PyBUF_ND | PyBUF_C_CONTIGUOUS) < 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        if (view_.ndim != 1 || !view_.format) return false;
        count_ = static_cast<size_t>(view_.shape[0]);
        const bool aligned = reinterpret_cast<uintptr_t>(view_.buf) % alignof(k::Complex) == 0;
        if (std::strcmp(view_.format, "Zd") == 0 && aligned) {
            data_ = static_cast<const k::Complex*>(view_.buf);
        } else if (std::strcmp(view_.format, "Zd") == 0 || std::strcmp(view_.format, "d") == 0) {
            const bool is_complex = view_.format[0] == 'Z';
            converted_.resize(count_);
            const char* raw = static_cast<const char*>(view_.buf);
            for (size_t i = 0; i < count_; ++i) {
                double v[2] = {0.0, 0.0};
                std::memcpy(v, raw + i * (is_complex ? 2 : 1) * sizeof(double), (is_complex ? 2 : 1) * sizeof(double));
                converted_[i] = {v[0], v[1]};
            }
            data_ = converted_.data();
        } else {
            return false;
        }
        complex_ = view_.format[0] == 'Z';
        return true;
    }
    size_t size() const { return count_; }
    const k::Complex& operator[](size_t i) const { return data_[i]; }
    const k::Complex* data() const { return data_; }
    /// Whether the array holds complex128 values (numpy's complex scalars) rather than float64 ones.
    bool complex_values() const { return complex_; }

  private:
    Py_buffer view_{};
    bool held_ = false, complex_ = false;
    const k::Complex* data_ = nullptr;
    size_t count_ = 0;
    std::vector<k::Complex> converted_;
};

/// `np.allclose(c, 0.0)` for one number: finite, and |c| <= atol (1e-8) since the reference is zero.
bool close_to_zero(const k::Complex& c) { return finite(c) && coefficients::modulus_within_atol(c.real(), c.imag()); }

/// A matrix of another side than 2**nbqbits would be read as a different operator: refused, naming both
/// sides. Its side is known from its 4**k coefficients (where the decomposition gives a sized result).
void check_matrix_side(py::handle nbqbits, py::handle coefficients) {
    if (!PyIndex_Check(nbqbits.ptr())) return;
    const Py_ssize_t count = PyObject_Size(coefficients.ptr());
    if (count < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
        PyErr_Clear();
        return;
    }
    if (count == 0 || (count & (count - 1)) != 0) return;
    const int bits = 63 - __builtin_clzll(static_cast<unsigned long long>(count));
    if (bits % 2 != 0) return;
    const long side_qubits = bits / 2;
    py::object wanted = steal(PyNumber_Index(nbqbits.ptr()));
    int overflow = 0;
    const long wanted_qubits = PyLong_AsLongAndOverflow(wanted.ptr(), &overflow);
    if (wanted_qubits == -1 && PyErr_Occurred()) throw PythonError{};
    if (!overflow && wanted_qubits == side_qubits) return;
    py::object side = steal(PyLong_FromLongLong(1LL << side_qubits));
    py::object needed = !overflow && wanted_qubits >= 0 && wanted_qubits < 63
                            ? py::object(to_format(steal(PyLong_FromLongLong(1LL << wanted_qubits))))
                            : py::object(concat(py::str("2**"), to_format(wanted)));
    raise(PyExc_ValueError, concat(py::str("the matrix is "), to_format(side), py::str(" x "), to_format(side),
                                   py::str(", but an observable on "), to_format(wanted), py::str(" qubits needs "),
                                   needed, py::str(" x "), needed));
}

/// The matrix of the kernels' form, dense or CSR with the narrowest index type that fits.
py::object from_kernels(unsigned n, const k::Complex& constant, const std::vector<k::PauliTerm>& pauli_terms, bool sparse) {
    k::GroupedTerms g = k::group_by_x_mask(pauli_terms);
    if (!sparse) return kernel_dense(n, constant, g, pauli_terms);
    if (k::index_fits<int32_t>(n, k::csr_max_nonzeros(n, constant, g))) return kernel_csr<int32_t>(n, constant, g, "int32");
    return kernel_csr<int64_t>(n, constant, g, "int64");
}

}  // namespace

void refuse_beyond_memory(double log2_bytes, py::handle nbqbits, const char* form, const char* owner) {
    if (log2_bytes <= std::log2(static_cast<double>(available_memory()))) return;
    // The C API's formatter has no floats; huge registers are given as a power of ten.
    char needed[64];
    const double log10_gb = log2_bytes * std::log10(2.0) - 9.0;
    if (log10_gb < 300.0) std::snprintf(needed, sizeof needed, "%.3g", std::pow(10.0, log10_gb));
    else if (std::isfinite(log10_gb)) std::snprintf(needed, sizeof needed, "10**%.0f", std::floor(log10_gb));
    else std::snprintf(needed, sizeof needed, "more than 10**300");
    PyErr_Format(PyExc_MemoryError, "the %s matrix of a %S-qubit %s needs %s GB, more than this machine has available",
                 form, nbqbits.ptr(), owner, needed);
    throw PythonError{};
}

double register_exponent(py::handle n) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow) return overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    return static_cast<double>(value);
}

namespace {
/// The matrix branch's terms as packed entries: component i not close to zero is the Term of
/// `coefficients[i]` (numpy's scalar) on build_pauli_string(i, nbqbits) with its identity letters dropped,
/// as the constructor drops them; false, with nothing added, when the conditions do not hold.
bool native_matrix_terms(py::handle self, py::handle coefficients, const PlainCoefficients& values) {
    const Names& n = names();
    const pool_api::Api* api = native_pool(self);
    if (api == nullptr || !term_construction_as_loaded() || !pauli_strings_as_loaded()) return false;
    // coefficients[i] is numpy's complex128 (or float64) scalar only for an exact ndarray.
    if (Py_TYPE(coefficients.ptr()) != reinterpret_cast<PyTypeObject*>(get_attr(global(n.np), py::str("ndarray")).ptr()))
        return false;
    const bool complex_values = values.complex_values();
    py::object nb = get_attr(self, n.nbqbits);
    if (!PyLong_CheckExact(nb.ptr())) return false;
    const long qubits = PyLong_AsLong(nb.ptr());
    if (qubits < 1 || qubits > 30 || values.size() != size_t(1) << (2 * qubits)) {
        PyErr_Clear();
        return false;
    }
    if (!equal(get_attr(self, n.type), n.terms_kind)) return false;  // add_term refuses the others
    py::object pool = get_attr(self, n._term_pool);
    std::vector<uint8_t> keep(values.size());
    size_t kept = 0;
    for (size_t i = 0; i < values.size(); ++i) kept += keep[i] = !close_to_zero(values[i]);
    auto component = [&](size_t i) {
        coefficients::Num value;
        value.kind = complex_values ? coefficients::Num::NpComplex : coefficients::Num::NpFloat;
        value.re = values[i].real();
        value.im = complex_values ? values[i].imag() : 0.0;
        return value;
    };
    // The identity comes first, and goes to the constant; then, into an empty pool, the others at once.
    if (keep[0]) {
        if (api->add_packed(pool.ptr(), make_loaded_term, component(0), nullptr, 0) != 0) throw PythonError{};
        keep[0] = 0;
        --kept;
    }
    static_assert(sizeof(k::Complex) == 2 * sizeof(double), "re_im reads the values as pairs of doubles");
    const int whole = api->take_components(pool.ptr(), make_loaded_term, unsigned(qubits),
                                           reinterpret_cast<const double*>(values.data()), keep.data(), values.size(),
                                           complex_values);
    if (whole < 0) throw PythonError{};
    if (whole == 1) return true;
    if (api->reserve(pool.ptr(), kept, kept * size_t(qubits) * 3 / 4) != 0) throw PythonError{};
    // The terms go to the pool in batches, which lets it overlap the lookups of consecutive terms.
    constexpr size_t kBatch = 1024;
    std::vector<pool_api::Letter> letters;
    std::vector<coefficients::Num> batch_values;
    std::vector<uint32_t> counts;
    auto flush = [&] {
        if (api->add_packed_many(pool.ptr(), make_loaded_term, batch_values.data(), letters.data(), counts.data(),
                                 counts.size()) != 0)
            throw PythonError{};
        letters.clear();
        batch_values.clear();
        counts.clear();
    };
    constexpr uint32_t kCode[4] = {'I', 'X', 'Y', 'Z'};
    for (size_t i = 1; i < values.size(); ++i) {
        if (!keep[i]) continue;
        const size_t before = letters.size();
        for (long q = 0; q < qubits; ++q) {
            const unsigned digit = unsigned(i >> (2 * (qubits - 1 - q))) & 3u;
            if (digit == 0) continue;
            pool_api::push_letter(letters, q, kCode[digit]);
        }
        counts.push_back(uint32_t(letters.size() - before));
        batch_values.push_back(component(i));
        if (counts.size() == kBatch) flush();
    }
    if (!counts.empty()) flush();
    return true;
}

/// Whether every part (real, imaginary) of a side x side matrix of doubles is finite and at most `bound` in
/// magnitude. A contiguous matrix is read as one run of doubles, in a loop the compiler can vectorise.
bool parts_within(const char* base, uint64_t side, Py_ssize_t row_stride, Py_ssize_t column_stride, size_t parts,
                  double bound) {
    const auto run_within = [bound](const char* at, size_t count) {
        double largest = 0.0, poison = 0.0;  // x * 0 is nan for an infinite or nan x
        for (size_t i = 0; i < count; ++i) {
            double x;
            std::memcpy(&x, at + i * sizeof(double), sizeof x);
            const double a = std::fabs(x);
            largest = largest > a ? largest : a;
            poison += x * 0.0;
        }
        return poison == 0.0 && largest <= bound;
    };
    const Py_ssize_t item = Py_ssize_t(parts * sizeof(double));
    if (column_stride == item && row_stride == Py_ssize_t(side) * item) return run_within(base, size_t(side * side) * parts);
    for (uint64_t r = 0; r < side; ++r)
        for (uint64_t c = 0; c < side; ++c)
            if (!run_within(base + Py_ssize_t(r) * row_stride + Py_ssize_t(c) * column_stride, parts)) return false;
    return true;
}
}  // namespace

/// pauli_decompose(matrix) computed here, for an exact ndarray of float64 or complex128 whose side is a
/// power of two up to 2**12; empty otherwise (the function then runs, with its own checks and errors).
py::object native_decomposition(py::handle matrix) {
    if (!decomposition_as_loaded()) return {};
    const Names& n = names();
    if (Py_TYPE(matrix.ptr()) != reinterpret_cast<PyTypeObject*>(get_attr(global(n.np), py::str("ndarray")).ptr())) return {};
    Py_buffer view;
    if (PyObject_GetBuffer(matrix.ptr(), &view, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
        PyErr_Clear();
        return {};
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 2 || view.shape[0] != view.shape[1] || !view.format) return {};
    const bool is_complex = std::strcmp(view.format, "Zd") == 0;
    if (!is_complex && std::strcmp(view.format, "d") != 0) return {};
    const uint64_t side = uint64_t(view.shape[0]);
    if (side == 0 || (side & (side - 1)) != 0) return {};
    const unsigned qubits = unsigned(__builtin_ctzll(side));
    if (qubits > k::max_decomposed_qubits) return {};
    py::object out = empty_array(steal(PyLong_FromUnsignedLongLong(uint64_t(1) << (2 * qubits))), "complex128");
    WritableBuffer buffer(out);
    const char* base = static_cast<const char*>(view.buf);
    const Py_ssize_t row_stride = view.strides[0], column_stride = view.strides[1];
    // The kernel models no floating-point exception, which numpy reports (a warning, or an error under
    // np.errstate): every entry finite, and no sum of 2**n of them beyond the largest double; the division
    // by 2**n may underflow, so numpy must ignore underflow, as it does by default. Otherwise the literal
    // steps run.
    if (!underflow_ignored(get_attr(global(n.np), py::str("geterr")))) return {};
    const size_t parts = is_complex ? 2 : 1;
    if (!parts_within(base, side, row_stride, column_stride, parts, 1e300 / (2.0 * double(side)))) return {};
    without_gil([&] {
        if (is_complex) {
            k::pauli_decompose(qubits, [&](uint64_t r, uint64_t c) {
                k::Complex v;
                std::memcpy(static_cast<void*>(&v), base + Py_ssize_t(r) * row_stride + Py_ssize_t(c) * column_stride, sizeof v);
                return v;
            }, buffer.as<k::Complex>());
        } else {
            k::pauli_decompose(qubits, [&](uint64_t r, uint64_t c) {
                double v;
                std::memcpy(&v, base + Py_ssize_t(r) * row_stride + Py_ssize_t(c) * column_stride, sizeof v);
                return k::Complex(v, 0.0);
            }, buffer.as<k::Complex>());
        }
    });
    return out;
}

void add_matrix_terms(py::handle self, py::handle matrix) {
    const Names& n = names();
    py::object coefficients = native_decomposition(matrix);
    if (!coefficients) coefficients = call(global(n.pauli_decompose), matrix);
    check_matrix_side(get_attr(self, n.nbqbits), coefficients);
    py::object build = global(n.build_pauli_string);
    TermAdder add_term(self);
    auto add_component = [&](Py_ssize_t i, py::handle coeff) {
        py::object nbqbits = get_attr(self, n.nbqbits);
        py::object op = call(build, steal(PyLong_FromSsize_t(i)), nbqbits);
        py::object qbits = steal(PySequence_List(call(reinterpret_cast<PyObject*>(&PyRange_Type), nbqbits).ptr()));
        add_term(call(global(n.Term), coeff, op, qbits));
    };
    PlainCoefficients values;
    if (matrix_names_as_loaded() && zero_test_as_loaded() && values.read(coefficients)) {
        if (native_matrix_terms(self, coefficients, values)) return;
        // Only the components that survive the zero test cost a Python object.
        for (size_t i = 0; i < values.size(); ++i)
            if (!close_to_zero(values[i]))
                add_component(static_cast<Py_ssize_t>(i), getitem(coefficients, static_cast<Py_ssize_t>(i)));
        return;
    }
    py::object allclose = get_attr(global(n.np), n.allclose);
    Py_ssize_t i = 0;
    for (py::handle coeff : coefficients) {
        if (!truthy(call(allclose, coeff, n.zero_float))) add_component(i, coeff);
        ++i;
    }
}

/// Whether every entry of the matrix, and every sum on the way to it, stays finite: the kernels model no
/// overflow, which numpy's additions would report (a warning, or an error under np.errstate). An entry is a
/// sum of the constant and of coefficients times 1, -1, 1j or -1j.
bool sums_stay_finite(const k::Complex& constant, const std::vector<k::PauliTerm>& pauli_terms) {
    const auto norm = [](const k::Complex& c) { return std::fabs(c.real()) + std::fabs(c.imag()); };
    double total = norm(constant);
    for (const k::PauliTerm& t : pauli_terms) total += norm(t.coeff);
    return total <= 1e300;
}

py::object observable_matrix(py::handle self, bool sparse) {
    unsigned n = 0;
    k::Complex constant;
    std::vector<k::PauliTerm> pauli_terms;
    if (gather_native(self, n, constant, pauli_terms) && sums_stay_finite(constant, pauli_terms))
        return from_kernels(n, constant, pauli_terms, sparse);
    pauli_terms.clear();
    py::object terms = get_attr(self, names().terms);
    if (is_none(terms))
        raise(PyExc_NotImplementedError, "This feature is not yet implemented for other representations than Pauli chains.");
    if (!gather(self, terms, n, constant, pauli_terms) || !sums_stay_finite(constant, pauli_terms)) {
        try {
            return literal_matrix(self, terms, sparse);
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (PythonError&) {
        }
        refuse_free_variables(self);
        throw PythonError{};
    }
    return from_kernels(n, constant, pauli_terms, sparse);
}


}  // namespace tolva
