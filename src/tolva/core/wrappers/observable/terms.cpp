// tolva/core/wrappers/observable/terms.cpp: the Term class, one weighted Pauli string.
#include "members.hpp"
#include "observables.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tolva {

const char* const kTermDoc =
    "A term in the Pauli basis: a pair (coefficient, Pauli operator).\n"
    "\n"
    "For instance ``Term(1., \"XXY\", [1, 4, 7])`` is X on qubit 1, X on qubit 4 and Y on qubit 7.\n"
    "\n"
    "Args:\n"
    "    coefficient (number or expression): the coefficient of the term\n"
    "    pauli_op (str): the Pauli string, one letter among I, X, Y, Z per qubit\n"
    "    qbits (list[int]): the qubits the letters act on, in the order of the letters\n"
    "    do_validity_check (bool, optional): check the term and drop its identity letters\n"
    "        (default True)\n"
    "\n"
    "Attributes:\n"
    "    coeff: the coefficient\n"
    "    op (str): the Pauli string\n"
    "    qbits (list[int]): the qubits\n"
    "\n"
    ">>> Term(2.0, \"XIZ\", [0, 1, 2]).op\n"
    "'XZ'\n";

namespace {

/// Calls `visit(letter_code)` for each letter of a str, or `generic(letter_object)` for any other
/// iterable; either returns false to stop the scan. Returns false when stopped.
template <class Str, class Generic>
bool scan_letters(py::handle op, Str visit, Generic generic) {
    // The str path reads code points straight from the string's buffer, so the caller must keep
    // `op` alive for the whole scan; the callers here hold it in a local object.
    if (PyUnicode_Check(op.ptr())) {
        const int kind = PyUnicode_KIND(op.ptr());
        const void* data = PyUnicode_DATA(op.ptr());
        const Py_ssize_t n = PyUnicode_GET_LENGTH(op.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!visit(i, PyUnicode_READ(kind, data, i))) return false;
        return true;
    }
    py::object it = steal(PyObject_GetIter(op.ptr()));
    Py_ssize_t i = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object letter = steal(raw);
        if (!generic(i++, letter)) return false;
    }
    // PyIter_Next returns null both at the end and on an error, so only the error indicator tells
    // a finished scan from a failed one.
    if (PyErr_Occurred()) throw PythonError{};
    return true;
}

bool is_letter(py::handle letter, py::handle expected) { return equal(letter, expected); }

/// The predicates: every letter passes `test_code` (str) or `test_object` (other iterables).
template <class Code, class Object>
py::object all_letters(Args& a, Code test_code, Object test_object) {
    py::object op = get_attr(a[0], names().op);
    // An operator without letters passes any test: a term cleaned up from "II" counts as diagonal,
    // constant and spin at once.
    return boolean(scan_letters(op, [&](Py_ssize_t, Py_UCS4 c) { return test_code(c); },
                                [&](Py_ssize_t, py::handle l) { return test_object(l); }));
}

// ----- record and identity --------------------------------------------------------------------------

/// What the record initialiser bound at import does: store the three fields, in this order.
void store_fields(py::handle self, py::handle number, py::handle op, py::handle qbits) {
    const Names& n = names();
    set_attr(self, n._coeff, number);
    set_attr(self, n.op, op);
    set_attr(self, n.qbits, qbits);
}

/// A new instance of `cls` with the three fields stored: `cls(_coeff=..., op=..., qbits=...)` for a class
/// whose construction is the loaded record's (object's __new__, then that initialiser).
py::object new_record(PyTypeObject* cls, py::handle number, py::handle op, py::handle qbits) {
    // Neither `__new__` nor `__init__` runs here, and `_do_validity_check` is not set. Each caller
    // must store that flag afterwards, because the validity check reads it.
    py::object self = steal(cls->tp_alloc(cls, 0));
    store_fields(self, number, op, qbits);
    return self;
}

// Declared early because `term_init` calls it directly, ahead of its definition.
py::object term_check_validity(Args& a);

