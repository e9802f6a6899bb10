// tolva/core/wrappers/observable/serialization.cpp: conversion between the live classes and the Thrift
// records they derive from, and the dill reducers.
//
// Observable.from_bytes reads the bytes natively when everything the literal reading goes through is as
// loaded (bytes_reading_as_loaded): the record is decoded in C++ (thrift_binary.hpp) and its terms go to
// the new pool as packed entries, in order, so no Term exists until somebody reaches for one. The reader
// takes only what that literal reading (deserialize, then from_thrift) would turn into exactly those
// entries; for anything else it answers before any object is made, and the literal reading runs, with its
// own result or error. dill's reducer writes the bytes of the observable that to_thrift has just filled
// natively too, byte for byte what serialize writes, while the writing's names are as loaded and every
// value is one it models (bytes_writing_as_loaded); to_thrift itself, with what it leaves on the
// observable, runs as it is.
#include "members.hpp"
#include "pool_api.hpp"
#include "thrift_binary.hpp"

namespace tolva {

namespace {

py::object plain_number(const coefficients::Num& value) {
    using coefficients::Num;
    if (value.kind == Num::Int) return steal(PyLong_FromLongLong(value.i));
    if (value.kind == Num::Float) return steal(PyFloat_FromDouble(value.re));
    return steal(PyComplex_FromDoubles(value.re, value.im));
}

/// Observable.from_bytes(data) for the loaded Observable `cls`, natively; false, with nothing done, when
/// the literal reading must run. The steps are from_thrift's on the decoded record: TObs(), its nbqbits,
/// the class, a TermPool() of the terms in order, `constant_coeff += constant`, the transport fields reset.
bool native_from_bytes(py::handle cls, py::handle data, py::object& result) {
    const pool_api::Api* api = bytes_reading_as_loaded(cls);
    if (api == nullptr || !PyBytes_CheckExact(data.ptr())) return false;
    thrift_binary::DecodedObservable<pool_api::Letter> decoded;
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
    if (!thrift_binary::read_observable(bytes, size_t(PyBytes_GET_SIZE(data.ptr())), decoded)) return false;

    const Names& n = names();
    py::object observable = call(global(n.TObs));
    set_attr(observable, n.nbqbits, steal(PyLong_FromLong(decoded.nbqbits)));
    set_attr(observable, n.__class__, cls);
    py::object pool = call(global(n.TermPool));
    if (api->reserve(pool.ptr(), decoded.terms.size(), decoded.letters.size()) != 0) throw PythonError{};
    for (const thrift_binary::DecodedTerm& t : decoded.terms)
        if (api->add_packed(pool.ptr(), make_loaded_term, t.value, decoded.letters.data() + t.first, t.count) != 0)
            throw PythonError{};
    set_attr(observable, n._term_pool, pool);
    set_attr(observable, n.constant_coeff, iadd(get_attr(observable, n.constant_coeff), plain_number(decoded.constant)));
    set_attr(observable, n._terms, none());
    set_attr(observable, n._constant_coeff, none());
    result = std::move(observable);
    return true;
}

/// The bytes of `serialize(record)`: its result unpacked into exactly two values, the first kept.
py::object serialized_bytes(py::handle record) { return unpack_pair(call(global(names().serialize), record)).first; }

/// The value of a coefficient holder when the writing models it: an int that fits 64 bits, a float or a
/// complex, held by a holder of the loaded class (whose fields give just that).
bool holder_number(py::handle holder, coefficients::Num& out) {
    using coefficients::Num;
    if (!holder_as_loaded(holder)) return false;
    py::object value = call_method(holder, names().get_value);
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) {
        out = {Num::Float, 0, PyFloat_AS_DOUBLE(v), 0.0};
    } else if (PyComplex_CheckExact(v)) {
        out = {Num::Complex, 0, PyComplex_RealAsDouble(v), PyComplex_ImagAsDouble(v)};
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out = {Num::Int, i, 0.0, 0.0};
    } else {
        return false;
    }
    return true;
}

/// An exact int in the range of i32, as the binary protocol writes it.
bool i32_value(PyObject* v, int32_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || i < INT32_MIN || i > INT32_MAX) return false;
    out = int32_t(i);
    return true;
}

