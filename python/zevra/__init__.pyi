from . import zevra_core as zevra_core
from .zevra_core import Tensor as Tensor

# An operation abandoned midway; derives from BaseException directly, not from Exception.
class FatalError(BaseException): ...

__version__: str

__all__ = ["Tensor", "FatalError", "zevra_core"]
