"""Fuzz campaign: truncated, bit-flipped and spliced payloads of real serialized observables and terms.

    python tests/fuzz_bytes.py SEED COUNT [--mode pure] [--only CASE] [--show CASE] [--progress PATH]

Payloads start from the bytes of real observables (plain, symbolic, big-int, Ising, numpy coefficients,
non-spin letters) and terms, and go through Observable.from_bytes, Term.from_bytes, a subclass's
from_bytes, the module's two dill loaders, and dill.loads of a well-formed pickle whose embedded bytes
are the mutated payload (mutating the pickle stream itself would test pickle, not this module), and
Observable.load from a file. Each
load must give ValueError or a valid object; never another exception, never MemoryError (the payloads
are a few hundred bytes: any large allocation is a fault), never a crash or a stall. A loaded object
must hold well-formed terms, render, compare, copy, pickle, give its matrix when small (the same on
the fast paths and the literal algorithm), and write bytes that load back to the same bytes. `--mode pure` decodes with the pure-Python protocol.
"""
import sys

from fuzz_harness import COMPLETE, Progress, child_setup, peak_mb, under_sanitizer

child_setup(gigabytes=2)

import copy  # noqa: E402
import functools  # noqa: E402
import gc  # noqa: E402
import numbers  # noqa: E402
import random  # noqa: E402
import struct  # noqa: E402

import dill  # noqa: E402
import numpy as np  # noqa: E402

import tolva.core.wrappers.observable as mod  # noqa: E402
from fuzz_compare import fast_and_literal_differ  # noqa: E402
from known_faults import known  # noqa: E402
from tolva.comm import thrift_utils  # noqa: E402
from tolva.comm.observable import ttypes  # noqa: E402
from tolva.comm.thrift_utils import serialize  # noqa: E402
from tolva.core.variables import BaseArithmetic, Variable, heaviside  # noqa: E402
from tolva.core.wrappers.observable import Observable, Term  # noqa: E402
from tolva.opt import Ising  # noqa: E402

a, b, t = Variable("a"), Variable("b"), Variable("t")


class SubObservable(Observable):
    pass


def observables():
    unknown = Observable(2)
    unknown.terms = None
    return {
        "plain": Observable(3, pauli_terms=[Term(1, "X", [0]), Term(2.5j, "YZ", [2, 1]), Term(-0.5, "Z", [2])],
                            constant_coeff=0.5),
        "symbolic": Observable(3, pauli_terms=[Term(a * b + 1j, "XZ", [0, 2]), Term(heaviside(t, 0.5, 2), "Y", [1]),
                                               Term(-a / b, "Z", [0]), Term(a ** 2 - 3, "ZZ", [1, 2])],
                               constant_coeff=2 * a - b),
        "big-int": Observable(2, pauli_terms=[Term(2 ** 70, "XX", [0, 1]), Term(-3 ** 50, "Y", [1])],
                              constant_coeff=-(2 ** 100)),
        "ising": Observable(3, ising=Ising([[0, 1.5, -1], [0, 0, 2], [0, 0, 0]], [0.5, -1, 0.25], 0.75)),
        "numpy": Observable(2, pauli_terms=[Term(np.float64(0.5), "X", [0]), Term(np.complex128(1 - 2j), "ZY", [0, 1])]),
        "non-spin": Observable(2, pauli_terms=[Term(1, "AZ", [0, 1], False), Term(1, "IX", [0, 1], False)]),
        "empty": Observable(0),
        "unknown": unknown,
        "many": Observable(6, pauli_terms=[Term(k / 4, "XYZ"[k % 3] + "Z", [k % 6, (k + 1) % 6]) for k in range(24)]),
    }


def terms():
    return {"term": Term(1.0, "X", [0]), "symbolic term": Term(a * b - heaviside(t, 0, 1), "ZZ", [0, 1]),
            "big-int term": Term(2 ** 70, "XY", [3, 4]), "complex term": Term(1j, "YZX", [2, 0, 1])}


OBSERVABLE_SEEDS = {name: serialize(o.to_thrift())[0] for name, o in observables().items()}
TERM_SEEDS = {name: serialize(term)[0] for name, term in terms().items()}
ALL_SEEDS = {**OBSERVABLE_SEEDS, **TERM_SEEDS}

