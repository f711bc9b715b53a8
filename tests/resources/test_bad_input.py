"""Hostile and odd requests: every one is answered as the resource written in Python answers it,
with 200 or 400 (or the framework's own refusal before the resource runs), and a refused
request changes no row and no cache entry."""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vexa.qor.aaa.services.tethras_service import Tethras, TethrasBroker

DEFAULT_DOMAIN = "default.vexa.local"


def seed(world, headers=None):
    """Records 1 (device 10) and 2 (device 20), cached by key and in the tenant's list (the
    default tenant unless ``headers`` name another)."""
    for acc_id, device_id in ((1, 10), (2, 20)):
        response = world.native.post("/tethras", json={"acc_id": acc_id, "device_id": device_id}, headers=headers)
        assert response.status_code == 200
    assert world.native.get("/tethras", headers=headers).status_code == 200


def check(outcome, framework_statuses=()):
    """The rules every answer keeps: 200, or 400 with a message and no row changed.

    A refused request leaves the cache as it was, except that a create which got past the
    device check has dropped tenant lists before its insert failed; no entry is ever altered.
    """
    assert outcome["status"] in (200, 400, *framework_statuses), outcome["body"][:300]
    if outcome["status"] != 200:
        (rows_before, cache_before), (rows_after, cache_after) = outcome["before"], outcome["after"]
        assert rows_after == rows_before
        assert cache_after.items() <= cache_before.items()
        assert all(key.endswith(":tethras:all") for key in cache_before.keys() - cache_after.keys())
    if outcome["status"] == 400:
        assert set(outcome["json"]) == {"message"}


def json_body(text):
    return {"data": text, "content_type": "application/json"}


NESTED = 100_000

BODIES = {
    "garbage-bytes": json_body(b"\xff\xfe\x00 not json"),
    "empty": json_body(b""),
    "whitespace": json_body(b"  \n"),
    "two-documents": json_body('{"acc_id": 1, "device_id": 3} {}'),
    "form": {"data": {"acc_id": "1", "device_id": "3"}},
    "no-body": {},
    "text-plain": {"data": '{"acc_id": 1, "device_id": 3}', "content_type": "text/plain"},
    "array-of-record": {"json": [{"acc_id": 1, "device_id": 3}]},
    "huge-string": {"json": "x" * 5_000_000},
    "huge-timestamp": {"json": {"acc_id": 1, "device_id": 3, "created_at": "t" * 5_000_000}},
    "huge-digits": {"json": {"acc_id": "1" * 5_000, "device_id": 3}},
    "nested-arrays": json_body("[" * NESTED + "]" * NESTED),
    "nested-objects": json_body('{"a":' * NESTED + "1" + "}" * NESTED),
    "nested-unclosed": json_body("[" * NESTED),
    "nested-in-field": json_body('{"acc_id": 1, "device_id": 3, "created_at": ' + "[" * NESTED + "]" * NESTED + "}"),
    "nested-parseable": {"json": {"acc_id": 1, "device_id": 3, "created_at": json.loads("[" * 300 + "]" * 300)}},
    "bool-ids": {"json": {"acc_id": True, "device_id": False}},
    "null-ids": {"json": {"acc_id": None, "device_id": None}},
    "text-ids": {"json": {"acc_id": "12", "device_id": " 3 "}},
    "float-ids": {"json": {"acc_id": 1.0, "device_id": 3.5}},
    "container-ids": {"json": {"acc_id": [1], "device_id": {"v": 3}}},
    "negative-ids": {"json": {"acc_id": -1, "device_id": -3}},
    "device-beyond-int64": {"json": {"acc_id": 1, "device_id": 2**63}},
    "nan-id": json_body('{"acc_id": NaN, "device_id": 3}'),
    "timestamp-number": {"json": {"acc_id": 1, "device_id": 3, "created_at": 20240101}},
    "timestamp-empty": {"json": {"acc_id": 1, "device_id": 3, "created_at": "", "deleted_at": ""}},
    "duplicate-key": json_body('{"acc_id": 1, "acc_id": "x", "device_id": 3}'),
    "unknown-keys": {"json": {"acc_id": 1, "device_id": 3, "": 0, "__class__": "x", "self": 1, "ключ": [], "id": "x"}},
    "only-unknown-keys": {"json": {"a": 1, "b": 2}},
    "surrogate-timestamp": json_body('{"acc_id": 1, "device_id": 3, "created_at": "\\ud800"}'),
    "nul-timestamp": {"json": {"acc_id": 1, "device_id": 3, "created_at": "a\x00b"}},
}


@pytest.mark.parametrize("method, path", [("POST", "/tethras"), ("PUT", "/tethras/1")])
@pytest.mark.parametrize("body", list(BODIES.values()), ids=list(BODIES))
def test_odd_body(world, method, path, body):
    check(world.compare(method, path, seed, **body))


