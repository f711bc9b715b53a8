"""Runs work in threads side by side, for the tests of what concurrent callers see."""

import threading


def run_threads(target, count, timeout=60):
    """Runs target(0) ... target(count - 1), each in a thread of its own, and waits for all of
    them; a thread still running after `timeout` seconds fails the test."""
    threads = [threading.Thread(target=target, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads)
