// tolva/core/wrappers/observable/module.cpp: module initialisation, namespace, Pauli tables and the
// binding of the sibling modules.
#include "members.hpp"
#include "observables.hpp"
#include "pool_api.hpp"

#include <frameobject.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tolva {

struct ModuleRecord {
    py::object module;  // the one module object of the process
    PyObject* dict;     // its namespace, owned by `module`
    py::object name;
    py::object function_type;
    Names names;
    bool assertions;
    // What initialisation bound, kept only to tell whether a fast path may stand in for the literal
    // algorithm (the names it replaces must still be these very objects).
    py::object loaded_np, loaded_sp, loaded_mats, loaded_mats_sp, loaded_term;
    py::object loaded_entries[8];
    py::object loaded_observable, loaded_pauli_mult, loaded_pool;
    py::object loaded_record, loaded_record_init, loaded_record_init_code, loaded_number;
    py::object loaded_add_term, loaded_kind;  // Observable.add_term and the `type` property
    py::object loaded_deepcopy;
    py::object loaded_element;  // the pool element class of the term pool module, PoolTerm
    py::object loaded_term_to_matrix, loaded_term_is_spin;  // what Observable.to_matrix's kernel stands in for
    py::object loaded_functools, loaded_matrix_functions[5];  // and the library functions the literal sum calls
    py::object loaded_get_value;  // TNumber.get_value, which the `coeff` property calls
    py::object loaded_terms;      // the Observable.terms property
    // How calling Observable reaches its __init__: the metaclass's call, the class's __new__, __init__.
    ternaryfunc loaded_observable_call = nullptr;
    newfunc loaded_observable_new = nullptr;
    py::object loaded_observable_init;
    py::object loaded_build_pauli_string;
    py::object loaded_pauli_decompose, loaded_pauli_decompose_code, loaded_allclose;
    py::object loaded_is_diag, loaded_shift_qbits;  // Term.is_diag, Term.shift_qbits
    py::object loaded_conj;  // np.conj
    py::object loaded_isclose, loaded_np_isclose, loaded_number_abc, loaded_itertools, loaded_itertools_product;
    py::object loaded_float64, loaded_complex128;  // numpy's scalar types, or empty
    // What pool equality's closeness test goes through: term_utils, its _all_close (and code), _NUMBER_TYPES,
    // and numpy's array and geterr (np.isclose is above).
    py::object loaded_helpers, loaded_all_close, loaded_all_close_code, loaded_number_types, loaded_np_array,
        loaded_np_geterr;
    const pool_api::Api* pool_api = nullptr;  // the native pool's interface, when it is the pool loaded
    const pool_api::Api* switch_api = nullptr;  // the same, loaded or not: it holds the literal-only switch
    std::vector<std::pair<py::object, py::object>> loaded_members;  // (class, name), value pairs below
    std::vector<py::object> loaded_member_values;
    // What Observable.from_bytes reads through (deserialize and the records' decoding, the conversions of
    // from_thrift), for the native reading of bytes: (class, name) pairs and their values at import.
    py::object loaded_tobs, loaded_deserialize, loaded_deserialize_code;
    std::vector<std::pair<py::object, py::object>> loaded_bytes_members;
    std::vector<py::object> loaded_bytes_member_values;
    bool bytes_records_found = false;  // the record classes the reading models are all there
    // What serialize(observable) writes through, for the native writing of dill's bytes.
    py::object loaded_serialize, loaded_serialize_code;
    std::vector<std::pair<py::object, py::object>> loaded_writing_members;
    std::vector<py::object> loaded_writing_member_values;
    bool native_holder = false;  // TNumber is the C++ holder: its fields are getset descriptors
    bool native_holder_read = false;  // get_value is the C++ holder's own C method: calling it runs no code
    PyCFunction holder_get_value = nullptr;  // that method's C function, as its bound methods give it
};

namespace {

// The process's only state: the record (deleted again when initialisation fails) and the first
// interpreter that loaded the module. Heap-held so no handle is destroyed after the interpreter.
ModuleRecord* record = nullptr;
int64_t first_interpreter = -1;

constexpr const char* kModuleName = "tolva.core.wrappers.observable";

const char* const kModuleDoc =
    "Observables are a key concept of quantum mechanics: the quantities that a measurement reads out.\n"
    "They get their own class here.\n"
    "\n"
    "The classes Observable and Term give a friendly interface for building observables and Pauli terms:\n"
    "sums, products, tensor products, commutators, adjoints, matrices, text and serialization.";

py::str intern(const char* text) { return py::reinterpret_steal<py::str>(check(PyUnicode_InternFromString(text))); }

#if PY_VERSION_HEX < 0x030C0000
/// `type.__dict__["__dict__"]`: the getter of every class's namespace proxy, whatever its metaclass defines.
py::object namespace_getter() {
    static py::object* getter = [] {
        py::object own = get_attr(reinterpret_cast<PyObject*>(&PyType_Type), py::str("__dict__"));
        return new py::object(steal(PyObject_GetItem(own.ptr(), py::str("__dict__").ptr())));
    }();
    return *getter;
}
#endif

/// What a class's own namespace holds under `name` (empty when absent).
py::object class_member(py::handle cls, py::handle name) {
#if PY_VERSION_HEX >= 0x030C0000
    py::object dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw PythonError{};
    return py::reinterpret_borrow<py::object>(value);
#else
    // Before PyType_GetDict: the namespace's read-only proxy, as `cls.__dict__` gives it.
    py::object getter = namespace_getter();
    py::object proxy = steal(Py_TYPE(getter.ptr())->tp_descr_get(getter.ptr(), cls.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(cls.ptr()))));
    const int present = PySequence_Contains(proxy.ptr(), name.ptr());
    check_status(present);
    return present ? steal(PyObject_GetItem(proxy.ptr(), name.ptr())) : py::object();
#endif
}

/// The library functions the literal matrix sum calls, as the modules loaded at import hold them now:
/// np.kron, np.eye, sp.kron, sp.identity, functools.reduce.
py::object matrix_function(int i) {
    const Names& n = record->names;
    const py::object* modules[5] = {&record->loaded_np, &record->loaded_np, &record->loaded_sp, &record->loaded_sp,
                                    &record->loaded_functools};
    const py::str* functions[5] = {&n.kron, &n.eye, &n.kron, &n.identity, &n.reduce};
    return get_attr(*modules[i], *functions[i]);
}

