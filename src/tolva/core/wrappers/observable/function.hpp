// tolva/core/wrappers/observable/function.hpp: a native callable that behaves like a Python function,
// and the declarative member tables from which the module's classes are built.
//
// Each class (and the module itself) declares its surface once, as a table of `Member`s in definition
// order: name, kind, parameters with defaults and annotations, docstring and C++ body. `build_class`
// turns a table into a class the way a class statement does (metaclass, `__prepare__`, namespace,
// metaclass call), so the classes stay ordinary Python classes deriving from the Thrift records.
#pragma once

#include "python.hpp"

#include <vector>

namespace tolva {

/// Default values shared by all calls; created once at module exec.
enum class Default : unsigned char { Required, None, True, Zero, ZeroFloat };

struct Param {
    const char* name;
    Default value = Default::Required;
    const char* annotation = nullptr;  // stored as text, like `from __future__ import annotations`
    Param(const char* n) : name(n) {}  // NOLINT: tables read better with bare names
    Param(const char* n, Default d, const char* a = nullptr) : name(n), value(d), annotation(a) {}
    static Param annotated(const char* n, const char* a) { return Param(n, Default::Required, a); }
};

struct FunctionObject;

/// The bound arguments of one call: one value per declared parameter, in declaration order.
class Args {
  public:
    Args(PyObject* const* values, PyObject* kwargs, FunctionObject* fn) : values_(values), kwargs_(kwargs), fn_(fn) {}
    py::handle operator[](size_t i) const { return values_[i]; }
    /// The `**kwargs` dict (a new dict, possibly empty) of a function declared with it.
    py::handle kwargs() const { return kwargs_; }
    /// The class that defines the running method (what zero-argument `super()` uses).
    py::handle defining_class() const;
    /// `super().<name>(**keywords)` inside the running method, `self` being the first argument;
    /// `kwnames` names the keyword values.
    py::object call_super(py::handle name, std::initializer_list<py::handle> keyword_values,
                          py::handle kwnames) const;
    /// The plain function that `super().<name>` finds, or an empty handle when it finds anything else
    /// (or nothing); then `call_super(found, ...)` calls it without looking it up again.
    py::object super_function(py::handle name) const;
    py::object call_super(const py::object& found, py::handle name, std::initializer_list<py::handle> keyword_values,
                          py::handle kwnames) const;

  private:
    PyObject* const* values_;
    PyObject* kwargs_;
    FunctionObject* fn_;
};

using Body = py::object (*)(Args&);

struct FunctionSpec {
    const char* name = nullptr;
    std::vector<Param> params;
    const char* doc = nullptr;
    Body body = nullptr;
    bool var_kwargs = false;                  // a trailing **kwargs parameter
    const char* return_annotation = nullptr;  // text, or none
};

enum class Kind { Method, ClassMethod, StaticMethod, Property, ClassAttribute, Alias };

struct Member {
    Kind kind;
    FunctionSpec fn;      // the method, or the property getter
    FunctionSpec setter;  // property setter (body may be null: read-only)
    const char* alias_of = nullptr;  // Alias: the earlier member whose object is bound again
    long int_value = 0;              // ClassAttribute: an int
};

// Table builders: one line per member in the tables.
Member method(const char* name, std::vector<Param> params, const char* doc, Body body);
Member method_kwargs(const char* name, std::vector<Param> params, const char* doc, Body body);
Member method_returning(const char* name, std::vector<Param> params, const char* ret, const char* doc, Body body);
Member class_method(const char* name, std::vector<Param> params, const char* doc, Body body);
Member static_method(const char* name, std::vector<Param> params, const char* doc, Body body);
Member property(const char* name, const char* doc, Body getter, std::vector<Param> setter_params = {},
                const char* setter_doc = nullptr, Body setter = nullptr);
Member class_attribute(const char* name, long value);
Member alias(const char* name, const char* of);

/// A module-level function: a FunctionSpec with optional return annotation.
FunctionSpec function(const char* name, std::vector<Param> params, const char* doc, Body body,
                      const char* ret = nullptr);

/// Creates the function object for `fdef`, with `qualname` and the module's name as `__module__`.
py::object make_function(const FunctionSpec& fdef, py::handle qualname);

/// Builds a class as a class statement would: `metaclass` may be None (derived from the bases).
py::object build_class(const char* name, py::handle bases, py::handle metaclass, const char* doc,
                       const std::vector<Member>& members);

/// Creates the callable type; called once at module exec (the type lives in the module record).
py::object new_function_type();

}  // namespace tolva
