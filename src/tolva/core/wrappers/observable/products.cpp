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
#include "observables.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tolva {

namespace {

/// A Python int, float or complex, with the interpreter's arithmetic.
struct Num {
    enum Kind : unsigned char { Int, Float, Complex } kind = Int;
    long long i = 0;
    double re = 0.0, im = 0.0;
};

struct Unsupported {};  // a value the fast path does not model: run the literal algorithm

bool to_num(PyObject* v, Num& out) {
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
    return false;
}

py::object to_py(const Num& n) {
    switch (n.kind) {
        case Num::Int: return steal(PyLong_FromLongLong(n.i));
        case Num::Float: return steal(PyFloat_FromDouble(n.re));
        case Num::Complex: break;
    }
    return steal(PyComplex_FromDoubles(n.re, n.im));
}

// int -> float as the interpreter converts it (round to nearest).
double as_double(const Num& n) { return n.kind == Num::Int ? static_cast<double>(n.i) : n.re; }

Num mul(const Num& a, const Num& b) {
    if (a.kind == Num::Int && b.kind == Num::Int) {
        long long r;
        if (__builtin_mul_overflow(a.i, b.i, &r)) throw Unsupported{};
        return {Num::Int, r, 0.0, 0.0};
    }
    if (a.kind != Num::Complex && b.kind != Num::Complex) return {Num::Float, 0, as_double(a) * as_double(b), 0.0};
    // Both as complex numbers, then the interpreter's complex product (_Py_c_prod).
    const double ar = as_double(a), ai = a.kind == Num::Complex ? a.im : 0.0;
    const double br = as_double(b), bi = b.kind == Num::Complex ? b.im : 0.0;
    return {Num::Complex, 0, ar * br - ai * bi, ar * bi + ai * br};
}

Num add(const Num& a, const Num& b) {
    if (a.kind == Num::Int && b.kind == Num::Int) {
        long long r;
        if (__builtin_add_overflow(a.i, b.i, &r)) throw Unsupported{};
        return {Num::Int, r, 0.0, 0.0};
    }
    if (a.kind != Num::Complex && b.kind != Num::Complex) return {Num::Float, 0, as_double(a) + as_double(b), 0.0};
    const double ai = a.kind == Num::Complex ? a.im : 0.0, bi = b.kind == Num::Complex ? b.im : 0.0;
    return {Num::Complex, 0, as_double(a) + as_double(b), ai + bi};
}

bool is_zero(const Num& n) { return n.kind == Num::Int ? n.i == 0 : n.re == 0.0 && n.im == 0.0; }

/// Letters as 0..3 (I, X, Y, Z), and their x/z bits.
int letter_code(Py_UCS4 c) { return c == 'X' ? 1 : c == 'Y' ? 2 : c == 'Z' ? 3 : c == 'I' ? 0 : -1; }
constexpr Py_UCS4 kLetters[4] = {'I', 'X', 'Y', 'Z'};

/// One operand term, read once.
struct Operand {
    py::object term;  // the Term (pool elements give it as _term)
    py::object op, qbits;
    Num coeff;
    uint64_t x = 0, z = 0;
    unsigned char letter_at[64] = {};  // by qubit: 0 absent or I, else the letter code
};

bool read_operand(py::handle element, PyTypeObject* term_type, long nbqbits, Operand& out) {
    const Names& n = names();
    out.term = Py_TYPE(element.ptr()) == term_type ? borrow(element.ptr()) : optional_attr(element, n._term);
    if (!out.term || Py_TYPE(out.term.ptr()) != term_type) return false;
    if (!to_num(get_attr(out.term, n.coeff).ptr(), out.coeff)) return false;
    out.op = get_attr(out.term, n.op);
    out.qbits = get_attr(out.term, n.qbits);
    if (!PyUnicode_CheckExact(out.op.ptr()) || !PyList_CheckExact(out.qbits.ptr())) return false;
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
    const Operand* copy_of = nullptr;     // an operand's term scaled by the other constant
    std::vector<std::pair<long, unsigned char>> letters;  // a product's kept (qubit, letter), in order
};

struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
        return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
};

}  // namespace

