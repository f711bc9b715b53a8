"""The modules' life cycle, which single-phase initialisation without per-module state fixes, and
which differs from a Python module's: a new import after `del sys.modules[name]` hands back the
first load's contents, `importlib.reload` changes nothing, a subinterpreter that shares the main
interpreter's lock gets the main interpreter's objects, and one with a lock of its own refuses the
import. These tests pin each consequence, so that changing one is a decision. They also check that
nothing the C++ code keeps for the process (interned names, the function type, cached constants)
can crash or corrupt the process through a subinterpreter of either kind.

Every case runs in a fresh interpreter; a subinterpreter reports through a file.
"""

import pytest
from fresh_interpreter import run_fresh

MODULES = [
    pytest.param("vexa.qor.aaa.services.tethras_service", "TethrasService", "get", id="tethras_service"),
    pytest.param("vexa.qor.aaa.resources.tethras", "APITethras", "post", id="tethras"),
    pytest.param("vexa.qor.aaa.premium", "PremiumPackages", "generate_hex", id="premium"),
]

SUBINTERPRETERS = '''
import importlib, os, tempfile, textwrap
import _xxsubinterpreters as interpreters


def in_subinterpreter(code, isolated, **values):
    """Runs `code` in a new subinterpreter, which ends afterwards; gives what it reported."""
    fd, path = tempfile.mkstemp()
    os.close(fd)
    head = "import json\\ndef report(value):\\n    with open(%r, 'w') as f:\\n        json.dump(value, f)\\n" % path
    head += "".join(f"{name} = {value!r}\\n" for name, value in values.items())
    interpreter = interpreters.create(isolated=isolated)
    try:
        interpreters.run_string(interpreter, head + textwrap.dedent(code))
    finally:
        interpreters.destroy(interpreter)
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    return json.loads(text) if text else None
'''

# Imports the module in a subinterpreter twice and reports each outcome and what its module table holds.
IMPORT_TWICE = '''
import importlib, sys
outcomes = []
for attempt in range(2):
    try:
        module = importlib.import_module(NAME)
        outcomes.append(["ok", id(getattr(module, CLASS)), id(vars(getattr(module, CLASS))[METHOD].__globals__),
                         id(vars(module))])
    except ImportError as e:
        outcomes.append(["ImportError", str(e)])
report([outcomes, NAME in sys.modules])
'''


@pytest.mark.parametrize(("name", "cls", "method"), MODULES)
def test_import_after_removal_hands_back_the_first_load(name, cls, method):
    # A new module object, whose namespace is a copy of the first load's: the same classes and
    # objects, and functions whose globals are still the first module's namespace, so a name
    # rebound on the new module is not seen by the methods.
    result = run_fresh('''
        import importlib
        first = importlib.import_module(NAME)
        del sys.modules[NAME]
        second = importlib.import_module(NAME)
        function = vars(getattr(second, CLASS))[METHOD]
        report([second is first, second is sys.modules[NAME], getattr(second, CLASS) is getattr(first, CLASS),
                all(vars(second)[key] is value for key, value in vars(first).items()
                    if not key.startswith("__")),
                function.__globals__ is vars(first), function.__globals__ is vars(second)])
    ''', NAME=name, CLASS=cls, METHOD=method)
    assert result == [False, True, True, True, True, False]


@pytest.mark.parametrize(("name", "cls", "method"), MODULES)
def test_reload_leaves_the_module_as_it_is(name, cls, method):
    # The body does not run again: the classes stay, and so does a name rebound before.
    result = run_fresh('''
        import importlib
        module = importlib.import_module(NAME)
        original = getattr(module, CLASS)
        function = vars(original)[METHOD]
        module.__dict__["rebound"] = getattr(module, CLASS)
        setattr(module, CLASS, None)
        reloaded = importlib.reload(module)
        after = getattr(module, CLASS)
        setattr(module, CLASS, original)
        report([reloaded is module, after is None, module.rebound is original,
                vars(getattr(importlib.reload(module), CLASS))[METHOD] is function])
    ''', NAME=name, CLASS=cls, METHOD=method)
    assert result == [True, True, True, True]


