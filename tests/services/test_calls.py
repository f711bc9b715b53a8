"""The module's methods as function objects, against the interpreter's own functions.

Each native method is compared with a Python `def` of the same signature and qualified name:
argument binding and its TypeError texts, the descriptor protocol, the writable attributes,
and odd arguments, which must end in an exception, never in a crash.
"""

import copy
import functools
import inspect
import pickle
import types
import weakref

import pytest
import reference_tethras_service as reference
from fresh_interpreter import run_fresh
from outcomes import outcome
from python_mapper import PythonMapper

import vexa.qor.aaa.services.tethras_service as ts

CLASSES = ["TethrasBroker", "TethrasRepository", "TethrasMapper", "TethrasService"]
METHODS = [(cls, name) for cls in CLASSES for name, value in vars(getattr(ts, cls)).items()
           if type(value) is type(ts.TethrasMapper.to_dict_list)]


def python_def(native, body="pass"):
    """A def with the native function's parameters, qualified name and globals."""
    parameters = ", ".join(native.__code__.co_varnames[: native.__code__.co_argcount])
    scratch = {}
    exec(f"def {native.__name__}({parameters}):\n    {body}\n", scratch)
    function = types.FunctionType(scratch[native.__name__].__code__, vars(ts), native.__name__)
    function.__qualname__ = native.__qualname__
    return function


def test_table_covers_every_method():
    assert len(METHODS) == 19


# ---- Argument binding