/// What a class or the first of its bases that has it holds under `name` (empty when absent).
py::object type_member(py::handle cls, py::handle name) {
    // Held: a key's __eq__ in a lookup may assign __bases__, which replaces the MRO tuple.
    py::object mro = borrow(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro);
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.ptr()); ++i)
        if (py::object found = class_member(PyTuple_GET_ITEM(mro.ptr(), i), name)) return found;
    return py::object();
}

void init_names(Names& n) {
#define TOLVA_INTERN(name) n.name = intern(#name);
    TOLVA_NAMES(TOLVA_INTERN)
#undef TOLVA_INTERN
    n.register_ = intern("register");
    n.complex_ = intern("complex");
    n.letter_I = intern("I");
    n.letter_X = intern("X");
    n.letter_Y = intern("Y");
    n.letter_Z = intern("Z");
    n.empty = intern("");
    n.terms_kind = intern("terms");
    n.ising_kind = intern("ising");
    n.unknown_kind = intern("unknown");
    n.zero_float = steal(PyFloat_FromDouble(0.0));
    n.zero_int = steal(PyLong_FromLong(0));
    n.one_float = steal(PyFloat_FromDouble(1.0));
    n.kw_term_fields = py::make_tuple(n._coeff, n.op, n.qbits);
    n.kw_format = py::make_tuple(n.format);
    n.kw_dtype = py::make_tuple(n.dtype);
    n.kw_sparse = py::make_tuple(n.sparse);
    n.kw_is_none = py::make_tuple(n.is_none);
    n.kw_with_strings = py::make_tuple(n.with_strings);
    n.kw_pauli_terms = py::make_tuple(n.pauli_terms);
    n.kw_ising = py::make_tuple(n.ising);
    n.kw_constant = py::make_tuple(n.constant_coeff);
    n.kw_obj = py::make_tuple(n.obj);
    n.kw_schedule = py::make_tuple(n.drive, n.tname, n.tmax);
}

void bind(py::handle name, py::handle value) { check_status(PyDict_SetItem(record->dict, name.ptr(), value.ptr())); }

/// `from <module> import <attr> as <name>, ...` (level 0: absolute, 1: relative to the package),
/// fetching and binding left to right.
void import_from_as(const char* module, const std::vector<std::pair<py::handle, py::handle>>& pairs, int level) {
    py::tuple fromlist(pairs.size());
    size_t i = 0;
    for (auto& p : pairs) fromlist[i++] = p.first;
    py::object mod = steal(PyImport_ImportModuleLevelObject(py::str(module).ptr(), record->dict, nullptr,
                                                            fromlist.ptr(), level));
    for (auto& [attr, as] : pairs) bind(as, attribute_of_module(mod, attr));
}

void import_from(const char* module, std::initializer_list<py::handle> names_, int level) {
    std::vector<std::pair<py::handle, py::handle>> pairs;
    for (py::handle n : names_) pairs.emplace_back(n, n);
    import_from_as(module, pairs, level);
}

void import_as(const char* module, py::handle as) { bind(as, steal(PyImport_ImportModule(module))); }

py::object module_function(const FunctionSpec& fdef) { return make_function(fdef, intern(fdef.name)); }

/// Registers `reducer` with dill for `cls`, binding what the decorator returns.
void register_reducer(py::handle cls_name, const FunctionSpec& reducer) {
    const Names& n = names();
    py::object decorator = call(get_attr(global(n.dill), n.register_), global(cls_name));
    bind(intern(reducer.name), call(decorator, module_function(reducer)));
}

/// Remembers what Observable.from_bytes reads through, for bytes_reading_as_loaded.
void remember_bytes_reading() {
    const Names& n = names();
    record->loaded_tobs = global(n.TObs);
    record->loaded_deserialize = global(n.deserialize);
    if (PyFunction_Check(record->loaded_deserialize.ptr()))
        record->loaded_deserialize_code = borrow(PyFunction_GET_CODE(record->loaded_deserialize.ptr()));
    py::object ttypes = steal(PyImport_ImportModule("tolva.comm.observable.ttypes"));
    py::object number_record = optional_attr(ttypes, intern("Number"));
    py::object complex_record = optional_attr(ttypes, intern("Complex"));
    record->bytes_records_found = number_record && complex_record && PyType_Check(number_record.ptr()) &&
                                  PyType_Check(complex_record.ptr()) && PyType_Check(record->loaded_tobs.ptr()) &&
                                  PyType_Check(record->loaded_number.ptr()) && PyType_Check(record->loaded_pool.ptr());
    if (!record->bytes_records_found) return;
    auto remember = [&](const py::object& cls, std::initializer_list<const char*> members) {
        for (const char* name : members) {
            py::str key = intern(name);
            record->loaded_bytes_members.emplace_back(cls, key);
            record->loaded_bytes_member_values.push_back(class_member(cls, key));
        }
    };
    remember(record->loaded_observable, {"from_thrift", "from_bytes", "__setattr__"});
    remember(borrow(reinterpret_cast<PyObject*>(Py_TYPE(record->loaded_observable.ptr()))), {"__instancecheck__"});
    remember(record->loaded_term, {"from_thrift"});
    remember(record->loaded_number, {"from_thrift", "get_value"});
    remember(record->loaded_pool, {"from_terms"});
    // The records deserialize fills (fastbinary builds the nested ones by calling their classes) and
    // validates.
    remember(record->loaded_tobs, {"__init__", "read", "validate", "thrift_spec", "__setattr__"});
    remember(record->loaded_record, {"__init__", "read", "validate", "thrift_spec"});
    remember(number_record, {"__init__", "read", "validate", "thrift_spec"});
    remember(complex_record, {"__init__", "read", "validate", "thrift_spec"});

    record->loaded_serialize = global(n.serialize);
    if (PyFunction_Check(record->loaded_serialize.ptr()))
        record->loaded_serialize_code = borrow(PyFunction_GET_CODE(record->loaded_serialize.ptr()));
    auto remember_writing = [&](const py::object& cls, std::initializer_list<const char*> members) {
        for (const char* name : members) {
            py::str key = intern(name);
            record->loaded_writing_members.emplace_back(cls, key);
            record->loaded_writing_member_values.push_back(class_member(cls, key));
        }
    };
    // The write methods and field tables (thrift_spec) that fastbinary (or the pure-Python writer) follows, the
    // Complex record the holder makes for a complex value, and the holder's fields.
    remember_writing(record->loaded_tobs, {"write", "thrift_spec"});
    remember_writing(record->loaded_record, {"write", "thrift_spec"});
    remember_writing(number_record, {"write", "thrift_spec"});
    remember_writing(complex_record, {"__init__", "write", "thrift_spec"});
    remember_writing(record->loaded_number, {"int_value", "float_value", "complex_value", "expression", "big_int"});
    py::object field = class_member(record->loaded_number, intern("int_value"));
    record->native_holder = field && Py_TYPE(field.ptr()) == &PyGetSetDescr_Type;
}

