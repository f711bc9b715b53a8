"""The exception that _get_package_list catches from a failed fetch lists _get_package_list in
its own traceback while the handler runs, as a Python method's frame is listed."""

import sys
import types

import reference_premium as python
from tracebacks import entries, native_entries

from vexa.qor.aaa import premium as native


class EmptyStore:
    def get(self, key):
        return None


def test_the_caught_fetch_failure_lists_the_retrieval(monkeypatch):
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", EmptyStore())

    def handled(side):
        seen = []

        def error(*args):
            seen.append(sys.exception())

        def refuse(self, organization):
            raise ConnectionError("central is down")

        monkeypatch.setattr(side, "logging", types.SimpleNamespace(error=error))
        monkeypatch.setattr(side.PremiumPackages, "_fetch_from_central", refuse)
        assert side.PremiumPackages("http://127.0.0.1:9")._get_package_list("acme") is None
        (exception,) = seen
        return exception

    native_caught, python_caught = handled(native), handled(python)
    assert type(native_caught) is type(python_caught) is ConnectionError
    assert entries(native_caught, skip=0) == entries(python_caught, skip=0)
    assert entries(native_caught, skip=0)[0] == ("_get_package_list", "PremiumPackages._get_package_list")
    assert [qualname for qualname, _, _ in native_entries(native_caught)] == ["PremiumPackages._get_package_list"]
