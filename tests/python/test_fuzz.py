"""Arbitrary Python values thrown at the whole surface of the class: the constructor's four
parameters, every method, operator and property.

Whatever the input, the process survives and every failure is a Python exception. Where the
outcome is fixed, a model of the binding written here predicts it exactly (NumPy itself is the
oracle for converting `data`, the C API's own float and sequence checks the oracle for
conversions): the result's shape, element type and `requires_grad`, or the exception's class,
message and note. A failed call leaves no tensor behind (every instance holds a reference to
the class, so the class's reference count tells how many are alive) and changes the calling
thread's tape only by the nodes recorded before the failing step; the tape's length is read
from the message of the fatal error that a backward pass from an id beyond its end raises.

The example counts keep the module at well under a minute. ZEVRA_FUZZ_SCALE=N multiplies
every count (ZEVRA_FUZZ_SCALE=20 runs about 73000 examples).
"""

import copy
import ctypes
import gc
import math
import operator
import os
import pickle
import sys
import warnings
from dataclasses import dataclass

import ml_dtypes
import numpy as np
import pytest
from hypothesis import HealthCheck, currently_in_test_context, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from probes import COUNTS_INSTANCES, live_tensors, tape_length
from zevra import FatalError, Tensor

SCALE = max(1, int(os.environ.get("ZEVRA_FUZZ_SCALE", "1")))


def fuzz(examples):
    return settings(max_examples=examples * SCALE, deadline=None,
                    suppress_health_check=list(HealthCheck))


# --- observing the system ----------------------------------------------------------------

_as_double = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object)(
    ("PyFloat_AsDouble", ctypes.pythonapi))
_is_sequence = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
    ("PySequence_Check", ctypes.pythonapi))


@dataclass
class Caught:
    """An exception reduced to what the checks compare, so that no frame keeps operands alive."""
    kind: type
    message: str
    notes: list


def run(fn):
    """('value', result) or ('raised', Caught)."""
    try:
        return "value", fn()
    except BaseException as e:  # noqa: BLE001 - every failure is examined
        caught = Caught(type(e), str(e), list(getattr(e, "__notes__", [])))
        e.__traceback__ = None
        return "raised", caught


# --- lying objects -------------------------------------------------------------------------

class Halt(BaseException):
    """Not an Exception: conversions pass it on like any other."""


class Boom(Exception):
    pass


class Unnoted(Exception):
    """Refuses notes: the refusal is what reaches the caller."""

    def add_note(self, note):
        raise LookupError("no notes here")


FAILURES = (Boom, ValueError, TypeError, OverflowError, MemoryError, Halt, Unnoted)


def act(behaviour):
    """Returns the behaviour's value, or raises a fresh exception of its class."""
    if isinstance(behaviour, type) and issubclass(behaviour, BaseException):
        raise behaviour("lying")
    return behaviour


class Liar:
    """Answers one conversion with `b`: a value (of any type) or a fresh exception."""

    def __init__(self, b):
        self.b = b

    def __repr__(self):
        return f"{type(self).__name__}({self.b!r})"


class IndexLike(Liar):
    def __index__(self):
        return act(self.b)


class FloatLike(Liar):
    def __float__(self):
        return act(self.b)


class NameLike(Liar):
    @property
    def __name__(self):
        return act(self.b)


class ArrayLike(Liar):
    def __array__(self, dtype=None, copy=None):
        return act(self.b)


