// tolva/core/wrappers/observable/products.cpp: term algebra on the native pool's packed terms: the product
// of two observables, the transfer of terms (uncopied, or as negated copies) that sums and differences
// make (a sum with a scalar included), copies, adjoints and tensor products, and the reading of
// coefficients that get_variables makes.
//
// The literal product hands len(terms1) + len(terms2) + len(terms1) * len(terms2) new Terms to
// add_term, one at a time, and the pool merges them. When every name involved is still the one bound
// at import (see the registry in module.cpp) and every coefficient is a plain int, float or complex or a
// numpy float64 or complex128, the same sequence is played here on plain C++ values, with Python's own
// arithmetic reproduced operation by operation (coefficients.hpp) and the qubit order of CPython's sets
// (set_order.hpp): each product goes to the pool as packed data, and the pool applies its own rules to it
// (pool_api.hpp), making no Term until somebody reaches for one. Operands are read from their pools'
// packed entries where reading their `terms` would give just those. Anything unusual returns false
// before the new observable is touched, and the literal algorithm runs.
#include "members.hpp"
#include "observables.hpp"
#include "pool_api.hpp"
#include "set_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolva {

namespace {

using coefficients::Num;
using coefficients::Unsupported;
using coefficients::add;
using coefficients::is_numpy;
using coefficients::is_zero;
using coefficients::mul;

/// numpy's two scalar types as bound at import: a value of theirs is read as numpy made it, and a value of
/// their kinds is made as numpy makes it, whatever numpy's names are bound to now.
class NumpyScalars {
  public:
    PyTypeObject* float64() const { return resolved().float64_; }
    PyTypeObject* complex128() const { return resolved().complex128_; }
    /// numpy's scalar arithmetic as modelled: finite results (others leave to the literal algorithm,
    /// which warns as numpy does), and underflow ignored, as numpy's default error state has it.
    bool default_error_state() const {
        if (!resolved().module_) return false;  // numpy taken out of sys.modules: nothing to ask
        return underflow_ignored(get_attr(module_, py::str("geterr")));
    }

