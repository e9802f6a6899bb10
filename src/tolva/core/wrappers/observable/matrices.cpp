// tolva/core/wrappers/observable/matrices.cpp: matrices of observables, built either by the literal
// sum of term matrices or, when the names it stands in for are the ones loaded at import, by the
// bit-mask kernels of pauli_kernels.hpp.
#include "observables.hpp"

namespace tolva {

namespace {

py::object literal_matrix(py::handle self, py::handle terms, bool sparse) {
    const Names& n = names();
    py::object nbqbits = get_attr(self, n.nbqbits);
    py::object size = steal(PyNumber_Power(py::int_(2).ptr(), nbqbits.ptr(), Py_None));
    py::object complex_type = borrow(reinterpret_cast<PyObject*>(&PyComplex_Type));
    py::object mat = sparse ? call_kw(get_attr(global(n.sp), n.identity), {size}, {complex_type}, n.kw_dtype)
                            : call_kw(get_attr(global(n.np), n.eye), {size}, {complex_type}, n.kw_dtype);
    mat = imul(mat, get_attr(self, n.constant_coeff));
    for (py::handle term : terms)
        mat = iadd(mat, call_kw(get_attr(term, n.to_matrix), {nbqbits}, {boolean(sparse)}, n.kw_sparse));
    return mat;
}

}  // namespace

py::object observable_matrix(py::handle self, bool sparse) {
    py::object terms = get_attr(self, names().terms);
    if (is_none(terms))
        raise(PyExc_NotImplementedError, "This feature is not yet implemented for other representations than Pauli chains.");
    return literal_matrix(self, terms, sparse);
}

}  // namespace tolva
