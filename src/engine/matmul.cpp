// Batched matrix products and their gradient, and the affine map of a layer (linear) with its
// gradients: the last two axes of each operand hold its
// matrices, the axes before them are batch axes broadcast against each other. All arithmetic is
// float32, through a single-precision GEMM with arbitrary strides (OpenBLAS, serial build).
#include <cblas.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/broadcast.hpp"
#include "engine/error.hpp"
#include "engine/loop.hpp"
#include "engine/storage.hpp"

namespace zevra {
namespace {

constexpr auto kBlasMax = static_cast<std::size_t>(std::numeric_limits<blasint>::max());

// Below this many multiply-adds a product costs less computed in place than the fixed
// overhead of a BLAS call (about 75 ns), which dominates big batches of tiny matrices.
constexpr std::size_t kDirectProduct = 64;

// From this many multiply-adds on, the matrices of a batch are multiplied one by one.
constexpr std::size_t kOwnProduct = std::size_t{64} * 64 * 64;

// A strided matrix: element (i, j) at data[i * rs + j * cs].
struct MatrixLayout {
  std::size_t rows, cols;
  std::ptrdiff_t rs, cs;
};

// How a matrix reaches the row-major BLAS interface.
struct BlasForm {
  CBLAS_TRANSPOSE trans;
  blasint ld;
};

// The leading dimension of a matrix whose `inner` axis is contiguous and whose `outer` axis
// steps by `outer_stride`, if BLAS can take it: strides of extent-1 axes do not matter, and BLAS
// wants at least max(1, inner).
std::optional<blasint> leading_dimension(std::size_t outer, std::ptrdiff_t outer_stride,
                                         std::size_t inner, std::ptrdiff_t inner_stride) {
  if (inner > 1 && inner_stride != 1) return std::nullopt;
  auto min_ld = static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, inner));
  std::ptrdiff_t ld = outer > 1 ? outer_stride : min_ld;
  if (ld < min_ld || static_cast<std::size_t>(ld) > kBlasMax) return std::nullopt;
  return static_cast<blasint>(ld);
}

// Column stride 1 is the plain form with the row stride as leading dimension; row stride 1 the
// transposed form with the column stride as leading dimension; anything else needs a copy.
std::optional<BlasForm> blas_form(const MatrixLayout& x) {
  if (auto ld = leading_dimension(x.rows, x.rs, x.cols, x.cs)) return BlasForm{CblasNoTrans, *ld};
  if (auto ld = leading_dimension(x.cols, x.cs, x.rows, x.rs)) return BlasForm{CblasTrans, *ld};
  return std::nullopt;
}

// One side of the products: a matrix BLAS reads where it lies, or, when neither stride is 1,
// a packed row-major copy (kept while consecutive products read the same matrix, as along a
// broadcast batch axis).
class GemmOperand {
 public:
  explicit GemmOperand(MatrixLayout layout) : layout_(layout), form_(blas_form(layout)) {}

  std::pair<const float*, BlasForm> prepare(const float* p) {
    if (form_) return {p, *form_};
    if (p != packed_from_) {
      packed_.resize(layout_.rows * layout_.cols);
      for (std::size_t i = 0; i < layout_.rows; ++i)
        for (std::size_t j = 0; j < layout_.cols; ++j)
          packed_[i * layout_.cols + j] =
              p[std::ptrdiff_t(i) * layout_.rs + std::ptrdiff_t(j) * layout_.cs];
      packed_from_ = p;
    }
    return {packed_.data(),
            BlasForm{CblasNoTrans, static_cast<blasint>(std::max<std::size_t>(1, layout_.cols))}};
  }

 private:
  MatrixLayout layout_;
  std::optional<BlasForm> form_;
  std::vector<float> packed_;
  const float* packed_from_ = nullptr;
};