class SequenceLike:
    """__len__ and __getitem__ that may raise or disagree with each other."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return act(self.length)

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return act(self.items[i])

    def __repr__(self):
        return f"SequenceLike({self.length!r}, {self.items!r})"


class Lower(str):
    """A str whose own lower() lies; the device test must not use it."""

    def lower(self):
        return "cpu"


class Shifting(list):
    """A list that changes while it is read."""

    def __iter__(self):
        self.append(1)
        return super().__iter__()

    def __len__(self):
        self.pop() if super().__len__() > 3 else self.append(2)
        return super().__len__()

    def __getitem__(self, i):
        self.clear()
        raise IndexError(i)


class Drifting:
    """Conversions that give a different answer every time."""

    def __init__(self):
        self.n = 0

    def __index__(self):
        self.n += 1
        return self.n % 3

    def __float__(self):
        self.n += 1
        if self.n % 2:
            raise Boom("odd")
        return float(self.n)


# --- strategies ----------------------------------------------------------------------------

EDGE_INTS = [0, 1, 2, 3, -1, 2**31, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, 10**30]
EDGE_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 1e39, -1e39, 5e-324, 3.4028235e38,
               65504.0, 65520.0, 0.1]
numbers = st.one_of(st.integers(-5, 5), st.sampled_from(EDGE_INTS), st.integers(),
                    st.floats(), st.sampled_from(EDGE_FLOATS), st.booleans())
behaviours = st.one_of(st.sampled_from(FAILURES), numbers, st.none(), st.text(max_size=3),
                       st.just(np.float64(1.5)))
TYPES = [int, float, bool, str, object, Tensor, np.float16, np.float32, np.float64, np.int8,
         np.bool_, ml_dtypes.bfloat16, type(None), Ellipsis, NotImplemented, print]
liars = st.one_of(
    st.builds(IndexLike, behaviours), st.builds(FloatLike, behaviours),
    st.builds(SequenceLike, behaviours, st.lists(behaviours, max_size=4)),
    st.builds(NameLike, behaviours), st.builds(ArrayLike, behaviours))
atoms = st.one_of(
    st.none(), numbers, st.complex_numbers(), st.text(max_size=4), st.binary(max_size=4),
    st.fractions(), st.decimals(), st.sampled_from(TYPES), liars,
    st.builds(Lower, st.sampled_from(["cpu", "CPU", "gpu"])),
    st.builds(slice, st.integers(0, 3)), st.builds(range, st.integers(0, 4)),
    st.builds(bytearray, st.binary(max_size=3)))
# Plain Python values: their behaviour as operands is fixed by the language, so the model
# predicts every outcome.
plain = st.recursive(atoms, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.tuples(inner, inner),
    st.dictionaries(st.text(max_size=2), inner, max_size=2),
    st.frozensets(st.integers(0, 3), max_size=2)), max_leaves=6)

ML_TYPES = [ml_dtypes.bfloat16, ml_dtypes.float8_e4m3fn, ml_dtypes.float8_e5m2, ml_dtypes.int4]
LAYOUTS = ["plain", "fortran", "transposed", "reversed", "stepped", "broadcast", "zero-stride",
           "read-only", "unaligned", "subclass", "masked", "matrix", "high-rank"]


class Sub(np.ndarray):
    pass


def lay_out(a, layout):
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "transposed":
        return a.T
    if layout == "reversed" and a.ndim:
        return a[::-1]
    if layout == "stepped" and a.ndim:
        return a[..., ::2]
    if layout == "broadcast":
        return np.broadcast_to(a, (2,) + a.shape)
    if layout == "zero-stride" and a.size:
        if a.dtype.isbuiltin == 1:  # a writeable view repeating one element
            return np.lib.stride_tricks.as_strided(a, shape=(2, 3) + a.shape,
                                                   strides=(0, 0) + a.strides)
        return np.broadcast_to(a.reshape(-1)[:1], (2, 3))
    if layout == "read-only":
        a = a.copy()
        a.setflags(write=False)
        return a
    if layout == "unaligned" and a.dtype != object and not a.dtype.hasobject:
        buf = bytearray(a.nbytes + 1)
        u = np.frombuffer(buf, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
        u[...] = a
        return u
    if layout == "subclass":
        return a.view(Sub)
    if layout == "masked":
        return np.ma.masked_array(a)
    if layout == "matrix" and a.ndim == 2:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", PendingDeprecationWarning)
            return np.asmatrix(a)
    if layout == "high-rank":
        return a.reshape((1,) * (40 - a.ndim) + a.shape)
    return a


array_dtypes = st.one_of(
    hnp.scalar_dtypes(), hnp.byte_string_dtypes(max_len=3), hnp.unicode_string_dtypes(max_len=3),
    hnp.array_dtypes(max_size=2))


@st.composite
def numpy_arrays(draw):
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3))
    size = math.prod(shape)
    kind = draw(st.sampled_from(["hypothesis", "ml", "object"]))
    if kind == "ml":
        with np.errstate(all="ignore"):
            a = (np.arange(size, dtype=np.float32) - 2).reshape(shape).astype(
                draw(st.sampled_from(ML_TYPES)))
    elif kind == "object":
        items = draw(st.lists(st.one_of(numbers, atoms), min_size=size, max_size=size))
        a = np.empty(size, dtype=object)
        for i, x in enumerate(items):
            a[i] = x
        a = a.reshape(shape)
    else:
        a = draw(hnp.arrays(draw(array_dtypes), shape))
        if draw(st.booleans()):
            a = a.astype(a.dtype.newbyteorder(draw(st.sampled_from("<>"))))
    return lay_out(a, draw(st.sampled_from(LAYOUTS)))


arrays = numpy_arrays()
numpy_scalars = st.one_of(
    st.builds(np.float16, st.floats(width=16)), st.builds(np.float32, st.floats(width=32)),
    st.builds(np.float64, st.floats()), st.builds(np.int64, st.integers(-2**63, 2**63 - 1)),
    st.builds(np.uint64, st.integers(0, 2**64 - 1)), st.builds(np.bool_, st.booleans()),
    st.builds(ml_dtypes.bfloat16, st.floats(width=32)), st.just(np.datetime64("2020-01-01")),
    st.builds(np.complex64, st.complex_numbers(width=64)), st.just(np.dtype("f4")))


@dataclass(frozen=True)
class TensorSpec:
    """A tensor to build inside the example, after the tape has been cleared."""
    dtype: str
    shape: tuple
    requires_grad: bool
    transposed: bool

    def build(self):
        values = (np.arange(math.prod(self.shape), dtype=np.float32) % 5 - 2).reshape(self.shape)
        t = Tensor(values, dtype=self.dtype, requires_grad=self.requires_grad)
        return t.transpose(0, t.ndim - 1) if self.transposed and t.ndim >= 2 else t


tensor_specs = st.builds(
    TensorSpec, st.sampled_from(["f32", "f16", "bf16", "bool"]),
    hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3), st.booleans(),
    st.booleans())


def materialise(x):
    return x.build() if isinstance(x, TensorSpec) else x


# --- the model -----------------------------------------------------------------------------

@dataclass
class Builds:
    """A new tensor of this shape and element type."""
    shape: list
    dtype: str
    requires_grad: bool = False
    tape: int = 0  # nodes recorded


@dataclass
class Gives:
    """A plain Python value, compared with ==, or any NumPy array (value None, array=True)."""
    value: object = None
    array: bool = False
    tape: int = 0


@dataclass
class Raises:
    kind: type
    message: str | None = None  # None: Python's own wording, not compared
    note: str | None = None
    tape: int = 0  # nodes recorded before the failing step

    @staticmethod
    def like(e, note=None):
        """The exception that a conversion raising `e` propagates, with the parameter's note."""
        if note is not None and isinstance(e, Unnoted):
            return Raises(LookupError, "no notes here")
        return Raises(type(e), None if e.args == (OWN_WORDING,) else str(e), note)


