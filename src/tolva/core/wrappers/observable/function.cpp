// tolva/core/wrappers/observable/function.cpp: the function-like callable type and the class builder.
#include "function.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace tolva {

/// A function object: what CPython's own functions expose, with a C++ body instead of bytecode.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed pointer: make_function stores the address of the spec it was given, so that spec
    // must stay alive and unmoved for as long as the function object can be called or inspected.
    const FunctionSpec* fdef;
    py::object dict;  // managed through tp_dictoffset; a handle has the layout of a PyObject*
    py::object name;
    py::object qualname;
    py::object module;
    py::object doc;
    // Either None or a tuple whose values belong to the last parameters. With parameters (self, x,
    // y) and defaults (5,), the 5 is for y. Readers test for a tuple before using it.
    py::object defaults;
    // Kept so that it can be read back; neither call_slow nor get_signature consults it.
    py::object kwdefaults;
    py::object annotations;
    py::object param_names;     // tuple of interned str, in declaration order
    py::object defining_class;  // set once the class exists; what zero-argument super() uses
    PyObject* weakreflist;      // owned by CPython's weakref machinery, not a reference
};
// The interpreter reads and writes the `dict` member directly through its offset, as a bare
// PyObject* slot, so a larger handle would corrupt the object.
static_assert(sizeof(py::object) == sizeof(PyObject*), "handles must have a pointer's layout");

namespace {

// Sizes the fixed slot array in call_slow. make_function refuses longer parameter lists, which is
// why binding needs no bounds check of its own.
constexpr Py_ssize_t kMaxParams = 8;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

/// The interpreter's own error for arguments that do not bind: a Python function of the same signature,
/// qualified name and current defaults is called with them and its TypeError raised as ours. So the text
/// is the running version's (3.13 adds "Did you mean ...?" hints, computed by the interpreter alone).
[[noreturn]] void argument_error(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // For a spec named f with parameters self and x plus keyword arguments, the text built here is
    // "def f(self, x, **kwargs): pass". Defaults are left out of it and set on the resulting
    // function below, because the current ones may be arbitrary objects.
    const FunctionSpec& fdef = *f->fdef;
    std::string source = std::string("def ") + fdef.name + "(";
    for (size_t i = 0; i < fdef.params.size(); ++i) source += std::string(i ? ", " : "") + fdef.params[i].name;
    if (fdef.var_kwargs) source += fdef.params.empty() ? "**kwargs" : ", **kwargs";
    source += "): pass\n";
    py::object code = steal(Py_CompileString(source.c_str(), "<arguments>", Py_file_input));
    py::object globals = steal(PyDict_New());
    check_status(PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()));
    // Executing the module code merely runs the def statement, which binds the new function in
    // `globals` under the spec's name.
    steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    PyObject* found = PyDict_GetItemString(globals.ptr(), fdef.name);  // borrowed from the dict we hold
    if (found == nullptr) throw PythonError{};
    py::object shadow = borrow(found);
    // Before 3.11 the message names the function's __qualname__, from 3.11 on its code's co_qualname.
    check_status(PyObject_SetAttrString(shadow.ptr(), "__qualname__", f->qualname.ptr()));
#if PY_VERSION_HEX >= 0x030B0000
    py::object shadow_code = steal(PyObject_GetAttrString(shadow.ptr(), "__code__"));
    // Code objects are immutable, so the name is changed by making a copy with `replace` and
    // assigning that copy to the function.
    py::object replace = steal(PyObject_GetAttrString(shadow_code.ptr(), "replace"));
    py::object keywords = steal(PyDict_New());
    check_status(PyDict_SetItemString(keywords.ptr(), "co_qualname", f->qualname.ptr()));
    py::object renamed = steal(PyObject_Call(replace.ptr(), py::tuple().ptr(), keywords.ptr()));
    check_status(PyObject_SetAttrString(shadow.ptr(), "__code__", renamed.ptr()));
#endif
    py::object defaults = f->defaults;
    PyObject* current = PyTuple_Check(defaults.ptr()) ? defaults.ptr() : Py_None;
    check_status(PyObject_SetAttrString(shadow.ptr(), "__defaults__", current));
    // Binding fails before the stand-in's frame exists, so its error carries no traceback entry of it.
    py::object result = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(shadow.ptr(), args, static_cast<size_t>(nargs), kwnames));
    // A null result is the expected outcome: the TypeError is already set in the interpreter, and
    // PythonError carries it up to function_vectorcall.
    if (!result) throw PythonError{};
    // The interpreter bound what we could not: say so rather than run the body with half its arguments.
    PyErr_Format(PyExc_TypeError, "%U() got arguments it cannot bind", f->qualname.ptr());
    throw PythonError{};
}

