// tolva/core/wrappers/observable/standalone.hpp: the frame shared by the small standalone extension
// modules (_term_pool, _number): entry points CPython calls, table casts and the module state slot.
#pragma once

#include "python.hpp"

namespace tolva::standalone {

inline py::object intern(const char* text) { return steal(PyUnicode_InternFromString(text)); }

/// The body of a function CPython calls: a C++ exception becomes the Python error it stands for. A body
/// that returns an empty handle with no error set means "no value" (an exhausted iterator).
template <class F>
PyObject* entry(F&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        restore_error();
        return nullptr;
    }
}
template <class F>
int entry_status(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        restore_error();
        return -1;
    }
}

// Casts for the method and slot tables.
template <class F>
PyCFunction method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}
template <class F>
void* slot(F f) {
    return reinterpret_cast<void*>(f);
}

/// The module state proper: a pointer, so the handles of `State` are constructed and destroyed like any
/// C++ object (exec allocates it, m_free deletes it).
template <class State>
struct ModuleSlot {
    State* state;
};

/// m_free: deletes the state (CPython zero-fills the slot, so a module whose exec never ran has none).
template <class State>
void free_state(void* module) {
    auto* slot_ = static_cast<ModuleSlot<State>*>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (slot_ != nullptr) {
        delete slot_->state;
        slot_->state = nullptr;
    }
}

}  // namespace tolva::standalone