/// The first element of `serialize(observable)` for an observable that to_thrift has just filled, encoded
/// here: the fields the writer reads, in its order, each as it writes it. False, with nothing written,
/// when the literal serialize must run (a coefficient that is not a plain int, float or complex, a term or
/// holder of another class, an Ising part, anything the writer would refuse).
bool native_observable_bytes(py::handle observable, py::object& data) {
    namespace tb = thrift_binary;
    if (!bytes_writing_as_loaded(observable)) return false;
    const Names& n = names();
    int32_t nbqbits;
    py::object terms = get_attr(observable, n._terms), constant = get_attr(observable, n._constant_coeff);
    coefficients::Num constant_value;
    if (!i32_value(get_attr(observable, n.nbqbits).ptr(), nbqbits) || !PyList_CheckExact(terms.ptr()) ||
        !is_none(get_attr(observable, n._ising)) || !holder_number(constant, constant_value))
        return false;
    const Py_ssize_t count = PyList_GET_SIZE(terms.ptr());
    if (count > INT32_MAX) return false;
    PyTypeObject* term_type = loaded_term_type();
    std::vector<unsigned char> out;
    tb::Writer w(out);
    w.field(tb::kI32, 1);
    w.i32(nbqbits);
    w.field(tb::kList, 2);
    w.list(tb::kStruct, int32_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyList_GET_SIZE(terms.ptr()) != count) return false;
        py::object term = borrow(PyList_GET_ITEM(terms.ptr(), i));
        if (Py_TYPE(term.ptr()) != term_type) return false;
        coefficients::Num value;
        py::object op = get_attr(term, n.op), qbits = get_attr(term, n.qbits);
        if (!holder_number(get_attr(term, n._coeff), value) || !PyUnicode_CheckExact(op.ptr()) ||
            !PyList_CheckExact(qbits.ptr()))
            return false;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(op.ptr(), &size);
        if (text == nullptr) {  // a lone surrogate: the writer's own error
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t length = PyList_GET_SIZE(qbits.ptr());
        if (size > INT32_MAX || length > INT32_MAX) return false;
        w.field(tb::kStruct, 1);
        tb::write_number(w, value);
        w.field(tb::kString, 2);
        w.text(text, int32_t(size));
        w.field(tb::kList, 3);
        w.list(tb::kI32, int32_t(length));
        for (Py_ssize_t k = 0; k < length; ++k) {
            int32_t q;
            if (!i32_value(PyList_GET_ITEM(qbits.ptr(), k), q)) return false;
            w.i32(q);
        }
        w.stop();
    }
    w.field(tb::kStruct, 3);
    tb::write_number(w, constant_value);
    w.stop();
    data = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size())));
    return true;
}

py::object save_reduce(py::handle serializer, py::handle function_name, py::handle data, py::handle obj) {
    const Names& n = names();
    call_kw(get_attr(serializer, n.save_reduce), {global(function_name), py::make_tuple(data)}, {obj}, n.kw_obj);
    return none();
}

py::object term_from_bytes_fn(Args& a) { return call_method(global(names().Term), names().from_bytes, a[0]); }
py::object observable_from_bytes_fn(Args& a) { return call_method(global(names().Observable), names().from_bytes, a[0]); }

py::object dill_term(Args& a) { return save_reduce(a[0], names()._term_from_bytes, serialized_bytes(a[1]), a[1]); }

py::object dill_observable(Args& a) {
    py::object record = call_method(a[1], names().to_thrift);
    py::object data;
    if (!native_observable_bytes(record, data)) data = serialized_bytes(record);
    return save_reduce(a[0], names()._observable_from_bytes, data, a[1]);
}

}  // namespace

py::object term_from_thrift(Args& a) {
    const Names& n = names();
    py::handle tobject = a[1];
    if (assertions_enabled() && !is_instance(tobject, global(n.TTerm))) raise_assertion(nullptr);
    set_attr(tobject, n.__class__, global(n.Term));
    set_attr(tobject, n._coeff, call_method(global(n.TNumber), n.from_thrift, get_attr(tobject, n._coeff)));
    set_attr(tobject, n._do_validity_check, boolean(true));
    return borrow(tobject.ptr());
}

