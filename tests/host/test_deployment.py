"""The host as a multi-tenant, multi-process deployment: tenants apart, a cache that never
serves what the database no longer holds (also across Redis outages and restarts from a
dump), database errors in plain words, no 500s, settings checked at start, the schema
created once."""

import logging
import os
import socket
import subprocess
import sys
import threading

import pytest
import requests
import sqlalchemy
from _harness import free_port
from threads import run_threads

from vexa.qor.aaa import broker as broker_module
from vexa.qor.aaa.app import create_app
from vexa.qor.aaa.config import SettingError
from vexa.qor.aaa.database import DB

HOST_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "host")

A, B = "a.example", "b.example"
SQL_WORDS = ("INSERT", "SELECT", "UPDATE", "[SQL", "psycopg", "sqlite", "127.0.0.1", "parameters", "DETAIL")


def post(host, domain, acc_id, device_id):
    status, body = host.call("POST", "/tethras", domain, json={"acc_id": acc_id, "device_id": device_id})
    assert status == 200, body
    return body


# --- tenants -------------------------------------------------------------------------------


def test_one_tenant_never_reads_changes_or_deletes_anothers_records(host):
    mine = post(host, A, 1, 10)
    host.call("GET", "/tethras", A)  # a's list cached
    assert host.call("GET", f"/tethras/{mine['id']}", B) == (200, [])
    assert host.call("GET", "/tethras", B) == (200, [])
    assert host.call("PUT", f"/tethras/{mine['id']}", B, json={"acc_id": 9, "device_id": 99}) == (
        400, {"message": "Unexpected error: Device not found"})
    assert host.call("DELETE", f"/tethras/{mine['id']}", B) == (200, False)
    theirs = post(host, B, 2, 10)  # the same device is free in another tenant

    assert host.rows(A) == [mine] and host.rows(B) == [theirs]
    host.assert_coherent(A)
    host.assert_coherent(B)


def test_the_default_tenant_is_the_resource_modules(host):
    record = host.client.post("/tethras", json={"acc_id": 1, "device_id": 10}).get_json()
    assert host.rows("default.vexa.local") == [record]
    assert host.client.get("/tethras").get_json() == [record]


# --- the cache after interleaved requests ---------------------------------------------------


def _pause_in(monkeypatch, name):
    """Make BaseBroker.<name> wait, in the first request that calls it, until released."""
    reached, release = threading.Event(), threading.Event()
    original = getattr(broker_module.BaseBroker, name)

    def paused(self, *args):
        if not reached.is_set():
            reached.set()
            assert release.wait(20)
        return original(self, *args)

    monkeypatch.setattr(broker_module.BaseBroker, name, paused)
    return reached, release


def _seed(host):
    for n in range(3):
        post(host, A, n, 10 + n)


