"""Loading tethras_service: failures, re-imports, circular imports and the class statements' protocol.

Each case runs in a fresh interpreter, so this process's module table stays untouched. Host
modules are replaced by stubs served from source text. Where a case has an outcome to compare,
the same module written in Python (reference_tethras_service.py, imported as `tethras_reference`)
is loaded under the same stubs and must fail or succeed the same way.
"""

import pytest
from fresh_interpreter import rendering, run_fresh

NAME = "vexa.qor.aaa.services.tethras_service"

REFERENCE_BODY = rendering("services/reference_tethras_service.py")

PRELUDE = '''
import importlib, os, traceback, types

NAME = "vexa.qor.aaa.services.tethras_service"
stub("tethras_reference", REFERENCE_BODY)
IMPORTLIB = os.path.dirname(importlib.__file__)


def outcome(function):
    """What a call gives: ["ok", repr] or the exception's type, text, import attributes, cause
    and the traceback's function names from the module body on (this script, exec'd text and
    the import machinery left out)."""
    try:
        return ["ok", repr(function())]
    except Exception as e:
        names = [entry.name for entry in traceback.extract_tb(e.__traceback__)
                 if not entry.filename.startswith("<") and os.path.dirname(entry.filename) != IMPORTLIB]
        return [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None),
                repr(e.__cause__), names]


def load(name=NAME):
    return importlib.import_module(name)
'''

BOUND_BEFORE_BROKER = ["datetime", "Dict", "List", "Optional", "BaseModel"]


def run(code, *preludes, **values):
    """Runs `code` after PRELUDE, the `preludes` and one assignment per value; gives what it reported."""
    return run_fresh(code, PRELUDE, *preludes, REFERENCE_BODY=REFERENCE_BODY, **values)


# ---- A host module that is missing or lacks a name


@pytest.mark.parametrize("missing", ["vexa.qor.aaa.broker", "vexa.qor.aaa.database", "pydantic.main"])
def test_missing_module_fails_the_import_and_a_later_import_succeeds(missing):
    result = run(f'''
        sys.modules[{missing!r}] = None
        native = outcome(load)
        left = NAME in sys.modules
        python = outcome(lambda: load("tethras_reference"))
        del sys.modules[{missing!r}]
        module = load()
        report([native, python, left, module is sys.modules[NAME], module.__name__, hasattr(module, "TethrasService")])
    ''')
    native, python, left, registered, name, complete = result
    assert native[0] == "ModuleNotFoundError"
    assert native[1] == f"import of {missing} halted; None in sys.modules"
    assert native[:5] == python[:5]
    assert left is False
    assert (registered, name, complete) == (True, NAME, True)


@pytest.mark.parametrize(
    ("setup", "expected"),
    [
        pytest.param('stub("vexa.qor.aaa.broker", "")',
                     "cannot import name 'BaseBroker' from 'vexa.qor.aaa.broker' (/stub/vexa/qor/aaa/broker.py)",
                     id="broker-lacks-BaseBroker"),
        pytest.param('stub("vexa.qor.aaa.database", "")',
                     "cannot import name 'MARSH' from 'vexa.qor.aaa.database' (/stub/vexa/qor/aaa/database.py)",
                     id="database-lacks-MARSH"),
        pytest.param('sys.modules["vexa.qor.aaa.broker"] = types.ModuleType("vexa.qor.aaa.broker")',
                     "cannot import name 'BaseBroker' from 'vexa.qor.aaa.broker' (unknown location)",
                     id="no-location"),
        pytest.param('m = types.ModuleType("vexa.qor.aaa.broker"); del m.__name__; '
                     'sys.modules["vexa.qor.aaa.broker"] = m',
                     "cannot import name 'BaseBroker' from '<unknown module name>' (unknown location)",
                     id="no-module-name"),
        pytest.param('stub("vexa.qor.aaa.broker", "def __getattr__(name):\\n'
                     '    raise (LookupError if name == \\"BaseBroker\\" else AttributeError)(name)")',
                     "BaseBroker", id="attribute-lookup-raises"),
    ],
)
def test_module_lacking_a_name_fails_as_from_import_does(setup, expected):
    native, python, left = run(f'''
        {setup}
        native = outcome(load)
        left = NAME in sys.modules
        python = outcome(lambda: load("tethras_reference"))
        report([native, python, left])
    ''')
    assert native[1] == expected
    assert native[:5] == python[:5]  # type, text, ImportError.name and .path, cause
    assert left is False


