"""Loading the resource module: its globals, the class statement of APITethras, failures and
re-imports.

Every case runs in a fresh interpreter. Where a case has an outcome to compare, the same module
written in Python (REFERENCE_BODY, imported as `tethras_reference` beside it) runs the same
script and must report the same, with its name read as the native module's.
"""

from fresh_interpreter import run_fresh

NAME = "vexa.qor.aaa.resources.tethras"
REF = NAME + "_reference"
SERVICE = "vexa.qor.aaa.services.tethras_service"

GLOBALS = [
    "logging", "request", "Resource", "abort", "ValidationError", "with_db",
    "TethrasBroker", "TethrasCreate", "TethrasMapper", "TethrasRepository", "TethrasService",
    "APITethras",
]

# The module's body as the Python source would read it (the handlers' bodies, which the
# class statement does not run, left out: their `super` would add a __classcell__).
REFERENCE_BODY = '''
"""Account-device REST resource."""
import logging
from flask import request
from flask_restful import Resource, abort
from pydantic_core import ValidationError
from vexa.qor.aaa.database import with_db
from vexa.qor.aaa.services.tethras_service import TethrasBroker, TethrasCreate, TethrasMapper, TethrasRepository, TethrasService


class APITethras(Resource):
    @with_db
    def __init__(self, DB):
        pass

    def post(self):
        pass

    def put(self, id):
        pass

    def get(self, id=None):
        pass

    def delete(self, id):
        pass
'''

PRELUDE = '''
import inspect, os, types

NAME = "vexa.qor.aaa.resources.tethras"
REF = NAME + "_reference"
SERVICE = "vexa.qor.aaa.services.tethras_service"
DATABASE = "vexa.qor.aaa.database"
stub(REF, REFERENCE_BODY)


def load():
    return importlib.import_module(TARGET)


def own_globals(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def stub_database(with_db):
    """vexa.qor.aaa.database replaced by a module holding the host's MARSH and this with_db."""
    real = importlib.import_module(DATABASE)
    module = types.ModuleType(DATABASE)
    module.MARSH = real.MARSH
    module.with_db = with_db
    sys.modules[DATABASE] = module
    return module


def report(value):
    print(json.dumps(value).replace(REF, NAME))
'''

# flask_restful replaced by a module whose Resource's metaclass records what the class
# statement does with its namespace; it also notes how the loading module looks at that moment.
STUB_FLASK_RESTFUL = '''
import sys
from __main__ import PREFILL, TARGET

events = []
target = sys.modules.get(TARGET)
loading = None if target is None else {
    "doc_is_text": isinstance(target.__doc__, str),
    "globals": [k for k in vars(target) if not (k.startswith("__") and k.endswith("__"))],
}


def local_with_db(function):
    events.append(["local with_db", function.__qualname__])
    return function


class Namespace(dict):
    def __setitem__(self, key, value):
        events.append(["set", key])
        super().__setitem__(key, value)

    def __getitem__(self, key):
        events.append(["get", key])
        return super().__getitem__(key)


class Meta(type):
    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        events.append(["prepare", name, [b.__name__ for b in bases], sorted(kwargs)])
        namespace = Namespace()
        if PREFILL:
            dict.__setitem__(namespace, "with_db", local_with_db)
        return namespace

    def __new__(mcs, name, bases, namespace, **kwargs):
        events.append(["new", name, [b.__name__ for b in bases], type(namespace).__name__, list(namespace),
                       sorted(kwargs), namespace.get("__module__"), namespace.get("__qualname__")])
        return super().__new__(mcs, name, bases, dict(namespace))


class Resource(metaclass=Meta):
    pass


events.clear()


def abort(*args, **kwargs):
    raise RuntimeError("abort")
'''


def run(code, target=NAME, flask_restful=False, prefill=False):
    """What `code` reports with TARGET the module to load (and flask_restful the recording stub
    when asked for)."""
    stubs = ["stub('flask_restful', STUB_FLASK_RESTFUL)"] if flask_restful else []
    return run_fresh(code, PRELUDE, *stubs, TARGET=target, PREFILL=prefill, REFERENCE_BODY=REFERENCE_BODY,
                     STUB_FLASK_RESTFUL=STUB_FLASK_RESTFUL)


def both(code, **options):
    """The native module's report, after checking that the Python module reports the same."""
    native = run(code, NAME, **options)
    assert run(code, REF, **options) == native
    return native


