"""zevra: tensors with reverse-mode automatic differentiation on the CPU."""

__version__ = "0.1.0"

try:  # registers the "bfloat16" dtype with NumPy when the optional package is installed
    import ml_dtypes as _ml_dtypes  # noqa: F401
except ImportError:
    pass

from . import zevra_core
from .zevra_core import Tensor

#: Raised when an operation is abandoned midway; derives from BaseException.
FatalError = zevra_core._fatal_error_class()

__all__ = ["Tensor", "FatalError", "zevra_core"]