WRITES = {
    "PUT": lambda h: h.call("PUT", "/tethras/2", A, json={"acc_id": 7, "device_id": 77}),
    "POST": lambda h: h.call("POST", "/tethras", A, json={"acc_id": 8, "device_id": 88}),
    "DELETE": lambda h: h.call("DELETE", "/tethras/2", A),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("order", ["read-before-write", "write-before-read"])
def test_a_list_read_before_a_write_is_never_served_after_it(host, monkeypatch, write, order):
    _seed(host)
    if order == "write-before-read":
        assert WRITES[write](host)[0] == 200
        host.assert_coherent(A, ids=[2])
        return
    # GET all misses and reads the table; the write commits; only then is the list saved.
    reached, release = _pause_in(monkeypatch, "save_all")
    reader = threading.Thread(target=lambda: host.call("GET", "/tethras", A))
    reader.start()
    assert reached.wait(20)
    assert WRITES[write](host)[0] == 200
    release.set()
    reader.join(20)
    host.assert_coherent(A, ids=[2, 4])


def test_writes_during_a_redis_outage_commit_and_are_never_undone_by_the_cache(host, caplog):
    _seed(host)
    host.assert_coherent(A, ids=[1, 2, 3])  # list and records cached
    host.redis_process.dump()
    host.redis_process.stop()

    assert host.call("GET", "/tethras", A)[0] == 200  # reads go to the database
    assert WRITES["PUT"](host)[0] == 200
    assert WRITES["DELETE"](host)[0] == 200
    assert host.call("DELETE", "/tethras/3", A)[0] == 200
    host.assert_coherent(A, ids=[1, 2, 3])
    assert any("skipped" in r.getMessage() for r in caplog.records)

    host.redis_process.start()  # from the dump taken before the writes
    host.assert_coherent(A, ids=[1, 2, 3])


def test_a_restart_from_an_old_dump_serves_nothing_stale(host):
    _seed(host)
    host.assert_coherent(A, ids=[1, 2, 3])
    host.redis_process.dump()
    assert WRITES["PUT"](host)[0] == 200
    assert host.call("DELETE", "/tethras/1", A)[0] == 200
    host.assert_coherent(A, ids=[1, 2, 3])
    host.redis_process.stop()
    host.redis_process.start()
    host.assert_coherent(A, ids=[1, 2, 3])


def test_many_threads_of_mixed_requests_leave_every_tenant_coherent(host):
    _seed(host)

    def work(index):
        domain = (A, B)[index % 2]
        for n in range(12):
            device = 100 + n % 4
            host.call("POST", "/tethras", domain, json={"acc_id": index, "device_id": device})
            host.call("GET", "/tethras", domain)
            host.call("PUT", f"/tethras/{1 + n % 6}", domain, json={"acc_id": n, "device_id": 200 + index})
            host.call("GET", f"/tethras/{1 + n % 6}", domain)
            if n % 3 == 0:
                host.call("DELETE", f"/tethras/{1 + (index + n) % 8}", domain)

    run_threads(work, 6, timeout=60)
    for domain in (A, B):
        rows = host.rows(domain)
        assert len({row["device_id"] for row in rows}) == len(rows)
        host.assert_coherent(domain, ids=range(1, 12))


# --- database errors ----------------------------------------------------------------------


def test_a_race_loser_gets_the_services_refusal(host, monkeypatch):
    from vexa.qor.aaa.services.tethras_service import TethrasRepository

    first = post(host, A, 1, 10)
    monkeypatch.setattr(TethrasRepository, "find_by_device_id", lambda self, device_id: None)  # the check passed
    status, body = host.call("POST", "/tethras", A, json={"acc_id": 2, "device_id": 10})
    assert status == 400 and body["message"].endswith("Device is already being used.")
    status, body = host.call("PUT", f"/tethras/{first['id']}", A, json={"acc_id": 2, "device_id": 10})
    assert status == 200  # its own device
    second = post(host, A, 3, 30)
    assert host.call("PUT", f"/tethras/{second['id']}", A, json={"acc_id": 2, "device_id": 10}) == (
        400, {"message": "Unexpected error: Device is already being used."})
    assert len(host.rows(A)) == 2


@pytest.mark.parametrize("device_id", [2**40, 2**70])
def test_a_value_the_column_cannot_hold_is_told_in_plain_words(host, device_id, caplog):
    status, body = host.call("POST", "/tethras", A, json={"acc_id": 1, "device_id": device_id})
    if status == 200:  # SQLite stores 64-bit integers
        assert device_id < 2**63
        return
    assert status == 400 and "out of range for device_id" in body["message"]
    assert not any(word in body["message"] for word in SQL_WORDS)
    assert any(r.name == "vexa.qor.aaa.database" for r in caplog.records)  # logged in full


def test_a_database_outage_is_told_without_host_or_port(host):
    port = free_port()  # nothing listens there
    url = ("postgresql+psycopg2://vexa@127.0.0.1:%d/x" % port if os.environ.get("VEXA_TEST_DATABASE_URL")
           else "sqlite:////nonexistent-folder/x.sqlite3")
    DB.configure(url)
    status, body = host.call("GET", "/tethras", A)
    assert (status, body) == (400, {"message": "Unexpected error: database unavailable"})


def test_a_database_that_never_answers_fails_the_start_in_bounded_time():
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        url = f"postgresql+psycopg2://vexa@127.0.0.1:{silent.getsockname()[1]}/x"
        with pytest.raises(Exception, match="^database unavailable$"):
            create_app(url, None)


# --- no 500s from the host ------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, path, status",
    [("POST", "/tethras/1", 405), ("PUT", "/tethras", 405), ("DELETE", "/tethras", 405), ("PATCH", "/tethras/1", 405),
     ("GET", "/tethras", 200), ("GET", "/tethras/1", 200), ("DELETE", "/tethras/1", 200)],
)
def test_each_url_serves_its_methods_and_answers_405_to_the_others(host, method, path, status):
    assert host.call(method, path, A, json={"acc_id": 1, "device_id": 1})[0] == status


def test_a_failing_teardown_never_changes_the_answer(host, monkeypatch, caplog):
    post(host, A, 1, 10)

    remove = sqlalchemy.orm.scoped_session.remove

    def dead(self):
        remove(self)  # the connection goes back to the pool, then the rollback "fails"
        raise sqlalchemy.exc.OperationalError("ROLLBACK", {}, Exception("connection lost"))

    monkeypatch.setattr(sqlalchemy.orm.scoped_session, "remove", dead)
    assert host.call("DELETE", "/tethras/1", A)[0] == 200
    monkeypatch.undo()
    assert host.rows(A) == []
    assert any("closing the request" in r.getMessage() for r in caplog.records)


