// Registry keys: uniqueness when clock readings collide, and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/registry.h"
#include "test_support.h"

namespace netfilter {
namespace {

// `theTable` outlives each test, so the fixture records every key it adds and removes them all
// afterwards. `channels_` and `keys_` grow together: index i in both belongs to the i-th add().
class RegistryTest : public testing::Test {
 protected:
  // Runs while `channels_` still exists, which matters because removal closes the channel an entry
  // points to. Keys a test has already removed are harmless here.
  void TearDown() override {
    for (const std::uint32_t key : keys_) unregister_queue(key);
    EXPECT_TRUE(theTable.empty());
  }

  // Registers a fresh channel with the given clock reading.
  std::uint32_t add(std::uint32_t reading) {
    // Held by unique_ptr so that the address given to the registry stays valid when the vector
    // grows.
    channels_.push_back(std::make_unique<common::Chan<NFPacket>>());
    const std::uint32_t key =
        register_queue(reading, {channels_.back().get(), &verdict_mu_, &counters_});
    keys_.push_back(key);
    return key;
  }

  // Returns nullptr for a key that is not registered, so tests can compare presence and identity
  // in one step.
  common::Chan<NFPacket>* channel_of(std::uint32_t key) {
    const std::optional<queue_entry> entry = lookup_queue(key);
    return entry ? entry->packets : nullptr;
  }

  std::mutex verdict_mu_;
  QueueCounters counters_;
  std::vector<std::unique_ptr<common::Chan<NFPacket>>> channels_;
  std::vector<std::uint32_t> keys_;
};

struct KeyCase {
  std::string name;
  std::vector<std::uint32_t> taken;  // registered first, each with its own value as reading
  std::uint32_t reading;
  std::uint32_t expected;
};

// Uses WithParamInterface because RegistryTest already derives from testing::Test; TestWithParam
// would add a second Test base.
class RegistryKeyTest : public RegistryTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(RegistryKeyTest, NewKeyIsTheFirstFreeFromTheReading) {
  const KeyCase& c = GetParam();
  // Stops the case if the setup did not land on the keys it names, since `expected` would then
  // mean nothing.
  for (const std::uint32_t t : c.taken) ASSERT_EQ(add(t), t);

  const std::uint32_t key = add(c.reading);
  EXPECT_EQ(key, c.expected);
  EXPECT_EQ(channel_of(key), channels_.back().get());
  // The earlier entries still lead to their own channels.
  for (std::size_t i = 0; i < c.taken.size(); ++i) {
    EXPECT_EQ(channel_of(c.taken[i]), channels_[i].get()) << "key " << c.taken[i];
  }
  EXPECT_EQ(theTable.size(), c.taken.size() + 1);
}

// With 5, 6 and 7 taken, reading 5 moves on to 8; with 5 and 7 taken it stops at 6. Above
// 0xffffffff the 32-bit key wraps to 0, an ordinary key that may itself be taken, which leads to
// 1.
INSTANTIATE_TEST_SUITE_P(
    Keys, RegistryKeyTest,
    testing::Values(KeyCase{"free_reading_is_kept", {}, 5, 5},
                    KeyCase{"zero_is_ordinary", {}, 0, 0},
                    KeyCase{"same_reading_moves_on", {5}, 5, 6},
                    KeyCase{"moves_past_a_run", {5, 6, 7}, 5, 8},
                    KeyCase{"stops_at_the_first_gap", {5, 7}, 5, 6},
                    KeyCase{"wraps_past_the_top", {0xffffffff}, 0xffffffff, 0},
                    KeyCase{"wraps_then_moves_on", {0xffffffff, 0}, 0xffffffff, 1}),
    test_support::case_name{});

TEST_F(RegistryTest, RemovalClosesAndRemovesOnlyItsOwnEntry) {
  const std::uint32_t a = add(0);
  const std::uint32_t b = add(0);
  ASSERT_NE(a, b);

  unregister_queue(a);
  EXPECT_EQ(channel_of(a), nullptr);
  EXPECT_EQ(channel_of(b), channels_[1].get());
  std::optional<NFPacket> out;
  EXPECT_FALSE(channels_[0]->recv(out)) << "a removed queue's channel is closed";

  unregister_queue(a);  // already gone: touches nothing else
  EXPECT_EQ(channel_of(b), channels_[1].get());
}

// Lookups race registrations and removals of other keys (run under TSan).
TEST_F(RegistryTest, LookupsRunBesideWriters) {
  // Holds key 1000 throughout, so each registration below with the same reading has to move on to
  // another key.
  const std::uint32_t stable = add(1000);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (channel_of(stable) != channels_[0].get()) ++misses;
      }
    });
  }
  common::Chan<NFPacket> other;
  for (int i = 0; i < 2000; ++i) {
    // Bypasses add() on purpose: its push_back would change `channels_` while the readers use
    // `channels_[0]`. Each key is removed at once, so TearDown has no need to know it.
    unregister_queue(register_queue(1000, {&other, &verdict_mu_, &counters_}));
  }
  done = true;
  // Joining first makes the count of misses final before it is checked.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace netfilter