# The model's stand-in for a message worded by Python itself, which is not compared.
OWN_WORDING = object()


NAMES = {"f32": "F32", "f16": "F16", "bf16": "BF16", "bool": "Bool"}
ACCEPTED = {"float32": "f32", "f32": "f32", "float16": "f16", "f16": "f16",
            "bfloat16": "bf16", "bf16": "bf16", "bool": "bool"}
NUMPY_NAME = {"f32": "float32", "f16": "float16", "bf16": "bfloat16", "bool": "bool"}
NUMPY_TYPE = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16, "bool": np.bool_}
ARITHMETIC = {"+": "add", "-": "sub", "*": "product", "/": "product"}
COMPARISONS = {"<", "<=", "==", "!=", ">", ">="}
MIRRORED = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "==", "!=": "!="}
OPERATORS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
             "@": operator.matmul, "&": operator.and_, "|": operator.or_, "^": operator.xor,
             "<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne,
             ">": operator.gt, ">=": operator.ge, "+=": operator.iadd, "-=": operator.isub,
             "*=": operator.imul, "/=": operator.itruediv, "@=": operator.imatmul,
             "&=": operator.iand, "|=": operator.ior, "^=": operator.ixor}


def broadcast(a, b):
    try:
        return list(np.broadcast_shapes(tuple(a), tuple(b)))
    except ValueError:
        return None


def recorded(*operands):
    """Nodes a differentiable operation records: its own and a leaf per constant operand."""
    if not any(t.requires_grad for t in operands):
        return 0
    return 1 + sum(not t.requires_grad for t in operands)


def mismatch(a, b):
    return ("Tensor DType mismatch during binary execution. Cannot operate between "
            f"{NAMES[a.dtype]} and {NAMES[b.dtype]}.")


NO_BOOL_ARITHMETIC = ("Arithmetic operations are not supported for Bool data types. "
                      "Cast to a numeric type first.")