/// The steps of initialisation, in order; `step` tells the traceback entry where it failed.
void exec_steps(int& step) {
    const Names& n = names();
    step = 3;
    import_as("copy", n.copy);
    import_as("itertools", n.itertools);
    import_as("functools", n.functools);
    import_from("numbers", {n.Number}, 0);
    import_as("dill", n.dill);
    import_as("numpy", n.np);
    import_as("scipy.sparse", n.sp);
    // Two statements on the same module: `... import Observable as TObs`, `... import Term as TTerm`.
    import_from_as("tolva.comm.observable.ttypes", {{intern("Observable"), n.TObs}}, 0);
    import_from_as("tolva.comm.observable.ttypes", {{intern("Term"), n.TTerm}}, 0);
    import_from("tolva.comm.thrift_utils", {n.serialize, n.deserialize}, 0);
    import_from("tolva.core.variables", {n.BaseArithmetic, n.Variable, n.heaviside}, 0);
    step = 4;
    import_from("observable_util", {n.build_pauli_string, n.pauli_decompose, n.pauli_mult, n._X, n._Y, n._Z}, 1);
    import_from("number", {n.TNumber}, 1);
    import_from("term_utils", {n.hash_term, n.term_equality, n.TermPool}, 1);
    import_from("abstract_thrift_serializer", {n.MetaAbstractThriftSerializer}, 1);

    step = 5;
    py::dict mats;
    mats[n.letter_I] = call(get_attr(global(n.np), n.eye), py::int_(2));
    mats[n.letter_X] = global(n._X);
    mats[n.letter_Y] = global(n._Y);
    mats[n.letter_Z] = global(n._Z);
    bind(n._PAULI_MATS, mats);

    step = 6;
    py::dict mats_sp;
    py::object coo_array = get_attr(global(n.sp), n.coo_array);
    for (auto item : call_method(global(n._PAULI_MATS), n.items)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        mats_sp[kv[0]] = call(coo_array, kv[1]);
    }
    bind(n._PAULI_MATS_SP, mats_sp);

    step = 7;
    bind(n._isclose, module_function(isclose_function()));
    bind(n._is_ising_type, module_function(is_ising_type_function()));

    step = 8;
    bind(n.Term, build_class("Term", py::make_tuple(global(n.TTerm)), none(), kTermDoc, term_members()));

    step = 9;
    bind(n.Observable, build_class("Observable", py::make_tuple(global(n.TObs)), global(n.MetaAbstractThriftSerializer),
                                   kObservableDoc, observable_members()));

    step = 10;
    bind(n._observable_mult, module_function(observable_mult_function()));
    bind(n._term_from_bytes, module_function(term_from_bytes_function()));
    step = 11;
    register_reducer(n.Term, dill_term_function());
    step = 12;
    bind(n._observable_from_bytes, module_function(observable_from_bytes_function()));
    step = 13;
    register_reducer(n.Observable, dill_observable_function());
    step = 14;
    bind(n.__test__, py::dict());

    record->loaded_np = global(n.np);
    {
        // numpy's scalar types, whose values the fast paths read as a float's and a complex's.
        py::object f = optional_attr(record->loaded_np, py::str("float64"));
        py::object c = optional_attr(record->loaded_np, py::str("complex128"));
        if (f && c && PyType_Check(f.ptr()) && PyType_Check(c.ptr()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(f.ptr()), &PyFloat_Type) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(c.ptr()), &PyComplex_Type)) {
            record->loaded_float64 = std::move(f);
            record->loaded_complex128 = std::move(c);
        }
    }
    record->loaded_sp = global(n.sp);
    record->loaded_mats = global(n._PAULI_MATS);
    record->loaded_mats_sp = global(n._PAULI_MATS_SP);
    record->loaded_term = global(n.Term);
    const py::str* letters[] = {&n.letter_I, &n.letter_X, &n.letter_Y, &n.letter_Z};
    for (int i = 0; i < 4; ++i) {
        record->loaded_entries[i] = getitem(record->loaded_mats, *letters[i]);
        record->loaded_entries[4 + i] = getitem(record->loaded_mats_sp, *letters[i]);
    }
    record->loaded_observable = global(n.Observable);
    record->loaded_pauli_mult = global(n.pauli_mult);
    record->loaded_pool = global(n.TermPool);
    record->loaded_record = global(n.TTerm);
    record->loaded_record_init = class_member(record->loaded_record, n.__init__);
    if (record->loaded_record_init && PyFunction_Check(record->loaded_record_init.ptr()))
        record->loaded_record_init_code = borrow(PyFunction_GET_CODE(record->loaded_record_init.ptr()));
    record->loaded_number = global(n.TNumber);
    record->loaded_deepcopy = get_attr(global(n.copy), n.deepcopy);
    auto remember = [&](const py::object& cls, const char* name) {
        py::str key = intern(name);
        record->loaded_members.emplace_back(cls, key);
        record->loaded_member_values.push_back(class_member(cls, key));
    };
    for (const char* name : {"__init__", "__mul__", "_check_term_validity", "clean_up", "coeff", "__deepcopy__"})
        remember(record->loaded_term, name);
    remember(record->loaded_observable, "add_term");
    remember(record->loaded_observable, "set_terms");
    record->loaded_add_term = class_member(record->loaded_observable, n.add_term);
    record->loaded_kind = class_member(record->loaded_observable, n.type);
    remember(record->loaded_pool, "add_term");
    record->loaded_terms = class_member(record->loaded_observable, n.terms);
    record->loaded_observable_init = class_member(record->loaded_observable, n.__init__);
    if (PyType_Check(record->loaded_observable.ptr())) {
        auto* observable_type = reinterpret_cast<PyTypeObject*>(record->loaded_observable.ptr());
        record->loaded_observable_call = Py_TYPE(observable_type)->tp_call;
        record->loaded_observable_new = observable_type->tp_new;
    }
    record->loaded_build_pauli_string = global(n.build_pauli_string);
    record->loaded_pauli_decompose = global(n.pauli_decompose);
    if (PyFunction_Check(record->loaded_pauli_decompose.ptr()))
        record->loaded_pauli_decompose_code = borrow(PyFunction_GET_CODE(record->loaded_pauli_decompose.ptr()));
    record->loaded_allclose = get_attr(record->loaded_np, n.allclose);
    record->loaded_is_diag = class_member(record->loaded_term, n.is_diag);
    record->loaded_shift_qbits = class_member(record->loaded_term, n.shift_qbits);
    record->loaded_conj = get_attr(record->loaded_np, n.conj);
    record->loaded_isclose = global(n._isclose);
    record->loaded_np_isclose = get_attr(record->loaded_np, n.isclose);
    record->loaded_number_abc = global(n.Number);
    record->loaded_itertools = global(n.itertools);
    record->loaded_itertools_product = get_attr(record->loaded_itertools, n.product);
    {
        void* api = PyCapsule_Import(pool_api::kCapsuleName, 0);
        if (api == nullptr) PyErr_Clear();  // no native pool: the fast paths that need it stand aside
        const auto* native = static_cast<const pool_api::Api*>(api);
        record->switch_api = native;
        if (native != nullptr && record->loaded_pool.ptr() == reinterpret_cast<PyObject*>(native->pool_type))
            record->pool_api = native;  // the pool class (which the record holds) keeps its module alive
        if (record->pool_api != nullptr)
            record->pool_api->register_terms(record->loaded_pool.ptr(), make_loaded_term, copy_packable, copies_packed,
                                             made_reading, made_reading_plain, close_natively);
    }
    record->loaded_element = import_attribute("tolva.core.wrappers.term_utils", intern("PoolTerm"));
    record->loaded_helpers = steal(PyImport_ImportModule("tolva.core.wrappers.term_utils"));
    record->loaded_all_close = optional_attr(record->loaded_helpers, n._all_close);
    if (record->loaded_all_close && PyFunction_Check(record->loaded_all_close.ptr()))
        record->loaded_all_close_code = borrow(PyFunction_GET_CODE(record->loaded_all_close.ptr()));
    record->loaded_number_types = optional_attr(record->loaded_helpers, n._NUMBER_TYPES);
    record->loaded_np_array = get_attr(record->loaded_np, n.array);
    record->loaded_np_geterr = get_attr(record->loaded_np, n.geterr);
    record->loaded_term_to_matrix = class_member(record->loaded_term, n.to_matrix);
    record->loaded_term_is_spin = class_member(record->loaded_term, n.is_spin);
    record->loaded_functools = global(n.functools);
    for (int i = 0; i < 5; ++i) record->loaded_matrix_functions[i] = matrix_function(i);
    if (PyType_Check(record->loaded_number.ptr())) record->loaded_get_value = type_member(record->loaded_number, n.get_value);
    remember_bytes_reading();
    // The C++ holder's own type defines get_value, a C method: what it returns is its held value.
    const py::object& get_value = record->loaded_get_value;
    record->native_holder_read = record->native_holder && get_value && Py_TYPE(get_value.ptr()) == &PyMethodDescr_Type &&
                                 class_member(record->loaded_number, n.get_value).ptr() == get_value.ptr();
    if (record->native_holder_read) {
        py::object sample = call(record->loaded_number, py::int_(0));
        py::object bound = get_attr(sample, n.get_value);
        if (PyCFunction_Check(bound.ptr()) && PyCFunction_GetFlags(bound.ptr()) == METH_NOARGS)
            record->holder_get_value = PyCFunction_GetFunction(bound.ptr());
        else record->native_holder_read = false;
    }
}

