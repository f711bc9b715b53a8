"""TethrasRepository: its calls on the host database object, then over the real database."""

import types

import pytest
from pydantic_core import ValidationError
from recording import Recorder

from vexa.qor.aaa.services import tethras_service as ts


class Token:
    """A value that only equals itself: it shows that an object was passed on untouched."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


ID, ROWS, DUMPS, DUMP, RECORDS, RECORD, FIELDS_NEW = (Token(n) for n in "id rows dumps dump records record new".split())
FIELDS = {"acc_id": 1, "device_id": 2, "created_at": None, "deleted_at": None}
FIRST = "DB.on().query.filter_by().first"
ON = ("DB.on", ("Tethras",), {})
COMMIT = ("DB.session.commit", (), {})


def by(**keyword):
    return ("DB.on().query.filter_by", (), keyword)


def lookup(**keyword):
    return [ON, by(**keyword), (FIRST, (), {})]


@pytest.fixture
def env():
    """A repository over a recording DB whose schemas and mapper record into the same log."""
    rec = Recorder()
    repo = ts.TethrasRepository(rec.fake("DB"))
    repo.schema_many, repo.schema_one, repo.tethras_mapper = rec.fake("many"), rec.fake("one"), rec.fake("mapper")
    row, data = rec.fake("row"), rec.fake("data")
    for path, value in {
        FIRST: row,
        "DB.on().query.all": ROWS,
        "DB.Tethras": FIELDS_NEW,
        "many.dump": DUMPS,
        "one.dump": DUMP,
        "mapper.to_tethras_list": RECORDS,
        "mapper.from_schema_to_tethras": RECORD,
        "mapper.from_tethras_create_to_dict": FIELDS,
        "data.model_dump": {"acc_id": 0, "device_id": 5, "created_at": "", "deleted_at": None},
    }.items():
        rec.set(path, value)
    return types.SimpleNamespace(rec=rec, repo=repo, row=row, data=data)


def finish(row):
    return [("one.dump", (row,), {}), ("mapper.from_schema_to_tethras", (DUMP,), {})]


# operation -> (call, expected log given the row and the input record, result)
OPERATIONS = {
    "all": (
        lambda repo, data: repo.all(),
        lambda row, data: [
            ON,
            ("DB.on().query.all", (), {}),
            ("many.dump", (ROWS,), {}),
            ("mapper.to_tethras_list", (DUMPS,), {}),
        ],
        RECORDS,
    ),
    "find_by_id": (
        lambda repo, data: repo.find_by_id(ID),
        lambda row, data: lookup(id=ID) + finish(row),
        RECORD,
    ),
    "find_by_device_id": (
        lambda repo, data: repo.find_by_device_id(ID),
        lambda row, data: lookup(device_id=ID) + finish(row),
        RECORD,
    ),
    "save": (
        lambda repo, data: repo.save(data),
        lambda row, data: [
            ("mapper.from_tethras_create_to_dict", (data,), {}),
            ("DB.Tethras", (), FIELDS),
            ("DB.session.add", (FIELDS_NEW,), {}),
            COMMIT,
        ]
        + finish(FIELDS_NEW),
        RECORD,
    ),
    "update": (
        lambda repo, data: repo.update(ID, data),
        # Only None keeps the stored value: 0 and "" are written.
        lambda row, data: lookup(id=ID)
        + [
            ("data.model_dump", (), {}),
            ("row.acc_id=", (0,), {}),
            ("row.device_id=", (5,), {}),
            ("row.created_at=", ("",), {}),
            COMMIT,
            ("DB.session.refresh", (row,), {}),
        ]
        + finish(row),
        RECORD,
    ),
    "delete": (
        lambda repo, data: repo.delete(ID),
        lambda row, data: lookup(id=ID) + [("DB.session.delete", (row,), {}), COMMIT] + finish(row),
        RECORD,
    ),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_calls_in_order_and_shape(env, name):
    call, expected, result = OPERATIONS[name]
    assert call(env.repo, env.data) is result
    assert env.rec.log == expected(env.row, env.data)


def test_save_passes_field_names_as_keywords_in_mapping_order(env):
    env.rec.set("mapper.from_tethras_create_to_dict", {"deleted_at": None, "acc_id": 1, "created_at": None})
    env.repo.save(env.data)
    (entry,) = [e for e in env.rec.log if e[0] == "DB.Tethras"]
    assert entry[1] == () and list(entry[2]) == ["deleted_at", "acc_id", "created_at"]


def test_save_of_something_that_is_no_mapping_fails_as_python_does(env):
    env.rec.set("mapper.from_tethras_create_to_dict", None)
    with pytest.raises(TypeError) as native:
        env.repo.save(env.data)
    with pytest.raises(TypeError) as python:
        env.repo.DB.Tethras(**None)
    assert str(native.value) == str(python.value)
    assert env.rec.paths() == ["mapper.from_tethras_create_to_dict"]


@pytest.mark.parametrize("missing", [None, 0, "", []])
@pytest.mark.parametrize("name", ["find_by_id", "find_by_device_id", "delete", "update"])
def test_a_false_row_is_a_miss_with_no_session_call(env, name, missing):
    call, expected, _ = OPERATIONS[name]
    env.rec.set(FIRST, missing)
    if name == "update":
        with pytest.raises(ValueError) as error:
            call(env.repo, env.data)
        assert type(error.value) is ValueError and error.value.args == ("Device not found",)
    else:
        assert call(env.repo, env.data) is None
    assert env.rec.log == expected(env.row, env.data)[:3]


@pytest.mark.parametrize(
    "dumped, assigned",
    [
        ({"acc_id": 1, "device_id": 2, "created_at": None, "deleted_at": None}, [("acc_id", 1), ("device_id", 2)]),
        ({"acc_id": False, "device_id": 0.0, "created_at": [], "deleted_at": "x"},
         [("acc_id", False), ("device_id", 0.0), ("created_at", []), ("deleted_at", "x")]),
        ({"deleted_at": "d", "acc_id": 3}, [("deleted_at", "d"), ("acc_id", 3)]),
        ({}, []),
    ],
)
def test_update_assigns_every_value_that_is_not_none_in_dump_order(env, dumped, assigned):
    env.rec.set("data.model_dump", dumped)
    env.repo.update(ID, env.data)
    log = env.rec.log
    assert log[4:-4] == [(f"row.{key}=", (value,), {}) for key, value in assigned]
    assert log[-4:-2] == [COMMIT, ("DB.session.refresh", (env.row,), {})]


class Pairs:
    """A dump whose items() yields whatever it is given."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    "dumped",
    [
        Pairs(("acc_id", 1, 2)),
        Pairs(("acc_id",)),
        Pairs(("acc_id", 1), (7, 2)),
        Pairs("ab", "xyz"),
        [("acc_id", 1)],
        Pairs(("acc_id", 1), 5),
    ],
    ids=["three", "one", "int-name", "texts", "no-items", "not-a-pair"],
)
def test_update_loop_fails_as_python_does_and_commits_nothing(env, dumped):
    env.rec.set("data.model_dump", dumped)
    with pytest.raises(Exception) as native:
        env.repo.update(ID, env.data)
    native_log = env.rec.log[3:]
    del env.rec.log[:]

    with pytest.raises(Exception) as python:
        for key, value in env.data.model_dump().items():
            if value is not None:
                setattr(env.row, key, value)
    assert (type(native.value), str(native.value)) == (type(python.value), str(python.value))
    assert native_log == env.rec.log
    assert COMMIT not in native_log


