"""tethras_service as a module: its namespace, its eight classes and the shape of every method.

The oracle is the same module written in Python (reference_tethras_service.py), executed under the native
module's name so that qualified names, reprs and signature texts coincide.
"""

import datetime
import functools
import inspect
import typing
from typing import Dict, List, Optional

import pytest
from pydantic.main import BaseModel

import vexa.qor.aaa.services.tethras_service as ts
from vexa.qor.aaa.broker import BaseBroker
from vexa.qor.aaa.database import MARSH

NAME = "vexa.qor.aaa.services.tethras_service"

STANDARD = {"__name__", "__package__", "__builtins__", "__loader__", "__spec__", "__doc__", "__file__", "__cached__"}
CLASS_NAMES = ["TethrasBase", "Tethras", "TethrasCreate", "TethrasBroker", "TethrasSchema", "TethrasRepository",
               "TethrasMapper", "TethrasService"]
IMPORTED = [("datetime", datetime.datetime), ("Dict", typing.Dict), ("List", typing.List),
            ("Optional", typing.Optional), ("BaseModel", BaseModel), ("BaseBroker", BaseBroker), ("MARSH", MARSH)]

# qualname, parameters, locals, annotations (a function of the module, so they name its classes)
METHODS = [
    ("TethrasBroker.__init__", ["self", "domain"], [], lambda m: {"domain": str, "return": None}),
    ("TethrasRepository.__init__", ["self", "DB"], [], lambda m: {}),
    ("TethrasRepository.all", ["self"], ["tethras"], lambda m: {"return": List[m.Tethras]}),
    ("TethrasRepository.delete", ["self", "id"], ["result", "tethra_schema"],
     lambda m: {"id": int, "return": Optional[m.Tethras]}),
    ("TethrasRepository.find_by_id", ["self", "id"], ["result"],
     lambda m: {"id": int, "return": Optional[m.Tethras]}),
    ("TethrasRepository.find_by_device_id", ["self", "device_id"], ["result"],
     lambda m: {"device_id": int, "return": Optional[m.Tethras]}),
    ("TethrasRepository.save", ["self", "tethras_data"], ["tethras_create", "tethras_model", "tethras_schema"],
     lambda m: {"tethras_data": m.TethrasCreate, "return": m.Tethras}),
    ("TethrasRepository.update", ["self", "id", "tethra_data"], ["result", "key", "value", "tethra_schema"],
     lambda m: {"id": int, "tethra_data": m.TethrasCreate, "return": m.Tethras}),
    ("TethrasMapper.from_schema_to_tethras", ["self", "tethras"], [],
     lambda m: {"tethras": Dict, "return": m.Tethras}),
    ("TethrasMapper.to_tethras_list", ["self", "acc_dict_list"], ["item"],
     lambda m: {"acc_dict_list": List[Dict], "return": List[m.Tethras]}),
    ("TethrasMapper.from_tethras_to_dict", ["self", "tethras"], [],
     lambda m: {"tethras": m.Tethras, "return": Dict}),
    ("TethrasMapper.to_dict_list", ["self", "tethra_list"], ["item"],
     lambda m: {"tethra_list": List[m.Tethras], "return": List[Dict]}),
    ("TethrasMapper.from_tethras_create_to_dict", ["self", "tethras_create"], [],
     lambda m: {"tethras_create": m.TethrasCreate, "return": Dict}),
    ("TethrasService.__init__", ["self", "tethras_broker", "tethras_repository"], [],
     lambda m: {"tethras_broker": m.TethrasBroker, "tethras_repository": m.TethrasRepository}),
    ("TethrasService.all", ["self"], ["result"], lambda m: {"return": List[m.Tethras]}),
    ("TethrasService.delete", ["self", "id"], ["deleted_device", "result"], lambda m: {"id": int}),
    ("TethrasService.create", ["self", "tethras_create"], ["existing_device", "result"],
     lambda m: {"tethras_create": m.TethrasCreate}),
    ("TethrasService.update", ["self", "id", "tethra_update"], ["existing_device", "result"],
     lambda m: {"id": int, "tethra_update": m.TethrasCreate}),
    ("TethrasService.get", ["self", "id"], ["result"], lambda m: {"id": int, "return": Optional[m.Tethras]}),
]
METHOD_IDS = [row[0] for row in METHODS]


def method(module, qualname):
    cls, name = qualname.split(".")
    return vars(getattr(module, cls))[name]


# ---- The module object


def test_module_namespace_in_binding_order():
    names = list(vars(ts))
    assert set(names[: len(STANDARD)]) == STANDARD
    assert names[len(STANDARD):] == [name for name, _ in IMPORTED] + CLASS_NAMES


