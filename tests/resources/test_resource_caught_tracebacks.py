"""The exception a handler of the resource catches lists the handler in its own traceback, as a
Python method's frame is listed before its except clause runs: the abort's __context__ shows
where the failure passed, native or Python alike."""

import flask
import pytest
import reference_tethras as python
from tracebacks import entries, native_entries, raised

from vexa.qor.aaa.resources import tethras as native
from vexa.qor.aaa.services.tethras_service import TethrasMapper


class FailingService:
    def __getattr__(self, name):
        def operation(*args):
            raise ValueError(f"{name} failed")

        return operation


def resource(side):
    instance = side.APITethras.__new__(side.APITethras)
    instance.tethras_service = FailingService()
    instance.tethras_mapper = TethrasMapper()
    return instance


HANDLERS = {
    "post": ("post", lambda side: resource(side).post()),
    "put": ("put", lambda side: resource(side).put(5)),
    "get-one": ("get", lambda side: resource(side).get(5)),
    "get-all": ("get", lambda side: resource(side).get()),
    "delete": ("delete", lambda side: resource(side).delete(5)),
}

APP = flask.Flask("caught_tracebacks")


@pytest.mark.parametrize(("name", "handler"), HANDLERS.values(), ids=HANDLERS.keys())
def test_the_caught_exception_lists_the_handler(name, handler):
    def run(side):
        with APP.test_request_context("/tethras/5", method="POST", json={"acc_id": 1, "device_id": 7}):
            return raised(lambda: handler(side)).__context__

    native_caught, python_caught = run(native), run(python)
    assert type(native_caught) is type(python_caught) is ValueError
    assert entries(native_caught, skip=0) == entries(python_caught, skip=0)
    assert entries(native_caught, skip=0)[0] == (name, f"APITethras.{name}")
    assert [qualname for qualname, _, _ in native_entries(native_caught)] == [f"APITethras.{name}"]
