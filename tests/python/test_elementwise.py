"""Element-wise operators against NumPy (float32, float16) and ml_dtypes (bfloat16), bit for bit.

Operands come in every layout a user can make (row-major, or axes permuted through
transpose), broadcast against each other, with zero-dimensional and empty shapes included.
"""

import operator

import ml_dtypes
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from zevra import Tensor

NUMPY_TYPES = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}
ARITHMETIC = [operator.add, operator.sub, operator.mul, operator.truediv]
COMPARISONS = [operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge]
LOGICAL = [operator.and_, operator.or_, operator.xor]

SETTINGS = settings(max_examples=60, deadline=None)


def bits(a):
    a = np.asarray(a)
    return a.view({1: np.uint8, 2: np.uint16, 4: np.uint32}[a.dtype.itemsize])


def assert_identical(got, expected):
    """Equal bit patterns, except that any NaN matches any NaN."""
    expected = np.asarray(expected)
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype
    if expected.dtype == np.bool_:
        np.testing.assert_array_equal(got, expected)
        return
    nan = np.isnan(expected.astype(np.float32))
    np.testing.assert_array_equal(np.isnan(got.astype(np.float32)), nan)
    np.testing.assert_array_equal(bits(got)[~nan], bits(expected)[~nan])


@st.composite
def values(draw, dtype, shape):
    """Arrays of `dtype`: any 16-bit pattern for the 16-bit types, any float32 for F32."""
    if dtype == "bool":
        return draw(hnp.arrays(np.bool_, shape))
    if dtype == "f32":
        return draw(hnp.arrays(np.float32, shape, elements=st.floats(width=32)))
    return draw(hnp.arrays(np.uint16, shape)).view(NUMPY_TYPES[dtype])


@st.composite
def laid_out(draw, array, dtype):
    """A tensor equal to `array`, stored with its axes in a random memory order."""
    perm = draw(st.permutations(range(array.ndim)))
    t = Tensor(np.array(np.transpose(array, perm), order="C"), dtype=dtype)
    where = list(perm)  # where[i]: the axis of `array` that axis i of t holds
    for i in range(array.ndim):
        j = where.index(i)
        if j != i:
            t = t.transpose(i, j)
            where[i], where[j] = where[j], where[i]
    return t


@st.composite
def broadcast_pair(draw, dtype):
    """Two arrays whose shapes broadcast together, with tensors of them in random layouts."""
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=4))

    def operand_shape():
        kept = draw(st.integers(0, len(shape)))
        return tuple(1 if draw(st.integers(0, 3)) == 0 else d for d in shape[len(shape) - kept :])

    a = draw(values(dtype, operand_shape()))
    b = draw(values(dtype, operand_shape()))
    return a, b, draw(laid_out(a, dtype)), draw(laid_out(b, dtype))


