"""set_order.hpp's iteration order of set(a) | set(b) against the running interpreter's own sets.

The header is compiled into a small stdin/stdout program (tests/cpp/set_order_probe.cpp) and fed many
cases in one run; each answer must equal list(set(a) | set(b)) here, on whichever CPython runs the suite.
"""

import os
import random
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

ROOT = Path(__file__).resolve().parent.parent
CXX = os.environ.get("CXX", "g++")
HEADER = "tolva/core/wrappers/observable/set_order.hpp"
MAX_VALUE = 2**61 - 1  # values from here on hash to something else than themselves

pytestmark = pytest.mark.skipif(
    sys.implementation.name != "cpython" or sys.hash_info.width != 64,
    reason="the header models 64-bit CPython's int hash",
)


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """Runs the compiled probe over a list of (a, b) cases; None marks a refused case."""
    if not (ROOT / "src" / HEADER).is_file():
        pytest.skip("the C++ sources are not beside these tests (a run against an installed wheel)")
    cxx = shlex.split(CXX)
    if not cxx or shutil.which(cxx[0]) is None:
        pytest.skip(f"no C++ compiler ({CXX}) to build the probe")
    exe = tmp_path_factory.mktemp("set_order") / "set_order_probe"
    subprocess.run(
        [*cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src"),
         str(ROOT / "tests" / "cpp" / "set_order_probe.cpp"), "-o", str(exe)],
        check=True, capture_output=True,
    )

    def run(cases):
        text = "".join(" ".join(map(str, a)) + " | " + " ".join(map(str, b)) + "\n" for a, b in cases)
        lines = subprocess.run([str(exe)], input=text, capture_output=True, text=True,
                               check=True).stdout.splitlines()
        assert len(lines) == len(cases)
        # "differs": the product's shortcut (LeftOfUnion) disagreed with the model, which fails any case.
        return [None if line == "refused" else line if line == "differs" else [int(w) for w in line.split()]
                for line in lines]

    return run


def assert_orders(probe, cases):
    for (a, b), got in zip(cases, probe(cases)):
        assert got == list(set(a) | set(b)), (a, b)


def seeded_cases(rng, count):
    """Lists of distinct values, sizes 0-40, in ranges from below the table sizes to far above them,
    the right list often sharing values with the left; a few with repeats inside a list."""
    cases = []
    for _ in range(count):
        hi = rng.choice([8, 20, 64, 100, 1000, 2**20, 2**40, MAX_VALUE])
        a = rng.sample(range(hi), min(hi, rng.randint(0, 40)))
        b = rng.sample(range(hi), min(hi, rng.randint(0, 40)))
        if rng.random() < 0.5:
            b = list(dict.fromkeys(rng.sample(a, rng.randint(0, len(a))) + b))[:40]
            rng.shuffle(b)
        if rng.random() < 0.05:
            a = a + a[: len(a) // 2]
        cases.append((a, b))
    return cases


def test_seeded_cases(probe):
    assert_orders(probe, seeded_cases(random.Random(20240), 20000))


def test_large_sets(probe):
    # Hundreds to tens of thousands of keys: the later resizes, and (from 78643 keys on, the first
    # resize past 50000 keys) set_add_entry's slower growth.
    rng = random.Random(3)
    cases = []
    for n, his in [(100, [200, 2**40]), (1000, [2000, 2**40]), (80000, [2**40])]:
        for hi in his:
            a = rng.sample(range(hi), n)
            b = rng.sample(range(hi), n // 3) + a[: n // 2]
            rng.shuffle(b)
            cases += [(a, b), ([], a)] if n > 1000 else [(a, b), (b, a), ([], a), (a, [])]
    assert_orders(probe, cases)


@st.composite
def list_pairs(draw):
    hi = draw(st.sampled_from([63, 1000, 2**40, MAX_VALUE - 1]))
    values = st.integers(0, hi)
    a = draw(st.lists(values, unique=True, max_size=40))
    shared = draw(st.lists(st.sampled_from(a), unique=True)) if a else []
    fresh = draw(st.lists(values, unique=True, max_size=40))
    b = draw(st.permutations(list(dict.fromkeys(shared + fresh))[:40]))
    return a, b


@settings(max_examples=150, deadline=None)
@given(st.lists(list_pairs(), min_size=1, max_size=40))
def test_generated_cases(probe, cases):
    assert_orders(probe, cases)


@pytest.mark.parametrize("bad", [-1, -(2**63), MAX_VALUE, 2**62, 2**63 - 1])
def test_values_outside_the_model_are_refused(probe, bad):
    # Such ints hash to something else than themselves: the caller must use real sets.
    assert probe([([1, bad], [2]), ([3], [bad, 4])]) == [None, None]


def test_largest_modelled_value(probe):
    assert_orders(probe, [([MAX_VALUE - 1, 0], [2**60, MAX_VALUE - 9]), ([], [MAX_VALUE - 1])])
