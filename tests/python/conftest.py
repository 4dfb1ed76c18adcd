"""Shared fixtures for the Python tests."""

import pathlib

import pytest

import zevra
from zevra import Tensor


def pytest_report_header():
    # Which zevra runs: the build tree's, or an installed package's.
    return f"zevra {zevra.__version__} from {pathlib.Path(zevra.__file__).parent}"


@pytest.fixture(autouse=True)
def fresh_tape():
    """Every test starts and ends with an empty tape on the main thread."""
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()