// Initialises a term in a fixed order: compare lengths, reset the fields, build the number, store
// the fields, store the flag, check. The lengths are compared before anything is written, so a
// mismatch such as "XY" with [0] raises ValueError and leaves an already initialised term as it
// was.
py::object term_init(Args& a) {
    const Names& n = names();
    py::handle self = a[0], coefficient = a[1], pauli_op = a[2], qbits = a[3];
    Py_ssize_t op_length = length(pauli_op);
    Py_ssize_t qbits_length = length(qbits);
    if (op_length != qbits_length)
        raise(PyExc_ValueError, concat(to_str(pauli_op), py::str(" and "), to_str(qbits), py::str(" have different length")));
    // The placeholders come first for every term: __init__ may run again on a term others already hold.
    set_attr(self, n._coeff, none());
    set_attr(self, n.op, none());
    set_attr(self, n.qbits, none());
    // The conversion runs after the reset, so if it raises, the three fields stay None rather than
    // keeping values of an earlier initialisation.
    py::object number = call(global(n.TNumber), coefficient);
    // The base initialiser is looked up on each call. When it is the known record initialiser its
    // effect is reproduced by `store_fields`; anything else is really called, with the same three
    // values passed under their field names.
    py::object base_init = a.super_function(n.__init__);  // what super() finds now
    if (is_loaded_record_init(base_init)) {
        store_fields(self, number, pauli_op, qbits);  // all that initialiser does
    } else {
        a.call_super(base_init, n.__init__, {number, pauli_op, qbits}, n.kw_term_fields);
    }
    // Must precede the check below, whose first step is to read this flag.
    set_attr(self, n._do_validity_check, a[4]);
    // The shortcut is taken only while the method is still the one defined here, so that a
    // replacement of `_check_term_validity` is honoured by the other branch. The check's return
    // value is dropped in both: only an exception makes construction fail.
    if (term_method_as_loaded(self, n._check_term_validity)) {
        PyObject* values[] = {self.ptr()};
        // One value is enough, since the check reads nothing but `a[0]`.
        Args direct(values, nullptr, nullptr);  // the loaded method's body, without the method call
        term_check_validity(direct);
    } else {
        call_method(self, n._check_term_validity);
    }
    return none();
}

// Copies the number, the letters and the qubit list separately, so that changing the copy's
// coefficient or editing its qubit list does not reach the source. The number has to be a new
// object because the `coeff` setter updates it in place.
py::object term_deepcopy(Args& a) {
    const Names& n = names();
    py::handle self = a[0], memo = a[1];
    py::object number = call(global(n.TNumber), get_attr(self, n.coeff));
    py::object op = steal(PySequence_GetSlice(get_attr(self, n.op).ptr(), 0, PY_SSIZE_T_MAX));
    py::object qbits = call_method(get_attr(self, n.qbits), n.copy);
    // The direct allocation is used only while it is equivalent to calling the class; otherwise
    // the global `TTerm` is called with keyword fields.
    py::object copy = record_construction_as_loaded() ? new_record(loaded_record_type(), number, op, qbits)
                                                       : call_kw(global(n.TTerm), {}, {number, op, qbits}, n.kw_term_fields);
    // The object was built as the base record, so it is given the source's own type here; a copy
    // of a subclass instance is again of that subclass.
    set_attr(copy, n.__class__, reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    // Neither way of building the copy above passes the flag along, so it is carried over by hand.
    // No validity check is run on the copy.
    set_attr(copy, n._do_validity_check, get_attr(self, n._do_validity_check));
    // The key is the source's address as an int, which is what `id()` returns and what
    // `copy.deepcopy` looks up. With the entry in place, a second reference to the same term
    // within one deep copy resolves to this copy.
    if (!is_none(memo)) check_status(PyObject_SetItem(memo.ptr(), steal(PyLong_FromVoidPtr(self.ptr())).ptr(), copy.ptr()));
    return copy;
}

/// True when `qbits` holds a repeated index, with the equality of a Python set.
bool has_duplicates(py::handle qbits) {
    if (PyList_CheckExact(qbits.ptr())) {
        // Small non-negative ints, the usual case, without building a set.
        constexpr long kBits = 1024;
        // One bit per index in 16 words of 64 bits. Index 70, for example, is bit 6 of word 1.
        uint64_t seen[kBits / 64] = {};
        const Py_ssize_t n = PyList_GET_SIZE(qbits.ptr());
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject* q = PyList_GET_ITEM(qbits.ptr(), i);
            // Exact ints only: True equals 1 in a set but is not an exact int, so a list such as
            // [1, True] is left to the set below, which finds the repeat.
            if (!PyLong_CheckExact(q)) { plain = false; break; }
            int overflow = 0;
            long v = PyLong_AsLongAndOverflow(q, &overflow);
            // Indices outside 0..1023 have no bit in the table, so a list holding one falls
            // through to the set.
            if (overflow || v < 0 || v >= kBits) { plain = false; break; }
            const uint64_t bit = uint64_t(1) << (v % 64);
            if (seen[v / 64] & bit) return true;
            seen[v / 64] |= bit;
        }
        if (plain) return false;
    }
    py::object set = steal(PySet_New(qbits.ptr()));
    // A set keeps one of each group of equal items, so a smaller size means a repeat: [2000, 5,
    // 2000] gives 2 against 3.
    return PySet_GET_SIZE(set.ptr()) != length(qbits);
}

