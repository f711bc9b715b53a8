"""Traceback entries of native method bodies: an exception that leaves one gets an entry named by
the method, at the file and line of its definition, as a Python method's frame gives one; so
traceback.extract_tb, logging.exception and debuggers show the path through the module. The
oracle is the module in Python, over the same fakes."""

import logging
import traceback
import types

import pytest
import reference_tethras_service as python
from tracebacks import entries, native_entries, raised

from vexa.qor.aaa.broker import BaseBroker
from vexa.qor.aaa.services import tethras_service as native


class Row:
    id, acc_id, device_id, created_at, deleted_at = 5, 1, 7, None, None

    def __init__(self, **fields):
        pass


class Query:
    def __init__(self, found):
        self.found = found

    def filter_by(self, **criteria):
        return self

    def first(self):
        return self.found

    def all(self):
        return [self.found]


class Session:
    def add(self, row):
        pass

    def commit(self):
        raise RuntimeError("database is gone")


class FakeDB:
    """A database whose device look-up finds `found` and whose commit fails."""

    Tethras = Row

    def __init__(self, found=None):
        self.session = Session()
        self.found = found

    def on(self, model):
        return types.SimpleNamespace(query=Query(self.found))


class Broker:
    def clear_all(self):
        pass

    def find_by_key(self, key):
        return None


def service(side, found=None):
    return side.TethrasService(Broker(), side.TethrasRepository(FakeDB(found)))


def record(side):
    return side.TethrasCreate(acc_id=1, device_id=7)


CASES = {
    "create-refuses-a-used-device": lambda side: service(side, found=Row()).create(record(side)),
    "create-through-save-to-the-database": lambda side: service(side).create(record(side)),
    "update-through-the-repository": lambda side: service(side).update(5, record(side)),
    "mapper-through-a-method-of-its-own": lambda side: side.TethrasMapper().to_dict_list([object()]),
    "broker-through-the-host-base": lambda side: side.TethrasBroker(5),
    "a-method-with-super-through-the-class": lambda side: side.TethrasBroker.__init__(object(), "d"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_entries_are_those_of_the_python_module(case):
    native_error = raised(lambda: case(native))
    python_error = raised(lambda: case(python))
    assert (type(native_error), str(native_error)) == (type(python_error), str(python_error))
    # Past the test's own line and the lambda: the methods the exception passed through.
    assert entries(native_error, skip=2) == entries(python_error, skip=2)
    assert native_entries(native_error)


def test_entry_locates_the_body_and_keeps_the_parameters():
    error = raised(lambda: service(native, found=Row()).create(record(native)))
    assert str(error) == "Device is already being used."
    create = native.TethrasService.create
    summary = traceback.extract_tb(error.__traceback__)[-1]
    assert (summary.name, summary.filename, summary.lineno) == (
        "create", create.__code__.co_filename, create.__code__.co_firstlineno)
    assert summary.filename.endswith("tethras_service.cpp")
    frame = list(traceback.walk_tb(error.__traceback__))[-1][0]
    assert frame.f_code.co_qualname == "TethrasService.create"
    assert frame.f_globals is vars(native)
    assert list(frame.f_locals) == ["self", "tethras_create"]
    assert frame.f_locals["tethras_create"].device_id == 7
    # The locals survive what tools do with a frame: rendering them, clearing it.
    rendered = "".join(traceback.TracebackException.from_exception(error, capture_locals=True).format())
    assert "tethras_create = " in rendered
    traceback.clear_frames(error.__traceback__)


def test_names_and_location_are_those_of_the_definition():
    # As for a def: renaming the function later does not rename its frames.
    original = native.TethrasService.all
    try:
        native.TethrasService.all.__qualname__ = "renamed"
        error = raised(lambda: native.TethrasService(Broker(), None).all())
    finally:
        original.__qualname__ = "TethrasService.all"
    assert entries(error, skip=2)[0] == ("all", "TethrasService.all")


def test_argument_errors_add_no_entry():
    # The interpreter raises them before the function's frame exists.
    for call in (lambda: native.TethrasService.get(), lambda: native.TethrasMapper().to_dict_list(1, 2),
                 lambda: native.TethrasService.get(None, 1, id=2)):
        error = raised(call)
        assert isinstance(error, TypeError) and native_entries(error) == []


def test_nested_bodies_each_add_their_entry_up_to_the_recursion_limit():
    class Loop:
        def model_dump(self):
            return native.TethrasMapper.from_tethras_to_dict(self, self)

    error = raised(lambda: native.TethrasMapper().from_tethras_to_dict(Loop()))
    assert isinstance(error, RecursionError)
    names = [name for name, _ in entries(error, skip=2)]
    assert names[:4] == ["from_tethras_to_dict", "model_dump", "from_tethras_to_dict", "model_dump"]
    assert set(names) == {"from_tethras_to_dict", "model_dump"}


def test_logging_exception_shows_the_native_entry(caplog):
    create = native.TethrasService.create
    with caplog.at_level(logging.ERROR):
        try:
            service(native).create(record(native))
        except RuntimeError:
            logging.exception("create failed")
    text = caplog.text
    save = native.TethrasRepository.save
    assert f'"{create.__code__.co_filename}", line {create.__code__.co_firstlineno}, in create' in text
    assert f'line {save.__code__.co_firstlineno}, in save' in text
    assert text.index(", in create") < text.index(", in save") < text.index(", in commit")
    assert "RuntimeError: database is gone" in text


def test_host_base_error_shows_both_initialisers(monkeypatch):
    def fail(self, *args):
        raise LookupError("no tenant")

    monkeypatch.setattr(BaseBroker, "__init__", fail)
    error = raised(lambda: native.TethrasBroker("acme"))
    assert entries(error, skip=2) == [("__init__", "TethrasBroker.__init__"), ("fail", fail.__qualname__)]
