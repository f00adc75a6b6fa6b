#include "netfilter/verdict_batch.h"

namespace netfilter {
namespace {

// Ids count up by one per queued packet and wrap; `a` comes after `b` as the
// kernel compares them.
bool after(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) > 0;
}

}  // namespace

void VerdictBatch::accept(std::uint32_t id) noexcept {
  if (!batching_) {
    flush();
    (void)sink_.one(id, Verdict::accept, {});
    return;
  }
  // Ids come in order; one that does not closes the run before it, so that
  // no message covers more than the packets it was meant for.
  if (waiting_ > 0 && !after(id, last_)) flush();
  last_ = id;
  ++waiting_;
}

void VerdictBatch::give(std::uint32_t id, Verdict v,
                        std::span<const std::uint8_t> packet) noexcept {
  flush();
  if (!sink_.one(id, v, packet)) stop_batching("a verdict could not be sent");
}

void VerdictBatch::flush() noexcept {
  if (waiting_ == 0) return;
  const bool sent =
      waiting_ == 1 ? sink_.one(last_, Verdict::accept, {}) : sink_.up_to(last_, Verdict::accept);
  if (sent) waiting_ = 0;
}

void VerdictBatch::stop_batching(const char* why) noexcept {
  if (!batching_) return;
  batching_ = false;
  why_ = why;
}

}  // namespace netfilter