// Returns False on every path that ends here without an exception, so the value says nothing about
// validity; a problem is reported by raising. The scan stops at the first letter that is not X, Y
// or Z, and that letter alone decides which branch follows.
py::object term_check_validity(Args& a) {
    const Names& n = names();
    py::handle self = a[0];
    if (!truthy(get_attr(self, n._do_validity_check))) return boolean(false);
    py::object op = get_attr(self, n.op);
    enum { Done, Identity, Other } found = Done;
    scan_letters(
        op,
        [&](Py_ssize_t, Py_UCS4 c) {
            if (c == 'I') found = Identity;
            else if (c != 'X' && c != 'Y' && c != 'Z') found = Other;
            return found == Done;
        },
        [&](Py_ssize_t, py::handle l) {
            if (is_letter(l, n.letter_I)) found = Identity;
            else if (!is_letter(l, n.letter_X) && !is_letter(l, n.letter_Y) && !is_letter(l, n.letter_Z)) found = Other;
            return found == Done;
        });
    if (found == Identity) {
        call_method(self, n.clean_up);
        return call_method(self, n._check_term_validity);
    }
    // An operator with other letters is accepted as it is, and its qubits are not checked for
    // repeats.
    if (found == Other) return boolean(false);
    // Acts as a Python assert statement: with assertions disabled, the search for repeats is not
    // even started.
    if (assertions_enabled() && has_duplicates(get_attr(self, n.qbits)))
        raise_assertion("Only one Pauli operator should be applied to a given qubit in a single term!");
    return boolean(false);
}

// Filters letters and qubits in the same pass, so that position i still matches in both: "IXI" on
// [3, 5, 7] becomes "X" on [5]. The result is true when no letter was kept, which includes an
// operator that was empty from the start.
py::object term_clean_up(Args& a) {
    const Names& n = names();
    py::handle self = a[0];
    py::object op = get_attr(self, n.op);
    py::object qbits = get_attr(self, n.qbits);
    py::list new_qbits;
    bool only_ids = true;
    py::object new_op;
    if (PyUnicode_Check(op.ptr())) {
        std::vector<Py_UCS4> kept;
        scan_letters(
            op,
            [&](Py_ssize_t i, Py_UCS4 c) {
                if (c != 'I') {
                    kept.push_back(c);
                    new_qbits.append(getitem(qbits, i));
                    only_ids = false;
                }
                // The scan must reach the end whatever the letter is; returning false would
                // silently cut off the rest of the operator.
                return true;
            },
            [](Py_ssize_t, py::handle) { return true; });
        // The buffer holds UCS4 code points, and Python picks the narrowest storage that fits
        // them.
        new_op = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
    } else {
        // An operator that is not a str is rebuilt by in-place addition, one kept letter at a
        // time, so it does not keep its original container type.
        new_op = n.empty;
        scan_letters(
            op, [](Py_ssize_t, Py_UCS4) { return true; },
            [&](Py_ssize_t i, py::handle l) {
                int differs = PyObject_RichCompareBool(l.ptr(), n.letter_I.ptr(), Py_NE);
                check_status(differs);
                if (differs) {
                    new_op = iadd(new_op, l);
                    new_qbits.append(getitem(qbits, i));
                    only_ids = false;
                }
                return true;
            });
    }
    // Both fields are replaced only once the scan has finished, so an exception on the way leaves
    // the old pair intact. The old list object itself is not modified, and others holding it see
    // no change.
    set_attr(self, n.qbits, new_qbits);
    set_attr(self, n.op, new_op);
    return boolean(only_ids);
}

