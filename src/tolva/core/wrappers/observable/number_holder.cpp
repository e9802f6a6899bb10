// tolva/core/wrappers/observable/number_holder.cpp: the coefficient holder TNumber in C++, the extension module
// tolva.core.wrappers._number.
//
// The contract is the docstring of tolva/core/wrappers/number.py; its pure-Python _PyTNumber is the reference
// this type must agree with, member for member. Particular to this one:
//  - the type derives from the Thrift record class Number, a Python class whose instance layout (dict and
//    weakref pointers) is the interpreter's business. The held value is a member of TNumber's own, `_value`
//    as in the reference, declared to CPython through the member table: its offset is read back from that
//    table, and everything else about the instance (the collector's traversal and clearing, the dict, weak
//    references, deallocation) is left to the interpreter's own handling of heap types and their members,
//    as for the reference's __slots__. Every instance is tracked by the collector, as any object that may
//    hold a reference is;
//  - references live in pybind11 handles, the member's too (its slot is CPython's to release).
// The rare paths (the type check's message, the payload of a value that is not a plain number, decoding a
// record) call the reference's helpers in number.py, looked up when needed.
#include "standalone.hpp"  // the standalone modules' frame, over the observable module's handle helpers

#include <structmember.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tolva::number_holder {

extern PyModuleDef module_def;

namespace {

using standalone::entry;
using standalone::entry_status;
using standalone::intern;
using standalone::method;
using standalone::slot;

// ----- module state -------------------------------------------------------------------------------

/// The record fields, in the order of the record (and of the reference's `_FIELDS`).
enum Field { kInt, kFloat, kComplex, kExpression, kBigInt, kFieldCount };

/// Everything the module keeps, one per module object.
struct State {
    py::object holder_type;  // TNumber; it refers back to the module, so m_clear drops it
    py::object record_type;  // Number, the base
    py::object complex_type; // Complex, the record of a complex value
    py::object accepted;     // (numbers.Number, BaseArithmetic): the values a holder takes
    py::object copy_module;
    py::object fields[kFieldCount];
    py::object reference_module, check_helper, payload_helper, decode_helper;
    py::object deepcopy, read, dunder_eq, dunder_name, hex_format;
    py::object kw_complex;  // ("re", "im")
};

using ModuleSlot = standalone::ModuleSlot<State>;

PyObject* number_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

/// TNumber itself, for TNumber or a Python subclass of it (the type's vectorcall is never inherited), or null.
inline PyTypeObject* find_holder(PyTypeObject* type) {
    while (type != nullptr && type->tp_vectorcall != number_vectorcall) type = type->tp_base;
    return type;
}
inline bool is_holder(PyObject* obj) { return find_holder(Py_TYPE(obj)) != nullptr; }
inline PyTypeObject* holder_of(PyTypeObject* type) {
    PyTypeObject* holder = find_holder(type);
    if (holder == nullptr) raise(PyExc_TypeError, "not a TNumber");
    return holder;
}
inline PyTypeObject* holder_of(PyObject* self) { return holder_of(Py_TYPE(self)); }

/// The slot of the held value: the `_value` member, where CPython's member table places it.
inline PyObject** value_slot(PyObject* self, PyTypeObject* holder) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + holder->tp_members[0].offset);
}
inline PyObject** value_slot(PyObject* self) { return value_slot(self, holder_of(self)); }

State& state_of(PyTypeObject* holder) {
    void* slot = PyType_GetModuleState(holder);
    if (slot == nullptr) throw PythonError{};
    State* st = static_cast<ModuleSlot*>(slot)->state;
    if (st == nullptr) raise(PyExc_RuntimeError, "tolva.core.wrappers._number has been cleared");
    return *st;
}
inline State& state_of(PyObject* self) { return state_of(holder_of(self)); }

/// The held value; AttributeError, as the reference's unset slot gives, when there is none (an instance
/// made by __new__ alone, or cleared by the collector).
py::object value_of(PyObject* self) {
    PyObject* v = *value_slot(self);
    if (v == nullptr) {
        py::object name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), intern("__name__"));
        PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '_value'", name.ptr());
        throw PythonError{};
    }
    return borrow(v);
}