INTERESTING_32 = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE]
INTERESTING_64 = [0, 1, 62, 63, 64, 2 ** 31, 2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 10 ** 10]


# --- mutations -------------------------------------------------------------------------------------

def truncate(rng, data):
    return data[:rng.randrange(len(data))], "truncate"


def flip(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    return bytes(data), "flip"


def set_byte(rng, data):
    data = bytearray(data)
    data[rng.randrange(len(data))] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, 11, 12, 15, 3, 8, 10])
    return bytes(data), "byte"


def set_int(rng, data):
    if rng.random() < 0.6 or len(data) < 8:
        width, value = 4, rng.choice(INTERESTING_32)
    else:
        width, value = 8, rng.choice(INTERESTING_64)
    at = rng.randrange(max(len(data) - width, 1))
    return data[:at] + struct.pack(">Q" if width == 8 else ">I", value)[-width:] + data[at + width:], f"int{width}"


def splice(rng, data):
    other = rng.choice(list(ALL_SEEDS.values()))
    return data[:rng.randrange(len(data) + 1)] + other[rng.randrange(len(other) + 1):], "splice"


def duplicate(rng, data):
    i = rng.randrange(len(data))
    j = rng.randrange(i, min(len(data), i + 40) + 1)
    return data[:j] + data[i:j] + data[j:], "duplicate"


def delete(rng, data):
    i = rng.randrange(len(data))
    return data[:i] + data[i + rng.randint(1, 8):], "delete"


def insert(rng, data):
    i = rng.randrange(len(data) + 1)
    return data[:i] + bytes(rng.randrange(256) for _ in range(rng.randint(1, 6))) + data[i:], "insert"


ODD_STRINGS = ["", "X", "XYZ", "IXYZ", "AZ", "\x00", "é", "pow", "add", "mul", "div", "neg", "var", "num",
               "heaviside", "sub", "a", "t", "ffffffffffffffffffffffff", "-1", "0x10", "zz", "1e3", " 7"]
ODD_FLOATS = [float("nan"), float("inf"), -float("inf"), -0.0, 1e308, 5e-324]
ODD_INTS = [0, 1, -1, 2, 3, 7, 8, 62, 63, 64, 2 ** 31 - 1, -2 ** 31, 2 ** 62, 2 ** 63 - 1, -2 ** 63, 10 ** 10]


def places(record, found):
    """Every (holder, key) of a decoded record tree: fields of records and items of lists."""
    fields = getattr(type(record), "thrift_spec", None)
    if fields is not None:
        for field in fields:
            if field is not None:
                found.append((record, field[2]))
                value = getattr(record, field[2])
                if value is not None:
                    places(value, found)
    elif isinstance(record, list):
        for k, item in enumerate(record):
            found.append((record, k))
            places(item, found)
    return found


def odd_like(rng, value):
    if isinstance(value, bool) or value is None:
        return None
    if isinstance(value, int):
        return rng.choice(ODD_INTS if rng.random() < 0.8 else [value + 1, value - 1, -value])
    if isinstance(value, float):
        return rng.choice(ODD_FLOATS)
    if isinstance(value, str):
        return rng.choice(ODD_STRINGS + [value * 2, value[:-1], value[::-1]])
    if isinstance(value, list):
        return rng.choice([[], value * 2, value[:-1], value[::-1], value + value[:1]])
    return rng.choice([None, type(value)()])


def structural(rng, data):
    """Changes one value of the decoded record tree (a field dropped, an odd number or string, a list
    shortened or doubled) and encodes it again: well-formed bytes that say something odd."""
    for cls in (ttypes.Observable, ttypes.Term):
        try:
            record = thrift_utils.deserialize(cls(), data)
            break
        except ValueError:
            continue
    else:
        return flip(rng, data)
    for _ in range(rng.choice([1, 1, 2])):
        holder, key = rng.choice(places(record, []))
        value = holder[key] if isinstance(holder, list) else getattr(holder, key)
        new = odd_like(rng, value)
        if isinstance(holder, list):
            holder[key] = new
        else:
            setattr(holder, key, new)
    try:
        return serialize(record)[0], "structural"
    except Exception:  # a value the writer cannot encode (a None item of a list)
        return flip(rng, data)


