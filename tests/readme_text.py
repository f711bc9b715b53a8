"""The README's sections, tables and code blocks, for the tests that keep it true."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def section(title):
    """The text of the `## title` section, up to the next `## ` heading."""
    text = README.read_text()
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert match, f"README has no section {title!r}"
    return match.group(1)


def table(text, first_header):
    """The rows of the table whose first header cell is `first_header`, as lists of cells."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_header} |"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip()[1:-1].split("|")])
    return rows


def code_blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.S | re.M)


def first_code_span(cell):
    match = re.match(r"`([^`]*)`", cell)
    return None if match is None else match.group(1)
