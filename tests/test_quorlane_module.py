"""Module entry and the progress object of quorlane."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import quorlane


def test_module_doc_and_progress_alias():
    assert quorlane.__doc__ == "Planar region growing module"
    assert quorlane.Progress is quorlane._QuorlaneProgress


def test_new_progress_is_idle():
    p = quorlane.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 0, False, [])


def test_reset_stores_total_unchecked_and_clears_cancel():
    p = quorlane.Progress()
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(-5)
    assert (p.done(), p.total(), p.cancelled()) == (0, -5, False)
    p.reset(total=2**63 - 1)
    assert p.total() == 2**63 - 1


@pytest.mark.parametrize("bad", [2.5, "3", None, 2**63])
def test_reset_refuses_non_int64(bad):
    p = quorlane.Progress()
    with pytest.raises(TypeError):
        p.reset(bad)


def test_progress_members_are_plain_methods():
    for name in ("reset", "request_cancel", "cancelled", "done", "total", "chunk_statuses"):
        assert callable(getattr(quorlane.Progress, name))
        assert not isinstance(quorlane.Progress.__dict__[name], property)


SHIM = r"""
const char *Py_GetVersion(void) { return VERSION; }
"""


@pytest.mark.parametrize(
    "version, ok",
    [
        ("3.11.9 (main, Jan 1 2026) [GCC 12.2.0]", True),
        ("3.11", True),
        ("3.12.1 (main) [GCC]", False),
        ("3.110.0", False),
    ],
)
def test_interpreter_version_check(tmp_path, version, ok):
    """The entry point refuses interpreters whose version is not 3.11.x. The
    version string is faked by interposing Py_GetVersion ahead of libpython."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the version shim")
    src = tmp_path / "shim.c"
    src.write_text(f'#define VERSION "{version}"\n' + SHIM)
    lib = tmp_path / "shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    code = textwrap.dedent(
        """
        try:
            import quorlane
        except ImportError as e:
            print("IMPORT-ERROR:" + str(e))
        else:
            print("IMPORTED")
        """
    )
    env = dict(os.environ)
    # A sanitizer runtime already preloaded must stay first.
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    ).stdout.strip()
    if ok:
        assert out == "IMPORTED"
    else:
        assert out == (
            "IMPORT-ERROR:Python version mismatch: module was compiled for Python 3.11, "
            f"but the interpreter version is incompatible: {version}."
        )