MUTATIONS = [truncate, flip, flip, set_byte, set_int, set_int, splice, duplicate, delete, insert,
             structural, structural, structural, structural]


# --- loaders ---------------------------------------------------------------------------------------

class Carrier:
    """Pickles as a call of a module loader on the given bytes: a well-formed pickle around any payload."""

    def __init__(self, loader, data):
        self.loader, self.data = loader, data

    def __reduce__(self):
        return self.loader, (self.data,)


def through_dill(loader_name):
    def load(data):
        return dill.loads(dill.dumps(Carrier(getattr(mod, loader_name), data)))
    return load


def through_file(data):
    with open("payload.obs", "wb") as file:
        file.write(data)
    return Observable.load("payload.obs")


OBSERVABLE_LOADERS = {
    "Observable.load": through_file,
    "Observable.from_bytes": lambda data: Observable.from_bytes(data),
    "SubObservable.from_bytes": lambda data: SubObservable.from_bytes(data),
    "_observable_from_bytes": lambda data: mod._observable_from_bytes(data),
    "dill(_observable_from_bytes)": through_dill("_observable_from_bytes"),
}
TERM_LOADERS = {
    "Term.from_bytes": lambda data: Term.from_bytes(data),
    "_term_from_bytes": lambda data: mod._term_from_bytes(data),
    "dill(_term_from_bytes)": through_dill("_term_from_bytes"),
}


# --- checks of what loaded -------------------------------------------------------------------------

def is_coefficient(value):
    return isinstance(value, (numbers.Number, BaseArithmetic))


def term_problems(term):
    """What is wrong with a loaded term, as (known fault or None, message) pairs."""
    found = []
    if type(term) is not Term:
        return [(None, f"loaded a {type(term).__name__}, not a Term")]
    if not isinstance(term.op, str) or not isinstance(term.qbits, list):
        return [(None, f"op {type(term.op).__name__}, qbits {type(term.qbits).__name__}")]
    if any(type(q) is not int for q in term.qbits):
        found.append((None, "a qubit that is not an int"))
    if len(term.op) != len(term.qbits):
        found.append(("op-qbits-mismatch", f"op {term.op!r} on {len(term.qbits)} qubits"))
    if not is_coefficient(term.coeff):
        found.append((None, f"coefficient {type(term.coeff).__name__}"))
    return found


def observable_problems(obs, cls):
    if type(obs) is not cls:
        return [(None, f"loaded a {type(obs).__name__}, not a {cls.__name__}")]
    if type(obs.nbqbits) is not int:
        return [(None, f"nbqbits {type(obs.nbqbits).__name__}")]
    found = []
    if obs._terms is not None or obs._constant_coeff is not None:
        found.append((None, "transport fields left set"))
    if obs.type == "terms":
        for term in obs.terms:
            found += term_problems(term._term)
        if not is_coefficient(obs.constant_coeff):
            found.append((None, f"constant {type(obs.constant_coeff).__name__}"))
    return found


def small_enough(obj):
    nbqbits = getattr(obj, "nbqbits", None)
    return type(nbqbits) is int and 0 <= nbqbits <= 8


def substituted(obj):
    names = obj.get_variables() if isinstance(obj, Observable) else getattr(obj.coeff, "get_variables", set)()
    values = {name: 0.75 for name in names if isinstance(name, str) and name.isidentifier()}
    return obj(**values) if isinstance(obj, Observable) else obj.coeff(**values) if values else obj


def rewritten(obj):
    return serialize(obj.to_thrift() if isinstance(obj, Observable) else obj)[0]


def follow_ups(obj):
    checks = [("str", str), ("repr", repr), ("==", lambda o: o == o), ("deepcopy", copy.deepcopy),
              ("dill", lambda o: dill.loads(dill.dumps(o)))]
    if isinstance(obj, Observable):
        checks += [("neg", lambda o: -o), ("product", lambda o: o * o), ("dag", lambda o: o.dag()),
                   ("substitution", substituted)]
        if small_enough(obj):
            checks += [("to_matrix", lambda o: o.to_matrix()), ("dense", lambda o: o.to_matrix(False)),
                       ("commutator", lambda o: o | o)]
    else:
        checks += [("hash", hash), ("product", lambda o: o * o), ("to_matrix", lambda o: o.to_matrix(8)),
                   ("substitution", substituted)]
    return checks


