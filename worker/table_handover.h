// table_handover.h
// How each new filter table reaches the queue threads. It borrows the tables;
// the main thread owns them and may release one once publish() has handed out
// the next. publish() and add_reader() are main thread only; each reader
// belongs to one queue thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rules/rule_table.h"

namespace worker {

// The main thread publishes a table and wakes every queue thread; each takes
// it between two packets (or when woken while idle) and acknowledges the
// table's generation in a slot of its own; publish() returns once every slot
// holds the new generation. From then on no queue thread can touch the
// previous table, so its destructor may even wait for work the table still
// runs.
class TableHandover {
 public:
  class Reader {
   public:
    // The table for the next packet: the one published last (nullptr before
    // the first). When nothing changed this is one load of a line that only
    // publish() writes.
    const rules::RuleTable* current() noexcept {
      const std::uint32_t g = owner_.generation_.load(std::memory_order_acquire);
      if (g != seen_) take(g);
      return table_;
    }
    // Generation of the table current() returned last: it tells two tables
    // apart even when the later one was built at the address of the earlier.
    std::uint32_t generation() const noexcept { return seen_; }

   private:
    friend class TableHandover;
    Reader(TableHandover& owner, std::function<void()> wake)
        : owner_(owner), wake_(std::move(wake)) {}
    void take(std::uint32_t g) noexcept;

    TableHandover& owner_;
    const std::function<void()> wake_;         // makes the queue thread call current() soon
    const rules::RuleTable* table_ = nullptr;  // queue thread only
    std::uint32_t seen_ = 0;                   // queue thread only
    // The generation this reader has moved on to; written by its queue
    // thread, waited on by the main thread. A line of its own, so that no
    // reader's store bounces another's line.
    alignas(64) std::atomic<std::uint32_t> acknowledged_{0};
  };

  TableHandover() = default;
  TableHandover(const TableHandover&) = delete;
  TableHandover& operator=(const TableHandover&) = delete;

  // A reader for one queue thread; `wake` makes that thread call current()
  // soon even when no packet comes (it may be called from the main thread at
  // any time). Only before the first publish(). The reader lives as long as
  // the hand-over.
  Reader& add_reader(std::function<void()> wake);

  // Makes `table` (borrowed; nullptr: no rules) the table of every reader and
  // returns once each has taken it; a reader busy with a packet takes it after
  // that packet. The table published before is then in no reader's hands.
  void publish(const rules::RuleTable* table);

 private:
  std::vector<std::unique_ptr<Reader>> readers_;  // main thread only
  // Stored before generation_, which publishes it (release); the next
  // publish() waits for every reader first, so a reader that loads a
  // generation and then the table always gets that generation's table.
  std::atomic<const rules::RuleTable*> table_{nullptr};
  alignas(64) std::atomic<std::uint32_t> generation_{0};
};

}  // namespace worker