// Returns the parameter's index, or -1 when no parameter has that name. Identity is tried on every
// name before any comparison, so the usual interned keyword costs a few pointer tests; the second
// pass catches equal strings that are distinct objects, such as keys built at run time and passed
// through **.
Py_ssize_t find_param(FunctionObject* f, PyObject* key) {
    PyObject* names = f->param_names.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(names, i) == key) return i;  // interned names: the common case
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(names, i), key, Py_EQ);
        check_status(eq);
        if (eq) return i;
    }
    return -1;
}

// Binds arguments the way the interpreter does for a Python function: positionals first, then
// keywords, then defaults for what is still empty. The slots hold borrowed pointers, kept alive by
// the caller's argument array and by the local `defaults`. Each failure goes to argument_error,
// which does not return.
py::object call_slow(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FunctionSpec& fdef = *f->fdef;
    const Py_ssize_t count = static_cast<Py_ssize_t>(fdef.params.size());
    PyObject* slots[kMaxParams] = {};
    py::object defaults = f->defaults;  // held: a body may rebind __defaults__ while it runs
    py::object kwargs;
    if (fdef.var_kwargs) kwargs = steal(PyDict_New());

    // Surplus positionals are left out here, to stay within the slots, and reported after the
    // keyword loop.
    for (Py_ssize_t i = 0; i < nargs && i < count; ++i) slots[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // By the vectorcall convention the keyword values follow the positional ones in the same
        // array, in the order of `kwnames`.
        PyObject* value = args[nargs + k];
        Py_ssize_t j = find_param(f, key);
        if (j < 0) {
            if (!fdef.var_kwargs) argument_error(f, args, nargs, kwnames);
            check_status(PyDict_SetItem(kwargs.ptr(), key, value));
        } else if (slots[j] != nullptr) {
            // The parameter already has a value: f(1, x=2) with x as the first parameter fills
            // slot 0 twice.
            argument_error(f, args, nargs, kwnames);
        } else {
            slots[j] = value;
        }
    }
    Py_ssize_t ndefaults = PyTuple_Check(defaults.ptr()) ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    // The cap keeps `required` from going negative when __defaults__ was assigned a tuple longer
    // than the parameter list.
    if (ndefaults > count) ndefaults = count;
    if (nargs > count) argument_error(f, args, nargs, kwnames);
    // With parameters (self, x, y) and defaults (5,), count is 3 and required is 2. The call f(s,
    // 1) fills slots 0 and 1, and slot 2 takes defaults[2 - 2], the 5. The call f(s, y=1) leaves
    // slot 1 empty and is an error.
    const Py_ssize_t required = count - ndefaults;
    for (Py_ssize_t i = nargs; i < required; ++i)
        if (slots[i] == nullptr) argument_error(f, args, nargs, kwnames);
    for (Py_ssize_t i = required; i < count; ++i)
        if (slots[i] == nullptr) slots[i] = PyTuple_GET_ITEM(defaults.ptr(), i - required);

    Args a(slots, kwargs.ptr(), f);
    return fdef.body(a);
}

// Entry point for every call of a function object. It must not let a C++ exception reach the
// interpreter, so whatever the binding or the body throws is turned into a Python error and a null
// return.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(callable);
    const FunctionSpec& fdef = *f->fdef;
    // The raw count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit; the macro
    // strips it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!module_ready()) {
        // A function left over from a failed initialisation: its module's names are gone.
        PyErr_SetString(PyExc_RuntimeError, "tolva.core.wrappers.observable is not initialised");
        return nullptr;
    }
    // Python functions count against the recursion limit; so must these, or a value that contains
    // itself (an observable as its own constant) recurses until the C stack overflows. CPython 3.13
    // allows 10,000 levels of C recursion, more than an 8 MB stack holds when each level goes through
    // the interpreter's slots and these functions: there each call counts twice.
