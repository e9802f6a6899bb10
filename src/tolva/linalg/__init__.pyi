"""Type stubs of tolva.linalg."""
from typing import Any, List, Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt
import scipy.sparse.linalg

from tolva.core.wrappers.observable import Observable, Term

__all__ = ["apply", "expectation", "linear_operator", "lowest", "matrix", "simplify", "commutes",
           "group_commuting", "default_threads"]

_Matrix = Union[np.ndarray, Any]  # a numpy array, or a scipy sparse matrix of to_matrix's class
_TermOrObservable = Union[Term, Observable, Any]  # Any: pool elements of Observable.terms

def default_threads() -> int: ...
def apply(obs: Observable, state: npt.ArrayLike, out: Optional[np.ndarray] = None, *,
          threads: Optional[int] = None) -> np.ndarray: ...
def expectation(obs: Observable, state: npt.ArrayLike, *,
                threads: Optional[int] = None) -> Union[complex, np.ndarray]: ...
def linear_operator(obs: Observable, *, threads: Optional[int] = None) -> scipy.sparse.linalg.LinearOperator: ...
@overload
def lowest(obs: Observable, k: int = 1, *, return_vectors: Literal[False] = False,
           method: Literal["auto", "operator", "sparse", "dense"] = "auto", threads: Optional[int] = None,
           tol: float = 0.0, maxiter: Optional[int] = None, ncv: Optional[int] = None) -> np.ndarray: ...
@overload
def lowest(obs: Observable, k: int = 1, *, return_vectors: Literal[True],
           method: Literal["auto", "operator", "sparse", "dense"] = "auto", threads: Optional[int] = None,
           tol: float = 0.0, maxiter: Optional[int] = None,
           ncv: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]: ...
def matrix(obs: Observable, sparse: bool = True, dtype: Any = None, *, threads: Optional[int] = None) -> _Matrix: ...
def simplify(obs: Observable, atol: float = 1e-12) -> Observable: ...
def commutes(a: _TermOrObservable, b: _TermOrObservable, atol: float = 1e-12) -> bool: ...
def group_commuting(obs: Observable, qubit_wise: bool = False) -> List[Observable]: ...