// Hashing and equality are delegated to functions found through `global` at each call. The two
// must agree, since equal terms need equal hashes to work as dict keys or set members.
py::object term_hash(Args& a) { return call(global(names().hash_term), a[0]); }

py::object term_eq(Args& a) { return call(global(names().term_equality), a[0], a[1]); }

// The coefficient is not stored as a plain value: reads ask the number object in `_coeff` for it.
py::object term_coeff_get(Args& a) { return call_method(get_attr(a[0], names()._coeff), names().get_value); }

// Updates the number object in place and leaves `_coeff` bound to it, so everything sharing that
// object sees the new value.
py::object term_coeff_set(Args& a) {
    call_method(get_attr(a[0], names()._coeff), names().update_value, a[1]);
    return none();
}

}  // namespace

PyObject* make_loaded_term(PyObject* coeff, PyObject* op, PyObject* qbits) noexcept {
    try {
        py::object term = new_record(loaded_term_type(), call(loaded_number_class(), coeff), op, qbits);
        set_attr(term, names()._do_validity_check, boolean(true));
        return term.release().ptr();
    } catch (...) {
        restore_error();
        return nullptr;
    }
}

// The C++ counterpart of `make_loaded_term`: exceptions propagate, and the number class is looked
// up through `global`. It also runs no check, so the caller answers for the operator and its
// qubits.
py::object new_valid_term(py::handle coefficient, py::handle op, py::handle qbits) {
    const Names& n = names();
    py::object term = new_record(loaded_term_type(), call(global(n.TNumber), coefficient), op, qbits);
    set_attr(term, n._do_validity_check, boolean(true));
    return term;
}

namespace {

// ----- predicates and shift -------------------------------------------------------------------------

py::object term_is_diag(Args& a) {
    py::str iz("IZ");
    return all_letters(
        a, [](Py_UCS4 c) { return c == 'I' || c == 'Z'; },
        [&](py::handle l) {
            // The same test as `l in "IZ"` in Python: an element that is not a str raises
            // TypeError instead of giving false.
            int r = PySequence_Contains(iz.ptr(), l.ptr());
            check_status(r);
            return r != 0;
        });
}

py::object term_is_constant(Args& a) {
    return all_letters(a, [](Py_UCS4 c) { return c == 'I'; }, [](py::handle l) { return is_letter(l, names().letter_I); });
}

// Decides for the methods below whether the operator is a Pauli chain: `to_matrix` refuses
// anything else, and `compare_operators` takes a sign into account only for other letters.
py::object term_is_spin(Args& a) {
    const Names& n = names();
    return all_letters(
        a, [](Py_UCS4 c) { return c == 'X' || c == 'Y' || c == 'Z' || c == 'I'; },
        [&](py::handle l) {
            return is_letter(l, n.letter_X) || is_letter(l, n.letter_Y) || is_letter(l, n.letter_Z) ||
                   is_letter(l, n.letter_I);
        });
}

// Builds a new list and binds it when complete: offset 3 turns [0, 2] into [3, 5]. The letters
// keep their positions, so `op` needs no change.
py::object term_shift_qbits(Args& a) {
    const Names& n = names();
    py::handle self = a[0], offset = a[1];
    py::list shifted;
    for (py::handle q : get_attr(self, n.qbits)) shifted.append(add(q, offset));
    set_attr(self, n.qbits, shifted);
    return none();
}

// ----- product and commutation ----------------------------------------------------------------------

Py_ssize_t index_of(py::handle list, py::handle value) {
    Py_ssize_t i = PySequence_Index(list.ptr(), value.ptr());
    if (i < 0) throw PythonError{};
    return i;
}
bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    check_status(r);
    return r != 0;
}

