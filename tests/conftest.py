"""Shared fixtures: a real Redis server, a Redis client installed as Broker.L8, a SQLite DB."""

import os
import shutil
import socket
import subprocess
import time

import pytest
import redis

from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.database import DB


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """URL of a private redis-server on a free loopback port, for the whole session."""
    binary = shutil.which("redis-server")
    if binary is None:
        message = "redis-server not found (Debian package redis-server)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    port = _free_port()
    log_path = tmp_path_factory.mktemp("redis") / "redis.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
            stdout=log,
            stderr=subprocess.STDOUT,
        )
    url = f"redis://127.0.0.1:{port}/0"
    try:
        client = redis.Redis.from_url(url)
        deadline = time.monotonic() + 10
        while True:
            if process.poll() is not None:
                pytest.fail(f"redis-server exited with {process.returncode}: {log_path.read_text()}")
            try:
                client.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    pytest.fail(f"redis-server did not answer PING on port {port}: {log_path.read_text()}")
                time.sleep(0.05)
        client.close()
        yield url
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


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