@pytest.mark.parametrize("op", ARITHMETIC, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", NUMPY_TYPES)
@SETTINGS
@given(data=st.data())
def test_arithmetic_between_tensors(dtype, op, data):
    a, b, ta, tb = data.draw(broadcast_pair(dtype))
    with np.errstate(all="ignore"):
        expected = op(a, b)
    assert_identical(op(ta, tb).to_numpy(), expected)


@pytest.mark.parametrize("op", COMPARISONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", [*NUMPY_TYPES, "bool"])
@SETTINGS
@given(data=st.data())
def test_comparison_between_tensors(dtype, op, data):
    a, b, ta, tb = data.draw(broadcast_pair(dtype))
    with np.errstate(all="ignore"):
        expected = op(a, b)
    assert_identical(op(ta, tb).to_numpy(), expected)


def scalar_operand(s, dtype):
    """The scalar as the engine sees it: rounded to binary32, then to the element type."""
    with np.errstate(all="ignore"):
        return np.float32(s).astype(NUMPY_TYPES[dtype])


@pytest.mark.parametrize("op", ARITHMETIC + COMPARISONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", NUMPY_TYPES)
@SETTINGS
@given(data=st.data(), s=st.floats())
def test_operations_with_a_scalar(dtype, op, data, s):
    a, _, ta, _ = data.draw(broadcast_pair(dtype))
    with np.errstate(all="ignore"):
        if op is operator.truediv:
            # Division by a scalar multiplies by the binary32 reciprocal.
            expected = a * scalar_operand(np.float32(1) / np.float32(s), dtype)
        else:
            expected = op(a, scalar_operand(s, dtype))
    assert_identical(op(ta, s).to_numpy(), expected)


@pytest.mark.parametrize("op", LOGICAL, ids=lambda f: f.__name__)
@SETTINGS
@given(data=st.data())
def test_logical_operations(op, data):
    a, b, ta, tb = data.draw(broadcast_pair("bool"))
    assert_identical(op(ta, tb).to_numpy(), op(a, b))
    assert_identical((~ta).to_numpy(), ~a)


def transposed(shape, dtype="f32"):
    """A tensor of `shape` whose two axes are stored column-major."""
    base = np.arange(np.prod(shape), dtype=np.float32).reshape(shape[::-1])
    return Tensor(base, dtype=dtype).transpose(0, 1)


def row_major(shape, dtype="f32"):
    return Tensor(np.arange(np.prod(shape), dtype=np.float32).reshape(shape), dtype=dtype)


@pytest.mark.parametrize(
    "left, right, strides",
    [
        (row_major((2, 3)), row_major((3,)), [3, 1]),
        (transposed((2, 3)), transposed((2, 3)), [1, 2]),
        (row_major((2, 3)), transposed((2, 3)), [3, 1]),
        (transposed((2, 3)), row_major((1,)), [1, 2]),
        (row_major((0, 3)), row_major((3,)), [0, 0]),
        (transposed((2, 3), "bool"), transposed((2, 3), "bool"), [1, 2]),
    ],
)
def test_two_operand_result_strides(left, right, strides):
    op = operator.and_ if left.dtype == "bool" else operator.add
    assert op(left, right).strides == strides
    assert (left == right).strides == strides


def test_one_operand_results_keep_a_dense_layout():
    t = transposed((2, 3))
    assert t.strides == [1, 2]
    for result in (t + 1.0, t * 2.0, t / 2.0, t < 1.0, ~(t < 1.0)):
        assert result.strides == [1, 2]
    permuted = Tensor(np.zeros((2, 3, 4), dtype=np.float32)).transpose(0, 2)
    assert (permuted - 1.0).strides == permuted.strides == [1, 4, 12]


def test_broadcast_failure_from_python():
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: cannot broadcast \[2, 3\] and \[4\]$"):
        row_major((2, 3)) + row_major((4,))
    with pytest.raises(RuntimeError, match=r"^Shape mismatch: cannot broadcast \[3\] and \[4\]$"):
        row_major((3,), "bool") & row_major((4,), "bool")


def _special_floats(shape, seed):
    """float32 values with NaNs, infinities, signed zeros and ties among them."""
    rng = np.random.default_rng(seed)
    pool = np.array([np.nan, -np.inf, np.inf, -0.0, 0.0, 0.5, -0.5, 1e-45, 2.0], np.float32)
    return np.where(rng.random(shape) < 0.5, rng.choice(pool, shape),
                    rng.standard_normal(shape).astype(np.float32))


# Results large enough to be written with non-temporal stores: rows of an odd length, so that most
# runs start in the middle of a cache line and end in a partial one.
ROWS, COLS = 2100, 4099


@pytest.mark.parametrize("op", COMPARISONS, ids=lambda f: f.__name__)
def test_large_comparisons(op):
    a = _special_floats((ROWS, COLS), 1)
    row, column = _special_floats(COLS, 2), _special_floats((ROWS, 1), 3)
    ta = Tensor(a)
    half, half_row = a.astype(np.float16), row.astype(np.float16)
    cases = [
        (op(ta, Tensor(row)), op(a, row)),
        (op(Tensor(half, dtype="f16"), Tensor(half_row, dtype="f16")), op(half, half_row)),
        (op(ta, Tensor(column)), op(a, column)),
        (op(Tensor(row), ta), op(row, a)),
        (op(ta, 0.5), op(a, np.float32(0.5))),
        (op(ta, -0.0), op(a, np.float32(-0.0))),
    ]
    for got, expected in cases:
        assert_identical(got.to_numpy(), expected)


@pytest.mark.parametrize("op", LOGICAL, ids=lambda f: f.__name__)
def test_large_logical_operations(op):
    rng = np.random.default_rng(4)
    a = rng.random((ROWS + 1000, COLS)) < 0.5
    row = rng.random(COLS) < 0.5
    ta = Tensor(a, dtype="bool")
    assert_identical(op(ta, Tensor(row, dtype="bool")).to_numpy(), op(a, row))
    assert_identical((~ta).to_numpy(), ~a)


# 16-bit values that arithmetic must round and propagate exactly: both zeros, infinities, NaNs
# (quiet, signalling, negative, with payloads), subnormals, the smallest normal, the largest
# finite values, and operands whose sums and products fall on or next to rounding ties.
SPECIAL_BITS = {
    "f16": [0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFD55, 0x7FFF, 0x0001, 0x8001,
            0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x3C00, 0xBC00, 0x4200, 0x4B80, 0x4C00, 0x6800,
            0x3800, 0x3E00, 0x3555],
    "bf16": [0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0x7F81, 0xFF81, 0x7FAA, 0x0001, 0x8001,
             0x007F, 0x0080, 0x7F7F, 0xFF7F, 0x3F80, 0xBF80, 0x4380, 0x3B80, 0x3BC0, 0x7B40,
             0x7AC0, 0x3F00, 0x3FC0, 0x4040, 0x3EAB],
}
QUIET_BIT = {"f16": 0x0200, "bf16": 0x0040}
DEFAULT_NAN = {"f16": 0xFE00, "bf16": 0xFFC0}
# Past 24 MiB of traffic results are written with non-temporal stores; rows of an odd length
# start off the cache line.
LARGE = (1 << 22) + 1


def special_values(dtype, shape, shift):
    """An array of `shape` cycling through SPECIAL_BITS; every pair of them meets in a large one."""
    pool = np.array(SPECIAL_BITS[dtype], np.uint16)
    i = np.arange(int(np.prod(shape)))
    return pool[(i + shift * (i // len(pool))) % len(pool)].reshape(shape).view(NUMPY_TYPES[dtype])


def reference(op, a, b, dtype):
    """NumPy's or ml_dtypes' result, with the NaN the processor gives where the result is NaN:
    the NaN operand made quiet (of two, the second for + and *, the first for - and /), or the
    default NaN when neither operand is one (ml_dtypes makes every NaN its default one)."""
    with np.errstate(all="ignore"):
        expected = np.asarray(op(a, b))
    a, b = (np.broadcast_to(bits(x), expected.shape) for x in (a, b))
    out = bits(expected).copy()
    nan_a, nan_b = (np.isnan(x.view(NUMPY_TYPES[dtype]).astype(np.float32)) for x in (a, b))
    first, second = (b, a) if op in (operator.add, operator.mul) else (a, b)
    nan_first, nan_second = (nan_b, nan_a) if op in (operator.add, operator.mul) else (nan_a, nan_b)
    out[np.isnan(expected.astype(np.float32))] = DEFAULT_NAN[dtype]
    out[nan_second] = second[nan_second] | QUIET_BIT[dtype]
    out[nan_first] = first[nan_first] | QUIET_BIT[dtype]
    return out.view(expected.dtype)


@pytest.mark.parametrize("op", ARITHMETIC, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("n", [1, 15, 16, 17, 63, 64, 65, LARGE])
def test_sixteen_bit_arithmetic_on_special_values(dtype, op, n):
    rows = 2 if n == LARGE else 3
    # Every row against one row (the rows start off alignment), equal shapes, a row against a
    # column and a column against every row (a repeated element); then scalars.
    pairs = [((rows, n), (n,)), ((n,), (n,)), ((rows, n), (rows, 1)), ((rows, 1), (rows, n))]
    scalars = [3.0, -0.0, 1e-7, 65504.0, float("inf"), float("nan")]
    if n == LARGE:
        pairs, scalars = pairs[:1], scalars[:1]
    for left, right in pairs:
        a, b = special_values(dtype, left, 1), special_values(dtype, right, 5)
        got = op(Tensor(a, dtype=dtype), Tensor(b, dtype=dtype)).to_numpy()
        assert np.array_equal(bits(got), bits(reference(op, a, b, dtype))), (left, right)
    a = special_values(dtype, (rows, n), 1)
    applied = operator.mul if op is operator.truediv else op
    for s in scalars:
        with np.errstate(divide="ignore"):
            scalar = scalar_operand(1 / np.float32(s) if op is operator.truediv else s, dtype)
        got = op(Tensor(a, dtype=dtype), s).to_numpy()
        assert np.array_equal(bits(got), bits(reference(applied, a, scalar, dtype))), s
