// tolva/core/wrappers/observable/python.hpp: small helpers over pybind11's object handles.
//
// Conventions of every C++ body in this module:
//  - a Python error is reported by throwing; `PythonError` means "the exception is already set",
//    pybind11's `error_already_set` carries a fetched one; the callable type's trampoline restores it;
//  - every module-level name is looked up in the module dict at the moment of use (`global`);
//  - attribute names on hot paths are interned once at module exec (`names()`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>

namespace py = pybind11;

namespace tolva::pool_api {
struct Api;
}

namespace tolva {

/// Thrown when a Python exception is set and must propagate to the caller.
struct PythonError {};

/// Throws if `p` is NULL (a failed C API call), else returns it.
inline PyObject* check(PyObject* p) {
    if (__builtin_expect(p == nullptr, 0)) throw PythonError{};
    return p;
}
inline void check_status(int status) {
    if (__builtin_expect(status < 0, 0)) throw PythonError{};
}
/// Owns a new reference returned by the C API.
inline py::object steal(PyObject* p) { return py::reinterpret_steal<py::object>(check(p)); }
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

/// Inside a catch block: makes the caught C++ exception the pending Python one (a PythonError
/// leaves whatever is pending). Every entry point that CPython calls ends its catch here.
inline void restore_error() noexcept {
    try {
        throw;
    } catch (PythonError&) {
        // already set
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {  // bad_array_new_length too: an allocation that cannot be made
        PyErr_NoMemory();
    } catch (std::length_error& e) {  // a size beyond what a container holds
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::out_of_range& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::range_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::system_error& e) {  // e.g. no thread to be had
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}
[[noreturn]] inline void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw PythonError{};
}
[[noreturn]] inline void raise_assertion(const char* message) {
    if (message == nullptr) PyErr_SetNone(PyExc_AssertionError);
    else PyErr_SetString(PyExc_AssertionError, message);
    throw PythonError{};
}

/// The value `str(obj)`.
inline py::str to_str(py::handle obj) { return py::reinterpret_steal<py::str>(check(PyObject_Str(obj.ptr()))); }
/// The value `format(obj, "")`, as an f-string field formats it.
inline py::str to_format(py::handle obj) {
    return py::reinterpret_steal<py::str>(check(PyObject_Format(obj.ptr(), nullptr)));
}
/// Concatenates str objects.
template <class... T>
py::str concat(const T&... parts) {
    py::object acc = py::str("");
    ((acc = steal(PyUnicode_Concat(acc.ptr(), py::handle(parts).ptr()))), ...);
    return py::reinterpret_borrow<py::str>(acc);
}

inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    check_status(r);
    return r != 0;
}
inline bool is_none(py::handle obj) { return obj.ptr() == Py_None; }
inline py::object none() { return borrow(Py_None); }
inline py::object not_implemented() { return borrow(Py_NotImplemented); }
inline py::object boolean(bool b) { return borrow(b ? Py_True : Py_False); }

inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check_status(r);
    return r != 0;
}
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    check_status(r);
    return r != 0;
}
inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw PythonError{};
    return n;
}

inline py::object get_attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    check_status(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}
/// `name` (interned) of `obj` by the generic lookup: a new reference, or empty on a miss (no error left
/// set). Runs no code of its own where no class of the MRO has that name and the lookup is the generic
/// one: no collection runs meanwhile (a miss makes an exception object before 3.13).
py::object generic_field(PyObject* obj, PyObject* name);
/// The attribute, or an empty handle when it is missing (no exception raised for an expected miss).
inline py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    check_status(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &result));
#else
    result = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (result == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
    }
#endif
    return py::reinterpret_steal<py::object>(result);
}
inline py::object getitem(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline py::object getitem(py::handle obj, Py_ssize_t i) { return steal(PySequence_GetItem(obj.ptr(), i)); }

/// Calls fn(item) for each item of a list, owning the item and reading the length afresh at every step, as
/// the list's own iterator does: Python code that fn runs may change the list. (A range-for over a py::list
/// keeps pointers into the list's storage, which such a change frees.)
template <class F>
void for_each_in_list(py::handle list, F fn) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) fn(borrow(PyList_GET_ITEM(list.ptr(), i)));
}

