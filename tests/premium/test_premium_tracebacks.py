"""Traceback entries of the premium module's native bodies, compared with the module in Python:
an exception that leaves a method lists every method it passed through."""

import logging
import types

import pytest
import reference_premium as python
from tracebacks import entries, native_entries, raised

from vexa.qor.aaa import premium as native


class FailingStore:
    """A key-value store that is down: failures of the store reach the caller."""

    def get(self, key):
        raise ConnectionError("store is down")

    def delete(self, key):
        raise ConnectionError("store is down")


def packages(side):
    return side.PremiumPackages("http://127.0.0.1:9")


PREMIUM = [types.SimpleNamespace(type="premium", name="a")]

CASES = {
    "store-read-under-generate_hex": lambda side: packages(side).generate_hex("acme", PREMIUM),
    "store-read-under-notify": lambda side: packages(side).notify_new_package("acme"),
    "subscriptions-not-iterable": lambda side: packages(side).generate_hex("acme", None),
    "bitmask-package-without-bit": lambda side: side.PremiumPackages._build_bitmask({"a"}, [{"name": "a"}]),
    "bitmask-through-an-instance": lambda side: packages(side)._build_bitmask({"a"}, [{"name": "a", "bit": "x"}]),
    "validate-entry-without-get": lambda side: packages(side)._validate({"version": 1, "packages": [1]}),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_entries_are_those_of_the_python_module(case, monkeypatch):
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", FailingStore())
    native_error = raised(lambda: case(native))
    python_error = raised(lambda: case(python))
    assert (type(native_error), str(native_error)) == (type(python_error), str(python_error))
    native_path, python_path = entries(native_error, skip=2), entries(python_error, skip=2)
    # In Python, the generator that _validate hands to all() has a frame of its own.
    python_path = [entry for entry in python_path if entry[0] != "<genexpr>"]
    assert native_path == python_path
    assert native_entries(native_error)


def test_generate_hex_lists_the_retrieval_path(monkeypatch, caplog):
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", FailingStore())
    error = raised(lambda: packages(native).generate_hex("acme", PREMIUM))
    assert [qualname for qualname, _, _ in native_entries(error)] == [
        "PremiumPackages.generate_hex", "PremiumPackages._get_package_list", "PremiumPackages._get_cached"]
    assert {file.rpartition("/")[2] for _, file, _ in native_entries(error)} == {"premium.cpp"}
    assert [line for _, _, line in native_entries(error)] == [
        native.PremiumPackages.generate_hex.__code__.co_firstlineno,
        native.PremiumPackages._get_package_list.__code__.co_firstlineno,
        native.PremiumPackages._get_cached.__code__.co_firstlineno]
    with caplog.at_level(logging.ERROR):
        logging.error("retrieval failed", exc_info=error)
    assert caplog.text.count("premium.cpp") == 3
    assert ", in _get_cached\n" in caplog.text
