"""Logistic regression on scikit-learn's breast-cancer set with zevra.functional: a sigmoid
and a binary cross-entropy loss written with F.log and F.mean."""

from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn.datasets import load_breast_cancer

import zevra.functional as F
from zevra import Tensor

data = load_breast_cancer()
x = data.data.astype(np.float32)
x = (x - x.mean(axis=0)) / x.std(axis=0)  # standardised features
y = data.target.astype(np.float32).reshape(-1, 1)
order = np.random.default_rng(0).permutation(len(x))
train, test = order[:450], order[450:]
w: NDArray[Any] = np.zeros((x.shape[1], 1), np.float32)
b: NDArray[Any] = np.zeros(1, np.float32)

for step in range(300):
    Tensor.clear_graph()
    wt, bt = Tensor(w, requires_grad=True), Tensor(b, requires_grad=True)
    # Kept inside (0, 1): a saturated sigmoid would make 0 * log(0) a NaN.
    p = F.sigmoid(F.linear(Tensor(x[train]), wt, bt)) * 0.999998 + 0.000001
    target = Tensor(y[train])
    # -(y log p + (1 - y) log(1 - p)), averaged over the examples
    loss = F.neg(F.mean(target * F.log(p) + (target * -1.0 + 1.0) * F.log(p * -1.0 + 1.0)))
    loss.backward()
    w_grad, b_grad = wt.grad(), bt.grad()
    assert w_grad is not None and b_grad is not None
    w, b = w - 0.5 * w_grad, b - 0.5 * b_grad
    if step % 100 == 0:
        print(f"step {step:3d}  loss {float(loss.to_numpy()):.4f}")

p_test = F.sigmoid(F.linear(Tensor(x[test]), Tensor(w), Tensor(b))).to_numpy()
print(f"test accuracy {((p_test > 0.5) == (y[test] > 0.5)).mean():.3f}")