/// Adds `File "...", line <step>, in init tolva.core.wrappers.observable` to the pending traceback.
void add_traceback_entry(PyObject* module, int step) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    {
        auto own = [](auto* p) { return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(p)); };
        py::object file = own(PyModule_GetFilenameObject(module));
        if (!file) {
            PyErr_Clear();
            file = own(PyUnicode_FromString("observable.cpp"));
        }
        const char* path = file ? PyUnicode_AsUTF8(file.ptr()) : nullptr;
        py::object code = own(path ? PyCode_NewEmpty(path, "init tolva.core.wrappers.observable", step) : nullptr);
        py::object globals = own(PyDict_New());
        py::object frame = own(code && globals ? PyFrame_New(PyThreadState_Get(),
                                                             reinterpret_cast<PyCodeObject*>(code.ptr()),
                                                             globals.ptr(), nullptr)
                                               : nullptr);
        PyErr_Clear();  // the entry is a courtesy: its own failure must not mask the real error
        PyErr_Restore(type, value, tb);
        if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    }
}

PyObject* observable_create(PyObject* module_spec, PyModuleDef*) noexcept {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (first_interpreter < 0) {
        first_interpreter = id;
    } else if (first_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (record != nullptr) return record->module.inc_ref().ptr();
    auto name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module_spec, "name"));
    return name ? PyModule_NewObject(name.ptr()) : nullptr;
}

int observable_exec(PyObject* module) noexcept {
    if (record != nullptr) {
        if (record->module.ptr() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'observable' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    int step = 1;
    try {
        step = 2;
        record = new ModuleRecord{};
        record->module = borrow(module);
        record->dict = PyModule_GetDict(module);
        record->name = steal(PyUnicode_FromString(kModuleName));
        init_names(record->names);
        py::object flags = get_attr(steal(PyImport_ImportModule("sys")), py::str("flags"));
        long optimize = PyLong_AsLong(get_attr(flags, py::str("optimize")).ptr());
        if (optimize == -1 && PyErr_Occurred()) throw PythonError{};
        record->assertions = optimize == 0;
        record->function_type = new_function_type();
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_GetItemWithError(modules, record->name.ptr()) == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            check_status(PyDict_SetItem(modules, record->name.ptr(), module));
        }
        exec_steps(step);
        return 0;
    } catch (...) {
        restore_error();
    }
    delete record;
    record = nullptr;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tolva.core.wrappers.observable");
    add_traceback_entry(module, step);
    return -1;
}

PyModuleDef_Slot observable_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(observable_create)},
    {Py_mod_exec, reinterpret_cast<void*>(observable_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // One interpreter per process: the module's record is process-wide (the create slot refuses any
    // interpreter but the first where the interpreter does not refuse it first).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    // The GIL is required: the record is shared and read without locks.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// m_size 0 and no m_methods: the create slot may hand back the existing module, whose definition
// CPython then resets.
PyModuleDef observable_def = {
    PyModuleDef_HEAD_INIT, "observable", kModuleDoc, 0, nullptr, observable_slots, nullptr, nullptr, nullptr,
};

}  // namespace

py::object attribute_of_module(py::handle mod, py::handle attr) {
    if (py::object value = optional_attr(mod, attr)) return value;
    // Python's own message for a missing name.
    py::object modname = optional_attr(mod, names().__name__);
    if (!modname) modname = py::str("?");
    py::object file = optional_attr(mod, py::str("__file__"));
    py::object msg = file ? steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr.ptr(),
                                                       modname.ptr(), file.ptr()))
                          : steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr.ptr(),
                                                       modname.ptr()));
    PyErr_SetImportError(msg.ptr(), modname.ptr(), file ? file.ptr() : Py_None);
    throw PythonError{};
}

