"""Differentiable functions on tensors: ``import zevra.functional as F``.

They record on the same per-thread tape as the operators of ``Tensor``, so the two mix in one
graph. Unlike the operators, they hand gradients to their inputs in the inputs' own shapes.
Every function takes ``f32``, ``f16`` and ``bf16`` tensors (``cast`` also takes ``bool``); a
16-bit input is computed in binary32 and its result rounded once.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, SupportsIndex

import numpy as np

from . import zevra_core as _core
from .zevra_core import Tensor

__all__ = [
    "neg", "exp", "log", "sigmoid", "tanh", "relu", "sum", "mean", "sum_to", "linear",
    "log_softmax", "cross_entropy", "mse_loss", "cast",
]


def neg(t: Tensor) -> Tensor:
    """-t, element by element. Gradient: -g."""
    return _core._neg(t)


def exp(t: Tensor) -> Tensor:
    """e**t, element by element. Gradient: g * exp(t)."""
    return _core._exp(t)


def log(t: Tensor) -> Tensor:
    """The natural logarithm, element by element (log(0) = -inf, log(-1) = nan). Gradient: g / t."""
    return _core._log(t)


def sigmoid(t: Tensor) -> Tensor:
    """1 / (1 + exp(-t)), element by element. Gradient: g * s * (1 - s)."""
    return _core._sigmoid(t)


def tanh(t: Tensor) -> Tensor:
    """The hyperbolic tangent, element by element. Gradient: g * (1 - y**2)."""
    return _core._tanh(t)


def relu(t: Tensor) -> Tensor:
    """max(t, 0), element by element (relu(-0.0) = 0.0, relu(nan) = nan). Gradient: g where
    t > 0, else 0."""
    return _core._relu(t)


def _axes(fn: str, axis: Any) -> tuple[int, ...] | None:
    if axis is None:
        return None
    if isinstance(axis, (tuple, list)):
        items = axis
    else:
        items = (axis,)
    try:
        return tuple(int.__index__(a) if isinstance(a, int) else a.__index__() for a in items)
    except (AttributeError, TypeError):
        raise TypeError(f"{fn}(): 'axis' must be an int, a tuple of ints or None, "
                        f"not {type(axis).__name__}") from None


def sum(t: Tensor, axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool = False) -> Tensor:
    """The sum over ``axis`` (an int or a tuple of ints, negative ones counted from the end;
    None: every axis, giving a 0-d tensor). Summed axes stay as extent 1 with ``keepdims``.
    A 16-bit tensor is summed in binary32 and the result rounded once. Gradient: g broadcast
    back to t's shape."""
    return _core._sum(t, _axes("sum", axis), keepdims)


def mean(t: Tensor, axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
         keepdims: bool = False) -> Tensor:
    """The sum over ``axis`` (as for :func:`sum`) divided by the count of summed elements.
    Gradient: g / count, in t's shape."""
    return _core._mean(t, _axes("mean", axis), keepdims)


def sum_to(t: Tensor, shape: Sequence[SupportsIndex]) -> Tensor:
    """t summed over the axes that broadcasting ``shape`` to t's shape added or stretched, so
    that the result has ``shape``; ValueError when ``shape`` does not broadcast to t's shape.
    Gradient: g broadcast back to t's shape."""
    return _core._sum_to(t, shape)


def linear(x: Tensor, w: Tensor, b: Tensor | None = None) -> Tensor:
    """x @ w (+ b) for x of shape [..., in], w [in, out] and b [out]. Gradients: g @ w.T for x;
    x.T @ g summed over x's batch axes for w (shape [in, out]); g summed to [out] for b."""
    return _core._linear(x, w, b)


def log_softmax(t: Tensor, axis: SupportsIndex = -1) -> Tensor:
    """t - logsumexp(t, axis), computed stably. Gradient: g - softmax(t) * sum(g, axis)."""
    if not isinstance(axis, int):
        try:
            axis = axis.__index__()
        except AttributeError:
            raise TypeError("log_softmax(): 'axis' must be an int, "
                            f"not {type(axis).__name__}") from None
    return _core._log_softmax(t, axis)


def cross_entropy(logits: Tensor, target: Any) -> Tensor:
    """The mean over the N rows of -log_softmax(logits)[i, target[i]], a 0-d tensor. ``logits``
    has shape [N, C]; ``target`` holds N class indices in [0, C) (a NumPy integer array or a
    list). Gradient: (softmax(logits) - onehot(target)) / N, in logits' shape."""
    indices = np.asarray(target)
    if indices.dtype.kind not in "iu" and indices.size:
        raise TypeError("cross_entropy(): 'target' must hold integer class indices, "
                        f"got {indices.dtype}")
    if indices.ndim != 1:
        raise ValueError("cross_entropy(): 'target' must be one-dimensional, "
                         f"got {indices.ndim} dimensions")
    return _core._cross_entropy(logits, np.ascontiguousarray(indices, dtype=np.int64))


def mse_loss(pred: Tensor, target: Tensor) -> Tensor:
    """The mean of (pred - target)**2, a 0-d tensor; the shapes must be equal. Gradients:
    2 (pred - target) / n for pred, its negation for target when that requires a gradient."""
    return _core._mse_loss(pred, target)


def cast(t: Tensor, dtype: Any) -> Tensor:
    """The values of t in another element type: any accepted name ("f32", "float16", np.float16,
    ...); from bool, 0.0 and 1.0. Gradient: g cast back to t's type (none into a bool tensor)."""
    if not isinstance(dtype, str):
        name = getattr(dtype, "__name__", None)
        dtype = name if isinstance(name, str) else np.dtype(dtype).name
    return _core._cast(t, dtype)