# --- one case --------------------------------------------------------------------------------------

def draw(seed, number):
    rng = random.Random(f"{seed}:{number}")
    kind = "observable" if rng.random() < 0.7 else "term"
    seeds = OBSERVABLE_SEEDS if kind == "observable" else TERM_SEEDS
    if rng.random() < 0.05:
        seeds = TERM_SEEDS if kind == "observable" else OBSERVABLE_SEEDS  # the other record's bytes
    name = rng.choice(sorted(seeds))
    data, steps = seeds[name], []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        if not data:
            break
        data, step = rng.choice(MUTATIONS)(rng, data)
        steps.append(step)
    loaders = OBSERVABLE_LOADERS if kind == "observable" else TERM_LOADERS
    loader = rng.choice(sorted(loaders))
    return loader, loaders[loader], data, f"{loader} <- {name} {'+'.join(steps)}: {data!r}"


def run_case(seed, number, show=False):
    """Runs case `number`: returns (violations, known faults met)."""
    label, loader, data, description = draw(seed, number)
    if show:
        print(description, flush=True)
        if show == "only":
            return [], []
    try:
        obj = loader(data)
    except ValueError:
        return [], []
    except TypeError as exc:
        if known("record-typeerror"):
            return [], ["record-typeerror"]
        return [f"case {number}: {description}: TypeError: {exc}"], []
    except BaseException as exc:  # noqa: B036 (anything but ValueError is a fault here)
        return [f"case {number}: {description}: {type(exc).__name__}: {exc}"], []
    cls = SubObservable if label.startswith("Sub") else Observable
    found = observable_problems(obj, cls) if label in OBSERVABLE_LOADERS else term_problems(obj)
    problems = [f"case {number}: {description}: {message}" for fault, message in found
                if not (fault and known(fault))]
    met = [fault for fault, _ in found if fault and known(fault)]
    if found:
        return problems, met
    if known("huge-expression-power") and b"pow" in data:
        return problems, met + ["huge-expression-power"]
    for name, check in follow_ups(obj):
        try:
            check(obj)
        except MemoryError:
            problems.append(f"case {number}: {description}: {name}: MemoryError")
        except SystemError as exc:
            problems.append(f"case {number}: {description}: {name}: {type(exc).__name__}: {exc}")
        except Exception:
            pass
        except BaseException as exc:  # noqa: B036
            problems.append(f"case {number}: {description}: {name}: {type(exc).__name__}")
    try:
        differ = fast_and_literal_differ(obj)
    except Exception as exc:
        differ = f"cannot compare: {exc!r}"
    if differ:
        problems.append(f"case {number}: {description}: {differ}")
    try:
        once = rewritten(obj)
        again = rewritten((Observable if isinstance(obj, Observable) else Term).from_bytes(once))
        if again != once:
            problems.append(f"case {number}: {description}: written again, the bytes change: {once!r} -> {again!r}")
    except Exception as exc:
        problems.append(f"case {number}: {description}: cannot write what loaded and read it back: {exc!r}")
    return problems, met


def main(argv):
    seed, count = int(argv[0]), int(argv[1])
    options = dict(zip(argv[2::2], argv[3::2]))
    if "--show" in options:
        run_case(seed, int(options["--show"]), show="only")
        return 0
    if options.get("--mode") == "pure":
        mod.deserialize = functools.partial(thrift_utils.deserialize, accelerated=False)
    cases = [int(options["--only"])] if "--only" in options else range(count)
    progress = Progress(options.get("--progress"), stall_seconds=60)
    problems, met = [], {}
    for number in cases:
        progress.at(number)
        found, known_here = run_case(seed, number, show="--only" in options)
        problems += found
        for name in known_here:
            met[name] = met.get(name, 0) + 1
        if number % 500 == 499:
            gc.collect()
    progress.done()
    if peak_mb() > 400 and not under_sanitizer():  # about 70 MB is the interpreter, numpy and scipy; a
        # sanitizer's quarantine keeps freed memory resident
        problems.append(f"the campaign's peak resident size reached {peak_mb():.0f} MB")
    for line in problems[:50]:
        print(line)
    print(f"{len(problems)} violations; known faults met: {met or 'none'}")
    if problems:
        return 1
    print(COMPLETE, len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