py::object import_attribute(const char* module, py::handle attr) {
    py::object mod = steal(PyImport_ImportModuleLevelObject(py::str(module).ptr(), record->dict, nullptr,
                                                            py::make_tuple(attr).ptr(), 0));
    return attribute_of_module(mod, attr);
}

const Names& names() { return record->names; }
bool module_ready() { return record != nullptr; }

namespace {
/// True when `name` is bound to `loaded` in the namespace `dict` (no exception for a missing name).
bool bound_in_dict(PyObject* dict, py::handle name, const py::object& loaded) {
    PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw PythonError{};
    return value != nullptr && value == loaded.ptr();
}
/// The same in this module's namespace, and in that of another module.
bool still_bound(py::handle name, const py::object& loaded) { return bound_in_dict(record->dict, name, loaded); }
bool bound_in(const py::object& module, py::handle name, const py::object& loaded) {
    return bound_in_dict(PyModule_GetDict(module.ptr()), name, loaded);
}
bool table_unchanged(const py::object& table, const py::object* entries) {
    const Names& n = record->names;
    if (!PyDict_CheckExact(table.ptr()) || PyDict_GET_SIZE(table.ptr()) != 4) return false;
    const py::str* letters[] = {&n.letter_I, &n.letter_X, &n.letter_Y, &n.letter_Z};
    for (int i = 0; i < 4; ++i) {
        PyObject* value = PyDict_GetItemWithError(table.ptr(), letters[i]->ptr());
        if (value == nullptr && PyErr_Occurred()) throw PythonError{};
        if (value != entries[i].ptr()) return false;
    }
    return true;
}
}  // namespace

namespace {
/// np.kron, np.eye, sp.kron, sp.identity and functools.reduce are still the functions loaded at import.
bool library_functions_unchanged() {
    for (int i = 0; i < 5; ++i)
        if (!matrix_function(i).is(record->loaded_matrix_functions[i])) return false;
    return true;
}
}  // namespace

// ----- the registry of fast paths ---------------------------------------------------------------------
// Every fast path asks one of the functions below, once per call, whether what it stands in for is still
// what was loaded at import; all of them answer no while the literal algorithm is forced
// (tolva.core.wrappers.fast_paths.force_literal). What each stands in for:
//  - matrix_names_as_loaded: Observable.to_matrix's kernel (np, sp, the Pauli tables, Term, Term.to_matrix,
//    Term.is_spin, np.kron, np.eye, sp.kron, sp.identity, functools.reduce);
//  - product_names_as_loaded, term_construction_as_loaded: the fused product (Term and its methods,
//    pauli_mult, TermPool and its add_term, Observable.add_term, TNumber, TTerm.__init__);
//  - native_pool: reading and filling pools natively (the native TermPool, Observable.terms, add_term, type,
//    with Term.__deepcopy__ and copy.deepcopy for copies);
//  - plain_observable: Observable.add_term's body without the method call;
//  - constructor_as_loaded: Observable(...) under another argument list (the metaclass's call, __new__,
//    __init__);
//  - pauli_strings_as_loaded: the matrix branch of the constructor on packed terms (build_pauli_string);
//  - decomposition_as_loaded: pauli_decompose computed natively (pauli_decompose and its code);
//  - zero_test_as_loaded: the constructor's np.allclose(coeff, 0.0) on plain numbers (np, np.allclose);
//  - diag_test_as_loaded: get_diag_term's is_diag on packed terms (Term.is_diag);
//  - term_shift_as_loaded: shift_qbits on packed terms (Term.shift_qbits);
//  - conj_as_loaded: conj and dag on packed terms (np and np.conj);
//  - tensor_names_as_loaded: the tensor product on packed terms (_isclose, np.isclose, Number,
//    itertools.product);
//  - closeness_as_loaded: pool equality's closeness test on plain coefficients (term_utils._all_close and
//    its code, term_utils's np and _NUMBER_TYPES, np.array, np.isclose, np.geterr, and numpy's error state);
//  - holder_as_loaded: TNumber.get_value, under the `coeff` property;
//  - stored_term_reads_plain: add_term's reads of a plain Observable and of Terms read once for a run of
//    additions (the Observable's and Term's fields, Term.coeff, the C++ holder's get_value);
//  - term_method_as_loaded, is_loaded_record_init, record_construction_as_loaded: Term's constructor,
//    validity check and deep copy without their Python-level calls;
//  - loaded_deepcopy: copy.deepcopy without its Python frame;
//  - bytes_reading_as_loaded: Observable.from_bytes decoding natively (deserialize, the records' read,
//    validate, thrift_spec and initialisers, Observable.from_thrift, Term.from_thrift, TNumber.from_thrift
//    and get_value, TermPool.from_terms, with the classes TObs, TTerm, TNumber, Term, TermPool and
//    Observable, and no __setattr__ or __instancecheck__ that the literal steps would run;
//  - bytes_writing_as_loaded: serialize(observable) in dill's reducer encoding natively (serialize, the
//    records' write and thrift_spec, the Complex record's initialiser, the C++ holder's fields, plain
//    fields on Observable and Term).

bool literal_forced() { return record->switch_api != nullptr && record->switch_api->literal_only; }

bool matrix_names_as_loaded() {
    const Names& n = record->names;
    return !literal_forced() && term_fields_plain() && still_bound(n.np, record->loaded_np) && still_bound(n.sp, record->loaded_sp) &&
           still_bound(n._PAULI_MATS, record->loaded_mats) && still_bound(n._PAULI_MATS_SP, record->loaded_mats_sp) &&
           still_bound(n.Term, record->loaded_term) && table_unchanged(record->loaded_mats, record->loaded_entries) &&
           table_unchanged(record->loaded_mats_sp, record->loaded_entries + 4) &&
           class_member(record->loaded_term, n.to_matrix).ptr() == record->loaded_term_to_matrix.ptr() &&
           class_member(record->loaded_term, n.is_spin).ptr() == record->loaded_term_is_spin.ptr() &&
           still_bound(n.functools, record->loaded_functools) && library_functions_unchanged();
}

