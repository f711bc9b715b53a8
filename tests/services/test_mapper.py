"""TethrasMapper against the same class written in Python, which reads the module's globals."""

import builtins
import types
from collections.abc import Mapping

import pytest
from pydantic_core import ValidationError
from outcomes import outcome
from python_mapper import PythonMapper

import vexa.qor.aaa.services.tethras_service as ts

ROW = {"id": 7, "acc_id": 1, "device_id": 2, "created_at": "2024-01-02", "deleted_at": None}
RECORD_KEYS = ["acc_id", "device_id", "created_at", "deleted_at", "id"]


def both(method, make):
    """The native and the Python outcome of `method` on an argument, made anew for each by `make`."""
    return outcome(getattr(ts.TethrasMapper(), method), make()), outcome(getattr(PythonMapper(), method), make())


# ---- Mappings given to from_schema_to_tethras


class Log(Mapping):
    """A read-only mapping that is not a dict and logs how it is read."""

    def __init__(self, items, log, keys=None):
        self._items, self._log, self._keys = dict(items), log, keys

    def keys(self):
        self._log.append("keys")
        return list(self._items) if self._keys is None else self._keys

    def __getitem__(self, key):
        self._log.append(f"[{key}]")
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class KeysOnly:
    def __init__(self, keys, values=None, raises=None):
        self._keys, self._values, self._raises = keys, values or {}, raises

    def keys(self):
        if self._raises is not None:
            raise self._raises
        return self._keys

    def __getitem__(self, key):
        value = self._values.get(key, KeyError)
        if isinstance(value, BaseException) or value is KeyError:
            raise KeyError(key) if value is KeyError else value
        return value


class DictKeys(dict):
    """A dict subclass whose keys() lies: dict's own iteration wins unless __iter__ is overridden."""

    def keys(self):
        return ["acc_id"]


class DictIter(dict):
    def __iter__(self):
        return iter(["acc_id"])

    def keys(self):
        return [k for k in super().keys() if k != "created_at"]

    def __getitem__(self, key):
        return 99 if key == "device_id" else super().__getitem__(key)


class Hashless(str):
    def __hash__(self):
        raise RuntimeError("no hash")


MAPPINGS = [
    pytest.param(lambda: dict(ROW), id="dict"),
    pytest.param(lambda: {**ROW, "extra": [1]}, id="extra-keys"),
    pytest.param(lambda: {k: v for k, v in ROW.items() if k != "id"}, id="no-id"),
    pytest.param(lambda: {**ROW, "device_id": "two"}, id="bad-value"),
    pytest.param(lambda: types.MappingProxyType(dict(ROW)), id="mappingproxy"),
    pytest.param(lambda: Log(ROW, []), id="mapping"),
    pytest.param(lambda: Log(ROW, [], keys=list(ROW) + ["id"]), id="key-twice"),
    pytest.param(lambda: Log(ROW, [], keys=iter(["acc_id", "device_id", "id"])), id="keys-iterator"),
    pytest.param(lambda: Log(ROW, [], keys=5), id="keys-not-iterable"),
    pytest.param(lambda: Log({**ROW, 1: 2}, [], keys=["id", 1]), id="keys-not-text"),
    pytest.param(lambda: {1: 2}, id="dict-key-not-text"),
    pytest.param(lambda: KeysOnly(["acc_id"], raises=AttributeError("inner")), id="keys-raises-AttributeError"),
    pytest.param(lambda: KeysOnly(["acc_id"], raises=RuntimeError("keys down")), id="keys-raises"),
    pytest.param(lambda: KeysOnly(["acc_id"]), id="getitem-KeyError"),
    pytest.param(lambda: KeysOnly(["acc_id"], {"acc_id": KeyError()}), id="getitem-KeyError-no-args"),
    pytest.param(lambda: KeysOnly(["acc_id"], {"acc_id": KeyError("a", "b")}), id="getitem-KeyError-two-args"),
    pytest.param(lambda: KeysOnly(["acc_id"], {"acc_id": LookupError("x")}), id="getitem-raises"),
    pytest.param(lambda: KeysOnly([Hashless("acc_id")], {"acc_id": 1}), id="key-unhashable"),
    pytest.param(lambda: DictKeys(ROW), id="dict-subclass-keys"),
    pytest.param(lambda: DictIter(ROW), id="dict-subclass-iter"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: [("acc_id", 1)], id="list"),
    pytest.param(lambda: "acc_id", id="str"),
    pytest.param(lambda: 5, id="int"),
]


