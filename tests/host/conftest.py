"""Fixtures of the host tests: a Redis server that a test can stop and restart from its dump,
the host app over SQLite or the PostgreSQL that VEXA_TEST_DATABASE_URL names, and gunicorn."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
import sqlalchemy
from _harness import RedisServer, free_port, stop_process  # tests/conftest.py puts bench/ on the path

from vexa.qor.aaa.app import create_app
from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.database import DB

HOST_DIR = Path(__file__).resolve().parents[2] / "host"


def wait_for(check, what: str, seconds: float = 15):
    deadline = time.monotonic() + seconds
    while True:
        try:
            result = check()
            if result:
                return result
        except Exception:  # noqa: BLE001 - not up yet
            pass
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not come up in {seconds} s")
        time.sleep(0.05)


@pytest.fixture
def redis_process(tmp_path):
    """A private redis-server that keeps its dump in the test's folder, so that a test can
    ``dump()``, ``stop()`` and ``start()`` it again from that dump."""
    server = RedisServer(tmp_path)
    if server.binary is None:
        pytest.skip("redis-server not found (Debian package redis-server)")
    with server:
        yield server


@pytest.fixture
def database_url(tmp_path):
    """The test database, emptied: PostgreSQL from VEXA_TEST_DATABASE_URL, else a SQLite file."""
    url = os.environ.get("VEXA_TEST_DATABASE_URL") or f"sqlite:///{tmp_path / 'host.sqlite3'}"
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as connection:
        for table in ("tethras", "tenant_generations"):
            connection.execute(sqlalchemy.text(f"DROP TABLE IF EXISTS {table}"))
    engine.dispose()
    return url


class Host:
    """The host app over the test database and a stoppable Redis, with SQL access around it."""

    def __init__(self, database_url, redis_process):
        self.redis_process = redis_process
        self.app = create_app(database_url, redis_process.url)
        self.client = self.app.test_client()
        self.engine = sqlalchemy.create_engine(database_url)

    def rows(self, domain):
        with self.engine.connect() as connection:
            result = connection.execute(
                sqlalchemy.text("SELECT id, acc_id, device_id, created_at, deleted_at FROM tethras"
                                " WHERE domain = :d ORDER BY id"), {"d": domain})
            return [dict(zip(("id", "acc_id", "device_id", "created_at", "deleted_at"), row)) for row in result]

    def call(self, method, path, domain, **kwargs):
        response = self.client.open(path, method=method, headers={"Domain": domain}, **kwargs)
        return response.status_code, response.get_json(silent=True)

    def assert_coherent(self, domain, ids=()):
        """Every GET of the tenant answers what the database holds."""
        rows = self.rows(domain)
        by_id = {row["id"]: row for row in rows}
        assert [sorted(r.items()) for r in self.call("GET", "/tethras", domain)[1]] == [sorted(r.items()) for r in rows]
        for id in {*by_id, *ids}:
            status, body = self.call("GET", f"/tethras/{id}", domain)
            assert status == 200
            assert body == (by_id[id] if id in by_id else []), id


@pytest.fixture
def host(database_url, redis_process):
    previous = Broker.L8
    h = Host(database_url, redis_process)
    try:
        yield h
    finally:
        DB.remove()
        h.engine.dispose()
        Broker.L8 = previous


@pytest.fixture
def gunicorn(database_url, redis_process, tmp_path):
    """Start gunicorn with the repo's configuration over the test stores; give its base URL."""
    processes = []

    def start(workers=2, **env):
        port = free_port()
        environment = {
            **os.environ, "VEXA_DATABASE_URL": database_url, "VEXA_REDIS_URL": redis_process.url,
            "VEXA_PORT": str(port), "VEXA_WORKERS": str(workers), **env,
        }
        log = open(tmp_path / f"gunicorn-{port}.log", "wb")
        process = subprocess.Popen(
            [str(Path(sys.executable).with_name("gunicorn")), "-c", str(HOST_DIR / "gunicorn.conf.py"),
             "vexa.qor.aaa.app:create_app()"],
            env=environment, stdout=log, stderr=subprocess.STDOUT, cwd=tmp_path,
        )
        processes.append((process, log))
        base = f"http://127.0.0.1:{port}"
        import requests

        wait_for(lambda: process.poll() is None and requests.get(base + "/tethras", timeout=2).ok, "gunicorn", 30)
        return base

    try:
        yield start
    finally:
        for process, log in processes:
            stop_process(process, timeout=15)
            log.close()