def tensor_tensor(op, a, b):
    if op in ARITHMETIC or op == "@":
        tape = recorded(a, b)
        if a.dtype != b.dtype:
            return Raises(ValueError, mismatch(a, b), tape=tape)
        if a.dtype == "bool":
            return Raises(TypeError, NO_BOOL_ARITHMETIC, tape=tape)
        if op == "@":
            return matmul(a, b, tape)
        shape = broadcast(a.shape, b.shape)
        if shape is None:
            return Raises(RuntimeError,
                          f"Shape mismatch: cannot broadcast {a.shape} and {b.shape}", tape=tape)
        return Builds(shape, a.dtype, tape > 0, tape)
    if op in COMPARISONS:
        if a.dtype != b.dtype:
            return Raises(RuntimeError,
                          f"Tensor device or dtype mismatch for element-wise {op} operation.")
    elif a.dtype != "bool" or b.dtype != "bool":
        return Raises(RuntimeError, "Logical operations are only supported for Bool data types.")
    shape = broadcast(a.shape, b.shape)
    if shape is None:
        return Raises(RuntimeError, f"Shape mismatch: cannot broadcast {a.shape} and {b.shape}")
    return Builds(shape, "bool")


def matmul(a, b, tape):
    if a.ndim < 2 or b.ndim < 2:
        return Raises(RuntimeError,
                      f"Matmul requires at least 2D tensors. A: {a.ndim}D, B: {b.ndim}D", tape=tape)
    if a.shape[-1] != b.shape[-2]:
        return Raises(RuntimeError, "Matrix inner dimensions mismatch for matmul: "
                      f"{a.shape[-1]} vs {b.shape[-2]}", tape=tape)
    batch = broadcast(a.shape[:-2], b.shape[:-2])
    if batch is None:
        return Raises(RuntimeError, "Shape mismatch: cannot broadcast "
                      f"{a.shape[:-2]} and {b.shape[:-2]}", tape=tape)
    return Builds(batch + [a.shape[-2], b.shape[-1]], a.dtype, tape > 0, tape)


def with_scalar(op, t):
    """An operation of tensor `t` and a converted number, `t` on the left."""
    if op in ARITHMETIC:
        tape = recorded(t)
        if t.dtype == "bool":
            return Raises(ValueError, f"Tensor DType invalid during scalar {ARITHMETIC[op]}. "
                          "Cannot operate between Bool and scalar.", tape=tape)
        return Builds(t.shape, t.dtype, tape > 0, tape)
    if t.dtype == "bool":
        return Raises(RuntimeError, f"Tensor device or dtype mismatch for scalar {op} operation.")
    return Builds(t.shape, "bool")


def converts_to_float(x):
    try:
        _as_double(x)
        return True
    except BaseException:  # noqa: BLE001 - whatever the conversion raised, the slot declines
        return False


def expect_binary(op, x, y):
    op = op.rstrip("=") if op not in COMPARISONS else op  # in-place forms fall back to these
    if isinstance(x, Tensor) and isinstance(y, Tensor):
        return tensor_tensor(op, x, y)
    r = None
    if isinstance(x, Tensor):
        if (op in ARITHMETIC or op in COMPARISONS) and converts_to_float(y):
            r = with_scalar(op, x)
    elif (op in ("+", "*") or op in COMPARISONS) and converts_to_float(x):
        r = with_scalar(MIRRORED.get(op, op), y)  # Python asks the number first, which declines
    if r is not None:
        return r
    if op in ("==", "!="):
        return Gives(op == "!=")  # the identity fallback
    return Raises(TypeError)


def to_index(x):
    v = operator.index(x)
    if not 0 <= v < 2**64:
        raise OverflowError(OWN_WORDING)
    return v


def to_shape(x):
    if isinstance(x, str) or not _is_sequence(x):
        raise TypeError(OWN_WORDING)
    return [to_index(i) for i in tuple(x)]


def counted(shape):
    """Elements of a shape, or None when the non-zero extents overflow a signed word."""
    n = 1
    for d in shape:
        if d:
            n *= d
    return None if n >= 2**63 else (0 if 0 in shape else n)


def row_major(shape, strides):
    if 0 in shape:
        return True
    step = 1
    for d, s in reversed(list(zip(shape, strides))):
        if d != 1:
            if s != step:
                return False
            step *= d
    return True


PARAMETERS = {"grad": [], "to_numpy": [], "zeros_like": [], "ones_like": [], "backward": [],
              "clear_graph": [], "reshape": ["shape"], "transpose": ["dim0", "dim1"],
              "__req__": ["other"], "__rlt__": ["other"], "__rgt__": ["other"]}
COMPARISON_METHOD = {"__req__": "==", "__rlt__": ">", "__rgt__": "<"}


def bind(params, args, kwargs):
    if len(args) > len(params):
        return None
    bound = dict(zip(params, args))
    for k, v in kwargs.items():
        if k not in params or k in bound:
            return None
        bound[k] = v
    return [bound[p] for p in params] if len(bound) == len(params) else None