/// obj.name(args...) through the vectorcall method protocol (no bound-method object).
template <class... A>
py::object call_method(py::handle obj, py::handle name, const A&... args) {
    PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}
/// f(args...) through vectorcall.
template <class... A>
py::object call(py::handle f, const A&... args) {
    PyObject* stack[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
/// Whether the error state that numpy's `geterr` gives ignores underflow, as numpy's default does: the
/// kernels that follow numpy's arithmetic model no underflow report. Runs geterr, Python code.
inline bool underflow_ignored(py::handle geterr) {
    py::object state = call(geterr);
    return equal(getitem(state, py::str("under")), py::str("ignore"));
}
/// f(positional..., keywords...) where `kwnames` is a tuple naming the last keyword values.
py::object call_kw(py::handle f, std::initializer_list<py::handle> positional,
                   std::initializer_list<py::handle> keyword_values, py::handle kwnames);

/// Unpacks exactly two values, with the interpreter's messages otherwise.
inline std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    py::object it = steal(PyObject_GetIter(pair.ptr()));
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it.ptr());
        if (v == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw PythonError{};
        }
        values[i] = steal(v);
    }
    if (py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr())))
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw PythonError{};
    return {values[0], values[1]};
}

// Number operations that map to the interpreter's operators.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object iadd(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object isub(py::handle a, py::handle b) { return steal(PyNumber_InPlaceSubtract(a.ptr(), b.ptr())); }
inline py::object imul(py::handle a, py::handle b) { return steal(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }
inline py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }

/// The names `deep_copy` reads: copy's dispatch table and the object's own copier.
struct DeepCopyNames {
    py::handle dispatch, dunder;  // "_deepcopy_dispatch", "__deepcopy__"
};

/// `deepcopy(obj, memo)`, `deepcopy` being copy.deepcopy as looked up now. While it is `loaded` (the function
/// imported with the module), an object that copy's dispatch table does not know, that is not a class and
/// that has __deepcopy__ gets what that function computes, without its Python frame: the memo's entry if
/// there is one, else obj.__deepcopy__(memo), recorded in the memo with the object kept alive. An empty
/// `memo` stands for a fresh dict, whose bookkeeping nobody can see and which is skipped.
inline py::object deep_copy(py::handle copy_module, py::handle deepcopy, py::handle loaded, const DeepCopyNames& names,
                            py::handle obj, py::handle memo = py::handle()) {
    auto literal = [&] { return memo ? call(deepcopy, obj, memo) : call(deepcopy, obj); };
    if (!deepcopy.is(loaded) || (memo && !PyDict_CheckExact(memo.ptr())) || PyType_Check(obj.ptr())) return literal();
    py::object key;
    if (memo) {
        key = steal(PyLong_FromVoidPtr(obj.ptr()));
        if (PyObject* held = PyDict_GetItemWithError(memo.ptr(), key.ptr())) return borrow(held);
        if (PyErr_Occurred()) throw PythonError{};
    }
    py::object dispatch = get_attr(copy_module, names.dispatch);
    if (!PyDict_CheckExact(dispatch.ptr())) return literal();
    if (PyDict_GetItemWithError(dispatch.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))) return literal();
    if (PyErr_Occurred()) throw PythonError{};
    py::object method = optional_attr(obj, names.dunder);
    if (!method) return literal();
    if (!memo) return call(method, steal(PyDict_New()));
    py::object copy = call(method, memo);
    if (!copy.is(obj)) {
        check_status(PyDict_SetItem(memo.ptr(), key.ptr(), copy.ptr()));
        // copy._keep_alive: memo[id(memo)].append(obj), the list made on first use.
        py::object alive_key = steal(PyLong_FromVoidPtr(memo.ptr()));
        PyObject* alive = PyDict_GetItemWithError(memo.ptr(), alive_key.ptr());
        if (alive == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            py::object list = steal(PyList_New(1));
            PyList_SET_ITEM(list.ptr(), 0, borrow(obj.ptr()).release().ptr());
            check_status(PyDict_SetItem(memo.ptr(), alive_key.ptr(), list.ptr()));
        } else if (PyList_CheckExact(alive)) {
            check_status(PyList_Append(alive, obj.ptr()));
        } else {
            py::object hold = borrow(alive);
            steal(PyObject_CallMethod(hold.ptr(), "append", "O", obj.ptr()));
        }
    }
    return copy;
}