def test_submodule_in_the_module_table_stands_in_for_a_missing_attribute():
    native, python = run('''
        sys.modules["vexa.qor.aaa.broker"] = types.ModuleType("vexa.qor.aaa.broker")
        class Base:
            def __init__(self, *args):
                pass
        sys.modules["vexa.qor.aaa.broker.BaseBroker"] = Base
        report([load().TethrasBroker.__bases__[0] is Base, load("tethras_reference").TethrasBroker.__bases__[0] is Base])
    ''')
    assert native is True and python is True


def test_failed_load_leaves_a_half_module_and_the_next_load_builds_anew():
    result = run('''
        stub("vexa.qor.aaa.database", DATABASE)
        failure = outcome(load)
        half = sys.modules["vexa.qor.aaa.database"].HALF
        left = NAME in sys.modules
        unstub("vexa.qor.aaa.database")
        module = load()
        report([failure[:2], left, list(vars(half))[8:], module is half,
                [getattr(module, n) is getattr(half, n) for n in ("TethrasBase", "Tethras", "TethrasCreate",
                                                                    "TethrasBroker")],
                module.TethrasBroker.__init__.__closure__[0].cell_contents is module.TethrasBroker,
                half.TethrasBroker.__init__.__closure__[0].cell_contents is half.TethrasBroker,
                list(vars(module))[8:]])
    ''', DATABASE="import sys, types\nHALF = sys.modules[%r]\nMARSH = types.SimpleNamespace()\n" % NAME)
    failure, left, half_names, same, shared, new_cell, old_cell, names = result
    assert failure == ["AttributeError", "'types.SimpleNamespace' object has no attribute 'Schema'"]
    assert left is False
    # Nothing is undone on the abandoned module: it keeps the names bound before the failure.
    assert half_names == BOUND_BEFORE_BROKER + ["BaseBroker", "MARSH", "TethrasBase", "Tethras", "TethrasCreate",
                                               "TethrasBroker"]
    assert same is False
    assert shared == [False, False, False, False]
    assert new_cell is True and old_cell is True
    assert names[-1] == "TethrasService"


@pytest.mark.parametrize(
    ("rename", "stays"),
    [('half.__name__ = "renamed"', True), ("del half.__name__", True), ("pass", False)],
    ids=["renamed", "no-name", "unchanged"],
)
def test_failed_load_removes_the_entry_under_the_current_name(rename, stays):
    failure, left = run('''
        stub("vexa.qor.aaa.broker", BROKER)
        failure = outcome(load)
        report([failure[:2], NAME in sys.modules])
    ''', BROKER=f"import sys\nhalf = sys.modules[{NAME!r}]\n{rename}\n")
    # A failed removal is dropped: the body's own exception is what the import raises.
    assert failure == ["ImportError",
                       "cannot import name 'BaseBroker' from 'vexa.qor.aaa.broker' (/stub/vexa/qor/aaa/broker.py)"]
    assert left is stays


# ---- Exceptions raised by the class statements

META_RAISING_IN_NEW = '''
class Meta(type):
    def __new__(mcls, name, bases, namespace):
        if bases:
            raise RuntimeError("no subclasses")
        return super().__new__(mcls, name, bases, namespace)
class BaseBroker(metaclass=Meta):
    pass
'''

META_PREPARE_NOT_A_MAPPING = '''
class X(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return 1 if bases else {}
class BaseBroker(metaclass=X):
    pass
'''

# A namespace that refuses one operation on one key, raised inside the class body.
REFUSING_NAMESPACE = '''
class Namespace(dict):
    def __getitem__(self, key):
        if ("get", key) == REFUSE:
            raise RuntimeError("get " + key)
        return super().__getitem__(key)
    def __setitem__(self, key, value):
        if ("set", key) == REFUSE:
            raise RuntimeError("set " + key)
        super().__setitem__(key, value)
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return Namespace() if bases else {}
    def __new__(mcls, name, bases, namespace):
        return super().__new__(mcls, name, bases, dict(namespace))
'''

CONFLICT = '''
class M1(type):
    pass
class M2(type):
    pass
class A(metaclass=M1):
    pass
class B(metaclass=M2):
    pass
class Entries:
    def __mro_entries__(self, bases):
        return (A, B)
BaseBroker = Entries()
'''

