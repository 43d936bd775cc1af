"""The type stubs describe the native module as it is (mypy's stubtest), and `mypy --strict` with them
accepts and refuses the calls the module does."""

import os
import pathlib
import subprocess

import morvane


def test_stubs_match_the_module(tmp_path):
    # The package directory of the module under test (the sanitized build has its own copy).
    root = str(pathlib.Path(morvane.__file__).resolve().parent.parent)
    env = dict(os.environ, MYPYPATH=root, PYTHONPATH=root, MYPY_CACHE_DIR=str(tmp_path / "mypy_cache"))
    result = subprocess.run(
        ["/usr/bin/python3", "-m", "mypy.stubtest", "morvane.morvane"],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout, result.stdout + result.stderr


# Each line marked "flagged" must be an error under `mypy --strict`, and no other line: the stubs
# accept what the module accepts and refuse what it refuses.
STRICT_CASES = '''\
import numpy as np
import numpy.typing as npt
from morvane import ECC, ECCs, Gate, IdentityProver, StateVec

psi: npt.NDArray[np.complex128] = np.zeros(4, dtype=np.complex128)
StateVec(psi.real, psi.imag)
StateVec(np.array([1, 0], dtype=np.int64), [0.0, 0.0])
StateVec([1, 0], [0.0, 0.0])
StateVec(psi, psi)  # flagged: complex parts
flip: npt.NDArray[np.complex128] = np.array([[0, 1], [1, 0]], dtype=np.complex128)
real: npt.NDArray[np.float64] = np.array([[0, 1], [1, 0]], dtype=np.float64)
Gate("flip", [], flip)
Gate("flip", [], real)  # flagged: float matrix
IdentityProver()  # flagged: no constructor
ECC()  # flagged: no constructor
ECCs()  # flagged: no constructor
'''


def test_strict_type_check_accepts_and_refuses_what_the_module_does(tmp_path):
    root = str(pathlib.Path(morvane.__file__).resolve().parent.parent)
    script = tmp_path / "cases.py"
    script.write_text(STRICT_CASES, encoding="utf-8")
    env = dict(os.environ, MYPYPATH=root, MYPY_CACHE_DIR=str(tmp_path / "mypy_cache"))
    result = subprocess.run(
        ["/usr/bin/python3", "-m", "mypy", "--strict", "--no-error-summary", str(script)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    expected = {n for n, line in enumerate(STRICT_CASES.splitlines(), 1) if "# flagged" in line}
    assert flagged == expected, result.stdout + result.stderr