@pytest.mark.parametrize("make", MAPPINGS)
def test_from_schema_to_tethras_matches_python(make):
    native, python = both("from_schema_to_tethras", make)
    assert native == python


def test_mapping_read_through_keys_then_one_subscription_per_key():
    native_log, python_log = [], []
    record = ts.TethrasMapper().from_schema_to_tethras(Log(ROW, native_log))
    PythonMapper().from_schema_to_tethras(Log(ROW, python_log))
    assert native_log == python_log == ["keys", "[id]", "[acc_id]", "[device_id]", "[created_at]", "[deleted_at]"]
    assert type(record) is ts.Tethras and record.model_dump() == {k: ROW[k] for k in RECORD_KEYS}


@pytest.mark.parametrize(
    ("mapping", "text"),
    [
        (None, "vexa.qor.aaa.services.tethras_service.Tethras() argument after ** must be a mapping, not NoneType"),
        ([], "vexa.qor.aaa.services.tethras_service.Tethras() argument after ** must be a mapping, not list"),
        (Log(ROW, [], keys=["id", "acc_id", "id"]),
         "vexa.qor.aaa.services.tethras_service.Tethras() got multiple values for keyword argument 'id'"),
    ],
)
def test_expansion_error_texts(mapping, text):
    with pytest.raises(TypeError) as error:
        ts.TethrasMapper().from_schema_to_tethras(mapping)
    assert str(error.value) == text


def test_exception_of_keys_propagates_unchanged():
    raised = RuntimeError("keys down")
    with pytest.raises(RuntimeError) as error:
        ts.TethrasMapper().from_schema_to_tethras(KeysOnly([], raises=raised))
    assert error.value is raised


@pytest.fixture
def module_globals():
    """The module's namespace, put back afterwards with its entries in their order."""
    namespace = vars(ts)
    saved = list(namespace.items())
    yield namespace
    namespace.clear()
    namespace.update(saved)


def test_rebinding_tethras_on_the_module(module_globals, monkeypatch):
    class Other:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    module_globals["Tethras"] = Other
    made = ts.TethrasMapper().from_schema_to_tethras({"a": 1})
    assert type(made) is Other and made.kwargs == {"a": 1}
    native, python = both("from_schema_to_tethras", lambda: None)
    assert native == python
    assert native[1].endswith(".Other() argument after ** must be a mapping, not NoneType")

    # Without a module global the builtins are next, then NameError.
    del module_globals["Tethras"]
    assert both("from_schema_to_tethras", dict) == (("NameError", "name 'Tethras' is not defined"),) * 2
    monkeypatch.setattr(builtins, "Tethras", Other, raising=False)
    assert type(ts.TethrasMapper().from_schema_to_tethras({})) is Other


# ---- List operations


def generator(items):
    yield from items


def rows(n):
    return [{**ROW, "id": i, "device_id": 10 + i} for i in range(1, n + 1)]


@pytest.mark.parametrize(
    "make", [list, tuple, generator, lambda items: iter(items), lambda items: {i: None for i in range(len(items))}],
    ids=["list", "tuple", "generator", "iterator", "dict-of-ints"],
)
@pytest.mark.parametrize("n", [0, 1, 3])
def test_to_tethras_list_over_iterables(make, n):
    native, python = both("to_tethras_list", lambda: make(rows(n)))
    assert native == python


def test_to_tethras_list_keeps_order_and_makes_a_new_list():
    source = rows(3)
    records = ts.TethrasMapper().to_tethras_list(source)
    assert type(records) is list
    assert [type(r) for r in records] == [ts.Tethras] * 3
    assert [r.id for r in records] == [1, 2, 3]
    empty = []
    assert ts.TethrasMapper().to_tethras_list(empty) == [] and ts.TethrasMapper().to_tethras_list(empty) is not empty
    assert ts.TethrasMapper().to_dict_list(empty) == [] and ts.TethrasMapper().to_dict_list(empty) is not empty


