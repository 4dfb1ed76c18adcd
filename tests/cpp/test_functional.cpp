// Kernels of the functional operations against plain references: sums over any axes of any
// layout, pairwise accuracy of long sums, math special values, log-softmax rows, and the front's
// refusals recording nothing on the tape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "autograd/tape.hpp"
#include "engine/storage.hpp"
#include "engine/vector_math.hpp"
#include "tensor/functional.hpp"
#include "tensor_values.hpp"

namespace zevra {
namespace {

// Fills a row-major array with uniform values in [-1, 1); the fixed seed makes every run see the
// same data.
NdArray<float> random_array(Shape shape, unsigned seed) {
  auto a = NdArray<float>::row_major(std::move(shape));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  for (std::size_t i = 0; i < a.size(); ++i) a.data[i] = u(rng);
  return a;
}

TEST(FunctionalKernels, SumsOverEveryAxisSetOfEveryLayoutMatchAPlainLoop) {
  CpuStorage base(random_array({3, 4, 5}, 1));
  // The transposed copy has strides that are not row-major, so the kernel is also checked on a
  // layout it cannot walk as one flat buffer.
  for (const CpuStorage& layout : {base, base.transpose(0, 2)}) {
    const NdArray<float>& a = layout.as<float>();
    // Each bit of mask picks one axis to reduce, so the eight masks run from summing nothing (0)
    // to summing everything (7).
    for (unsigned mask = 0; mask < 8; ++mask) {
      std::vector<std::size_t> axes;
      for (std::size_t i = 0; i < 3; ++i)
        if (mask >> i & 1) axes.push_back(i);
      // With keepdims true the result keeps rank 3 and each reduced axis has size 1, which lets
      // the reference below index it with the same three coordinates.
      CpuStorage summed = layout.sum(axes, true);
      const NdArray<float>& s = summed.as<float>();
      std::vector<double> want(s.size(), 0.0);
      for (std::size_t i = 0; i < a.shape[0]; ++i)
        for (std::size_t j = 0; j < a.shape[1]; ++j)
          for (std::size_t k = 0; k < a.shape[2]; ++k) {
            std::size_t idx[3] = {i, j, k}, flat = 0;
            for (std::size_t d = 0; d < 3; ++d)
              flat = flat * s.shape[d] + (mask >> d & 1 ? 0 : idx[d]);
            // Reading through the strides visits the transposed view in logical order, not in
            // memory order.
            want[flat] += a.data[i * a.strides[0] + j * a.strides[1] + k * a.strides[2]];
          }
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(s.data[i], want[i], 1e-5) << mask;
    }
  }
}

TEST(FunctionalKernels, LongSumsArePairwise) {
  std::vector<float> x(1 << 24, 0.1f);
  // The reference uses the float value of 0.1 in double, so only summation error is measured and
  // not the rounding of the constant.
  double exact = double(0.1f) * double(x.size());
  auto a = NdArray<float>::row_major({x.size()});
  std::copy(x.begin(), x.end(), a.data);
  std::size_t axis[] = {0};
  float got = CpuStorage(a).sum(axis, false).as<float>().data[0];
  EXPECT_LT(std::abs(got - exact) / exact, 1e-6);  // a serial chain is off by several percent
}

TEST(FunctionalKernels, MathSpecialValues) {
  float inf = INFINITY;
  std::vector<float> x = {0.0f, -inf, inf, -1.0f, NAN};
  std::vector<float> y(x.size());
  math_block(MathFn::Exp, y.data(), x.data(), x.size());
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], inf);
  math_block(MathFn::Log, y.data(), x.data(), x.size());
  EXPECT_EQ(y[0], -inf);
  EXPECT_TRUE(std::isnan(y[3]));
  math_block(MathFn::Tanh, y.data(), x.data(), x.size());
  EXPECT_EQ(y[1], -1.0f);
  EXPECT_EQ(y[2], 1.0f);
  math_block(MathFn::Sigmoid, y.data(), x.data(), x.size());
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], 1.0f);
  EXPECT_TRUE(std::isnan(y[4]));
}

TEST(FunctionalKernels, LogSoftmaxRowsExponentiateToOne) {
  NdArray<float> a = random_array({4, 7}, 2);
  // Axis 0 normalises each of the 7 columns and axis 1 each of the 4 rows.
  for (std::size_t axis : {0, 1}) {
    CpuStorage result = CpuStorage(a).log_softmax(axis);
    const NdArray<float>& y = result.as<float>();
    std::size_t other = 1 - axis;
    for (std::size_t i = 0; i < a.shape[other]; ++i) {
      double total = 0;
      for (std::size_t j = 0; j < a.shape[axis]; ++j)
        total += std::exp(axis ? y.data[i * 7 + j] : y.data[j * 7 + i]);
      EXPECT_NEAR(total, 1.0, 1e-6);
    }
  }
}

TEST(FunctionalFront, RefusedCallsRecordNothing) {
  // Starts from an empty tape so the node id checked below counts only this test's records.
  clear_graph();
  Tensor x = testing::tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  std::int64_t bad_axis[] = {2};
  // A rank-2 tensor has no axis 2.
  EXPECT_FALSE(functional::sum(x, bad_axis, false));
  EXPECT_FALSE(functional::cross_entropy(x, {0, 3}));
  EXPECT_FALSE(functional::linear(x, x, nullptr));
  Result<Tensor> ok = functional::exp(x);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->node_id, 1u);  // the leaf is 0: nothing came between
  clear_graph();
}

}  // namespace
}  // namespace zevra