  private:
    const NumpyScalars& resolved() const {
        if (done_) return *this;
        float64_ = loaded_float64_type();  // the module record keeps both alive
        complex128_ = loaded_complex128_type();
        module_ = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
        if (!module_ && PyErr_Occurred()) throw PythonError{};
        done_ = true;
        return *this;
    }
    mutable py::object module_;
    mutable PyTypeObject* float64_ = nullptr;
    mutable PyTypeObject* complex128_ = nullptr;
    mutable bool done_ = false;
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
    if (np.float64() != nullptr && Py_TYPE(v) == np.float64()) {
        out = {Num::NpFloat, 0, PyFloat_AS_DOUBLE(v), 0.0};
        return true;
    }
    if (np.complex128() != nullptr && Py_TYPE(v) == np.complex128()) {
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
        case Num::NpFloat: return call(borrow(reinterpret_cast<PyObject*>(np.float64())), steal(PyFloat_FromDouble(n.re)));
        case Num::NpComplex:
            return call(borrow(reinterpret_cast<PyObject*>(np.complex128())), steal(PyComplex_FromDoubles(n.re, n.im)));
    }
    return steal(PyComplex_FromDoubles(n.re, n.im));
}

/// Letters as 0..3 (I, X, Y, Z), and their x/z bits.
int letter_code(Py_UCS4 c) { return c == 'X' ? 1 : c == 'Y' ? 2 : c == 'Z' ? 3 : c == 'I' ? 0 : -1; }
constexpr Py_UCS4 kLetters[4] = {'I', 'X', 'Y', 'Z'};

/// One operand term, read once: from a Term (an item of the operand's list or a stored term) or from a
/// packed entry of the operand's pool.
struct Operand {
    py::object element;  // the item of the operand's list, when it was read from one
    py::object term;     // the Term (pool elements give it as _term); empty for a packed entry
    py::object op, qbits;
    set_order::SetTable support;  // the table of set(qbits): the product iterates the union of two such sets
    set_order::LeftOfUnion left;  // for a left operand: its part of those unions, made at its first need
    bool left_tried = false;
    Num coeff;
    uint64_t x = 0, z = 0;
    unsigned char letter_at[64] = {};  // by qubit: 0 absent or I, else the letter code
};

/// Records letter `code` (X, Y, Z) on qubit `qb`; false when the product's model does not cover it.
bool place_letter(Operand& out, int code, long qb, long nbqbits) {
    if (code <= 0 || qb < 0 || qb >= 64 || qb >= nbqbits || out.letter_at[qb]) return false;
    out.letter_at[qb] = static_cast<unsigned char>(code);
    if (code == 1 || code == 2) out.x |= uint64_t(1) << qb;
    if (code == 2 || code == 3) out.z |= uint64_t(1) << qb;
    return true;
}

/// A Term; `pending`, when set, is the coefficient its pool still owes it (what its `coeff` stands for).
bool read_term(py::handle term, py::handle pending, PyTypeObject* term_type, long nbqbits, const NumpyScalars& np,
               Operand& out) {
    const Names& n = names();
    out.term = borrow(term.ptr());
    if (Py_TYPE(term.ptr()) != term_type) return false;
    // A holder of another class may run anyone's code when asked for its value: the literal algorithm
    // then runs from its start, before any such code has run.
    if (!holder_as_loaded(get_attr(out.term, n._coeff))) return false;
    if (!to_num(pending ? pending.ptr() : get_attr(out.term, n.coeff).ptr(), out.coeff, np)) return false;
    out.op = get_attr(out.term, n.op);
    out.qbits = get_attr(out.term, n.qbits);
    if (!PyUnicode_CheckExact(out.op.ptr()) || !PyList_CheckExact(out.qbits.ptr())) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(out.op.ptr());
    if (len == 0 || len != PyList_GET_SIZE(out.qbits.ptr())) return false;
    int64_t qubits[64];
    for (Py_ssize_t j = 0; j < len; ++j) {
        PyObject* q = PyList_GET_ITEM(out.qbits.ptr(), j);
        if (!PyLong_CheckExact(q)) return false;
        long qb = PyLong_AsLong(q);
        if (qb == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (!place_letter(out, letter_code(PyUnicode_READ_CHAR(out.op.ptr(), j)), qb, nbqbits)) return false;
        qubits[j] = qb;  // distinct and below 64: at most 64 of them
    }
    return out.support.assign(qubits, size_t(len));
}

/// An item of an operand's `terms` list.
bool read_element(py::handle element, PyTypeObject* term_type, PyTypeObject* element_type, long nbqbits,
                  const NumpyScalars& np, Operand& out) {
    out.element = borrow(element.ptr());
    py::object term;
    if (Py_TYPE(element.ptr()) == term_type) term = out.element;
    else if (element_type != nullptr && Py_TYPE(element.ptr()) == element_type) term = optional_attr(element, names()._term);
    return term && read_term(term, py::handle(), term_type, nbqbits, np, out);
}

/// A packed entry of an operand's pool: letters X, Y, Z on distinct qubits, by construction.
bool read_packed(const pool_api::ReadEntry& r, const std::vector<pool_api::Letter>& letters, long nbqbits, Operand& out) {
    out.coeff = r.value;
    int64_t qubits[64];
    for (uint32_t k = 0; k < r.count; ++k) {
        const pool_api::Letter& l = letters[r.first + k];
        if (l.qubit < 0 || l.qubit >= 64 || !place_letter(out, letter_code(l.letter), long(l.qubit), nbqbits)) return false;
        qubits[k] = l.qubit;
    }
    return out.support.assign(qubits, r.count);
}

/// The running phase of a product as a state. It starts at 1.0 and is multiplied by one of the table's
/// phases wherever both terms have a letter, and it can reach only a few values (unit phases: parts of 0,
/// -0, 1 and -1). Those values and each one's successor under every pair of letters are found once, so
/// that a product follows a table instead of doing complex arithmetic: the same values in the same order,
/// signed zeros and kinds included.
class PhaseSteps {
  public:
    static constexpr size_t kMaxStates = 64;
    /// From `start` (state 0) under `phase`; false when more than kMaxStates values are reached or a step
    /// leaves the modelled arithmetic (then each product does its own arithmetic).
    bool build(const Num (&phase)[4][4], const Num& start) {
        states_.assign(1, start);
        try {
            for (size_t k = 0; k < states_.size(); ++k)
                for (unsigned code = 0; code < 16; ++code) {
                    const unsigned a = code >> 2, b = code & 3;
                    if (a == 0 || b == 0) {  // no letter on one side: no multiplication
                        next_[k][code] = uint8_t(k);
                        continue;
                    }
                    const Num v = mul(states_[k], phase[a][b]);
                    size_t j = 0;
                    while (j < states_.size() && !same(states_[j], v)) ++j;
                    if (j == states_.size()) {
                        if (j == kMaxStates) return false;
                        states_.push_back(v);
                    }
                    next_[k][code] = uint8_t(j);
                }
        } catch (Unsupported&) {
            return false;
        }
        return true;
    }
    /// The state after multiplying by the phase of letters (a, b), codes 0..3 with 0 for none.
    uint8_t next(uint8_t state, unsigned a, unsigned b) const { return next_[state][a * 4 + b]; }
    const Num& value(uint8_t state) const { return states_[state]; }
    size_t count() const { return states_.size(); }

  private:
    /// The same value bit for bit (a signed zero is not the other zero).
    static bool same(const Num& a, const Num& b) {
        uint64_t ar, br, ai, bi;
        std::memcpy(&ar, &a.re, 8);
        std::memcpy(&br, &b.re, 8);
        std::memcpy(&ai, &a.im, 8);
        std::memcpy(&bi, &b.im, 8);
        return a.kind == b.kind && a.i == b.i && ar == br && ai == bi;
    }
    std::vector<Num> states_;
    uint8_t next_[kMaxStates][16] = {};
};

/// A letter code (1 X, 2 Y, 3 Z) as its x and z bits (bit 0: x, bit 1: z), and back.
constexpr unsigned kBitsOfCode[4] = {0, 1, 3, 2};
constexpr unsigned char kCodeOfBits[4] = {0, 1, 3, 2};

}  // namespace

bool fused_product(py::handle new_obs, py::handle obs1, py::handle obs2, py::handle c1_obj, py::handle c2_obj,
                   py::object& terms1, py::object& terms2) {
    const Names& n = names();
    if (!product_names_as_loaded(new_obs) || !term_construction_as_loaded()) return false;
    const pool_api::Api* api = native_pool(new_obs);
    if (api == nullptr) return false;
    const NumpyScalars np;
    Num c1, c2;
    if (!to_num(c1_obj.ptr(), c1, np) || !to_num(c2_obj.ptr(), c2, np)) return false;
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
    // An operand is read from its pool's store when reading its `terms` would give just that, and when
    // none of its terms is copied into the product (the other constant is 0): a copy shares the letters and
    // the qubit list of its Term, so that Term must exist. Otherwise its `terms` list is read, in order.
    // Python code may run while the operands are read (a finalizer at any allocation) and change their lists
    // (the `terms` of a subclass may be a list it keeps): every item is owned while it is read, and lists that
    // changed meanwhile leave the product to the literal algorithm.
    std::vector<Operand> ops1, ops2;
    auto read_operand = [&](py::handle obs, bool copied, py::object& list, std::vector<Operand>& ops) {
        const pool_api::Api* source = copied ? nullptr : native_pool(obs);
        if (source != nullptr) {
            py::object pool = get_attr(obs, n._term_pool);
            // `terms` None (the pool's none state): the literal steps' TypeError when they iterate it.
            if (source->none_state(pool.ptr())) return false;
            std::vector<pool_api::ReadEntry> entries;
            std::vector<pool_api::Letter> letters;
            if (source->read(pool.ptr(), entries, &letters, false) != 0) throw PythonError{};
            ops.resize(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                const bool ok = entries[i].packed ? read_packed(entries[i], letters, nbqbits, ops[i])
                                                  : read_term(entries[i].term, entries[i].pending, term_type, nbqbits, np, ops[i]);
                if (!ok) return false;
            }
            return true;
        }
        list = get_attr(obs, n.terms);
        if (!PyList_CheckExact(list.ptr())) return false;
        const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
        ops.resize(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (PyList_GET_SIZE(list.ptr()) != size) return false;
            py::object element = borrow(PyList_GET_ITEM(list.ptr(), i));
            if (!read_element(element, term_type, element_type, nbqbits, np, ops[static_cast<size_t>(i)])) return false;
        }
        return true;
    };
    auto unchanged = [](const py::object& list, const std::vector<Operand>& ops) {
        if (!list) return true;  // read from its store, owned
        if (PyList_GET_SIZE(list.ptr()) != static_cast<Py_ssize_t>(ops.size())) return false;
        for (size_t i = 0; i < ops.size(); ++i)
            if (PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)) != ops[i].element.ptr()) return false;
        return true;
    };
    if (!read_operand(obs1, !is_zero(c2), terms1, ops1) || !read_operand(obs2, !is_zero(c1), terms2, ops2)) return false;
    bool numpy_values = is_numpy(c1.kind) || is_numpy(c2.kind);
    for (const auto* ops : {&ops1, &ops2})
        for (const Operand& t : *ops) numpy_values = numpy_values || is_numpy(t.coeff.kind);
    if (numpy_values && !np.default_error_state()) return false;
    // After the last call made while reading: from here on only the owned snapshots are used.
    if (!unchanged(terms1, ops1) || !unchanged(terms2, ops2)) return false;

    // Every product, on plain values. Python's own int, float and complex arithmetic is modelled without
    // exception here (a float phase starts every product), so each product goes to the pool as soon as it
    // is computed; numpy's may need Python's (a value that is not finite), so with numpy values every
    // product is computed first and anything the model leaves out returns before the observable changes.
    std::vector<Num> copies1(ops1.size()), copies2(ops2.size());
    try {
        for (size_t i = 0; i < ops1.size(); ++i) copies1[i] = mul(ops1[i].coeff, c2);
        for (size_t i = 0; i < ops2.size(); ++i) copies2[i] = mul(c1, ops2[i].coeff);
    } catch (Unsupported&) {
        return false;
    }
    // An operand read from its store has no Term to copy: every copy must be zero, which a zero constant
    // does not make of a coefficient that is not finite (inf * 0 is nan).
    const auto copies_dropped = [](const py::object& list, const std::vector<Num>& copies) {
        return list || std::all_of(copies.begin(), copies.end(), [](const Num& v) { return is_zero(v); });
    };
    if (!copies_dropped(terms1, copies1) || !copies_dropped(terms2, copies2)) return false;
    const Num one_float{Num::Float, 0, 1.0, 0.0};
    PhaseSteps steps;
    const bool stepped = steps.build(phase, one_float);
    // Whether the table's letters are the Pauli algebra's: a product's letter is then the XOR of the two
    // letters' x and z bits, and a product's letters can be read off the operands' bit masks.
    bool by_bits = true;
    for (unsigned a = 1; a < 4; ++a)
        for (unsigned b = 1; b < 4; ++b) by_bits = by_bits && product_letter[a][b] == kCodeOfBits[kBitsOfCode[a] ^ kBitsOfCode[b]];
    set_order::UnionOrder unite;
    std::vector<int64_t> support;
    // The letters of products not yet handed to the pool, as the pool's words (pool_api::letter_word), and
    // how many of them are used: a product writes at most 64 letters, and one more that it does not count.
    constexpr size_t kMostLetters = 65;
    // The letters a product has on average at most, and room for what one batch of them writes (below):
    // the arena is written as it fills, so a small product does not pay for a large one's room.
    constexpr size_t kBatch = 512;
    const size_t pairs_count = ops1.size() * ops2.size();
    size_t letters_per_product = 1;
    {
        size_t letters1 = 0, letters2 = 0;
        for (const Operand& t : ops1) letters1 += t.support.size();
        for (const Operand& t : ops2) letters2 += t.support.size();
        if (pairs_count != 0) letters_per_product += letters1 / ops1.size() + letters2 / ops2.size();
    }
    std::vector<uint64_t> arena(
        std::min(size_t(1) << 14, std::min(pairs_count, kBatch) * letters_per_product + kMostLetters));
    size_t used = 0;
    const auto room = [&] {
        if (used + kMostLetters > arena.size()) arena.resize(arena.size() * 2);
    };
    // With the phase followed as a state, the first of a product's two multiplications, phase * t1's
    // coefficient, is one of a few values per t1: they are computed once for each t1 (the outer loop),
    // the same multiplications in the same order.
    std::vector<Num> scaled(stepped ? steps.count() : 0);
    const Operand* scaled_for = nullptr;
    // Writes the letters of t1 * t2 from `out` on, and gives its coefficient, their count and whether they
    // are in ascending order of qubit (the order of the pool's key).
    auto multiply = [&](Operand& t1, const Operand& t2, uint64_t* out, uint32_t& count, bool& ascending) {
        // The qubit order is the iteration order of set(qbits1) | set(qbits2), as the literal product
        // builds and iterates it.
        uint64_t* next = out;
        Num overall = one_float;
        uint8_t state = 0;
        uint64_t members;
        ascending = true;
        if (stepped && by_bits && set_order::UnionOrder::ascending(t1.support, t2.support, members)) {
            // Ascending qubits: the phases of the qubits both terms have, in that order, and the letters
            // that do not cancel, from the XOR of the bit masks.
            for (uint64_t both = (t1.x | t1.z) & (t2.x | t2.z); both; both &= both - 1) {
                const size_t q = set_order::lowest_bit(both);
                state = steps.next(state, t1.letter_at[q], t2.letter_at[q]);
            }
            const uint64_t x = t1.x ^ t2.x, z = t1.z ^ t2.z;
            for (uint64_t bits = x | z; bits; bits &= bits - 1) {
                const size_t q = set_order::lowest_bit(bits);
                *next++ = pool_api::letter_word(int64_t(q), uint32_t(kLetters[kCodeOfBits[((x >> q) & 1) | (((z >> q) & 1) << 1)]]));
            }
        } else {
            int64_t order[64];
            size_t n = 0;
            const int64_t* qubits = order;
            if (!t1.left_tried && ops2.size() > 1) {  // worth making when it serves more than one union
                t1.left.prepare(t1.support);
                t1.left_tried = true;
            }
            if (!t1.left.unite(t2.support, order, n)) {
                unite(t1.support, t2.support, support);
                qubits = support.data();
                n = support.size();
            }
            int64_t previous = -1;  // the qubit of the last letter written (qubits are not negative)
            for (size_t k = 0; k < n; ++k) {
                const int64_t q = qubits[k];
                const unsigned char l1 = t1.letter_at[q], l2 = t2.letter_at[q];
                unsigned char letter;
                if (l1 && l2) {
                    if (stepped) state = steps.next(state, l1, l2);
                    else overall = mul(overall, phase[l1][l2]);
                    letter = product_letter[l1][l2];
                } else {
                    letter = l1 ? l1 : l2;
                }
                // The constructor drops identity letters: one is written, and overwritten by the next.
                *next = pool_api::letter_word(q, uint32_t(kLetters[letter]));
                next += letter != 0;
                ascending &= letter == 0 || q > previous;
                previous = letter != 0 ? q : previous;
            }
        }
        count = uint32_t(next - out);
        if (!stepped) return mul(mul(overall, t1.coeff), t2.coeff);
        if (scaled_for != &t1) {
            for (size_t s = 0; s < scaled.size(); ++s) scaled[s] = mul(steps.value(uint8_t(s)), t1.coeff);
            scaled_for = &t1;
        }
        return mul(scaled[state], t2.coeff);
    };
    // A numpy product leaves the model only where a value is not finite. The L1 norm |re| + |im| is
    // submultiplicative (up to rounding), so with unit phases and operands whose largest norms multiply to
    // well below the largest double, no product can overflow: they stream to the pool as Python's do.
    if (numpy_values) {
        auto norm = [](const Num& v) { return std::fabs(as_double(v)) + (coefficients::is_complex(v.kind) ? std::fabs(v.im) : 0.0); };
        // A NaN norm stays NaN (std::max would drop it), so that the bound fails.
        const auto larger = [](double m, double v) { return std::isnan(m) || std::isnan(v) ? v + m : std::max(m, v); };
        double largest_phase = 0.0, m1 = 0.0, m2 = 0.0;
        for (const auto& row : phase)
            for (const Num& p : row) largest_phase = larger(largest_phase, norm(p));
        for (const Operand& t : ops1) m1 = larger(m1, norm(t.coeff));
        for (const Operand& t : ops2) m2 = larger(m2, norm(t.coeff));
        if (largest_phase <= 1.0 && std::isfinite(m1) && std::isfinite(m2) && m1 * m2 <= 1e300) numpy_values = false;
    }
    // The products' values and letter counts, their letters one after another in the arena: a batch of
    // them, or all of them with numpy values.
    std::vector<Num> values;
    std::vector<uint32_t> counts;
    std::vector<uint8_t> in_order;  // whether each product's letters are in ascending order of qubit
    if (numpy_values) {
        try {
            values.reserve(pairs_count);
            counts.reserve(pairs_count);
            in_order.reserve(pairs_count);
            for (Operand& t1 : ops1)
                for (const Operand& t2 : ops2) {
                    room();
                    uint32_t count;
                    bool ascending;
                    values.push_back(multiply(t1, t2, arena.data() + used, count, ascending));
                    counts.push_back(count);
                    in_order.push_back(ascending);
                    used += count;
                }
        } catch (Unsupported&) {
            return false;
        }
    }

    // The add_term calls in the literal order. Observable.add_term (the loaded one) would refuse nothing:
    // the kind is "terms" and every qubit was checked against nbqbits above. A copy whose coefficient is
    // zero is dropped by the pool before anything else, and a fresh pool is not in the none state.
    py::object pool = get_attr(new_obs, n._term_pool);
    py::object pool_add = get_attr(pool, n.add_term);
    auto add_copies = [&](const std::vector<Operand>& ops, const std::vector<Num>& values) {
        for (size_t i = 0; i < ops.size(); ++i) {
            if (is_zero(values[i])) continue;
            // Read from a list (see above): the copy is a Term with the operand's letters and qubit list.
            call(pool_add, new_valid_term(to_py(values[i], np), ops[i].op, ops[i].qbits));
        }
    };
    add_copies(ops1, copies1);
    add_copies(ops2, copies2);
    // Room for the products (up to a bound: merges may leave far fewer), so that the store does not grow
    // by doubling while they arrive.
    {
        const size_t room = std::min(pairs_count, size_t(1) << 16);
        if (room != 0 && api->reserve(pool.ptr(), room, room * letters_per_product) != 0) throw PythonError{};
    }
    // Hands the first k products to the pool.
    auto flush = [&](size_t k) {
        if (api->add_words_many(pool.ptr(), make_loaded_term, values.data(), arena.data(), counts.data(), in_order.data(), k) != 0)
            throw PythonError{};
        used = 0;
    };
    if (numpy_values) {
        flush(values.size());
        return true;
    }
    // The products go to the pool in batches, which lets it overlap the lookups of consecutive ones.
    values.resize(kBatch);
    counts.resize(kBatch);
    in_order.resize(kBatch);
    size_t k = 0;
    try {
        for (Operand& t1 : ops1)
            for (const Operand& t2 : ops2) {
                bool ascending;
                values[k] = multiply(t1, t2, arena.data() + used, counts[k], ascending);
                in_order[k] = ascending;
                used += counts[k++];
                if (k == kBatch || used + kMostLetters > arena.size()) flush(std::exchange(k, 0));
            }
        flush(k);
    } catch (Unsupported&) {  // cannot happen: Python's arithmetic is modelled throughout, numpy's bounded above
        raise(PyExc_SystemError, "the product's arithmetic left its model");
    }
    return true;
}