@pytest.mark.skipif(not os.environ.get("VEXA_TEST_DATABASE_URL"), reason="needs PostgreSQL")
def test_a_pooled_connection_the_server_killed_is_replaced(host):
    post(host, A, 1, 10)
    with host.engine.begin() as connection:
        connection.execute(sqlalchemy.text(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
            " AND datname = current_database()"))
    assert host.call("GET", "/tethras/1", A)[0] == 200


# --- settings -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [("VEXA_BROKER_TTL", "abc"), ("VEXA_BROKER_TTL", "-1"), ("VEXA_BROKER_TTL", "1.5"),
     ("VEXA_DATABASE_URL", "not a url"), ("VEXA_DATABASE_URL", "oracle://u@h/d"),
     ("VEXA_REDIS_URL", "http://cache:6379"), ("VEXA_REDIS_URL", "redis://cache:port/0"),
     ("VEXA_CENTRAL_URL", "ftp://central")],
)
def test_a_bad_setting_stops_the_start_with_one_line(monkeypatch, tmp_path, name, value):
    monkeypatch.setenv("VEXA_DATA_DIR", str(tmp_path))
    monkeypatch.setenv(name, value)
    with pytest.raises(SettingError) as info:
        create_app()
    message = str(info.value)
    assert message.startswith(f"{name}={value!r}: ") and "\n" not in message
    assert not (tmp_path / "vexa-aaa.sqlite3").exists()  # nothing was opened


@pytest.mark.parametrize("name, value", [("VEXA_PORT", "http"), ("VEXA_PORT", "70000"), ("VEXA_WORKERS", "0"),
                                         ("VEXA_BROKER_TTL", "-1")])
def test_gunicorn_refuses_a_bad_setting_before_any_worker(tmp_path, name, value):
    gunicorn = os.path.join(os.path.dirname(sys.executable), "gunicorn")
    result = subprocess.run(
        [gunicorn, "-c", os.path.join(HOST_DIR, "gunicorn.conf.py"), "vexa.qor.aaa.app:create_app()"],
        env={**os.environ, "VEXA_DATA_DIR": str(tmp_path), name: value}, capture_output=True, text=True, timeout=60,
    )
    assert result.returncode != 0
    assert result.stderr.strip().splitlines() == [f"vexa: {name}={value!r}: " + result.stderr.split(": ", 2)[2].strip()]


# --- the schema -----------------------------------------------------------------------------


def test_processes_starting_together_create_the_schema_once(database_url):
    code = ("import sys; from vexa.qor.aaa.app import create_app; create_app(sys.argv[1], None)")
    starts = [subprocess.Popen([sys.executable, "-c", code, database_url], stderr=subprocess.PIPE) for _ in range(6)]
    outcomes = [(p.wait(timeout=120), p.stderr.read()) for p in starts]
    assert [rc for rc, _ in outcomes] == [0] * 6, outcomes

    statements = []
    engine_url = database_url
    DB.configure(engine_url)
    sqlalchemy.event.listen(DB._get().engine, "before_cursor_execute",
                            lambda conn, cursor, statement, *rest: statements.append(statement))
    DB.create_all()  # a restart on the schema that exists
    assert not [s for s in statements if s.lstrip().upper().startswith(("CREATE", "ALTER", "DROP"))]


# --- under gunicorn -------------------------------------------------------------------------


def test_under_gunicorn_tenants_stay_apart_and_the_cache_coherent(gunicorn, host):
    base = gunicorn(workers=3)

    def work(index):
        domain = (A, B)[index % 2]
        with requests.Session() as http:
            for n in range(10):
                http.post(base + "/tethras", json={"acc_id": index, "device_id": 300 + n % 5},
                          headers={"Domain": domain}, timeout=10)
                http.get(base + "/tethras", headers={"Domain": domain}, timeout=10)
                http.put(base + f"/tethras/{1 + n % 5}", json={"acc_id": n, "device_id": 400 + index},
                         headers={"Domain": domain}, timeout=10)
                if n % 4 == 0:
                    http.delete(base + f"/tethras/{1 + (n + index) % 6}", headers={"Domain": domain}, timeout=10)

    run_threads(work, 4, timeout=120)
    for domain in (A, B):
        rows = host.rows(domain)
        listed = requests.get(base + "/tethras", headers={"Domain": domain}, timeout=10).json()
        assert listed == rows
        for id in range(1, 12):
            one = requests.get(base + f"/tethras/{id}", headers={"Domain": domain}, timeout=10).json()
            assert one == next((r for r in rows if r["id"] == id), [])
