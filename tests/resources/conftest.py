"""Fixtures of the resource tests: the host application over SQLite and a real Redis, and a
twin of it serving the same resource written in Python, for side-by-side comparisons.

``reference_tethras.APITethras`` is the resource as its Python source would read; the native
class of that name must answer, log and change the database and the cache exactly as it does.
Both apps share the host's ``DB`` and ``Broker.L8``, so ``World.compare`` runs a scenario on
one, resets the stores, and runs it again on the other.
"""

import logging
import os

import flask
import flask_restful
import pytest
import sqlalchemy
from reference_tethras import APITethras

from vexa.qor.aaa.app import add_routes, create_app
from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.database import DB
from vexa.qor.aaa.services.tethras_service import (
    TethrasBroker,
    TethrasCreate,
    TethrasMapper,
    TethrasRepository,
    TethrasService,
)

def _reference_app() -> flask.Flask:
    app = flask.Flask("vexa.qor.aaa")  # the host app's name: its logger logs 500s
    DB.init_app(app)
    add_routes(flask_restful.Api(app), APITethras)
    return app


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def log_line(record):
    """What a test compares of a log record: level, logger, the message's type and text, args
    and the exception attached to it."""
    exception = record.exc_info[1] if record.exc_info else None
    return (
        record.levelname, record.name, type(record.msg).__name__, str(record.msg), record.args,
        None if exception is None else (type(exception).__name__, str(exception)),
    )


class World:
    """The native app and its Python twin over one database and one Redis database.

    The database is a fresh SQLite file, or the server that VEXA_TEST_DATABASE_URL names
    (PostgreSQL in CI), whose table is emptied before each request.
    """

    def __init__(self, db_url, redis, redis_url):
        self.db_url = db_url
        self.on_sqlite = db_url.startswith("sqlite")
        self.engine = sqlalchemy.create_engine(db_url)
        self.redis = redis
        self.app = create_app(db_url, redis_url)
        self.native = self.app.test_client()
        self.reference = _reference_app().test_client()

    # --- the stores, read and written without the resource -------------------------------
    def sql(self, statement, *params):
        for i in range(len(params)):
            statement = statement.replace("?", f":p{i}", 1)
        with self.engine.begin() as connection:
            result = connection.execute(sqlalchemy.text(statement), {f"p{i}": p for i, p in enumerate(params)})
            return [tuple(row) for row in result] if result.returns_rows else []

    def rows(self):
        return self.sql("SELECT id, acc_id, device_id, created_at, deleted_at FROM tethras ORDER BY id")

    def cache(self):
        return {key: self.redis.get(key) for key in sorted(self.redis.keys("*"))}

    def state(self):
        return self.rows(), self.cache()

    def insert(self, acc_id, device_id, created_at=None, deleted_at=None, domain="default.vexa.local"):
        """A row of the tenant ``domain`` written straight into the table (values kept as
        SQLite stores them), past the host: the tenant's cache generation stays as it was."""
        if not self.on_sqlite and not (isinstance(acc_id, int) and isinstance(device_id, int)):
            pytest.skip("a stored row that does not fit the record needs SQLite's loose column types")
        self.sql(
            "INSERT INTO tethras (domain, acc_id, device_id, created_at, deleted_at) VALUES (?, ?, ?, ?, ?)",
            domain, acc_id, device_id, created_at, deleted_at,
        )
        return self.sql("SELECT max(id) FROM tethras")[0][0]

    def reset(self):
        DB.remove()
        if self.on_sqlite:
            self.sql("DELETE FROM tethras")
            self.sql("DELETE FROM tenant_generations")
            self.sql("DELETE FROM sqlite_sequence")
        else:
            self.sql("TRUNCATE tethras, tenant_generations RESTART IDENTITY")
        self.redis.flushdb()

    # --- side-by-side runs -----------------------------------------------------------------
    def run(self, client, method, path, setup=None, **kwargs):
        """Reset, set up, send one request; the answer, the stores and the log lines after it."""
        self.reset()
        if setup is not None:
            setup(self)
        before = self.state()
        handler = _Collect()
        root = logging.getLogger()
        root.addHandler(handler)
        try:
            response = client.open(path, method=method, **kwargs)
        finally:
            root.removeHandler(handler)
        return {
            "status": response.status_code,
            "json": response.get_json(silent=True),
            "body": response.data,
            "before": before,
            "after": self.state(),
            "logs": [log_line(r) for r in handler.records if r.levelno >= logging.ERROR],
        }

    def compare(self, method, path, setup=None, **kwargs):
        """The native outcome, after checking that the Python twin's is the same."""
        native = self.run(self.native, method, path, setup, **kwargs)
        reference = self.run(self.reference, method, path, setup, **kwargs)
        assert native == reference
        return native


@pytest.fixture
def world(tmp_path, redis_server, redis_client):
    """Both apps over a fresh SQLite file and an empty Redis; Broker.L8 restored afterwards."""
    previous = Broker.L8
    db_url = os.environ.get("VEXA_TEST_DATABASE_URL") or f"sqlite:///{tmp_path / 'tethras.sqlite3'}"
    w = World(db_url, redis_client, redis_server)
    w.reset()
    try:
        yield w
    finally:
        DB.remove()
        w.engine.dispose()
        if Broker.L8 is not previous:
            Broker.L8.close()
        Broker.L8 = previous