DATABASE_WITH = '''
import types
{}
class Schema(metaclass=Meta):
    pass
MARSH = types.SimpleNamespace(Schema=Schema)
'''


@pytest.mark.parametrize(
    ("stubs", "kind", "text", "tail"),
    [
        pytest.param({"vexa.qor.aaa.database": "import types\nMARSH = types.SimpleNamespace()"},
                     "AttributeError", "'types.SimpleNamespace' object has no attribute 'Schema'", ["<module>"],
                     id="MARSH-without-Schema"),
        pytest.param({"vexa.qor.aaa.broker": META_RAISING_IN_NEW}, "RuntimeError", "no subclasses",
                     ["<module>", "__new__"], id="metaclass-raises"),
        pytest.param({"vexa.qor.aaa.broker": META_PREPARE_NOT_A_MAPPING}, "TypeError",
                     "X.__prepare__() must return a mapping, not int", ["<module>"], id="prepare-not-a-mapping"),
        pytest.param({"vexa.qor.aaa.broker": CONFLICT}, "TypeError",
                     "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                     "metaclasses of all its bases", ["<module>"], id="metaclass-conflict"),
        pytest.param({"vexa.qor.aaa.broker": REFUSING_NAMESPACE.replace("REFUSE", "('set', '__init__')")
                      + "class BaseBroker(metaclass=Meta):\n    pass\n"},
                     "RuntimeError", "set __init__", ["<module>", "TethrasBroker", "__setitem__"],
                     id="broker-body-store"),
        pytest.param({"vexa.qor.aaa.database": DATABASE_WITH.format(
                         REFUSING_NAMESPACE.replace("REFUSE", "('get', '__name__')"))},
                     "RuntimeError", "get __name__", ["<module>", "TethrasSchema", "__getitem__"],
                     id="schema-body-name-lookup"),
        pytest.param({"vexa.qor.aaa.database": DATABASE_WITH.format(
                         REFUSING_NAMESPACE.replace("REFUSE", "('set', 'Meta')"))},
                     "RuntimeError", "set Meta", ["<module>", "TethrasSchema", "__setitem__"],
                     id="schema-body-stores-Meta"),
        pytest.param({"pydantic.main": REFUSING_NAMESPACE.replace("REFUSE", "('set', '__annotations__')")
                      + "class BaseModel(metaclass=Meta):\n    pass\n"},
                     "RuntimeError", "set __annotations__", ["<module>", "TethrasBase", "__setitem__"],
                     id="record-body-annotations"),
        pytest.param({"vexa.qor.aaa.broker": "raise LookupError('down') from KeyError('k')"},
                     "LookupError", "down", ["<module>", "<module>"], id="host-raises-with-cause"),
    ],
)
def test_failures_in_class_statements_match_python(stubs, kind, text, tail):
    native, python, left = run('''
        for name, source in STUBS.items():
            stub(name, source)
        native = outcome(load)
        left = NAME in sys.modules
        for name in STUBS:
            sys.modules.pop(name, None)
        python = outcome(lambda: load("tethras_reference"))
        report([native, python, left])
    ''', STUBS=stubs)
    assert native[:2] == [kind, text]
    # The traceback shows the module body's entry, then the class body's when the failure is in it.
    assert native[5] == tail
    assert native == python
    assert left is False


# ---- What the class statements hand the metaclass

RECORDING = '''
LOG = []
class Namespace(dict):
    def __getitem__(self, key):
        LOG.append(["get", key])
        return super().__getitem__(key)
    def __setitem__(self, key, value):
        LOG.append(["set", key])
        super().__setitem__(key, value)
class Recording(type):
    @classmethod
    def __prepare__(mcls, name, bases, **keywords):
        LOG.append(["prepare", name, [b.__name__ for b in bases], sorted(keywords)])
        return Namespace() if bases else {}
    def __new__(mcls, name, bases, namespace, **keywords):
        if bases:
            LOG.append(["new", name, [b.__name__ for b in bases], type(namespace).__name__, list(namespace),
                        dict.get(namespace, "__qualname__"),
                        [[k, repr(v)] for k, v in dict.get(namespace, "__annotations__", {}).items()],
                        [b.__name__ for b in dict.get(namespace, "__orig_bases__", ())], sorted(keywords)])
        return super().__new__(mcls, name, bases, dict(namespace))
'''

RECORDING_BROKER = '''
from stub_recording import Recording
class BaseBroker(metaclass=Recording):
    def __init__(self, *args):
        self.args = args
'''

RECORDING_BROKER_ENTRIES = '''
from stub_recording import Recording
class Broker(metaclass=Recording):
    def __init__(self, *args):
        self.args = args
class Entries:
    __name__ = "Entries"
    def __mro_entries__(self, bases):
        return (Broker,)
BaseBroker = Entries()
'''


@pytest.mark.parametrize("broker", [RECORDING_BROKER, RECORDING_BROKER_ENTRIES], ids=["class", "mro-entries"])
def test_class_statements_hand_the_metaclass_what_python_does(broker):
    native, python = run('''
        stub("stub_recording", RECORDING)
        stub("pydantic.main", "from stub_recording import Recording\\nclass BaseModel(metaclass=Recording):\\n    pass\\n")
        stub("vexa.qor.aaa.broker", BROKER)
        stub("vexa.qor.aaa.database", "import types\\nfrom stub_recording import Recording\\n"
             "class Schema(metaclass=Recording):\\n    pass\\nMARSH = types.SimpleNamespace(Schema=Schema)\\n")
        import stub_recording as recording, pydantic.main, vexa.qor.aaa.broker, vexa.qor.aaa.database
        start = len(recording.LOG)
        load()
        native = recording.LOG[start:]
        start = len(recording.LOG)
        load("tethras_reference")
        python = recording.LOG[start:]
        report([native, python])
    ''', RECORDING=RECORDING, BROKER=broker)
    # The Python class body stores __classcell__ for super(); how the cell gets filled is
    # checked on its own below.
    python = [entry for entry in python if entry != ["set", "__classcell__"]]
    for entry in python:
        if entry[0] == "new" and "__classcell__" in entry[4]:
            entry[4].remove("__classcell__")
    assert native == python
    news = {entry[1]: entry for entry in native if entry[0] == "new"}
    assert news["TethrasBase"][4] == ["__module__", "__qualname__", "__annotations__", "created_at", "deleted_at"]
    assert news["TethrasBase"][6] == [["acc_id", "<class 'int'>"], ["device_id", "<class 'int'>"],
                                      ["created_at", "typing.Optional[str]"], ["deleted_at", "typing.Optional[str]"]]
    assert news["TethrasCreate"][4] == ["__module__", "__qualname__", "__annotations__"]
    assert news["TethrasSchema"][4] == ["__module__", "__qualname__", "Meta"]
    assert news["TethrasBroker"][4][:3] == ["__module__", "__qualname__", "__init__"]


SUBCLASS_HOOK_BROKER = '''
SEEN = []
class BaseBroker:
    def __init__(self, *args):
        self.args = args
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        try:
            SEEN.append(repr(cls("d").args[:2]))
        except Exception as e:
            SEEN.append(type(e).__name__)
'''


def test_class_cell_is_filled_once_the_metaclass_returns():
    # The namespace carries no __classcell__ (the metaclass sees exactly the three entries), so
    # the cell is filled right after the metaclass returns: super() in TethrasBroker.__init__
    # is not usable yet from the base's __init_subclass__, where a Python class body's would be.
    native, python = run('''
        stub("vexa.qor.aaa.broker", BROKER)
        load()
        load("tethras_reference")
        report(sys.modules["vexa.qor.aaa.broker"].SEEN)
    ''', BROKER=SUBCLASS_HOOK_BROKER)
    assert python == "('d', 'tethras')"
    assert native == "NameError"


# ---- Imports of the body, repeated and circular imports

IMPORT_RECORDER = '''
import builtins
CALLS = []
original = builtins.__import__
def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
    owner = (globals or {}).get("__name__")
    if owner in (NAME, "tethras_reference"):
        CALLS.append([owner, name, list(fromlist or ()), level, globals is vars(sys.modules[owner]),
                      locals is globals])
    return original(name, globals, locals, fromlist, level)
builtins.__import__ = recording_import
'''


def test_body_imports_and_a_second_import_reuses_the_module():
    calls, same, again = run('''
        first = load()
        import vexa.qor.aaa.services.tethras_service as second
        third = load()
        load("tethras_reference")
        builtins.__import__ = original
        report([CALLS, first is second is third, len(CALLS)])
    ''', IMPORT_RECORDER)
    # [module, fromlist, level, globals is the module's namespace]; how the body obtains its
    # loader and spec is its own affair, checked strictly below.
    native = [c[1:5] for c in calls if c[0] == NAME and c[1] != "importlib.machinery"]
    python = [c[1:5] for c in calls if c[0] == "tethras_reference"]
    assert native == [
        ["datetime", ["datetime"], 0, True],
        ["typing", ["Dict", "List", "Optional"], 0, True],
        ["pydantic.main", ["BaseModel"], 0, True],
        ["vexa.qor.aaa.broker", ["BaseBroker"], 0, True],
        ["vexa.qor.aaa.database", ["MARSH"], 0, True],
    ]
    assert native == python  # and nothing more: the later imports did not run the body again
    assert same is True


def test_import_hook_sees_the_calls_of_the_python_module():
    # An __import__ hook sees the five statements of the body and nothing else, each with the
    # module's namespace as globals and, at module level, as locals too.
    calls = run('''
        load()
        load("tethras_reference")
        builtins.__import__ = original
        report(CALLS)
    ''', IMPORT_RECORDER)
    assert [c[1:] for c in calls if c[0] == NAME] == [c[1:] for c in calls if c[0] == "tethras_reference"]


CIRCULAR_BROKER = '''
import sys
half = sys.modules["vexa.qor.aaa.services.tethras_service"]
SEEN = list(vars(half))
import vexa.qor.aaa.services.tethras_service as by_import
from vexa.qor.aaa.services import tethras_service as by_from
SAME = by_import is half and by_from is half
class BaseBroker:
    def __init__(self, *args):
        self.args = args
'''

# Imports the service module while this host module is still half-built.
HALF_BUILT_BROKER = '''
import sys
from __main__ import load, outcome
RESULTS = [outcome(load), "vexa.qor.aaa.services.tethras_service" in sys.modules,
           outcome(lambda: load("tethras_reference"))]
class BaseBroker:
    pass
'''


def test_circular_import_sees_the_half_built_module():
    result = run('''
        stub("vexa.qor.aaa.broker", CIRCULAR_BROKER)
        module = load()
        broker = sys.modules["vexa.qor.aaa.broker"]
        report([broker.SEEN[8:], broker.SAME, broker.half is module, module.TethrasBroker("d").args[:2]])
    ''', CIRCULAR_BROKER=CIRCULAR_BROKER)
    seen, same, final, args = result
    assert seen == BOUND_BEFORE_BROKER
    assert same is True and final is True
    assert args == ["d", "tethras"]


def test_import_of_a_partially_initialised_host_module():
    native, python, left = run('''
        stub("vexa.qor.aaa.broker", HALF_BUILT_BROKER)
        import vexa.qor.aaa.broker as broker
        native, left, python = broker.RESULTS
        report([native, python, left])
    ''', HALF_BUILT_BROKER=HALF_BUILT_BROKER)
    assert native[1] == ("cannot import name 'BaseBroker' from partially initialized module 'vexa.qor.aaa.broker' "
                         "(most likely due to a circular import) (/stub/vexa/qor/aaa/broker.py)")
    assert native[:5] == python[:5]
    assert left is False


# ---- Names under which the module loads


@pytest.mark.parametrize(
    ("name", "package"),
    [("tethras_service", ""), ("alt.pkg.tethras_service", "alt.pkg"), (NAME, "vexa.qor.aaa.services")],
)
def test_module_takes_the_name_the_import_system_supplies(name, package):
    result = run(f'''
        import vexa.qor.aaa.services as services, os
        path = os.path.join(os.path.dirname(services.__file__),
                            next(f for f in os.listdir(os.path.dirname(services.__file__))
                                 if f.startswith("tethras_service.") and f.endswith(".so")))
        spec = importlib.util.spec_from_file_location({name!r}, path)
        module = importlib.util.module_from_spec(spec)
        report([module.__name__, module.__package__, sys.modules.get({name!r}) is module,
                sorted({{c.__module__ for c in vars(module).values() if isinstance(c, type)
                         and c.__name__.startswith("Tethras")}}),
                module.TethrasSchema.Meta.__module__, module.TethrasMapper.to_dict_list.__module__,
                module.__spec__.origin == module.__file__ == path])
    ''')
    assert result == [name, package, True, [name], name, name, True]
