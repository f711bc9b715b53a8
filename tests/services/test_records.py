"""The records TethrasBase, Tethras and TethrasCreate, and TethrasSchema over real rows.

The oracle is the same three pydantic classes and the schema in the module written in Python.
"""

import datetime
import inspect

import pytest
from pydantic_core import ValidationError
from reference_tethras_service import Tethras, TethrasBase, TethrasCreate, TethrasSchema

import vexa.qor.aaa.services.tethras_service as ts


PYTHON = {"TethrasBase": TethrasBase, "Tethras": Tethras, "TethrasCreate": TethrasCreate}
FULL = {"acc_id": 1, "device_id": 2, "created_at": "2024-01-02 03:04:05", "deleted_at": None, "id": 7}
WHEN = datetime.datetime(2024, 1, 2, 3, 4, 5)


def build(cls, kwargs):
    """("ok", type name, dump) or ("error", type name, the validation errors)."""
    try:
        record = cls(**kwargs)
    except ValidationError as e:
        return "error", e.title, [{k: v for k, v in err.items() if k != "url"} for err in e.errors()]
    return "ok", type(record).__name__, list(record.model_dump().items())


CASES = [
    ("TethrasCreate", {"acc_id": 1, "device_id": 2}),
    ("TethrasCreate", {"acc_id": 1}),
    ("TethrasCreate", {}),
    ("TethrasCreate", {"acc_id": 1, "device_id": 2, "id": 7}),
    ("TethrasCreate", {"acc_id": "12", "device_id": " 3 "}),
    ("TethrasCreate", {"acc_id": 1.0, "device_id": 2}),
    ("TethrasCreate", {"acc_id": 1.5, "device_id": "2.5"}),
    ("TethrasCreate", {"acc_id": True, "device_id": 2}),
    ("TethrasCreate", {"acc_id": None, "device_id": [2]}),
    ("TethrasCreate", {"acc_id": 10**30, "device_id": -1}),
    ("TethrasCreate", {"acc_id": 1, "device_id": 2, "created_at": WHEN}),
    ("TethrasCreate", {"acc_id": 1, "device_id": 2, "created_at": 20240102}),
    ("TethrasCreate", {"acc_id": 1, "device_id": 2, "created_at": b"x", "deleted_at": ""}),
    ("TethrasCreate", {"acc_id": 1, "device_id": 2, "created_at": "not a date", "deleted_at": "x"}),
    ("Tethras", dict(FULL)),
    ("Tethras", {"id": 7, "acc_id": 1, "device_id": 2, "created_at": None, "deleted_at": None}),
    ("Tethras", {k: v for k, v in FULL.items() if k != "id"}),
    ("Tethras", {**FULL, "id": "7", "extra": object()}),
    ("Tethras", {**FULL, "id": None, "acc_id": "x", "deleted_at": 1}),
    ("TethrasBase", {"acc_id": 1, "device_id": 2, "id": 7}),
]


@pytest.mark.parametrize(("name", "kwargs"), CASES)
def test_construction_matches_python(name, kwargs):
    assert build(getattr(ts, name), kwargs) == build(PYTHON[name], kwargs)


def test_create_defaults_and_dump_order():
    record = ts.TethrasCreate(acc_id=1, device_id=2)
    assert (record.created_at, record.deleted_at) == (None, None)
    dump = record.model_dump()
    assert type(dump) is dict
    assert list(dump.items()) == [("acc_id", 1), ("device_id", 2), ("created_at", None), ("deleted_at", None)]
    assert not hasattr(ts.TethrasCreate(acc_id=1, device_id=2, id=7), "id")


def test_missing_fields_are_named_in_one_error():
    with pytest.raises(ValidationError) as one:
        ts.TethrasCreate(acc_id=1)
    assert [e["loc"] for e in one.value.errors()] == [("device_id",)]
    with pytest.raises(ValidationError) as both:
        ts.TethrasCreate()
    assert [(e["loc"], e["type"]) for e in both.value.errors()] == [(("acc_id",), "missing"),
                                                                     (("device_id",), "missing")]
    assert both.value.title == "TethrasCreate"
    with pytest.raises(ValidationError) as python:
        TethrasCreate()
    assert str(both.value) == str(python.value)
    assert both.value.json() == python.value.json()