/// The plain numbers, accepted without asking the ABCs.
inline bool is_plain(PyObject* v) {
    PyTypeObject* type = Py_TYPE(v);
    return type == &PyFloat_Type || type == &PyLong_Type || type == &PyComplex_Type;
}

/// `name` of number.py, the pure-Python reference, looked up now (it imports this module, not the reverse).
py::object reference_helper(const State& st, const py::object& name) {
    PyObject* found = PyImport_GetModule(st.reference_module.ptr());
    if (found == nullptr && PyErr_Occurred()) throw PythonError{};
    py::object module = found != nullptr ? steal(found) : steal(PyImport_Import(st.reference_module.ptr()));
    return get_attr(module, name);
}

/// The reference's type check: plain numbers at once, else an instance of an accepted class; the message
/// of a refusal is the reference's own.
void check_value(const State& st, py::handle value) {
    if (is_plain(value.ptr()) || is_instance(value, st.accepted)) return;
    call(reference_helper(st, st.check_helper), value);
}

/// Replaces the held value. The new value is in place before the old one is released, which may run any code.
void store(PyObject* self, py::handle value) {
    PyObject** slot = value_slot(self);
    py::object old = py::reinterpret_steal<py::object>(*slot);
    *slot = borrow(value.ptr()).release().ptr();
}

/// The one argument of a call with the signature `fname(name)`, by position or keyword.
PyObject* one_argument(const char* fname, const char* name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs == 1 && nkw == 0) return args[0];
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", fname, nargs);
        throw PythonError{};
    }
    PyObject* value = nargs == 1 ? args[0] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(key, name) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            throw PythonError{};
        }
        if (value != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
            throw PythonError{};
        }
        value = args[nargs + k];
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname, name);
        throw PythonError{};
    }
    return value;
}

/// A new holder of `value` (already checked) of class `cls`, when `cls` is TNumber itself.
py::object new_holder(PyTypeObject* cls, py::handle value) {
    py::object self = steal(cls->tp_alloc(cls, 0));
    *value_slot(self.ptr(), cls) = borrow(value.ptr()).release().ptr();
    return self;
}

int number_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
PyObject* number_new(PyTypeObject* type, PyObject*, PyObject*) noexcept;

/// True when `cls(value)` runs nothing but this type's __new__ and __init__: TNumber itself, as made.
inline bool direct_construction(PyTypeObject* cls) {
    return cls->tp_vectorcall == number_vectorcall && cls->tp_new == number_new && cls->tp_init == number_init;
}

/// `cls(value)`: the direct construction for TNumber, the ordinary call otherwise.
py::object make(PyObject* cls, py::handle value) {
    if (direct_construction(reinterpret_cast<PyTypeObject*>(cls))) {
        State& st = state_of(reinterpret_cast<PyTypeObject*>(cls));
        check_value(st, value);
        return new_holder(reinterpret_cast<PyTypeObject*>(cls), value);
    }
    return call(borrow(cls), value);
}

// ----- construction -----------------------------------------------------------------------------------

/// TNumber(value) for the class itself (a subclass goes through __new__ and __init__).
PyObject* number_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return entry([&] {
        auto* cls = reinterpret_cast<PyTypeObject*>(type);
        PyObject* value = one_argument("TNumber", "value", args, PyVectorcall_NARGS(nargsf), kwnames);
        if (!direct_construction(cls)) {  // not inherited; replaced __new__ or __init__: the ordinary path
            py::object positional = steal(PyTuple_Pack(1, value));
            return steal(PyType_Type.tp_call(type, positional.ptr(), nullptr));
        }
        check_value(state_of(cls), value);
        return new_holder(cls, value);
    });
}

/// An empty holder: the value comes with __init__. Any arguments are __init__'s to judge, so that a
/// subclass may define its own.
PyObject* number_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return entry([&] { return steal(type->tp_alloc(type, 0)); });
}

int number_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    return entry_status([&] {
        static const char* keywords[] = {"value", nullptr};
        PyObject* value = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:TNumber", const_cast<char**>(keywords), &value))
            throw PythonError{};
        check_value(state_of(self), value);
        store(self, value);
    });
}

