// tolva/core/wrappers/observable/products.cpp: the fast path of the product of two observables.
//
// The literal product hands len(terms1) + len(terms2) + len(terms1) * len(terms2) new Terms to
// add_term, one at a time, and the pool merges them. When every name involved is still the one bound
// at import (Term and its methods, pauli_mult, Observable.add_term, the TermPool class and its
// add_term) and every coefficient is a plain int, float or complex, the same sequence is played here on
// plain C++ values, with Python's own arithmetic reproduced operation by operation and the pool's rules
// (merge in place, exact zeros dropped, letter-less terms folded into the constant), and only the terms
// that survive are built and handed to add_term, in the pool's final order. Anything unusual returns
// false before the new observable is touched, and the literal algorithm runs.
#include "members.hpp"
#include "observables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolva {

namespace {

/// A Python int, float or complex, or a numpy float64 or complex128 scalar (what numpy and openfermion
/// code hands over), with the interpreter's arithmetic and numpy's scalar arithmetic.
struct Num {
    enum Kind : unsigned char { Int, Float, Complex, NpFloat, NpComplex } kind = Int;
    long long i = 0;
    double re = 0.0, im = 0.0;
};

struct Unsupported {};  // a value the fast path does not model: run the literal algorithm

/// numpy's two scalar types, when numpy is imported (null otherwise: no value can be one of them).
struct NumpyScalars {
    py::object module;
    PyTypeObject* float64 = nullptr;
    PyTypeObject* complex128 = nullptr;