bool fused_product(py::handle new_obs, py::handle c1_obj, py::handle c2_obj, py::handle terms1, py::handle terms2) {
    const Names& n = names();
    if (!product_names_as_loaded(new_obs)) return false;
    if (!PyList_CheckExact(terms1.ptr()) || !PyList_CheckExact(terms2.ptr())) return false;
    Num c1, c2, constant;
    if (!to_num(c1_obj.ptr(), c1) || !to_num(c2_obj.ptr(), c2)) return false;
    if (!to_num(get_attr(new_obs, n.constant_coeff).ptr(), constant)) return false;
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
            if (!to_num(PyTuple_GET_ITEM(result.ptr(), 0), phase[a][b]) || !PyUnicode_CheckExact(letter) ||
                PyUnicode_GET_LENGTH(letter) != 1)
                return false;
            const int code = letter_code(PyUnicode_READ_CHAR(letter, 0));
            if (code < 0) return false;
            product_letter[a][b] = static_cast<unsigned char>(code);
        }

    PyTypeObject* term_type = loaded_term_type();
    std::vector<Operand> ops1(static_cast<size_t>(PyList_GET_SIZE(terms1.ptr())));
    std::vector<Operand> ops2(static_cast<size_t>(PyList_GET_SIZE(terms2.ptr())));
    for (size_t i = 0; i < ops1.size(); ++i)
        if (!read_operand(PyList_GET_ITEM(terms1.ptr(), static_cast<Py_ssize_t>(i)), term_type, nbqbits, ops1[i])) return false;
    for (size_t i = 0; i < ops2.size(); ++i)
        if (!read_operand(PyList_GET_ITEM(terms2.ptr(), static_cast<Py_ssize_t>(i)), term_type, nbqbits, ops2[i])) return false;

    // The pool, played on plain values.
    std::vector<Entry> entries;
    std::unordered_map<std::pair<uint64_t, uint64_t>, size_t, KeyHash> index;
    bool folded = false;
    auto add_to_pool = [&](Entry&& e) {
        if (e.x == 0 && e.z == 0) {  // no letter left: the pool adds it to its constant
            constant = add(constant, e.value);
            folded = true;
            return;
        }
        if (is_zero(e.value)) return;
        auto found = index.find({e.x, e.z});
        if (found == index.end()) {
            index.emplace(std::make_pair(e.x, e.z), entries.size());
            entries.push_back(std::move(e));
            return;
        }
        Entry& held = entries[found->second];
        Num sum = add(held.value, e.value);
        if (is_zero(sum)) {
            held.alive = false;
            index.erase(found);
            return;
        }
        held.value = sum;
        held.merged = true;
    };
    try {
        for (const Operand& t : ops1) {
            Entry e{t.x, t.z, mul(t.coeff, c2)};
            e.copy_of = &t;
            add_to_pool(std::move(e));
        }
        for (const Operand& t : ops2) {
            Entry e{t.x, t.z, mul(c1, t.coeff)};
            e.copy_of = &t;
            add_to_pool(std::move(e));
        }
        const Num one_float{Num::Float, 0, 1.0, 0.0};
        for (const Operand& t1 : ops1)
            for (const Operand& t2 : ops2) {
                // The support's iteration order is a real set's, as the literal product builds it.
                py::object support = steal(PyNumber_Or(steal(PySet_New(t1.qbits.ptr())).ptr(),
                                                       steal(PySet_New(t2.qbits.ptr())).ptr()));
                Entry e{0, 0, {}};
                Num overall = one_float;
                std::vector<std::pair<long, unsigned char>> letters;
                py::object it = steal(PyObject_GetIter(support.ptr()));
                while (PyObject* raw = PyIter_Next(it.ptr())) {
                    const long q = PyLong_AsLong(steal(raw).ptr());  // the set still holds the int
                    const unsigned char l1 = t1.letter_at[q], l2 = t2.letter_at[q];
                    unsigned char letter;
                    if (l1 && l2) {
                        overall = mul(overall, phase[l1][l2]);
                        letter = product_letter[l1][l2];
                    } else {
                        letter = l1 ? l1 : l2;
                    }
                    if (letter == 0) continue;  // the constructor drops identity letters
                    letters.emplace_back(q, letter);
                    const uint64_t bit = uint64_t(1) << q;
                    if (letter == 1 || letter == 2) e.x |= bit;
                    if (letter == 2 || letter == 3) e.z |= bit;
                }
                e.value = mul(mul(overall, t1.coeff), t2.coeff);
                e.letters = std::move(letters);
                add_to_pool(std::move(e));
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
    for (const Entry& e : entries) {
        if (!e.alive) continue;
        py::object coeff = to_py(e.value);
        py::object term;
        if (e.copy_of) {
            py::handle qbits = e.copy_of->qbits;
            // Unmerged, the pool holds the very Term given to it; merged, a deep copy of it.
            term = call(term_class, coeff, e.copy_of->op,
                        e.merged ? steal(PySequence_List(qbits.ptr())) : borrow(qbits.ptr()));
        } else {
            std::vector<Py_UCS4> chars;
            py::list qbits;
            for (auto [q, letter] : e.letters) {
                chars.push_back(kLetters[letter]);
                qbits.append(py::int_(q));
            }
            py::object op = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                                            static_cast<Py_ssize_t>(chars.size())));
            term = call(term_class, coeff, op, qbits);
        }
        call(pool_add, term);
    }
    if (folded) set_attr(new_obs, n.constant_coeff, to_py(constant));
    return true;
}

}  // namespace tolva
