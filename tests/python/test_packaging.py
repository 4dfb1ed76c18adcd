"""The package as a user gets it: the source distribution, a manylinux wheel built from it that
carries what it needs (tools/build_wheels.sh, as `make wheels` runs it), and that wheel
installed into a new virtual environment that sees nothing of this checkout, where the Python
tests run against it.

One wheel is built here, for this interpreter (a few minutes). With ZEVRA_WHEELS=<folder>
(`make test-wheels`) the folder's wheels are tested instead, each with an interpreter of its
own version. ZEVRA_SKIP_PACKAGING=1 skips all of it.
"""

import os
import pathlib
import subprocess
import sys
import tarfile
import zipfile

import pytest

import zevra

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEELS = os.environ.get("ZEVRA_WHEELS")
# What is installed: each wheel of ZEVRA_WHEELS, or (None) the one built here.
TARGETS = sorted(p.name for p in pathlib.Path(WHEELS).glob("zevra-*.whl")) if WHEELS else [None]
# What a manylinux wheel leaves to the system: glibc and the C++ runtime.
SYSTEM_LIBRARIES = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6",
                    "libpthread.so.0", "libdl.so.2", "librt.so.1", "libstdc++.so.6",
                    "libgcc_s.so.1"}
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

pytestmark = [
    pytest.mark.skipif(os.environ.get("ZEVRA_SKIP_PACKAGING") == "1",
                       reason="ZEVRA_SKIP_PACKAGING=1"),
    # Under a preloaded sanitizer runtime the compiler itself would run instrumented.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the sanitizer run does not build packages"),
]


def run(*args: str | pathlib.Path, cwd: pathlib.Path, env: dict[str, str]) -> str:
    done = subprocess.run([*map(str, args)], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=1800)
    assert done.returncode == 0, f"{args}:\n{done.stdout[-6000:]}\n{done.stderr[-4000:]}"
    return done.stdout


def development_environment() -> dict[str, str]:
    """The environment with the development tools (python with build and auditwheel, cmake,
    ninja) first on the path, and nothing that points Python at this checkout's build."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["PATH"] = os.pathsep.join([str(pathlib.Path(sys.executable).parent), env.get("PATH", "")])
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    return env


def user_environment(venv: pathlib.Path) -> dict[str, str]:
    """The virtual environment's programs alone: no compiler or other build tool to be found,
    no library path, nothing preloaded."""
    gone = ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH", "LD_PRELOAD", "CC", "CXX", "CMAKE_ARGS")
    env = {k: v for k, v in os.environ.items() if k not in gone}
    env["PATH"] = str(venv / "bin")
    env["VIRTUAL_ENV"] = str(venv)
    return env


def interpreter_for(wheel: pathlib.Path) -> str:
    """An interpreter of the wheel's version and build (ABI tag cp313t: free-threaded 3.13)."""
    abi = wheel.name.split("-")[3]
    found = subprocess.run([ROOT / "tools" / "find_python.sh", f"{abi[2]}.{abi[3:]}"],
                           capture_output=True, text=True)
    assert found.returncode == 0, f"no interpreter for {wheel.name}: {found.stderr}"
    return found.stdout.strip()


@pytest.fixture(scope="module")
def dists(tmp_path_factory) -> tuple[pathlib.Path, list[pathlib.Path]]:
    """(sdist, repaired wheels); the wheels are built from the sdist, so it is proven to hold
    everything the build needs."""
    if WHEELS:
        out = pathlib.Path(WHEELS)
    else:
        out = tmp_path_factory.mktemp("dist")
        run(ROOT / "tools" / "build_wheels.sh", out, sys.executable, cwd=out,
            env=development_environment())
    (sdist,) = out.glob("zevra-*.tar.gz")
    wheels = sorted(out.glob("zevra-*.whl"))
    assert wheels
    return sdist, wheels


@pytest.fixture(scope="module", params=TARGETS, ids=lambda name: name or "this interpreter")
def venv(request, dists, tmp_path_factory) -> tuple[pathlib.Path, pathlib.Path]:
    """(wheel, a new virtual environment of the wheel's interpreter with nothing but pip, where
    the wheel is installed with its bf16 extra)."""
    _, wheels = dists
    if request.param:
        wheel = next(w for w in wheels if w.name == request.param)
        base = interpreter_for(wheel)
    else:
        (wheel,) = wheels
        base = sys.executable  # a venv's interpreter makes environments of its base interpreter
    where = tmp_path_factory.mktemp("venv") / "venv"
    env = user_environment(where)
    run(base, "-m", "venv", where, cwd=where.parent, env=env)
    # Binary packages only: nothing may need compiling to install zevra.
    run(where / "bin" / "python", "-m", "pip", "install", "-q", "--only-binary=:all:",
        f"{wheel}[bf16]", cwd=where.parent, env=env)
    return wheel, where


