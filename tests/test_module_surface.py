"""The module's public surface as users see it: names, order, signatures, kinds, docstrings."""
import inspect
import pickle
import types

import pytest

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers.observable import Observable, Term

MODULE_NAMES = [
    "copy", "itertools", "functools", "Number", "dill", "np", "sp", "TObs", "TTerm", "serialize",
    "deserialize", "BaseArithmetic", "Variable", "heaviside", "build_pauli_string", "pauli_decompose",
    "pauli_mult", "_X", "_Y", "_Z", "TNumber", "hash_term", "term_equality", "TermPool",
    "MetaAbstractThriftSerializer", "_PAULI_MATS", "_PAULI_MATS_SP", "_isclose", "_is_ising_type", "Term",
    "Observable", "_observable_mult", "_term_from_bytes", "_dill_term", "_observable_from_bytes",
    "_dill_observable", "__test__",
]
MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

# (member, kind, signature as inspect shows it, has a docstring)
TERM_MEMBERS = [
    ("__init__", "method", "(self, coefficient, pauli_op, qbits, do_validity_check=True)", False),
    ("__deepcopy__", "method", "(self, memo=None)", False),
    ("_check_term_validity", "method", "(self)", True),
    ("from_thrift", "classmethod", "(cls, tobject)", True),
    ("from_bytes", "classmethod", "(cls, data: 'bytes')", True),
    ("__hash__", "method", "(self)", True),
    ("coeff", "property", "(self, some_value)", True),
    ("is_diag", "method", "(self)", True),
    ("clean_up", "method", "(self)", True),
    ("commute", "method", "(self, term2)", True),
    ("is_constant", "method", "(self)", True),
    ("is_spin", "method", "(self)", True),
    ("compare_operators", "method", "(self, term2)", True),
    ("to_matrix", "method", "(self, nbqbits, sparse: 'bool' = True)", True),
    ("__mul__", "method", "(self, term2)", False),
    ("__eq__", "method", "(self, term)", False),
    ("shift_qbits", "method", "(self, offset)", True),
]

OBSERVABLE_MEMBERS = [
    ("precedence", "attribute", None, False),
    ("__init__", "method", "(self, nqbits, matrix=None, pauli_terms=None, ising=None, constant_coeff=0.0)", False),
    ("type", "property", None, True),
    ("__repr__", "method", "(self)", False),
    ("terms", "property", "(self, value)", True),
    ("set_terms", "method", "(self, new_terms)", True),
    ("_get_extension", "classmethod", "(cls)", True),
    ("_get_base_thrift_class", "classmethod", "(cls)", True),
    ("from_thrift", "classmethod", "(cls, tobject)", True),
    ("to_thrift", "method", "(self) -> 'TObs'", True),
    ("from_bytes", "classmethod", "(cls, data: 'bytes')", True),
    ("constant_coeff", "property", "(self, some_value)", True),
    ("ising", "property", "(self, ising)", True),
    ("add_term", "method", "(self, term)", True),
    ("get_diag_term", "method", "(self)", True),
    ("to_matrix", "method", "(self, sparse: 'bool' = True)", True),
    ("__call__", "method", "(self, **kwargs)", False),
    ("get_variables", "method", "(self)", True),
    ("__add__", "method", "(self, other)", False),
    ("__radd__", "method", "(self, other)", False),
    ("__iadd__", "method", "(self, other)", False),
    ("__sub__", "method", "(self, other)", False),
    ("__rsub__", "method", "(self, other)", False),
    ("__isub__", "method", "(self, other)", False),
    ("__neg__", "method", "(self)", False),
    ("__mul__", "method", "(self, other)", False),
    ("__rmul__", "method", "(self, other)", False),
    ("__truediv__", "method", "(self, num_val)", False),
    ("__itruediv__", "method", "(self, num_val)", False),
    ("__str__", "method", "(self)", False),
    ("__eq__", "method", "(self, other)", False),
    ("sigma_x", "staticmethod", "(index, nbqbits=0)", True),
    ("sigma_y", "staticmethod", "(index, nbqbits=0)", True),
    ("sigma_z", "staticmethod", "(index, nbqbits=0)", True),
    ("x", "staticmethod", "(index, nbqbits=0)", True),
    ("y", "staticmethod", "(index, nbqbits=0)", True),
    ("z", "staticmethod", "(index, nbqbits=0)", True),
    ("_sigma", "staticmethod", "(pauli, index, nbqbits)", True),
    ("conj", "method", "(self)", True),
    ("transpose", "method", "(self)", True),
    ("dag", "method", "(self)", True),
    ("__xor__", "method", "(self, obs)", True),
    ("__or__", "method", "(self, obs)", True),
    ("shift_qbits", "method", "(self, offset)", True),
    ("as_pulse", "method", "(self, width, pulse_shape=None, t_var=None)", True),
]