namespace {

/// The fields of the stored Terms a few places ahead of a transfer, read once: the transfer's own reads
/// take them from here while no Python code ran since (`steps`, its count of steps that may run code, is
/// what it was then).
class FieldsAhead {
  public:
    struct Slot {
        size_t index = SIZE_MAX;  // of the entry whose Term's fields these are
        uint64_t steps = 0;
        TermFields fields;
    };
    static constexpr size_t kSize = 8;  // more than the distance from the read to the use
    Slot& at(size_t index) { return slots_[index % kSize]; }
    /// The fields read for entries[index] while `steps` held, or null.
    const TermFields* valid(size_t index, uint64_t steps) const {
        const Slot& slot = slots_[index % kSize];
        return slot.index == index && slot.steps == steps ? &slot.fields : nullptr;
    }

    /// term_fields_plain(), asked again whenever `steps` moved (Python code may have changed the classes).
    bool fields_plain(uint64_t steps) {
        if (plain_steps_ != steps) {
            plain_ = term_fields_plain();
            plain_steps_ = steps;
        }
        return plain_;
    }

  private:
    Slot slots_[kSize];
    uint64_t plain_steps_ = UINT64_MAX;
    bool plain_ = false;
};

/// The memory of the stored Term at entries[k] (if it is one), requested ahead of its turn in stages, each
/// reading only what an earlier stage brought in: the object, the objects its fields are (its fields, kept
/// in `ahead` for its addition), then what those hold apart (a list's
/// items, a holder's value). No code runs, and nothing else read here decides anything.
void prefetch_stored_term(const std::vector<pool_api::ReadEntry>& entries, size_t k, FieldsAhead& ahead, uint64_t steps) {
    constexpr size_t kObject = 20, kFields = 5, kInner = 2;
    const auto stored = [&](size_t distance) { return k + distance < entries.size() && !entries[k + distance].packed; };
    if (stored(kObject)) __builtin_prefetch(entries[k + kObject].term.ptr());
    if (stored(kFields)) {
        PyObject* term = entries[k + kFields].term.ptr();
        FieldsAhead::Slot& slot = ahead.at(k + kFields);
        slot.index = SIZE_MAX;
        // Only a Term of the loaded class is read by its fields (TermAdder::next).
        if (Py_TYPE(term) == loaded_term_type() && ahead.fields_plain(steps) && read_term_fields(term, slot.fields)) {
            slot.index = k + kFields, slot.steps = steps;
            // Two lines each: a str's characters follow its header.
            for (PyObject* value : {slot.fields.coeff, slot.fields.op, slot.fields.qbits})
                if (value != nullptr) __builtin_prefetch(value), __builtin_prefetch(reinterpret_cast<const char*>(value) + 64);
        }
    }
    if (stored(kInner)) {
        if (const TermFields* fields = ahead.valid(k + kInner, steps)) warm_fields(*fields);
        else warm_term(entries[k + kInner].term.ptr());
    }
}

/// pool_api::MadeReader's reads of a stored Term: TermAdder::add_natively's, without a Python step.
bool made_fields(PyObject* term, pool_api::MadeReader::Fields& out) {
    TermFields fields;
    if (Py_TYPE(term) != loaded_term_type() || !read_term_fields(term, fields) || fields.coeff == nullptr ||
        fields.op == nullptr || fields.qbits == nullptr)
        return false;
    out = {fields.coeff, fields.op, fields.qbits, fields.check};
    return true;
}
void made_warm_fields(const pool_api::MadeReader::Fields& fields) { warm_fields(TermFields{fields.holder, fields.op, fields.qbits}); }
PyObject* made_value(PyObject* holder) { return plain_holder_held(py::handle(holder)); }

/// The reader of stored Terms a transfer gives the pool (share_all, add_made_many) while
/// stored_term_reads_plain() holds.
constexpr pool_api::MadeReader kMadeReader{warm_stage, made_fields, made_warm_fields, made_value};

/// `target.add_term(t)` (or of t's negated copy) for each term read from a pool (entries from `start` on,
/// packed ones with their Cells), as it is when its turn comes: made meanwhile or not.
void add_read_terms(const pool_api::Api* api, py::handle target, py::handle pool, const std::vector<pool_api::ReadEntry>& entries,
                    size_t start, bool negated) {
    TermAdder add_term(target);
    FieldsAhead ahead;
    uint64_t other_steps = 0;  // steps outside the adder that may run Python code
    const auto steps = [&] { return add_term.literal_steps() + other_steps; };
    // Runs of shared terms go to the pool together (it overlaps their lookups).
    std::vector<pool_api::CellRef> run;
    auto flush = [&] {
        if (!run.empty()) ++other_steps;  // the pool may make Terms
        for (size_t done = 0; done < run.size();) {
            size_t added = 0;
            const int status =
                api->add_shared_many(pool.ptr(), make_loaded_term, run.data() + done, run.size() - done, negated, &added);
            if (status != 0) throw PythonError{};
            done += added;
            if (done < run.size()) {  // made meanwhile: the literal step, on the Term as it is now
                const py::object term = run[done++]->terms.back();  // owned: the step may run code
                add_term(negated ? negated_term_copy(term) : term);
            }
        }
        run.clear();
    };
    for (size_t k = start; k < entries.size(); ++k) {
        const pool_api::ReadEntry& e = entries[k];
        // Terms a few places ahead: their lookups will be under the keys they had where they were read (most
        // likely, for a stored Term), so the table's lines for those are requested now, in stages.
        constexpr size_t kAhead[3] = {9, 5, 2};  // the slot, the entry, the key words and stored Term
        uint64_t hashes[3] = {0, 0, 0};
        unsigned stages = 0;
        for (unsigned s = 0; s < 3; ++s)
            if (k + kAhead[s] < entries.size()) hashes[s] = entries[k + kAhead[s]].hash, stages |= 1u << s;
        api->prefetch(pool.ptr(), hashes, stages);
        prefetch_stored_term(entries, k, ahead, steps());
        if (e.packed && !e.cell->made()) {
            run.push_back(e.cell);
            if (run.size() == 1024) flush();
            continue;
        }
        flush();
        // Only the adder's own steps ran since its last one.
        if (!e.packed && !negated) {
            // A run of stored Terms goes to the pool in one batch, as far as it takes them natively.
            if (const size_t added = add_term.next_many(&e, entries.size() - k, kMadeReader)) {
                k += added - 1;
                continue;
            }
            if (const TermFields* fields = ahead.valid(k, steps())) add_term.next(e.term, *fields);
            else add_term.next(e.term);
            continue;
        }
        const py::object term = e.packed ? e.cell->terms.back() : e.term;  // a shared one made already; owned
        if (!negated) {
            add_term.next(term);
            continue;
        }
        ++other_steps;  // the copy runs Python code
        add_term(negated_term_copy(term));
    }
    flush();
}

}  // namespace

