"""zevra.functional as a user sees it: values against NumPy (float64 rounded once, float16 and
ml_dtypes' bfloat16 as oracles), gradients against closed forms and finite differences, the
layouts of results, refusals with their messages (and nothing recorded for them), the tape
shared with the operators, and threads."""


import ml_dtypes
import numpy as np
import pytest

import zevra.functional as F
from probes import in_threads, tape_length
from zevra import Tensor

NP_TYPES = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}
UINT = {"f32": np.uint32, "f16": np.uint16, "bf16": np.uint16}
RNG = np.random.default_rng(13)

MATH = {
    "exp": np.exp,
    "log": np.log,
    "sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
    "tanh": np.tanh,
}


def ulps(got, want, dtype):
    """Distance in units in the last place between arrays of one type (NaN to NaN: 0)."""
    bits = 8 * np.dtype(NP_TYPES[dtype]).itemsize
    sign = 1 << (bits - 1)

    def ordered(a):
        b = a.view(UINT[dtype]).astype(np.int64)
        return np.where(b & sign, sign - b, b)

    nan = np.isnan(got.astype(np.float32)) & np.isnan(want.astype(np.float32))
    return np.where(nan, 0, np.abs(ordered(got) - ordered(want)))


def every_pattern(dtype):
    """All 65,536 values of a 16-bit type; every 4099th bit pattern of binary32 (about a
    million, covering every exponent, sign, subnormals, infinities and NaNs)."""
    if dtype == "f32":
        return np.arange(0, 1 << 32, 4099, dtype=np.uint64).astype(np.uint32).view(np.float32)
    return np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(NP_TYPES[dtype])


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("name", list(MATH))
def test_math_is_within_one_ulp_of_the_correctly_rounded_value(name, dtype):
    x = every_pattern(dtype)
    got = getattr(F, name)(Tensor(x, dtype=dtype)).to_numpy()
    with np.errstate(all="ignore"):
        want = MATH[name](x.astype(np.float64)).astype(NP_TYPES[dtype])
    d = ulps(got, want, dtype)
    assert d.max() <= 1, x[d > 1][:5]
    if dtype != "f32":
        assert (d == 0).mean() >= 0.999


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("name", list(MATH))
def test_math_results_depend_on_their_element_alone(name, dtype):
    """Vector lanes whose results are normal numbers and the others are computed differently: an
    element gets the same bits alone, at every offset within a vector, among others of either
    kind (lengths that are not multiples of a vector), and read through a transposed layout."""
    fn = getattr(F, name)
    x = np.concatenate([RNG.uniform(-5, 5, 3000), RNG.uniform(-120, 120, 200),
                        2.0 ** RNG.uniform(-149, 128, 100) * RNG.choice([-1, 1], 100),
                        [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -1e-45, 88.5, -87.5]])
    with np.errstate(over="ignore"):  # beyond binary16's range: infinities
        x = RNG.permutation(x.astype(np.float32)).astype(NP_TYPES[dtype])
    bits = UINT[dtype]
    alone = np.concatenate([fn(Tensor(x[i:i + 1], dtype=dtype)).to_numpy() for i in range(x.size)])
    for k in range(17):
        np.testing.assert_array_equal(fn(Tensor(x[k:], dtype=dtype)).to_numpy().view(bits),
                                      alone[k:].view(bits))
    columns = Tensor(np.ascontiguousarray(x[:3300].reshape(33, 100).T), dtype=dtype).transpose(0, 1)
    np.testing.assert_array_equal(fn(columns).to_numpy().view(bits),
                                  alone[:3300].reshape(33, 100).view(bits))