# Calls that fail while the arguments are bound, before any body runs; n is the function's
# argument count.
CALLS = {
    "missing-all": lambda n: ((), {}),
    "missing-last": lambda n: (tuple(range(n - 1)), {}),
    "missing-after-keyword-self": lambda n: ((), {"self": 0}),
    "surplus": lambda n: (tuple(range(n + 1)), {}),
    "surplus-many": lambda n: (tuple(range(n + 5)), {}),
    "unexpected-keyword": lambda n: (tuple(range(n)), {"bogus": 1}),
    "unexpected-before-missing": lambda n: ((), {"bogus": 1}),
    "unexpected-before-surplus": lambda n: (tuple(range(n + 1)), {"bogus": 1}),
    "doubled": lambda n: ((0,), {"self": 1}),
    "doubled-before-surplus": lambda n: (tuple(range(n + 1)), {"self": 1}),
    "non-text-keyword": lambda n: ((), {1: 2}),
    "non-text-keyword-with-args": lambda n: (tuple(range(n)), {1: 2}),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize(("cls", "name"), METHODS, ids=[f"{c}.{n}" for c, n in METHODS])
def test_binding_errors_match_python(cls, name, call):
    native = vars(getattr(ts, cls))[name]
    args, kwargs = CALLS[call](native.__code__.co_argcount)
    python = outcome(python_def(native), *args, kwargs=kwargs)
    if python[0] == "ok":
        pytest.skip("a complete call for this signature")
    assert outcome(native, *args, kwargs=kwargs) == python
    assert python[0] == "TypeError"


@pytest.mark.parametrize(("args", "kwargs"), [((), {}), ((1, 2, 3), {}), ((), {"self": 1}), ((1,), {"x": 1}),
                                              ((), {"tethras_repository": 1})])
@pytest.mark.parametrize(("cls", "name"), METHODS, ids=[f"{c}.{n}" for c, n in METHODS])
def test_bound_binding_errors_match_python(cls, name, args, kwargs):
    native = vars(getattr(ts, cls))[name]
    instance = object.__new__(getattr(ts, cls))
    python = outcome(types.MethodType(python_def(native), instance), *args, kwargs=kwargs)
    if python[0] == "ok":
        pytest.skip("a complete call for this signature")
    assert outcome(getattr(instance, name), *args, kwargs=kwargs) == python


def spelled_anew(name):
    """The same keyword as a str that is not the interned one."""
    return "".join(list(name))


# Complete calls of TethrasService.__init__(self, tethras_broker, tethras_repository).
COMPLETE_CALLS = {
    "positional": lambda o: ((o, "b", "r"), {}),
    "keywords-in-order": lambda o: ((o,), {"tethras_broker": "b", "tethras_repository": "r"}),
    "last-keyword": lambda o: ((o, "b"), {"tethras_repository": "r"}),
    "keywords-reversed": lambda o: ((o,), {"tethras_repository": "r", "tethras_broker": "b"}),
    "all-keywords": lambda o: ((), {"self": o, "tethras_broker": "b", "tethras_repository": "r"}),
    "keywords-spelled-anew": lambda o: ((o,), {spelled_anew("tethras_broker"): "b",
                                               spelled_anew("tethras_repository"): "r"}),
}


@pytest.mark.parametrize("call", list(COMPLETE_CALLS))
def test_complete_calls_bind_as_for_a_def(call):
    results = []
    for init in (ts.TethrasService.__init__, reference.TethrasService.__init__):
        target = types.SimpleNamespace()
        args, kwargs = COMPLETE_CALLS[call](target)
        assert init(*args, **kwargs) is None
        results.append(vars(target))
    assert results[0] == results[1] == {"tethras_broker": "b", "tethras_repository": "r"}


def test_binding_error_texts():
    get = ts.TethrasService.get
    with pytest.raises(TypeError, match=r"^TethrasService\.get\(\) missing 1 required positional argument: 'id'$"):
        get(object.__new__(ts.TethrasService))
    with pytest.raises(TypeError) as error:
        ts.TethrasService.update()
    assert str(error.value) == ("TethrasService.update() missing 3 required positional arguments: "
                                "'self', 'id', and 'tethra_update'")


# ---- Descriptor protocol


def test_binding_through_the_descriptor_protocol():
    function = vars(ts.TethrasMapper)["from_tethras_to_dict"]
    mapper = ts.TethrasMapper()
    record = ts.TethrasCreate(acc_id=1, device_id=2)

    assert ts.TethrasMapper.from_tethras_to_dict is function
    assert function.__get__(None, ts.TethrasMapper) is function
    bound = mapper.from_tethras_to_dict
    assert type(bound) is types.MethodType and bound.__self__ is mapper and bound.__func__ is function
    assert bound == mapper.from_tethras_to_dict and hash(bound) == hash(mapper.from_tethras_to_dict)
    assert function.__get__(mapper)(record) == bound(record) == record.model_dump()
    assert inspect.ismethod(bound) and list(inspect.signature(bound).parameters) == ["tethras"]

    class Other:
        plain = function
        static = staticmethod(function)
        klass = classmethod(function)

    assert Other().plain(record) == record.model_dump()
    assert Other.static(None, record) == Other().static(None, record) == record.model_dump()
    assert Other.klass(record) == record.model_dump()
    assert functools.partial(function, None)(record) == record.model_dump()

    python = python_def(function)
    assert outcome(function.__get__) == outcome(python.__get__)
    assert outcome(function.__get__, None) == outcome(python.__get__, None)
    assert outcome(function.__get__, None, None) == outcome(python.__get__, None, None)


# ---- Writable attributes


@pytest.fixture
def restore():
    """Puts back the attributes of the native functions a test changes."""
    saved = []

    def keep(function):
        saved.append((function, {name: getattr(function, name) for name in
                                 ("__defaults__", "__kwdefaults__", "__annotations__", "__name__", "__qualname__",
                                  "__doc__", "__module__", "__type_params__")}, dict(function.__dict__)))
        return function

    yield keep
    for function, attributes, namespace in saved:
        for name, value in attributes.items():
            setattr(function, name, value)
        function.__dict__.clear()
        function.__dict__.update(namespace)


def probe(label):
    return types.SimpleNamespace(model_dump=lambda: label)


@pytest.mark.parametrize("defaults", [0, 1, 2, 3], ids=lambda n: f"{n}-defaults")
@pytest.mark.parametrize("given", [0, 1, 2, 3], ids=lambda n: f"{n}-given")
def test_defaults_take_missing_arguments_as_for_a_def(restore, defaults, given):
    native = restore(ts.TethrasMapper.from_tethras_to_dict)
    python = python_def(native, "return tethras.model_dump()")
    native.__defaults__ = python.__defaults__ = tuple(probe(f"default {i}") for i in range(defaults))
    args = [probe(f"argument {i}") for i in range(given)]
    # The result names the value bound to `tethras`, or both raise the same TypeError.
    assert outcome(native, *args) == outcome(python, *args)
    keyword = {"tethras": probe("keyword")}
    assert outcome(native, *args[:1], kwargs=keyword) == outcome(python, *args[:1], kwargs=keyword)


def test_defaults_supply_the_record(restore):
    native = restore(ts.TethrasMapper.from_tethras_to_dict)
    record = ts.Tethras(acc_id=1, device_id=2, id=3)
    native.__defaults__ = (record,)
    assert ts.TethrasMapper().from_tethras_to_dict() == record.model_dump()
    assert inspect.signature(native).parameters["tethras"].default is record
    native.__defaults__ = None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tethras'"):
        ts.TethrasMapper().from_tethras_to_dict()


SETS = [
    ("__defaults__", 1), ("__defaults__", [1]), ("__defaults__", None), ("__defaults__", ()),
    ("__kwdefaults__", 1), ("__kwdefaults__", {"x": 1}), ("__kwdefaults__", None),
    ("__annotations__", 1), ("__annotations__", []), ("__annotations__", None), ("__annotations__", {"a": int}),
    ("__name__", 1), ("__name__", "renamed"), ("__qualname__", None), ("__qualname__", "Other.name"),
    ("__type_params__", 1), ("__type_params__", []), ("__type_params__", ()),
    ("__doc__", "text"), ("__doc__", 5), ("__module__", None), ("__module__", 3),
    ("__dict__", 1), ("__dict__", {"k": 1}),
    ("__globals__", {}), ("__closure__", None), ("__builtins__", {}),
]
DELETES = ["__defaults__", "__kwdefaults__", "__annotations__", "__name__", "__qualname__", "__type_params__",
           "__doc__", "__module__", "__dict__", "__globals__", "__closure__", "__builtins__"]


def change(function, attribute, value, delete):
    def act():
        if delete:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
        return getattr(function, attribute)

    return outcome(act)


@pytest.mark.parametrize(("attribute", "value"), SETS, ids=[f"{a}={v!r}" for a, v in SETS])
def test_setting_attributes_as_for_a_def(restore, attribute, value):
    native = restore(ts.TethrasMapper.to_dict_list)
    assert change(native, attribute, value, False) == change(python_def(native), attribute, value, False)


@pytest.mark.parametrize("attribute", DELETES)
def test_deleting_attributes_as_for_a_def(restore, attribute):
    native = restore(ts.TethrasMapper.to_dict_list)
    assert change(native, attribute, None, True) == change(python_def(native), attribute, None, True)


def test_function_dict_weakref_globals(restore):
    native = restore(ts.TethrasMapper.to_dict_list)
    native.flag = 1
    assert native.__dict__ == {"flag": 1} and native.flag == 1
    del native.flag
    assert native.__dict__ == {}
    with pytest.raises(AttributeError):
        native.flag

    reference = weakref.ref(native)
    assert reference() is native
    mapper = ts.TethrasMapper()
    assert weakref.WeakMethod(mapper.to_dict_list)() == mapper.to_dict_list
    assert native.__globals__ is vars(ts)


def test_copy_and_pickle_as_for_a_def():
    # A def in a module-level class is copied as itself and pickled by its qualified name.
    native = ts.TethrasMapper.to_dict_list
    assert copy.copy(native) is native
    assert copy.deepcopy(native) is native
    assert copy.deepcopy({"f": native})["f"] is native
    assert pickle.loads(pickle.dumps(native)) is native


# ---- Odd arguments: an exception as Python gives it, never a crash


class Hostile:
    """Refuses every protocol that a call could try on it."""

    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __str__(self):
        raise RuntimeError("str")

    __repr__ = __str__

    def __bool__(self):
        raise RuntimeError("bool")

    def __iter__(self):
        raise RuntimeError("iter")

    def __len__(self):
        raise RuntimeError("len")

    def keys(self):
        raise RuntimeError("keys")

    def __getitem__(self, key):
        raise RuntimeError("getitem")

    def __getattr__(self, name):
        raise RuntimeError(f"getattr {name}")


class HostileKey(str):
    def __hash__(self):
        raise RuntimeError("hash")

    def __eq__(self, other):
        raise RuntimeError("eq")


class StrKeys:
    def __init__(self, *keys):
        self._keys = keys

    def keys(self):
        return self._keys

    def __getitem__(self, key):
        return 1


ODD = [
    ("None", lambda: None), ("zero", lambda: 0), ("huge", lambda: 2**100), ("text", lambda: "acc_id"),
    ("bytes", lambda: b"\xff"), ("object", object), ("hostile", Hostile), ("list-of-hostile", lambda: [Hostile()]),
    ("hostile-value", lambda: {"acc_id": Hostile(), "device_id": 1, "id": 1}),
    ("hostile-key-mapping", lambda: StrKeys(HostileKey("acc_id"))),
    ("mapping-of-hostile-keys", lambda: StrKeys(Hostile())),
    ("generator-of-hostile", lambda: (Hostile() for _ in range(2))),
    ("nested-lists", lambda: [[[]]]),
]
MAPPER_METHODS = ["from_schema_to_tethras", "to_tethras_list", "from_tethras_to_dict", "to_dict_list",
                  "from_tethras_create_to_dict"]


@pytest.mark.parametrize("make", [m for _, m in ODD], ids=[n for n, _ in ODD])
@pytest.mark.parametrize("method", MAPPER_METHODS)
def test_mapper_on_odd_arguments(method, make):
    native = outcome(getattr(ts.TethrasMapper(), method), make())
    assert native[0] != "ok"
    assert native == outcome(getattr(PythonMapper(), method), make())


@pytest.mark.parametrize("make", [m for _, m in ODD], ids=[n for n, _ in ODD])
@pytest.mark.parametrize("method", MAPPER_METHODS)
def test_mapper_with_odd_self(method, make):
    argument = [{"acc_id": 1, "device_id": 2, "id": 3}]
    native = outcome(vars(ts.TethrasMapper)[method], make(), argument)
    assert native == outcome(vars(PythonMapper)[method], make(), argument)


@pytest.mark.parametrize("make", [m for _, m in ODD], ids=[n for n, _ in ODD])
@pytest.mark.parametrize("cls", ["TethrasBase", "Tethras", "TethrasCreate"])
def test_records_on_odd_values(cls, make):
    result = outcome(lambda: getattr(ts, cls)(acc_id=make(), device_id=make(), created_at=make(), id=make()))
    assert result[0] in ("ValidationError", "RuntimeError")
    assert outcome(lambda: getattr(ts, cls)(**{"acc_id": 1, "device_id": 2, "id": 3, HostileKey("x"): 1}))[0] in (
        "ok", "RuntimeError")


def self_containing():
    items = []
    items.append(items)
    return items


def test_recursion_ends_in_recursion_error():
    class ListInList(ts.TethrasMapper):
        from_schema_to_tethras = ts.TethrasMapper.to_tethras_list

    class DictInList(ts.TethrasMapper):
        from_tethras_to_dict = ts.TethrasMapper.to_dict_list

    class ThroughPython(ts.TethrasMapper):
        def from_tethras_to_dict(self, tethras):
            return self.to_dict_list([tethras])

    class Expanding:
        """A mapping whose keys() maps itself again."""

        def keys(self):
            return ts.TethrasMapper().from_schema_to_tethras(self)

        def __getitem__(self, key):
            return key

    for call in (lambda: ListInList().to_tethras_list(self_containing()),
                 lambda: DictInList().to_dict_list(self_containing()),
                 lambda: ThroughPython().to_dict_list([1]),
                 lambda: ts.TethrasMapper().from_schema_to_tethras(Expanding())):
        with pytest.raises(RecursionError):
            call()
    # The interpreter is fine afterwards.
    assert ts.TethrasMapper().to_tethras_list([{"acc_id": 1, "device_id": 2, "id": 3}])[0].id == 3


def test_recursion_under_a_high_limit_is_still_an_exception():
    result = run_fresh('''
        import vexa.qor.aaa.services.tethras_service as ts
        sys.setrecursionlimit(1_000_000)
        class ListInList(ts.TethrasMapper):
            from_schema_to_tethras = ts.TethrasMapper.to_tethras_list
        items = []
        items.append(items)
        try:
            ListInList().to_tethras_list(items)
            report("returned")
        except RecursionError:
            report("RecursionError")
    ''')
    assert result == "RecursionError"
