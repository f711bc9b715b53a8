"""Signals during the long loops of the premium module: a timer's KeyboardInterrupt stops the
loop where it stands, as it stops the same loop in Python, instead of after its last step.

Each loop runs over millions of packages with a marker at the end that shows, without running
any Python code, whether the loop got there. The collector is off meanwhile: a signal taken by
Python code of a collection (a gc or weakref callback) raises there, where it is reported as
unraisable and lost, in Python as in the native module.
"""

import collections
import gc
import signal
import sys
import types

import pytest
import reference_premium

from vexa.qor.aaa import premium as native_premium

SIDES = {"native": native_premium, "python": reference_premium}
COUNT = 3_000_000

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")


@pytest.fixture
def interrupt_after():
    """interrupt_after(seconds, call): call(), with a KeyboardInterrupt due after `seconds`;
    returns the interrupt, and what `probe()` gave when the handler ran."""
    previous = signal.getsignal(signal.SIGALRM)
    seen = {}

    def run(seconds, call, probe=lambda: None):
        def handler(signum, frame):
            seen["probe"] = probe()
            raise KeyboardInterrupt("timer")

        signal.signal(signal.SIGALRM, handler)
        enabled = gc.isenabled()
        gc.disable()
        signal.setitimer(signal.ITIMER_REAL, seconds)
        try:
            with pytest.raises(KeyboardInterrupt) as caught:
                call()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if enabled:
                gc.enable()
        return caught.value, seen.get("probe")

    try:
        yield run
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("side", SIDES)
def test_an_interrupt_stops_the_bitmask_loop(side, interrupt_after):
    # A tuple's hash is not kept, so every step hashes 300 ints: seconds for the whole list.
    entry = {"name": tuple(range(300)), "bit": 0}
    marker = collections.defaultdict(str)  # a look-up of "name" adds the key, in C
    packages = [entry] * COUNT + [marker]
    interrupt, _ = interrupt_after(0.05, lambda: SIDES[side].PremiumPackages._build_bitmask({"x"}, packages))
    assert str(interrupt) == "timer"
    assert "name" not in marker


@pytest.mark.parametrize("side", SIDES)
def test_an_interrupt_stops_the_validation_loop(side, interrupt_after):
    reached = []
    marker = types.SimpleNamespace(get=reached.append)  # p.get("name") records, in C
    data = {"version": 1, "packages": [{"name": "a", "bit": 0}] * COUNT + [marker]}
    pp = SIDES[side].PremiumPackages("http://127.0.0.1:9")
    interrupt_after(0.01, lambda: pp._validate(data))
    assert reached == []


class Session:
    def __init__(self, body):
        self.body = body

    def get(self, url, headers, timeout):
        return types.SimpleNamespace(raise_for_status=lambda: None, json=lambda: self.body)


@pytest.mark.parametrize("side", SIDES)
def test_an_interrupt_stops_the_package_list_building(side, interrupt_after):
    last = "".join(["la", "st"])  # its own object: an entry made for it adds a reference
    names = ["a"] * (COUNT // 3) + [last]
    pp = SIDES[side].PremiumPackages("http://127.0.0.1:9")
    pp._session = Session({"packages": names})
    base = sys.getrefcount(last)
    _, refs_when_interrupted = interrupt_after(0.01, lambda: pp._fetch_from_central("org"), lambda: sys.getrefcount(last))
    assert refs_when_interrupted == base


def test_a_python_gc_callback_does_not_take_the_interrupt_of_a_native_loop():
    # The native loop lets signals through before anything else runs: a collection scheduled by
    # the loop's allocations must not run first, or its callback takes the signal and loses it.
    calls = []
    callback = lambda phase, info: calls.append(phase)  # noqa: E731
    pp = native_premium.PremiumPackages("http://127.0.0.1:9")
    pp._session = Session({"packages": ["a"] * (COUNT // 3)})
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    gc.callbacks.append(callback)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(KeyboardInterrupt):
            pp._fetch_from_central("org")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        gc.callbacks.remove(callback)
        signal.signal(signal.SIGALRM, previous)