#if PY_VERSION_HEX >= 0x030D0000
    constexpr int kLevels = 2;
#else
    constexpr int kLevels = 1;
#endif
    for (int level = 0; level < kLevels; ++level) {
        if (Py_EnterRecursiveCall("")) {
            // The guard below does not exist yet, so the levels already entered are undone by
            // hand. If the second of two levels fails, level is 1 and one leave is due.
            for (int entered = 0; entered < level; ++entered) Py_LeaveRecursiveCall();
            return nullptr;
        }
    }
    // Declared after the levels are entered and before the body runs, so its destructor balances
    // them on the normal return and on the error return alike.
    struct LeaveRecursiveCall {
        ~LeaveRecursiveCall() {
            for (int level = 0; level < kLevels; ++level) Py_LeaveRecursiveCall();
        }
    } leave;
    try {
        py::object result;
        // Exactly one positional per parameter and no keywords: the caller's array already has the
        // layout of the slots, so the body reads it in place, with no copying and no look at the
        // defaults. A spec with var_kwargs never comes this way, since its body needs a dict even
        // when that is empty.
        if (kwnames == nullptr && !fdef.var_kwargs && nargs == static_cast<Py_ssize_t>(fdef.params.size())) {
            Args a(args, nullptr, f);
            result = fdef.body(a);
        } else {
            result = call_slow(f, args, nargs, kwnames);
        }
        if (!result) throw PythonError{};
        return result.release().ptr();
    } catch (...) {
        restore_error();
        // A null return without an exception set breaks the C API's contract, so a generic error
        // fills the gap if the conversion left none.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return nullptr;
    }
}

// Gives method binding the behaviour of Python functions: access through an instance yields a
// bound method, access through the class yields the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return borrow(self).release().ptr();  // unbound: the function
    return PyMethod_New(self, obj);
}

// Reports the references this object owns to the cycle collector. A function and its class refer
// to each other through `defining_class` and the class namespace, so a dropped class is freed by
// the collector alone. The type is visited too, because an instance of a heap type holds a
// reference to it. A new py::object member must be added here.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    for (py::object* o : {&f->dict, &f->name, &f->qualname, &f->module, &f->doc, &f->defaults, &f->kwdefaults,
                          &f->annotations, &f->param_names, &f->defining_class})
        Py_VISIT(o->ptr());
    return 0;
}

// Empties the members that can close a cycle. `qualname` and `param_names` stay, since repr, error
// messages and find_param read them without a null check.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    // Assignment through a temporary: the old value is released after the slot is emptied.
    for (py::object* o : {&f->dict, &f->doc, &f->defaults, &f->kwdefaults, &f->annotations, &f->defining_class})
        *o = py::object();
    return 0;
}

// The order matters. Untracking comes first, so the collector never walks a half-destroyed object;
// weak references are cleared while the members are still intact; the explicit destructor then
// drops the handles, since the memory came from tp_alloc and not from new. The type is released
// last, through the copy taken before the object's memory went away.
void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    f->~FunctionObject();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname.ptr(), self);
}

// ----- attributes -----------------------------------------------------------------------------------

template <py::object FunctionObject::*Field>
PyObject* get_field(PyObject* self, void*) noexcept {
    // An empty handle, as function_clear leaves behind, reads as None.
    PyObject* v = (as_function(self)->*Field).ptr();
    return borrow(v ? v : Py_None).release().ptr();
}

// Accepts str alone and refuses deletion, which arrives as a null value. The check keeps up a rule
// that other code leans on: `qualname` is formatted with %U, which requires a str object.
int set_str_field(PyObject* self, PyObject* value, py::object FunctionObject::*field, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    as_function(self)->*field = borrow(value);
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_field(self, value, &FunctionObject::name, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_field(self, value, &FunctionObject::qualname, "__qualname__");
}
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    as_function(self)->doc = borrow(value ? value : Py_None);
    return 0;
}
// Normalises deletion and None to None, so the field holds a tuple or no defaults. A call already
// running is unaffected, as call_slow holds its own reference to the old tuple.
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || value == Py_None) {
        as_function(self)->defaults = none();
        return 0;
    }
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    as_function(self)->defaults = borrow(value);
    return 0;
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    as_function(self)->kwdefaults = borrow(value ? value : Py_None);
    return 0;
}
// Creates the dict on first need and stores it, so that a change such as f.__annotations__["x"] =
// int is kept and not lost with a temporary. The result is a new reference.
PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (!f->annotations || f->annotations.ptr() == Py_None) {
        PyObject* d = PyDict_New();
        if (d == nullptr) return nullptr;
        f->annotations = py::reinterpret_steal<py::object>(d);
    }
    return f->annotations.inc_ref().ptr();
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // Deleting or assigning None drops the old dict; the next read starts with a fresh empty one.
    as_function(self)->annotations = borrow(value ? value : Py_None);
    return 0;
}

