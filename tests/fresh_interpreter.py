"""Runs a case in a new interpreter of this environment, for tests that change what a process
keeps once: its module table, its import system, its subinterpreters.

Every script starts with PRELUDE, which gives it `report(value)`, to hand a JSON value back,
`failure(function)`, what a call raised, and `stub(name, source)`, to serve a module from source
text ahead of every other finder: a host module replaced by a stand-in, or a Python rendering
loaded under a name of the test's choosing.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

PRELUDE = '''
import importlib, importlib.abc, importlib.util, json, sys


class Stubs(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves modules from source text, each loaded when it is first imported."""

    def __init__(self):
        self.sources = {}

    def find_spec(self, name, path=None, target=None):
        if name in self.sources:
            return importlib.util.spec_from_file_location(name, f"/stub/{name.replace('.', '/')}.py", loader=self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec(compile(self.sources[module.__name__], module.__file__, "exec"), vars(module))


stubs = Stubs()
sys.meta_path.insert(0, stubs)


def stub(name, source):
    """From now on `name` is imported from `source` (a module already loaded is forgotten)."""
    sys.modules.pop(name, None)
    stubs.sources[name] = source


def unstub(name):
    sys.modules.pop(name, None)
    stubs.sources.pop(name, None)


def report(value):
    print(json.dumps(value))


def failure(function):
    """The type and text of what function() raises; None when it returns."""
    try:
        function()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None
'''


def run_fresh(code, *preludes, **values):
    """Runs `code` after PRELUDE, one assignment per value and the preludes; gives the JSON value
    that it passed to report() last. A non-zero exit (a crash included) fails the test."""
    assignments = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    source = "\n".join([PRELUDE, assignments, *map(textwrap.dedent, preludes), textwrap.dedent(code)])
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def rendering(path):
    """The source text of a Python rendering beside a test (its path relative to tests/)."""
    return (Path(__file__).parent / path).read_text()
