"""Builtin names in the service module read as Python reads them: `setattr` and `ValueError`
bound on the module shadow the builtins when the code next runs, native as in the Python
rendering given the same shadowing."""

import builtins
import types

import pytest
from recording import Recorder

import vexa.qor.aaa.services.tethras_service as ts

@pytest.fixture
def sides(python_module):
    return {"native": ts, "python": python_module}


def repository(module, rec, row):
    repo = module.TethrasRepository(rec.fake("DB"))
    repo.schema_one, repo.tethras_mapper = rec.fake("one"), rec.fake("mapper")
    rec.set("DB.on().query.filter_by().first", row)
    return repo


class DeviceError(Exception):
    pass


def test_update_assigns_through_a_shadowing_setattr(sides, monkeypatch):
    logs = {}
    for name, module in sides.items():
        calls = logs[name] = []

        def shadowing(obj, key, value, calls=calls):
            calls.append((key, value))
            builtins.setattr(obj, key, value * 10)

        monkeypatch.setattr(module, "setattr", shadowing, raising=False)
        row = types.SimpleNamespace()
        rec = Recorder()
        data = rec.fake("data")
        rec.set("data.model_dump", {"acc_id": 1, "device_id": 2, "created_at": None, "deleted_at": "d"})
        repository(module, rec, row).update(5, data)
        logs[name] = (calls, vars(row))
    assert logs["native"] == logs["python"] == (
        [("acc_id", 1), ("device_id", 2), ("deleted_at", "d")],
        {"acc_id": 10, "device_id": 20, "deleted_at": "dddddddddd"},
    )


def test_the_raised_value_error_is_whatever_the_name_holds(sides, monkeypatch):
    for module in sides.values():
        monkeypatch.setattr(module, "ValueError", DeviceError, raising=False)
    for name, module in sides.items():
        with pytest.raises(DeviceError, match="^Device not found$"):
            repository(module, Recorder(), None).update(5, object())
        held = types.SimpleNamespace(id=7)
        repo = types.SimpleNamespace(find_by_device_id=lambda device_id: held)
        service = module.TethrasService(object(), repo)
        for call in (lambda: service.create(types.SimpleNamespace(device_id=1)),
                     lambda: service.update(8, types.SimpleNamespace(device_id=1))):
            with pytest.raises(DeviceError, match=r"^Device is already being used\.$"):
                call()


@pytest.mark.parametrize(
    "value, error, text",
    [
        (lambda message: "not an exception", TypeError, "exceptions must derive from BaseException"),
        (lambda message: KeyError, KeyError, "^$"),  # a class is raised by calling it bare
        (lambda message: DeviceError(message.upper()), DeviceError, "^DEVICE NOT FOUND$"),
    ],
    ids=["no-exception", "a-class", "an-instance"],
)
def test_raise_takes_what_the_call_gives_as_python_does(sides, monkeypatch, value, error, text):
    for name, module in sides.items():
        monkeypatch.setattr(module, "ValueError", value, raising=False)
        with pytest.raises(error, match=text):
            repository(module, Recorder(), None).update(5, object())