def test_globals_and_standard_attributes():
    result = run('''
        import logging, flask, flask_restful, pydantic_core
        import vexa.qor.aaa.database as database
        import vexa.qor.aaa.services.tethras_service as service
        m = load()
        names = ["TethrasBroker", "TethrasCreate", "TethrasMapper", "TethrasRepository", "TethrasService"]
        report({
            "globals": own_globals(m),
            "dunders": sorted(k for k in vars(m) if k not in own_globals(m)),
            "values": [m.logging is logging, m.request is flask.request, m.Resource is flask_restful.Resource,
                       m.abort is flask_restful.abort, m.ValidationError is pydantic_core.ValidationError,
                       m.with_db is database.with_db] + [getattr(m, n) is getattr(service, n) for n in names],
            "doc": type(m.__doc__).__name__ if m.__doc__ else None,
            "name": m.__name__, "package": m.__package__, "spec": m.__spec__.name,
            "loader": type(m.__loader__).__name__, "file": os.path.basename(m.__file__),
            "registered": sys.modules[NAME] is m,
            "mro": [c is e for c, e in zip(m.APITethras.__mro__[:2], (m.APITethras, flask_restful.Resource))],
        })
    ''')
    assert result["globals"] == GLOBALS
    assert "flask" not in result["globals"] and "flask_restful" not in result["globals"]
    assert set(result["dunders"]) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__"}
    assert all(result["values"]), result["values"]
    assert result["doc"] == "str"
    assert (result["name"], result["package"], result["spec"]) == (NAME, "vexa.qor.aaa.resources", NAME)
    assert result["loader"] == "ExtensionFileLoader" and result["file"].startswith("tethras.cpython-312")
    assert result["registered"] and result["mro"] == [True, True]


def test_class_and_functions_as_python_makes_them():
    result = both('''
        m = load()
        cls = m.APITethras
        def describe(function):
            return {
                "qualname": function.__qualname__, "name": function.__name__, "module": function.__module__,
                "parameters": [(p.name, str(p.kind), repr(p.default)) for p in inspect.signature(function).parameters.values()],
                "defaults": repr(function.__defaults__), "kwdefaults": repr(function.__kwdefaults__),
                "doc": function.__doc__, "annotations": function.__annotations__,
                "globals": function.__globals__ is vars(m),
            }
        report({
            "dict": [k for k in vars(cls)],
            "doc": cls.__doc__, "module": cls.__module__, "qualname": cls.__qualname__,
            "bases": [b.__name__ for b in cls.__bases__], "metaclass": type(cls).__name__,
            "own_globals": own_globals(m),
            "functions": {n: describe(vars(cls)[n]) for n in ("post", "put", "get", "delete")},
            "init": describe(vars(cls)["__init__"].__wrapped__),
        })
    ''')
    assert result["dict"][:6] == ["__module__", "__init__", "post", "put", "get", "delete"]
    assert "__orig_bases__" not in result["dict"]
    assert result["doc"] is None and result["bases"] == ["Resource"]
    functions = result["functions"]
    assert functions["get"]["defaults"] == "(None,)"
    assert [functions[n]["defaults"] for n in ("post", "put", "delete")] == ["None"] * 3
    assert functions["put"]["parameters"] == [
        ["self", "POSITIONAL_OR_KEYWORD", "<class 'inspect._empty'>"],
        ["id", "POSITIONAL_OR_KEYWORD", "<class 'inspect._empty'>"],
    ]
    assert result["init"]["qualname"] == "APITethras.__init__"
    assert [p[0] for p in result["init"]["parameters"]] == ["self", "DB"]


SNAPSHOT = '''
    outcome = failure(load)
    import flask_restful
    report({"outcome": outcome, "events": flask_restful.events, "loading": flask_restful.loading,
            "module": getattr(sys.modules.get(TARGET), "APITethras", None).__module__})
'''


def test_namespace_given_to_the_metaclass():
    result = both(SNAPSHOT, flask_restful=True)
    assert result["outcome"] is None
    # While flask_restful is imported, the module is registered and has its text and step 1-2 names.
    assert result["loading"] == {"doc_is_text": True, "globals": ["logging", "request"]}
    keys = ["__module__", "__qualname__", "__init__", "post", "put", "get", "delete"]
    assert result["events"] == [
        ["prepare", "APITethras", ["Resource"], []],
        ["get", "__name__"],  # as the class body reads it, namespace first
        *[["set", key] for key in keys[:2]],
        ["get", "with_db"],
        *[["set", key] for key in keys[2:]],
        ["new", "APITethras", ["Resource"], "Namespace", keys, [], NAME, "APITethras"],
    ]
    assert result["module"] == NAME


def test_with_db_in_the_namespace_comes_first():
    result = both(SNAPSHOT, flask_restful=True, prefill=True)
    assert result["outcome"] is None
    assert ["local with_db", "APITethras.__init__"] in result["events"]


