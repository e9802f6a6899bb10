"""src/tolva/linalg/_states.py: states in either qubit order, and state objects of other libraries.

Ours: qubit q is the bit of weight 2**(n - 1 - q) of an index. qiskit's (and that of any object with
``data`` and ``num_qubits`` the way qiskit's ``Statevector`` has them): qubit q is the bit of weight 2**q.
Between the two, the index's n bits are read in reverse: the tensor axes of the state are reversed.
"""
from __future__ import annotations

import numpy as np

ORDERS = ("ours", "qiskit")


def check_order(order, name="order"):
    """The order named, "ours" for None."""
    if order is None:
        return "ours"
    if not isinstance(order, str) or order not in ORDERS:
        raise ValueError(f"{name} must be None, 'ours' or 'qiskit', got {order!r}")
    return order


def is_statevector_like(state):
    """True for qiskit's Statevector and objects exposing ``data`` and ``num_qubits`` the same way."""
    return not isinstance(state, np.ndarray) and hasattr(state, "num_qubits") and hasattr(state, "data")


def unwrap(state, nbqbits, order, name="state"):
    """(the state's amplitudes, their order): a Statevector-like object gives its data in qiskit's order
    (an ``order`` other than None or "qiskit" contradicts it and is refused); anything else is returned as
    it is, with ``order`` checked."""
    if not is_statevector_like(state):
        return state, check_order(order)
    kind = type(state).__name__
    if order not in (None, "qiskit"):
        check_order(order)
        raise ValueError(f"{name} is a {kind}, whose amplitudes are in qiskit's qubit order; order={order!r} contradicts it")
    count = state.num_qubits
    if count is None or isinstance(count, bool) or not isinstance(count, (int, np.integer)):
        raise ValueError(f"{name} is a {kind} that is not a register of qubits (num_qubits is {count!r})")
    if count != nbqbits:
        raise ValueError(f"{name} is a {kind} of {count} qubits; the observable acts on {nbqbits}")
    data = np.asarray(state.data)
    if data.shape != (1 << nbqbits,):
        raise ValueError(f"{name}.data must have shape ({1 << nbqbits},) for {nbqbits} qubits, got {data.shape}")
    return data, "qiskit"


def reverse_qubits(array, nbqbits):
    """A C-contiguous copy of a (2**n,) or (2**n, k) array with the qubit order of its rows reversed (the
    same map both ways)."""
    if nbqbits <= 1:
        return np.array(array, order="C")
    extra = array.shape[1:]
    axes = tuple(range(nbqbits - 1, -1, -1)) + tuple(range(nbqbits, nbqbits + len(extra)))
    tensor = np.asarray(array).reshape((2,) * nbqbits + extra)
    return np.ascontiguousarray(tensor.transpose(axes)).reshape(array.shape)
