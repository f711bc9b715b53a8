"""TethrasMapper of the module written in Python, its functions reading the native module's
globals, so that the native class and this one find `Tethras` in the same place at each call.

    from python_mapper import PythonMapper
"""

import types

import reference_tethras_service as reference

import vexa.qor.aaa.services.tethras_service as ts


def python_mapper_class():
    methods = {name: types.FunctionType(f.__code__, vars(ts), name)
               for name, f in vars(reference.TethrasMapper).items() if isinstance(f, types.FunctionType)}
    return type("TethrasMapper", (), {"__module__": ts.__name__, **methods})


PythonMapper = python_mapper_class()
