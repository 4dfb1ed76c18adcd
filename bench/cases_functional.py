"""zevra.functional: the element-wise math on 1.6e7 elements, reductions of [4000, 4000] and an
MLP training step written with F.linear, F.relu and F.cross_entropy."""

import numpy as np

import zevra.functional as F
from harness import Case
from zevra import Tensor

try:
    import torch

    torch.set_num_threads(1)
except ImportError:  # PyTorch is measured where it installs (CPython 3.11 here)
    torch = None

N = 16_000_000
NUMPY = {
    "exp": np.exp,
    "log": np.log,
    "sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
    "tanh": np.tanh,
}
TORCH_TYPES = {"f32": "float32", "bf16": "bfloat16", "f16": "float16"}


def _training_step(x_np, labels, params_np):
    def run():
        Tensor.clear_graph()
        p = {k: Tensor(v, requires_grad=True) for k, v in params_np.items()}
        h = F.relu(F.linear(Tensor(x_np), p["w1"], p["b1"]))
        F.cross_entropy(F.linear(h, p["w2"], p["b2"]), labels).backward()
        return [p[k].grad() for k in p]

    return run


def _torch_training_step(x_np, labels, params_np):
    target = torch.from_numpy(labels)

    def run():
        p = {k: torch.tensor(v, requires_grad=True) for k, v in params_np.items()}
        h = torch.relu(torch.from_numpy(x_np) @ p["w1"] + p["b1"])
        torch.nn.functional.cross_entropy(h @ p["w2"] + p["b2"], target).backward()
        return [p[k].grad.numpy() for k in p]

    return run


def cases():
    rng = np.random.default_rng(0)
    x_np = rng.uniform(-4, 4, N).astype(np.float32)
    positive = np.abs(x_np) + 0.1
    for name, ref in NUMPY.items():
        arg = positive if name == "log" else x_np
        t = Tensor(arg)
        fn = getattr(F, name)
        yield Case(f"F.{name} 1.6e7 f32", lambda fn=fn, t=t: fn(t),
                   lambda ref=ref, a=arg: ref(a), "numpy", 0.7)
        if torch is not None:
            for dtype in ("f32", "bf16", "f16"):
                zt = Tensor(arg, dtype=dtype)
                tt = torch.from_numpy(arg).to(getattr(torch, TORCH_TYPES[dtype]))
                tfn = getattr(torch, name)
                yield Case(f"F.{name} 1.6e7 {dtype}", lambda fn=fn, t=zt: fn(t),
                           lambda tfn=tfn, a=tt: tfn(a), "torch", 1.0)
    t = Tensor(x_np)
    yield Case("F.relu 1.6e7 f32", lambda: F.relu(t), lambda: np.maximum(x_np, 0), "numpy", 0.8)

    m_np = rng.random((4000, 4000), dtype=np.float32)
    m = Tensor(m_np)
    yield Case("F.sum axis=-1 [4000, 4000] f32", lambda: F.sum(m, axis=-1),
               lambda: m_np.sum(axis=-1), "numpy", 1.0)
    yield Case("F.sum axis=0 [4000, 4000] f32", lambda: F.sum(m, axis=0),
               lambda: m_np.sum(axis=0), "numpy", 1.0)
    # The machine's read bandwidth, approximately: a plain read of the same bytes.
    yield Case("F.sum axis=-1 [4000, 4000] f32 vs reading it (np.max)", lambda: F.sum(m, axis=-1),
               lambda: m_np.max(), "numpy read", 1.25)

    if torch is not None:
        x = rng.random((64, 64), dtype=np.float32)
        labels = rng.integers(0, 10, 64)
        params = {
            "w1": rng.standard_normal((64, 128), dtype=np.float32) * 0.1,
            "b1": np.zeros(128, np.float32),
            "w2": rng.standard_normal((128, 10), dtype=np.float32) * 0.1,
            "b2": np.zeros(10, np.float32),
        }
        yield Case("F training step (linear, relu, cross_entropy), batch 64, 64->128->10",
                   _training_step(x, labels, params), _torch_training_step(x, labels, params),
                   "torch", 0.5)
