"""Loading the premium module: its globals, the class layout, the constructor, the module-level
instance, and the import's failures (each of those in a fresh interpreter, with the host's
configuration module replaced by a stub served from source text)."""

import inspect
import json
import logging
import os
import textwrap
import time
import types
import typing

import pytest
import reference_premium as ref
import requests
from fresh_interpreter import run_fresh

from vexa.qor.aaa import premium as native
from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.config import Config

NAME = "vexa.qor.aaa.premium"
METHODS = [
    "__init__",
    "notify_new_package",
    "generate_hex",
    "_fetch_from_central",
    "_validate",
    "_save_cache",
    "_get_cached",
    "_get_package_list",
    "_should_refresh",
    "_build_bitmask",
]


def own_globals(module):
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def function(cls, name):
    entry = vars(cls)[name]
    return entry.__func__ if isinstance(entry, staticmethod) else entry


def test_globals_are_bound_in_order_with_their_values():
    expected = ["json", "logging", "requests", "time", "Set", "List", "Broker", "Config",
                "REFRESH_INTERVAL", "CACHE_TTL", "CACHE_KEY", "META_KEY", "PremiumPackages", "premium_packages"]
    assert own_globals(native) == own_globals(ref) == expected
    assert (native.json, native.logging, native.requests, native.time) == (json, logging, requests, time)
    assert (native.Set, native.List, native.Broker, native.Config) == (typing.Set, typing.List, Broker, Config)
    constants = [(native.REFRESH_INTERVAL, int), (native.CACHE_TTL, int), (native.CACHE_KEY, str), (native.META_KEY, str)]
    assert [type(value) for value, _ in constants] == [kind for _, kind in constants]
    assert [value for value, _ in constants] == [604800, 691200, "premium_packages_list", "premium_packages_meta"]
    assert native.__name__ == NAME and native.__doc__ is None


def test_class_layout_matches_the_python_class():
    cls, python_cls = native.PremiumPackages, ref.PremiumPackages
    # type() takes __qualname__ out of the namespace and adds the last three.
    assert list(vars(cls)) == list(vars(python_cls)) == ["__module__", *METHODS, "__dict__", "__weakref__", "__doc__"]
    assert (cls.__bases__, type(cls), cls.__doc__) == ((object,), type, None)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (NAME, "PremiumPackages", "PremiumPackages")
    assert type(vars(cls)["_build_bitmask"]) is staticmethod
    for name in METHODS:
        f, python_f = function(cls, name), function(python_cls, name)
        assert str(inspect.signature(f)) == str(inspect.signature(python_f)), name
        assert list(f.__annotations__.items()) == list(python_f.__annotations__.items()), name
        assert (f.__name__, f.__qualname__) == (name, f"PremiumPackages.{name}")
        assert (f.__defaults__, f.__kwdefaults__, f.__doc__, f.__module__) == (None, None, None, NAME), name
    assert function(cls, "generate_hex").__annotations__ == {"organization": str}
    assert function(cls, "_validate").__annotations__ == {}
    assert list(function(cls, "_build_bitmask").__annotations__.items()) == [
        ("user_pkg_names", typing.Set[str]), ("packages", typing.List[dict]), ("return", int)]
    assert len({id(function(cls, name).__annotations__) for name in METHODS}) == len(METHODS)


BAD_CALLS = {
    "no-url": lambda m, pp: m.PremiumPackages(),
    "two-urls": lambda m, pp: m.PremiumPackages("a", "b"),
    "url-twice": lambda m, pp: m.PremiumPackages("a", central_url="b"),
    "hex-one-argument": lambda m, pp: pp.generate_hex("o"),
    "hex-three-arguments": lambda m, pp: pp.generate_hex("o", [], None),
    "hex-unknown-keyword": lambda m, pp: pp.generate_hex("o", [], user="u"),
    "hex-organization-twice": lambda m, pp: pp.generate_hex("o", organization="o"),
    "bitmask-one-argument": lambda m, pp: m.PremiumPackages._build_bitmask(set()),
    "bitmask-with-self": lambda m, pp: pp._build_bitmask(pp, set(), []),
    "validate-nothing": lambda m, pp: pp._validate(),
    "save-one-argument": lambda m, pp: pp._save_cache("o"),
    "notify-keyword-only": lambda m, pp: pp.notify_new_package(org="o"),
}


