"""A native function's code objects, `__code__` and the one its traceback entries run on, are
made when first needed. As for a `def`, each read gives the same object, and both keep the
names of the definition when `__name__` and `__qualname__` are rebound first. Each case runs
in a fresh interpreter, so that nothing has asked for the code before the rebinding."""

import pytest
from fresh_interpreter import run_fresh

FUNCTIONS = [
    pytest.param("vexa.qor.aaa.services.tethras_service", "TethrasService", "get", "(object(), 1)", id="service"),
    pytest.param("vexa.qor.aaa.resources.tethras", "APITethras", "get", "(object(), 1)", id="resource"),
    pytest.param("vexa.qor.aaa.premium", "PremiumPackages", "generate_hex", "(object(), 'org', [object()])",
                 id="premium"),
]

CASE = '''
import importlib


def renamed_then_read(function, call):
    """What a function shows once renamed: its code's names, and those of its traceback entry
    in two failures (the first below this frame and the caller's lambda), with whether the
    reads gave the same objects."""
    function.__name__, function.__qualname__ = "renamed", "Renamed.renamed"
    entries = []
    for _ in range(2):
        try:
            call()
        except Exception as e:
            tb = e.__traceback__
            while tb.tb_frame.f_code.co_name in ("renamed_then_read", "<lambda>"):
                tb = tb.tb_next
            entries.append(tb.tb_frame.f_code)
    code = function.__code__
    return {"same code": code is function.__code__, "code": [code.co_name, code.co_qualname],
            "entries": [[c.co_name, c.co_qualname] for c in entries],
            "same entry": entries[0] is entries[1]}


def python_function():
    raise ValueError


python_result = renamed_then_read(python_function, python_function)
cls = getattr(importlib.import_module(MODULE), CLASS)
native = vars(cls)[METHOD]
native_result = renamed_then_read(native, lambda: native(*eval(ARGS)))
report([python_result, native_result])
'''


@pytest.mark.parametrize(("module", "cls", "method", "args"), FUNCTIONS)
def test_code_made_on_first_use_keeps_the_definition(module, cls, method, args):
    python, native = run_fresh(CASE, MODULE=module, CLASS=cls, METHOD=method, ARGS=args)
    assert python == {"same code": True, "code": ["python_function", "python_function"],
                      "entries": [["python_function", "python_function"]] * 2, "same entry": True}
    qualname = f"{cls}.{method}"
    assert native == {"same code": True, "code": [method, qualname], "entries": [[method, qualname]] * 2,
                      "same entry": True}