def test_with_db_called_once_with_the_plain_constructor():
    result = both('''
        calls, made = [], object()
        def with_db(*args, **kwargs):
            loading = sys.modules[TARGET]
            calls.append({
                "args": len(args), "kwargs": sorted(kwargs),
                "qualname": args[0].__qualname__, "name": args[0].__name__, "module": args[0].__module__,
                "parameters": [(p.name, str(p.kind)) for p in inspect.signature(args[0]).parameters.values()],
                "defaults": repr(args[0].__defaults__), "doc": args[0].__doc__,
                "bound": own_globals(loading),
            })
            return made
        stub_database(with_db)
        m = load()
        report({"calls": calls, "init": vars(m.APITethras)["__init__"] is made and m.APITethras.__init__ is made})
    ''')
    assert result["calls"] == [{
        "args": 1, "kwargs": [], "qualname": "APITethras.__init__", "name": "__init__", "module": NAME,
        "parameters": [["self", "POSITIONAL_OR_KEYWORD"], ["DB", "POSITIONAL_OR_KEYWORD"]],
        "defaults": "None", "doc": None, "bound": GLOBALS[:-1],
    }]
    assert result["init"] is True


def test_unimportable_database_fails_before_the_service_loads():
    result = both('''
        sys.modules[DATABASE] = None
        outcome = failure(load)
        import vexa.qor.aaa.resources as package
        report({"outcome": outcome, "registered": TARGET in sys.modules, "service": SERVICE in sys.modules,
                "attribute": hasattr(package, TARGET.rpartition(".")[2]),
                "earlier": [n in sys.modules for n in ("logging", "flask", "flask_restful", "pydantic_core")]})
    ''')
    assert result["outcome"] == ["ModuleNotFoundError", "import of vexa.qor.aaa.database halted; None in sys.modules"]
    assert result == {**result, "registered": False, "service": False, "attribute": False, "earlier": [True] * 4}


def test_with_db_failure_then_a_fresh_load():
    result = both('''
        calls, modules = [], []
        error = RuntimeError("no database")
        def with_db(function):
            calls.append(function.__qualname__)
            modules.append(sys.modules[TARGET])
            if len(calls) == 1:
                raise error
            return function
        stub_database(with_db)
        try:
            load()
            first = None
        except BaseException as e:
            first = [e is error, TARGET in sys.modules, own_globals(modules[0])]
        second = load()
        report({"first": first, "calls": calls, "fresh": second is modules[1] and second is not modules[0],
                "registered": sys.modules[TARGET] is second, "class": hasattr(second, "APITethras")})
    ''')
    assert result["first"] == [True, False, GLOBALS[:-1]]  # the same exception; names bound so far stay
    assert result["calls"] == ["APITethras.__init__", "APITethras.__init__"]  # the body ran again
    assert result["fresh"] and result["registered"] and result["class"]


def test_loaded_service_module_is_used_as_it_is():
    result = both('''
        fake = types.ModuleType(SERVICE)
        names = ["TethrasBroker", "TethrasCreate", "TethrasMapper", "TethrasRepository", "TethrasService"]
        for n in names:
            setattr(fake, n, type(n, (), {}))
        sys.modules[SERVICE] = fake
        m = load()
        report({"same": [getattr(m, n) is getattr(fake, n) for n in names], "kept": sys.modules[SERVICE] is fake})
    ''')
    assert result == {"same": [True] * 5, "kept": True}


def test_name_missing_from_the_service_module():
    result = both('''
        fake = types.ModuleType(SERVICE)
        for n in ["TethrasBroker", "TethrasCreate", "TethrasMapper", "TethrasRepository"]:
            setattr(fake, n, type(n, (), {}))
        sys.modules[SERVICE] = fake
        outcome = failure(load)
        report({"outcome": outcome, "registered": TARGET in sys.modules})
    ''')
    assert result["outcome"] == [
        "ImportError",
        "cannot import name 'TethrasService' from 'vexa.qor.aaa.services.tethras_service' (unknown location)",
    ]
    assert result["registered"] is False


def test_imports_pass_no_locals_to_import():
    # The Python rendering would pass its namespace as locals too: this is the native module's own.
    result = run('''
        import builtins
        original, calls = builtins.__import__, []
        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            if isinstance(globals, dict) and globals.get("__name__") == TARGET:
                calls.append([name, None if fromlist is None else list(fromlist), level,
                              globals is vars(sys.modules[TARGET]), locals is None])
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = recording_import
        load()
        builtins.__import__ = original
        report(calls)
    ''')
    assert result == [
        ["logging", None, 0, True, True],
        ["flask", ["request"], 0, True, True],
        ["flask_restful", ["Resource", "abort"], 0, True, True],
        ["pydantic_core", ["ValidationError"], 0, True, True],
        ["vexa.qor.aaa.database", ["with_db"], 0, True, True],
        ["vexa.qor.aaa.services.tethras_service",
         ["TethrasBroker", "TethrasCreate", "TethrasMapper", "TethrasRepository", "TethrasService"], 0, True, True],
    ]
