// The hand-over of filter tables to queue threads: publish() returns only once
// every reader holds the new table, idle readers take it through their wake-up,
// and a released table is in no reader's hands (run under ThreadSanitizer and
// AddressSanitizer, a late use of a released table is reported).
#include "worker/table_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace worker {

using rules::RuleTable;
namespace {

using namespace std::chrono_literals;

// A queue thread stand-in that takes tables only when woken, as an idle
// queue thread does.
class IdleReader {
 public:
  explicit IdleReader(TableHandover& h)
      : reader_(h.add_reader([this] { wake(); })), thread_([this] { run(); }) {}
  ~IdleReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // While held, a wake-up is noted but not acted on: a thread busy with a packet.
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  // The table this reader took last (nullptr before it took any).
  const RuleTable* taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (woken_ && !held_); });
      if (stop_) return;
      woken_ = false;
      taken_ = reader_.current();
    }
  }

  TableHandover::Reader& reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false, held_ = false, stop_ = false;
  const RuleTable* taken_ = nullptr;
  std::thread thread_;
};

TEST(TableHandover, PublishReturnsOnceEveryIdleReaderTookTheTable) {
  TableHandover h;
  std::vector<std::unique_ptr<IdleReader>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<IdleReader>(h));
  RuleTable a, b;
  // nullptr (no rules) is a table too; between two tables, so that a reader
  // still holding the first is told apart from one that took it.
  const RuleTable* const order[] = {&a, nullptr, &b};
  for (const RuleTable* t : order) {
    h.publish(t);
    for (const auto& r : readers) EXPECT_EQ(r->taken(), t);
  }
}

TEST(TableHandover, PublishWaitsForAReaderBusyWithAPacket) {
  TableHandover h;
  IdleReader idle(h);
  IdleReader busy(h);
  busy.hold(true);
  RuleTable t;
  auto done = std::async(std::launch::async, [&] { h.publish(&t); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(busy.taken(), nullptr);  // still on its packet, with the table it had
  busy.hold(false);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(busy.taken(), &t);
  EXPECT_EQ(idle.taken(), &t);
}

TEST(TableHandover, AReaderSeesTheTableOfTheGenerationItReports) {
  TableHandover h;
  TableHandover::Reader& r = h.add_reader({});
  EXPECT_EQ(r.current(), nullptr);
  RuleTable a;
  // The reader is not woken (no wake function): it takes the table at its
  // next current(), here from another thread while publish() waits.
  auto done = std::async(std::launch::async, [&] { h.publish(&a); });
  while (r.current() != &a) std::this_thread::yield();
  done.get();
  EXPECT_EQ(r.generation(), 1u);
  EXPECT_EQ(r.current(), &a);
}

// Readers judge "packets" back to back while the main thread publishes tables
// and marks the one before as released once publish() returns: no reader ever
// uses a table marked released, and each reader moves only forward. The tables
// stay allocated, so the check does not rest on a sanitizer catching a late
// read (under one, a freed table would be reported as well).
TEST(TableHandover, NoReaderUsesAReleasedTable) {
  TableHandover h;
  constexpr int kReaders = 4;
  constexpr std::size_t kTables = 2000;
  const auto tables = std::make_unique<RuleTable[]>(kTables);
  const auto released = std::make_unique<std::atomic<bool>[]>(kTables);
  std::vector<TableHandover::Reader*> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(&h.add_reader({}));
  std::atomic<bool> stop{false};
  std::atomic<int> late_uses{0}, backward{0};
  std::vector<std::thread> threads;
  for (TableHandover::Reader* r : readers) {
    threads.emplace_back([&, r] {
      std::uint64_t last_serial = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const RuleTable* t = r->current();
        if (t == nullptr) continue;
        if (released[static_cast<std::size_t>(t - tables.get())].load(std::memory_order_acquire)) {
          late_uses.fetch_add(1);
        }
        // Reads the table's own memory, as check() would.
        const std::uint64_t serial = t->serial();
        if (serial < last_serial || !t->blacklist(true).empty()) backward.fetch_add(1);
        last_serial = serial;
      }
    });
  }
  for (std::size_t i = 0; i < kTables; ++i) {
    h.publish(&tables[i]);
    if (i > 0) released[i - 1].store(true, std::memory_order_release);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(late_uses.load(), 0);
  EXPECT_EQ(backward.load(), 0);
}

}  // namespace
}  // namespace worker