def expect_method(t, name, args, kwargs):
    values = bind(PARAMETERS[name], args, kwargs)
    if values is None:
        return Raises(TypeError)
    if name == "grad":
        return Gives(None)
    if name == "to_numpy":
        return Gives(array=True)
    if name in ("zeros_like", "ones_like"):
        return Builds(t.shape, t.dtype)
    if name == "backward":
        if not t.requires_grad:
            return Raises(ValueError, "backward() called on tensor that does not require grad")
        return Gives(None)
    if name == "clear_graph":
        return Gives(None, tape=-tape_length())
    if name in COMPARISON_METHOD:
        try:
            _as_double(values[0])
        except BaseException as e:  # noqa: BLE001
            return Raises.like(e, "other")
        return with_scalar(COMPARISON_METHOD[name], t)
    if name == "reshape":
        try:
            shape = to_shape(values[0])
        except BaseException as e:  # noqa: BLE001
            return Raises.like(e, "shape")
        tape = recorded(t)
        if counted(shape) != math.prod(t.shape):
            return Raises(ValueError, "Error while reshape: ShapeError/IncompatibleShape: "
                          "incompatible shapes", tape=tape)
        if not row_major(t.shape, t.strides):
            return Raises(ValueError, "Error while reshape: ShapeError/IncompatibleLayout: "
                          "incompatible memory layout", tape=tape)
        return Builds(shape, t.dtype, t.requires_grad, tape)
    dims = []
    for param, v in zip(("dim0", "dim1"), values):
        try:
            dims.append(to_index(v))
        except BaseException as e:  # noqa: BLE001
            return Raises.like(e, param)
    tape = recorded(t)
    for d in dims:
        if d >= t.ndim:
            return Raises(FatalError, f"index out of bounds: the len is {t.ndim} but the index "
                          f"is {d}", tape=tape)
    shape = list(t.shape)
    shape[dims[0]], shape[dims[1]] = shape[dims[1]], shape[dims[0]]
    return Builds(shape, t.dtype, t.requires_grad, tape)


MISSING = object()


def expect_constructor(data, dtype, device, requires_grad):
    if device is not MISSING and not isinstance(device, str):
        return Raises(TypeError, note="device")
    if requires_grad is MISSING:
        flag = False
    elif type(requires_grad) is bool or isinstance(requires_grad, np.bool_):
        flag = bool(requires_grad)
    else:
        return Raises(TypeError, note="requires_grad")
    if device is not MISSING and str.lower(device) != "cpu":
        return Raises(ValueError, "The device string is invalid or not supported.")
    if dtype is MISSING or dtype is None:
        name = "float32"
    elif isinstance(dtype, str):
        name = dtype
    else:
        try:
            name = dtype.__name__
        except BaseException:  # noqa: BLE001 - any failure to read it is discarded
            try:
                name = np.dtype(dtype).name
            except BaseException as e:  # noqa: BLE001
                return Raises.like(e)
        if not isinstance(name, str):
            return Raises(TypeError)
    name = str.__str__(name)
    if name not in ACCEPTED:
        return Raises(ValueError, f"Unsupported or invalid data type: '{name}'")
    try:
        expected = np.array(data, dtype=NUMPY_NAME[ACCEPTED[name]])
    except BaseException as e:  # noqa: BLE001
        return Raises.like(e)
    return Builds(list(expected.shape), ACCEPTED[name], flag, int(flag)), expected


# --- checking ------------------------------------------------------------------------------

# Before 3.12 the objects that the whole interpreter shares (None, booleans, small integers,
# interned strings, the empty tuple, types) are not immortal: their counts move with whatever
# else runs, so only the other operands can show a leak there.
SHARED = (type(None), bool, int, str, bytes, tuple, type) if sys.version_info < (3, 12) else ()


def check(expected, call, keep=()):
    """Runs `call` and compares with the model; returns the result for further checks."""
    gc.disable()  # a collection in between would release references that are not the call's
    try:
        return checked(expected, call, keep)
    finally:
        gc.enable()