/// `inspect.Signature` of the current parameters, defaults and annotations.
PyObject* get_signature(PyObject* self, void*) noexcept {
    // Built anew at each read, so later assignments to __defaults__ or __annotations__ show up.
    // `inspect` is imported here and not at start-up, which spares programs that never ask for a
    // signature.
    try {
        FunctionObject* f = as_function(self);
        const FunctionSpec& fdef = *f->fdef;
        py::object inspect = steal(PyImport_ImportModule("inspect"));
        py::object parameter = inspect.attr("Parameter");
        py::object empty = parameter.attr("empty");
        py::object positional = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::object annotations = steal(get_annotations(self, nullptr));
        py::object defaults = f->defaults;
        Py_ssize_t count = static_cast<Py_ssize_t>(fdef.params.size());
        Py_ssize_t ndefaults = PyTuple_Check(defaults.ptr()) ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
        if (ndefaults > count) ndefaults = count;
        py::list params;
        auto annotation_of = [&](py::handle key) -> py::object {
            // A null from this lookup means either a missing key or a failed lookup; the pending
            // error tells them apart. The reference is borrowed from the dict.
            PyObject* a = PyDict_GetItemWithError(annotations.ptr(), key.ptr());
            if (a == nullptr) {
                if (PyErr_Occurred()) throw PythonError{};
                return empty;
            }
            return borrow(a);
        };
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::handle pname = PyTuple_GET_ITEM(f->param_names.ptr(), i);
            py::object dflt = i >= count - ndefaults ? borrow(PyTuple_GET_ITEM(defaults.ptr(), i - (count - ndefaults)))
                                                     : empty;
            params.append(parameter(pname, positional, py::arg("default") = dflt,
                                    py::arg("annotation") = annotation_of(pname)));
        }
        if (fdef.var_kwargs) {
            py::str kw("kwargs");
            params.append(parameter(kw, parameter.attr("VAR_KEYWORD"), py::arg("annotation") = annotation_of(kw)));
        }
        py::object sig = inspect.attr("Signature")(params, py::arg("return_annotation") = annotation_of(py::str("return")));
        return sig.release().ptr();
    } catch (...) {
        restore_error();
        return nullptr;
    }
}

/// Pickled by reference: pickle resolves the qualified name in `__module__` and checks identity.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept { return as_function(self)->qualname.inc_ref().ptr(); }

