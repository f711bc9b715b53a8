"""Reference balance: a call repeated thousands of times, succeeding or failing, must leave the
reference counts of the objects it was handed or gave back, the number of objects gc tracks and
the memory allocated where they were. A leak shows as one or more per call; the interpreter's
and the libraries' caches take a few once, which the tolerance allows."""

import gc
import sys
import tracemalloc


def repeating(call, raises=None, after=None):
    """A once() for assert_balanced: call() returns when `raises` is None, else raises an
    instance of it; after() runs next (to empty a fake's log, say)."""

    def once():
        try:
            call()
        except Exception as error:
            assert raises is not None and isinstance(error, raises), repr(error)
            error.__traceback__ = None  # a fake that raises one instance again would keep a growing traceback
        else:
            assert raises is None
        if after is not None:
            after()

    return once


def _measure(keep, memory):
    gc.collect()
    counts = {name: sys.getrefcount(value) for name, value in keep.items()}
    objects = len(gc.get_objects())
    if memory == "blocks":
        return counts, objects, sys.getallocatedblocks()
    if memory == "bytes":
        return counts, objects, tracemalloc.get_traced_memory()[0]
    return counts, objects, 0


def assert_balanced(once, keep, *, calls, warm_up, tolerance, memory="blocks", warmed=None):
    """Runs once() `warm_up` times, then `calls` times more, and asserts that the second round
    moved no reference count of the values of `keep` (name -> object), and the number of
    objects gc tracks and the memory in use by at most `tolerance`. `memory` is "blocks" (the
    allocator's blocks), "bytes" (bytes traced by tracemalloc, 100 a unit of tolerance) or None;
    warmed() runs between the two rounds."""
    tracing = memory == "bytes" and not tracemalloc.is_tracing()
    if tracing:
        tracemalloc.start()
    try:
        for _ in range(warm_up):
            once()
        if warmed is not None:
            warmed()
        counts, objects, used = _measure(keep, memory)
        for _ in range(calls):
            once()
        counts_after, objects_after, used_after = _measure(keep, memory)
    finally:
        if tracing:
            tracemalloc.stop()
    assert {name: counts_after[name] - count for name, count in counts.items() if counts_after[name] != count} == {}
    assert objects_after - objects <= tolerance
    assert used_after - used <= tolerance * (100 if memory == "bytes" else 1)