bool product_names_as_loaded(py::handle new_obs) {
    const Names& n = record->names;
    if (literal_forced() || !term_fields_plain() || !still_bound(n.Term, record->loaded_term) || !still_bound(n.pauli_mult, record->loaded_pauli_mult) ||
        !still_bound(n.TermPool, record->loaded_pool) ||
        Py_TYPE(new_obs.ptr()) != reinterpret_cast<PyTypeObject*>(record->loaded_observable.ptr()))
        return false;
    py::object pool = optional_attr(new_obs, n._term_pool);
    if (!pool || Py_TYPE(pool.ptr()) != reinterpret_cast<PyTypeObject*>(record->loaded_pool.ptr())) return false;
    for (size_t i = 0; i < record->loaded_members.size(); ++i) {
        auto& [cls, name] = record->loaded_members[i];
        if (class_member(cls, name).ptr() != record->loaded_member_values[i].ptr()) return false;
    }
    return true;
}

namespace {
/// True when reading `fields` of an instance of `cls` is a plain instance read: the generic attribute
/// lookup, and no class of its MRO has an attribute of those names.
bool fields_plain(const py::object& cls_object, std::initializer_list<const py::str*> fields) {
    auto* cls = reinterpret_cast<PyTypeObject*>(cls_object.ptr());
    if (cls->tp_getattro != PyObject_GenericGetAttr || cls->tp_mro == nullptr) return false;
    py::object mro = borrow(cls->tp_mro);  // held, as in type_member
    for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(mro.ptr()); ++i)  // the last one is object
        for (const py::str* field : fields)
            if (class_member(PyTuple_GET_ITEM(mro.ptr(), i), *field)) return false;
    return true;
}

/// True when `holder` is of the TNumber class bound at import and `holder.get_value`, by the generic lookup
/// (an instance attribute would be its answer), is the loaded get_value bound to it.
bool plain_holder(py::handle holder) {
    PyTypeObject* type = Py_TYPE(holder.ptr());
    if (type != reinterpret_cast<PyTypeObject*>(record->loaded_number.ptr()) || type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    py::object bound = generic_field(holder.ptr(), record->names.get_value.ptr());
    if (!bound) return false;
    if (record->holder_get_value != nullptr)  // the C++ holder's C method
        return PyCFunction_Check(bound.ptr()) && PyCFunction_GetSelf(bound.ptr()) == holder.ptr() &&
               PyCFunction_GetFunction(bound.ptr()) == record->holder_get_value;
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == holder.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == record->loaded_get_value.ptr();
}
}  // namespace

bool term_fields_plain() {
    const Names& n = record->names;
    return fields_plain(record->loaded_term, {&n._coeff, &n.op, &n.qbits});
}

bool made_term_reads_plain() {
    const Names& n = record->names;
    return !literal_forced() && record->loaded_get_value &&
           type_member(record->loaded_number, n.get_value).ptr() == record->loaded_get_value.ptr() &&
           fields_plain(record->loaded_term, {&n._coeff, &n.op, &n.qbits, &n._do_validity_check});
}

bool stored_term_reads_plain() {
    const Names& n = record->names;
    // get_value a C method of the C++ holder: calling it runs no Python code.
    if (literal_forced() || !record->native_holder || !record->loaded_get_value ||
        Py_TYPE(record->loaded_get_value.ptr()) != &PyMethodDescr_Type ||
        type_member(record->loaded_number, n.get_value).ptr() != record->loaded_get_value.ptr() || !term_fields_plain() ||
        !fields_plain(record->loaded_observable, {&n.nbqbits, &n._ising, &n._term_pool}))
        return false;
    for (size_t i = 0; i < record->loaded_members.size(); ++i) {
        auto& [cls, name] = record->loaded_members[i];
        if (cls.ptr() == record->loaded_term.ptr() && name.ptr() == n.coeff.ptr())
            return class_member(cls, name).ptr() == record->loaded_member_values[i].ptr();
    }
    return false;
}

py::object generic_field(PyObject* obj, PyObject* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj, name, &value) < 0) PyErr_Clear();
#else
    const int collecting = PyGC_Disable();  // a miss makes an exception object
    value = PyObject_GetAttr(obj, name);
    if (value == nullptr) PyErr_Clear();
    if (collecting) PyGC_Enable();
#endif
    return py::reinterpret_steal<py::object>(value);
}

bool read_term_fields(PyObject* term, TermFields& fields) {
    const Names& n = record->names;
    // No class of the MRO has these names (term_fields_plain): each answer is the Term's own value, which
    // the Term holds, so the pointers stay valid while no code runs.
    const auto field = [&](const py::str& name) { return generic_field(term, name.ptr()).ptr(); };
    fields.coeff = field(n._coeff), fields.op = field(n.op), fields.qbits = field(n.qbits);
    fields.check = field(n._do_validity_check);
    return true;
}

namespace {
/// What the loaded get_value (the C++ holder's C method, stored_term_reads_plain) gives for `holder`, a
/// TNumber of the loaded class: its held value, which the holder keeps (borrowed). Null while unset.
PyObject* held_member(PyObject* holder) {
    // The method's own C function, called as its METH_NOARGS convention has it (no argument object).
    PyObject* value = record->holder_get_value(holder, nullptr);
    if (value == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    py::object owned = steal(value);
    return owned.ptr();  // the holder's reference stays
}


/// Requests what one field's object holds apart: a list's items, a str's characters, a holder's value.
void warm_field(PyObject* value, PyTypeObject* holder_type) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyList_Type) {
        __builtin_prefetch(PySequence_Fast_ITEMS(value));  // a hint: null for an empty list is harmless
    } else if (type == &PyUnicode_Type) {
        // A short str's characters lie within a line or two of its start: hints only, nothing read.
        __builtin_prefetch(value);
        __builtin_prefetch(reinterpret_cast<const char*>(value) + 64);
    } else if (type == holder_type && record->native_holder_read) {
        __builtin_prefetch(value);
    }
}
}  // namespace

void warm_term(PyObject* term) { __builtin_prefetch(term); }

void warm_stage(PyObject* term, unsigned stage) {
    if (stage == 0) __builtin_prefetch(term);
}

void warm_fields(const TermFields& fields) {
    PyTypeObject* holder_type = reinterpret_cast<PyTypeObject*>(record->loaded_number.ptr());
    for (PyObject* value : {fields.coeff, fields.op, fields.qbits})
        if (value != nullptr) warm_field(value, holder_type);
}

PyObject* plain_holder_held(py::handle holder) {
    if (!record->native_holder_read || !plain_holder(holder)) return nullptr;
    return held_member(holder.ptr());
}