@pytest.mark.parametrize(("name", "cls", "method"), MODULES)
def test_shared_lock_subinterpreter_gets_the_main_interpreters_objects(name, cls, method):
    # A module object of its own, holding the main interpreter's classes, whose functions'
    # globals are the main interpreter's module namespace.
    result = run_fresh('''
        module = importlib.import_module(NAME)
        outcomes, listed = in_subinterpreter(IMPORT_TWICE, isolated=False, NAME=NAME, CLASS=CLASS, METHOD=METHOD)
        main = [id(getattr(module, CLASS)), id(vars(module))]
        report([[[o[0], o[1] == main[0], o[2] == main[1], o[3] == main[1]] for o in outcomes], listed])
    ''', SUBINTERPRETERS, IMPORT_TWICE=IMPORT_TWICE, NAME=name, CLASS=cls, METHOD=method)
    assert result == [[["ok", True, True, False], ["ok", True, True, False]], True]


@pytest.mark.parametrize("loaded_first", [True, False], ids=["loaded-in-main", "not-loaded-yet"])
@pytest.mark.parametrize(("name", "cls", "method"), MODULES)
def test_own_lock_subinterpreter_refuses_the_import(name, cls, method, loaded_first):
    # Refused at every attempt, whether or not the main interpreter has loaded the module, with
    # nothing left in the subinterpreter's module table; the main interpreter loads and uses it
    # afterwards as usual.
    outcomes, listed, after = run_fresh('''
        if LOADED_FIRST:
            importlib.import_module(NAME)
        outcomes, listed = in_subinterpreter(IMPORT_TWICE, isolated=True, NAME=NAME, CLASS=CLASS, METHOD=METHOD)
        module = importlib.import_module(NAME)
        function = vars(getattr(module, CLASS))[METHOD]
        report([outcomes, listed, failure(function)])
    ''', SUBINTERPRETERS, IMPORT_TWICE=IMPORT_TWICE, NAME=name, CLASS=cls, METHOD=method, LOADED_FIRST=loaded_first)
    short = name.rpartition(".")[2]
    texts = {f"module {name} does not support loading in subinterpreters",
             f"module {short} does not support loading in subinterpreters"}
    assert [o[0] for o in outcomes] == ["ImportError", "ImportError"]
    assert {o[1] for o in outcomes} <= texts
    assert listed is False
    assert after[0] == "TypeError" and "missing" in after[1]


@pytest.mark.parametrize(("name", "cls", "method"), MODULES)
def test_shared_lock_subinterpreter_loads_only_after_the_main_interpreter(name, cls, method):
    # Loading first in a subinterpreter would make the process-wide objects that subinterpreter's,
    # freed when it ends: refused until the main interpreter has loaded the module.
    before, after = run_fresh('''
        before = in_subinterpreter(IMPORT_TWICE, isolated=False, NAME=NAME, CLASS=CLASS, METHOD=METHOD)
        module = importlib.import_module(NAME)
        outcomes, listed = in_subinterpreter(IMPORT_TWICE, isolated=False, NAME=NAME, CLASS=CLASS, METHOD=METHOD)
        report([before, [[o[0], o[1] == id(getattr(module, CLASS))] for o in outcomes]])
    ''', SUBINTERPRETERS, IMPORT_TWICE=IMPORT_TWICE, NAME=name, CLASS=cls, METHOD=method)
    short = name.rpartition(".")[2]
    assert before == [[["ImportError", f"module {short} does not support loading in subinterpreters"]] * 2, False]
    assert after == [["ok", True], ["ok", True]]


