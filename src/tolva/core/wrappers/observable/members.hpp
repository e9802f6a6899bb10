// tolva/core/wrappers/observable/members.hpp: the tables and bodies each source unit exports.
#pragma once

#include "function.hpp"

namespace tolva {

// terms.cpp
const std::vector<Member>& term_members();
extern const char* const kTermDoc;
/// `Term(coefficient, op, qbits)` for letters X, Y, Z only on distinct qubits, where the constructor
/// would store the fields and find nothing to clean or refuse; only while term_construction_as_loaded().
py::object new_valid_term(py::handle coefficient, py::handle op, py::handle qbits);

// observables.cpp
const std::vector<Member>& observable_members();
extern const char* const kObservableDoc;
const FunctionSpec& isclose_function();
const FunctionSpec& is_ising_type_function();
const FunctionSpec& observable_mult_function();

// serialization.cpp: bodies that the class tables name, and the module functions.
py::object term_from_thrift(Args& a);
py::object term_from_bytes(Args& a);
py::object observable_get_extension(Args& a);
py::object observable_get_base_thrift_class(Args& a);
py::object observable_from_thrift(Args& a);
py::object observable_to_thrift(Args& a);
py::object observable_from_bytes(Args& a);
const FunctionSpec& term_from_bytes_function();
const FunctionSpec& dill_term_function();
const FunctionSpec& observable_from_bytes_function();
const FunctionSpec& dill_observable_function();

}  // namespace tolva