def test_post_whose_insert_fails_has_dropped_the_list_already(world):
    # acc_id passes validation and the device check but does not fit the table: the tenant's
    # list was cleared before the insert, exactly as the Python resource leaves it.
    outcome = world.compare("POST", "/tethras", seed, json={"acc_id": 2**63, "device_id": 3})
    assert outcome["status"] == 400
    assert outcome["after"][0] == outcome["before"][0]
    assert set(outcome["before"][1]) - set(outcome["after"][1]) == {"broker:18:default.vexa.local:7:tethras:all"}


@pytest.mark.parametrize(
    "path",
    [f"/tethras/{n}" for n in (0, 2**63 - 1, 2**63, 10**30, "0001", -1, "1.5", "abc", "")] + ["/tethras/1/", "/tethras//1"],
)
@pytest.mark.parametrize("method", ["GET", "PUT", "DELETE", "POST"])
def test_odd_id(world, method, path):
    outcome = world.compare(method, path, seed, json={"acc_id": 5, "device_id": 50})
    check(outcome, framework_statuses=(404, 405, 308))
    if method == "POST":
        assert outcome["status"] in (404, 405, 308)  # POST is served on /tethras alone


DOMAINS = {
    "empty": "",
    "long": "d" * 8192,
    "colon": ":",
    "star": "*",
    "glob": "[a-z]*?",
    "store-key-lookalike": "broker:18:default.vexa.local:7:tethras:all",
    "spaces": "  spaced  ",
    "unicode": "日本.example",
    "tab": "\t",
    "nul": "a\x00b",
    "control": "\x01\x7f",
    # Newlines are refused by the test client itself before a request exists.
}


@pytest.mark.parametrize("domain", list(DOMAINS.values()), ids=list(DOMAINS))
def test_odd_domain(world, domain):
    headers = {"Domain": domain}

    def seed_both(world):
        seed(world)
        seed(world, headers)

    created = world.compare("POST", "/tethras", seed_both if world.on_sqlite or "\x00" not in domain else seed,
                            json={"acc_id": 3, "device_id": 30}, headers=headers)
    if not world.on_sqlite and "\x00" in domain:
        # The tenant is stored with its rows, and PostgreSQL text cannot hold a NUL.
        assert (created["status"], created["json"]) == (400, {"message": "text with a NUL character cannot be stored"})
        return
    assert created["status"] == 200
    assert TethrasBroker(domain).find_by_key("id_5") == Tethras(**created["json"])
    assert TethrasBroker(DEFAULT_DOMAIN).find_by_key("id_5") is None

    listed = world.compare("GET", "/tethras", seed_both, headers=headers)
    assert listed["status"] == 200 and [r["id"] for r in listed["json"]] == [3, 4]  # its own rows only
    refused = world.compare("POST", "/tethras", seed_both, json={"acc_id": 3, "device_id": 10}, headers=headers)
    check(refused)
    assert refused["status"] == 400


# --- any body, any tenant ------------------------------------------------------------------

scalars = st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=12)
json_values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=4),
    max_leaves=12,
)
field_values = st.one_of(
    st.integers(min_value=-2, max_value=40),
    st.sampled_from([10, 20, "10", "7", " 8 ", "1.0", 1.0, 2**63, "", True]),
    json_values,
)
ids = st.integers(min_value=-2, max_value=40) | st.sampled_from([10, 20, "7"])
timestamps = st.none() | st.text(max_size=8)
record_bodies = st.fixed_dictionaries(
    {"acc_id": ids | field_values, "device_id": ids | field_values},
    optional={"created_at": timestamps | field_values, "deleted_at": timestamps | field_values, "id": field_values},
)
bodies = st.one_of(
    record_bodies,
    st.builds(lambda record, extra: {**extra, **record}, record_bodies, st.dictionaries(st.text(max_size=10), json_values, max_size=3)),
    st.dictionaries(st.text(max_size=10), json_values, max_size=5),
    json_values,
)
domains = st.none() | st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\r\n"), max_size=16)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    method=st.sampled_from(["POST", "PUT"]),
    put_id=st.sampled_from([1, 2, 3, 0]),
    body=bodies,
    domain=domains,
)
def test_any_body_is_answered_200_or_400_as_in_python(world, method, put_id, body, domain):
    path = "/tethras" if method == "POST" else f"/tethras/{put_id}"
    headers = {} if domain is None else {"Domain": domain}
    outcome = world.compare(method, path, seed, headers=headers, **json_body(json.dumps(body)))

    check(outcome)
    rows_before, rows_after = outcome["before"][0], outcome["after"][0]
    if method == "POST" and outcome["status"] == 200:
        assert rows_after[:-1] == rows_before and rows_after[-1][0] == outcome["json"]["id"]
    else:
        assert len(rows_after) == len(rows_before)
