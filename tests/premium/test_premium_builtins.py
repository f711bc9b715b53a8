"""Builtin names in the premium module read as Python reads them: a name bound on the module
(or replaced in builtins) shadows the builtin when the code next runs. Each case shadows the
same name on the native module and on its Python rendering, and the two must give the same
result, store contents, log records and calls to the shadowing object."""

import builtins
import json

import pytest

ORG = "acme.example"


def entries(*names):
    return [{"name": name, "bit": bit} for bit, name in enumerate(names)]


DATA = {"version": "v1", "packages": entries("a", "b")}


class Picky(dict):
    """A package entry that must not be looked at."""

    def get(self, key, default=None):
        raise LookupError(f"{key} read")


@pytest.fixture
def shadow(premium, monkeypatch):
    """shadow(name, make): binds make(calls) as `name` on each side's module; returns
    {side name: calls}, the calls that side's shadowing object recorded."""

    def install(name, make):
        calls = {}
        for side in premium.sides:
            calls[side.name] = []
            monkeypatch.setattr(side.module, name, make(calls[side.name]), raising=False)
        return calls

    return install


def recording(function):
    def make(calls):
        def shadowing(*args, **kwargs):
            calls.append(describe(args) + describe(kwargs.items()))
            return function(*args, **kwargs)

        return shadowing

    return make


def describe(values):
    return tuple(getattr(v, "__name__", None) or type(v).__name__ for v in values)


def test_isinstance_is_called_for_every_test_that_python_makes(premium, shadow):
    calls = shadow("isinstance", recording(builtins.isinstance))
    seen = premium.same(lambda side: side.pp._validate({"version": 1, "packages": entries("a", 2, "c")}))
    assert seen["outcome"] == ("ok", False)
    assert calls["native"] == calls["python"] == [
        ("dict", "dict"), ("list", "list"), ("str", "str"), ("int", "int"), ("int", "str"),
    ]


def test_what_a_shadowing_isinstance_answers_is_what_all_sees(premium, shadow):
    # `a and b` gives a itself when it is false: all() then sees the 0, not False
    shadow("isinstance", lambda calls: lambda value, cls: 0 if cls is builtins.int else [value])
    seen = premium.same(lambda side: side.pp._validate(DATA))
    assert seen["outcome"] == ("ok", False)


def test_a_shadowing_all_gets_the_values_lazily(premium, shadow):
    def make(calls):
        def first_two(values):
            iterator = iter(values)
            calls.append(iterator is values)
            return [next(iterator), next(iterator)]

        return first_two

    calls = shadow("all", make)
    data = {"version": 1, "packages": [{"name": "a", "bit": 0}, {"name": 5, "bit": 1}, Picky()]}
    seen = premium.same(lambda side: side.pp._validate(data))
    assert seen["outcome"] == ("ok", [True, False])  # the third entry never looked at
    assert calls["native"] == calls["python"] == [True]


def test_a_shadowing_all_sees_the_errors_of_the_values_where_it_asks(premium, shadow):
    def make(calls):
        def consume(values):
            try:
                for value in values:
                    calls.append(value)
            except LookupError as error:
                calls.append(str(error))
            calls.append(list(values))  # a generator that raised is finished
            return "done"

        return consume

    calls = shadow("all", make)
    data = {"version": 1, "packages": [{"name": "a", "bit": 0}, Picky(), {"name": "b", "bit": 1}]}
    seen = premium.same(lambda side: side.pp._validate(data))
    assert seen["outcome"] == ("ok", "done")
    assert calls["native"] == calls["python"] == [True, "name read", []]


def test_len_int_and_format_of_the_store_and_the_bitmask(premium, shadow, subs):
    shadow("len", lambda calls: lambda value: 99)
    shadow("int", lambda calls: lambda value: 12345)
    shadow("format", lambda calls: lambda value, spec: f"<{builtins.format(value, spec)}>")

    def call(side):
        side.pp._save_cache(ORG, DATA)
        return side.pp.generate_hex(ORG, subs(("premium", "b")))

    seen = premium.same(call)
    assert seen["outcome"] == ("ok", ("<2>", "v1"))
    meta = json.loads(seen["store"][f"{ORG}:premium_packages_meta"][0])
    assert (meta["last_fetch"], meta["package_count"]) == (12345, 99)


def test_len_in_the_log_of_a_refreshed_list(premium, shadow, subs):
    shadow("len", recording(lambda value: 7))
    premium.central.answer_json({"packages_version": "v2", "packages": ["a", "b", "c"]})
    seen = premium.same(lambda side: side.pp.generate_hex(ORG, subs(("premium", "c"))))
    assert seen["outcome"] == ("ok", ("4", "v2"))
    assert seen["logs"][-1][2] == (ORG, "v2", 7)


def test_a_shadowing_enumerate_numbers_the_packages(premium, shadow):
    shadow("enumerate", lambda calls: lambda names: ((10 + i, name) for i, name in builtins.enumerate(names)))
    premium.central.answer_json({"packages": ["a", "b"]})
    seen = premium.same(lambda side: side.pp._fetch_from_central(ORG))
    assert seen["outcome"] == ("ok", {"version": None, "packages": [{"name": "a", "bit": 10}, {"name": "b", "bit": 11}]})


class BrokenAnswer(Exception):
    pass


def test_the_exception_classes_are_read_by_name(premium, shadow):
    shadow("TypeError", lambda calls: BrokenAnswer)
    premium.central.answer_json({"packages": "ab"})
    seen = premium.same(lambda side: side.pp._fetch_from_central(ORG))
    assert seen["outcome"] == ("raise", BrokenAnswer, "packages must be a list, not str")

    shadow("Exception", lambda calls: LookupError)  # the failed fetch is no longer caught
    seen = premium.same(lambda side: side.pp._get_package_list(ORG))
    assert seen["outcome"] == ("raise", BrokenAnswer, "packages must be a list, not str")
    assert seen["logs"] == []


def test_a_builtin_replaced_in_builtins_is_seen_too(premium, monkeypatch, subs):
    calls = []
    original = builtins.format

    def recording_format(value, spec=""):
        if spec == "X":
            calls.append(value)
        return original(value, spec)

    monkeypatch.setattr(builtins, "format", recording_format)
    premium.put_list({"version": "v1", "packages": entries("a", "b")})
    premium.put_meta(age=0)
    seen = [side.pp.generate_hex(ORG, subs(("premium", "b"))) for side in premium.sides]
    monkeypatch.undo()
    assert seen == [("2", "v1")] * 2 and calls == [2, 2]