/// A qubit list read once: plain ints are searched as C++ values, anything else through Python.
class QubitList {
  public:
    // Keeps a borrowed handle, so the list must outlive this object. The plain values are a
    // snapshot, and later changes to the list are not seen by the fast search.
    explicit QubitList(py::handle list) : list_(list) {
        if (!PyList_CheckExact(list.ptr())) return;
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        values_.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            long v;
            // One item that is not a plain int sends all searches through Python; the values
            // gathered so far are then never read.
            if (!plain_int(PyList_GET_ITEM(list.ptr(), i), v)) return;
            values_.push_back(v);
        }
        plain_ = true;
    }
    /// The first position of `qbit`, or -1 when absent (`qbit in list`, `list.index(qbit)`).
    Py_ssize_t find(py::handle qbit) const {
        long v;
        // Both sides must be plain ints. A qubit such as True or 1.0 can equal an int under
        // Python's rules, which the comparison of C++ values would miss.
        if (plain_ && plain_int(qbit.ptr(), v)) {
            for (size_t i = 0; i < values_.size(); ++i)
                if (values_[i] == v) return static_cast<Py_ssize_t>(i);
            return -1;
        }
        // Membership is tested first because an index lookup on an absent item raises, while
        // absence is an ordinary answer here.
        int found = PySequence_Contains(list_.ptr(), qbit.ptr());
        check_status(found);
        return found ? index_of(list_, qbit) : -1;
    }

  private:
    static bool plain_int(PyObject* o, long& v) {
        if (!PyLong_CheckExact(o)) return false;
        int overflow = 0;
        v = PyLong_AsLongAndOverflow(o, &overflow);
        // -1 is both a legitimate value and the error mark, so it is rejected only if an error is
        // pending. Unlike in `has_duplicates`, negative ints are accepted.
        return !overflow && !(v == -1 && PyErr_Occurred());
    }
    py::handle list_;
    std::vector<long> values_;
    bool plain_ = false;
};

/// True for an int equal to 1; any other value, however large, leaves no error behind.
bool is_int_one(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && v == 1;
}

// Multiplies qubit by qubit over the union of both supports. A qubit held by both terms goes
// through the Pauli table, which yields a phase and a letter; a qubit held by one keeps its
// letter. For "XY" on [0, 1] times "Z" on [1], qubit 0 keeps X and qubit 1 looks up (Y, Z).
py::object term_mul(Args& a) {
    const Names& n = names();
    py::handle self = a[0], term2 = a[1];
    py::object pauli_table = call_kw(global(n.pauli_mult), {}, {boolean(true)}, n.kw_with_strings);
    py::object qbits1 = get_attr(self, n.qbits);
    py::object qbits2 = get_attr(term2, n.qbits);
    py::object support = steal(PyNumber_Or(steal(PySet_New(qbits1.ptr())).ptr(), steal(PySet_New(qbits2.ptr())).ptr()));
    const QubitList list1(qbits1), list2(qbits2);
    py::object new_op = n.empty;
    py::object overall_phase = n.one_float;
    py::object op1, op2;  // read when first needed
    auto letter = [&](py::object& op, py::handle term, Py_ssize_t position) {
        if (!op) op = get_attr(term, n.op);
        return getitem(op, position);
    };
    for (py::handle qbit : support) {
        const Py_ssize_t i1 = list1.find(qbit);
        // The second list is searched only if the first holds the qubit; otherwise the last branch
        // below does that search.
        const Py_ssize_t i2 = i1 >= 0 ? list2.find(qbit) : -1;
        if (i1 >= 0 && i2 >= 0) {
            py::object l1 = letter(op1, self, i1);
            py::object l2 = letter(op2, term2, i2);
            // The order of the arguments matters: the letter of the left factor comes first, since
            // Pauli matrices do not commute in general and the phase depends on the order.
            auto [phase, new_pauli] = unpack_pair(call(pauli_table, l1, l2));
            new_op = iadd(new_op, new_pauli);
            // Multiplying a float by the int 1 leaves it unchanged: skip the call.
            if (!(PyFloat_CheckExact(overall_phase.ptr()) && is_int_one(phase)))
                overall_phase = imul(overall_phase, phase);
        } else if (i1 >= 0) {
            new_op = iadd(new_op, letter(op1, self, i1));
        } else {
            const Py_ssize_t j = list2.find(qbit);
            if (j >= 0) new_op = iadd(new_op, letter(op2, term2, j));
        }
    }
    // The phase is the left operand of the first product, then come the coefficients of `self` and
    // `term2`, in the order of the factors.
    py::object coeff = mul(mul(overall_phase, get_attr(self, n.coeff)), get_attr(term2, n.coeff));
    return call(global(n.Term), coeff, new_op, steal(PySequence_List(support.ptr())));
}