def test_standard_attributes():
    assert ts.__name__ == NAME
    assert ts.__package__ == "vexa.qor.aaa.services"
    assert ts.__doc__ is None
    assert ts.__cached__ is None
    assert ts.__spec__.name == NAME
    assert ts.__spec__.origin == ts.__file__
    assert ts.__spec__.has_location is True
    # The same builtins that a Python module of the host package receives.
    import vexa.qor.aaa.broker as host_module

    assert ts.__builtins__ is host_module.__builtins__


@pytest.mark.parametrize(("name", "value"), IMPORTED, ids=[name for name, _ in IMPORTED])
def test_imported_names_are_the_objects_themselves(name, value):
    assert getattr(ts, name) is value


# ---- Classes


@pytest.mark.parametrize(
    ("name", "bases", "metaclass"),
    [
        ("TethrasBase", lambda: (BaseModel,), lambda: type(BaseModel)),
        ("Tethras", lambda: (ts.TethrasBase,), lambda: type(BaseModel)),
        ("TethrasCreate", lambda: (ts.TethrasBase,), lambda: type(BaseModel)),
        ("TethrasBroker", lambda: (BaseBroker,), lambda: type),
        ("TethrasSchema", lambda: (MARSH.Schema,), lambda: type(MARSH.Schema)),
        ("TethrasRepository", lambda: (object,), lambda: type),
        ("TethrasMapper", lambda: (object,), lambda: type),
        ("TethrasService", lambda: (object,), lambda: type),
    ],
)
def test_class_bases_metaclass_and_names(python_module, name, bases, metaclass):
    cls = getattr(ts, name)
    assert cls.__bases__ == bases()
    assert type(cls) is metaclass()
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (NAME, name, name)
    assert "__orig_bases__" not in vars(cls)
    # What the metaclass made of the namespace, entry by entry and in order, is what it makes of
    # the Python class statement.
    assert list(vars(cls)) == list(vars(getattr(python_module, name)))
    assert cls.__doc__ == getattr(python_module, name).__doc__


def test_namespace_entries_of_the_plain_classes():
    # type keeps the namespace's order; __qualname__ leaves it for the type's own slot.
    assert list(vars(ts.TethrasRepository))[:8] == [
        "__module__", "__init__", "all", "delete", "find_by_id", "find_by_device_id", "save", "update"]
    assert list(vars(ts.TethrasMapper))[:6] == [
        "__module__", "from_schema_to_tethras", "to_tethras_list", "from_tethras_to_dict", "to_dict_list",
        "from_tethras_create_to_dict"]
    assert list(vars(ts.TethrasService))[:7] == [
        "__module__", "__init__", "all", "delete", "create", "update", "get"]
    assert list(vars(ts.TethrasBroker))[:2] == ["__module__", "__init__"]


def test_record_class_annotations():
    assert vars(ts.TethrasBase)["__annotations__"] == {
        "acc_id": int, "device_id": int, "created_at": Optional[str], "deleted_at": Optional[str]}
    assert list(vars(ts.TethrasBase)["__annotations__"]) == ["acc_id", "device_id", "created_at", "deleted_at"]
    assert vars(ts.Tethras)["__annotations__"] == {"id": int}
    assert list(vars(ts.TethrasCreate)["__annotations__"].items()) == [("acc_id", int), ("device_id", int)]
    assert typing.get_args(ts.TethrasBase.__annotations__["created_at"]) == (str, type(None))
    assert len({id(vars(getattr(ts, n))["__annotations__"]) for n in ("TethrasBase", "Tethras", "TethrasCreate")}) == 3


@pytest.mark.parametrize("name", ["TethrasBase", "Tethras", "TethrasCreate"])
def test_records_keep_no_enclosing_namespace(python_module, name):
    # pydantic keeps the namespace of the frame that runs the class statement, none at module
    # level: a native body must not hand it the locals of whatever Python frame lies below.
    python = getattr(python_module, name)
    assert getattr(ts, name).__pydantic_parent_namespace__ == python.__pydantic_parent_namespace__ is None


def test_schema_meta():
    meta = vars(ts.TethrasSchema)["Meta"]
    assert meta is ts.TethrasSchema.Meta
    assert type(meta) is type and meta.__bases__ == (object,)
    assert (meta.__module__, meta.__qualname__, meta.__name__) == (NAME, "TethrasSchema.Meta", "Meta")
    assert meta.fields == ("id", "acc_id", "device_id", "created_at", "deleted_at")
    assert [name for name in vars(meta) if not name.startswith("__")] == ["fields"]
    assert list(vars(meta))[:2] == ["__module__", "fields"]