// `__signature__` is what inspect.signature looks for on a callable that is not a Python function.
// It has no setter, so assigning to it raises AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, set_name, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_qualname, nullptr, nullptr},
    {"__module__", get_field<&FunctionObject::module>,
     [](PyObject* self, PyObject* value, void*) noexcept -> int {
         as_function(self)->module = borrow(value ? value : Py_None);
         return 0;
     },
     nullptr, nullptr},
    {"__doc__", get_field<&FunctionObject::doc>, set_doc, nullptr, nullptr},
    {"__defaults__", get_field<&FunctionObject::defaults>, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_field<&FunctionObject::kwdefaults>, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These three names are instructions to PyType_FromSpec, which copies them into the type's
// vectorcall, dict and weak reference offsets. Without them calls could not find `vectorcall`, and
// instances would have neither a usable __dict__ nor weak references.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call forwards to PyVectorcall_Call, so a call made with a tuple and dict ends in
// function_vectorcall as well and there is a single binding path.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.method(x) by passing obj as the first argument,
// without creating a bound method. DISALLOW_INSTANTIATION keeps Python code from making an
// instance with no `fdef` or `vectorcall`, and the absence of BASETYPE rules out subclasses.
PyType_Spec function_spec = {
    "tolva.core.wrappers.observable.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

py::object default_value(Default d) {
    switch (d) {
        case Default::None: return none();
        case Default::True: return boolean(true);
        case Default::Zero: return names().zero_int;
        case Default::ZeroFloat: return names().zero_float;
        case Default::Required: break;
    }
    // make_function skips required parameters before asking, so reaching this is a programming
    // error.
    throw std::logic_error("a required parameter has no default");
}

}  // namespace

// Empty until build_class has its class back from the metaclass. A body that needs super() while
// the class is still being created, for instance from a parent's __init_subclass__, therefore gets
// this RuntimeError.
py::handle Args::defining_class() const {
    if (!fn_->defining_class) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return fn_->defining_class;
}

py::object Args::super_function(py::handle name) const {
    // What super() finds: the first class after the defining one in type(self).__mro__ whose own
    // namespace holds the name.
    // The MRO and each namespace are held: a key's __eq__ may run during a lookup and assign __bases__,
    // which replaces the type's MRO tuple (CPython's own lookup holds it the same way).
    py::object mro_holder = borrow(Py_TYPE(values_[0])->tp_mro);
    PyObject* mro = mro_holder.ptr();
    py::handle defining = defining_class();
    // With an MRO of (C, B, A, object) and B as the defining class, the scan stops at 1 and the
    // search starts at 2, with A. If the defining class is absent, i ends at n and the search loop
    // does not run.
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != defining.ptr()) ++i;
    for (++i; i < n; ++i) {
        PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 on, `tp_dict` may be null for static built-in types, so the namespace has to
        // come from the accessor, which returns a new reference.
        py::object dict = steal(PyType_GetDict(cls));
#else
        py::object dict = borrow(cls->tp_dict);
#endif
        PyObject* found = PyDict_GetItemWithError(dict.ptr(), name.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            continue;
        }
        // The first hit ends the search whatever it is, as super() would not look further.
        // Anything but a plain Python function, such as a slot wrapper or one of this file's own
        // functions, gives an empty result, which sends call_super through a real super object.
        return PyFunction_Check(found) ? borrow(found) : py::object();
    }
    return py::object();
}

py::object Args::call_super(py::handle name, std::initializer_list<py::handle> keyword_values,
                             py::handle kwnames) const {
    return call_super(super_function(name), name, keyword_values, kwnames);
}

// `found` must be the result of super_function for the same name. Despite its name,
// `keyword_values` may begin with positional values; those named in `kwnames` must come last, in
// the order of that tuple.
py::object Args::call_super(const py::object& found, py::handle name, std::initializer_list<py::handle> keyword_values,
                             py::handle kwnames) const {
    PyObject* self = values_[0];
    // Slot 0 stays unused, self sits in slot 1 and the values follow from slot 2, so at most six
    // values fit.
    PyObject* stack[8];
    stack[1] = self;
    size_t count = 1;
    for (py::handle v : keyword_values) stack[1 + count++] = v.ptr();
    PyObject* names_tuple = is_none(kwnames) ? nullptr : kwnames.ptr();
    // Counts self. Two values with one name in `kwnames` give count 3 and positional 2: self and
    // the first value, with the second passed by keyword.
    const size_t positional = count - (names_tuple ? static_cast<size_t>(PyTuple_GET_SIZE(names_tuple)) : 0);
    // A plain function is called directly, without a bound method; anything else through super().
    if (found) return steal(PyObject_Vectorcall(found.ptr(), stack + 1, positional, names_tuple));
    // super() without arguments reads the calling Python frame, and a C++ body has none, so class
    // and instance are passed explicitly. The leading null is the spare slot that
    // PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite.
    PyObject* args[] = {nullptr, defining_class().ptr(), self};
    py::object sup = steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args + 1,
                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // The attribute fetched from the super object is already bound, so the array starts after self
    // and the positional count drops by one.
    return steal(PyObject_Vectorcall(get_attr(sup, name).ptr(), stack + 2, (positional - 1), names_tuple));
}