namespace {
/// What a transfer of terms into `target` needs to hold: native pools for the target and every source, the
/// loaded Term and, for negated copies, the loaded copy.deepcopy (which calls the loaded Term.__deepcopy__);
/// then add_term's qubit bound, target.nbqbits, an exact int (`bounded` false when it exceeds 64 bits).
const pool_api::Api* transfer_api(py::handle target, std::initializer_list<py::handle> sources, bool negated,
                                  long long& bound, bool& bounded) {
    const pool_api::Api* api = native_pool(target);
    if (api == nullptr || !term_construction_as_loaded()) return nullptr;
    if (negated && !get_attr(global(names().copy), names().deepcopy).is(loaded_deepcopy())) return nullptr;
    for (py::handle source : sources)
        if (native_pool(source) == nullptr) return nullptr;
    py::object nb = get_attr(target, names().nbqbits);
    if (!PyLong_CheckExact(nb.ptr())) return nullptr;
    int overflow = 0;
    bound = PyLong_AsLongLongAndOverflow(nb.ptr(), &overflow);
    if (bound == -1 && PyErr_Occurred()) throw PythonError{};
    bounded = overflow == 0;
    return api;
}

}  // namespace

bool native_combination(py::handle target, py::handle left, py::handle right, bool negated) {
    long long nbqbits = 0;
    bool bounded = false;
    const pool_api::Api* api = transfer_api(target, {left, right}, negated, nbqbits, bounded);
    if (api == nullptr) return false;
    const Names& n = names();
    // All unmade, the sources' views have nothing to do before they hand out their terms (no coefficient
    // is pending, no Term is the pool's alone), so reading them both first changes nothing.
    const int done = api->combine(get_attr(target, n._term_pool).ptr(), make_loaded_term, get_attr(left, n._term_pool).ptr(),
                                  get_attr(right, n._term_pool).ptr(), negated, nbqbits, bounded);
    if (done < 0) throw PythonError{};
    return done == 1;
}