def test_stored_record_dumps_in_field_order():
    record = ts.Tethras(**{"id": 3, "deleted_at": None, "created_at": "c", "device_id": 2, "acc_id": 1})
    assert list(record.model_dump()) == ["acc_id", "device_id", "created_at", "deleted_at", "id"]
    assert record.id == 3 and record.created_at == "c"
    with pytest.raises(ValidationError) as no_id:
        ts.Tethras(acc_id=1, device_id=2)
    assert [e["loc"] for e in no_id.value.errors()] == [("id",)]


def test_text_and_numbers():
    assert ts.TethrasCreate(acc_id="12", device_id=2).acc_id == 12
    assert type(ts.TethrasCreate(acc_id="12", device_id=2).acc_id) is int
    assert ts.TethrasCreate(acc_id=1, device_id=2, created_at="2024-01-02T03:04:05Z").model_dump()["created_at"] == (
        "2024-01-02T03:04:05Z")
    for created_at in (WHEN, 5, 1.5):
        with pytest.raises(ValidationError):
            ts.TethrasCreate(acc_id=1, device_id=2, created_at=created_at)
    with pytest.raises(ValidationError):
        ts.TethrasCreate(acc_id=1.5, device_id=2)


@pytest.mark.parametrize("name", list(PYTHON))
def test_model_definition_matches_python(name):
    native, python = getattr(ts, name), PYTHON[name]
    assert list(native.model_fields) == list(python.model_fields)
    assert {k: repr(v) for k, v in native.model_fields.items()} == {k: repr(v) for k, v in python.model_fields.items()}
    assert native.model_config == python.model_config == {}
    assert native.model_json_schema() == python.model_json_schema()
    assert str(inspect.signature(native)) == str(inspect.signature(python))
    assert [c.__name__ for c in native.__mro__] == [c.__name__ for c in python.__mro__]


def test_records_are_plain_pydantic_values():
    a = ts.Tethras(**FULL)
    b = ts.Tethras(**FULL)
    assert a == b and a is not b
    assert a != Tethras(**FULL)  # a model equals only records of its own class
    assert repr(a) == repr(Tethras(**FULL))
    assert a.model_dump() == FULL and a.model_dump() is not a.model_dump()
    with pytest.raises(TypeError) as native:
        ts.TethrasCreate(1, 2)
    with pytest.raises(TypeError) as python:
        TethrasCreate(1, 2)
    assert str(native.value) == str(python.value)


# ---- The schema over rows of the stand-in database


def add(db, **fields):
    row = db.Tethras(**fields)
    db.session.add(row)
    db.session.commit()
    return row


ROWS = [
    {"acc_id": 1, "device_id": 10, "created_at": "2024-01-02 03:04:05", "deleted_at": None},
    {"acc_id": 2, "device_id": 20, "created_at": None, "deleted_at": "gone"},
    {"acc_id": 0, "device_id": -3, "created_at": "", "deleted_at": None},
]


def test_schema_dumps_rows(sqlite_db):
    for fields in ROWS:
        add(sqlite_db, **fields)
    rows = sqlite_db.on("Tethras").query.all()

    many = ts.TethrasSchema(many=True).dump(rows)
    assert many == [{"id": i, **fields} for i, fields in enumerate(ROWS, start=1)]
    assert many == TethrasSchema(many=True).dump(rows)
    assert [type(value) for value in many[0].values()] == [int, int, int, str, type(None)]
    # Each dump is what a stored record is built from.
    assert [ts.Tethras(**dump).model_dump() for dump in many] == [
        {**fields, "id": i} for i, fields in enumerate(ROWS, start=1)]

    one = ts.TethrasSchema(many=False).dump(rows[1])
    assert one == {"id": 2, **ROWS[1]} == TethrasSchema(many=False).dump(rows[1])
    assert ts.TethrasSchema(many=True).dump([]) == []
    assert ts.TethrasSchema(many=True).dump(rows[::-1]) == many[::-1]


def test_schema_options_match_python():
    native, python = ts.TethrasSchema(many=True), TethrasSchema(many=True)
    assert list(native.fields) == list(python.fields) == ["id", "acc_id", "device_id", "created_at", "deleted_at"]
    assert native.many is True and ts.TethrasSchema(many=False).many is False
    assert ts.TethrasSchema.opts.fields == TethrasSchema.opts.fields
    assert [type(f).__name__ for f in native.fields.values()] == [type(f).__name__ for f in python.fields.values()]