py::object term_commute(Args& a) {
    const Names& n = names();
    py::handle self = a[0], term2 = a[1];
    py::object qbits1 = get_attr(self, n.qbits);
    py::object qbits2 = get_attr(term2, n.qbits);
    py::list inter;
    for (py::handle qb : qbits1)
        if (contains(qbits2, qb)) inter.append(qb);
    py::object op1, op2;
    bool same = true;
    for_each_in_list(inter, [&](py::handle qb) {
        // The callback has no way to end the iteration, so after the first difference the
        // remaining calls return at once.
        if (!same) return;
        Py_ssize_t i1 = index_of(qbits1, qb);
        Py_ssize_t i2 = index_of(qbits2, qb);
        if (!op1) op1 = get_attr(self, n.op);
        if (!op2) op2 = get_attr(term2, n.op);
        int differs = PyObject_RichCompareBool(getitem(op1, i1).ptr(), getitem(op2, i2).ptr(), Py_NE);
        check_status(differs);
        if (differs) same = false;
    });
    return boolean(same);
}

/// The sign of a permutation: 1 for an even number of inversions, -1 for an odd one. Read as the loops
/// over positions read it, each item afresh: a comparison is Python code that may change the list.
long perm_sign(py::handle ind_list) {
    long count = 0;
    py::object it = steal(PyObject_GetIter(ind_list.ptr()));
    Py_ssize_t ia = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object index = steal(raw);
        const Py_ssize_t len = length(ind_list);
        for (Py_ssize_t ib = ia + 1; ib < len; ++ib) {
            py::object later = getitem(ind_list, ib);
            // Counts the pairs where an earlier item is greater than a later one: [2, 0, 1] has
            // two, (2, 0) and (2, 1), so the sign is 1, while [1, 0] has one and gives -1.
            int greater = PyObject_RichCompareBool(index.ptr(), later.ptr(), Py_GT);
            check_status(greater);
            count += greater;
        }
        ++ia;
    }
    if (PyErr_Occurred()) throw PythonError{};
    return 1 - 2 * (count % 2);
}

// Compares the operators regardless of the order in which the qubits are listed, by rearranging
// the second term's letters to follow the first term's qubits. "XY" on [0, 1] and "YX" on [1, 0]
// both read "XY" in that order, so the result is 1. Coefficients play no part.
py::object term_compare_operators(Args& a) {
    const Names& n = names();
    py::handle self = a[0], term2 = a[1];
    py::object qbits1 = get_attr(self, n.qbits);
    py::object qbits2 = get_attr(term2, n.qbits);
    // Equal sets guarantee that each qubit of the first list is found in the second, so the index
    // lookups below cannot fail for lack of an entry.
    if (!equal(steal(PySet_New(qbits1.ptr())), steal(PySet_New(qbits2.ptr())))) return boolean(false);
    py::object op2 = get_attr(term2, n.op);
    py::list arranged;
    for (py::handle qb : qbits1) arranged.append(getitem(op2, index_of(qbits2, qb)));
    py::object op2_arranged = steal(PyUnicode_Join(n.empty.ptr(), arranged.ptr()));
    if (!equal(get_attr(self, n.op), op2_arranged)) return py::int_(0);
    if (truthy(call_method(self, n.is_spin))) return py::int_(1);
    // For other letters the order counts. The product of both signs is the sign of the reordering
    // between the two lists: [1, 0] against [0, 1] gives -1 times 1, hence -1.
    long sign1 = perm_sign(qbits1);
    return py::int_(sign1 * perm_sign(qbits2));
}