bool native_transfer(py::handle target, std::initializer_list<py::handle> sources, bool negated) {
    long long nbqbits = 0;
    bool bounded = false;
    const pool_api::Api* api = transfer_api(target, sources, negated, nbqbits, bounded);
    if (api == nullptr) return false;
    const Names& n = names();
    // Each source as its view would give it, read in order before any term is added. Packed terms come
    // with their Cells: one that somebody reaches for meanwhile (code run by an add) is then made, and
    // its Term, as it is then, is what gets added or copied.
    // Negated copies are the target's own: they need no Cells while no Python code runs, that is, up to
    // the first made Term or the first addition that needs a Python step. The source is then read again
    // with its Cells, unchanged, and the rest added as below. (Not when the source is the target itself:
    // the additions change it.)
    py::object pool = get_attr(target, n._term_pool);
    py::object first_pool = get_attr(*sources.begin(), n._term_pool);
    const bool cells_later = negated && sources.size() == 1 && !first_pool.is(pool);
    // A view that gives a pending coefficient runs Python code: the literal steps then take every view, in
    // their order (a path that had run one and then stood aside would run it twice). So none runs code here.
    // The terms of the sources after the first: the most a first one taken whole has yet to take in.
    size_t after_first = 0;
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        py::object source_pool = get_attr(*it, n._term_pool);
        if (Py_TYPE(source_pool.ptr()) != api->pool_type || api->settles(source_pool.ptr()) != 0) return false;
        if (it != sources.begin()) after_first += api->live_count(source_pool.ptr());
    }
    // Into an empty target, a first source whose terms are all unmade, or stored Terms that add_term would
    // store under the keys they have there, goes whole: its entries, key words and table are taken over as
    // they are (see share_all), at once, since no view after it runs code. Should a later check refuse,
    // the taking is undone before the literal steps run (nobody could see the target meanwhile).
    const bool was_none = api->none_state(pool.ptr());
    bool taken_first = false;
    const auto stand_aside = [&] {
        if (taken_first && api->untake(pool.ptr(), was_none) != 0) throw PythonError{};
        return false;
    };
    // Reading a stored Term runs no code, nor (given this) does reading an Observable's pool.
    const pool_api::MadeReader* reader = stored_term_reads_plain() ? &kMadeReader : nullptr;
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    bool first = true;  // by position: `p + p` has the same source twice
    for (py::handle source : sources) {
        py::object source_pool = get_attr(source, n._term_pool);
        if (api->hand_out(source_pool.ptr()) < 0) throw PythonError{};
        if (std::exchange(first, false) && !negated) {
            const int whole =
                api->share_all(pool.ptr(), make_loaded_term, source_pool.ptr(), nbqbits, bounded, reader, after_first);
            if (whole < 0) throw PythonError{};
            if (whole == 1 && sources.size() == 1) return true;
            if ((taken_first = whole == 1)) continue;
        }
        // After a first source taken whole, with no code run since, the pool adds the next one's terms
        // straight from its store (what add_read_terms would add of them, as they are now), as far as it
        // takes them natively; the rest is read where it stopped, as it still is.
        const size_t from =
            taken_first && reader != nullptr ? TermAdder(target).next_stored(make_loaded_term, source_pool, *reader, true) : 0;
        if (api->read_from(source_pool.ptr(), from, entries, &letters, !cells_later) != 0) throw PythonError{};
    }
    // Every packed term must pass add_term's bound test, and its negation be modelled; otherwise the
    // literal algorithm runs (and fails at that term). One pass also counts the stored Terms.
    size_t made = 0;
    for (const pool_api::ReadEntry& e : entries) {
        if (!e.packed) {
            ++made;
            continue;
        }
        for (uint32_t k = 0; k < e.count; ++k)
            if (letters[e.first + k].qubit < 0 || (bounded && letters[e.first + k].qubit >= nbqbits)) return stand_aside();
        if (negated && e.value.kind == Num::Int && e.value.i == INT64_MIN) return stand_aside();
    }
    // At most this many entries arrive: the store grows once, not step by step.
    if (api->reserve(pool.ptr(), entries.size(), letters.size() + 4 * made) != 0) throw PythonError{};
    // After the first source's terms, a sum's others mostly bring keys of their own.
    if (taken_first && api->reserve_keys(pool.ptr(), entries.size()) != 0) throw PythonError{};
    size_t start = 0;
    if (cells_later) {
        std::vector<Num> values;
        std::vector<uint32_t> counts;
        while (start < entries.size() && entries[start].packed) {
            size_t end = start;
            values.clear();
            counts.clear();
            for (; end < entries.size() && entries[end].packed && end - start < 1024; ++end) {
                values.push_back(coefficients::neg(entries[end].value));
                counts.push_back(entries[end].count);
            }
            size_t added = 0;
            if (api->add_packed_native_many(pool.ptr(), make_loaded_term, values.data(), letters.data() + entries[start].first,
                                            counts.data(), end - start, &added) != 0)
                throw PythonError{};
            start += added;
            if (start < end) break;  // that one needs a Python step
        }
        if (start == entries.size()) return true;
        entries.clear();
        if (api->read(first_pool.ptr(), entries, nullptr, true) != 0) throw PythonError{};  // Cells are all it needs
    }
    add_read_terms(api, target, pool, entries, start, negated);
    return true;
}

namespace {

/// The terms of `Observable(nbqbits, pauli_terms=self.terms)`, read as that view gives them, handed to
/// the constructor in place of the list, in a capsule only it accepts: a pool of their own that shares them
/// all (unmade, with self's pool), kept as they were read whatever self's pool does meanwhile.
struct TermHandover {
    const pool_api::Api* api;
    py::object terms;     // that pool
    uint64_t cells_made;  // api->cells_made when they were shared
};
constexpr const char* kHandoverName = "tolva.core.wrappers.observable.term_handover";
/// The capsule of the constructor call under way (null when none is), alive while armed: any other object,
/// a capsule made by anybody else included, is no handover.
PyObject* armed_handover = nullptr;

}  // namespace

py::object native_construction_from(py::handle self, py::handle nbqbits) {
    const pool_api::Api* api = native_pool(self);
    const Names& n = names();
    if (api == nullptr || !constructor_as_loaded() || !term_construction_as_loaded() || !PyLong_CheckExact(nbqbits.ptr()) ||
        global(n.TermPool).ptr() != reinterpret_cast<PyObject*>(api->pool_type))
        return py::object();
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(nbqbits.ptr(), &overflow);
    if (bound == -1 && PyErr_Occurred()) throw PythonError{};
    py::object source = get_attr(self, n._term_pool);
    TermHandover handover{api, steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(api->pool_type))), 0};
    // What reading the view does first; one that runs code (a pending coefficient's setter) is the literal
    // steps' to run, once (so for every view below).
    if (api->settles(source.ptr()) != 0) return py::object();
    if (api->hand_out(source.ptr()) < 0) throw PythonError{};
    // Only unmade terms that add_term accepts: none is letter-less (the pool folds those into its constant)
    // or refused, so the constructor's loop can take them as they are.
    const int shared = api->share_all(handover.terms.ptr(), make_loaded_term, source.ptr(), bound, overflow == 0, nullptr, 0);
    if (shared <= 0) {
        if (shared < 0) throw PythonError{};
        return py::object();
    }
    handover.cells_made = api->cells_made;
    py::object capsule = steal(PyCapsule_New(&handover, kHandoverName, nullptr));
    // Armed for this call only (a call made meanwhile, by a finalizer say, arms its own and restores this).
    struct Arm {
        PyObject* before;
        explicit Arm(PyObject* capsule) : before(std::exchange(armed_handover, capsule)) {}
        ~Arm() { armed_handover = before; }
    } arm(capsule.ptr());
    return call_kw(global(n.Observable), {nbqbits}, {capsule}, n.kw_pauli_terms);
}