py::object plain_holder_value(py::handle holder) {
    // An instance attribute `get_value` would be what the property calls.
    if (!plain_holder(holder)) return py::object();
    PyObject* self = holder.ptr();
    py::object value = steal(PyObject_Vectorcall(record->loaded_get_value.ptr(), &self, 1, nullptr));
    if (!value) PyErr_Clear();  // the literal steps raise it where they do
    return value;
}

bool holder_as_loaded(py::handle holder) {
    if (literal_forced() || !record->loaded_get_value || !plain_holder(holder)) return false;
    return type_member(record->loaded_number, record->names.get_value).ptr() == record->loaded_get_value.ptr();
}

bool is_loaded_record_init(py::handle function) {
    return !literal_forced() && function && function.ptr() == record->loaded_record_init.ptr() && record->loaded_record_init_code &&
           PyFunction_GET_CODE(function.ptr()) == record->loaded_record_init_code.ptr();
}

namespace {
/// True when calling `cls` is type.__call__ with object's __new__, and storing `fields` on its instances
/// is a plain instance store: no __setattr__ and no class attribute of those names on its MRO.
bool plain_construction(PyTypeObject* cls, std::initializer_list<const py::str*> fields) {
    if (Py_TYPE(cls) != &PyType_Type || cls->tp_new != PyBaseObject_Type.tp_new ||
        cls->tp_setattro != PyObject_GenericSetAttr || cls->tp_mro == nullptr)
        return false;
    py::object mro = borrow(cls->tp_mro);  // held, as in type_member
    for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(mro.ptr()); ++i)  // the last one is object
        for (const py::str* field : fields)
            if (class_member(PyTuple_GET_ITEM(mro.ptr(), i), *field)) return false;
    return true;
}
}  // namespace

bool record_construction_as_loaded() {
    const Names& n = record->names;
    auto* base = reinterpret_cast<PyTypeObject*>(record->loaded_record.ptr());
    return still_bound(n.TTerm, record->loaded_record) && is_loaded_record_init(class_member(reinterpret_cast<PyObject*>(base), n.__init__)) &&
           plain_construction(base, {&n._coeff, &n.op, &n.qbits});
}

bool term_construction_as_loaded() {
    const Names& n = record->names;
    if (literal_forced() || !still_bound(n.Term, record->loaded_term) || !still_bound(n.TNumber, record->loaded_number)) return false;
    auto* term = reinterpret_cast<PyTypeObject*>(record->loaded_term.ptr());
    auto* base = reinterpret_cast<PyTypeObject*>(record->loaded_record.ptr());
    if (PyTuple_GET_SIZE(term->tp_mro) != 3 || PyTuple_GET_ITEM(term->tp_mro, 1) != record->loaded_record.ptr() ||
        !is_loaded_record_init(class_member(reinterpret_cast<PyObject*>(base), n.__init__)) ||
        !plain_construction(term, {&n._coeff, &n.op, &n.qbits, &n._do_validity_check}))
        return false;
    for (size_t i = 0; i < record->loaded_members.size(); ++i) {
        auto& [cls, name] = record->loaded_members[i];
        if (cls.ptr() == record->loaded_term.ptr() && class_member(cls, name).ptr() != record->loaded_member_values[i].ptr())
            return false;
    }
    return true;
}

bool term_method_as_loaded(py::handle self, py::handle name) {
    if (literal_forced() || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(record->loaded_term.ptr())) return false;
    for (size_t i = 0; i < record->loaded_members.size(); ++i) {
        auto& [cls, member] = record->loaded_members[i];
        if (cls.ptr() == record->loaded_term.ptr() && member.ptr() == name.ptr())
            return class_member(cls, name).ptr() == record->loaded_member_values[i].ptr();
    }
    return false;
}

const pool_api::Api* bytes_reading_as_loaded(py::handle cls) {
    const Names& n = record->names;
    if (literal_forced() || record->pool_api == nullptr || !record->bytes_records_found ||
        cls.ptr() != record->loaded_observable.ptr())
        return nullptr;
    if (!still_bound(n.Observable, record->loaded_observable) || !still_bound(n.TObs, record->loaded_tobs) ||
        !still_bound(n.TTerm, record->loaded_record) || !still_bound(n.deserialize, record->loaded_deserialize) ||
        !still_bound(n.TermPool, record->loaded_pool))
        return nullptr;
    if (!record->loaded_deserialize_code ||
        PyFunction_GET_CODE(record->loaded_deserialize.ptr()) != record->loaded_deserialize_code.ptr())
        return nullptr;
    for (size_t i = 0; i < record->loaded_bytes_members.size(); ++i) {
        auto& [owner, name] = record->loaded_bytes_members[i];
        if (class_member(owner, name).ptr() != record->loaded_bytes_member_values[i].ptr()) return nullptr;
    }
    // The observable is a TObs record, then an Observable, while its fields are set.
    for (const py::object* cls_ : {&record->loaded_tobs, &record->loaded_observable})
        if (reinterpret_cast<PyTypeObject*>(cls_->ptr())->tp_setattro != PyObject_GenericSetAttr) return nullptr;
    // Term, TNumber and the record initialiser as loaded: what the packed terms' factory stands for.
    return term_construction_as_loaded() ? record->pool_api : nullptr;
}

bool bytes_writing_as_loaded(py::handle observable) {
    const Names& n = record->names;
    if (literal_forced() || !record->bytes_records_found || !record->native_holder ||
        Py_TYPE(observable.ptr()) != reinterpret_cast<PyTypeObject*>(record->loaded_observable.ptr()) ||
        !still_bound(n.serialize, record->loaded_serialize) || !record->loaded_serialize_code ||
        PyFunction_GET_CODE(record->loaded_serialize.ptr()) != record->loaded_serialize_code.ptr())
        return false;
    for (size_t i = 0; i < record->loaded_writing_members.size(); ++i) {
        auto& [owner, name] = record->loaded_writing_members[i];
        if (class_member(owner, name).ptr() != record->loaded_writing_member_values[i].ptr()) return false;
    }
    // Reading the record's fields (and its terms') runs no code: plain attribute lookups.
    return term_fields_plain() && fields_plain(record->loaded_observable, {&n.nbqbits, &n._terms, &n._constant_coeff, &n._ising});
}