py::object make_function(const FunctionSpec& fdef, py::handle qualname) {
    if (fdef.params.size() > static_cast<size_t>(kMaxParams)) throw std::logic_error("too many parameters");
    PyTypeObject* tp = function_type();
    // The allocation hands the object to the cycle collector at once, so a collection may visit it
    // before it is complete. That works because empty handles are skipped. If a later step throws,
    // `self` releases the partly filled object through function_dealloc.
    py::object self = steal(tp->tp_alloc(tp, 0));
    FunctionObject* f = as_function(self.ptr());
    // The memory is zeroed, which is the empty state of every handle; construct them properly anyway.
    new (&f->dict) py::object();
    new (&f->name) py::object();
    new (&f->qualname) py::object();
    new (&f->module) py::object();
    new (&f->doc) py::object();
    new (&f->defaults) py::object();
    new (&f->kwdefaults) py::object();
    new (&f->annotations) py::object();
    new (&f->param_names) py::object();
    new (&f->defining_class) py::object();
    f->vectorcall = function_vectorcall;
    f->fdef = &fdef;

    py::str name = steal(PyUnicode_InternFromString(fdef.name));
    f->name = name;
    f->qualname = borrow(qualname.ptr());
    f->module = borrow(module_name().ptr());
    f->doc = fdef.doc ? py::object(py::str(fdef.doc)) : none();
    f->kwdefaults = none();
    py::tuple param_names(fdef.params.size());
    py::list defaults;
    py::dict annotations;
    for (size_t i = 0; i < fdef.params.size(); ++i) {
        const Param& p = fdef.params[i];
        // Interned like the keyword names in compiled Python code, which is what makes the
        // identity test in find_param succeed.
        py::object pname = steal(PyUnicode_InternFromString(p.name));
        param_names[i] = pname;
        // The tuple records values without saying whose they are, and call_slow assigns them to
        // the last parameters. A spec must therefore list its required parameters before those
        // with defaults, or the values would land on the wrong ones.
        if (p.value != Default::Required) defaults.append(default_value(p.value));
        if (p.annotation) annotations[pname] = py::str(p.annotation);
    }
    if (fdef.return_annotation) annotations["return"] = py::str(fdef.return_annotation);
    f->param_names = param_names;
    f->defaults = defaults.size() ? py::object(py::tuple(defaults)) : none();
    f->annotations = annotations;
    return self;
}

// Each call creates a distinct type object, owned by the caller.
py::object new_function_type() { return steal(PyType_FromSpec(&function_spec)); }

// ----- tables ---------------------------------------------------------------------------------------

FunctionSpec function(const char* name, std::vector<Param> params, const char* doc, Body body, const char* ret) {
    // Name and documentation are kept as pointers, not copied, so they must outlive the spec;
    // string literals do.
    FunctionSpec s;
    s.name = name;
    s.params = std::move(params);
    s.doc = doc;
    s.body = body;
    s.return_annotation = ret;
    return s;
}

Member method(const char* name, std::vector<Param> params, const char* doc, Body body) {
    return Member{Kind::Method, function(name, std::move(params), doc, body), {}};
}
Member method_kwargs(const char* name, std::vector<Param> params, const char* doc, Body body) {
    Member m = method(name, std::move(params), doc, body);
    // This flag also sends each call of the function through call_slow, even one whose positionals
    // match exactly.
    m.fn.var_kwargs = true;
    return m;
}
Member method_returning(const char* name, std::vector<Param> params, const char* ret, const char* doc, Body body) {
    return Member{Kind::Method, function(name, std::move(params), doc, body, ret), {}};
}
Member class_method(const char* name, std::vector<Param> params, const char* doc, Body body) {
    return Member{Kind::ClassMethod, function(name, std::move(params), doc, body), {}};
}
Member static_method(const char* name, std::vector<Param> params, const char* doc, Body body) {
    return Member{Kind::StaticMethod, function(name, std::move(params), doc, body), {}};
}
Member property(const char* name, const char* doc, Body getter, std::vector<Param> setter_params,
                const char* setter_doc, Body setter) {
    // Getter and setter share one name, so both get the qualified name Class.name. An absent
    // setter leaves `setter.body` empty, which is the sign build_class tests.
    Member m{Kind::Property, function(name, {"self"}, doc, getter), {}};
    if (setter) m.setter = function(name, std::move(setter_params), setter_doc, setter);
    return m;
}
Member class_attribute(const char* name, long value) {
    // The function spec serves as a carrier for the name here; its body is empty and build_class
    // makes no function from it.
    Member m{Kind::ClassAttribute, function(name, {}, nullptr, nullptr), {}};
    m.int_value = value;
    return m;
}
Member alias(const char* name, const char* of) {
    Member m{Kind::Alias, function(name, {}, nullptr, nullptr), {}};
    // The target has to come earlier in the member table, because build_class looks it up in the
    // namespace filled so far.
    m.alias_of = of;
    return m;
}

