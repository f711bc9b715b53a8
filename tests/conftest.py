"""Shared fixtures: a real Redis server, a Redis client installed as Broker.L8, a SQLite DB."""

import os
import sys
from pathlib import Path

import pytest
import redis

from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.database import DB

# The benchmarks' harness starts the private redis-server for the tests too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from _harness import RedisServer  # noqa: E402


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """URL of a private redis-server on a free loopback port, for the whole session."""
    server = RedisServer(tmp_path_factory.mktemp("redis"))
    if server.binary is None:
        message = "redis-server not found (Debian package redis-server)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    try:
        server.start()
    except RuntimeError as error:
        pytest.fail(str(error))
    try:
        yield server.url
    finally:
        server.stop()


@pytest.fixture
def redis_client(redis_server):
    """An empty Redis (text responses), installed as Broker.L8 for the test."""
    client = redis.Redis.from_url(redis_server, decode_responses=True)
    client.flushall()
    previous = Broker.L8
    Broker.L8 = client
    try:
        yield client
    finally:
        Broker.L8 = previous
        client.close()


@pytest.fixture
def sqlite_db(tmp_path):
    """DB bound to a fresh SQLite file with the tables created."""
    DB.configure(f"sqlite:///{tmp_path / 'db.sqlite3'}")
    DB.create_all()
    try:
        yield DB
    finally:
        DB.remove()