bool take_term_handover(py::handle self, py::handle pauli_terms) {
    if (armed_handover == nullptr || pauli_terms.ptr() != armed_handover) return false;
    armed_handover = nullptr;  // taken once
    const auto& h = *static_cast<const TermHandover*>(PyCapsule_GetPointer(pauli_terms.ptr(), kHandoverName));
    const pool_api::Api* api = native_pool(self);
    // No Term made for any of them since they were read (code run by the constructor's own steps could
    // have reached for one): they go whole, as they are.
    py::object pool;
    if (api != nullptr && h.api->cells_made == h.cells_made) {
        pool = get_attr(self, names()._term_pool);
        const int whole = api->take_store(pool.ptr(), h.terms.ptr());
        if (whole < 0) throw PythonError{};
        if (whole == 1) return true;
    }
    // Otherwise each term, as it is now, in turn.
    std::vector<pool_api::ReadEntry> entries;
    if (h.api->read(h.terms.ptr(), entries, nullptr, true) != 0) throw PythonError{};
    if (api == nullptr) {  // code run meanwhile changed what the native steps stand for: the literal loop
        const NumpyScalars np;
        TermAdder add_term(self);
        for (const pool_api::ReadEntry& e : entries) {
            if (!e.packed) {
                add_term(e.term);
                continue;
            }
            if (!e.cell->made()) {  // the Term the pool would make for it
                std::string op;
                py::list qbits;
                for (const pool_api::Letter* l = e.cell->letters(); l != e.cell->letters() + e.cell->letter_count(); ++l) {
                    op.push_back(char(l->letter));
                    qbits.append(py::int_(l->qubit));
                }
                py::object term = steal(make_loaded_term(to_py(e.cell->value, np).ptr(), py::str(op).ptr(), qbits.ptr()));
                if (!e.cell->made()) {
                    e.cell.make(term);
                    ++h.api->cells_made;
                }
            }
            add_term(py::object(e.cell->terms.back()));  // owned: the step may run code
        }
        return true;
    }
    if (!pool) pool = get_attr(self, names()._term_pool);
    add_read_terms(api, self, pool, entries, 0, false);
    return true;
}

bool native_term_coefficients(py::handle self, py::handle base, const std::function<void(py::handle)>& each) {
    const pool_api::Api* api = native_pool(self);
    // isinstance against a class of the plain metaclass runs no code and depends on the type alone.
    if (api == nullptr || !term_construction_as_loaded() || !PyType_Check(base.ptr()) || Py_TYPE(base.ptr()) != &PyType_Type)
        return false;
    py::object pool = get_attr(self, names()._term_pool);
    if (api->settles(pool.ptr()) != 0) return false;
    if (api->hand_out(pool.ptr()) < 0) throw PythonError{};  // what reading the view does first
    if (truthy(call_method(pool, names().is_none))) return true;  // the view is None: no terms
    std::vector<pool_api::ReadEntry> entries;
    if (api->read(pool.ptr(), entries, nullptr, false) != 0) throw PythonError{};
    // A packed coefficient is a number of one of five types: one sample of each type present answers for all.
    const NumpyScalars np;
    bool seen[5] = {}, made = false;
    for (const pool_api::ReadEntry& e : entries) {
        made = made || !e.packed;
        if (!e.packed || seen[e.value.kind]) continue;
        seen[e.value.kind] = true;
        if (is_instance(to_py(e.value, np), base)) return false;
    }
    if (!made) return true;  // nothing to hand over, and no code to run
    // The made Terms' coefficients, each read when its turn comes; packed ones come with their Cells, so a
    // Term that code run meanwhile makes (and perhaps changes) is read as it is then.
    entries.clear();
    if (api->read(pool.ptr(), entries, nullptr, true) != 0) throw PythonError{};
    for (const pool_api::ReadEntry& e : entries) {
        if (e.packed && !e.cell->made()) continue;  // a number of a type sampled above
        const py::object term = e.packed ? e.cell->terms.back() : e.term;  // owned: reading it may run code
        each(get_attr(term, names().coeff));
    }
    return true;
}

bool packed_substitution_terms(py::handle new_obs, py::handle copy_pool, std::vector<pool_api::ReadEntry>& entries,
                               std::vector<pool_api::Letter>& letters) {
    const pool_api::Api* api = native_pool(new_obs);
    if (api == nullptr || Py_TYPE(copy_pool.ptr()) != api->pool_type || !term_construction_as_loaded() ||
        global(names().TermPool).ptr() != reinterpret_cast<PyObject*>(api->pool_type))
        return false;
    py::object nbqbits = get_attr(new_obs, names().nbqbits);
    if (!PyLong_CheckExact(nbqbits.ptr())) return false;
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(nbqbits.ptr(), &overflow);
    if (bound == -1 && PyErr_Occurred()) throw PythonError{};
    if (api->settles(copy_pool.ptr()) != 0) return false;
    if (api->hand_out(copy_pool.ptr()) < 0 || api->read(copy_pool.ptr(), entries, &letters, true) != 0) throw PythonError{};
    // A packed term that add_term would refuse: the literal loop runs, and fails where it fails.
    for (const pool_api::ReadEntry& e : entries) {
        if (!e.packed) continue;
        for (uint32_t k = 0; k < e.count; ++k)
            if (letters[e.first + k].qubit < 0 || (overflow == 0 && letters[e.first + k].qubit >= bound)) {
                entries.clear();
                letters.clear();
                return false;
            }
    }
    return true;
}

bool add_packed_substitution_term(py::handle new_obs, const pool_api::ReadEntry& e) {
    const pool_api::Api* api = native_pool(new_obs);
    if (!e.packed || e.cell->made() || api == nullptr) return false;
    py::object pool = get_attr(new_obs, names()._term_pool);
    if (api->add_shared(pool.ptr(), make_loaded_term, e.cell) != 0) throw PythonError{};
    return true;
}

namespace {

/// The letters of `op` on `qbits` (a Term's fields, `check` its `_do_validity_check`), appended to
/// `letters` when a packed entry can hold them: the check on, letters X, Y, Z on distinct int qubits.
bool append_plain_letters(py::handle op, py::handle qbits, py::handle check, std::vector<pool_api::Letter>& letters) {
    if (check.ptr() != Py_True || !PyUnicode_CheckExact(op.ptr()) || !PyList_CheckExact(qbits.ptr())) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(op.ptr());
    if (len == 0 || len != PyList_GET_SIZE(qbits.ptr())) return false;
    const size_t first = letters.size();
    for (Py_ssize_t j = 0; j < len; ++j) {
        PyObject* q = PyList_GET_ITEM(qbits.ptr(), j);
        const Py_UCS4 letter = PyUnicode_READ_CHAR(op.ptr(), j);
        if (!PyLong_CheckExact(q) || (letter != 'X' && letter != 'Y' && letter != 'Z')) return false;
        int overflow = 0;
        const long long qb = PyLong_AsLongLongAndOverflow(q, &overflow);
        if (overflow != 0 || qb < -(1LL << 41) || qb >= (1LL << 41)) return false;
        for (size_t k = first; k < letters.size(); ++k)
            if (letters[k].qubit == qb) return false;
        pool_api::push_letter(letters, qb, uint32_t(letter));
    }
    return true;
}

/// The letters of a Term whose deep copy a packed entry can stand for: of the Term class loaded, with the
/// validity check on, letters X, Y, Z on distinct int qubits; false otherwise. Appends them to `letters`,
/// and gives the Term's coefficient holder in `holder_out` (when asked).
bool plain_term_letters(py::handle term, std::vector<pool_api::Letter>& letters, py::object* holder_out = nullptr) {
    const Names& n = names();
    if (Py_TYPE(term.ptr()) != loaded_term_type() || !term_fields_plain()) return false;
    // No class of the Term's MRO has these three names: the generic lookup's answer is the instance dict's
    // entry. (Another class may have `_do_validity_check`: that one is looked up.)
    TermFields fields;
    py::object holder, op, qbits;
    if (read_term_fields(term.ptr(), fields)) {
        if (fields.coeff == nullptr || fields.op == nullptr || fields.qbits == nullptr) return false;
        holder = borrow(fields.coeff), op = borrow(fields.op), qbits = borrow(fields.qbits);
    } else {
        holder = get_attr(term, n._coeff), op = get_attr(term, n.op), qbits = get_attr(term, n.qbits);
    }
    if (!holder_as_loaded(holder)) return false;
    if (holder_out != nullptr) *holder_out = holder;
    return append_plain_letters(op, qbits, get_attr(term, n._do_validity_check), letters);
}

}  // namespace