// ----- methods --------------------------------------------------------------------------------------------

PyObject* number_get_value(PyObject* self, PyObject*) noexcept {
    return entry([&] { return value_of(self); });
}

PyObject* number_update_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry([&] {
        PyObject* value = one_argument("update_value", "value", args, nargs, kwnames);
        check_value(state_of(self), value);
        store(self, value);
        return none();
    });
}

PyObject* number_from_thrift(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry([&] {
        py::handle record = one_argument("from_thrift", "record", args, nargs, kwnames);
        const State& st = state_of(holder_of(reinterpret_cast<PyTypeObject*>(cls)));
        if (is_holder(record.ptr())) return make(cls, value_of(record.ptr()));
        if (!is_instance(record, st.record_type)) {
            py::object name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())), st.dunder_name);
            PyErr_Format(PyExc_TypeError, "expected a Number record, not %S", name.ptr());
            throw PythonError{};
        }
        return make(cls, call(reference_helper(st, st.decode_helper), record));
    });
}

PyObject* number_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry([&] {
        py::handle iprot = one_argument("read", "iprot", args, nargs, kwnames);
        const State& st = state_of(self);
        py::object record = call(st.record_type);
        call_method(record, st.read, iprot);
        store(self, call(reference_helper(st, st.decode_helper), record));
        return none();
    });
}

PyObject* number_reduce(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        py::object args = steal(PyTuple_Pack(1, value_of(self).ptr()));
        return steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.ptr()));
    });
}

PyObject* number_copy(PyObject* self, PyObject*) noexcept {
    return entry([&] { return make(reinterpret_cast<PyObject*>(Py_TYPE(self)), value_of(self)); });
}

PyObject* number_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry([&] {
        py::handle memo = one_argument("__deepcopy__", "memo", args, nargs, kwnames);
        const State& st = state_of(self);
        py::object value = call(get_attr(st.copy_module, st.deepcopy), value_of(self), memo);
        return make(reinterpret_cast<PyObject*>(Py_TYPE(self)), value);
    });
}

// ----- the record fields ----------------------------------------------------------------------------------

inline bool fits_int64(PyObject* exact_int) {
    int overflow = 0;
    (void)PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    return overflow == 0;
}

/// The field of the record that the held value is written in, or None. Plain numbers are answered here,
/// anything else by the reference's `_payload`.
py::object field_value(PyObject* self, Field field) {
    py::object v = value_of(self);
    PyObject* p = v.ptr();
    PyTypeObject* type = Py_TYPE(p);
    if (type == &PyLong_Type) {
        const bool small = fits_int64(p);
        if (field == kInt) return small ? v : none();
        if (field == kBigInt && !small) return steal(PyObject_Format(p, state_of(self).hex_format.ptr()));
        return none();
    }
    if (type == &PyFloat_Type) return field == kFloat ? v : none();
    if (type == &PyComplex_Type) {
        if (field != kComplex) return none();
        const Py_complex z = PyComplex_AsCComplex(p);
        py::object re = steal(PyFloat_FromDouble(z.real)), im = steal(PyFloat_FromDouble(z.imag));
        const State& st = state_of(self);
        PyObject* stack[] = {nullptr, re.ptr(), im.ptr()};
        return steal(PyObject_Vectorcall(st.complex_type.ptr(), stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         st.kw_complex.ptr()));
    }
    const State& st = state_of(self);
    return call(reference_helper(st, st.payload_helper), v, st.fields[field]);
}

template <Field F>
PyObject* number_field(PyObject* self, void*) noexcept {
    return entry([&] { return field_value(self, F); });
}

// ----- comparison and rendering ---------------------------------------------------------------------------

/// The reference's rule: equal to any Number record with the same value written in the same field, each
/// field compared with == (no identity shortcut: a nan is not equal to itself).
py::object holder_equal(PyObject* self, PyObject* other) {
    const State& st = state_of(self);
    if (!is_instance(other, st.record_type)) return not_implemented();
    for (const py::object& field : st.fields) {
        py::object mine = get_attr(self, field);
        py::object theirs = get_attr(other, field);
        if (!truthy(steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ)))) return boolean(false);
    }
    return boolean(true);
}

