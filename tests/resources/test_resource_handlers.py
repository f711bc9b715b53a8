"""The resource's constructor and its four handlers, one at a time, native beside the Python
rendering: the order of the constructor's calls, the exception an abort carries as its context,
the names the code reads (a missing class, a shadowed builtin), and validation errors that
cannot be written as JSON."""

import builtins
import json
import logging

import flask
import flask_restful
import pytest
import reference_tethras
from pydantic_core import ValidationError

from vexa.qor.aaa.resources import tethras as native_tethras
from vexa.qor.aaa.services import tethras_service as ts

MODULES = {"native": native_tethras, "python": reference_tethras}
SURROGATE_BODY = '{"acc_id": "\\ud800", "device_id": 1}'  # a lone surrogate once decoded


def validation_error(**fields):
    try:
        ts.TethrasCreate(**fields)
    except ValidationError as e:
        return e
    raise AssertionError("the record validated")


@pytest.fixture
def app():
    return flask.Flask("handlers")


# --- the constructor ----------------------------------------------------------------------------


class Events(list):
    def recorder(self, name, result=None):
        def record(*args, **kwargs):
            self.append((name, args, kwargs))
            return result if result is not None else name

        return record


@pytest.mark.parametrize("side", MODULES)
def test_constructor_builds_service_then_mapper_and_calls_the_base_initialiser_once_last(side, app, monkeypatch):
    module = MODULES[side]
    events = Events()
    monkeypatch.setattr(module, "TethrasBroker", events.recorder("TethrasBroker"))
    monkeypatch.setattr(module, "TethrasRepository", events.recorder("TethrasRepository"))
    monkeypatch.setattr(module, "TethrasService", events.recorder("TethrasService"))
    monkeypatch.setattr(module, "TethrasMapper", events.recorder("TethrasMapper"))

    def base_init(self, *args, **kwargs):
        events.append(("Resource.__init__", args, kwargs, dict(vars(self))))

    monkeypatch.setattr(flask_restful.Resource, "__init__", base_init, raising=False)
    resource = module.APITethras.__new__(module.APITethras)
    db = object()
    with app.test_request_context("/tethras", headers={"Domain": "t.example"}):
        assert vars(module.APITethras)["__init__"].__wrapped__(resource, db) is None
    assert events == [
        ("TethrasBroker", ("t.example",), {}),
        ("TethrasRepository", (db,), {}),
        ("TethrasService", ("TethrasBroker", "TethrasRepository"), {}),
        ("TethrasMapper", (), {}),
        ("Resource.__init__", (), {}, {"tethras_service": "TethrasService", "tethras_mapper": "TethrasMapper"}),
    ]
    assert list(vars(resource)) == ["tethras_service", "tethras_mapper"]


class Untouchable:
    """Stands in for `request`: any look at it is recorded."""

    def __init__(self):
        self.seen = []

    def __getattr__(self, name):
        self.seen.append(name)
        raise AssertionError(f"request.{name} read")


@pytest.mark.parametrize("side", MODULES)
def test_without_the_broker_class_the_constructor_fails_before_reading_the_request(side, monkeypatch):
    module = MODULES[side]
    request = Untouchable()
    monkeypatch.delattr(module, "TethrasBroker")
    monkeypatch.setattr(module, "request", request)
    resource = module.APITethras.__new__(module.APITethras)
    with pytest.raises(NameError) as caught:
        vars(module.APITethras)["__init__"].__wrapped__(resource, object())
    assert str(caught.value) == "name 'TethrasBroker' is not defined"
    assert request.seen == [] and vars(resource) == {}


# --- what an abort carries ----------------------------------------------------------------------


class Aborted(Exception):
    pass


def abort(*args, **kwargs):
    raise Aborted(args, kwargs)


class Service:
    def __init__(self, error):
        self.error = error

    def fail(self, *args):
        raise self.error

    create = update = get = delete = all = fail


class Mapper:
    def to_dict_list(self, records):
        return records