namespace {
/// `_isclose(value, 0.0)` for a number: np.isclose's |value| <= 1e-8, finite values only.
/// Whether a complex value's modulus overflows although its parts are finite: the literal closeness test
/// then raises (Python's abs) or warns (numpy's), which the native one does not model.
bool modulus_overflows(const Num& v) {
    return coefficients::is_complex(v.kind) && std::isfinite(v.re) && std::isfinite(v.im) && !std::isfinite(std::hypot(v.re, v.im));
}

bool close_to_zero(const Num& v) {
    if (v.kind == Num::Int) return v.i == 0;
    const double im = coefficients::is_complex(v.kind) ? v.im : 0.0;
    return std::isfinite(v.re) && std::isfinite(im) && coefficients::modulus_within_atol(v.re, im);
}

/// A pool's terms as a copy would see them, after what its view does first: values and letters (plain
/// Terms or packed entries); false when one is outside the model or, with a `bound` (>= 0), has a qubit
/// outside [0, bound).
bool copy_operands(const pool_api::Api* api, py::handle obs, long long bound, const NumpyScalars& np,
                   std::vector<pool_api::ReadEntry>& entries, std::vector<pool_api::Letter>& letters,
                   py::object* read_pool = nullptr, uint64_t* read_at = nullptr) {
    py::object pool = get_attr(obs, names()._term_pool);
    // A pool in its none state has `terms` None: iterating it is the literal steps' TypeError.
    if (Py_TYPE(pool.ptr()) != api->pool_type || api->none_state(pool.ptr()) || api->settles(pool.ptr()) != 0) return false;
    if (api->hand_out(pool.ptr()) < 0 || api->read(pool.ptr(), entries, &letters, false) != 0) throw PythonError{};
    if (read_at != nullptr) {  // the pool and its stamp as read, before any call below can run code
        *read_at = api->stamp(pool.ptr());
        *read_pool = pool;
    }
    for (pool_api::ReadEntry& e : entries) {
        if (!e.packed) {
            e.first = uint32_t(letters.size());
            if (!plain_term_letters(e.term, letters)) return false;
            e.count = uint32_t(letters.size() - e.first);
            if (!to_num(e.pending ? e.pending.ptr() : get_attr(e.term, names().coeff).ptr(), e.value, np)) return false;
        }
        for (uint32_t k = 0; bound >= 0 && k < e.count; ++k)
            if (letters[e.first + k].qubit < 0 || letters[e.first + k].qubit >= bound) return false;
    }
    return true;
}

bool small_int(py::handle value, long long& out) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || (out == -1 && PyErr_Occurred()) || out < 0 || out > (1LL << 40)) {
        PyErr_Clear();
        return false;
    }
    return true;
}
}  // namespace

int copy_packable(PyObject* term, PyObject* sum, coefficients::Num& value, std::vector<pool_api::Letter>& letters) noexcept {
    try {
        letters.clear();
        if (!term_construction_as_loaded() || !plain_term_letters(term, letters)) return 0;
        // An int that fits, a float, a complex, or numpy's float64 or complex128 (which keep their type).
        const NumpyScalars np;
        return to_num(sum, value, np) ? 1 : 0;
    } catch (...) {  // an attribute the copy would need is missing: the copy itself says what is wrong
        PyErr_Clear();
        return 0;
    }
}

bool made_reading_plain() noexcept {
    try {
        return made_term_reads_plain();
    } catch (...) {  // a class attribute that cannot be read: the literal steps read the Terms
        PyErr_Clear();
        return false;
    }
}

int made_reading(PyObject* term, Num& value, std::vector<pool_api::Letter>& letters) noexcept {
    try {
        letters.clear();
        if (Py_TYPE(term) != loaded_term_type()) return 0;
        // made_term_reads_plain() holds (the pool asked it since Python code last ran): each field the
        // generic lookup would read is the instance dict's entry, and the holder's class is as loaded.
        TermFields fields;
        py::object holder;
        if (read_term_fields(term, fields)) {
            // A missing field: the literal steps say what is wrong.
            py::object check = fields.check != nullptr ? borrow(fields.check) : py::object();
            if (fields.coeff == nullptr || fields.op == nullptr || fields.qbits == nullptr || !check) return 0;
            holder = borrow(fields.coeff);
            if (!append_plain_letters(py::handle(fields.op), py::handle(fields.qbits), check, letters)) return 0;
        } else if (!plain_term_letters(term, letters, &holder)) {
            return 0;
        }
        // `coeff` is the holder's get_value (the loaded property, checked with the copy tests).
        py::object coeff = plain_holder_value(holder);
        if (!coeff || !(PyLong_CheckExact(coeff.ptr()) || PyFloat_CheckExact(coeff.ptr()) || PyComplex_CheckExact(coeff.ptr())))
            return 0;
        return to_num(coeff.ptr(), value, NumpyScalars()) ? 1 : 0;
    } catch (...) {  // a missing field: the literal steps say what is wrong
        PyErr_Clear();
        return 0;
    }
}

int close_natively(const py::object& first, const py::object& second, Num& first_value, Num& second_value) noexcept {
    try {
        if (!closeness_as_loaded()) return 0;
        const NumpyScalars np;
        return to_num(first.ptr(), first_value, np) && to_num(second.ptr(), second_value, np) ? 1 : 0;
    } catch (...) {
        restore_error();
        return -1;
    }
}

bool copies_packed() noexcept {
    try {
        return term_construction_as_loaded();
    } catch (...) {  // a class attribute that cannot be read: the copies are made as the literal steps make them
        PyErr_Clear();
        return false;
    }
}

bool native_copies(py::handle new_obs, py::handle source, CopyRule rule, py::handle factor) {
    const Names& n = names();
    const pool_api::Api* api = native_pool(new_obs);
    if (api == nullptr || native_pool(source) == nullptr || !term_construction_as_loaded()) return false;
    if (!get_attr(global(n.copy), n.deepcopy).is(loaded_deepcopy()) ||
        global(n.TermPool).ptr() != reinterpret_cast<PyObject*>(api->pool_type))
        return false;
    const NumpyScalars np;
    Num f{Num::Int, -1, 0.0, 0.0};
    if (rule == CopyRule::Scale && !to_num(factor.ptr(), f, np)) return false;
    // Every copy's letters and coefficient, before anything is built (set_terms tests no bound).
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    py::object source_pool;
    uint64_t read_at = 0;
    if (!copy_operands(api, source, -1, np, entries, letters, &source_pool, &read_at)) return false;
    std::vector<Num> values(entries.size());
    bool numpy_values = is_numpy(f.kind);
    try {
        for (size_t i = 0; i < entries.size(); ++i) {
            const Num& value = entries[i].value;
            numpy_values = numpy_values || is_numpy(value.kind);
            values[i] = rule == CopyRule::Negate ? coefficients::neg(value) : mul(value, f);
        }
    } catch (Unsupported&) {
        return false;
    }
    if (numpy_values && !np.default_error_state()) return false;
    // set_terms(copies): a pool of the copies, added in order, in place of the one the observable has.
    py::object pool = call_method(global(n.TermPool), n.from_terms, py::list());
    // The copies of a source whose terms are all unmade, still as read, go at once (see copy_all).
    const int whole = api->copy_all(pool.ptr(), make_loaded_term, source_pool.ptr(), read_at, values.data(), values.size());
    if (whole < 0) throw PythonError{};
    if (whole == 0) {
        if (api->reserve(pool.ptr(), entries.size(), letters.size()) != 0) throw PythonError{};
        for (size_t i = 0; i < entries.size(); ++i)
            if (api->add_packed(pool.ptr(), make_loaded_term, values[i], letters.data() + entries[i].first, entries[i].count) != 0)
                throw PythonError{};
    }
    set_attr(new_obs, n._ising, none());
    py::object coeff = get_attr(new_obs, n.constant_coeff);
    set_attr(new_obs, n._term_pool, pool);
    set_attr(new_obs, n.constant_coeff, iadd(get_attr(new_obs, n.constant_coeff), coeff));
    return true;
}

