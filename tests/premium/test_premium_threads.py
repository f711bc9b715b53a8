"""Several threads asking for one organisation's bitmask while its list falls due: each gets
an answer of the old or the new list, never a mix, and the store ends with one whole list and
its meta record."""

import json
import threading

from threads import run_threads

from vexa.qor.aaa import premium as native

ORG = "acme.example"
LIST_KEY = "acme.example:premium_packages_list"
META_KEY = "acme.example:premium_packages_meta"
THREADS = 8
ROUNDS = 15


def test_threads_share_one_instance_while_the_list_falls_due(premium, subs):
    old = {"version": "v1", "packages": [{"name": "sport", "bit": 0}, {"name": "kids", "bit": 1}]}
    premium.central.answer_json({"packages_version": "v2", "packages": ["news", "kids", "cinema", "sport"]})
    answers = {("3", "v1"), ("A", "v2")}  # sport and kids in the old list, then in the new one
    pp = native.PremiumPackages(premium.central.url)
    user = subs(("premium", "sport"), ("premium", "kids"), ("basic", "news"))
    requests_made = 0

    for _ in range(ROUNDS):
        premium.store.flushall()
        premium.put_list(old)
        premium.put_meta(age=0, version="v1", package_count=2)
        pp.notify_new_package(ORG)
        barrier = threading.Barrier(THREADS, timeout=30)
        results, errors = [None] * THREADS, []

        def work(slot):
            try:
                barrier.wait()
                results[slot] = pp.generate_hex(ORG, user)
            except BaseException as error:  # reported below, with the slot
                errors.append((slot, error))

        run_threads(work, THREADS, timeout=60)
        assert errors == []
        assert set(results) <= answers and ("A", "v2") in results

        stored, meta = json.loads(premium.store.get(LIST_KEY)), json.loads(premium.store.get(META_KEY))
        assert stored == {"version": "v2", "packages": [{"name": n, "bit": b}
                                                        for b, n in enumerate(["news", "kids", "cinema", "sport"])]}
        assert list(meta) == ["last_fetch", "package_count", "version"]
        assert meta["package_count"] == len(stored["packages"]) and meta["version"] == stored["version"]
        assert meta["last_fetch"] == premium.now
        made = len(premium.central.requests)
        assert 1 <= made <= THREADS
        requests_made += made
        premium.central.requests.clear()

    updates = [r for r in premium.caplog.records if r.levelname == "INFO" and r.name == "root"]
    assert len(updates) == requests_made and all(r.args == (ORG, "v2", 4) for r in updates)
    assert [r for r in premium.caplog.records if r.levelname == "ERROR"] == []
