"""The README's premium example, run as a doctest in a fresh interpreter against a local
central server that gives the answer the README shows."""

import json
import os
import subprocess
import sys

from readme_text import code_blocks, section

PATH = "/api/channel-packages-version/active?type=premium"


def test_the_readme_example_runs_as_shown(central, tmp_path):
    text = section("Premium bitmask")
    (answer,) = code_blocks(text, "json")
    (example,) = code_blocks(text, "pycon")
    assert f"`GET <VEXA_CENTRAL_URL>{PATH}`" in text.replace("\n", " ")
    central.answer_json(json.loads(answer))
    script = tmp_path / "example.txt"
    script.write_text(example)

    env = {k: v for k, v in os.environ.items() if k != "VEXA_REDIS_URL"}  # the in-process store
    env["VEXA_CENTRAL_URL"] = central.url
    result = subprocess.run(
        [sys.executable, "-m", "doctest", "-v", str(script)],
        env=env, capture_output=True, text=True, cwd=tmp_path, timeout=60,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Test passed." in result.stdout

    # "the example above asks the central server twice", as the README says, with the
    # Domain header of the organisation.
    assert [(target, headers.get("Domain")) for target, headers in central.requests] == [(PATH, "acme.example")] * 2