py::object native_diag_terms(py::handle self) {
    const Names& n = names();
    const pool_api::Api* api = native_pool(self);
    if (api == nullptr || !diag_test_as_loaded() || !copies_packed() ||
        !get_attr(global(n.copy), n.deepcopy).is(loaded_deepcopy()))
        return {};
    py::object pool = get_attr(self, n._term_pool);
    if (truthy(call_method(pool, n.is_none))) return {};  // `terms` is None: the literal error
    // What the view hands out, read without making the packed Terms.
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    if (api->settles(pool.ptr()) != 0) return py::object();
    if (api->hand_out(pool.ptr()) < 0 || api->read(pool.ptr(), entries, &letters, false) != 0) throw PythonError{};
    // The deep copy of the list: the stored Terms' copies through one memo, in order, before any is_diag.
    // A packed term's copy is the Term it stands for, made only if it is diagonal.
    py::object deepcopy = get_attr(global(n.copy), n.deepcopy);
    py::object memo = steal(PyDict_New());
    std::vector<py::object> copies(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].packed) copies[i] = call(deepcopy, entries[i].term, memo);
    const NumpyScalars np;
    py::list result;
    for (size_t i = 0; i < entries.size(); ++i) {
        const pool_api::ReadEntry& e = entries[i];
        if (!e.packed) {
            if (truthy(call_method(copies[i], n.is_diag))) result.append(copies[i]);
            continue;
        }
        bool diagonal = true;  // packed letters are X, Y or Z: diagonal when all are Z
        for (uint32_t k = 0; k < e.count; ++k) diagonal = diagonal && letters[e.first + k].letter == 'Z';
        if (!diagonal) continue;
        py::object op = steal(PyUnicode_New(Py_ssize_t(e.count), 'Z'));
        py::object qbits = steal(PyList_New(Py_ssize_t(e.count)));
        for (uint32_t k = 0; k < e.count; ++k) {
            PyUnicode_WRITE(PyUnicode_1BYTE_KIND, PyUnicode_DATA(op.ptr()), Py_ssize_t(k), 'Z');
            PyList_SET_ITEM(qbits.ptr(), Py_ssize_t(k), steal(PyLong_FromLongLong(letters[e.first + k].qubit)).release().ptr());
        }
        PyObject* term = make_loaded_term(to_py(e.value, np).ptr(), op.ptr(), qbits.ptr());
        if (term == nullptr) throw PythonError{};
        result.append(steal(term));
    }
    return std::move(result);
}

bool native_adjoint(py::handle obs, py::handle self, bool conj_terms, bool y_sign) {
    const Names& n = names();
    const pool_api::Api* api = native_pool(obs);
    if (api == nullptr || native_pool(self) == nullptr || !term_construction_as_loaded() ||
        !get_attr(global(n.copy), n.deepcopy).is(loaded_deepcopy()) || (conj_terms && !conj_as_loaded()))
        return false;
    if (!equal(get_attr(obs, n.type), n.terms_kind)) return false;  // add_term refuses the others
    py::object nb = get_attr(obs, n.nbqbits);
    if (!PyLong_CheckExact(nb.ptr())) return false;
    int overflow = 0;
    const long long nbqbits = PyLong_AsLongLongAndOverflow(nb.ptr(), &overflow);
    if (overflow != 0 || (nbqbits == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    const NumpyScalars np;
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    // With add_term's bound test (a negative count fails every qubit).
    if (nbqbits < 0 || !copy_operands(api, self, nbqbits, np, entries, letters)) return false;
    // Every copy's value first: np.conj gives numpy's scalar of a number's kind (an int's is not modelled),
    // and times -1 is Python's or numpy's product, as the value's kind has it.
    std::vector<Num> values(entries.size());
    const Num minus_one{Num::Int, -1, 0.0, 0.0};
    try {
        for (size_t i = 0; i < entries.size(); ++i) {
            const pool_api::ReadEntry& e = entries[i];
            Num value = e.value;
            unsigned ys = 0;
            for (uint32_t k = 0; k < e.count; ++k) ys += letters[e.first + k].letter == 'Y';
            if (conj_terms) {
                if (value.kind == Num::Int) return false;
                value.kind = coefficients::is_complex(value.kind) ? Num::NpComplex : Num::NpFloat;
                if (value.kind == Num::NpComplex) value.im = -value.im;
            }
            if (y_sign && ys % 2 == 1) value = mul(value, minus_one);
            values[i] = value;
        }
    } catch (Unsupported&) {
        return false;
    }
    py::object pool = get_attr(obs, n._term_pool);
    if (api->reserve(pool.ptr(), entries.size(), letters.size()) != 0) throw PythonError{};
    for (size_t i = 0; i < entries.size(); ++i)
        if (api->add_packed(pool.ptr(), make_loaded_term, values[i], letters.data() + entries[i].first, entries[i].count) != 0)
            throw PythonError{};
    return true;
}


bool native_tensor(py::handle obs_kron, py::handle self, py::handle obs, py::handle a_const, py::handle b_const) {
    const Names& n = names();
    const pool_api::Api* api = native_pool(obs_kron);
    if (api == nullptr || native_pool(self) == nullptr || native_pool(obs) == nullptr || !term_construction_as_loaded() ||
        !tensor_names_as_loaded() || !get_attr(global(n.copy), n.deepcopy).is(loaded_deepcopy()))
        return false;
    const NumpyScalars np;
    Num a, b;
    long long shift, m;
    if (!to_num(a_const.ptr(), a, np) || !to_num(b_const.ptr(), b, np) || !small_int(get_attr(self, n.nbqbits), shift) ||
        !small_int(get_attr(obs, n.nbqbits), m))
        return false;
    std::vector<pool_api::ReadEntry> left, right;
    std::vector<pool_api::Letter> letters;
    if (!copy_operands(api, self, shift, np, left, letters) || !copy_operands(api, obs, m, np, right, letters)) return false;
    // Every value first, in the literal order of the arithmetic; then the additions.
    struct Piece {
        Num value;
        const pool_api::ReadEntry* first;
        const pool_api::ReadEntry* second;  // null for a copy; a copy of `obs` is shifted
        bool shifted;
    };
    std::vector<Piece> pieces;
    bool numpy_values = is_numpy(a.kind) || is_numpy(b.kind);
    if (modulus_overflows(a) || modulus_overflows(b)) return false;
    try {
        if (!close_to_zero(a))
            for (const auto& t : right) pieces.push_back({mul(t.value, a), &t, nullptr, true});
        if (!close_to_zero(b))
            for (const auto& t : left) pieces.push_back({mul(t.value, b), &t, nullptr, false});
        for (const auto& t1 : left)
            for (const auto& t2 : right) {
                const Num value = mul(t1.value, t2.value);
                if (modulus_overflows(value)) return false;
                if (!close_to_zero(value)) pieces.push_back({value, &t1, &t2, false});
            }
        for (const Piece& p : pieces) numpy_values = numpy_values || is_numpy(p.value.kind);
    } catch (Unsupported&) {
        return false;
    }
    if (numpy_values && !np.default_error_state()) return false;
    if (!equal(get_attr(obs_kron, n.type), n.terms_kind)) return false;  // add_term refuses the others
    py::object pool = get_attr(obs_kron, n._term_pool);
    if (api->reserve(pool.ptr(), pieces.size(), 0) != 0) throw PythonError{};
    std::vector<pool_api::Letter> joined;
    for (const Piece& p : pieces) {
        joined.clear();
        for (uint32_t k = 0; k < p.first->count; ++k) {
            pool_api::Letter l = letters[p.first->first + k];
            if (p.shifted) l.qubit += shift;
            joined.push_back(l);
        }
        if (p.second != nullptr)
            for (uint32_t k = 0; k < p.second->count; ++k) {
                pool_api::Letter l = letters[p.second->first + k];
                l.qubit += shift;
                joined.push_back(l);
            }
        if (api->add_packed(pool.ptr(), make_loaded_term, p.value, joined.data(), joined.size()) != 0) throw PythonError{};
    }
    return true;
}

}  // namespace tolva
