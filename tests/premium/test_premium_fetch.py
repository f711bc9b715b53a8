"""The central fetch against a real local server, and the shape test of package lists; every
case native against Python."""

import json
import socket

import pytest
import requests

ORG = "acme.example"
PATH = "/api/channel-packages-version/active?type=premium"
JSON = "application/json"


def entries(*names):
    return [{"name": name, "bit": bit} for bit, name in enumerate(names)]


ANSWERS = {
    # status, body: the outcome of _fetch_from_central, then what _validate says of it
    "three-names": (200, {"packages_version": "2024.1", "packages": ["sport", "cinema", "kids"]},
                    {"version": "2024.1", "packages": entries("sport", "cinema", "kids")}, True),
    "no-packages": (200, {"packages_version": 3}, {"version": 3, "packages": []}, True),
    "no-version": (200, {"packages": ["a"]}, {"version": None, "packages": entries("a")}, True),
    "empty-object": (200, {}, {"version": None, "packages": []}, True),
    "other-members-ignored": (200, {"packages": ["a"], "packages_version": [1], "version": "no", "bits": [7]},
                              {"version": [1], "packages": entries("a")}, True),
    "duplicates": (200, {"packages": ["a", "b", "a"]}, {"version": None, "packages": entries("a", "b", "a")}, True),
    "number-and-null-names": (200, {"packages": ["a", 1, None]}, {"version": None, "packages": entries("a", 1, None)},
                              False),
    "nested-name": (200, {"packages": [["a"]], "packages_version": "v"},
                    {"version": "v", "packages": entries(["a"])}, False),
    # a "packages" that is there but no list is a broken answer, not one package per character
    # or member name
    "packages-object": (200, {"packages": {"x": 1, "y": [2]}}, ("raise", TypeError, "packages must be a list, not dict"),
                        None),
    "packages-text": (200, {"packages": "ab"}, ("raise", TypeError, "packages must be a list, not str"), None),
    "packages-empty-text": (200, {"packages": ""}, ("raise", TypeError, "packages must be a list, not str"), None),
    "packages-null": (200, {"packages": None}, ("raise", TypeError, "packages must be a list, not NoneType"), None),
    "packages-number": (200, {"packages": 5}, ("raise", TypeError, "packages must be a list, not int"), None),
    "packages-true": (200, {"packages": True}, ("raise", TypeError, "packages must be a list, not bool"), None),
    "array": (200, ["a", "b"], ("raise", AttributeError, "'list' object has no attribute 'get'"), None),
    "text": (200, "a", ("raise", AttributeError, "'str' object has no attribute 'get'"), None),
    "null": (200, None, ("raise", AttributeError, "'NoneType' object has no attribute 'get'"), None),
    # error statuses raise before the body is read: a valid list, or no JSON at all
    "404": (404, {"packages": ["a"]}, ("raise", requests.HTTPError, "404 Client Error: Not Found for url: "), None),
    "500-garbage": (500, b"\xff<html>", ("raise", requests.HTTPError, "500 Server Error: Internal Server Error"), None),
    "not-json": (200, b"<html>down</html>", ("raise", requests.JSONDecodeError, "Expecting value"), None),
    "empty-body": (200, b"", ("raise", requests.JSONDecodeError, "Expecting value"), None),
}


@pytest.mark.parametrize("status, body, expected, valid", ANSWERS.values(), ids=ANSWERS.keys())
def test_the_central_answer_becomes_a_package_list(premium, status, body, expected, valid):
    if isinstance(body, bytes):
        premium.central.answer(status, body)
    else:
        premium.central.answer(status, json.dumps(body).encode())

    def call(side):
        fresh = side.pp._fetch_from_central(ORG)
        return fresh, side.pp._validate(fresh)

    seen = premium.same(call)
    if valid is None:
        kind, text = expected[1:]
        assert seen["outcome"][:2] == ("raise", kind) and seen["outcome"][2].startswith(text)
    else:
        assert seen["outcome"] == ("ok", (expected, valid))
        fresh = seen["outcome"][1][0]
        assert list(fresh) == ["version", "packages"] and all(list(e) == ["name", "bit"] for e in fresh["packages"])
    [(target, headers)] = seen["requests"]
    assert target == PATH and headers["Domain"] == ORG
    assert seen["store"] == {} and seen["logs"] == []


class Recording:
    """Wraps a session: records each `get` call, and may shorten the time-out actually used."""

    def __init__(self, session, timeout=None):
        self.session, self.timeout, self.calls = session, timeout, []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.timeout is not None:
            kwargs = {**kwargs, "timeout": self.timeout}
        return self.session.get(*args, **kwargs)


def test_the_request_carries_the_domain_as_received_and_a_ten_second_timeout(premium):
    premium.central.answer_json({"packages": []})
    organization = "".join(["tenant.", "example"])  # not interned: identity shows it is passed on
    for side in premium.sides:
        recording = side.pp._session = Recording(side.pp._session)
        side.pp._fetch_from_central(organization)
        [(args, kwargs)] = recording.calls
        assert args == (premium.central.url + PATH,), side
        assert list(kwargs) == ["headers", "timeout"] and type(kwargs["headers"]) is dict
        assert list(kwargs["headers"]) == ["Domain"] and kwargs["headers"]["Domain"] is organization
        assert type(kwargs["timeout"]) is int and kwargs["timeout"] == 10
    [(_, native_headers), (_, python_headers)] = premium.central.requests
    assert native_headers == python_headers and native_headers["Domain"] == organization