// c (m x n, row-major) = a (m x k) * b (k x n), summed in order of k.
void direct_product(const float* a, const MatrixLayout& al, const float* b, const MatrixLayout& bl,
                    float* c) {
  for (std::size_t i = 0; i < al.rows; ++i)
    for (std::size_t j = 0; j < bl.cols; ++j) {
      float sum = 0.0f;
      for (std::size_t p = 0; p < al.cols; ++p)
        sum += a[std::ptrdiff_t(i) * al.rs + std::ptrdiff_t(p) * al.cs] *
               b[std::ptrdiff_t(p) * bl.rs + std::ptrdiff_t(j) * bl.cs];
      c[i * bl.cols + j] = sum;
    }
}

// Fills `out` (row-major, shape batch ++ [m, n]) with the products of the matrices of `a`
// (batch ++ [m, k]) and `b` (batch ++ [k, n]), given as first elements and strides (zero along
// broadcast batch axes); the batch positions are visited in row-major order.
void batched_products(NdArray<float>& out, const float* a, std::span<const std::ptrdiff_t> sa,
                      const float* b, std::span<const std::ptrdiff_t> sb, std::size_t k) {
  const std::size_t nd = out.ndim();
  const std::size_t m = out.shape[nd - 2], n = out.shape[nd - 1];
  if (out.size() == 0) return;
  if (k == 0) {
    std::fill_n(out.data, out.size(), 0.0f);
    return;
  }
  // Trailing batch axes along which b stays the same and a's matrices follow each other at
  // its row stride fold into the rows of one bigger product (the output is row-major, so its
  // slices always follow each other), while the matrices are small enough that the cost of a
  // call dominates; products of kOwnProduct multiply-adds and more take BLAS's path for small
  // matrices one by one, which beats its packing of the folded product.
  std::size_t rows = m, nloop = nd - 2;
  std::ptrdiff_t row_stride = sa[nd - 2];
  for (; nloop > 0 && m * k * n < kOwnProduct; --nloop) {
    const std::size_t i = nloop - 1, d = out.shape[i];
    if (d == 1) continue;
    if (sb[i] != 0) break;
    if (rows == 1)
      row_stride = sa[i];
    else if (sa[i] != row_stride * std::ptrdiff_t(rows))
      break;
    rows *= d;
  }
  const MatrixLayout al{rows, k, row_stride, sa[nd - 1]};
  const MatrixLayout bl{k, n, sb[nd - 2], sb[nd - 1]};
  // Tiny products, and extents beyond BLAS's integers, are computed in place.
  const bool direct = (rows <= kDirectProduct && k <= kDirectProduct && n <= kDirectProduct &&
                       rows * k * n <= kDirectProduct) ||
                      rows > kBlasMax || k > kBlasMax || n > kBlasMax;
  GemmOperand ga(al), gb(bl);
  auto product = [&](const float* pa, const float* pb, float* pc) {
    if (direct) return direct_product(pa, al, pb, bl, pc);
    auto [ap, af] = ga.prepare(pa);
    auto [bp, bf] = gb.prepare(pb);
    cblas_sgemm(CblasRowMajor, af.trans, bf.trans, blasint(rows), blasint(n), blasint(k), 1.0f, ap,
                af.ld, bp, bf.ld, 0.0f, pc, blasint(n));
  };

  // Walk the remaining batch axes as an odometer, last axis fastest.
  std::vector<std::size_t> index(nloop, 0);
  std::ptrdiff_t oa = 0, ob = 0;
  const std::size_t slice = rows * n;
  const std::size_t slices = out.size() / slice;
  for (std::size_t s = 0; s < slices; ++s) {
    product(a + oa, b + ob, out.data + s * slice);
    for (std::size_t i = nloop; i-- > 0;) {
      oa += sa[i];
      ob += sb[i];
      if (++index[i] < out.shape[i]) break;
      oa -= sa[i] * std::ptrdiff_t(index[i]);
      ob -= sb[i] * std::ptrdiff_t(index[i]);
      index[i] = 0;
    }
  }
}

// A float32 copy of a 16-bit array, exact, laid out by the one-operand result rule: the
// conversion runs in memory order and the product reads the same strides.
template <class T>
NdArray<float> float32_copy(const NdArray<T>& x) {
  NdArray<float> w = result_like<float>(x);
  convert<float, T>(x.shape, output(w), input(x));
  return w;
}

