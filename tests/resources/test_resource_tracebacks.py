"""Traceback entries of the resource's native bodies, compared with the resource in Python: the
abort that a handler raises and a failing constructor list the native method they left, the
exception a handler catches lists that handler, and the host's log of a failed request shows it."""

import logging

import flask
import pytest
import reference_tethras as python
from tracebacks import entries, native_entries, raised

from vexa.qor.aaa.resources import tethras as native
from vexa.qor.aaa.services.tethras_service import TethrasMapper


class FailingService:
    """Every operation fails as a service error does."""

    def __getattr__(self, name):
        def operation(*args):
            raise ValueError(f"{name} failed")

        return operation


def resource(side):
    """An APITethras as its constructor leaves it, over the failing service."""
    instance = side.APITethras.__new__(side.APITethras)
    instance.tethras_service = FailingService()
    instance.tethras_mapper = TethrasMapper()
    return instance


HANDLERS = {
    "post": lambda side: resource(side).post(),
    "put": lambda side: resource(side).put(5),
    "get-one": lambda side: resource(side).get(5),
    "get-all": lambda side: resource(side).get(),
    "delete": lambda side: resource(side).delete(5),
}

APP = flask.Flask("tracebacks")


@pytest.mark.parametrize("handler", HANDLERS.values(), ids=HANDLERS.keys())
def test_abort_of_a_handler_lists_the_handler(handler):
    def run(side):
        with APP.test_request_context("/tethras/5", method="POST", json={"acc_id": 1, "device_id": 7}):
            return raised(lambda: handler(side))

    native_error, python_error = run(native), run(python)
    assert (type(native_error), native_error.data) == (type(python_error), python_error.data)
    assert entries(native_error, skip=2) == entries(python_error, skip=2)
    assert entries(native_error, skip=3)[0][1].startswith("APITethras.")
    assert [file.rpartition("/")[2] for _, file, _ in native_entries(native_error)] == ["tethras.cpp"]


@pytest.mark.parametrize("name", HANDLERS.keys())
def test_the_caught_exception_lists_the_handler(name):
    """The exception a handler catches lists the handler in its own traceback, as a Python
    method's frame is listed before its except clause runs."""
    method = name.partition("-")[0]

    def run(side):
        with APP.test_request_context("/tethras/5", method="POST", json={"acc_id": 1, "device_id": 7}):
            return raised(lambda: HANDLERS[name](side)).__context__

    native_caught, python_caught = run(native), run(python)
    assert type(native_caught) is type(python_caught) is ValueError
    assert entries(native_caught, skip=0) == entries(python_caught, skip=0)
    assert entries(native_caught, skip=0)[0] == (method, f"APITethras.{method}")
    assert [qualname for qualname, _, _ in native_entries(native_caught)] == [f"APITethras.{method}"]


def test_failing_constructor_lists_the_initialiser_under_its_decorator(monkeypatch):
    def refuse(*args):
        raise RuntimeError("no service")

    def run(side):
        monkeypatch.setattr(side, "TethrasService", refuse)
        with APP.test_request_context("/tethras"):
            return raised(lambda: side.APITethras())

    native_error, python_error = run(native), run(python)
    assert entries(native_error, skip=2) == entries(python_error, skip=2)
    assert [name for name, _ in entries(native_error, skip=2)] == ["__init__", "__init__", "refuse"]
    assert native_entries(native_error)[0][0] == "APITethras.__init__"


def test_the_hosts_log_of_a_failed_request_shows_the_native_entry(world, monkeypatch, caplog):
    def refuse(*args):
        raise RuntimeError("no service")

    monkeypatch.setattr(native, "TethrasService", refuse)
    with caplog.at_level(logging.ERROR):
        response = world.native.get("/tethras/1")
    assert response.status_code == 500
    logged = [record for record in caplog.records if record.exc_info]
    assert logged
    text = logging.Formatter().formatException(logged[-1].exc_info)
    init = native.APITethras.__init__.__wrapped__
    assert f'"{init.__code__.co_filename}", line {init.__code__.co_firstlineno}, in __init__' in text
    assert text.index("tethras.cpp") < text.index(", in refuse")
