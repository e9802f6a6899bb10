// tolva/core/wrappers/observable/pool_api.hpp: what the term pool module (_term_pool) offers the observable
// module's fast paths in C++, through a capsule: terms added and read as plain C++ data, with no Python
// object per term. Both modules are built from these headers, so C++ types and pybind11 handles cross.
#pragma once

#include "coefficients.hpp"

#include <pybind11/pytypes.h>

#include <cstdint>
#include <vector>

namespace tolva::pool_api {

/// The capsule's name: the attribute `_native_api` of tolva.core.wrappers._term_pool.
constexpr const char* kCapsuleName = "tolva.core.wrappers._term_pool._native_api";

/// Makes the Term a packed entry stands for, from its coefficient, letters and qubit list: a new reference,
/// or null with a Python error set.
using TermFactory = PyObject* (*)(PyObject* coeff, PyObject* op, PyObject* qbits);

/// One letter of a term, in the term's own order: its qubit and its code point ('X', 'Y', 'Z').
struct Letter {
    int64_t qubit;
    uint32_t letter;
};

/// One live entry of a pool, copied out: packed (a value and letters[first, first + count) of the
/// reader's arena) or the stored term itself, with the coefficient it is still to be given when it has one
/// (`pending`: what its `coeff` stands for).
struct ReadEntry {
    bool packed = false;
    coefficients::Num value;
    uint32_t first = 0, count = 0;
    pybind11::object term, pending;
};

struct Api {
    /// The native TermPool class: the functions below take its exact instances only.
    PyTypeObject* pool_type;
    /// pool.add_term(Term(value, letters, qubits)) for a Term nobody else holds, with letters X, Y, Z on
    /// distinct qubits, made by `factory` only when somebody reaches for it. 0, or -1 with an error set.
    int (*add_packed)(PyObject* pool, TermFactory factory, const coefficients::Num& value, const Letter* letters,
                      size_t count);
    /// Copies out the live entries in pool order, running no Python code: 0, or -1 with an error set.
    int (*read)(PyObject* pool, std::vector<ReadEntry>& entries, std::vector<Letter>& letters);
    /// How many entries are packed (for the tests of the module: they see whether work stayed native).
    size_t (*packed_count)(PyObject* pool);
};

}  // namespace tolva::pool_api
