"""Concurrent writes of one device: the service's check and the database's unique
device keep it to one row; every other thread gets an error, never a second row."""

import threading

import pytest
from sqlalchemy.exc import IntegrityError
from threads import run_threads

from vexa.qor.aaa.services import tethras_service as ts

THREADS = 8
DEVICE = 77


def race(db, work):
    """Run work(index, service) on THREADS threads released together; give back their outcomes."""
    barrier = threading.Barrier(THREADS, timeout=30)
    outcomes = [None] * THREADS

    def worker(index):
        try:
            service = ts.TethrasService(ts.TethrasBroker("acme"), ts.TethrasRepository(db))
            barrier.wait()
            outcomes[index] = work(index, service)
        except BaseException as error:  # noqa: BLE001 - every outcome is judged by the test
            outcomes[index] = error
        finally:
            db.remove()  # this thread's session, rolled back after a failed commit

    run_threads(worker, THREADS, timeout=60)
    return outcomes


def creates(index, service):
    return service.create(ts.TethrasCreate(acc_id=index, device_id=DEVICE))


def updates(index, service):
    return service.update(index + 1, ts.TethrasCreate(acc_id=index, device_id=DEVICE))


@pytest.mark.parametrize("work", [creates, updates])
def test_one_device_gets_one_row(sqlite_db, redis_client, work):
    repository = ts.TethrasRepository(sqlite_db)
    if work is updates:
        for index in range(THREADS):
            repository.save(ts.TethrasCreate(acc_id=index, device_id=index + 1))
        sqlite_db.remove()

    outcomes = race(sqlite_db, work)

    winners = [o for o in outcomes if isinstance(o, ts.Tethras)]
    losers = [o for o in outcomes if not isinstance(o, ts.Tethras)]
    assert len(winners) == 1, outcomes
    for error in losers:
        assert isinstance(error, IntegrityError) or (
            type(error) is ValueError and error.args == ("Device is already being used.",)
        ), repr(error)

    rows = [r for r in repository.all() if r.device_id == DEVICE]
    assert rows == winners
    assert len(repository.all()) == (THREADS if work is updates else 1)