STEPS = [
    pytest.param(name, index, id=f"{name}-{index}")
    for name, (_, expected, _) in OPERATIONS.items()
    for index in range(len(expected(None, None)))
]


@pytest.mark.parametrize("name, index", STEPS)
def test_an_error_of_any_step_propagates_unchanged_and_nothing_is_undone(env, name, index):
    call, expected, _ = OPERATIONS[name]
    full = expected(env.row, env.data)
    error = RuntimeError(f"step {index}")
    env.rec.set(full[index][0], raises=error)
    with pytest.raises(RuntimeError) as caught:
        call(env.repo, env.data)
    assert caught.value is error
    assert env.rec.log == full[: index + 1]


class SessionPerRead:
    """A DB whose `session` is a new recording fake at every read."""

    def __init__(self, rec):
        self.rec, self.reads = rec, 0
        self.on = rec.fake("DB.on")
        self.Tethras = rec.fake("DB.Tethras")

    @property
    def session(self):
        self.reads += 1
        return self.rec.fake(f"session{self.reads}")


@pytest.mark.parametrize(
    "name, session_calls",
    [
        ("save", ["session1.add", "session2.commit"]),
        ("update", ["session1.commit", "session2.refresh"]),
        ("delete", ["session1.delete", "session2.commit"]),
    ],
)
def test_session_is_read_anew_for_every_session_call(env, name, session_calls):
    env.repo.DB = SessionPerRead(env.rec)
    OPERATIONS[name][0](env.repo, env.data)
    assert [p for p in env.rec.paths() if p.startswith("session")] == session_calls


# --- the real schema and mapper over a recording DB


def row_of(**fields):
    defaults = {"id": 9, "acc_id": 1, "device_id": 2, "created_at": None, "deleted_at": None}
    return types.SimpleNamespace(**{**defaults, **fields})


@pytest.fixture
def real():
    rec = Recorder()
    return types.SimpleNamespace(rec=rec, repo=ts.TethrasRepository(rec.fake("DB")))