const pool_api::Api* native_pool(py::handle obs) {
    const Names& n = record->names;
    if (record->pool_api == nullptr || !plain_observable(obs) ||
        class_member(record->loaded_observable, n.terms).ptr() != record->loaded_terms.ptr())
        return nullptr;
    for (size_t i = 0; i < record->loaded_members.size(); ++i) {  // add_term, set_terms
        auto& [cls, name] = record->loaded_members[i];
        if (cls.ptr() == record->loaded_observable.ptr() && class_member(cls, name).ptr() != record->loaded_member_values[i].ptr())
            return nullptr;
    }
    return record->pool_api;
}

bool conj_as_loaded() {
    const Names& n = record->names;
    return !literal_forced() && still_bound(n.np, record->loaded_np) &&
           get_attr(record->loaded_np, n.conj).is(record->loaded_conj);
}

bool tensor_names_as_loaded() {
    const Names& n = record->names;
    return !literal_forced() && still_bound(n._isclose, record->loaded_isclose) && still_bound(n.np, record->loaded_np) &&
           get_attr(record->loaded_np, n.isclose).is(record->loaded_np_isclose) &&
           still_bound(n.Number, record->loaded_number_abc) && still_bound(n.itertools, record->loaded_itertools) &&
           get_attr(record->loaded_itertools, n.product).is(record->loaded_itertools_product);
}

bool closeness_as_loaded() {
    const Names& n = record->names;
    const auto names_as_loaded = [&] {
        const py::object& helpers = record->loaded_helpers;
        return !literal_forced() && record->loaded_all_close_code && bound_in(helpers, n._all_close, record->loaded_all_close) &&
               PyFunction_GET_CODE(record->loaded_all_close.ptr()) == record->loaded_all_close_code.ptr() &&
               bound_in(helpers, n._NUMBER_TYPES, record->loaded_number_types) && bound_in(helpers, n.np, record->loaded_np) &&
               get_attr(record->loaded_np, n.array).is(record->loaded_np_array) &&
               get_attr(record->loaded_np, n.isclose).is(record->loaded_np_isclose) &&
               get_attr(record->loaded_np, n.geterr).is(record->loaded_np_geterr);
    };
    if (!names_as_loaded()) return false;
    // numpy reports an underflow in isclose's arithmetic only under an error state other than its default.
    // geterr is Python code: it may have changed any of the names, which are looked at again.
    return underflow_ignored(record->loaded_np_geterr) && names_as_loaded();
}

bool pauli_strings_as_loaded() {
    return !literal_forced() && still_bound(record->names.build_pauli_string, record->loaded_build_pauli_string);
}

bool decomposition_as_loaded() {
    const py::object& f = record->loaded_pauli_decompose;
    return !literal_forced() && record->loaded_pauli_decompose_code && still_bound(record->names.pauli_decompose, f) &&
           PyFunction_GET_CODE(f.ptr()) == record->loaded_pauli_decompose_code.ptr();
}

bool diag_test_as_loaded() {
    return !literal_forced() && record->loaded_is_diag &&
           class_member(record->loaded_term, record->names.is_diag).ptr() == record->loaded_is_diag.ptr();
}

bool term_shift_as_loaded() {
    return !literal_forced() && record->loaded_shift_qbits &&
           class_member(record->loaded_term, record->names.shift_qbits).ptr() == record->loaded_shift_qbits.ptr();
}

bool zero_test_as_loaded() {
    return !literal_forced() && still_bound(record->names.np, record->loaded_np) &&
           get_attr(record->loaded_np, record->names.allclose).ptr() == record->loaded_allclose.ptr();
}

bool constructor_as_loaded() {
    const Names& n = record->names;
    if (literal_forced() || record->loaded_observable_call == nullptr || !still_bound(n.Observable, record->loaded_observable))
        return false;
    auto* cls = reinterpret_cast<PyTypeObject*>(record->loaded_observable.ptr());
    return Py_TYPE(cls)->tp_call == record->loaded_observable_call && cls->tp_new == record->loaded_observable_new &&
           class_member(record->loaded_observable, n.__init__).ptr() == record->loaded_observable_init.ptr();
}

bool plain_observable(py::handle obs) {
    const Names& n = record->names;
    if (literal_forced() || Py_TYPE(obs.ptr()) != reinterpret_cast<PyTypeObject*>(record->loaded_observable.ptr())) return false;
    if (class_member(record->loaded_observable, n.add_term).ptr() != record->loaded_add_term.ptr() ||
        class_member(record->loaded_observable, n.type).ptr() != record->loaded_kind.ptr())
        return false;
    py::object pool = optional_attr(obs, n._term_pool);
    return pool && Py_TYPE(pool.ptr()) == reinterpret_cast<PyTypeObject*>(record->loaded_pool.ptr());
}

PyTypeObject* loaded_float64_type() { return reinterpret_cast<PyTypeObject*>(record->loaded_float64.ptr()); }
PyTypeObject* loaded_complex128_type() { return reinterpret_cast<PyTypeObject*>(record->loaded_complex128.ptr()); }
PyTypeObject* loaded_term_type() { return reinterpret_cast<PyTypeObject*>(record->loaded_term.ptr()); }
PyTypeObject* loaded_element_type() {
    // Only a class nobody can change: the pure-Python fallback's elements take the literal paths.
    auto* type = reinterpret_cast<PyTypeObject*>(record->loaded_element.ptr());
    return PyType_Check(record->loaded_element.ptr()) && PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) ? type
                                                                                                         : nullptr;
}
py::handle loaded_number_class() { return record->loaded_number; }
PyTypeObject* loaded_record_type() { return reinterpret_cast<PyTypeObject*>(record->loaded_record.ptr()); }
PyObject* module_dict() { return record->dict; }
py::handle module_name() { return record->name; }
PyTypeObject* function_type() { return reinterpret_cast<PyTypeObject*>(record->function_type.ptr()); }
bool assertions_enabled() { return record->assertions; }
py::handle loaded_deepcopy() { return literal_forced() ? py::handle() : py::handle(record->loaded_deepcopy); }

py::object global(py::handle name) {
    PyObject* value = PyDict_GetItemWithError(record->dict, name.ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw PythonError{};
    }
    return borrow(value);
}

py::object call_kw(py::handle f, std::initializer_list<py::handle> positional,
                   std::initializer_list<py::handle> keyword_values, py::handle kwnames) {
    PyObject* stack[12];
    size_t i = 1;
    for (py::handle h : positional) stack[i++] = h.ptr();
    for (py::handle h : keyword_values) stack[i++] = h.ptr();
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames.ptr()));
}

}  // namespace tolva

PyMODINIT_FUNC PyInit_observable(void) { return PyModuleDef_Init(&tolva::observable_def); }
