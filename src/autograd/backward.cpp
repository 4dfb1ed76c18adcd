#include "autograd/backward.hpp"

#include <utility>
#include <variant>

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

namespace {

// The ones the pass starts from. A product or quotient at the root reads them as one repeated
// element, which spares writing and reading a full array: its gradient kernel lays out its
// results as for a row-major seed, and the root's own gradient is handed out row-major either
// way. Any other node may pass the seed on unchanged, so it gets a row-major array.
CpuStorage seed_for(const Node& root, const CpuStorage& output) {
  bool reads_repeated =
      std::holds_alternative<MulNode>(root) || std::holds_alternative<DivNode>(root);
  if (reads_repeated && output.size() > 1) return output.ones_repeated();
  return output.dtype() == DType::Bool ? bool_ones(output.shape()) : output.ones_like();
}

}  // namespace

Result<void> backward_pass(std::size_t root, const CpuStorage& output) {
  Tape::Pass pass(thread_tape());
  std::span<const Node> nodes = pass.nodes();
  if (root >= nodes.size()) fatal_index_out_of_bounds(nodes.size(), root);

  // Inputs have smaller ids than their node, so only slots up to the root are ever filled
  // (apart from stale ids, for which the context grows).
  AutogradContext ctx(root + 1);
  ctx.set_grad(root, seed_for(nodes[root], output));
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
