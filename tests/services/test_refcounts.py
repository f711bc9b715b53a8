"""Reference hygiene: thousands of calls, successful or failing, leave the reference counts
of their arguments and results, the objects tracked by gc and the allocated blocks unchanged."""

import types

import pytest
from pydantic_core import ValidationError
from recording import Recorder
from refcount_balance import assert_balanced, repeating

from vexa.qor.aaa.services import tethras_service as ts

CALLS = 3000
WARM_UP = 300
TOLERANCE = 30  # objects or blocks that interpreter caches may take; a leak gives one per call or more


def row(**fields):
    defaults = {"id": 5, "acc_id": 1, "device_id": 2, "created_at": "c", "deleted_at": None}
    return types.SimpleNamespace(**{**defaults, **fields})


class Key:
    """An id that is neither int nor text; its key is its own formatting."""

    def __format__(self, spec):
        return "key"


class Ne:
    def __ne__(self, other):
        raise TypeError("no comparison")


def world():
    """Fast in-process fakes; `keep` are the objects whose reference counts must not move."""
    rec = Recorder()
    w = types.SimpleNamespace(rec=rec)
    # Built at run time: constants and interned texts are immortal and would show nothing.
    w.ident, w.text_ident, w.key_ident, w.ne_ident = int("1" * 30), "".join(["x"] * 40), Key(), Ne()
    w.data = ts.TethrasCreate(acc_id=1, device_id=2, created_at="c" * 30)
    w.row, w.bad_row = row(), row(id="not an int")
    w.rows = [row(id=i) for i in range(3)]
    w.record = ts.Tethras(acc_id=1, device_id=2, id=5)
    w.other = ts.Tethras(acc_id=1, device_id=2, id=6)
    w.records = [w.record, w.other]
    w.mapping = {"acc_id": 1, "device_id": 2, "id": 5, "extra": object()}
    w.bad_mapping = {"acc_id": 1, "device_id": 2}
    w.domain = "".join(["d"] * 40)
    w.mapper = ts.TethrasMapper()
    w.db = rec.fake("DB")
    w.repo = ts.TethrasRepository(w.db)
    w.broker, w.fake_repo = rec.fake("broker"), rec.fake("repo")
    w.service = ts.TethrasService(w.broker, w.fake_repo)
    w.keep = {k: v for k, v in vars(w).items() if k != "rec"}
    return w


def given(outcomes):
    """Setup giving each path its value; an exception instance is raised."""

    def setup(w):
        w.rec.give({path: getattr(w, value) if isinstance(value, str) else value
                    for path, value in outcomes.items()})

    return setup


