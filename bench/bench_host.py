"""The stand-in host over PostgreSQL + Redis: GET one / GET all / POST / PUT, and the cache
hit against a miss for GET all at 1,000 rows.

    python bench/bench_host.py --database-url postgresql+psycopg2://vexa@127.0.0.1:5432/bench

Requests go through the Flask test client of ``create_app()`` (the whole host: routing, the
resource, the service, the broker, the database); a private redis-server is started on a free
loopback port without persistence and stopped at the end. The tables are dropped and created
anew. Printed: the median time per request over a few rounds. To measure another checkout's
host (the "before" figures), run this script with that checkout's host first on
``PYTHONPATH``; only names that both hosts have are used. Figures are reported, never enforced.
"""

import argparse
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

import redis
import sqlalchemy

from vexa.qor.aaa.app import create_app
from vexa.qor.aaa.broker import Broker, BaseBroker
from vexa.qor.aaa.database import DB

ROWS = 1_000
DOMAIN = "bench.example"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def per_call(action, count, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(count):
            action()
        times.append((time.perf_counter() - start) / count)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--database-url", required=True)
    parser.add_argument("--fast", action="store_true")
    args = parser.parse_args()
    scale = 1 if args.fast else 3

    folder = tempfile.mkdtemp(prefix="vexa-bench-host-")
    port = free_port()
    server = subprocess.Popen([shutil.which("redis-server"), "--port", str(port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--dir", folder], stdout=subprocess.DEVNULL)
    try:
        url = f"redis://127.0.0.1:{port}/0"
        for _ in range(200):
            try:
                redis.Redis.from_url(url).ping()
                break
            except redis.ConnectionError:
                time.sleep(0.05)
        engine = sqlalchemy.create_engine(args.database_url)
        with engine.begin() as connection:
            for table in ("tethras", "tenant_generations"):
                connection.execute(sqlalchemy.text(f"DROP TABLE IF EXISTS {table}"))
        app = create_app(args.database_url, url)
        client = app.test_client()
        headers = {"Domain": DOMAIN}
        for n in range(ROWS):
            assert client.post("/tethras", json={"acc_id": n, "device_id": n, "created_at": "2024-05-01T12:00:00"},
                               headers=headers).status_code == 200
        record = client.get("/tethras/1", headers=headers)
        assert client.put("/tethras/1", json={"acc_id": 1, "device_id": 0}, headers=headers).status_code == 200

        class Probe:  # a broker of the benchmark's tenant, to drop its list between rounds
            pass

        def miss():
            with app.test_request_context("/tethras", headers=headers):
                BaseBroker(DOMAIN, "tethras", Probe).clear_all()
                DB.remove()
            client.get("/tethras", headers=headers)

        results = {}
        client.get("/tethras", headers=headers)
        results["GET all, 1,000 rows, cache hit"] = per_call(lambda: client.get("/tethras", headers=headers), 10 * scale)
        results["GET all, 1,000 rows, cache miss"] = per_call(miss, 4 * scale)
        results["GET one, cache hit"] = per_call(lambda: client.get("/tethras/1", headers=headers), 200 * scale)
        results["GET one, cache miss"] = per_call(lambda: client.get("/tethras/2", headers=headers), 200 * scale)
        devices = iter(range(10_000, 10_000_000))
        results["POST"] = per_call(lambda: client.post("/tethras", json={"acc_id": 1, "device_id": next(devices)},
                                                        headers=headers), 50 * scale)
        flip = iter(range(10_000_000))
        results["PUT"] = per_call(lambda: client.put("/tethras/1", json={"acc_id": next(flip) % 7, "device_id": 0},
                                                      headers=headers), 50 * scale)
        assert record.status_code == 200

        # The same hit and miss without the HTTP layers (routing, the mapper's 1,000 mappings,
        # the JSON answer), which cost both alike: the service as the resource calls it.
        from vexa.qor.aaa.services.tethras_service import TethrasBroker, TethrasRepository, TethrasService

        def service_all(drop):
            with app.test_request_context("/tethras", headers=headers):
                broker = TethrasBroker(DOMAIN)
                if drop:
                    broker.clear_all()
                TethrasService(broker, TethrasRepository(DB)).all()
                DB.remove()

        service_all(False)
        results["service all(), 1,000 rows, cache hit"] = per_call(lambda: service_all(False), 10 * scale)
        results["service all(), 1,000 rows, cache miss"] = per_call(lambda: service_all(True), 4 * scale)
        width = max(map(len, results))
        for name, seconds in results.items():
            print(f"{name:<{width}}  {seconds * 1e3:8.3f} ms")
        hit, miss_time = results["GET all, 1,000 rows, cache hit"], results["GET all, 1,000 rows, cache miss"]
        print(f"GET all at 1,000 rows: a hit is {miss_time / hit:.1f}x faster than a miss over HTTP (target >= 5x)")
        hit, miss_time = results["service all(), 1,000 rows, cache hit"], results["service all(), 1,000 rows, cache miss"]
        print(f"service all() at 1,000 rows: a hit is {miss_time / hit:.1f}x faster than a miss")
        DB.remove()
        Broker.connect(None)
        engine.dispose()
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
