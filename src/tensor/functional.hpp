// The functional operations on tensors: each checks its arguments (an error value naming the
// function, the argument and what was expected), records its node on the calling thread's tape
// only once the checks pass, and hands the computation to the engine. Their gradients come in
// the inputs' own shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tensor/tensor.hpp"

namespace zevra::functional {

Result<Tensor> neg(const Tensor& t);
Result<Tensor> exp(const Tensor& t);
Result<Tensor> log(const Tensor& t);
Result<Tensor> sigmoid(const Tensor& t);
Result<Tensor> tanh(const Tensor& t);
Result<Tensor> relu(const Tensor& t);

// Axes count from the end when negative; no axes (nullopt): every axis.
Result<Tensor> sum(const Tensor& t, std::optional<std::span<const std::int64_t>> axes,
                   bool keepdims);
Result<Tensor> mean(const Tensor& t, std::optional<std::span<const std::int64_t>> axes,
                    bool keepdims);
Result<Tensor> sum_to(const Tensor& t, const Shape& shape);

Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor* b);
Result<Tensor> log_softmax(const Tensor& t, std::int64_t axis);
Result<Tensor> cross_entropy(const Tensor& logits, std::vector<std::int64_t> target);
Result<Tensor> mse_loss(const Tensor& pred, const Tensor& target);
Result<Tensor> cast(const Tensor& t, DType to);

}  // namespace zevra::functional
