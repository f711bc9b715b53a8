"""The README's API table, row by row, against the native resource over the test database."""

import json

import pytest
from readme_text import first_code_span, section, table

DOMAIN = "acme.example"
RECORD_1 = {"acc_id": 1, "device_id": 42, "created_at": "2026-12-21T10:00:00Z", "deleted_at": None, "id": 1}


def _rows():
    rows = table(section("API"), "request")
    assert len({tuple(r[:3]) for r in rows}) == len(rows), "two rows of the table ask the same"
    return rows


def _hold_record_1(world):
    world.insert(RECORD_1["acc_id"], RECORD_1["device_id"], RECORD_1["created_at"], domain=DOMAIN)


SETUPS = {"nothing": None, "record 1": _hold_record_1}


def test_the_table_states_record_1_as_the_test_does():
    assert json.dumps(RECORD_1) in section("API")


@pytest.mark.parametrize("row", _rows(), ids=lambda row: f"{row[0]} {row[1]} [{row[2]}]".replace("`", "").replace(" ]", "]"))
def test_each_row_is_what_the_resource_answers(world, row):
    request, body, holds, status, answer = row
    method, path = first_code_span(request).split(" ")
    kwargs = {"headers": {"Domain": DOMAIN}}
    if body:
        kwargs["data"] = first_code_span(body)
        kwargs["content_type"] = "application/json"
    got = world.run(world.native, method, path, SETUPS[holds], **kwargs)

    assert got["status"] == int(status)
    assert got["json"] == json.loads(first_code_span(answer))
    if method == "DELETE" and got["status"] == 200 and got["json"]:
        # "the row is removed, not marked"
        assert got["json"]["id"] not in [row[0] for row in got["after"][0]]