def test_a_trailing_slash_gives_two_slashes(premium):
    premium.central.answer_json({"packages": ["a"]})
    for side in premium.sides:
        side.pp = side.module.PremiumPackages(premium.central.url + "/")
    seen = premium.same(lambda side: side.pp._fetch_from_central(ORG))
    assert seen["requests"][0][0] == "/" + PATH


def test_a_slow_answer_is_a_failed_fetch_and_the_stored_list_is_served(premium, subs):
    premium.central.answer(200, json.dumps({"packages": ["x"]}).encode(), delay=5)
    recordings = {}

    def setup(side):
        premium.put_list({"version": "v1", "packages": entries("a")})
        premium.put_meta(age=8 * 86400 - 60)  # due
        recordings[side.name] = side.pp._session = Recording(requests.Session(), timeout=0.2)

    seen = premium.same(lambda side: side.pp.generate_hex(ORG, subs(("premium", "a"))), setup)
    assert seen["outcome"] == ("ok", ("1", "v1")) and [level for level, _, _ in seen["logs"]] == ["ERROR"]
    assert [r.calls[0][1]["timeout"] for r in recordings.values()] == [10, 10]


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize(
    "url, organization, kind",
    [
        (f"http://127.0.0.1:{closed_port()}", ORG, requests.ConnectionError),
        ("central.example", ORG, requests.exceptions.MissingSchema),
        (None, ORG, requests.exceptions.MissingSchema),
        ("http://[::1", ORG, requests.exceptions.InvalidURL),
        ("CENTRAL", 5, requests.exceptions.InvalidHeader),
    ],
    ids=["refused", "no-scheme", "none", "bad-url", "int-domain"],
)
def test_transport_failures_are_raised(premium, url, organization, kind):
    for side in premium.sides:
        side.pp.central_url = premium.central.url if url == "CENTRAL" else url
    native, python = (premium.outcome(lambda: side.pp._fetch_from_central(organization)) for side in premium.sides)
    assert native[:2] == python[:2] == ("raise", kind)
    if kind is not requests.ConnectionError:  # whose text names object addresses
        assert native == python
    assert premium.central.requests == []


class Picky(dict):
    """A package entry whose "bit" must not be looked at."""

    def get(self, key, default=None):
        if key == "bit":
            raise LookupError("bit read")
        return super().get(key, default)


class NoVersion(dict):
    def __contains__(self, key):
        return False


class Name(str):
    pass


VALIDATE = {
    "list": ([], False),
    "text": ("version", False),
    "no-version": ({"packages": []}, False),
    "version-none": ({"version": None, "packages": []}, True),
    "packages-missing": ({"version": 1}, False),
    "packages-none": ({"version": 1, "packages": None}, False),
    "packages-tuple": ({"version": 1, "packages": ({"name": "a", "bit": 0},)}, False),
    "packages-text": ({"version": 1, "packages": "ab"}, False),
    "name-missing": ({"version": 1, "packages": [{"bit": 0}]}, False),
    "name-number": ({"version": 1, "packages": [{"name": 1, "bit": 0}]}, False),
    "name-str-subclass": ({"version": 1, "packages": [{"name": Name("a"), "bit": 0}]}, True),
    "bit-missing": ({"version": 1, "packages": [{"name": "a"}]}, False),
    "bit-text": ({"version": 1, "packages": [{"name": "a", "bit": "0"}]}, False),
    "bit-float": ({"version": 1, "packages": [{"name": "a", "bit": 0.0}]}, False),
    "bit-true": ({"version": 1, "packages": [{"name": "a", "bit": True}]}, True),
    "bit-negative": ({"version": 1, "packages": [{"name": "a", "bit": -1}]}, True),
    "extra-keys": ({"version": 1, "packages": [{"name": "a", "bit": 0, "price": 3}], "more": 1}, True),
    "dict-and-list-subclasses": (type("D", (dict,), {})(version=1, packages=type("L", (list,), {})()), True),
    "contains-says-no": (NoVersion(version=1, packages=[]), False),
    "entry-without-get": ({"version": 1, "packages": [{"name": "a", "bit": 0}, 5]},
                          ("raise", AttributeError, "'int' object has no attribute 'get'")),
    "stops-at-first-failure": ({"version": 1, "packages": [{"name": 1, "bit": 0}, 5]}, False),
    "bit-not-read-for-a-bad-name": ({"version": 1, "packages": [Picky(name=1)]}, False),
    "bit-read-for-a-good-name": ({"version": 1, "packages": [Picky(name="a")]}, ("raise", LookupError, "bit read")),
}


@pytest.mark.parametrize("data, expected", VALIDATE.values(), ids=VALIDATE.keys())
def test_validate(premium, data, expected):
    seen = premium.compare(lambda side: side.pp._validate(data))
    assert seen == (expected if isinstance(expected, tuple) else ("ok", expected))
    if seen[0] == "ok":
        assert type(seen[1]) is bool
