// tolva/core/wrappers/observable/term_pool.cpp: the term pool of observables in C++, the extension module
// tolva.core.wrappers._term_pool (TermPool, PoolTerm, TermDict, hash_term, term_equality, operator_key).
//
// The contract is the docstring of tolva/core/wrappers/term_utils.py; its pure-Python pool is the
// reference this one must agree with, term for term and in the same order. Particular to this module:
//  - an operator key is held natively, one 64-bit word per (qubit, letter) pair in key order, when the
//    letters and qubits are equally many and every qubit is an integer (int, bool, or anything with
//    __index__) below 2^42 in magnitude; any other operator is keyed by the Python tuple of the reference
//    `_operator_key`. So a qubit that is not an integer (1.0) never matches an integer one (1);
//  - `hash_term` hashes that key: equal keys hash equal, but the value is not `hash(key)` of the tuple;
//  - a merge stores a deep copy of the held term, as the reference does. A copy the pool made and has not
//    handed out since is the pool's alone (`owned`): later merges give it their sum in place, and a
//    plain-number sum even waits in the entry (`pending`) until anything reads or hands out the terms.
//    Deep copies are the main cost of building a pool, and no caller can tell this from fresh copies;
//  - references live in pybind11 handles; the only hand-written count is the type reference that a heap
//    type's dealloc must drop.
// Python code can run at every attribute read, arithmetic step, comparison and allocation (the collector
// may run finalizers), and it may change the pool being worked on. So no reference into the storage is
// held across such a call: the storage is consistent before any of them, references it drops are released
// only once it is, and lookups are redone when its `stamp` moved.
//
// The module's pieces, included in this order inside its namespace: term_pool_keys.hpp (operator keys and
// their hashing), term_pool_store.hpp (entries, arenas and the table), term_pool_terms.hpp (the objects
// and the Terms made for packed entries), term_pool_add_term.hpp (the literal add_term),
// term_pool_api.hpp (what the observable module calls) and term_pool_types.hpp (the Python types).
#include "standalone.hpp"  // the standalone modules' frame, over the observable module's handle helpers
#include "buffers.hpp"
#include "pool_api.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tolva::term_pool {

using buffers::Buffer;
using coefficients::Num;

extern PyModuleDef module_def;

namespace {

using standalone::entry;
using standalone::entry_status;
using standalone::intern;
using standalone::method;
using standalone::slot;

// ----- small helpers over the handles --------------------------------------------------------------

/// Calls fn(item) for each item of an iterable.
template <class F>
void for_each_item(py::handle iterable, F fn) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) fn(steal(raw));
    if (PyErr_Occurred()) throw PythonError{};
}


// ----- module state -------------------------------------------------------------------------------

/// The value of `obj` when it is an exact int in [0, 2^63): read through the C API, whatever the
/// allocator or the interpreter's caching of small ints.
inline bool nonnegative_int(PyObject* obj, int64_t& out) {
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || value < 0) return false;  // an exact int raises nothing here
    out = int64_t(value);
    return true;
}

/// Everything the module keeps, one per module object (reached from each instance through `state`).
struct State {
    // The module's types. They refer back to the module, so the module's m_clear drops them.
    py::object pool_type, element_type, dict_type, iterator_type;
    // Interned names and constants.
    py::object op, qbits, coeff, deepcopy, add_term, helpers_module, operator_key_helper, all_close_helper;
    py::object empty, zero;
    py::object copy_module, number_abc;
    py::object dunder_deepcopy, deepcopy_dispatch;  // "__deepcopy__", "_deepcopy_dispatch"
    py::object loaded_deepcopy;  // copy.deepcopy as imported: the condition of the shortcut in `deep_copy`
    py::object numpy_name, float64_name, complex128_name;
    // numpy's float64 and complex128 as they were when this module was loaded (by term_utils, which imports
    // numpy first): a packed value of theirs comes back as the type it came from, whatever the names hold now.
    py::object loaded_float64, loaded_complex128;
    pool_api::TermFactory make_term = nullptr;  // given by the observable module, with copy_packable
    pool_api::CopyPackable copy_packable = nullptr;
    bool (*copies_packed)() = nullptr;
    pool_api::MadeReading made_reading = nullptr;
    pool_api::MadeReadingPlain made_reading_plain = nullptr;
    pool_api::CloseNatively close_natively = nullptr;
    // merges_packed's and made_reading_plain's answers during a run of native additions, asked again once
    // Python code ran (-1: see code_may_have_run).
    int merges_packed_now = -1;
    int made_plain_now = -1;
    uint64_t run = 1;  // the run of native steps going on: a new one once Python code may have run
    std::vector<pool_api::Letter> merge_letters;  // a merge's reading of its held Term: kept, not reallocated
    pool_api::Api api{};
};

