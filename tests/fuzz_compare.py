"""The fast paths against the literal algorithm, on whatever a fuzz case left behind."""
import numpy as np

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers import fast_paths
from tolva.core.wrappers.observable import Observable, Term


def _pool_size(obj):
    try:
        return len(vars(obj)["_term_pool"].view())
    except Exception:
        return 0


def literal_call(func):
    """func() with the Pauli tables and the Pauli product rebound to equal stand-ins: the literal path."""
    saved = mod._PAULI_MATS, mod._PAULI_MATS_SP, mod.pauli_mult
    loaded = saved[2]
    mod._PAULI_MATS, mod._PAULI_MATS_SP = dict(saved[0]), dict(saved[1])
    mod.pauli_mult = lambda with_strings=True: loaded(with_strings)
    try:
        return func()
    finally:
        mod._PAULI_MATS, mod._PAULI_MATS_SP, mod.pauli_mult = saved


def everything_literal(func):
    with fast_paths.literal():
        return func()


def outcome(func):
    try:
        return func(), None
    except Exception as exc:
        return None, type(exc)


def same_matrix(fast, literal):
    if type(fast) is not type(literal) or getattr(fast, "dtype", None) != getattr(literal, "dtype", None):
        return False
    dense = [m.toarray() if hasattr(m, "toarray") else np.asarray(m) for m in (fast, literal)]
    if dense[0].shape != dense[1].shape:
        return False
    if all(d.dtype.kind in "biufc" for d in dense):
        return dense[0].tobytes() == dense[1].tobytes()  # bits: signed zeros and NaN payloads too
    return [repr(x) for x in dense[0].ravel()] == [repr(x) for x in dense[1].ravel()]  # expressions: nan != nan


def fast_and_literal_differ(obj):
    """Where the fast paths and the literal algorithm both answer, they answer alike (matrices: class,
    dtype, values; products and commutators: the same terms, letters, qubits and coefficient types, as
    repr shows them); where one raises, so does the other, with the same exception type."""
    if isinstance(obj, Term):
        calls = [(3,), (3, False)]
    elif isinstance(obj, Observable) and type(getattr(obj, "nbqbits", None)) is int and 0 <= obj.nbqbits <= 6:
        calls = [(), (False,)]
    else:
        return None
    for args in calls:
        fast, fast_error = outcome(lambda: obj.to_matrix(*args))
        literal, literal_error = outcome(lambda: literal_call(lambda: obj.to_matrix(*args)))
        if (fast_error is None) != (literal_error is None):
            return f"to_matrix{args}: fast {fast_error or 'answers'}, literal {literal_error or 'answers'}"
        if fast_error is None and not same_matrix(fast, literal):
            return f"to_matrix{args}: fast and literal matrices differ"
    if isinstance(obj, Observable) and _pool_size(obj) > 40:
        return None
    operations = [("product", lambda: obj * obj, literal_call), ("commutator", lambda: obj | obj, literal_call)]
    if isinstance(obj, Observable):
        # The adjoints and the tensor product, with every fast path off: they read the operands' kinds
        # (an observable whose terms are None among them) as the product does.
        operations += [(name, op, everything_literal) for name, op in (
            ("conj", obj.conj), ("transpose", obj.transpose), ("dag", obj.dag), ("tensor", lambda: obj ^ obj))]
    for name, op, literally in operations:
        if name == "commutator" and not isinstance(obj, Observable):
            continue
        fast, fast_error = outcome(op)
        literal, literal_error = outcome(lambda: literally(op))
        if fast_error != literal_error:
            return f"{name}: fast {fast_error or 'answers'}, literal {literal_error or 'answers'}"
        if fast_error is None:
            try:
                texts = repr(fast), repr(literal)
            except RecursionError:  # a result holding itself (its operand did): nothing to compare by
                continue
            if texts[0] != texts[1]:
                return f"{name}: fast {texts[0]} != literal {texts[1]}"
    return None
