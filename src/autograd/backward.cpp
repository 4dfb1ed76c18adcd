#include "autograd/backward.hpp"

#include <utility>

#include "autograd/tape.hpp"

namespace zevra {

std::optional<CpuStorage>& AutogradContext::slot(std::size_t id) {
  if (id >= grads_.size()) grads_.resize(id + 1);
  return grads_[id];
}

Result<void> AutogradContext::accumulate(std::size_t id, CpuStorage g) {
  std::optional<CpuStorage>& held = slot(id);
  if (!held) {
    held.emplace(std::move(g));
    return {};
  }
  Result<CpuStorage> sum = held->add(g);
  if (!sum) return std::unexpected(std::move(sum.error()));
  *held = std::move(*sum);
  return {};
}

void AutogradContext::set_grad(std::size_t id, CpuStorage g) {
  slot(id) = std::move(g);
}

std::optional<CpuStorage> AutogradContext::take(std::size_t id) {
  if (id >= grads_.size()) return std::nullopt;
  return std::exchange(grads_[id], std::nullopt);
}

Result<void> backward_pass(std::size_t root, CpuStorage seed) {
  Tape::Pass pass(thread_tape());
  std::span<const Node> nodes = pass.nodes();
  if (root >= nodes.size()) fatal_index_out_of_bounds(nodes.size(), root);

  // Inputs have smaller ids than their node, so only slots up to the root are ever filled
  // (apart from stale ids, for which the context grows).
  AutogradContext ctx(root + 1);
  ctx.set_grad(root, std::move(seed));
  for (std::size_t id = root + 1; id-- > 0;) {
    std::optional<CpuStorage> grad = ctx.take(id);
    if (!grad) continue;  // nothing flows into this node
    Result<void> r =
        std::visit([&](const auto& node) { return node.backward(ctx, *grad); }, nodes[id]);
    if (!r) return r;
    ctx.set_grad(id, std::move(*grad));
  }

  // Only now, with every node done, do the gradients replace the tape's.
  for (std::size_t id = 0; id < ctx.size(); ++id)
    if (std::optional<CpuStorage> grad = ctx.take(id)) pass.set_grad(id, std::move(*grad));
  return {};
}

}  // namespace zevra
