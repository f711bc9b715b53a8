"""Runs a case in a new interpreter of this environment, for tests that change what a process
keeps once: its module table, its import system, its subinterpreters."""

import json
import subprocess
import sys
import textwrap

PRELUDE = '''
import json, sys


def report(value):
    print(json.dumps(value))
'''


def run_fresh(code, *preludes, **values):
    """Runs `code` after the preludes and one assignment per value; gives the JSON value that
    it passed to report() last. A non-zero exit (a crash included) fails the test."""
    assignments = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    source = "\n".join([PRELUDE, *map(textwrap.dedent, preludes), assignments, textwrap.dedent(code)])
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])
