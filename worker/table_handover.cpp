/*
 * Hands a table over by a generation count: publish() raises it, and take() answers by storing the
 * same number in the reader's slot.
 */
#include "worker/table_handover.h"

namespace worker {

using rules::RuleTable;

void TableHandover::Reader::take(std::uint32_t g) noexcept {
  table_ = owner_.table_.load(std::memory_order_acquire);
  seen_ = g;
  acknowledged_.store(g, std::memory_order_release);
  acknowledged_.notify_one();
}

TableHandover::Reader& TableHandover::add_reader(std::function<void()> wake) {
  readers_.push_back(std::unique_ptr<Reader>(new Reader(*this, std::move(wake))));
  return *readers_.back();
}

void TableHandover::publish(const RuleTable* table) {
  table_.store(table, std::memory_order_relaxed);
  const std::uint32_t g = generation_.load(std::memory_order_relaxed) + 1;
  generation_.store(g, std::memory_order_release);
  // Wakes all readers before waiting for the first, so they take the table side by side.
  for (const auto& r : readers_) {
    if (r->wake_) r->wake_();
  }
  for (const auto& r : readers_) {
    // wait() returns once the slot differs from `seen`, so the loop compares again with g.
    for (std::uint32_t seen = r->acknowledged_.load(std::memory_order_acquire); seen != g;
         seen = r->acknowledged_.load(std::memory_order_acquire)) {
      r->acknowledged_.wait(seen, std::memory_order_acquire);
    }
  }
}

}  // namespace worker