// ----- matrix -----------------------------------------------------------------------------------------

/// The fold holds its last step's input while it makes the output, and the scaling by the coefficient
/// makes a copy: about twice the result (2^n entries sparse, 4^n dense; complex where a Y is, COO
/// coordinates in int32 up to 2^31 rows) must fit in memory.
void refuse_term_matrix_beyond_memory(py::handle count, py::handle ops, bool sparse) {
    const double n = register_exponent(count);
    if (n <= 0) return;
    double entry_bytes;
    if (sparse) {
        // A sparse entry is a 16-byte complex value plus a row and a column coordinate, so 24
        // bytes with int32 coordinates and 32 with wider ones.
        entry_bytes = n < 31 ? 16 + 2 * 4 : 16 + 2 * 8;
    } else {
        const bool has_y = PyUnicode_Check(ops.ptr()) && PyUnicode_FindChar(ops.ptr(), 'Y', 0, PY_SSIZE_T_MAX, 1) >= 0;
        entry_bytes = has_y ? 16 : 8;
    }
    // Works in powers of two so that a huge qubit count cannot overflow. Dense with a Y and n =
    // 10: 20 + log2(32) = 25, so 2^25 bytes or 32 MiB. Sparse with n = 20: 20 + log2(48), about 48
    // MiB.
    const double log2_bytes = (sparse ? n : 2 * n) + std::log2(2 * entry_bytes);
    refuse_beyond_memory(log2_bytes, count, sparse ? "sparse" : "dense", "term");
}

// Builds one factor per qubit, identity by default, puts the term's matrices at their qubits and
// folds the list with the Kronecker product. "XZ" on [0, 2] with `nbqbits` 3 gives the factors X,
// I, Z and an 8 by 8 matrix.
py::object term_to_matrix(Args& a) {
    const Names& n = names();
    py::handle self = a[0], nbqbits = a[1];
    if (!truthy(call_method(self, n.is_spin)))
        raise(PyExc_NotImplementedError, "This feature is not yet implemented for other representation than Pauli chains.");
    const bool sparse = truthy(a[2]);
    py::object pauli_mats = global(sparse ? n._PAULI_MATS_SP : n._PAULI_MATS);
    py::object kron_op;
    if (sparse) {
        // sp.kron(a, b, format="coo") as a two-argument callable.
        py::object partial = get_attr(steal(PyImport_ImportModule("functools")), py::str("partial"));
        kron_op = call_kw(partial, {get_attr(global(n.sp), n.kron)}, {py::str("coo")}, n.kw_format);
    } else {
        kron_op = get_attr(global(n.np), n.kron);
    }
    py::object count = steal(PyNumber_Index(nbqbits.ptr()));
    py::object ops = get_attr(self, n.op);
    // Runs before the factor list is allocated, so an absurdly large count is refused before any
    // memory proportional to it is requested.
    refuse_term_matrix_beyond_memory(count, ops, sparse);
    const Py_ssize_t size = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) throw PythonError{};
    py::object identity = getitem(pauli_mats, n.letter_I);
    py::list components(size < 0 ? 0 : size);
    for (Py_ssize_t i = 0; i < size; ++i) components[static_cast<size_t>(i)] = identity;
    py::object qbits = get_attr(self, n.qbits);
    py::object pairs = steal(PyObject_GetIter(
        call(reinterpret_cast<PyObject*>(&PyZip_Type), ops, qbits).ptr()));
    while (PyObject* raw = PyIter_Next(pairs.ptr())) {
        py::tuple pair = py::reinterpret_steal<py::tuple>(raw);
        py::object qb = pair[1];
        int too_high = PyObject_RichCompareBool(qb.ptr(), nbqbits.ptr(), Py_GE);
        check_status(too_high);
        // Checked before the assignment below: factors exist only for 0 to nbqbits - 1, so qubit 3
        // with `nbqbits` 3 has none.
        if (too_high) raise(PyExc_ValueError, "`nbqbits` should be >= the highest qubit acted upon by the term");
        // A negative index would address a factor counted from the end: a different operator.
        check_not_negative(qb, nbqbits);
        check_status(PyObject_SetItem(components.ptr(), qb.ptr(), getitem(pauli_mats, pair[0]).ptr()));
    }
    if (PyErr_Occurred()) throw PythonError{};
    // The fold goes from left to right, ((c0 x c1) x c2), which is what makes qubit 0 the leftmost
    // factor.
    py::object folded = call(get_attr(global(n.functools), n.reduce), kron_op, components);
    return mul(get_attr(self, n.coeff), folded);
}

}  // namespace