MODULE_FUNCTIONS = [
    ("_isclose", "(first, second)"),
    ("_is_ising_type", "(ising) -> 'bool'"),
    ("_observable_mult", "(obs1, obs2)"),
    ("_term_from_bytes", "(data: 'bytes')"),
    ("_dill_term", "(serializer, obj)"),
    ("_observable_from_bytes", "(data: 'bytes')"),
    ("_dill_observable", "(serializer, obj)"),
]


def test_namespace_holds_exactly_the_names_in_order():
    assert [k for k in vars(mod) if k not in MODULE_ATTRIBUTES] == MODULE_NAMES
    assert mod.__test__ == {}
    assert mod.__doc__ and "\n\n" in mod.__doc__


def kind_of(raw):
    for kind, cls in (("classmethod", classmethod), ("staticmethod", staticmethod), ("property", property)):
        if isinstance(raw, cls):
            return kind
    return "method" if callable(raw) else "attribute"


def function_of(raw):
    if isinstance(raw, property):
        return raw.fset or raw.fget
    return getattr(raw, "__func__", raw)


@pytest.mark.parametrize("cls, table", [(Term, TERM_MEMBERS), (Observable, OBSERVABLE_MEMBERS)],
                         ids=["Term", "Observable"])
def test_class_members_in_order_with_signatures(cls, table):
    names = [row[0] for row in table]
    assert [k for k in vars(cls) if k in names] == names
    for name, kind, signature, has_doc in table:
        raw = vars(cls)[name]
        assert kind_of(raw) == kind, name
        if signature is not None:
            fn = function_of(raw)
            assert str(inspect.signature(fn)) == signature, name
            assert fn.__qualname__ == f"{cls.__name__}.{name if name not in 'xyz' else 'sigma_' + name}"
            assert fn.__module__ == "tolva.core.wrappers.observable"
        doc = raw.__doc__ if isinstance(raw, property) else getattr(function_of(raw), "__doc__", None)
        if kind != "attribute":
            assert bool(doc) == has_doc, name