def checked(expected, call, keep):
    before_tape, before_live = tape_length(), live_tensors()
    keep = [k for k in keep if not isinstance(k, SHARED)]
    before_refs = [sys.getrefcount(k) for k in keep]
    how, got = run(call)
    if currently_in_test_context():
        event(type(expected).__name__ +
              (f" {expected.kind.__name__}" if isinstance(expected, Raises) else ""))
    if isinstance(expected, Raises):
        assert how == "raised", f"expected {expected}, got {got!r}"
        assert got.kind is expected.kind, (got, expected)
        if expected.message is not None:
            assert got.message == expected.message
        assert got.notes == ([] if expected.note is None else
                             [f"while processing '{expected.note}'"])
    else:
        assert how == "value", f"expected {expected}, got {got}"
        if isinstance(expected, Gives):
            if expected.array:
                assert type(got) is np.ndarray
            else:
                assert type(got) is type(expected.value) and got == expected.value
        else:
            assert type(got) is Tensor and all(got is not k for k in keep)
            assert got.dtype == expected.dtype and got.requires_grad == expected.requires_grad
            assert got.shape == expected.shape
            out = got.to_numpy()
            assert out.dtype == NUMPY_TYPE[expected.dtype] and list(out.shape) == got.shape
    assert tape_length() == before_tape + expected.tape
    result = got if how == "value" and type(got) is Tensor else None
    del got
    alive = before_live + int(result is not None and COUNTS_INSTANCES)
    assert live_tensors() == alive, "a tensor was left behind or lost"
    assert [sys.getrefcount(k) for k in keep] == before_refs
    return result


# --- constructor ---------------------------------------------------------------------------

dtype_arguments = st.one_of(
    st.none(), st.sampled_from(sorted(ACCEPTED)), st.text(max_size=5),
    st.sampled_from([np.float16, np.float32, np.float64, bool, float, int, ml_dtypes.bfloat16,
                     np.dtype("f2"), np.dtype(">f4"), np.dtype([("a", "f4")]), "f32\0",
                     "float32 ", "BF16", "\udcff"]),
    st.builds(Lower, st.sampled_from(["f32", "bool", "F32"])), plain)
device_arguments = st.one_of(
    st.sampled_from(["cpu", "CPU", "Cpu", "cpu:0", " cpu", "cuda", "", "cpu\0", "\u0130"]),
    st.builds(Lower, st.sampled_from(["cpu", "gpu", "CPU"])), st.text(max_size=4), plain)
flag_arguments = st.one_of(st.booleans(), st.sampled_from([np.True_, np.False_]), plain,
                           numpy_scalars)
data_arguments = st.one_of(plain, arrays, numpy_scalars,
                           st.lists(st.one_of(arrays, numbers, plain), max_size=3))


@fuzz(500)
@given(data=data_arguments, dtype=dtype_arguments, device=device_arguments,
       flag=flag_arguments, given_=st.lists(st.booleans(), min_size=3, max_size=3),
       positional=st.integers(0, 4), extra=st.sampled_from([None, "positional", "keyword"]),
       via_new=st.booleans(), warn=st.sampled_from(["ignore", "error"]))
def test_constructor(data, dtype, device, flag, given_, positional, extra, via_new, warn):
    Tensor.clear_graph()
    values = [data] + [v if g else MISSING for v, g in zip((dtype, device, flag), given_)]
    names = ["data", "dtype", "device", "requires_grad"]
    # The leading given parameters go by position, the rest by keyword.
    positional = min(positional, next((i for i, v in enumerate(values) if v is MISSING), 4))
    args = values[:positional]
    kwargs = {n: v for n, v in zip(names[positional:], values[positional:]) if v is not MISSING}
    if extra == "positional" and positional == 4:
        args.append(None)
    elif extra == "keyword":
        kwargs["device_id"] = 0
    make = (lambda: Tensor.__new__(Tensor, *args, **kwargs)) if via_new else \
        (lambda: Tensor(*args, **kwargs))
    with warnings.catch_warnings():
        warnings.simplefilter(warn)
        if extra == "positional" and positional == 4 or extra == "keyword":
            expected = Raises(TypeError)
        else:
            expected = expect_constructor(*values)
        array = None
        if isinstance(expected, tuple):
            expected, array = expected
        t = check(expected, make, keep=[data])
    if t is not None:
        assert t.ndim == len(t.shape) and t.device == "cpu"
        if array.size:
            assert t.strides == [math.prod(array.shape[i + 1:]) for i in range(array.ndim)]
        out = t.to_numpy()
        if array.dtype == np.bool_:
            array = array.view(np.uint8) != 0
        assert out.dtype == array.dtype and out.tobytes() == np.ascontiguousarray(array).tobytes()


# --- operators -----------------------------------------------------------------------------

@fuzz(800)
@given(sides=st.sampled_from(["tt", "tp", "pt"]), left_spec=tensor_specs, right_spec=tensor_specs,
       value=plain, op=st.sampled_from(sorted(OPERATORS)), same=st.booleans(),
       warn=st.sampled_from(["ignore", "error"]))