def test_repr_of_classes(python_module):
    for name in CLASS_NAMES:
        assert repr(getattr(ts, name)) == repr(getattr(python_module, name)) == f"<class '{NAME}.{name}'>"
    assert repr(ts.TethrasSchema.Meta) == f"<class '{NAME}.TethrasSchema.Meta'>"


def test_no_method_besides_the_table():
    defined = [f"{cls}.{name}" for cls in CLASS_NAMES for name, value in vars(getattr(ts, cls)).items()
               if type(value) is type(ts.TethrasMapper.to_dict_list)]
    assert sorted(defined) == sorted(METHOD_IDS)


# ---- Methods


@pytest.mark.parametrize(("qualname", "parameters", "local_names", "annotations"), METHODS, ids=METHOD_IDS)
def test_method_shape(python_module, qualname, parameters, local_names, annotations):
    native, python = method(ts, qualname), method(python_module, qualname)
    cls, name = qualname.split(".")
    assert getattr(getattr(ts, cls), name) is native  # a plain function: class access gives it back
    assert (native.__name__, native.__qualname__, native.__module__) == (name, qualname, NAME)
    assert native.__doc__ is None and native.__defaults__ is None and native.__kwdefaults__ is None
    assert native.__type_params__ == ()
    assert native.__dict__ == {}
    assert native.__globals__ is vars(ts)
    assert native.__builtins__ is python.__builtins__

    code, python_code = native.__code__, python.__code__
    assert code.co_argcount == len(parameters)
    assert code.co_varnames == tuple(parameters + local_names) == python_code.co_varnames
    for field in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_freevars",
                  "co_name", "co_qualname"):
        assert getattr(code, field) == getattr(python_code, field), field
    assert code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS) == 0

    expected = annotations(ts)
    assert list(native.__annotations__.items()) == list(expected.items())
    for key, value in native.__annotations__.items():
        if isinstance(expected[key], type) or expected[key] is None:
            assert value is expected[key], key
        else:
            assert typing.get_origin(value) is typing.get_origin(expected[key])
            assert all(a is b for a, b in zip(typing.get_args(value), typing.get_args(expected[key]), strict=True))

    assert str(inspect.signature(native)) == str(inspect.signature(python))
    assert [(p.name, p.kind, p.default) for p in inspect.signature(native).parameters.values()] == [
        (p, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty) for p in parameters]


def test_bare_typing_objects_in_annotations():
    assert ts.TethrasMapper.from_schema_to_tethras.__annotations__["tethras"] is typing.Dict
    assert ts.TethrasMapper.from_tethras_to_dict.__annotations__["return"] is typing.Dict
    assert typing.get_args(ts.TethrasMapper.to_tethras_list.__annotations__["acc_dict_list"]) == (typing.Dict,)


def test_each_function_owns_its_annotations():
    dicts = [method(ts, qualname).__annotations__ for qualname in METHOD_IDS]
    assert all(type(d) is dict for d in dicts)
    assert len({id(d) for d in dicts}) == len(METHODS)
    assert ts.TethrasService.delete.__annotations__ == {"id": int}
    assert ts.TethrasRepository.__init__.__annotations__ == {}


def test_closures():
    init = ts.TethrasBroker.__init__
    assert init.__code__.co_freevars == ("__class__",)
    (cell,) = init.__closure__
    assert cell.cell_contents is ts.TethrasBroker
    others = [method(ts, q) for q in METHOD_IDS if q != "TethrasBroker.__init__"]
    assert all(f.__closure__ is None and f.__code__.co_freevars == () for f in others)


def test_repr_of_functions():
    for qualname in METHOD_IDS:
        function = method(ts, qualname)
        assert repr(function) == f"<function {qualname} at {hex(id(function))}>"


def test_functools_wraps_copies_what_a_def_gives():
    native = ts.TethrasRepository.update

    @functools.wraps(native)
    def wrapper(*args, **kwargs):
        return native(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        "update", "TethrasRepository.update", NAME)
    assert wrapper.__doc__ is None
    assert wrapper.__wrapped__ is native
    assert wrapper.__annotations__ == native.__annotations__
    assert wrapper.__type_params__ == ()
    assert inspect.signature(wrapper) == inspect.signature(native)


def test_inspect_sees_a_function():
    native = ts.TethrasMapper.to_dict_list
    assert inspect.getfullargspec(native) == inspect.FullArgSpec(
        ["self", "tethra_list"], None, None, None, [], None, native.__annotations__)
    assert inspect.get_annotations(native) == native.__annotations__
    assert inspect.signature(ts.TethrasMapper().to_dict_list).parameters.keys() == {"tethra_list"}