// The table is built on the first call and the same one is returned afterwards, so the reference
// stays valid. The order of the parameters in each entry fixes the indices that the bodies use:
// `do_validity_check` is `a[4]` in `term_init` and `sparse` is `a[2]` in `term_to_matrix`.
// Reordering or inserting a parameter requires changing the matching body too.
const std::vector<Member>& term_members() {
    static const std::vector<Member> table = {
        method("__init__", {"self", "coefficient", "pauli_op", "qbits", {"do_validity_check", Default::True}}, nullptr,
               term_init),
        method("__deepcopy__", {"self", {"memo", Default::None}}, nullptr, term_deepcopy),
        method("_check_term_validity", {"self"},
               "Check that the term is valid, dropping its identity letters.\n\n"
               "Returns False, or raises AssertionError when a qubit carries two Pauli letters.",
               term_check_validity),
        class_method("from_thrift", {"cls", "tobject"},
                     "\n    Builds a Term object out of a thrift Term object.\n    Does so in place.\n    ",
                     term_from_thrift),
        class_method("from_bytes", {"cls", Param::annotated("data", "bytes")}, "Builds a term from raw bytes object",
                     term_from_bytes),
        method("__hash__", {"self"}, "Hash of the operator of the term (its letters on its qubits).", term_hash),
        property("coeff", "The coefficient of the term.", term_coeff_get, {"self", "some_value"}, nullptr,
                 term_coeff_set),
        method("is_diag", {"self"}, "Returns True if and only if the operator contains only Z (or I) operators.",
               term_is_diag),
        method("clean_up", {"self"},
               "Cleans up the term by removing the I terms and their qubits.\n\n"
               "Returns True when the term held nothing but I letters.",
               term_clean_up),
        method("commute", {"self", "term2"},
               "Returns True if the term commutes with another term: same letter on every shared qubit.",
               term_commute),
        method("is_constant", {"self"}, "Returns True if the term is constant (contains only I).", term_is_constant),
        method("is_spin", {"self"}, "Returns True iff the term contains only spin operators (I, X, Y, Z).",
               term_is_spin),
        method("compare_operators", {"self", "term2"},
               "Returns 1 iff both terms have the same Pauli operators, -1 iff they are opposite, 0 otherwise.\n\n"
               "Returns False when the terms act on different sets of qubits.",
               term_compare_operators),
        method("to_matrix", {"self", "nbqbits", {"sparse", Default::True, "bool"}},
               "Returns the matrix representation of the term.\n\n"
               "Args:\n"
               "    nbqbits (int): the total number of qubits\n"
               "    sparse (bool, optional): whether a sparse matrix is returned (default True)\n\n"
               "Returns:\n"
               "    numpy.ndarray or scipy.sparse matrix: the matrix, qubit 0 the leftmost factor\n\n"
               "Note:\n"
               "    nbqbits must exceed the highest qubit of the Pauli string; only the Pauli-chain\n"
               "    representation is implemented.",
               term_to_matrix),
        method("__mul__", {"self", "term2"}, nullptr, term_mul),
        method("__eq__", {"self", "term"}, nullptr, term_eq),
        method("shift_qbits", {"self", "offset"},
               "Shifts the term's qubits by a given offset.\n\n"
               "Args:\n"
               "    offset (int): the offset added to every qubit index",
               term_shift_qbits),
    };
    return table;
}

}  // namespace tolva