def test_binary_operators(sides, left_spec, right_spec, value, op, same, warn):
    Tensor.clear_graph()
    x = left_spec.build() if sides[0] == "t" else value
    y = (x if same and sides == "tt" else right_spec.build()) if sides[1] == "t" else value
    with warnings.catch_warnings():
        warnings.simplefilter(warn)
        expected = expect_binary(op, x, y)
        check(expected, lambda: OPERATORS[op](x, y), keep=[x, y])


@fuzz(150)
@given(spec=tensor_specs)
def test_unary_operators(spec):
    Tensor.clear_graph()
    t = spec.build()
    expected = Builds(t.shape, "bool") if t.dtype == "bool" else \
        Raises(RuntimeError, "Logical NOT is only supported for Bool data type.")
    check(expected, lambda: ~t, keep=[t])
    for refused in (operator.neg, operator.pos, abs, operator.index, int, float, complex, len,
                    iter, hash, lambda t: t[0], lambda t: t ** 2, lambda t: t // 2,
                    lambda t: t % 2, lambda t: divmod(t, 2), lambda t: 2 ** t):
        check(Raises(TypeError), lambda: refused(t), keep=[t])


# --- methods -------------------------------------------------------------------------------

arguments = st.one_of(
    plain, st.integers(0, 4), st.lists(st.integers(0, 4), max_size=4),
    st.lists(st.sampled_from(EDGE_INTS), max_size=3), tensor_specs)
keywords = st.sampled_from(["shape", "dim0", "dim1", "other", "self", "data", "x"])


@fuzz(800)
@given(spec=tensor_specs, name=st.sampled_from(sorted(PARAMETERS)),
       args=st.lists(arguments, max_size=3), kwargs=st.dictionaries(keywords, arguments,
                                                                      max_size=2),
       fit=st.booleans(), warn=st.sampled_from(["ignore", "error"]))
def test_methods(spec, name, args, kwargs, fit, warn):
    Tensor.clear_graph()
    t = spec.build()
    if fit:  # well-formed calls half of the time, so that the work itself runs too
        args, kwargs = args[:len(PARAMETERS[name])], {}
        args += [0] * (len(PARAMETERS[name]) - len(args))
    args = [materialise(a) for a in args]
    kwargs = {k: materialise(v) for k, v in kwargs.items()}
    with warnings.catch_warnings():
        warnings.simplefilter(warn)
        expected = expect_method(t, name, args, kwargs)
        check(expected, lambda: getattr(t, name)(*args, **kwargs),
              keep=[t, *args, *kwargs.values()])


@fuzz(200)
@given(spec=tensor_specs, shape=st.lists(st.integers(0, 6), max_size=4))
def test_reshape_to_small_shapes(spec, shape):
    Tensor.clear_graph()
    t = spec.build()
    check(expect_method(t, "reshape", [shape], {}), lambda: t.reshape(shape), keep=[t])


# --- properties, protocols and the class itself ---------------------------------------------

PROPERTIES = {"shape": list, "ndim": int, "strides": list, "dtype": str, "device": str,
              "requires_grad": bool}


@fuzz(150)
@given(spec=tensor_specs, value=plain, name=st.text(max_size=6))
def test_properties_and_attributes(spec, value, name):
    Tensor.clear_graph()
    t = spec.build()
    for prop, kind in PROPERTIES.items():
        assert type(getattr(t, prop)) is kind
        with pytest.raises(AttributeError):
            setattr(t, prop, value)
        with pytest.raises(AttributeError):
            delattr(t, prop)
    assert t.shape == list(spec.shape if not spec.transposed or len(spec.shape) < 2 else
                           spec.shape[-1:] + spec.shape[1:-1] + spec.shape[:1])
    if name not in dir(t):
        for attempt in (lambda: getattr(t, name), lambda: setattr(t, name, value),
                        lambda: delattr(t, name)):
            assert run(attempt)[1].kind is AttributeError


@pytest.mark.parametrize("protocol", [
    copy.copy, copy.deepcopy, pickle.dumps, lambda t: t.__reduce_ex__(2), vars,
    lambda t: format(t, "x"), lambda t: t.__class__.__init_subclass__(1),
    lambda t: setattr(t, "__class__", int), lambda t: object.__new__(Tensor),
    lambda t: Tensor.__new__(int, [1.0]), lambda t: Tensor.__new__(t, [1.0]),
    lambda t: Tensor.__new__(), lambda t: type(t)(),
])
def test_protocols_the_class_refuses(protocol):
    t = Tensor([[1.0, 2.0]], requires_grad=True)
    check(Raises(TypeError), lambda: protocol(t), keep=[t])


