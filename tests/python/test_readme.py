"""The README's Python examples run as written: each block, copied as it stands (indentation
included), runs in a fresh interpreter. A block preceded by a "<!-- not run: ... -->" line is one
that serves until stopped and is only compiled."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The fence may be indented (inside a list item); the block's text is taken as it stands.
BLOCK = re.compile(r"(?P<note><!-- not run[^>]*-->\n)?(?P<indent>[ \t]*)```python\n(?P<code>.*?)^[ \t]*```", re.S | re.M)


def blocks():
    out = []
    for m in BLOCK.finditer(README.read_text()):
        line = README.read_text().count("\n", 0, m.start("code")) + 1
        out.append(pytest.param(m.group("code"), bool(m.group("note")), id="line-%d" % line))
    return out


@pytest.mark.parametrize("code,only_compile", blocks())
def test_readme_example_runs_as_written(code, only_compile, tmp_path):
    if only_compile:
        compile(code, "README.md", "exec")
        return
    if re.search(r"^\s*(import|from) (numpy|dask\.array)\b", code, re.M):
        pytest.importorskip("numpy")  # the second interpreter in CI has no numpy
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [str(README.parent / "python"), env.get("PYTHONPATH")] if p)
    script = tmp_path / "example.py"
    script.write_text(code)
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, "README example failed:\n%s\n--- stderr:\n%s" % (code, r.stderr[-3000:])


def test_readme_has_examples():
    assert len(blocks()) >= 5