@pytest.mark.parametrize("name, signature", MODULE_FUNCTIONS)
def test_module_functions(name, signature):
    fn = getattr(mod, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == fn.__name__ == name
    assert fn.__doc__


def test_class_facts():
    assert Term.__bases__ == (mod.TTerm,) and Observable.__bases__ == (mod.TObs,)
    assert type(Observable) is mod.MetaAbstractThriftSerializer
    assert Term.__module__ == Observable.__module__ == "tolva.core.wrappers.observable"
    assert Term.__doc__ and Observable.__doc__
    assert Observable.precedence == 1
    for alias in "xyz":
        assert Observable.__dict__[alias] is Observable.__dict__["sigma_" + alias]
        assert getattr(Observable, alias) is getattr(Observable, "sigma_" + alias)
    assert Observable.__hash__ is None
    assert Observable.sigma_y.__defaults__ == (0,)
    assert Observable.__init__.__defaults__ == (None, None, None, 0.0)
    assert Term.__init__.__defaults__ == Term.to_matrix.__defaults__ == Observable.to_matrix.__defaults__ == (True,)
    assert Term.__deepcopy__.__defaults__ == (None,)
    assert Observable.as_pulse.__defaults__ == (None, None)
    assert Observable.to_thrift.__annotations__ == {"return": "TObs"}
    assert Term.from_bytes.__annotations__ == {"data": "bytes"}
    assert Term.__init__.__kwdefaults__ is None
    # Defaults are shared objects created once.
    assert Observable.__init__.__defaults__[3] is Observable.__init__.__defaults__[3]


def test_functions_behave_like_python_functions():
    init = Term.__init__
    assert init.__get__(None, Term) is init
    t = Term(1.0, "X", [0])
    bound = t.is_diag
    assert isinstance(bound, types.MethodType) and bound.__self__ is t and bound() is False
    assert "<function Term.is_diag at" in repr(Term.is_diag)
    assert isinstance(Observable.__dict__["from_bytes"].__get__(None, Observable), types.MethodType)
    # Pickled by reference: the very same object comes back.
    for fn in (Term.is_diag, Observable.__init__, mod._isclose, Observable.sigma_x):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    # Arbitrary attributes, like Python functions.
    mod._observable_mult.note = "kept"
    assert mod._observable_mult.__dict__ == {"note": "kept"}
    del mod._observable_mult.note
    with pytest.raises(TypeError):
        type(init)()


def test_reassigned_defaults_change_later_calls():
    f = Observable.sigma_x
    saved = f.__defaults__
    try:
        f.__defaults__ = (3,)
        assert Observable.sigma_x(0).nbqbits == 3
    finally:
        f.__defaults__ = saved
    assert Observable.sigma_x(0).nbqbits == 1


@pytest.mark.parametrize("call, message", [
    (lambda: Term(1.0, "X"), "Term.__init__() missing 1 required positional argument: 'qbits'"),
    (lambda: Term(1.0), "Term.__init__() missing 2 required positional arguments: 'pauli_op' and 'qbits'"),
    (lambda: Term(), "Term.__init__() missing 3 required positional arguments: 'coefficient', 'pauli_op', and 'qbits'"),
    (lambda: Term(1.0, "X", [0], True, 5),
     "Term.__init__() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: Term(1.0, "X", [0], bogus=1), "Term.__init__() got an unexpected keyword argument 'bogus'"),
    (lambda: Term(1.0, "X", [0], coefficient=2), "Term.__init__() got multiple values for argument 'coefficient'"),
    (lambda: Term(1.0, "X", [0]).is_diag(1), "Term.is_diag() takes 1 positional argument but 2 were given"),
    (lambda: Observable(1)(2), "Observable.__call__() takes 1 positional argument but 2 were given"),
    (lambda: mod._isclose(1), "_isclose() missing 1 required positional argument: 'second'"),
    (lambda: mod._isclose(1, 2, 3), "_isclose() takes 2 positional arguments but 3 were given"),
    (lambda: Term.is_diag(), "Term.is_diag() missing 1 required positional argument: 'self'"),
])
def test_argument_errors_read_like_cpython(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def native_functions():
    """Every function of the module's own callable type: module functions and the classes' members."""
    kind = type(mod._isclose)
    found = []
    for owner in (mod, Term, Observable):
        for name, value in vars(owner).items():
            value = getattr(value, "__func__", getattr(value, "fget", value))  # class and static methods, properties
            if type(value) is kind:
                found.append(value)
    return found


def twin(function):
    """A Python function of the same signature, qualified name and defaults."""
    namespace = {}
    exec(f"def {function.__name__}{inspect.signature(function).replace(return_annotation=inspect.Signature.empty)}: pass",
         {}, namespace)
    python = namespace[function.__name__]
    python.__qualname__ = function.__qualname__
    if hasattr(python.__code__, "co_qualname"):
        python.__code__ = python.__code__.replace(co_qualname=function.__qualname__)
    return python


def bad_calls(function):
    """Argument lists that cannot bind: missing, too many, duplicate, and unexpected keywords (one a
    near miss of a real name, which 3.13 answers with a hint, one far from all)."""
    names = list(inspect.signature(function).parameters)
    positional = [n for n in names if inspect.signature(function).parameters[n].kind is not inspect.Parameter.VAR_KEYWORD]
    calls = [((), {}), (tuple(range(len(positional) + 1)), {}), ((), {"zzzzzzzz": 1})]
    if positional:
        calls += [((0,), {positional[0]: 1}), ((), {positional[-1] + "x": 1}), ((), {positional[0][:-1]: 1})]
    return calls


def test_argument_errors_are_those_of_a_python_function_of_the_same_signature():
    functions = native_functions()
    assert len(functions) > 40
    compared = 0
    for function in functions:
        python = twin(function)
        for args, kwargs in bad_calls(function):
            try:
                python(*args, **kwargs)
                continue  # it binds: not an argument error
            except TypeError as error:
                expected = str(error)
            with pytest.raises(TypeError) as info:
                function(*args, **kwargs)
            assert str(info.value) == expected, (function.__qualname__, args, kwargs)
            compared += 1
    assert compared > 150


def test_keywords_by_name():
    t = Term(coefficient=1.0, pauli_op="X", qbits=[0])
    assert t.op == "X"
    assert Term(1.0, qbits=[1], pauli_op="Z", do_validity_check=False).qbits == [1]
    assert Observable(nqbits=2, constant_coeff=1.5).constant_coeff == 1.5
    assert Observable.sigma_z(index=1, nbqbits=3).nbqbits == 3


def test_help_shows_real_parameters():
    text = __import__("pydoc").render_doc(Term, renderer=__import__("pydoc").plaintext)
    assert "__init__(self, coefficient, pauli_op, qbits, do_validity_check=True)" in text
    assert "to_matrix(self, nbqbits, sparse: 'bool' = True)" in text
    assert "Returns the matrix representation of the term." in text


def test_type_stub_covers_the_surface():
    import ast
    import pathlib

    stub = pathlib.Path(mod.__file__).with_name("observable.pyi")
    tree = ast.parse(stub.read_text())
    declared = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.alias):
            declared.add(node.asname or node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
    assert set(MODULE_NAMES) - {"np", "sp"} <= declared | {"np", "sp"}
    for cls, table in ((Term, TERM_MEMBERS), (Observable, OBSERVABLE_MEMBERS)):
        assert {row[0] for row in table} <= declared, cls
