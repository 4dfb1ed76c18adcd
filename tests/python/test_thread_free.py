"""Products run on the calling thread only, whichever OpenBLAS the system has: the module
carries its own serial sgemm, so a threaded OpenBLAS first on the library path never loads."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

THREADED_PACKAGE = "libopenblas0-pthread"
THREADED_DIR = pathlib.Path("/usr/lib", sysconfig.get_config_var("MULTIARCH") or "",
                            "openblas-pthread")

# A worker thread computes products while the main thread counts the process's threads; then
# the mapped files tell whether any libopenblas was loaded (NumPy's own BLAS has another name).
PROBE = """
import os, threading
import numpy as np

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
import zevra
a = zevra.Tensor(np.ones((768, 768), np.float32))
done = threading.Event()

def products():
    for _ in range(20):
        assert (a @ a).to_numpy()[0, 0] == 768
    done.set()

worker = threading.Thread(target=products)
worker.start()
most = before
while not done.is_set():
    most = max(most, threads())
worker.join()
with open("/proc/self/maps") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "libopenblas" in line})
print(most - before, loaded)
"""


def apt_get(*args: str) -> None:
    done = subprocess.run(["apt-get", "-qq", *args], capture_output=True, text=True,
                          env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"}, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture(scope="module")
def threaded_openblas():
    """The folder of the system's threaded OpenBLAS; installed for these tests if missing (as
    root, with apt-get) and removed again afterwards."""
    if (THREADED_DIR / "libopenblas.so.0").exists():
        yield THREADED_DIR
        return
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        pytest.skip(f"needs the threaded OpenBLAS ({THREADED_PACKAGE}) installed, or root "
                    "and apt-get to install it")
    try:
        apt_get("install", "-y", THREADED_PACKAGE)
    except AssertionError:  # no package lists yet
        apt_get("update")
        apt_get("install", "-y", THREADED_PACKAGE)
    try:
        yield THREADED_DIR
    finally:
        apt_get("remove", "-y", THREADED_PACKAGE)


def test_products_start_no_thread_with_a_threaded_openblas_installed(threaded_openblas):
    # The threaded build is both the system's choice and first on the library path.
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        [str(threaded_openblas), *filter(None, [env.get("LD_LIBRARY_PATH")])])
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    extra_threads, loaded = done.stdout.split(maxsplit=1)
    assert (int(extra_threads), loaded.strip()) == (1, "[]")  # the worker itself, no library