PyObject* number_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return entry([&] {
        if (op == Py_EQ) return holder_equal(self, other);
        if (op != Py_NE) return not_implemented();
        // As the reference's __ne__: the negation of self.__eq__, which a subclass may have replaced.
        py::object equal = Py_TYPE(self)->tp_richcompare == number_richcompare
                               ? holder_equal(self, other)
                               : call_method(self, state_of(self).dunder_eq, other);
        if (equal.ptr() == Py_NotImplemented) return equal;
        return boolean(!truthy(equal));
    });
}

PyObject* number_repr(PyObject* self) noexcept {
    return entry([&] { return steal(PyUnicode_FromFormat("TNumber(%R)", value_of(self).ptr())); });
}

// ----- tables ---------------------------------------------------------------------------------------------

PyMethodDef number_methods[] = {
    {"get_value", method(number_get_value), METH_NOARGS,
     "get_value($self, /)\n--\n\n"
     "The value last given to the constructor or to ``update_value`` (the same object)."},
    {"update_value", method(number_update_value), METH_FASTCALL | METH_KEYWORDS,
     "update_value($self, value)\n--\n\nReplace the held value in place."},
    {"from_thrift", method(number_from_thrift), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_thrift($cls, record)\n--\n\n"
     "A holder of the value of a ``Number`` record (for instance one read from bytes)."},
    {"read", method(number_read), METH_FASTCALL | METH_KEYWORDS, "read($self, iprot)\n--\n\n"},
    {"__reduce__", method(number_reduce), METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {"__copy__", method(number_copy), METH_NOARGS, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", method(number_deepcopy), METH_FASTCALL | METH_KEYWORDS, "__deepcopy__($self, memo)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef number_getset[] = {
    {"int_value", number_field<kInt>, nullptr, nullptr, nullptr},
    {"float_value", number_field<kFloat>, nullptr, nullptr, nullptr},
    {"complex_value", number_field<kComplex>, nullptr, nullptr, nullptr},
    {"expression", number_field<kExpression>, nullptr, nullptr, nullptr},
    {"big_int", number_field<kBigInt>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot number_slots[] = {
    {Py_tp_doc, const_cast<char*>("TNumber(value)\n--\n\n"
                                  "Holder of a coefficient: a number or a ``BaseArithmetic`` expression.\n"
                                  "\n"
                                  ">>> n = TNumber(2)\n"
                                  ">>> n.update_value(1j); n.get_value()\n"
                                  "1j")},
    {Py_tp_new, slot(number_new)},
    {Py_tp_init, slot(number_init)},
    {Py_tp_repr, slot(number_repr)},
    {Py_tp_richcompare, slot(number_richcompare)},
    {Py_tp_hash, slot(PyObject_HashNotImplemented)},
    {Py_tp_methods, number_methods},
    {Py_tp_getset, number_getset},
    {0, nullptr},
};

// Immutable where the interpreter allows it over a mutable base (the record class is a Python class):
// from 3.12 on that is deprecated, and 3.14 refuses it. A mutable TNumber is why the direct construction
// checks that __new__ and __init__ are still this type's. The collector's flag and slots come with the
// base, as a subclass's do.
constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE
#if defined(Py_TPFLAGS_IMMUTABLETYPE) && PY_VERSION_HEX < 0x030C0000
                                 | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ;

// ----- initialisation -----------------------------------------------------------------------------------

py::object import_attribute(const char* module, const char* name) {
    return get_attr(steal(PyImport_ImportModule(module)), intern(name));
}

/// TNumber, subclass of `base`: the base's instance, then one object member, the value (a subtype's
/// instance starts with its base's tp_basicsize bytes). The interpreter copies the member table into the
/// type, and handles the member as it does a __slots__ entry.
py::object make_holder_type(PyObject* module, const py::object& base) {
    if (!PyType_Check(base.ptr())) raise(PyExc_TypeError, "the Number record is not a class");
    auto* base_type = reinterpret_cast<PyTypeObject*>(base.ptr());
    if (base_type->tp_itemsize != 0) raise(PyExc_TypeError, "the Number record has variable-size instances");
    constexpr Py_ssize_t align = alignof(PyObject*);
    const Py_ssize_t offset = (base_type->tp_basicsize + align - 1) / align * align;
    PyMemberDef members[] = {
        {const_cast<char*>("_value"), T_OBJECT_EX, offset, 0, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    std::vector<PyType_Slot> slots;
    for (const PyType_Slot* s = number_slots; s->slot != 0; ++s) slots.push_back(*s);
    slots.push_back({Py_tp_members, members});
    slots.push_back({0, nullptr});
    PyType_Spec layout = {"tolva.core.wrappers.number.TNumber", int(offset + Py_ssize_t(sizeof(PyObject*))), 0,
                          static_cast<unsigned int>(kFlags), slots.data()};
    py::object bases = steal(PyTuple_Pack(1, base.ptr()));
    py::object type = steal(PyType_FromModuleAndSpec(module, &layout, bases.ptr()));
    auto* holder = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (holder->tp_basicsize != layout.basicsize || holder->tp_members == nullptr || holder->tp_members[0].offset != offset)
        raise(PyExc_SystemError, "TNumber was not given the layout it asked for");
    if (!PyType_IS_GC(holder)) raise(PyExc_SystemError, "TNumber did not inherit the collector's support");
    // TNumber(value) is called for every Term: skip tp_new + tp_init and their argument tuple. Never
    // inherited, so subclasses keep the ordinary path.
    holder->tp_vectorcall = number_vectorcall;
    return type;
}

int number_exec(PyObject* module) noexcept {
    return entry_status([&] {
        auto* slot_ = static_cast<ModuleSlot*>(PyModule_GetState(module));
        slot_->state = new State();
        State& st = *slot_->state;
        st.record_type = import_attribute("tolva.comm.observable.ttypes", "Number");
        st.complex_type = import_attribute("tolva.comm.observable.ttypes", "Complex");
        st.accepted = steal(PyTuple_Pack(2, import_attribute("numbers", "Number").ptr(),
                                         import_attribute("tolva.core.variables", "BaseArithmetic").ptr()));
        st.copy_module = steal(PyImport_ImportModule("copy"));
        const char* field_names[kFieldCount] = {"int_value", "float_value", "complex_value", "expression", "big_int"};
        for (int i = 0; i < kFieldCount; ++i) st.fields[i] = intern(field_names[i]);
        st.reference_module = intern("tolva.core.wrappers.number");
        st.check_helper = intern("_check");
        st.payload_helper = intern("_payload");
        st.decode_helper = intern("_decode");
        st.deepcopy = intern("deepcopy");
        st.read = intern("read");
        st.dunder_eq = intern("__eq__");
        st.dunder_name = intern("__name__");
        st.hex_format = intern("x");
        st.kw_complex = steal(PyTuple_Pack(2, intern("re").ptr(), intern("im").ptr()));
        st.holder_type = make_holder_type(module, st.record_type);
        check_status(PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(st.holder_type.ptr())));
    });
}

int number_module_traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<ModuleSlot*>(PyModule_GetState(module))->state;
    if (st != nullptr) {
        Py_VISIT(st->holder_type.ptr());
        Py_VISIT(st->record_type.ptr());
        Py_VISIT(st->complex_type.ptr());
        Py_VISIT(st->accepted.ptr());
        Py_VISIT(st->copy_module.ptr());
    }
    return 0;
}

/// Drops the type (it holds the module); the rest stays until m_free, so a surviving instance never meets
/// an empty name.
int number_module_clear(PyObject* module) {
    State* st = static_cast<ModuleSlot*>(PyModule_GetState(module))->state;
    if (st != nullptr) py::object type = std::move(st->holder_type);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(number_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tolva.core.wrappers._number",
    "The coefficient holder TNumber in C++, with the contract of tolva.core.wrappers.number (whose\n"
    "pure-Python _PyTNumber is the reference).",
    sizeof(ModuleSlot),
    nullptr,
    module_slots,
    number_module_traverse,
    number_module_clear,
    standalone::free_state<State>,
};

}  // namespace tolva::number_holder

PyMODINIT_FUNC PyInit__number() { return PyModuleDef_Init(&tolva::number_holder::module_def); }