py::object term_from_bytes(Args& a) {
    const Names& n = names();
    py::object term = call(global(n.TTerm));
    call(global(n.deserialize), term, a[1]);
    return call_method(a[0], n.from_thrift, term);
}

py::object observable_get_extension(Args&) { return py::str(".obs"); }

py::object observable_get_base_thrift_class(Args&) { return global(names().TObs); }

py::object observable_from_thrift(Args& a) {
    const Names& n = names();
    py::handle cls = a[0], tobject = a[1];
    if (assertions_enabled() && !is_instance(tobject, global(n.TObs))) raise_assertion(nullptr);
    if (is_instance(tobject, global(n.Observable))) return borrow(tobject.ptr());
    py::object constant = call_method(call_method(global(n.TNumber), n.from_thrift, get_attr(tobject, n._constant_coeff)),
                                      n.get_value);
    py::object terms = get_attr(tobject, n._terms);
    set_attr(tobject, n.__class__, cls);
    if (is_none(terms)) {
        set_attr(tobject, n._term_pool, call(global(n.TermPool)));
        call_method(get_attr(tobject, n._term_pool), n.set_to_none);
    } else {
        py::object term_class = global(n.Term);
        py::list converted;
        for (py::handle record : terms) converted.append(call_method(term_class, n.from_thrift, record));
        set_attr(tobject, n._term_pool, call_method(global(n.TermPool), n.from_terms, converted));
    }
    set_attr(tobject, n.constant_coeff, iadd(get_attr(tobject, n.constant_coeff), constant));
    set_attr(tobject, n._terms, none());
    set_attr(tobject, n._constant_coeff, none());
    py::object ising = get_attr(tobject, n._ising);
    if (truthy(ising)) {
        py::object ising_class = import_attribute("tolva.opt", n.Ising);
        set_attr(tobject, n._ising, call_method(ising_class, n.from_thrift, ising));
        call_method(get_attr(tobject, n._term_pool), n.set_to_none);
    }
    return borrow(tobject.ptr());
}

py::object observable_to_thrift(Args& a) {
    const Names& n = names();
    py::handle self = a[0];
    py::object pool = get_attr(self, n._term_pool);
    if (truthy(call_method(pool, n.is_none))) set_attr(self, n._terms, none());
    else set_attr(self, n._terms, steal(PySequence_List(call_method(pool, n.get_dict).ptr())));
    set_attr(self, n._constant_coeff, call(global(n.TNumber), get_attr(self, n.constant_coeff)));
    return borrow(self.ptr());
}

py::object observable_from_bytes(Args& a) {
    const Names& n = names();
    py::object result;
    if (native_from_bytes(a[0], a[1], result)) return result;
    py::object observable = call(global(n.TObs));
    call(global(n.deserialize), observable, a[1]);
    // Every writer writes the constant: bytes without one are not an observable's.
    if (is_none(get_attr(observable, n._constant_coeff)))
        raise(PyExc_ValueError, "cannot decode Observable: the record has no constant coefficient");
    return call_method(a[0], n.from_thrift, observable);
}

const FunctionSpec& term_from_bytes_function() {
    static const FunctionSpec fdef = function(
        "_term_from_bytes", {Param::annotated("data", "bytes")},
        "Deserialize a term from its bytes.\n\n"
        "A module function wrapping Term.from_bytes, because dill cannot import a method bound to a class\n"
        "before deserializing.",
        term_from_bytes_fn);
    return fdef;
}
const FunctionSpec& dill_term_function() {
    static const FunctionSpec fdef = function("_dill_term", {"serializer", "obj"}, "Serialize term using dill", dill_term);
    return fdef;
}
const FunctionSpec& observable_from_bytes_function() {
    static const FunctionSpec fdef = function(
        "_observable_from_bytes", {Param::annotated("data", "bytes")},
        "Deserialize an observable from its bytes.\n\n"
        "A module function wrapping Observable.from_bytes, because dill cannot import a method bound to a\n"
        "class before deserializing.",
        observable_from_bytes_fn);
    return fdef;
}
const FunctionSpec& dill_observable_function() {
    static const FunctionSpec fdef =
        function("_dill_observable", {"serializer", "obj"}, "Serialize observable using dill", dill_observable);
    return fdef;
}

}  // namespace tolva