// The float32 product of `a` (..., m, k) and `b` (..., k, n): a new row-major array of shape
// broadcast(batch of a, batch of b) ++ [m, n], or the RuntimeError of the first failed check. An
// output too large to count is a fatal error.
Result<NdArray<float>> float32_product(const NdArray<float>& a, const NdArray<float>& b) {
  if (a.ndim() < 2 || b.ndim() < 2)
    return runtime_error("Matmul requires at least 2D tensors. A: " + std::to_string(a.ndim()) +
                         "D, B: " + std::to_string(b.ndim()) + "D");
  const std::size_t m = a.shape[a.ndim() - 2], k = a.shape[a.ndim() - 1];
  const std::size_t k2 = b.shape[b.ndim() - 2], n = b.shape[b.ndim() - 1];
  if (k != k2)
    return runtime_error("Matrix inner dimensions mismatch for matmul: " + std::to_string(k) +
                         " vs " + std::to_string(k2));
  Result<Shape> batch = broadcast_shapes(std::span(a.shape).first(a.ndim() - 2),
                                         std::span(b.shape).first(b.ndim() - 2));
  if (!batch) return std::unexpected(std::move(batch.error()));

  auto with_matrix = [&](std::size_t rows, std::size_t cols) {
    Shape s = *batch;
    s.push_back(rows);
    s.push_back(cols);
    return s;
  };
  const Shape a_target = with_matrix(m, k), b_target = with_matrix(k, n);
  Strides held_a, held_b;
  auto va = broadcast_view(a, a_target, held_a);
  if (!va) return runtime_error("Broadcast failed for A to " + format_shape(a_target));
  auto vb = broadcast_view(b, b_target, held_b);
  if (!vb) return runtime_error("Broadcast failed for B to " + format_shape(b_target));

  Shape out_shape = with_matrix(m, n);
  if (!checked_element_count(out_shape))
    fatal("Matmul output shape " + format_shape(out_shape) + " has too many elements");
  auto out = NdArray<float>::row_major(std::move(out_shape));
  batched_products(out, va->data, va->strides, vb->data, vb->strides, k);
  return out;
}

// The product for one numeric element type. The 16-bit types are widened to float32 (exactly),
// multiplied with float32 accumulation, and every result element is rounded once.
template <class T>
Result<NdArray<T>> product(const NdArray<T>& a, const NdArray<T>& b) {
  if constexpr (std::is_same_v<T, float>) {
    return float32_product(a, b);
  } else {
    auto p = float32_product(float32_copy(a), float32_copy(b));
    if (!p) return std::unexpected(std::move(p.error()));
    auto out = NdArray<T>::row_major(p->shape);
    convert<T, float>(out.shape, output(out), input(*p));
    return out;
  }
}

// `x` with its last two axes exchanged (no element moves); an operand of fewer than two axes is
// passed on as it is, for the product to refuse.
template <class T>
NdArray<T> matrix_transpose(NdArray<T> x) {
  if (x.ndim() >= 2) {
    std::swap(x.shape[x.ndim() - 2], x.shape[x.ndim() - 1]);
    std::swap(x.strides[x.ndim() - 2], x.strides[x.ndim() - 1]);
  }
  return x;
}

// `a` as a row-major binary32 matrix of `cols` columns: a itself for row-major binary32, a
// widened row-major copy otherwise.
template <class T>
NdArray<float> matrix_of(const NdArray<T>& a, std::size_t cols) {
  NdArray<float> rows;
  if constexpr (std::is_same_v<T, float>)
    if (is_row_major(a.shape, a.strides)) rows = a;
  if (!rows.buffer) {
    rows = NdArray<float>::row_major(a.shape);
    convert(rows.shape, output(rows), input(a));
  }
  std::size_t n = rows.size();
  rows.shape = {cols ? n / cols : 0, cols};
  rows.strides = fresh_row_major_strides(rows.shape);
  return rows;
}