    NumpyScalars() {
        module = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
        if (!module) {
            if (PyErr_Occurred()) throw PythonError{};
            return;
        }
        py::object f = optional_attr(module, py::str("float64")), c = optional_attr(module, py::str("complex128"));
        if (f && c && PyType_Check(f.ptr()) && PyType_Check(c.ptr())) {
            float64 = reinterpret_cast<PyTypeObject*>(f.ptr());  // the module keeps both alive
            complex128 = reinterpret_cast<PyTypeObject*>(c.ptr());
        }
    }
    /// numpy's scalar arithmetic as modelled: finite results (others leave to the literal algorithm,
    /// which warns as numpy does), and underflow ignored, as numpy's default error state has it.
    bool default_error_state() const {
        py::object state = call(get_attr(module, py::str("geterr")));
        py::object under = steal(PyObject_GetItem(state.ptr(), py::str("under").ptr()));
        return equal(under, py::str("ignore"));
    }
};

bool to_num(PyObject* v, Num& out, const NumpyScalars& np) {
    if (PyFloat_CheckExact(v)) {
        out = {Num::Float, 0, PyFloat_AS_DOUBLE(v), 0.0};
        return true;
    }
    if (PyComplex_CheckExact(v)) {
        out = {Num::Complex, 0, PyComplex_RealAsDouble(v), PyComplex_ImagAsDouble(v)};
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out = {Num::Int, i, 0.0, 0.0};
        return true;
    }
    // numpy's scalars derive from float and complex: their value is read as the base type's.
    if (np.float64 != nullptr && Py_TYPE(v) == np.float64) {
        out = {Num::NpFloat, 0, PyFloat_AS_DOUBLE(v), 0.0};
        return true;
    }
    if (np.complex128 != nullptr && Py_TYPE(v) == np.complex128) {
        const Py_complex c = reinterpret_cast<PyComplexObject*>(v)->cval;
        out = {Num::NpComplex, 0, c.real, c.imag};
        return true;
    }
    return false;
}

py::object to_py(const Num& n, const NumpyScalars& np) {
    switch (n.kind) {
        case Num::Int: return steal(PyLong_FromLongLong(n.i));
        case Num::Float: return steal(PyFloat_FromDouble(n.re));
        case Num::Complex: break;
        case Num::NpFloat: return call(borrow(reinterpret_cast<PyObject*>(np.float64)), steal(PyFloat_FromDouble(n.re)));
        case Num::NpComplex:
            return call(borrow(reinterpret_cast<PyObject*>(np.complex128)), steal(PyComplex_FromDoubles(n.re, n.im)));
    }
    return steal(PyComplex_FromDoubles(n.re, n.im));
}

// int -> float as the interpreter converts it (round to nearest).
double as_double(const Num& n) { return n.kind == Num::Int ? static_cast<double>(n.i) : n.re; }
bool is_complex(Num::Kind k) { return k == Num::Complex || k == Num::NpComplex; }
bool is_numpy(Num::Kind k) { return k == Num::NpFloat || k == Num::NpComplex; }

/// The type of `a op b` for + and *, by Python's dispatch: int and float refuse a numpy operand and
/// numpy answers; complex takes a float64 (a float) itself; a numpy scalar on the left answers itself;
/// and a numpy subclass on the right of its own base type (float64 after float, complex128 after
/// complex) is asked first. numpy's answer is complex128 when either side is complex, else float64.
Num::Kind result_kind(Num::Kind a, Num::Kind b) {
    if (a == Num::Int && b == Num::Int) return Num::Int;
    const bool complex_result = is_complex(a) || is_complex(b);
    const bool numpy_answers = is_numpy(a) || (is_numpy(b) && !(a == Num::Complex && b == Num::NpFloat));
    if (numpy_answers) return complex_result ? Num::NpComplex : Num::NpFloat;
    return complex_result ? Num::Complex : Num::Float;
}

/// A numpy result must be finite (numpy would warn otherwise: left to the literal algorithm).
Num checked(Num r) {
    if (is_numpy(r.kind) && !(std::isfinite(r.re) && std::isfinite(r.im))) throw Unsupported{};
    return r;
}

Num mul(const Num& a, const Num& b) {
    const Num::Kind kind = result_kind(a.kind, b.kind);
    if (kind == Num::Int) {
        long long r;
        if (__builtin_mul_overflow(a.i, b.i, &r)) throw Unsupported{};
        return {Num::Int, r, 0.0, 0.0};
    }
    if (!is_complex(kind)) return checked({kind, 0, as_double(a) * as_double(b), 0.0});
    // Both as complex numbers, then the complex product (_Py_c_prod; numpy's is the same formula).
    const double ar = as_double(a), ai = is_complex(a.kind) ? a.im : 0.0;
    const double br = as_double(b), bi = is_complex(b.kind) ? b.im : 0.0;
    return checked({kind, 0, ar * br - ai * bi, ar * bi + ai * br});
}

Num add(const Num& a, const Num& b) {
    const Num::Kind kind = result_kind(a.kind, b.kind);
    if (kind == Num::Int) {
        long long r;
        if (__builtin_add_overflow(a.i, b.i, &r)) throw Unsupported{};
        return {Num::Int, r, 0.0, 0.0};
    }
    if (!is_complex(kind)) return checked({kind, 0, as_double(a) + as_double(b), 0.0});
    const double ai = is_complex(a.kind) ? a.im : 0.0, bi = is_complex(b.kind) ? b.im : 0.0;
    return checked({kind, 0, as_double(a) + as_double(b), ai + bi});
}

bool is_zero(const Num& n) { return n.kind == Num::Int ? n.i == 0 : n.re == 0.0 && n.im == 0.0; }

/// Letters as 0..3 (I, X, Y, Z), and their x/z bits.
int letter_code(Py_UCS4 c) { return c == 'X' ? 1 : c == 'Y' ? 2 : c == 'Z' ? 3 : c == 'I' ? 0 : -1; }
constexpr Py_UCS4 kLetters[4] = {'I', 'X', 'Y', 'Z'};

/// One operand term, read once.
struct Operand {
    py::object element;  // the item of the operand's list
    py::object term;     // the Term (pool elements give it as _term)
    py::object op, qbits;
    py::object support;  // set(qbits): the product unites two such sets, equal to fresh ones
    Num coeff;
    uint64_t x = 0, z = 0;
    unsigned char letter_at[64] = {};  // by qubit: 0 absent or I, else the letter code
};

bool read_operand(py::handle element, PyTypeObject* term_type, PyTypeObject* element_type, long nbqbits,
                  const NumpyScalars& np, Operand& out) {
    const Names& n = names();
    out.element = borrow(element.ptr());
    if (Py_TYPE(element.ptr()) == term_type) out.term = out.element;
    else if (element_type != nullptr && Py_TYPE(element.ptr()) == element_type) out.term = optional_attr(element, n._term);
    if (!out.term || Py_TYPE(out.term.ptr()) != term_type) return false;
    // A holder of another class may run anyone's code when asked for its value: the literal algorithm
    // then runs from its start, before any such code has run.
    if (!holder_as_loaded(get_attr(out.term, n._coeff))) return false;
    if (!to_num(get_attr(out.term, n.coeff).ptr(), out.coeff, np)) return false;
    out.op = get_attr(out.term, n.op);
    out.qbits = get_attr(out.term, n.qbits);
    if (!PyUnicode_CheckExact(out.op.ptr()) || !PyList_CheckExact(out.qbits.ptr())) return false;
    out.support = steal(PySet_New(out.qbits.ptr()));
    const Py_ssize_t len = PyUnicode_GET_LENGTH(out.op.ptr());
    if (len == 0 || len != PyList_GET_SIZE(out.qbits.ptr())) return false;
    for (Py_ssize_t j = 0; j < len; ++j) {
        const int code = letter_code(PyUnicode_READ_CHAR(out.op.ptr(), j));
        PyObject* q = PyList_GET_ITEM(out.qbits.ptr(), j);
        if (code <= 0 || !PyLong_CheckExact(q)) return false;
        long qb = PyLong_AsLong(q);
        if (qb == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (qb < 0 || qb >= 64 || qb >= nbqbits || out.letter_at[qb]) return false;
        out.letter_at[qb] = static_cast<unsigned char>(code);
        if (code == 1 || code == 2) out.x |= uint64_t(1) << qb;
        if (code == 2 || code == 3) out.z |= uint64_t(1) << qb;
    }
    return true;
}

/// An entry of the simulated pool.
struct Entry {
    uint64_t x, z;
    Num value;
    bool alive = true;
    bool merged = false;
    const Operand* copy_of = nullptr;  // an operand's term scaled by the other constant
    uint32_t first = 0, count = 0;     // a product's kept (qubit, letter) pairs, in order, in the arena
};

/// Operator (x, z masks) to the index of the newest entry with that operator: open addressing, linear
/// probing, at most half full. An entry removed by a zero sum keeps its slot until the operator comes
/// back, which then points the slot at its new entry, so nothing is ever deleted.
class KeyIndex {
  public:
    /// The slot of (x, z): 0 when the operator never came, else the index + 1 of its newest entry.
    uint32_t& slot(uint64_t x, uint64_t z, const std::vector<Entry>& entries) {
        if (2 * (entries.size() + 1) > slots_.size()) grow(entries);
        return find(x, z, entries);
    }

  private:
    static uint64_t mix(uint64_t x, uint64_t z) {
        uint64_t h = x * 0x9E3779B97F4A7C15ULL ^ (z + 0x632BE59BD9B4E019ULL);
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ULL;
        return h ^ (h >> 32);
    }
    uint32_t& find(uint64_t x, uint64_t z, const std::vector<Entry>& entries) {
        const size_t mask = slots_.size() - 1;
        size_t i = mix(x, z) & mask;
        while (slots_[i] != 0) {
            const Entry& e = entries[slots_[i] - 1];
            if (e.x == x && e.z == z) break;
            i = (i + 1) & mask;
        }
        return slots_[i];
    }
    void grow(const std::vector<Entry>& entries) {
        slots_.assign(std::max<size_t>(64, 4 * slots_.size()), 0);
        for (size_t i = 0; i < entries.size(); ++i) find(entries[i].x, entries[i].z, entries) = uint32_t(i + 1);
    }
    std::vector<uint32_t> slots_;
};

}  // namespace

bool fused_product(py::handle new_obs, py::handle c1_obj, py::handle c2_obj, py::handle terms1, py::handle terms2) {
    const Names& n = names();
    if (!product_names_as_loaded(new_obs)) return false;
    if (!PyList_CheckExact(terms1.ptr()) || !PyList_CheckExact(terms2.ptr())) return false;
    const NumpyScalars np;
    Num c1, c2, constant;
    if (!to_num(c1_obj.ptr(), c1, np) || !to_num(c2_obj.ptr(), c2, np)) return false;
    if (!to_num(get_attr(new_obs, n.constant_coeff).ptr(), constant, np)) return false;
    py::object nb = get_attr(new_obs, n.nbqbits);
    if (!PyLong_CheckExact(nb.ptr())) return false;
    const long nbqbits = PyLong_AsLong(nb.ptr());
    if (nbqbits == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }

    // The Pauli table, asked once and checked on every pair of letters.
    py::object table = call_kw(global(n.pauli_mult), {}, {boolean(true)}, n.kw_with_strings);
    Num phase[4][4];
    unsigned char product_letter[4][4];
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            py::object result = call(table, steal(PyUnicode_FromOrdinal(kLetters[a])), steal(PyUnicode_FromOrdinal(kLetters[b])));
            if (!PyTuple_CheckExact(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) return false;
            PyObject* letter = PyTuple_GET_ITEM(result.ptr(), 1);
            if (!to_num(PyTuple_GET_ITEM(result.ptr(), 0), phase[a][b], np) || !PyUnicode_CheckExact(letter) ||
                PyUnicode_GET_LENGTH(letter) != 1)
                return false;
            const int code = letter_code(PyUnicode_READ_CHAR(letter, 0));
            if (code < 0) return false;
            product_letter[a][b] = static_cast<unsigned char>(code);
        }

    PyTypeObject* term_type = loaded_term_type();
    PyTypeObject* element_type = loaded_element_type();
    // Python code may run while the operands are read (a finalizer at any allocation) and change their lists
    // (the `terms` of a subclass may be a list it keeps): every item is owned while it is read, and lists that
    // changed meanwhile leave the product to the literal algorithm.
    auto read_list = [&](py::handle list, std::vector<Operand>& ops) {
        const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
        ops.resize(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (PyList_GET_SIZE(list.ptr()) != size) return false;
            py::object element = borrow(PyList_GET_ITEM(list.ptr(), i));
            if (!read_operand(element, term_type, element_type, nbqbits, np, ops[static_cast<size_t>(i)])) return false;
        }
        return true;
    };
    auto unchanged = [](py::handle list, const std::vector<Operand>& ops) {
        if (PyList_GET_SIZE(list.ptr()) != static_cast<Py_ssize_t>(ops.size())) return false;
        for (size_t i = 0; i < ops.size(); ++i)
            if (PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)) != ops[i].element.ptr()) return false;
        return true;
    };
    std::vector<Operand> ops1, ops2;
    if (!read_list(terms1, ops1) || !read_list(terms2, ops2)) return false;
    bool numpy_values = is_numpy(c1.kind) || is_numpy(c2.kind) || is_numpy(constant.kind);
    for (const auto* ops : {&ops1, &ops2})
        for (const Operand& t : *ops) numpy_values = numpy_values || is_numpy(t.coeff.kind);
    if (numpy_values && !np.default_error_state()) return false;
    // After the last call made while reading: from here on only the owned snapshots are used.
    if (!unchanged(terms1, ops1) || !unchanged(terms2, ops2)) return false;

    // The pool, played on plain values.
    std::vector<Entry> entries;
    std::vector<std::pair<long, unsigned char>> arena;  // the products' letters
    KeyIndex index;
    bool folded = false;
    // Adds e as the pool would; false when it joined (or cancelled) an entry already there.
    auto add_to_pool = [&](const Entry& e) {
        if (e.x == 0 && e.z == 0) {  // no letter left: the pool adds it to its constant
            constant = add(constant, e.value);
            folded = true;
            return false;
        }
        if (is_zero(e.value)) return false;
        uint32_t& slot = index.slot(e.x, e.z, entries);
        if (slot == 0 || !entries[slot - 1].alive) {
            if (entries.size() >= UINT32_MAX) throw Unsupported{};
            slot = uint32_t(entries.size() + 1);
            entries.push_back(e);
            return true;
        }
        Entry& held = entries[slot - 1];
        Num sum = add(held.value, e.value);
        if (is_zero(sum)) {
            held.alive = false;
            return false;
        }
        held.value = sum;
        held.merged = true;
        return false;
    };
    try {
        for (const Operand& t : ops1) {
            Entry e{t.x, t.z, mul(t.coeff, c2)};
            e.copy_of = &t;
            add_to_pool(e);
        }
        for (const Operand& t : ops2) {
            Entry e{t.x, t.z, mul(c1, t.coeff)};
            e.copy_of = &t;
            add_to_pool(e);
        }
        const Num one_float{Num::Float, 0, 1.0, 0.0};
        for (const Operand& t1 : ops1)
            for (const Operand& t2 : ops2) {
                // The support's iteration order is a real set's, as the literal product builds it.
                py::object support = steal(PyNumber_Or(t1.support.ptr(), t2.support.ptr()));
                Entry e{0, 0, {}};
                e.first = uint32_t(arena.size());
                Num overall = one_float;
                py::object it = steal(PyObject_GetIter(support.ptr()));
                while (PyObject* raw = PyIter_Next(it.ptr())) {
                    const long q = PyLong_AsLong(steal(raw).ptr());  // the set still holds the int
                    // The sets were made from the lists read above; a qubit outside what was read means one
                    // changed while its set was made (the allocation can run a finalizer).
                    if (q < 0 || q >= 64) {
                        PyErr_Clear();
                        throw Unsupported{};
                    }
                    const unsigned char l1 = t1.letter_at[q], l2 = t2.letter_at[q];
                    unsigned char letter;
                    if (l1 && l2) {
                        overall = mul(overall, phase[l1][l2]);
                        letter = product_letter[l1][l2];
                    } else {
                        letter = l1 ? l1 : l2;
                    }
                    if (letter == 0) continue;  // the constructor drops identity letters
                    arena.emplace_back(q, letter);
                    const uint64_t bit = uint64_t(1) << q;
                    if (letter == 1 || letter == 2) e.x |= bit;
                    if (letter == 2 || letter == 3) e.z |= bit;
                }
                e.count = uint32_t(arena.size() - e.first);
                e.value = mul(mul(overall, t1.coeff), t2.coeff);
                if (!add_to_pool(e)) arena.resize(e.first);  // only a new entry keeps its letters
            }
    } catch (Unsupported&) {
        return false;
    }

    // Build the surviving terms and hand them to the observable, in the pool's order.
    if (PyErr_Occurred()) throw PythonError{};
    // Observable.add_term (the loaded one) would refuse nothing here: the kind is "terms" and every qubit
    // was checked against nbqbits above; so the terms go to the pool's add_term directly.
    py::object pool_add = get_attr(get_attr(new_obs, n._term_pool), n.add_term);
    py::object term_class = global(n.Term);
    // Every surviving term has X, Y, Z letters on distinct qubits, so the constructor would only store it.
    const bool direct = term_construction_as_loaded();
    auto make_term = [&](py::handle coeff, py::handle op, py::handle qbits) {
        return direct ? new_valid_term(coeff, op, qbits) : call(term_class, coeff, op, qbits);
    };
    for (const Entry& e : entries) {
        if (!e.alive) continue;
        py::object coeff = to_py(e.value, np);
        py::object term;
        if (e.copy_of) {
            py::handle qbits = e.copy_of->qbits;
            // Unmerged, the pool holds the very Term given to it; merged, a deep copy of it.
            term = make_term(coeff, e.copy_of->op, e.merged ? steal(PySequence_List(qbits.ptr())) : borrow(qbits.ptr()));
        } else {
            py::object op = steal(PyUnicode_New(Py_ssize_t(e.count), 127));
            py::object qbits = steal(PyList_New(Py_ssize_t(e.count)));
            Py_UCS1* chars = PyUnicode_1BYTE_DATA(op.ptr());
            for (uint32_t k = 0; k < e.count; ++k) {
                auto [q, letter] = arena[e.first + k];
                chars[k] = static_cast<Py_UCS1>(kLetters[letter]);
                PyList_SET_ITEM(qbits.ptr(), Py_ssize_t(k), steal(PyLong_FromLong(q)).release().ptr());
            }
            term = make_term(coeff, op, qbits);
        }
        call(pool_add, term);
    }
    if (folded) set_attr(new_obs, n.constant_coeff, to_py(constant, np));
    return true;
}

}  // namespace tolva