@pytest.mark.parametrize("call", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_argument_errors_are_the_interpreters(call):
    errors = []
    for module in (native, ref):
        with pytest.raises(TypeError) as caught:
            call(module, module.PremiumPackages("http://central.invalid"))
        errors.append(str(caught.value))
    assert errors[0] == errors[1]


def test_arguments_by_keyword_and_the_static_method_on_class_and_instance():
    pp = native.PremiumPackages(central_url="http://central.invalid")
    assert pp.generate_hex(organization="o", user_subscriptions=[]) == (None, None)
    packages = [{"name": "a", "bit": 2}, {"name": "b", "bit": 0}]
    assert native.PremiumPackages._build_bitmask({"a"}, packages) == 4
    assert pp._build_bitmask(user_pkg_names={"a", "b"}, packages=packages) == 5


def test_instances_keep_the_url_unchanged_and_own_their_sessions():
    first, second = native.PremiumPackages("http://central.example/"), native.PremiumPackages(5)
    assert first.central_url == "http://central.example/" and second.central_url == 5
    assert type(first._session) is requests.Session and type(second._session) is requests.Session
    assert first._session is not second._session
    assert vars(first).keys() == {"central_url", "_session"}
    shared = native.premium_packages
    assert type(shared) is native.PremiumPackages and type(shared._session) is requests.Session
    assert shared.central_url == Config.central_url()


def test_the_constructor_reads_requests_at_each_call(monkeypatch):
    for module in (native, ref):
        session = object()
        monkeypatch.setattr(module, "requests", types.SimpleNamespace(Session=lambda: session))
        assert module.PremiumPackages("u")._session is session

        def refuse():
            raise RuntimeError("no sessions today")

        monkeypatch.setattr(module, "requests", types.SimpleNamespace(Session=refuse))
        half = module.PremiumPackages.__new__(module.PremiumPackages)
        with pytest.raises(RuntimeError, match="no sessions today"):
            half.__init__("u")
        assert vars(half) == {"central_url": "u"}  # the URL is set before the session is asked for


# Fresh interpreters ----------------------------------------------------------------------------

# The host's configuration module is served from CONFIG; the module written in Python is
# imported from this folder.
PRELUDE = '''
sys.path.insert(0, HERE)
import vexa.qor.aaa.broker  # with the real configuration, before the stub takes its place

stub("vexa.qor.aaa.config", CONFIG)


def attempt(name):
    try:
        module = importlib.import_module(name)
    except Exception as e:
        return {"raised": [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None)],
                "exception": e, "registered": name in sys.modules}
    return {"module": module, "registered": sys.modules.get(name) is module}


TARGETS = ["vexa.qor.aaa.premium", "reference_premium"]
'''


def run(config, script):
    return run_fresh(script, PRELUDE, HERE=os.path.dirname(__file__), CONFIG=textwrap.dedent(config))


def test_the_configuration_is_asked_once_while_the_module_is_registered():
    config = '''
        import sys
        TARGET, calls = None, []

        class Config:
            @staticmethod
            def central_url():
                module = sys.modules.get(TARGET)
                calls.append([module is not None and type(module).__name__ == "module",
                              hasattr(module, "PremiumPackages"), hasattr(module, "premium_packages")])
                return "http://central.example/base/"
    '''
    script = '''
        config = importlib.import_module("vexa.qor.aaa.config")
        results = {}
        for name in TARGETS:
            config.TARGET, config.calls[:] = name, []
            loaded = attempt(name)
            module = loaded["module"]
            module.PremiumPackages("another")
            results[name] = [config.calls, loaded["registered"], module.premium_packages.central_url,
                            type(module.premium_packages._session).__name__]
        report(results)
    '''
    report = run(config, script)
    assert report["vexa.qor.aaa.premium"] == report["reference_premium"] == [
        [[True, True, False]], True, "http://central.example/base/", "Session"]


def test_a_failing_configuration_fails_the_import_and_a_later_import_starts_anew():
    config = '''
        class Config:
            fail, raised = True, []

            @staticmethod
            def central_url():
                if Config.fail:
                    Config.raised.append(LookupError("no central server configured"))
                    raise Config.raised[-1]
                return "http://later.example"
    '''
    script = '''
        from vexa.qor.aaa.config import Config
        results = {}
        for name in TARGETS:
            Config.fail = True
            failed = attempt(name)
            Config.fail = False
            later = attempt(name)
            results[name] = [failed["raised"][:2], failed["exception"] is Config.raised[-1], failed["registered"],
                            later["registered"], later["module"].premium_packages.central_url]
        report(results)
    '''
    report = run(config, script)
    assert report["vexa.qor.aaa.premium"] == report["reference_premium"] == [
        ["LookupError", "no central server configured"], True, False, True, "http://later.example"]


GOOD_CONFIG = '''
    class Config:
        @staticmethod
        def central_url():
            return "http://central.example"
'''
FAILURES = {
    # a host name that is not there
    "no-Config": ("ImportError", "X = 1\n", ""),
    # a host module that cannot be imported
    "config-blocked": ("ModuleNotFoundError", GOOD_CONFIG, 'sys.modules["vexa.qor.aaa.config"] = None\n'),
    # the constructor's session
    "session-fails": (
        "RuntimeError",
        GOOD_CONFIG,
        "import requests\ndef refuse():\n    raise RuntimeError('no sessions')\nrequests.Session = refuse\n",
    ),
}


@pytest.mark.parametrize("kind, config, prepare", FAILURES.values(), ids=FAILURES.keys())
def test_a_failing_statement_fails_the_import_as_in_python(kind, config, prepare):
    script = prepare + '''
results = {}
for name in TARGETS:
    failed = attempt(name)
    results[name] = [failed["raised"][0], failed["raised"][1].replace(name, "<name>"), failed["raised"][2:],
                    failed["registered"]]
report(results)
'''
    report = run(config, script)
    assert report["vexa.qor.aaa.premium"] == report["reference_premium"]
    assert report["vexa.qor.aaa.premium"][0] == kind and report["vexa.qor.aaa.premium"][3] is False