// A row-major binary32 result under `shape`, rounded to T.
template <class T>
CpuStorage rounded(NdArray<float> a, Shape shape) {
  a.strides = fresh_row_major_strides(shape);
  a.shape = std::move(shape);
  if constexpr (std::is_same_v<T, float>) {
    return a;
  } else {
    auto out = NdArray<T>::row_major(a.shape);
    convert(out.shape, output(out), input(a));
    return out;
  }
}

// A product whose shapes the caller has checked.
NdArray<float> checked_product(const NdArray<float>& a, const NdArray<float>& b) {
  auto p = float32_product(a, b);
  if (!p) fatal(p.error().message);
  return std::move(*p);
}

}  // namespace

// x [..., in] @ w [in, out] (+ b [out]) as one product of x's rows.
CpuStorage CpuStorage::linear(const CpuStorage& w, const CpuStorage* b) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    std::size_t in = w.shape()[0], out = w.shape()[1];
    NdArray<float> y = checked_product(matrix_of(as<T>(), in), matrix_of(w.as<T>(), out));
    if (b) {
      NdArray<float> bias = matrix_of(b->as<T>(), out);
      // y is fresh and still private: the bias is added in place.
      for (std::size_t i = 0, rows = y.shape[0]; i < rows; ++i)
        for (std::size_t j = 0; j < out; ++j) y.data[i * out + j] += bias.data[j];
    }
    Shape result_shape = shape();
    result_shape.back() = out;
    return rounded<T>(std::move(y), std::move(result_shape));
  });
}

LinearGradients CpuStorage::backward_linear(const CpuStorage& grad, const CpuStorage& w,
                                            bool want_x) const {
  return with_element_type<Accepts::numeric>(dtype(), [&]<class T>(std::type_identity<T>) {
    std::size_t in = w.shape()[0], out = w.shape()[1];
    NdArray<float> g = matrix_of(grad.as<T>(), out), x = matrix_of(as<T>(), in);
    std::optional<CpuStorage> for_x;
    if (want_x)
      for_x = rounded<T>(checked_product(g, matrix_transpose(matrix_of(w.as<T>(), out))), shape());
    CpuStorage for_w = rounded<T>(checked_product(matrix_transpose(x), g), w.shape());
    std::size_t rows[] = {0};
    CpuStorage for_b = CpuStorage(g).sum(rows, false).cast(dtype());
    return LinearGradients{std::move(for_x), std::move(for_w), std::move(for_b)};
  });
}

// Both operands of one numeric type, no promotion.
Result<CpuStorage> CpuStorage::matmul(const CpuStorage& other) const {
  if (Result<void> ok = check_arithmetic_types(*this, other); !ok)
    return std::unexpected(ok.error());
  return with_element_type<Accepts::numeric>(
      dtype(), [&]<class T>(std::type_identity<T>) -> Result<CpuStorage> {
        auto p = product(as<T>(), other.as<T>());
        if (!p) return std::unexpected(std::move(p.error()));
        return CpuStorage(std::move(*p));
      });
}

// (grad @ rhsᵀ, lhsᵀ @ grad) through the forward product, with its checks and messages; the
// first failure ends it.
Result<std::pair<CpuStorage, CpuStorage>> CpuStorage::backward_matmul(const CpuStorage& grad,
                                                                      const CpuStorage& rhs) const {
  if (Result<void> ok = check_gradient_types(*this, grad, rhs); !ok)
    return std::unexpected(ok.error());
  return with_element_type<Accepts::numeric>(
      grad.dtype(),
      [&]<class T>(std::type_identity<T>) -> Result<std::pair<CpuStorage, CpuStorage>> {
        auto for_lhs = product(grad.as<T>(), matrix_transpose(rhs.as<T>()));
        if (!for_lhs) return std::unexpected(std::move(for_lhs.error()));
        auto for_rhs = product(matrix_transpose(as<T>()), grad.as<T>());
        if (!for_rhs) return std::unexpected(std::move(for_rhs.error()));
        return std::pair{CpuStorage(std::move(*for_lhs)), CpuStorage(std::move(*for_rhs))};
      });
}

}  // namespace zevra
