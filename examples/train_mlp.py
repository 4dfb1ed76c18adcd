"""Trains a small multilayer perceptron on handwritten digits (8x8 images of 0-9, shipped
with scikit-learn) with zevra.functional: the forward and backward passes run in zevra."""

import numpy as np
from sklearn.datasets import load_digits

import zevra.functional as F
from zevra import Tensor

digits = load_digits()
x, y = (digits.data / 16.0).astype(np.float32), digits.target
rng = np.random.default_rng(0)
order = rng.permutation(len(x))
train, test = order[:1437], order[1437:]
params = [rng.standard_normal((64, 128)) * np.sqrt(2 / 64), np.zeros(128),
          rng.standard_normal((128, 10)) * np.sqrt(1 / 128), np.zeros(10)]
params = [p.astype(np.float32) for p in params]


def forward(p: list[Tensor], batch: np.ndarray) -> Tensor:
    return F.linear(F.relu(F.linear(Tensor(batch), p[0], p[1])), p[2], p[3])


for epoch in range(30):
    rng.shuffle(train)
    for i in range(0, len(train) - 63, 64):
        Tensor.clear_graph()
        leaves = [Tensor(p, requires_grad=True) for p in params]
        loss = F.cross_entropy(forward(leaves, x[train[i:i + 64]]), y[train[i:i + 64]])
        loss.backward()
        params = [p - 0.1 * t.grad() for p, t in zip(params, leaves)]  # type: ignore[operator]
scores = forward([Tensor(p) for p in params], x[test]).to_numpy()
print(f"test accuracy {(scores.argmax(axis=1) == y[test]).mean():.3f}")