def test_math_special_values_are_numpys():
    x = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, -1.0, 1e-45, 100.0, -100.0], np.float32)
    with np.errstate(all="ignore"):
        for name, ref in MATH.items():
            for dtype in NP_TYPES:
                xt = x.astype(NP_TYPES[dtype])
                got = getattr(F, name)(Tensor(xt, dtype=dtype)).to_numpy()
                want = ref(xt.astype(np.float64)).astype(NP_TYPES[dtype])
                np.testing.assert_array_equal(got, want, err_msg=f"{name} {dtype}")


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_neg_and_relu_are_exact_on_every_pattern(dtype):
    x = every_pattern(dtype)
    t = Tensor(x, dtype=dtype)
    assert F.neg(t).to_numpy().tobytes() == (-x).tobytes()
    got = F.relu(t).to_numpy()
    positive = x.astype(np.float32) > 0
    assert got[positive].tobytes() == x[positive].tobytes()
    assert np.isnan(got.astype(np.float32)).tolist() == np.isnan(x.astype(np.float32)).tolist()
    rest = ~positive & ~np.isnan(x.astype(np.float32))
    assert not got[rest].view(UINT[dtype]).any()  # +0, never -0


def test_relu_of_negative_zero_and_nan():
    got = F.relu(Tensor([-0.0, np.nan, -np.inf, 2.0])).to_numpy()
    assert not np.signbit(got[0]) and np.isnan(got[1]) and got[2] == 0 and got[3] == 2