HANDLERS = {
    "post": lambda resource: resource.post(),
    "put": lambda resource: resource.put(1),
    "get-one": lambda resource: resource.get(1),
    "get-all": lambda resource: resource.get(),
    "delete": lambda resource: resource.delete(1),
}
ERRORS = {
    "value-error": lambda: ValueError("Device not found"),
    "validation-error": lambda: validation_error(acc_id="x"),
    "validation-error-without-json": lambda: validation_error(acc_id="\ud800", device_id=1),
}


@pytest.mark.parametrize("error", ERRORS)
@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("side", MODULES)
def test_the_abort_of_each_handler_has_the_caught_exception_as_context(side, handler, error, app, monkeypatch):
    module = MODULES[side]
    monkeypatch.setattr(module, "abort", abort)
    monkeypatch.setattr(module, "logging", type("Quiet", (), {"error": staticmethod(lambda message: None)}))
    raised = ERRORS[error]()
    resource = module.APITethras.__new__(module.APITethras)
    resource.tethras_service, resource.tethras_mapper = Service(raised), Mapper()
    with app.test_request_context("/tethras", method="POST", json={"acc_id": 1, "device_id": 2}):
        with pytest.raises(Aborted) as caught:
            HANDLERS[handler](resource)
    assert caught.value.__context__ is raised
    assert caught.value.__cause__ is None and not caught.value.__suppress_context__


# --- validation errors that JSON cannot carry ---------------------------------------------------


@pytest.mark.parametrize("method, path", [("POST", "/tethras"), ("PUT", "/tethras/1")])
def test_a_lone_surrogate_is_a_validation_failure_logged_as_text(world, method, path):
    seen = world.compare(method, path, data=SURROGATE_BODY, content_type="application/json")
    assert (seen["status"], seen["json"]) == (400, {"message": "Validation failed"})
    ve = validation_error(**json.loads(SURROGATE_BODY))
    with pytest.raises(ValueError):
        ve.json()
    assert seen["logs"] == [("ERROR", "root", "str", str(ve), (), None)]
    assert seen["after"] == seen["before"]


def test_other_validation_failures_still_log_the_json_text(world):
    seen = world.compare("POST", "/tethras", json={"acc_id": "x", "device_id": 1})
    assert (seen["status"], seen["json"]) == (400, {"message": "Validation failed"})
    assert seen["logs"] == [("ERROR", "root", "str", validation_error(acc_id="x", device_id=1).json(), (), None)]


# --- builtin names read as Python reads them ----------------------------------------------------


def bracketed(value):
    return "<" + builtins.str(value) + ">"


@pytest.mark.parametrize(
    "method, path, kwargs",
    [
        ("PUT", "/tethras/1", {"json": {"acc_id": 1, "device_id": 2}}),  # "Device not found"
        ("POST", "/tethras", {"json": [1]}),  # the TypeError of ** with a list
        ("DELETE", "/tethras/1", {}),  # answered without an error: str never called
    ],
    ids=["put", "post", "delete"],
)
def test_a_shadowed_str_is_called_where_python_calls_it(world, monkeypatch, method, path, kwargs):
    for module in MODULES.values():
        monkeypatch.setattr(module, "str", bracketed, raising=False)
    seen = world.compare(method, path, **kwargs)
    if method == "PUT":
        assert seen["json"] == {"message": "Unexpected error: <Device not found>"}
        assert seen["logs"][0][3] == "<Device not found>"
    elif method == "POST":
        assert seen["json"]["message"].startswith("<") and seen["json"]["message"].endswith(">")
    else:
        assert seen["status"] == 200


def test_a_shadowed_exception_class_narrows_the_guard(world, monkeypatch):
    for module in MODULES.values():
        monkeypatch.setattr(module, "Exception", LookupError, raising=False)
    # the service's ValueError is no LookupError: it reaches the framework, which answers 500
    seen = world.compare("PUT", "/tethras/1", json={"acc_id": 1, "device_id": 2})
    assert seen["status"] == 500 and [line[0] for line in seen["logs"]] == ["ERROR"]
