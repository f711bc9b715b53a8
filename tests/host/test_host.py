"""Tests of the stand-in host: schema base, database object, broker and store."""

import threading

import flask
import pytest
from pydantic import BaseModel

from vexa.qor.aaa.broker import BaseBroker, Broker, MemoryStore
from vexa.qor.aaa.database import DB, MARSH, default_domain, with_db


class TethrasSchema(MARSH.Schema):
    class Meta:
        fields = ("id", "acc_id", "device_id", "created_at", "deleted_at")


class Record(BaseModel):
    acc_id: int
    device_id: int
    created_at: str | None = None
    deleted_at: str | None = None
    id: int


def _add(db, **fields):
    row = db.Tethras(**fields)
    db.session.add(row)
    db.session.commit()
    return row


def test_schema_dumps_rows_unchanged(sqlite_db):
    _add(sqlite_db, acc_id=1, device_id=10, created_at="2024-01-02 03:04:05", deleted_at=None)
    _add(sqlite_db, acc_id=2, device_id=20, created_at=None, deleted_at="x")
    rows = sqlite_db.on("Tethras").query.all()

    assert TethrasSchema(many=True).dump(rows) == [
        {"id": 1, "acc_id": 1, "device_id": 10, "created_at": "2024-01-02 03:04:05", "deleted_at": None},
        {"id": 2, "acc_id": 2, "device_id": 20, "created_at": None, "deleted_at": "x"},
    ]
    one = sqlite_db.on("Tethras").query.filter_by(device_id=20).first()
    assert TethrasSchema(many=False).dump(one) == {
        "id": 2, "acc_id": 2, "device_id": 20, "created_at": None, "deleted_at": "x",
    }
    assert sqlite_db.on("Tethras").query.filter_by(id=99).first() is None


def test_new_row_has_id_and_deleted_row_keeps_values(sqlite_db):
    row = _add(sqlite_db, acc_id=5, device_id=50, created_at="c", deleted_at=None)
    assert row.id == 1  # without refresh

    sqlite_db.session.delete(row)
    sqlite_db.session.commit()
    assert (row.id, row.acc_id, row.device_id, row.created_at, row.deleted_at) == (1, 5, 50, "c", None)
    assert sqlite_db.on("Tethras").query.all() == []


def test_unique_device_id_across_threads(sqlite_db):
    barrier = threading.Barrier(4)
    outcomes = []

    def create(acc_id):
        barrier.wait()
        try:
            _add(DB, acc_id=acc_id, device_id=7, created_at=None, deleted_at=None)
            outcomes.append("ok")
        except ValueError as error:
            assert error.args == ("Device is already being used.",)
            outcomes.append("refused")
        finally:
            DB.remove()

    threads = [threading.Thread(target=create, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert sorted(outcomes) == ["ok", "refused", "refused", "refused"]
    assert len(sqlite_db.on("Tethras").query.filter_by(device_id=7).all()) == 1


def test_failed_request_does_not_poison_the_next(sqlite_db):
    app = flask.Flask(__name__)
    sqlite_db.init_app(app)

    @app.post("/<int:device_id>")
    def create(device_id):
        BaseBroker(default_domain(), "tethras", Record)  # names the request's tenant
        _add(DB, acc_id=1, device_id=device_id, created_at=None, deleted_at=None)
        return "ok"

    client = app.test_client()
    with app.app_context():  # an outer context shared by the requests
        assert client.post("/1").status_code == 200
        assert client.post("/1").status_code == 500  # unique constraint
        assert client.post("/2").status_code == 200
    assert [row.device_id for row in sqlite_db.on("Tethras").query.all()] == [1, 2]


def test_with_db_passes_the_database_object():
    class Resource:
        def __init__(self, DB):
            self.db = DB

        __init__ = with_db(__init__)

    assert Resource().db is DB
    assert Resource.__init__.__name__ == "__init__"


@pytest.fixture(params=["redis", "memory"])
def store(request, monkeypatch):
    if request.param == "redis":
        return request.getfixturevalue("redis_client")
    memory = MemoryStore()
    monkeypatch.setattr(Broker, "L8", memory)
    return memory


NASTY = [("a:b", "c"), ("a", "b:c"), ("", "tethras"), (":", "tethras"), ("ключ*[?]", "tethras"), ("a", "b")]


def test_broker_round_trip_and_tenant_separation(sqlite_db, store):
    brokers = [BaseBroker(domain, entity, Record) for domain, entity in NASTY]
    for n, broker in enumerate(brokers):
        assert broker.get_all() is None
        assert broker.find_by_key("id_1") is None
        broker.save_all([Record(acc_id=n, device_id=n, id=1), Record(acc_id=n, device_id=100 + n, id=2)])
        broker.save_by_key("id_1", Record(acc_id=n, device_id=n, created_at="é", id=1))

    for n, broker in enumerate(brokers):
        assert broker.get_all() == [Record(acc_id=n, device_id=n, id=1), Record(acc_id=n, device_id=100 + n, id=2)]
        assert broker.find_by_key("id_1") == Record(acc_id=n, device_id=n, created_at="é", id=1)

    first, second = brokers[0], brokers[1]
    first.clear_all()
    first.delete_by_key("id_1")
    assert first.get_all() is None
    assert first.find_by_key("id_1") is None
    assert second.get_all() is not None and second.find_by_key("id_1") is not None

    second.save_all([])
    assert second.get_all() == []


def test_broker_expiry_follows_config(sqlite_db, monkeypatch, redis_client):
    monkeypatch.setenv("VEXA_BROKER_TTL", "120")
    broker = BaseBroker("t", "tethras", Record)
    broker.save_all([])
    assert 0 < redis_client.ttl(broker._list_key()) <= 120

    monkeypatch.setenv("VEXA_BROKER_TTL", "0")
    broker.save_by_key("id_1", Record(acc_id=1, device_id=1, id=1))
    assert redis_client.ttl(broker._record_key("id_1")) == -1  # no expiry


def test_memory_store_expiry_and_pipeline():
    now = [1000.0]
    store = MemoryStore(clock=lambda: now[0])
    pipe = store.pipeline()
    pipe.set("a", "1", ex=10)
    pipe.set("b", "2")
    assert store.get("a") is None  # nothing before execute
    assert pipe.execute() == [True, True]
    assert (store.get("a"), store.get("b")) == ("1", "2")

    now[0] += 9.9
    assert store.get("a") == "1"
    now[0] += 0.1
    assert store.get("a") is None
    assert store.delete("a", "b", "missing") == 1
    assert store.get("b") is None
