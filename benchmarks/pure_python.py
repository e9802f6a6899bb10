"""A pure-Python rendering of the same algorithms as the C++ classes, over the same sibling modules.

Used only as the baseline of the benchmarks: it shows what the C++ core buys, everything else equal.
"""
import copy
import itertools
from numbers import Number

from tolva.comm.observable.ttypes import Observable as TObs
from tolva.comm.observable.ttypes import Term as TTerm
from tolva.core.variables import BaseArithmetic
from tolva.core.wrappers.number import TNumber
from tolva.core.wrappers.observable_util import pauli_mult
from tolva.core.wrappers.term_utils import TermPool, hash_term, term_equality


class PyTerm(TTerm):
    def __init__(self, coefficient, pauli_op, qbits, do_validity_check=True):
        if len(pauli_op) != len(qbits):
            raise ValueError(f"{pauli_op} and {qbits} have different length")
        self._coeff = None
        self.op = None
        self.qbits = None
        super().__init__(_coeff=TNumber(coefficient), op=pauli_op, qbits=qbits)
        self._do_validity_check = do_validity_check
        self._check_term_validity()

    def __deepcopy__(self, memo=None):
        new = TTerm(_coeff=TNumber(self.coeff), op=self.op[:], qbits=self.qbits.copy())
        new.__class__ = self.__class__
        new._do_validity_check = self._do_validity_check
        if memo is not None:
            memo[id(self)] = new
        return new

    def _check_term_validity(self):
        if not self._do_validity_check:
            return False
        for letter in self.op:
            if letter == "I":
                self.clean_up()
                return self._check_term_validity()
            if letter not in ("X", "Y", "Z"):
                return False
        assert len(set(self.qbits)) == len(self.qbits), \
            "Only one Pauli operator should be applied to a given qubit in a single term!"
        return False

    def __hash__(self):
        return hash_term(self)

    @property
    def coeff(self):
        return self._coeff.get_value()

    @coeff.setter
    def coeff(self, some_value):
        self._coeff.update_value(some_value)

    def clean_up(self):
        new_op, new_qbits, only_ids = "", [], True
        for i, paul in enumerate(self.op):
            if paul != "I":
                new_op += paul
                new_qbits.append(self.qbits[i])
                only_ids = False
        self.qbits = new_qbits
        self.op = new_op
        return only_ids

    def is_spin(self):
        return all(letter in ("X", "Y", "Z", "I") for letter in self.op)

    def __mul__(self, term2):
        pauli_table = pauli_mult(with_strings=True)
        support = set(self.qbits) | set(term2.qbits)
        new_op = ""
        overall_phase = 1.0
        for qbit in support:
            if qbit in self.qbits and qbit in term2.qbits:
                phase, new_pauli = pauli_table(self.op[self.qbits.index(qbit)], term2.op[term2.qbits.index(qbit)])
                new_op += new_pauli
                overall_phase *= phase
            elif qbit in self.qbits:
                new_op += self.op[self.qbits.index(qbit)]
            elif qbit in term2.qbits:
                new_op += term2.op[term2.qbits.index(qbit)]
        return PyTerm(overall_phase * self.coeff * term2.coeff, new_op, list(support))

    def __eq__(self, term):
        return term_equality(self, term)


class PyObservable(TObs):
    def __init__(self, nqbits, pauli_terms=None, constant_coeff=0.0):
        self._term_pool = TermPool(is_none=False)
        super().__init__()
        self.nbqbits = nqbits
        self._ising = None
        if pauli_terms is not None:
            for term in pauli_terms:
                self.add_term(term)
        self.constant_coeff += constant_coeff
        self._constant_coeff = None
        self._terms = None

    @property
    def type(self):
        if self._ising is not None and self._term_pool.is_none():
            return "ising"
        if not self._term_pool.is_none() and self._ising is None:
            return "terms"
        return "unknown"

    @property
    def terms(self):
        return self._term_pool.view()

    @property
    def constant_coeff(self):
        return self._term_pool.coeff

    @constant_coeff.setter
    def constant_coeff(self, some_value):
        self._term_pool.set_coeff(some_value)

    def set_terms(self, new_terms):
        self._ising = None
        coeff = self.constant_coeff
        self._term_pool = TermPool.from_terms(new_terms)
        self.constant_coeff += coeff

    def add_term(self, term):
        if self.type == "ising":
            raise ValueError("Could not add a term to an Ising observable")
        for qbit in term.qbits:
            if qbit >= self.nbqbits:
                raise ValueError(f"qubit {qbit} is out of bound (nbqbits={self.nbqbits})")
        self._term_pool.add_term(term)

    def __add__(self, other):
        if isinstance(other, (Number, BaseArithmetic)):
            new = PyObservable(self.nbqbits, pauli_terms=self.terms)
            new.constant_coeff += self.constant_coeff + other
            return new
        new = PyObservable(other.nbqbits if other.nbqbits > self.nbqbits else self.nbqbits)
        new.constant_coeff = self.constant_coeff + other.constant_coeff
        for term in itertools.chain(self.terms, other.terms):
            new.add_term(term)
        return new

    def __sub__(self, other):
        new = PyObservable(other.nbqbits if other.nbqbits > self.nbqbits else self.nbqbits)
        new.constant_coeff = self.constant_coeff - other.constant_coeff
        for term in self.terms:
            new.add_term(term)
        for term in other.terms:
            negated = copy.deepcopy(term)
            negated.coeff = -negated.coeff
            new.add_term(negated)
        return new

    def __mul__(self, other):
        return py_observable_mult(self, other)

    def __or__(self, obs):
        return self * obs - obs * self


def py_observable_mult(obs1, obs2):
    new_obs = PyObservable(max(obs1.nbqbits, obs2.nbqbits))
    new_obs.constant_coeff += obs1.constant_coeff * obs2.constant_coeff
    terms1, terms2 = obs1.terms, obs2.terms
    for term in terms1:
        new_obs.add_term(PyTerm(term.coeff * obs2.constant_coeff, term.op, term.qbits))
    for term in terms2:
        new_obs.add_term(PyTerm(obs1.constant_coeff * term.coeff, term.op, term.qbits))
    for term1, term2 in itertools.product(terms1, terms2):
        new_obs.add_term(term1._term * term2._term)
    return new_obs


def over_reference_siblings():
    """(PyTerm, PyObservable) of a second copy of this module bound to the pure-Python reference
    implementations of the term pool and the number holder: Python from end to end."""
    import importlib.util

    from tolva.core.wrappers import number, term_utils

    found = importlib.util.spec_from_file_location("pure_python_reference", __file__)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.TNumber = getattr(number, "_PyTNumber", number.TNumber)
    module.TermPool = term_utils._PyTermPool
    module.hash_term, module.term_equality = term_utils._py_hash_term, term_utils._py_term_equality
    return module.PyTerm, module.PyObservable
