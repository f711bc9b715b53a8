"""Fixtures of the service tests."""

import pathlib
import types

import pytest
from marshmallow import class_registry

NAME = "vexa.qor.aaa.services.tethras_service"
REFERENCE = (pathlib.Path(__file__).parent / "reference_tethras_service.py").read_text()


@pytest.fixture(scope="session")
def python_module():
    """The Python rendering, run as a module body named like the native module, so that
    qualified names, reprs and signature texts coincide with the native module's."""
    saved = {key: list(value) for key, value in class_registry._registry.items()}
    module = types.ModuleType(NAME)
    try:
        exec(compile(REFERENCE, "tethras_reference.py", "exec"), vars(module))
    finally:
        # marshmallow registers schema classes by qualified name; keep the native one there.
        class_registry._registry.clear()
        class_registry._registry.update(saved)
    return module