/// Python code may have run since the answers a run of native additions keeps were asked.
inline void code_may_have_run(State& st) {
    st.merges_packed_now = st.made_plain_now = -1;
    ++st.run;
}

/// References a native step lets go of where letting go might run Python code (the last reference to a
/// caller's Term runs its finalizers): kept until the interpreter next runs its pending calls, between two
/// bytecodes, where any code may run. Process-wide (one interpreter: the observable module refuses
/// others) and never destroyed, so a call scheduled during finalization finds it.
class ReleasedLater {
  public:
    static void keep(py::object obj) {
        auto& queue = instance();
        queue.held_.push_back(std::move(obj));
        // A full queue of pending calls: the next keep asks again.
        if (!queue.scheduled_ && Py_AddPendingCall(release, nullptr) == 0) queue.scheduled_ = true;
    }

  private:
    static ReleasedLater& instance() {
        static ReleasedLater* queue = new ReleasedLater();
        return *queue;
    }
    static int release(void*) {
        auto& queue = instance();
        queue.scheduled_ = false;
        std::vector<py::object> held = std::move(queue.held_);
        queue.held_.clear();
        held.clear();  // finalizers may run here, and may keep more: those go to the next call
        return 0;
    }
    std::vector<py::object> held_;
    bool scheduled_ = false;
};

using ModuleSlot = standalone::ModuleSlot<State>;

State& state_of_module(PyObject* module) { return *static_cast<ModuleSlot*>(PyModule_GetState(module))->state; }

/// The state of the module that defined `type` or a base of it (a Python subclass has no module of its own).
State& state_of_type(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* module = check(PyType_GetModuleByDef(type, &module_def));
#else
    PyObject* module = nullptr;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro) && module == nullptr; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject* candidate = reinterpret_cast<PyHeapTypeObject*>(base)->ht_module;
        if (candidate != nullptr && PyModule_GetDef(candidate) == &module_def) module = candidate;
    }
    if (module == nullptr) raise(PyExc_TypeError, "the type does not derive from a type of tolva.core.wrappers._term_pool");
#endif
    return state_of_module(module);
}

PyTypeObject* type_of(const py::object& type) {
    if (!type) raise(PyExc_RuntimeError, "tolva.core.wrappers._term_pool has been cleared");
    return reinterpret_cast<PyTypeObject*>(type.ptr());
}

/// `name` of term_utils, the pure-Python reference, looked up now (it imports this module, not the reverse).
py::object reference_helper(State& st, py::handle name) {
    PyObject* found = PyImport_GetModule(st.helpers_module.ptr());
    if (found == nullptr && PyErr_Occurred()) throw PythonError{};
    py::object module = found != nullptr ? steal(found) : steal(PyImport_Import(st.helpers_module.ptr()));
    return get_attr(module, name);
}

/// copy.deepcopy(obj, memo) (an empty memo: a fresh one), without the function's Python frame while it is
/// the one imported with this module (python.hpp's deep_copy).
py::object deep_copy(State& st, py::handle obj, py::handle memo = py::handle()) {
    py::handle loaded = st.api.literal_only ? py::handle() : py::handle(st.loaded_deepcopy);
    return tolva::deep_copy(st.copy_module, get_attr(st.copy_module, st.deepcopy), loaded,
                            {st.deepcopy_dispatch, st.dunder_deepcopy}, obj, memo);
}

/// True for a number exactly equal to zero, never for an expression (the reference's `_is_zero`).
bool is_zero(const State& st, py::handle c) {
    PyObject* p = c.ptr();
    PyTypeObject* type = Py_TYPE(p);
    if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(p) == 0.0;
    if (type == &PyLong_Type) return !truthy(c);
    if (type == &PyComplex_Type) {
        const Py_complex z = PyComplex_AsCComplex(p);
        return z.real == 0.0 && z.imag == 0.0;
    }
    // Subclasses of int, float and complex are numbers.Number without asking the ABC.
    if (!PyLong_Check(p) && !PyFloat_Check(p) && !PyComplex_Check(p)) {
        const int number = PyObject_IsInstance(p, st.number_abc.ptr());
        check_status(number);
        if (!number) return false;
    }
    const int equal = PyObject_RichCompareBool(p, st.zero.ptr(), Py_EQ);
    check_status(equal);
    return equal != 0;
}

