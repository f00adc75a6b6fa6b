#include "common/chan.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Spins until the receiver has registered, without relying on timing: a
// try_send only succeeds once somebody waits.
template <class T>
void offer_until_taken(common::Chan<T>& ch, T value) {
  while (!ch.try_send(value)) std::this_thread::yield();
}

template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(Chan, OfferWithoutWaitingTakerFailsAndKeepsTheValue) {
  common::Chan<std::unique_ptr<int>> ch;
  auto value = std::make_unique<int>(7);
  EXPECT_FALSE(ch.try_send(value));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
}

TEST(Chan, OfferReachesAWaitingTaker) {
  common::Chan<std::unique_ptr<int>> ch;
  std::optional<std::unique_ptr<int>> got;
  std::thread taker([&] { EXPECT_TRUE(ch.recv(got)); });
  offer_until_taken(ch, std::make_unique<int>(42));
  taker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
}

TEST(Chan, SendWaitsForTheTaker) {
  common::Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(5));
    sent = true;
  });
  wait_until([&] { return ch.senders_waiting() == 1; });
  EXPECT_FALSE(sent.load());  // still queued: nobody has taken it yet
  std::optional<int> got;
  EXPECT_TRUE(ch.recv(got));
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(got, 5);
}

TEST(Chan, SelectTakesWhicheverComes) {
  common::Chan<int> packets;
  common::Chan<std::string> tables;
  std::optional<int> p;
  std::optional<std::string> t;

  std::thread table_sender([&] { EXPECT_TRUE(tables.send("rules")); });
  EXPECT_EQ(common::select(packets, p, tables, t), 1);
  EXPECT_EQ(t, "rules");
  EXPECT_FALSE(p.has_value());
  table_sender.join();

  std::thread packet_offer([&] { offer_until_taken(packets, 9); });
  EXPECT_EQ(common::select(packets, p, tables, t), 0);
  EXPECT_EQ(p, 9);
  EXPECT_FALSE(t.has_value());
  packet_offer.join();
}

TEST(Chan, BothReadyAreTakenWithEqualChance) {
  common::Chan<int> a;
  common::Chan<int> b;
  int counts[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    std::thread sa([&] { a.send(1); });
    std::thread sb([&] { b.send(2); });
    // Wait until both senders are pending, then take one and drain the other.
    wait_until([&] { return a.senders_waiting() == 1 && b.senders_waiting() == 1; });
    std::optional<int> va, vb;
    const int first = common::select(a, va, b, vb);
    ++counts[first];
    std::optional<int> rest;
    (first == 0 ? b : a).recv(rest);
    sa.join();
    sb.join();
  }
  EXPECT_GT(counts[0], 40);
  EXPECT_GT(counts[1], 40);
}

TEST(Chan, CloseWakesAWaitingTakerAndFailsSenders) {
  common::Chan<int> packets;
  common::Chan<int> tables;
  std::optional<int> p, t;
  int index = -1;
  std::thread taker([&] { index = common::select(packets, p, tables, t); });
  wait_until([&] { return packets.receiver_waiting(); });
  packets.close();
  taker.join();
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(p.has_value());

  int v = 1;
  EXPECT_FALSE(packets.try_send(v));
  EXPECT_FALSE(packets.send(2));
  std::optional<int> got;
  EXPECT_FALSE(packets.recv(got));
}

TEST(Chan, CloseReleasesAPendingSender) {
  common::Chan<int> ch;
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.send(3) ? 1 : 0; });
  wait_until([&] { return ch.senders_waiting() == 1; });
  ch.close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
}