# (function, NumPy reference of the result in float64)
REDUCTIONS = [
    (lambda t: F.sum(t), lambda x: x.sum()),
    (lambda t: F.sum(t, axis=-1), lambda x: x.sum(axis=-1)),
    (lambda t: F.sum(t, axis=0, keepdims=True), lambda x: x.sum(axis=0, keepdims=True)),
    (lambda t: F.sum(t, axis=(0, 2)), lambda x: x.sum(axis=(0, 2))),
    (lambda t: F.sum(t, axis=(-1, 1), keepdims=True), lambda x: x.sum(axis=(1, 2), keepdims=True)),
    (lambda t: F.sum(t, axis=()), lambda x: x),
    (lambda t: F.mean(t), lambda x: x.mean()),
    (lambda t: F.mean(t, axis=1), lambda x: x.mean(axis=1)),
    (lambda t: F.sum_to(t, [5, 1]), lambda x: x.sum(axis=(0, 2), keepdims=True)[0]),
    (lambda t: F.sum_to(t, [1, 7]), lambda x: x.sum(axis=(0, 1), keepdims=True)[0]),
]


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("layout", ["row-major", "transposed"])
@pytest.mark.parametrize("case", range(len(REDUCTIONS)))
def test_reductions_match_float64_rounded_once(case, layout, dtype):
    fn, ref = REDUCTIONS[case]
    x = RNG.uniform(-1, 1, (3, 5, 7)).astype(NP_TYPES[dtype])
    t = Tensor(x, dtype=dtype)
    if layout == "transposed":  # the same values from a column-major tensor
        t = Tensor(np.ascontiguousarray(x.transpose(2, 1, 0)), dtype=dtype).transpose(0, 2)
    got = fn(t)
    want = np.asarray(ref(x.astype(np.float64)))
    scale = np.asarray(ref(np.abs(x.astype(np.float64))))  # what the rounding errors scale with
    assert got.shape == list(want.shape) and got.dtype == dtype
    assert got.strides == [s // 8 for s in np.zeros(want.shape).strides]  # row-major
    # Rounded once to the type, after a binary32 sum within n·ε of the exact one.
    tol = x.size * np.finfo(np.float32).eps * scale + np.finfo(NP_TYPES[dtype]).eps * np.abs(want)
    assert (np.abs(got.to_numpy().astype(np.float64).reshape(want.shape) - want) <= tol).all()


def test_long_sums_are_pairwise():
    x = RNG.uniform(0, 1, 1 << 22).astype(np.float32)
    exact = x.astype(np.float64).sum()
    for t, got in [(x, F.sum(Tensor(x))), (x, F.sum(Tensor(x.reshape(-1, 4)), axis=0))]:
        rel = np.abs(got.to_numpy().astype(np.float64).sum() - exact) / exact
        assert rel < 64 * np.finfo(np.float32).eps  # a serial chain drifts far beyond this


def test_sums_of_nothing():
    t = Tensor(np.zeros((0, 3), np.float32))
    assert F.sum(t).to_numpy() == 0 and F.sum(t, axis=0).to_numpy().tolist() == [0, 0, 0]
    assert np.isnan(F.mean(t).to_numpy())


def test_elementwise_results_keep_a_dense_operands_strides():
    t = Tensor(np.ones((3, 4), np.float32)).transpose(0, 1)
    for f in (F.neg, F.exp, F.log, F.sigmoid, F.tanh, F.relu):
        assert f(t).strides == [1, 4]
    assert F.cast(t, "bf16").strides == [1, 4]
    assert F.sum(t, axis=1).strides == [1] and F.log_softmax(t, 0).strides == [3, 1]


def test_log_softmax_cross_entropy_and_mse_values():
    x = RNG.normal(0, 3, (6, 5)).astype(np.float32)
    target = RNG.integers(0, 5, 6)
    x64 = x.astype(np.float64)
    for axis in (-1, 0):
        lse = np.log(np.exp(x64 - x64.max(axis, keepdims=True)).sum(axis, keepdims=True))
        want = x64 - x64.max(axis, keepdims=True) - lse
        np.testing.assert_allclose(F.log_softmax(Tensor(x), axis).to_numpy(), want, rtol=1e-6, atol=1e-6)
    ls = x64 - x64.max(1, keepdims=True)
    ls -= np.log(np.exp(ls).sum(1, keepdims=True))
    ce = F.cross_entropy(Tensor(x), target)
    assert ce.shape == [] and np.isclose(ce.to_numpy(), -ls[np.arange(6), target].mean(), rtol=1e-6)
    assert F.cross_entropy(Tensor([[1000.0, 0.0]]), [1]).to_numpy() == 1000.0  # stable
    y = RNG.normal(size=(6, 5)).astype(np.float32)
    assert np.isclose(F.mse_loss(Tensor(x), Tensor(y)).to_numpy(), ((x64 - y) ** 2).mean(), rtol=1e-6)


def test_cast_between_every_type():
    x = RNG.normal(size=20).astype(np.float32)
    for src in ("f32", "f16", "bf16"):
        xs = x.astype(NP_TYPES[src])
        for dst in ("float32", "f16", np.dtype(ml_dtypes.bfloat16), np.float16):
            got = F.cast(Tensor(xs, dtype=src), dst).to_numpy()
            want = xs.astype(np.float32).astype(got.dtype)
            assert got.tobytes() == want.tobytes()
    assert F.cast(Tensor([True, False], dtype="bool"), "bf16").to_numpy().tolist() == [1.0, 0.0]


def leaf(x, dtype="f32"):
    return Tensor(np.asarray(x, np.float32), dtype=dtype, requires_grad=True)


def grad_of(fn, *xs, dtype="f32"):
    Tensor.clear_graph()
    leaves = [leaf(x, dtype) for x in xs]
    fn(*leaves).backward()
    return [t.grad() for t in leaves]


X = RNG.uniform(0.5, 2.0, (3, 4)).astype(np.float32)

# (function of one tensor, its gradient in closed form for an all-ones seed)
CLOSED_FORMS = [
    (F.neg, lambda x: -np.ones_like(x)),
    (F.exp, np.exp),
    (F.log, lambda x: 1 / x),
    (F.sigmoid, lambda x: (s := 1 / (1 + np.exp(-x))) * (1 - s)),
    (F.tanh, lambda x: 1 - np.tanh(x) ** 2),
    (lambda t: F.relu(t - 1.0), lambda x: (x > 1.0).astype(np.float64)),
    (lambda t: F.sum(t, axis=1), np.ones_like),
    (lambda t: F.mean(t, axis=(0, 1), keepdims=True), lambda x: np.full_like(x, 1 / x.size)),
    (lambda t: F.sum_to(t, [1, 4]), np.ones_like),
    (lambda t: F.cast(t, "bf16"), np.ones_like),
    (lambda t: F.log_softmax(t, 0), lambda x: 1 - np.exp(x) / np.exp(x).sum(0) * 3),
]


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("case", range(len(CLOSED_FORMS)))
def test_gradients_match_closed_forms(case, dtype):
    fn, want = CLOSED_FORMS[case]
    x = X.astype(NP_TYPES[dtype])
    (g,) = grad_of(fn, x, dtype=dtype)
    assert g.shape == x.shape and g.dtype == x.dtype
    tol = 1e-5 if dtype == "f32" else 2e-2
    np.testing.assert_allclose(g.astype(np.float64), want(x.astype(np.float64)), rtol=tol, atol=tol)


def finite_difference(f, xs, i, h=1e-3):
    x = xs[i].astype(np.float64)
    g = np.zeros_like(x)
    for k in np.ndindex(x.shape):
        for sign in (1, -1):
            y = x.copy()
            y[k] += sign * h
            args = [Tensor(a) for a in xs[:i]] + [Tensor(y)] + [Tensor(a) for a in xs[i + 1:]]
            g[k] += sign * float(f(*args).to_numpy()) / (2 * h)
    return g


def test_composite_gradients_match_finite_differences():
    x = RNG.normal(size=(4, 3)).astype(np.float32)
    w = RNG.normal(size=(3, 5)).astype(np.float32)
    b = RNG.normal(size=5).astype(np.float32)
    target = [0, 4, 2, 1]
    cases = [
        (lambda x, w, b: F.cross_entropy(F.linear(F.tanh(x), w, b), target), (x, w, b)),
        (lambda x, w, b: F.mse_loss(F.sigmoid(F.linear(x, w, b)), F.exp(F.linear(x, w) * 0.1)),
         (x, w, b)),
        (lambda x: F.mean(F.log_softmax(x, 0) * F.relu(x)), (x,)),
    ]
    for f, xs in cases:
        grads = grad_of(f, *xs)
        for i in range(len(xs)):
            np.testing.assert_allclose(grads[i], finite_difference(f, xs, i), rtol=2e-2, atol=2e-3)


def test_linear_gradients_come_in_the_operands_shapes():
    x = RNG.normal(size=(2, 5, 3)).astype(np.float32)
    w = RNG.normal(size=(3, 4)).astype(np.float32)
    gx, gw, gb = grad_of(lambda x, w, b: F.linear(x, w, b), x, w, np.zeros(4))
    np.testing.assert_allclose(gx, np.ones((2, 5, 4)) @ w.T, rtol=1e-5)
    np.testing.assert_allclose(gw, x.reshape(-1, 3).T @ np.ones((10, 4)), rtol=1e-5)
    assert gb.tolist() == [10.0] * 4


def test_cross_entropy_and_mse_gradients_in_closed_form():
    x = RNG.normal(size=(4, 3)).astype(np.float32)
    target = np.array([2, 0, 1, 2], np.int32)
    (g,) = grad_of(lambda t: F.cross_entropy(t, target), x)
    p = np.exp(x - x.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    np.testing.assert_allclose(g, (p - np.eye(3)[target]) / 4, rtol=1e-5, atol=1e-7)
    y = RNG.normal(size=(4, 3)).astype(np.float32)
    gp, gt = grad_of(F.mse_loss, x, y)
    np.testing.assert_allclose(gp, 2 * (x - y) / 12, rtol=1e-5)
    np.testing.assert_allclose(gt, -2 * (x - y) / 12, rtol=1e-5)


def test_functions_and_operators_mix_in_one_graph():
    a = leaf([[1.0, 2.0, 3.0]])          # [1, 3]
    b = leaf(np.ones((2, 3)))
    y = F.sum(F.exp(a) * b) + F.mean(b * 2.0)   # the product broadcasts a over b's rows
    y.backward()
    np.testing.assert_allclose(a.grad(), 2 * np.exp([[1.0, 2.0, 3.0]]), rtol=1e-6)  # a's shape
    np.testing.assert_allclose(b.grad(), np.exp([[1.0, 2.0, 3.0]]).repeat(2, 0) + 2 / 6, rtol=1e-6)
    c = leaf([1.0, 2.0])
    z = F.tanh(c) + leaf(np.ones((3, 2)))   # the operator passes a [3, 2] gradient to tanh
    z.backward()
    assert c.grad().shape == (2,)
    Tensor.clear_graph()
    assert c.grad() is None and tape_length() == 0


def test_bool_gradients_and_constants():
    m = Tensor([True, False], dtype="bool", requires_grad=True)
    y = F.cast(m, "f32")
    assert not y.requires_grad
    assert not F.exp(Tensor([1.0])).requires_grad


# (call, exception type, message)
REFUSALS = [
    (lambda: F.exp(Tensor([True], dtype="bool")), TypeError,
     "exp(): 't' has element type bool; expected f32, f16 or bf16"),
    (lambda: F.relu([1.0]), TypeError, "relu(): 't' must be a Tensor, not list"),
    (lambda: F.sum(Tensor(np.ones((2, 3))), axis=2), ValueError,
     "sum(): axis 2 is out of range for 't' with 2 dimensions"),
    (lambda: F.mean(Tensor(np.ones((2, 3))), axis=(1, -1)), ValueError,
     "mean(): axis -1 is repeated"),
    (lambda: F.sum(Tensor([1.0]), axis=1.5), TypeError,
     "sum(): 'axis' must be an int, a tuple of ints or None, not float"),
    (lambda: F.sum_to(Tensor(np.ones((2, 3))), [2]), ValueError,
     "sum_to(): 'shape' [2] does not broadcast to the shape of 't', [2, 3]"),
    (lambda: F.linear(Tensor(np.ones((2, 3))), Tensor(np.ones((4, 5)))), ValueError,
     "linear(): the last axis of 'x' must have w's 'in' extent 4, got shape [2, 3]"),
    (lambda: F.linear(Tensor(np.ones((2, 3))), Tensor(np.ones(3))), ValueError,
     "linear(): 'w' must have 2 dimensions [in, out], got shape [3]"),
    (lambda: F.linear(Tensor(np.ones((2, 3))), Tensor(np.ones((3, 2))), Tensor(np.ones(3))),
     ValueError, "linear(): 'b' must have shape [2], got [3]"),
    (lambda: F.linear(Tensor(np.ones((2, 3))), Tensor(np.ones((3, 2)), dtype="f16")), ValueError,
     "linear(): 'w' has element type f16, but 'x' has f32"),
    (lambda: F.log_softmax(Tensor(np.ones((2, 3))), axis=-3), ValueError,
     "log_softmax(): axis -3 is out of range for 't' with 2 dimensions"),
    (lambda: F.cross_entropy(Tensor(np.ones((2, 3))), [0, 3]), ValueError,
     "cross_entropy(): 'target' holds the class index 3, out of range for 3 classes"),
    (lambda: F.cross_entropy(Tensor(np.ones((2, 3))), [0]), ValueError,
     "cross_entropy(): 'target' must hold 2 class indices (one per row of 'logits'), got 1"),
    (lambda: F.cross_entropy(Tensor(np.ones((2, 3))), [0.0, 1.0]), TypeError,
     "cross_entropy(): 'target' must hold integer class indices, got float64"),
    (lambda: F.cross_entropy(Tensor(np.ones(3)), [0]), ValueError,
     "cross_entropy(): 'logits' must have 2 dimensions [N, C], got shape [3]"),
    (lambda: F.mse_loss(Tensor(np.ones(2)), Tensor(np.ones(3))), ValueError,
     "mse_loss(): 'pred' and 'target' must have the same shape, got [2] and [3]"),
    (lambda: F.cast(Tensor([1.0]), "float64"), ValueError,
     "cast(): 'dtype' 'float64' is not an element type name"),
    (lambda: F.cast(Tensor([1.0]), "bool"), TypeError, "cast(): 'dtype' bool is not a target"),
]


@pytest.mark.parametrize("case", range(len(REFUSALS)))
def test_refusals_name_the_function_and_record_nothing(case):
    call, kind, message = REFUSALS[case]
    leaf([1.0])  # a tape that is not empty
    before = tape_length()
    with pytest.raises(kind) as e:
        call()
    assert str(e.value).startswith(message)
    assert tape_length() == before


def test_threads_compute_the_same_as_one_thread():
    x = RNG.normal(size=(192, 192)).astype(np.float32)
    target = RNG.integers(0, 192, 192)

    def work():
        t = Tensor(x, requires_grad=True)
        loss = F.cross_entropy(F.relu(F.linear(F.tanh(t), t)), target) + F.mean(F.exp(t))
        loss.backward()
        out = [loss.to_numpy(), t.grad(), F.sum(t, axis=0).to_numpy()]
        Tensor.clear_graph()
        return out

    reference = work()
    for r in in_threads(4, lambda i: work()):
        assert all(a.tobytes() == b.tobytes() for a, b in zip(r, reference))