/// An exact int, float or complex that is not zero: a coefficient add_term keeps, tested without code.
bool exact_nonzero(const State& st, PyObject* c) {
    PyTypeObject* type = Py_TYPE(c);
    return (type == &PyFloat_Type || type == &PyLong_Type || type == &PyComplex_Type) && !is_zero(st, py::handle(c));
}

/// An exact int (that fits), float or complex as a Num; false for any other value.
bool plain_num(PyObject* v, Num& out) {
    PyTypeObject* type = Py_TYPE(v);
    if (type == &PyFloat_Type) out = {Num::Float, 0, PyFloat_AS_DOUBLE(v), 0.0};
    else if (type == &PyComplex_Type) out = {Num::Complex, 0, PyComplex_RealAsDouble(v), PyComplex_ImagAsDouble(v)};
    else if (type != &PyLong_Type) return false;
    else {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow != 0) return false;
        out = {Num::Int, i, 0.0, 0.0};
    }
    return true;
}

#include "term_pool_keys.hpp"

#include "term_pool_store.hpp"

#include "term_pool_terms.hpp"

#include "term_pool_add_term.hpp"

#include "term_pool_api.hpp"

#include "term_pool_types.hpp"

// ----- module functions -------------------------------------------------------------------------------

PyObject* module_hash_term(PyObject* module, PyObject* term) noexcept {
    return entry([&] {
        Key key;
        term_key(state_of_module(module), term, key);
        return steal(PyLong_FromSsize_t(python_hash(key)));
    });
}

PyObject* module_term_equality(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return entry([&] {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "term_equality expected 2 arguments, got %zd", nargs);
            throw PythonError{};
        }
        State& st = state_of_module(module);
        py::handle term = args[0], other = args[1];
        py::object op, qbits, coeff;
        try {
            op = get_attr(other, st.op);
            qbits = get_attr(other, st.qbits);
            coeff = get_attr(other, st.coeff);
        } catch (PythonError&) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw;
            PyErr_Clear();
            return borrow(Py_NotImplemented);
        }
        Key mine, theirs;
        term_key(st, term, mine);
        operator_key(st, op, qbits, theirs);
        if (!same_key(mine, theirs)) return boolean(false);
        py::object own = get_attr(term, st.coeff);
        return boolean(truthy(steal(PyObject_RichCompare(own.ptr(), coeff.ptr(), Py_EQ))));
    });
}

PyObject* module_operator_key(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return entry([&] {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "operator_key expected 2 arguments, got %zd", nargs);
            throw PythonError{};
        }
        Key key;
        operator_key(state_of_module(module), args[0], args[1], key);
        return key.native() ? key_tuple(key.words.data(), key.words.size()) : key.generic;
    });
}

// ----- tables -------------------------------------------------------------------------------------------