// A spinner whose yield hands its CPU to another runnable thread stops
// spinning: the next waits park at once instead of giving the CPU away for a
// time slice again. Setting the spin arms it anew.
TEST(Chan, SpinStopsAfterAYieldLostToABusyThread) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(cpu), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::atomic<bool> stop{false};
  std::thread busy([&] {  // shares the one CPU: it inherits the affinity
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  common::set_spin_before_park(50us);
  int calls = 0;
  const auto never = [&] {
    ++calls;
    return false;
  };
  for (int i = 0; i < 200 && common::detail::spin_resumes_at_ns.load() == 0; ++i) {
    common::detail::spin_until(never, 50us);
  }
  const bool lost = common::detail::spin_resumes_at_ns.load() != 0;
  calls = 0;
  common::detail::spin_until(never, 50us);
  const int calls_while_off = calls;
  stop = true;
  busy.join();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  common::set_spin_before_park(50us);
  calls = 0;
  common::detail::spin_until(never, 50us);
  const int calls_rearmed = calls;
  common::set_spin_before_park(0us);

  ASSERT_TRUE(lost) << "no yield went to the busy thread on the same CPU";
  EXPECT_EQ(calls_while_off, 1);  // looked once, then parked
  EXPECT_GE(calls_rearmed, 2);    // spun: looked before and after a yield
}

// The timed offer: taken by a receiver that comes within the bound, in either
// of its phases (spinning, parked); kept by its caller when the bound passes or
// the channel closes meanwhile.
TEST(Chan, TimedOfferIsTakenByAReceiverThatComesInTime) {
  for (const auto spin : {0us, 50us}) {
    common::set_spin_before_park(spin);
    for (const auto delay : {0us, 200us}) {  // inside a spin, and after it parked
      SCOPED_TRACE(testing::Message()
                   << "spin " << spin.count() << " us, delay " << delay.count() << " us");
      common::Chan<std::unique_ptr<int>> ch;
      std::optional<std::unique_ptr<int>> got;
      std::thread taker([&] {
        wait_until([&] { return ch.senders_waiting() == 1; });
        std::this_thread::sleep_for(delay);
        EXPECT_TRUE(ch.recv(got));
      });
      auto value = std::make_unique<int>(11);
      EXPECT_TRUE(ch.try_send_for(value, 10s));
      taker.join();
      EXPECT_EQ(value, nullptr);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(**got, 11);
    }
  }
  common::set_spin_before_park(0us);
}

TEST(Chan, TimedOfferTimesOutWithTheValueStillTheCallers) {
  common::Chan<std::unique_ptr<int>> ch;
  auto value = std::make_unique<int>(12);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.try_send_for(value, 2ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 12);
  EXPECT_EQ(ch.senders_waiting(), 0u);  // a later receiver finds nothing stale
  std::thread late([&] { offer_until_taken(ch, std::make_unique<int>(13)); });
  std::optional<std::unique_ptr<int>> got;
  EXPECT_TRUE(ch.recv(got));
  late.join();
  EXPECT_EQ(**got, 13);
}

TEST(Chan, TimedOfferFailsWhenTheChannelClosesWhileItWaits) {
  common::Chan<std::unique_ptr<int>> ch;
  auto value = std::make_unique<int>(14);
  std::thread closer([&] {
    wait_until([&] { return ch.senders_waiting() == 1; });
    ch.close();
  });
  EXPECT_FALSE(ch.try_send_for(value, 10s));
  closer.join();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 14);
}

// A receive thread offering as fast as it can while a main thread hands over
// tables: every value is either taken exactly once or kept by its sender.
TEST(Chan, StressEveryValueHasOneOwner) {
  common::Chan<std::unique_ptr<int>> packets;
  common::Chan<int> tables;
  constexpr int kOffers = 20000;
  constexpr int kTables = 200;
  std::atomic<int> dropped{0};

  std::thread receiver([&] {
    for (int i = 0; i < kOffers; ++i) {
      auto v = std::make_unique<int>(i);
      // Every other offer waits a moment, so values also pass through the
      // pending queue while the taker is away with a table.
      const bool taken = i % 2 == 0 ? packets.try_send(v) : packets.try_send_for(v, 5us);
      if (!taken) {
        EXPECT_NE(v, nullptr);
        ++dropped;
      }
    }
  });
  std::thread main_thread([&] {
    for (int i = 0; i < kTables; ++i) EXPECT_TRUE(tables.send(i));
    receiver.join();
    packets.close();  // ends the handler loop below
  });
  int taken = 0;
  int tables_taken = 0;
  std::optional<std::unique_ptr<int>> p;
  std::optional<int> t;
  for (;;) {
    const int index = common::select(packets, p, tables, t);
    if (index == 1) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(*t, tables_taken);  // in order, none lost
      ++tables_taken;
    } else if (p) {
      ++taken;
    } else {
      break;
    }
  }
  main_thread.join();
  EXPECT_EQ(taken + dropped.load(), kOffers);
  EXPECT_EQ(tables_taken, kTables);
}

}  // namespace
