// The backward pass over the calling thread's tape, and the gradient store it fills.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/storage.hpp"

namespace zevra {

// The gradient store of one backward pass. Slot i holds the sum of the gradients that node i has
// received so far in the pass. Slots are indexed by node id and grow on demand (a stale id may
// lie beyond the end).
class AutogradContext {
 public:
  explicit AutogradContext(std::size_t slots) : grads_(slots) {}

  // Adds `g` to the gradient held for node `id` (the held one on the left, by broadcasting
  // addition). On failure the slot keeps what it held and `g` is dropped.
  Result<void> accumulate(std::size_t id, CpuStorage g);

  // Puts `g` into slot `id`, replacing what it held.
  void set_grad(std::size_t id, CpuStorage g);

  // Moves the gradient out of slot `id` (nothing when the slot is empty or beyond the end).
  std::optional<CpuStorage> take(std::size_t id);

  std::size_t size() const { return grads_.size(); }

 private:
  std::optional<CpuStorage>& slot(std::size_t id);

  std::vector<std::optional<CpuStorage>> grads_;
};

// Walks the tape from node `root` down to node 0 with ones of the shape and type of `output`
// (the root's value) as the root's gradient, summing the gradients that each reached node
// receives. On success every reached node's slot on the tape is replaced; on failure the tape's
// slots are left exactly as they were. A root that the tape does not hold is a fatal error.
Result<void> backward_pass(std::size_t root, const CpuStorage& output);

}  // namespace zevra