PyMethodDef pool_methods[] = {
    {"from_terms", method(pool_from_terms), METH_O | METH_CLASS,
     "from_terms($cls, terms, /)\n--\n\nA pool (not none, constant 0) holding ``terms`` added in order."},
    {"is_none", method(pool_is_none), METH_NOARGS, "is_none($self, /)\n--\n\nTrue in the none state."},
    {"set_to_none", method(pool_set_to_none), METH_NOARGS,
     "set_to_none($self, /)\n--\n\nEnter the none state: no term list (the held terms are dropped)."},
    {"set_coeff", method(pool_set_coeff), METH_O, "set_coeff($self, value, /)\n--\n\nSet the constant coefficient."},
    {"get_dict", method(pool_get_dict), METH_NOARGS, "get_dict($self, /)\n--\n\nThe TermDict ``_dict``."},
    {"view", method(pool_view), METH_NOARGS,
     "view($self, /)\n--\n\nNone in the none state, else a new list of the pool elements in pool order."},
    {"add_term", method(pool_add_term), METH_O,
     "add_term($self, term, /)\n--\n\nAdd a Term or a pool element (merging, zeros and the constant as term_utils "
     "documents)."},
    {"__deepcopy__", method(pool_deepcopy), METH_O, nullptr},
    {"__reduce__", method(pool_reduce), METH_NOARGS, nullptr},
    {"__setstate__", method(pool_setstate), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pool_getset[] = {
    {"coeff", pool_coeff_get, pool_coeff_set, "The constant coefficient.", nullptr},
    {"_is_none", pool_is_none_get, pool_is_none_set, "The none state.", nullptr},
    {"_dict", pool_dict_get, nullptr, "The TermDict: operator key -> pool element, in pool order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pool_slots[] = {
    {Py_tp_doc, const_cast<char*>("TermPool(is_none=False)\n--\n\n"
                                  "The terms, the constant coefficient and the none state of an observable.")},
    {Py_tp_new, slot(pool_new)},
    {Py_tp_init, slot(pool_init)},
    {Py_tp_dealloc, slot(pool_dealloc)},
    {Py_tp_traverse, slot(pool_traverse)},
    {Py_tp_clear, slot(pool_clear)},
    {Py_tp_repr, slot(pool_repr)},
    {Py_tp_richcompare, slot(pool_richcompare)},
    {Py_tp_hash, slot(PyObject_HashNotImplemented)},
    {Py_tp_methods, pool_methods},
    {Py_tp_getset, pool_getset},
    {0, nullptr},
};

PyType_Spec pool_spec = {"tolva.core.wrappers._term_pool.TermPool", int(sizeof(PoolObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                         pool_slots};

PyMethodDef poolterm_methods[] = {
    {"__deepcopy__", method(poolterm_deepcopy), METH_O, "A deep copy of the term itself."},
    {"__reduce__", method(poolterm_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef poolterm_getset[] = {
    {"coeff", poolterm_forward_get<&State::coeff>, poolterm_forward_set<&State::coeff>, "The term's coeff.", nullptr},
    {"op", poolterm_forward_get<&State::op>, poolterm_forward_set<&State::op>, "The term's op.", nullptr},
    {"qbits", poolterm_forward_get<&State::qbits>, poolterm_forward_set<&State::qbits>, "The term's qbits.", nullptr},
    {"_term", poolterm_term_get, nullptr, "The stored Term this element stands for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot poolterm_slots[] = {
    {Py_tp_doc, const_cast<char*>("PoolTerm(term)\n--\n\n"
                                  "A pool element: stands for the stored Term ``_term`` and forwards to it.")},
    {Py_tp_new, slot(poolterm_new)},
    {Py_tp_dealloc, slot(poolterm_dealloc)},
    {Py_tp_traverse, slot(poolterm_traverse)},
    {Py_tp_clear, slot(poolterm_clear)},
    {Py_tp_getattro, slot(poolterm_getattro)},
    {Py_tp_richcompare, slot(poolterm_richcompare)},
    {Py_tp_hash, slot(poolterm_hash)},
    {Py_tp_str, slot(poolterm_str)},
    {Py_tp_repr, slot(poolterm_repr)},
    {Py_nb_multiply, slot(poolterm_multiply)},
    {Py_tp_methods, poolterm_methods},
    {Py_tp_getset, poolterm_getset},
    {0, nullptr},
};

PyType_Spec poolterm_spec = {"tolva.core.wrappers._term_pool.PoolTerm", int(sizeof(ElementObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, poolterm_slots};

PyMethodDef termdict_methods[] = {
    {"get", method(termdict_get), METH_FASTCALL, "get($self, key, default=None, /)\n--\n\nThe element under key, else default."},
    {"keys", method(termdict_keys), METH_NOARGS, "keys($self, /)\n--\n\nA new list of the operator keys, in pool order."},
    {"values", method(termdict_values), METH_NOARGS, "values($self, /)\n--\n\nA new list of the pool elements, in pool order."},
    {"items", method(termdict_items), METH_NOARGS, "items($self, /)\n--\n\nA new list of (key, element) pairs, in pool order."},
    {"clear", method(termdict_clear), METH_NOARGS, "clear($self, /)\n--\n\nRemove every entry."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef termdict_getset[] = {
    {"stale", termdict_stale_get, termdict_stale_set, "True once iterated: the next add_term keys the terms afresh.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot termdict_slots[] = {
    {Py_tp_doc, const_cast<char*>("TermDict()\n--\n\n"
                                  "Operator key -> pool element, in pool order; iterating yields the stored Terms.")},
    {Py_tp_new, slot(termdict_new)},
    {Py_tp_dealloc, slot(termdict_dealloc)},
    {Py_tp_traverse, slot(termdict_traverse)},
    {Py_tp_clear, slot(termdict_clear_refs)},
    {Py_tp_iter, slot(termdict_iter)},
    {Py_tp_repr, slot(termdict_repr)},
    {Py_tp_hash, slot(PyObject_HashNotImplemented)},
    {Py_mp_length, slot(termdict_length)},
    {Py_mp_subscript, slot(termdict_subscript)},
    {Py_sq_contains, slot(termdict_contains)},
    {Py_tp_methods, termdict_methods},
    {Py_tp_getset, termdict_getset},
    {0, nullptr},
};

PyType_Spec termdict_spec = {"tolva.core.wrappers._term_pool.TermDict", int(sizeof(DictObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, termdict_slots};

PyMethodDef termdictiter_methods[] = {
    {"__length_hint__", method(termdictiter_length_hint), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot termdictiter_slots[] = {
    {Py_tp_dealloc, slot(termdictiter_dealloc)},
    {Py_tp_traverse, slot(termdictiter_traverse)},
    {Py_tp_clear, slot(termdictiter_clear)},
    {Py_tp_iter, slot(PyObject_SelfIter)},
    {Py_tp_iternext, slot(termdictiter_next)},
    {Py_tp_methods, termdictiter_methods},
    {0, nullptr},
};

PyType_Spec termdictiter_spec = {
    "tolva.core.wrappers._term_pool.TermDictIterator", int(sizeof(IteratorObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    termdictiter_slots};

/// The switch of tolva.core.wrappers.fast_paths: the observable module reads it through the capsule.
PyObject* module_force_literal(PyObject* module, PyObject* flag) noexcept {
    return entry([&] {
        const int on = PyObject_IsTrue(flag);
        check_status(on);
        state_of_module(module).api.literal_only = on != 0;
        return borrow(Py_None);
    });
}

PyObject* module_literal_forced(PyObject* module, PyObject*) noexcept {
    return entry([&] { return boolean(state_of_module(module).api.literal_only); });
}

/// Frees the large arrays kept for reuse (buffers.hpp), so that memory measurements see only live stores.
PyObject* module_release_buffers(PyObject*, PyObject*) noexcept {
    return entry([&] { return steal(PyLong_FromSize_t(buffers::cache().release())); });
}

PyMethodDef module_methods[] = {
    {"_release_buffers", method(module_release_buffers), METH_NOARGS,
     "_release_buffers()\n--\n\nFrees the large store arrays kept for reuse (at most 32 MiB); the bytes freed."},
    {"_force_literal", method(module_force_literal), METH_O,
     "_force_literal(flag, /)\n--\n\nTurns the observable module's fast paths off (true) or on again (false)."},
    {"_literal_forced", method(module_literal_forced), METH_NOARGS,
     "_literal_forced()\n--\n\nTrue while the fast paths are turned off."},
    {"hash_term", method(module_hash_term), METH_O,
     "hash_term(term, /)\n--\n\nHash of the term's operator key (coefficient not included)."},
    {"term_equality", method(module_term_equality), METH_FASTCALL,
     "term_equality(term, other, /)\n--\n\n"
     "True when ``other`` has the same operator key and an equal (``==``) coefficient.\n\n"
     "NotImplemented when ``other`` has no ``op``, ``qbits`` and ``coeff``."},
    {"operator_key", method(module_operator_key), METH_FASTCALL,
     "operator_key(op, qbits, /)\n--\n\nThe operator key of ``op`` on ``qbits``, as a (letters, qubits) tuple.\n\n"
     ">>> operator_key(\"ZIX\", [2, 1, 0])\n('XZ', (0, 2))"},
    {nullptr, nullptr, 0, nullptr},
};

// ----- initialisation -----------------------------------------------------------------------------------

py::object make_type(PyObject* module, PyType_Spec& type_spec) {
    py::object type = steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    return type;
}

int term_pool_exec(PyObject* module) noexcept {
    return entry_status([&] {
        auto* slot_ = static_cast<ModuleSlot*>(PyModule_GetState(module));
        slot_->state = new State();
        State& st = *slot_->state;
        st.op = intern("op");
        st.qbits = intern("qbits");
        st.coeff = intern("coeff");
        st.deepcopy = intern("deepcopy");
        st.add_term = intern("add_term");
        st.helpers_module = intern("tolva.core.wrappers.term_utils");
        st.operator_key_helper = intern("_operator_key");
        st.all_close_helper = intern("_all_close");
        st.empty = intern("");
        st.zero = steal(PyLong_FromLong(0));
        st.copy_module = steal(PyImport_ImportModule("copy"));
        st.dunder_deepcopy = intern("__deepcopy__");
        st.deepcopy_dispatch = intern("_deepcopy_dispatch");
        st.loaded_deepcopy = get_attr(st.copy_module, st.deepcopy);
        st.number_abc = get_attr(steal(PyImport_ImportModule("numbers")), intern("Number"));
        st.pool_type = make_type(module, pool_spec);
        st.element_type = make_type(module, poolterm_spec);
        st.dict_type = make_type(module, termdict_spec);
        st.iterator_type = make_type(module, termdictiter_spec);
        // TermPool() is called for every observable: skip tp_new + tp_init and their argument tuples.
        // Never inherited, so subclasses keep the ordinary path.
        type_of(st.pool_type)->tp_vectorcall = pool_vectorcall;
        for (const py::object* type : {&st.pool_type, &st.element_type, &st.dict_type})
            check_status(PyModule_AddType(module, type_of(*type)));
        st.numpy_name = intern("numpy");
        st.float64_name = intern("float64");
        st.complex128_name = intern("complex128");
        if (PyObject* numpy = PyImport_GetModule(st.numpy_name.ptr())) {
            py::object module = steal(numpy);
            st.loaded_float64 = optional_attr(module, st.float64_name);
            st.loaded_complex128 = optional_attr(module, st.complex128_name);
        } else if (PyErr_Occurred()) {
            throw PythonError{};
        }
        st.api = pool_api::Api{type_of(st.pool_type), api_add_packed,      api_add_packed_many, api_add_packed_native_many,
                               api_add_words_many,    api_share_all,         api_settles,         api_untake,          api_none_state,      api_prefetch,        api_stamp,           api_copy_all,
                               api_take_components,   api_read,            api_read_from,       api_add_shared,      api_add_shared_many,
                               api_hand_out,          api_packed_count,    api_live_count,      api_reserve,         api_reserve_keys,    api_add_term,
                               api_add_made_native,   api_add_made_many,   api_add_stored,      api_combine,         api_register,        api_take_store,
                               false};
        py::object capsule = steal(PyCapsule_New(&st.api, pool_api::kCapsuleName, nullptr));
        check_status(PyModule_AddObjectRef(module, "_native_api", capsule.ptr()));
    });
}

int term_pool_traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<ModuleSlot*>(PyModule_GetState(module))->state;
    if (st != nullptr) {
        Py_VISIT(st->pool_type.ptr());
        Py_VISIT(st->element_type.ptr());
        Py_VISIT(st->dict_type.ptr());
        Py_VISIT(st->iterator_type.ptr());
    }
    return 0;
}

/// Drops the types (they hold the module); names and the imported modules stay until m_free, so a
/// surviving instance never meets an empty name.
int term_pool_clear(PyObject* module) {
    State* st = static_cast<ModuleSlot*>(PyModule_GetState(module))->state;
    if (st != nullptr) {
        py::object types[] = {std::move(st->pool_type), std::move(st->element_type), std::move(st->dict_type),
                              std::move(st->iterator_type)};
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(term_pool_exec)},
#ifdef Py_mod_gil
    // The GIL is required: a pool's store is read and changed without locks.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tolva.core.wrappers._term_pool",
    "The term pool of observables in C++: TermPool, PoolTerm, TermDict, hash_term, term_equality and\n"
    "operator_key, with the contract of tolva.core.wrappers.term_utils (whose Python pool is the reference).",
    sizeof(ModuleSlot),
    module_methods,
    module_slots,
    term_pool_traverse,
    term_pool_clear,
    standalone::free_state<State>,
};

}  // namespace tolva::term_pool

PyMODINIT_FUNC PyInit__term_pool() { return PyModuleDef_Init(&tolva::term_pool::module_def); }
