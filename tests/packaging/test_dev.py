"""./dev refuses what it does not take, before it sets anything up."""

import os
import subprocess
from pathlib import Path

import pytest

DEV = Path(__file__).resolve().parents[2] / "dev"


def _dev(*args):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([str(DEV), *args], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("args", [("serve", "--help"), ("serve", "now"), ("build", "--help"), ("test", "--help"),
                                  ("test", "tests/host", "-h"), ("bench",), ("bench", "no-such"), ("bogus",), ()])
def test_usage_and_failure_for_what_dev_does_not_take(args):
    result = _dev(*args)
    assert result.returncode == 2
    assert result.stderr.count("usage: ./dev <command>") == 1
    assert "====" not in result.stderr  # no set-up step started


def test_help_prints_the_usage_and_succeeds():
    result = _dev("help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: ./dev <command>")
    commands = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ") and line[2] != " "]
    assert commands == ["build", "test", "serve", "bench", "help"]