def test_to_tethras_list_stops_at_the_first_failure():
    calls = []

    class Counting(ts.TethrasMapper):
        def from_schema_to_tethras(self, tethras):
            calls.append(tethras["device_id"])
            return super().from_schema_to_tethras(tethras)

    source = rows(3)
    del source[1]["id"]
    with pytest.raises(ValidationError):
        Counting().to_tethras_list(source)
    assert calls == [11, 12]
    native, python = both("to_tethras_list", lambda: rows(1) + [{}])
    assert native == python and native[0] == "ValidationError"


def broken_iteration():
    yield dict(ROW)
    raise LookupError("iteration")


@pytest.mark.parametrize("method", ["to_tethras_list", "to_dict_list"])
@pytest.mark.parametrize("make", [lambda: None, lambda: 5, object, broken_iteration],
                         ids=["None", "int", "object", "raises"])
def test_list_operations_on_non_iterables_match_python(method, make):
    native, python = both(method, make)
    assert native == python
    assert native[0] != "ok"


def test_to_dict_list_matches_python():
    records = [ts.Tethras(**row) for row in rows(3)]
    native, python = both("to_dict_list", lambda: records)
    assert native == python
    assert [list(d) for d in native[2]] == [RECORD_KEYS] * 3
    assert both("to_dict_list", lambda: (r for r in records)) == both("to_dict_list", lambda: tuple(records))


# ---- Records to mappings


def test_from_tethras_to_dict_keeps_none_and_field_order():
    record = ts.Tethras(acc_id=1, device_id=2, id=3)
    first = ts.TethrasMapper().from_tethras_to_dict(record)
    assert list(first.items()) == [("acc_id", 1), ("device_id", 2), ("created_at", None), ("deleted_at", None),
                                   ("id", 3)]
    second = ts.TethrasMapper().from_tethras_to_dict(record)
    assert first == second and first is not second
    first["acc_id"] = 99
    assert second["acc_id"] == 1 and record.acc_id == 1


def test_from_tethras_create_to_dict_has_no_id():
    created = ts.TethrasCreate(acc_id=1, device_id=2, created_at="c")
    assert list(ts.TethrasMapper().from_tethras_create_to_dict(created).items()) == [
        ("acc_id", 1), ("device_id", 2), ("created_at", "c"), ("deleted_at", None)]


class Dumps:
    def __init__(self, value):
        self.value = value

    def model_dump(self):
        return self.value


@pytest.mark.parametrize("method", ["from_tethras_to_dict", "from_tethras_create_to_dict"])
@pytest.mark.parametrize(
    "argument",
    [{"a": 1}, None, 5, types.SimpleNamespace(model_dump=None), types.SimpleNamespace(model_dump=lambda x: x)],
    ids=["dict", "None", "int", "model_dump-not-callable", "model_dump-takes-one"],
)
def test_record_to_mapping_on_odd_arguments_matches_python(method, argument):
    native, python = both(method, lambda: argument)
    assert native == python


@pytest.mark.parametrize("method", ["from_tethras_to_dict", "from_tethras_create_to_dict"])
def test_record_to_mapping_returns_what_model_dump_gives(method):
    token = object()
    assert getattr(ts.TethrasMapper(), method)(Dumps(token)) is token


# ---- Overrides


def test_subclass_overrides_change_the_list_operations():
    class Upper(ts.TethrasMapper):
        def from_schema_to_tethras(self, tethras):
            return ("record", tethras["id"])

        def from_tethras_to_dict(self, tethras):
            return ("dict", tethras.id)

    records = [ts.Tethras(**row) for row in rows(2)]
    assert Upper().to_tethras_list(rows(2)) == [("record", 1), ("record", 2)]
    assert Upper().to_dict_list(records) == [("dict", 1), ("dict", 2)]


def test_instance_attribute_override_is_read_for_each_element():
    mapper = ts.TethrasMapper()
    seen = []

    def first(item):
        seen.append(("first", item))
        mapper.from_schema_to_tethras = lambda item: seen.append(("then", item)) or item
        return item

    mapper.from_schema_to_tethras = first
    assert mapper.to_tethras_list([1, 2, 3]) == [1, 2, 3]
    assert seen == [("first", 1), ("then", 2), ("then", 3)]


def test_mapper_is_a_plain_class():
    assert vars(ts.TethrasMapper()) == {}
    with pytest.raises(TypeError) as native:
        ts.TethrasMapper(1)
    with pytest.raises(TypeError) as python:
        PythonMapper(1)
    assert str(native.value) == str(python.value) == "TethrasMapper() takes no arguments"
