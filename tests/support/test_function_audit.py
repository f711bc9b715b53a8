"""Audit events of stores into a native function's attributes: the same events, with the same
arguments and at the same moment, as for a `def`, which is the oracle. An audit hook stays for
the life of its interpreter, so each case runs in a fresh one."""

import pytest
from fresh_interpreter import run_fresh

FUNCTIONS = [
    pytest.param("vexa.qor.aaa.services.tethras_service", "TethrasService", "get", id="no-defaults"),
    pytest.param("vexa.qor.aaa.resources.tethras", "APITethras", "get", id="with-defaults"),
    pytest.param("vexa.qor.aaa.premium", "PremiumPackages", "generate_hex", id="premium"),
]

# Each store or deletion, then what it gave: its error, if any, and the audit events it raised,
# with the function itself shown as "<function>".
STORES = '''
import importlib

EVENTS = []


def hook(event, args):
    if event.startswith("object.") and args and args[0] is TARGET[0]:
        if REFUSE[0] is not None and args[1] == REFUSE[0]:
            raise RuntimeError("refused by the hook")
        EVENTS.append([event, ["<function>", *map(repr, args[1:])]])


TARGET, REFUSE = [None], [None]
sys.addaudithook(hook)

ACTIONS = [
    ("set", "__defaults__", (5,)), ("set", "__defaults__", None), ("set", "__defaults__", 1),
    ("del", "__defaults__"), ("set", "__defaults__", ()),
    ("set", "__kwdefaults__", {"x": 1}), ("set", "__kwdefaults__", None), ("set", "__kwdefaults__", [1]),
    ("del", "__kwdefaults__"), ("set", "__kwdefaults__", {}),
    ("set", "__class__", int), ("set", "__name__", "renamed"), ("set", "__qualname__", "Renamed.q"),
    ("set", "__doc__", "text"), ("set", "__annotations__", {}), ("set", "__module__", "elsewhere"),
    ("set", "__dict__", {}), ("set", "__type_params__", ()), ("set", "extra", 1), ("del", "extra"),
    ("del", "__name__"),
]


def stores(function):
    TARGET[0] = function
    saved = {name: getattr(function, name) for name in ("__defaults__", "__kwdefaults__", "__name__",
                                                        "__qualname__", "__doc__", "__module__")}
    outcomes = []
    for action in ACTIONS:
        EVENTS.clear()
        try:
            if action[0] == "set":
                setattr(function, action[1], action[2])
            else:
                delattr(function, action[1])
            error = None
        except Exception as e:
            error = [type(e).__name__, str(e)]
        outcomes.append([action[0], action[1], error, list(EVENTS)])
    # A hook that raises refuses the store: the value stays.
    refused = []
    for name, value in (("__defaults__", (9,)), ("__kwdefaults__", {"y": 2}), ("__defaults__", None)):
        before = getattr(function, name)
        REFUSE[0] = name
        try:
            setattr(function, name, value)
            error = None
        except Exception as e:
            error = [type(e).__name__, str(e)]
        REFUSE[0] = None
        refused.append([name, error, getattr(function, name) == before])
    for name, value in saved.items():
        setattr(function, name, value)
    TARGET[0] = None
    return [outcomes, refused]


def python_twin(function):
    """A def with the native function's parameters and defaults."""
    names = function.__code__.co_varnames[:function.__code__.co_argcount]
    namespace = {}
    exec(f"def {function.__name__}({', '.join(names)}): pass", namespace)
    twin = namespace[function.__name__]
    twin.__defaults__ = function.__defaults__
    return twin
'''


@pytest.mark.parametrize(("module", "cls", "method"), FUNCTIONS)
def test_stores_raise_the_events_of_a_def(module, cls, method):
    native, python = run_fresh('''
        function = vars(getattr(importlib.import_module(MODULE), CLASS))[METHOD]
        twin = python_twin(function)
        report([stores(function), stores(twin)])
    ''', STORES, MODULE=module, CLASS=cls, METHOD=method)
    assert native == python
    outcomes, refused = native
    setattr_, delattr_ = "object.__setattr__", "object.__delattr__"
    assert [[action, name, seen] for action, name, _, seen in outcomes if seen] == [
        ["set", "__defaults__", [[setattr_, ["<function>", "'__defaults__'", "(5,)"]]]],
        ["set", "__defaults__", [[delattr_, ["<function>", "'__defaults__'"]]]],
        ["del", "__defaults__", [[delattr_, ["<function>", "'__defaults__'"]]]],
        ["set", "__defaults__", [[setattr_, ["<function>", "'__defaults__'", "()"]]]],
        ["set", "__kwdefaults__", [[setattr_, ["<function>", "'__kwdefaults__'", "{'x': 1}"]]]],
        ["set", "__kwdefaults__", [[delattr_, ["<function>", "'__kwdefaults__'"]]]],
        ["del", "__kwdefaults__", [[delattr_, ["<function>", "'__kwdefaults__'"]]]],
        ["set", "__kwdefaults__", [[setattr_, ["<function>", "'__kwdefaults__'", "{}"]]]],
        ["set", "__class__", [[setattr_, ["<function>", "'__class__'", "<class 'int'>"]]]],
    ]
    assert [error for _, error, _ in refused] == [["RuntimeError", "refused by the hook"]] * 3
    assert all(unchanged for _, _, unchanged in refused)


def test_code_stays_read_only_without_an_event():
    # A native body cannot run another code object; a `def` would take it, after its event.
    result = run_fresh('''
        function = vars(importlib.import_module("vexa.qor.aaa.premium").PremiumPackages)["generate_hex"]
        TARGET[0] = function
        try:
            function.__code__ = (lambda: None).__code__
        except AttributeError as e:
            report([str(e), EVENTS])
    ''', STORES)
    assert result == ["attribute '__code__' of 'vexa.qor.aaa.native_function' objects is not writable", []]