namespace {

/// The most derived of the given metaclass and the bases' metaclasses, as a class statement picks it.
py::object calculate_metaclass(py::handle metaclass, py::handle bases) {
    // `metaclass` must be a type object or None, as it is cast without a check. Starting from type
    // with a base whose metaclass is ABCMeta, the first test fails and the second makes ABCMeta
    // the winner; a further base of plain type then changes nothing.
    py::object winner = is_none(metaclass) ? borrow(reinterpret_cast<PyObject*>(&PyType_Type)) : borrow(metaclass.ptr());
    for (py::handle base : bases) {
        py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner.ptr()), reinterpret_cast<PyTypeObject*>(t.ptr())))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t.ptr()), reinterpret_cast<PyTypeObject*>(winner.ptr()))) {
            winner = borrow(t.ptr());
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return winner;
}

}  // namespace

// Follows the steps of a class statement: choose the metaclass, prepare the namespace, fill it in
// table order, call the metaclass. The functions keep pointers into `members`, so the vector must
// outlive the class and must not be changed afterwards.
py::object build_class(const char* name, py::handle bases, py::handle metaclass, const char* doc,
                       const std::vector<Member>& members) {
    const Names& n = names();
    py::object meta = calculate_metaclass(metaclass, bases);
    py::str cls_name(name);
    py::object ns;
    if (py::object prep = optional_attr(meta, n.__prepare__)) {
        ns = call(prep, cls_name, bases);
    } else {
        ns = steal(PyDict_New());
    }
    // A metaclass's __prepare__ may return any mapping, so items are stored through the generic
    // protocol and not with PyDict_SetItem.
    auto set = [&](py::handle key, py::handle value) { check_status(PyObject_SetItem(ns.ptr(), key.ptr(), value.ptr())); };
    set(n.__module__, module_name());
    set(n.__qualname__, cls_name);
    if (doc) set(n.__doc__, py::str(doc));

    std::vector<py::object> functions;  // every function of the body, to learn their class afterwards
    auto make = [&](const FunctionSpec& fdef) {
        py::object qual = concat(cls_name, py::str("."), py::str(fdef.name));
        py::object f = make_function(fdef, qual);
        // A separate list is needed because classmethod, staticmethod and property objects wrap
        // the function, and the metaclass copies the namespace.
        functions.push_back(f);
        return f;
    };
    for (const Member& m : members) {
        py::str key = steal(PyUnicode_InternFromString(m.fn.name));
        switch (m.kind) {
            case Kind::Method: set(key, make(m.fn)); break;
            case Kind::ClassMethod: set(key, steal(PyClassMethod_New(make(m.fn).ptr()))); break;
            case Kind::StaticMethod: set(key, steal(PyStaticMethod_New(make(m.fn).ptr()))); break;
            case Kind::Property: {
                py::object prop = call(reinterpret_cast<PyObject*>(&PyProperty_Type), make(m.fn));
                // property.setter returns a new property with the same getter, so the result
                // replaces the first one.
                if (m.setter.body) prop = call(get_attr(prop, n.setter), make(m.setter));
                set(key, prop);
                break;
            }
            case Kind::ClassAttribute: set(key, steal(PyLong_FromLong(m.int_value))); break;
            // Stores the very object found under the other name, so both attributes share one
            // function or wrapper, and its __name__ remains the original one. A name not yet in
            // the namespace raises KeyError.
            case Kind::Alias: set(key, getitem(ns, py::str(m.alias_of))); break;
        }
    }
    py::object cls = call(meta, cls_name, bases, ns);
    // Possible only now that the class exists. From here on each function holds its class and the
    // class holds the function, the cycle that function_traverse reports.
    for (py::object& f : functions) as_function(f.ptr())->defining_class = cls;
    return cls;
}

}  // namespace tolva