struct Names;

/// The module's one process-wide record: made by the first successful exec, never by anything else.
struct ModuleRecord;
const Names& names();
/// False before initialisation completes or after it failed.
bool module_ready();
/// The module's namespace dict (borrowed).
PyObject* module_dict();
/// The module's name, "tolva.core.wrappers.observable".
py::handle module_name();
/// The type of the module's function objects.
PyTypeObject* function_type();
/// Looks `name` up in the module namespace now; NameError as Python gives it when absent.
py::object global(py::handle name);
/// `from <module> import <attr>` now, with Python's ImportError for a missing name.
py::object import_attribute(const char* module, py::handle attr);
py::object attribute_of_module(py::handle mod, py::handle attr);
/// True when np, sp, the two Pauli tables (and their entries), Term, Term.to_matrix and Term.is_spin are the
/// objects bound at import: the condition for a kernel to stand in for the literal matrix algorithm.
bool matrix_names_as_loaded();
/// True when Term (and its methods), pauli_mult, TermPool (and add_term) and Observable.add_term are the
/// objects bound at import and `new_obs` is a plain Observable with such a pool: the condition for the
/// fast product.
bool product_names_as_loaded(py::handle new_obs);
/// True when reading `_coeff`, `op` or `qbits` of a Term of the class bound at import runs no code: its
/// attribute lookup is the generic one and no class of its MRO has an attribute of those names.
bool term_fields_plain();
/// True when the reads of add_term's body run no code: `_ising`, `nbqbits` and `_term_pool` of an Observable
/// of the class bound at import, and `_coeff`, `op`, `qbits` and `coeff` (the loaded property over the C++
/// holder's get_value) of a Term of the class bound at import holding a TNumber of the class bound at
/// import. A run of additions with no Python code between them may then read them once.
bool stored_term_reads_plain();
/// term_fields_plain() for `_do_validity_check` too, with the fast paths on and the holder class's get_value
/// the loaded one: what holds of every Term of the loaded class while no Python code runs, for the reads of
/// made_reading (asked once per run of merges).
bool made_term_reads_plain();
/// The fields of a Term as the generic attribute lookup finds them while term_fields_plain() holds: its own
/// values of `_coeff`, `op` and `qbits` (and `_do_validity_check`, plain while made_term_reads_plain()
/// holds). Borrowed from the Term, which holds them; each null when the lookup finds none (the literal
/// steps then decide).
struct TermFields {
    PyObject *coeff = nullptr, *op = nullptr, *qbits = nullptr, *check = nullptr;
};
/// Fills `fields` by the generic attribute lookup (documented on every version, wherever the interpreter
/// keeps the values), while term_fields_plain() holds (the caller's to know): then no code runs and each
/// is the Term's own, which holds it. Always true.
bool read_term_fields(PyObject* term, TermFields& fields);
/// Requests the memory a read of `term` will touch (its fields' objects, a list's items, a holder's value):
/// hints only, nothing decided and no code run.
void warm_term(PyObject* term);
/// warm_term for fields read already (while they still are the Term's: no code ran since).
void warm_fields(const TermFields& fields);
/// The first stages of warm_term (pool_api::MadeReader::warm): 0 the object, then nothing (where the
/// interpreter keeps instance values is its own). Each reads only what the one before requested.
void warm_stage(PyObject* term, unsigned stage);
/// What `holder.get_value()` gives, when stored_term_reads_plain() holds and `holder` is a TNumber of the class
/// bound at import with no instance attributes: the loaded C method is then what the call runs. Empty
/// (no error set) otherwise, or when that call fails.
py::object plain_holder_value(py::handle holder);
/// plain_holder_value where the C++ holder's get_value gives its member: that value, borrowed from the
/// holder (null otherwise, or while unset). It stays the holder's while no code runs.
PyObject* plain_holder_held(py::handle holder);
/// True when `holder` is of the TNumber class bound at import, with no instance attribute, and its class's get_value is still the loaded one: the `coeff`
/// property of a term holding it then runs no code of anyone's.
bool holder_as_loaded(py::handle holder);
/// True when `self` is a Term of the class bound at import whose method `name` (an interned name among
/// __init__, __mul__, _check_term_validity, clean_up, coeff) is still the loaded one.
bool term_method_as_loaded(py::handle self, py::handle name);
/// True when `obs` is an Observable of the class bound at import whose add_term and `type` are the
/// loaded ones, holding a pool of the loaded TermPool class (whose queries have no side effects).
bool plain_observable(py::handle obs);
/// True when calling the global Observable runs the loaded Observable.__init__ through the metaclass's call
/// and the __new__ of import time: what it does with any argument list is then known.
bool constructor_as_loaded();
/// The native pool's interface when `obs` is a plain_observable whose `terms` property is the loaded one
/// (reading its pool directly is then what reading `obs.terms` gives); else null.
const pool_api::Api* native_pool(py::handle obs);
/// The native pool's interface when Observable.from_bytes on `cls` may decode its bytes natively: `cls` is
/// the Observable class bound at import, and everything the literal reading goes through is as loaded.
const pool_api::Api* bytes_reading_as_loaded(py::handle cls);
/// True when serialize(observable) may be encoded natively: `observable` is of the Observable class bound at
/// import, and everything the literal writing goes through is as loaded (holders checked one by one).
bool bytes_writing_as_loaded(py::handle observable);
/// True when _isclose, np.isclose, Number and itertools.product are the objects bound at import.
bool tensor_names_as_loaded();
/// True when pool equality may compare plain coefficients natively: term_utils._all_close (its code),
/// term_utils's np and _NUMBER_TYPES, np.array, np.isclose and np.geterr are the objects bound at import, and
/// numpy's error state ignores underflow. Runs Python code (np.geterr).
bool closeness_as_loaded();
/// True when np and np.conj are the objects bound at import (and the fast paths are on).
bool conj_as_loaded();
/// True when build_pauli_string is the function bound at import (and the fast paths are on).
bool pauli_strings_as_loaded();
/// pauli_decompose and np.allclose, for the constructor's matrix branch.
bool decomposition_as_loaded();
bool zero_test_as_loaded();
/// Term.is_diag as loaded, for get_diag_term on packed terms.
bool diag_test_as_loaded();
/// Term.shift_qbits as loaded, for shift_qbits on packed terms.
bool term_shift_as_loaded();
/// Makes a Term as the constructor bound at import makes a valid one (the packed entries' factory).
PyObject* make_loaded_term(PyObject* coeff, PyObject* op, PyObject* qbits) noexcept;
/// numpy's float64 and complex128 as bound at import (null when numpy had no such float and complex types).
PyTypeObject* loaded_float64_type();
PyTypeObject* loaded_complex128_type();
/// The Term class and its record base TTerm, as bound at import.
PyTypeObject* loaded_term_type();
PyTypeObject* loaded_record_type();
/// The coefficient holder class TNumber, as bound at import.
py::handle loaded_number_class();
/// The pool element class (PoolTerm) of the term pool module bound at import, when it is a final class that
/// nobody can change (what it forwards to its Term is then fixed); else null.
PyTypeObject* loaded_element_type();
/// True when `function` is the record initialiser TTerm.__init__ bound at import, with its code.
bool is_loaded_record_init(py::handle function);
/// True when `Term(c, op, qbits)` would run nothing but the constructor bound at import: Term, its
/// methods, TNumber and the record initialiser are the objects loaded then, and no class intercepts
/// the stores of the fields. The condition for building known-valid terms directly.
bool term_construction_as_loaded();
/// True when `TTerm(_coeff=..., op=..., qbits=...)` would run nothing but the record initialiser bound
/// at import, storing the three fields on a plain new record.
bool record_construction_as_loaded();
/// copy.deepcopy as bound at import.
py::handle loaded_deepcopy();
/// True when the interpreter runs with assertions enabled (no -O), as read at module exec.
bool assertions_enabled();

