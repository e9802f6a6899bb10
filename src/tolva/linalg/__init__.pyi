"""Type stubs of tolva.linalg."""
from typing import Any, List, Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt
import scipy.sparse.linalg

from tolva.core.wrappers.observable import Observable, Term

__all__ = ["apply", "expectation", "variance", "evolve", "linear_operator", "lowest", "matrix", "simplify",
           "commutes", "group_commuting", "default_threads"]

_Matrix = Union[np.ndarray, Any]  # a numpy array, or a scipy sparse matrix of to_matrix's class
_TermOrObservable = Union[Term, Observable, Any]  # Any: pool elements of Observable.terms
_State = Union[npt.ArrayLike, Any]  # Any: qiskit's Statevector, or an object with data and num_qubits
_Order = Optional[Literal["ours", "qiskit"]]
_Particles = Optional[Union[int, Tuple[int, int]]]

def default_threads() -> int: ...
def apply(obs: Observable, state: _State, out: Optional[np.ndarray] = None, *, order: _Order = None,
          threads: Optional[int] = None) -> np.ndarray: ...
def expectation(obs: Observable, state: _State, *, order: _Order = None,
                threads: Optional[int] = None) -> Union[complex, np.ndarray]: ...
def variance(obs: Observable, state: _State, *, order: _Order = None,
             threads: Optional[int] = None) -> Union[float, np.ndarray]: ...
def evolve(obs: Observable, state: _State, t: float, *, order: _Order = None, threads: Optional[int] = None,
           tol: float = 1e-12) -> np.ndarray: ...
def linear_operator(obs: Observable, *, threads: Optional[int] = None) -> scipy.sparse.linalg.LinearOperator: ...
@overload
def lowest(obs: Observable, k: int = 1, *, return_vectors: Literal[False] = False,
           method: Literal["auto", "operator", "sparse", "dense"] = "auto", particles: _Particles = None,
           order: _Order = None, threads: Optional[int] = None, tol: float = 0.0, maxiter: Optional[int] = None,
           ncv: Optional[int] = None) -> np.ndarray: ...
@overload
def lowest(obs: Observable, k: int = 1, *, return_vectors: Literal[True],
           method: Literal["auto", "operator", "sparse", "dense"] = "auto", particles: _Particles = None,
           order: _Order = None, threads: Optional[int] = None, tol: float = 0.0, maxiter: Optional[int] = None,
           ncv: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]: ...
def matrix(obs: Observable, sparse: bool = True, dtype: Any = None, *, threads: Optional[int] = None) -> _Matrix: ...
def simplify(obs: Observable, atol: float = 1e-12) -> Observable: ...
def commutes(a: _TermOrObservable, b: _TermOrObservable, atol: float = 1e-12) -> bool: ...
@overload
def group_commuting(obs: Observable, qubit_wise: bool = False, *,
                    return_bases: Literal[False] = False) -> List[Observable]: ...
@overload
def group_commuting(obs: Observable, qubit_wise: bool = False, *,
                    return_bases: Literal[True]) -> Tuple[List[Observable], List[str]]: ...
