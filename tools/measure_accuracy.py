"""One-off accuracy measurement of zevra.functional's exp, log, sigmoid and tanh: every binary32
input (or every STEP-th with an argument), and all 65,536 inputs of f16 and bf16, against NumPy's
float64 rounded once. Prints the largest distance in ulps and the share correctly rounded."""

import sys

import ml_dtypes
import numpy as np

import zevra.functional as F
from zevra import Tensor

REFERENCE = {
    "exp": np.exp,
    "log": np.log,
    "sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
    "tanh": np.tanh,
}


def ordered(bits: np.ndarray, sign: int) -> np.ndarray:
    b = bits.astype(np.int64)
    return np.where(b & sign, sign - b, b)


def ulps(got: np.ndarray, want: np.ndarray, uint: type, sign: int) -> np.ndarray:
    g, w = got.view(uint), want.view(uint)
    d = np.abs(ordered(g, sign) - ordered(w, sign))
    both_nan = np.isnan(got.astype(np.float32)) & np.isnan(want.astype(np.float32))
    return np.where(both_nan, 0, d)


def main() -> None:
    step = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    with np.errstate(all="ignore"):
        for name, ref in REFERENCE.items():
            worst, exact, total = 0, 0, 0
            chunk = 1 << 24
            for start in range(0, 1 << 32, chunk * step):
                bits = np.arange(start, start + chunk * step, step, dtype=np.uint64).astype(np.uint32)
                x = bits.view(np.float32)
                got = getattr(F, name)(Tensor(x)).to_numpy()
                want = ref(x.astype(np.float64)).astype(np.float32)
                d = ulps(got, want, np.uint32, 1 << 31)
                worst = max(worst, int(d.max()))
                exact += int((d == 0).sum())
                total += d.size
            print(f"f32 {name}: max {worst} ulp, {100 * exact / total:.4f}% correctly rounded")
            for dt, np_t in (("f16", np.float16), ("bf16", ml_dtypes.bfloat16)):
                x = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np_t)
                got = getattr(F, name)(Tensor(x, dtype=dt)).to_numpy()
                want = ref(x.astype(np.float64)).astype(np_t)
                d = ulps(got, want, np.uint16, 1 << 15)
                print(f"{dt} {name}: max {int(d.max())} ulp, "
                      f"{100 * (d == 0).mean():.3f}% correctly rounded")


if __name__ == "__main__":
    main()
