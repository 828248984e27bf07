"""Without dask and xarray installed, everything else works: the package never imports
them for numpy input."""

import json
import subprocess
import sys
import textwrap

import pytest

MISSING = ("dask", "dask.array", "distributed", "xarray")


def run(script, block):
    """Runs ``script`` in a fresh interpreter where the modules in ``block`` cannot be
    imported (as if not installed); returns its JSON output."""
    prologue = textwrap.dedent(
        f"""
        import json, sys
        for name in {list(block)!r}:
            sys.modules[name] = None  # import now raises ImportError
        """)
    done = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("block", [MISSING, ("xarray",), ("dask", "dask.array")])
def test_numpy_input_works_without_the_extras(block):
    report = run(
        """
        import numpy as np
        import phasemerge
        y, x = np.mgrid[0:16, 0:20]
        wrapped = np.angle(np.exp(1j * (0.4 * x + 0.3 * y))).astype(np.float32)
        stack = np.stack([wrapped] * 3)
        result, labels = phasemerge.unwrap(stack, stack > 3, return_labels=True, workers=-1)
        print(json.dumps({"shape": list(result.shape), "regions": int(labels.max())}))
        """, block)
    assert report == {"shape": [3, 16, 20], "regions": 1}


def test_importing_and_unwrapping_loads_no_extra():
    report = run(
        """
        import numpy as np
        import phasemerge
        phasemerge.unwrap(np.zeros((4, 5)))
        loaded = [name for name in ("dask", "distributed", "xarray", "pandas")
                  if name in sys.modules]
        print(json.dumps(loaded))
        """, ())
    assert report == []