/// Interned strings used as attribute and global names.
struct Names {
#define TOLVA_NAMES(X)                                                                                      \
    /* module globals */                                                                                     \
    X(copy) X(itertools) X(functools) X(Number) X(dill) X(np) X(sp) X(TObs) X(TTerm) X(serialize)           \
    X(deserialize) X(BaseArithmetic) X(Variable) X(heaviside) X(build_pauli_string) X(pauli_decompose)      \
    X(pauli_mult) X(_X) X(_Y) X(_Z) X(TNumber) X(hash_term) X(term_equality) X(TermPool)                    \
    X(MetaAbstractThriftSerializer) X(_PAULI_MATS) X(_PAULI_MATS_SP) X(_isclose) X(_is_ising_type) X(Term)  \
    X(Observable) X(_observable_mult) X(_term_from_bytes) X(_dill_term) X(_observable_from_bytes)           \
    X(_dill_observable) X(__test__) X(_all_close) X(_NUMBER_TYPES)                                          \
    /* attributes and methods */                                                                             \
    X(_coeff) X(op) X(qbits) X(_do_validity_check) X(coeff) X(get_value) X(update_value) X(clean_up)        \
    X(_check_term_validity) X(is_spin) X(is_diag) X(shift_qbits) X(deepcopy) X(kron) X(reduce)     \
    X(eye) X(identity) X(coo_array) X(isclose) X(allclose) X(conj) X(items) X(format) X(with_strings)       \
    X(nbqbits) X(_terms) X(_constant_coeff) X(_ising) X(_term_pool) X(ising) X(terms) X(constant_coeff)     \
    X(type) X(is_none) X(set_to_none) X(_is_none) X(set_coeff) X(add_term) X(view) X(get_dict) X(_dict)      \
    X(from_terms) X(set_terms) X(_term) X(magnetic_field_h) X(Ising) X(from_thrift) X(array) X(geterr)  \
    X(to_thrift) X(get_variables) X(name) X(Schedule) X(drive) X(tname) X(tmax) X(chain) X(product)         \
    X(save_reduce) X(obj) X(from_bytes) X(dtype) X(sparse) X(__init__) X(__class__)           \
    X(__prepare__) X(__module__) X(__qualname__) X(__doc__) X(__name__) X(setter) X(precedence)             \
    X(matrix) X(pauli_terms) X(_sigma) X(sigma_x) X(sigma_y) X(sigma_z) X(__dict__)           \
    X(_get_extension) X(to_matrix) X(_deepcopy_dispatch) X(__deepcopy__)
#define TOLVA_DECLARE(n) py::str n;
    TOLVA_NAMES(TOLVA_DECLARE)
#undef TOLVA_DECLARE
    py::str register_, complex_;  // names that are C++ keywords or types
    // Text pieces.
    py::str letter_I, letter_X, letter_Y, letter_Z, empty, terms_kind, ising_kind, unknown_kind;
    py::object zero_float;  // the shared default 0.0
    py::object zero_int;
    py::object one_float;
    py::tuple kw_term_fields;  // ("_coeff", "op", "qbits")
    py::tuple kw_format;       // ("format",)
    py::tuple kw_dtype;        // ("dtype",)
    py::tuple kw_sparse;       // ("sparse",)
    py::tuple kw_is_none;      // ("is_none",)
    py::tuple kw_with_strings; // ("with_strings",)
    py::tuple kw_pauli_terms;  // ("pauli_terms",)
    py::tuple kw_ising;        // ("ising",)
    py::tuple kw_constant;     // ("constant_coeff",)
    py::tuple kw_obj;          // ("obj",)
    py::tuple kw_schedule;     // ("drive", "tname", "tmax")
};

}  // namespace tolva