DESCRIPTORS = ["grad", "to_numpy", "zeros_like", "ones_like", "reshape", "transpose", "backward",
               "__req__", "__rlt__", "__rgt__", "__add__", "__radd__", "__sub__", "__rsub__",
               "__mul__", "__matmul__", "__truediv__", "__and__", "__or__", "__xor__",
               "__invert__", "__lt__", "__eq__", "__ne__"]


@fuzz(150)
@given(receiver=st.one_of(plain, arrays, numpy_scalars), name=st.sampled_from(DESCRIPTORS),
       args=st.lists(plain, max_size=2))
def test_methods_called_on_other_objects(receiver, name, args):
    # A descriptor of the class refuses any receiver that is not a tensor.
    check(Raises(TypeError), lambda: getattr(Tensor, name)(receiver, *args), keep=[receiver])


# --- whatever else: no model, only survival and bookkeeping --------------------------------

anything = st.one_of(plain, arrays, numpy_scalars, tensor_specs,
                     st.builds(Shifting, st.lists(st.integers(0, 3), max_size=5)),
                     st.builds(Drifting))
CALLS = [
    *(lambda x, y, f=f: f(x, y) for f in OPERATORS.values()),
    lambda x, y: Tensor(x, dtype=y), lambda x, y: Tensor(x, requires_grad=y),
    lambda x, y: Tensor(x, device=y), lambda x, y: Tensor(y),
    lambda x, y: x.reshape(y), lambda x, y: x.transpose(y, y), lambda x, y: x.transpose(0, y),
    lambda x, y: x.__req__(y), lambda x, y: x.__rlt__(y), lambda x, y: x.__rgt__(y),
    lambda x, y: ~x, lambda x, y: x.backward(),
]


@fuzz(600)
@given(x=anything, y=anything, call=st.sampled_from(CALLS), warn=st.sampled_from(
    ["ignore", "error"]))
def test_anything_goes(x, y, call, warn):
    Tensor.clear_graph()
    x, y = materialise(x), materialise(y)
    length = len(x) if isinstance(x, list) else 0
    gc.disable()
    try:
        counted = [k for k in (x, y) if not isinstance(k, SHARED)]
        before, counts = live_tensors(), [sys.getrefcount(k) for k in counted]
        with warnings.catch_warnings():
            warnings.simplefilter(warn)
            how, got = run(lambda: call(x, y))
        if how == "value" and isinstance(got, Tensor):
            assert got.shape == list(got.to_numpy().shape)
        del got  # NumPy may have applied an operator element by element: a tensor per element
        if isinstance(x, list):  # `list += y` extends it with y's items, which may hold y
            del x[length:]
        assert live_tensors() == before
        assert [sys.getrefcount(k) for k in counted] == counts
    finally:
        gc.enable()


# --- backward over random graphs -----------------------------------------------------------

GRAPH_OPS = ["+", "-", "*", "/", "@", "<", "&", "reshape", "transpose", "scalar*", "scalar/"]


def apply(op, a, b):
    if op == "reshape":
        return a.reshape([math.prod(a.shape)])
    if op == "transpose":
        return a.transpose(0, a.ndim - 1)
    if op == "scalar*":
        return a * 3.0
    if op == "scalar/":
        return a / -2.0
    return OPERATORS[op](a, b)


def same_gradients(first, second):
    return all((a is None and b is None) or
               (a is not None and b is not None and a.shape == b.shape and
                a.tobytes() == b.tobytes()) for a, b in zip(first, second))


@fuzz(300)
@given(specs=st.lists(tensor_specs, min_size=1, max_size=3),
       program=st.lists(st.tuples(st.sampled_from(GRAPH_OPS), st.integers(0, 20),
                                  st.integers(0, 20)), max_size=8),
       roots=st.lists(st.integers(0, 20), min_size=1, max_size=3))
def test_backward_is_all_or_nothing(specs, program, roots):
    Tensor.clear_graph()
    pool = [s.build() for s in specs]
    for op, i, j in program:
        how, got = run(lambda: apply(op, pool[i % len(pool)], pool[j % len(pool)]))
        if how == "value":
            pool.append(got)
    for root in roots:
        r = pool[root % len(pool)]
        before = [t.grad() for t in pool]
        length = tape_length()
        how, got = run(r.backward)
        assert tape_length() == length
        if how == "raised":
            assert got.kind in (ValueError, TypeError, RuntimeError), got
            assert same_gradients(before, [t.grad() for t in pool])
            continue
        seed = r.grad()
        assert seed.shape == tuple(r.shape) and bool(np.all(seed.astype(np.float32) == 1))
        first = [t.grad() for t in pool]
        r.backward()  # a second pass leaves the same gradients
        assert same_gradients(first, [t.grad() for t in pool])