FIRST = "DB.on().query.filter_by().first"
FOUND, MISSING = given({FIRST: "row"}), given({FIRST: None})
# name -> (setup: path -> name of a world attribute, None or an exception, call, exception the call raises)
CASES = {
    "repo.all": (given({"DB.on().query.all": "rows"}), lambda w: w.repo.all(), None),
    "repo.find_by_id": (FOUND, lambda w: w.repo.find_by_id(w.ident), None),
    "repo.find_by_id-miss": (MISSING, lambda w: w.repo.find_by_id(w.text_ident), None),
    "repo.find_by_device_id": (FOUND, lambda w: w.repo.find_by_device_id(w.ident), None),
    "repo.save": (given({"DB.Tethras": "row"}), lambda w: w.repo.save(w.data), None),
    "repo.save-invalid": (given({"DB.Tethras": "bad_row"}), lambda w: w.repo.save(w.data), ValidationError),
    "repo.save-commit-fails": (
        given({"DB.Tethras": "row", "DB.session.commit": ValueError("down")}),
        lambda w: w.repo.save(w.data),
        ValueError,
    ),
    "repo.update": (FOUND, lambda w: w.repo.update(w.ident, w.data), None),
    "repo.update-missing": (MISSING, lambda w: w.repo.update(w.ident, w.data), ValueError),
    "repo.update-bad-pair": (
        FOUND,
        lambda w: w.repo.update(w.ident, types.SimpleNamespace(model_dump=lambda: {1: w.ident})),
        TypeError,
    ),
    "repo.delete": (FOUND, lambda w: w.repo.delete(w.ident), None),
    "repo.delete-miss": (MISSING, lambda w: w.repo.delete(w.ident), None),
    "mapper.from_schema_to_tethras": (None, lambda w: w.mapper.from_schema_to_tethras(w.mapping), None),
    "mapper.from_schema_to_tethras-invalid": (
        None, lambda w: w.mapper.from_schema_to_tethras(w.bad_mapping), ValidationError),
    "mapper.from_schema_to_tethras-no-mapping": (
        None, lambda w: w.mapper.from_schema_to_tethras(w.records), TypeError),
    "mapper.to_tethras_list": (None, lambda w: w.mapper.to_tethras_list([w.mapping, w.mapping]), None),
    "mapper.to_tethras_list-invalid": (
        None, lambda w: w.mapper.to_tethras_list([w.mapping, w.bad_mapping]), ValidationError),
    "mapper.from_tethras_to_dict": (None, lambda w: w.mapper.from_tethras_to_dict(w.record), None),
    "mapper.to_dict_list": (None, lambda w: w.mapper.to_dict_list(w.records), None),
    "mapper.to_dict_list-not-iterable": (None, lambda w: w.mapper.to_dict_list(w.ident), TypeError),
    "mapper.from_tethras_create_to_dict": (None, lambda w: w.mapper.from_tethras_create_to_dict(w.data), None),
    "broker.__init__": (None, lambda w: ts.TethrasBroker(w.domain), None),
    "broker.__init__-not-text": (None, lambda w: ts.TethrasBroker(w.ident), TypeError),
    "service.all-hit": (given({"broker.get_all": "records"}), lambda w: w.service.all(), None),
    "service.all-miss": (given({"broker.get_all": None, "repo.all": "records"}), lambda w: w.service.all(), None),
    "service.get-hit": (given({"broker.find_by_key": "record"}), lambda w: w.service.get(w.key_ident), None),
    "service.get-miss": (
        given({"broker.find_by_key": None, "repo.find_by_id": None}), lambda w: w.service.get(w.ident), None),
    "service.create": (
        given({"repo.find_by_device_id": None, "repo.save": "record"}), lambda w: w.service.create(w.data), None),
    "service.create-used": (
        given({"repo.find_by_device_id": "record"}), lambda w: w.service.create(w.data), ValueError),
    "service.update": (
        given({"repo.find_by_device_id": "record", "repo.update": "record"}),
        lambda w: w.service.update(5, w.data),
        None,
    ),
    "service.update-used": (
        given({"repo.find_by_device_id": "other"}), lambda w: w.service.update(w.ident, w.data), ValueError),
    "service.update-ne-raises": (
        given({"repo.find_by_device_id": "record"}), lambda w: w.service.update(w.ne_ident, w.data), TypeError),
    "service.update-not-found": (
        given({"repo.find_by_device_id": None, "repo.update": ValueError("Device not found")}),
        lambda w: w.service.update(w.text_ident, w.data),
        ValueError,
    ),
    "service.delete": (
        given({"repo.delete": "record", "repo.all": "records"}), lambda w: w.service.delete(w.key_ident), None),
    "service.delete-miss": (given({"repo.delete": None}), lambda w: w.service.delete(w.ident), None),
}


@pytest.mark.parametrize("name", CASES)
def test_repeated_calls_leak_nothing(name):
    setup, call, raises = CASES[name]
    w = world()
    if setup:
        setup(w)
    assert_balanced(repeating(lambda: call(w), raises, after=w.rec.log.clear), w.keep,
                    calls=CALLS, warm_up=WARM_UP, tolerance=TOLERANCE)
