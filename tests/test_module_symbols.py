"""Each extension module file exports one dynamic symbol, its entry point
PyInit_<name>: nothing of its C++ code (the standard library's template
instances included) is interface that another library could bind to or
interpose."""

import importlib
import subprocess

import pytest

MODULES = ["quorlane", "brindel", "ostravin", "features", "subsampling"]


@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_entry_point(name):
    path = importlib.import_module(name).__file__
    table = subprocess.run(
        ["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in table.splitlines()] == [f"PyInit_{name}"]