def test_save_builds_the_row_from_all_four_fields_and_never_an_id(real):
    new = row_of(id=9, created_at="c")
    real.rec.set("DB.Tethras", new)
    record = real.repo.save(ts.TethrasCreate(acc_id=1, device_id=2, created_at="c", id=5))
    assert real.rec.log == [
        ("DB.Tethras", (), {"acc_id": 1, "device_id": 2, "created_at": "c", "deleted_at": None}),
        ("DB.session.add", (new,), {}),
        COMMIT,
    ]
    assert list(real.rec.log[0][2]) == ["acc_id", "device_id", "created_at", "deleted_at"]
    assert type(record) is ts.Tethras
    assert record.model_dump() == {"acc_id": 1, "device_id": 2, "created_at": "c", "deleted_at": None, "id": 9}


@pytest.mark.parametrize("bad", [{"id": None}, {"acc_id": "one"}, {"created_at": 5}], ids=["no-id", "acc", "created"])
def test_save_of_a_row_that_does_not_fit_the_record_raises_after_the_commit(real, bad):
    real.rec.set("DB.Tethras", row_of(**bad))
    with pytest.raises(ValidationError):
        real.repo.save(ts.TethrasCreate(acc_id=1, device_id=2))
    assert real.rec.paths() == ["DB.Tethras", "DB.session.add", "DB.session.commit"]


def test_update_writes_the_given_values_onto_the_row(real):
    row = row_of(acc_id=4, created_at="old", deleted_at="kept")
    real.rec.set(FIRST, row)
    record = real.repo.update(9, ts.TethrasCreate(acc_id=0, device_id=3, created_at=""))
    assert vars(row) == {"id": 9, "acc_id": 0, "device_id": 3, "created_at": "", "deleted_at": "kept"}
    assert record == ts.Tethras(**vars(row))
    assert real.rec.paths()[3:] == ["DB.session.commit", "DB.session.refresh"]


def test_all_converts_every_row_in_order(real):
    rows = [row_of(id=i, device_id=10 + i) for i in (3, 1, 2)]
    real.rec.set("DB.on().query.all", rows)
    assert [r.id for r in real.repo.all()] == [3, 1, 2]
    real.rec.set("DB.on().query.all", [])
    assert real.repo.all() == []


# --- the real stand-in database


@pytest.fixture
def repo(sqlite_db):
    return ts.TethrasRepository(sqlite_db)


def create(acc_id=1, device_id=2, **timestamps):
    return ts.TethrasCreate(acc_id=acc_id, device_id=device_id, **timestamps)


def test_save_returns_the_id_the_database_gave(repo):
    first, second = repo.save(create(device_id=1)), repo.save(create(device_id=2))
    assert (first.id, second.id) == (1, 2)
    assert repo.find_by_id(2) == second
    assert repo.find_by_device_id(1) == first
    assert repo.all() == [first, second]


@pytest.mark.parametrize("text", ["2024-05-01T10:00:00", "2024-05-01 10:00:00.123456+02:00", "", " not a date ✓ "])
def test_text_timestamps_round_trip_unchanged(repo, text):
    saved = repo.save(create(created_at=text, deleted_at=text + "!"))
    assert (saved.created_at, saved.deleted_at) == (text, text + "!")
    assert repo.find_by_id(saved.id) == saved
    assert repo.all() == [saved]


def test_update_keeps_stored_timestamps_when_none_and_writes_zero_and_empty_text(repo):
    saved = repo.save(create(acc_id=5, created_at="c", deleted_at="d"))
    kept = repo.update(saved.id, create(acc_id=0, device_id=7))
    assert kept.model_dump() == {"acc_id": 0, "device_id": 7, "created_at": "c", "deleted_at": "d", "id": saved.id}
    emptied = repo.update(saved.id, create(acc_id=0, device_id=7, created_at=""))
    assert emptied.created_at == "" and emptied.deleted_at == "d"
    assert repo.find_by_id(saved.id) == emptied


def test_update_of_a_missing_id_writes_nothing(repo):
    saved = repo.save(create())
    with pytest.raises(ValueError, match="^Device not found$"):
        repo.update(saved.id + 1, create(acc_id=9, device_id=9))
    assert repo.all() == [saved]


def test_delete_returns_the_former_values(repo):
    saved = repo.save(create(created_at="c"))
    assert repo.delete(saved.id) == saved
    assert repo.find_by_id(saved.id) is None and repo.all() == []
    assert repo.delete(saved.id) is None


def test_missing_rows_read_as_none(repo):
    assert repo.all() == []
    assert repo.find_by_id(1) is None and repo.find_by_device_id(1) is None


def test_database_errors_reach_the_caller(repo):
    repo.save(create(device_id=3))
    # The host turns its device constraint into the service's own refusal.
    with pytest.raises(ValueError, match=r"^Device is already being used\.$"):
        repo.save(create(acc_id=2, device_id=3))