# Paths through the three modules' own C++ code whose names, cached tuples and traceback entries
# a subinterpreter may be the first to use. They call only fakes of the interpreter that runs
# them, never a host library: the main interpreter's Python code run from a subinterpreter is
# unsound on its own (its modules' state is the main interpreter's).
WORKOUT = '''
import traceback
from vexa.qor.aaa.services import tethras_service
from vexa.qor.aaa.resources import tethras
from vexa.qor.aaa import premium

results = []


def names(error):
    return [entry.name for entry in traceback.extract_tb(error.__traceback__)][1:]


def attempt(function):
    try:
        results.append(["ok", repr(function())])
    except Exception as e:
        results.append([type(e).__name__, str(e), names(e)])


class Record:
    def __init__(self, id, device_id):
        self.id, self.device_id = id, device_id

    def model_dump(self):
        return {"id": self.id, "device_id": self.device_id}


class Broker:
    def find_by_key(self, key):
        return Record(7, 70) if key == "id_7" else None

    def clear_all(self):
        pass

    def save_by_key(self, key, value):
        results.append(["saved", key])


class Repository:
    def find_by_device_id(self, device_id):
        return Record(1, device_id) if device_id == 10 else None

    def find_by_id(self, id):
        raise LookupError(f"no row {id}")

    def save(self, record):
        return Record(2, record.device_id)


service = tethras_service.TethrasService(Broker(), Repository())
mapper = tethras_service.TethrasMapper()
attempt(lambda: mapper.to_dict_list([Record(1, 2), Record(3, 4)]))
attempt(lambda: service.get(7).model_dump())
attempt(lambda: service.get(8))
attempt(lambda: service.create(Record(None, 10)))
attempt(lambda: service.create(Record(None, 11)).model_dump())
attempt(lambda: service.get())
attempt(lambda: service.update(1, 2, 3, 4))
attempt(lambda: tethras.APITethras.get(None, id=1, other=2))


class Response:
    def __init__(self, answer):
        self.answer = answer

    def raise_for_status(self):
        if self.answer is None:
            raise ConnectionError("central down")

    def json(self):
        return self.answer


class Session:
    def __init__(self, answer):
        self.answer = answer

    def get(self, url, headers, timeout):
        results.append(["get", url, headers, timeout])
        return Response(self.answer)


packages = premium.PremiumPackages.__new__(premium.PremiumPackages)
packages.central_url = "http://central.example"
packages._session = Session({"packages_version": 4, "packages": ["a", "b", "c"]})
attempt(lambda: packages._fetch_from_central("acme"))
attempt(lambda: packages._validate(packages._fetch_from_central("acme")))
attempt(lambda: premium.PremiumPackages._build_bitmask({"a", "c"}, packages._fetch_from_central("acme")["packages"]))
attempt(lambda: premium.PremiumPackages._build_bitmask({"a"}, [{"name": "a"}]))
packages._session = Session(None)
attempt(lambda: packages._fetch_from_central("acme"))
attempt(lambda: packages.generate_hex("acme", [type("Sub", (), {"type": "basic", "name": "a"})()]))
report(results)
'''


def test_subinterpreters_cannot_corrupt_the_process_wide_state():
    # The same workout in a shared-lock subinterpreter, then in the main interpreter, then in
    # one more subinterpreter, each with the same outcome; an own-lock subinterpreter's refusal
    # in between changes nothing either.
    result = run_fresh('''
        import importlib
        for name in ("vexa.qor.aaa.services.tethras_service", "vexa.qor.aaa.resources.tethras",
                     "vexa.qor.aaa.premium"):
            importlib.import_module(name)
        shared = in_subinterpreter(WORKOUT, isolated=False)
        own = in_subinterpreter(IMPORT_TWICE, isolated=True, NAME="vexa.qor.aaa.premium",
                                CLASS="PremiumPackages", METHOD="generate_hex")
        # Memory the subinterpreter freed is handed out again here.
        churn = [str(n) * 3 for n in range(200000)]
        namespace = {"report": lambda value: namespace.update(reported=json.loads(json.dumps(value)))}
        exec(WORKOUT, namespace)
        main = namespace["reported"]
        again = in_subinterpreter(WORKOUT, isolated=False)
        report([shared, main, again, own[0][0][0]])
    ''', SUBINTERPRETERS, WORKOUT=WORKOUT, IMPORT_TWICE=IMPORT_TWICE)
    shared, main, again, refused = result
    assert shared == main == again
    assert refused == "ImportError"
    outcomes = [entry for entry in main if entry[0] not in ("saved", "get")]
    assert outcomes[3] == ["ValueError", "Device is already being used.", ["<lambda>", "create"]]
    assert outcomes[5][0] == outcomes[6][0] == outcomes[7][0] == "TypeError"
    assert outcomes[-2] == ["ConnectionError", "central down", ["<lambda>", "_fetch_from_central", "raise_for_status"]]
    assert outcomes[-1] == ["ok", "(None, None)"]