def test_distributions_hold_the_package(dists):
    sdist, wheels = dists
    with tarfile.open(sdist) as tar:
        in_sdist = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
    for needed in ("pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "src/module.cpp",
                   "python/zevra/__init__.py", "python/zevra/zevra_core.pyi",
                   "python/zevra/py.typed"):
        assert needed in in_sdist
    assert not any(name.startswith(("bench/", ".ci/", "build")) for name in in_sdist)

    info = f"zevra-{zevra.__version__}.dist-info"
    for wheel in wheels:
        # Repaired: tagged for manylinux, not for the build machine alone (linux_x86_64).
        platforms = wheel.name.removesuffix(".whl").split("-")[4].split(".")
        assert all(tag.startswith("manylinux") for tag in platforms), wheel.name
        with zipfile.ZipFile(wheel) as whl:
            in_wheel = set(whl.namelist())
            metadata = whl.read(f"{info}/METADATA").decode()
        for needed in ("zevra/__init__.py", "zevra/__init__.pyi", "zevra/zevra_core.pyi",
                       "zevra/py.typed", f"{info}/licenses/LICENSE"):
            assert needed in in_wheel
        # One binary, the module, with OpenBLAS linked in: no library grafted beside it.
        binaries = [name for name in in_wheel if ".so" in name]
        assert len(binaries) == 1 and binaries[0].startswith("zevra/zevra_core."), binaries
        for line in (f"Version: {zevra.__version__}", "License-Expression: MIT",
                     "Requires-Python: >=3.11",
                     "Classifier: Programming Language :: Python :: Free Threading :: 2 - Beta",
                     'Requires-Dist: ml_dtypes>=0.4; extra == "bf16"',
                     'Requires-Dist: scikit-learn; extra == "demo"'):
            assert line in metadata.splitlines()


def test_installed_module_needs_only_glibc_and_the_cpp_runtime(venv):
    _, where = venv
    (module,) = where.glob("lib/python*/site-packages/zevra/zevra_core.*.so")
    out = run("ldd", module, cwd=where, env=user_environment(where) | {"PATH": SYSTEM_PATH})
    for line in out.splitlines():
        name, _, resolved = line.strip().partition(" => ")
        assert "not found" not in resolved, out
        in_wheel = bool(resolved) and pathlib.Path(resolved.split(" (")[0]).is_relative_to(where)
        assert in_wheel or pathlib.Path(name.split(" (")[0]).name in SYSTEM_LIBRARIES, out


def test_installed_package_runs_the_quickstart(venv):
    _, where = venv
    python, env = where / "bin" / "python", user_environment(where)
    found = run(python, "-c", "import importlib.metadata as m, zevra; "
                "print(zevra.__file__, zevra.__version__, m.version('zevra'))",
                cwd=where.parent, env=env).split()
    assert pathlib.Path(found[0]).is_relative_to(where)
    assert found[1] == found[2] == zevra.__version__
    out = run(python, ROOT / "examples" / "quickstart.py", cwd=where.parent, env=env)
    assert "dy/dw = [[8.0], [12.0]]" in out
    assert out.rstrip().endswith("zevra zevra ready")


def test_python_tests_pass_against_the_installed_package(venv):
    wheel, where = venv
    python, env = where / "bin" / "python", user_environment(where)
    run(python, "-m", "pip", "install", "-q", "--only-binary=:all:", f"{wheel}[test]",
        cwd=where.parent, env=env)
    env["ZEVRA_SKIP_PACKAGING"] = "1"  # not this test again, inside itself
    env["PATH"] += f":{SYSTEM_PATH}"  # for apt-get, which installs a threaded OpenBLAS
    out = run(python, "-m", "pytest", "-p", "no:cacheprovider", ROOT / "tests" / "python",
              cwd=where.parent, env=env)
    assert f"zevra {zevra.__version__} from {where}/lib/" in out  # the header: which zevra ran
    assert " passed" in out.splitlines()[-1]


# What the build lacks: how it is made to lack it, and what the failure says.
MISSING = [
    pytest.param({"CXX": "/nonexistent/g++"},
                 "zevra needs a C++23 compiler and none was found: install g++ 12 or newer "
                 "(Debian and Ubuntu: apt-get install g++)", id="compiler"),
    pytest.param({"CXX": "{cxx20}"}, "zevra needs a C++23 compiler with std::expected, which ",
                 id="C++23"),
    pytest.param({"CMAKE_ARGS": "-DCMAKE_FIND_ROOT_PATH=/nonexistent "
                                "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY "
                                "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY"},
                 "zevra needs the serial OpenBLAS (cblas.h and the static libopenblas.a), not "
                 "found in ", id="serial OpenBLAS"),
]


@pytest.mark.parametrize("change, message", MISSING)
def test_source_build_names_what_is_missing(dists, tmp_path, change, message):
    sdist, _ = dists
    cxx20 = tmp_path / "g++20"  # a compiler held to C++20
    cxx20.write_text('#!/bin/sh\nexec g++ "$@" -std=c++20\n')
    cxx20.chmod(0o755)
    env = development_environment() | {k: v.format(cxx20=cxx20) for k, v in change.items()}
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps",
                           "--no-build-isolation", "--target", tmp_path / "target", sdist],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode != 0
    assert message in " ".join((done.stdout + done.stderr).split()), done.stdout + done.stderr
