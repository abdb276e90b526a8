"""The leaf kinds' table as the core writes it: tests/kinds.json, which the ctest entry
geom_kind_table holds against the table in scene/node_kinds.h. Every kind list of the
tests, the package, the docstrings and the documents comes from it or is checked
against it (test_kind_table.py, test_encoding_doc.py)."""

import json
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

with open(os.path.join(ROOT, "tests", "kinds.json"), encoding="utf-8") as _file:
    TABLE = json.load(_file)

# The kinds authored by name, in the order of the unknown-kind message.
KINDS = [k for k in TABLE["kinds"] if k["name"]]
BY_NAME = {k["name"]: k for k in KINDS}


def unknown_kind_message(name):
    """The message add_leaf raises for a name that names no kind."""
    unknown = TABLE["unknown_kind"]
    before, after = unknown["message"].split(f"'{unknown['name']}'")
    return f"{before}'{name}'{after}"
