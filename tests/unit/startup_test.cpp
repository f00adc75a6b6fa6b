/*
 * Checks how a run of consecutive queue numbers is found and bound, with callbacks standing in for
 * the kernel. The fake records bind and close calls in order, so the tests pin down the numbers
 * tried and the release of a partly bound window as well as the result. Incoming and outgoing
 * windows share one fake, so the second search meets the numbers the first one holds.
 */
#include "worker/startup.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Binds like the kernel would, with some numbers held by another program.
struct FakeKernel {
  // Holds both the numbers a test sets beforehand and those bound through binder().
  std::set<int> taken;
  std::vector<int> bind_calls;
  std::vector<std::size_t> places;  // of each bind call
  std::vector<int> close_calls;

  auto binder() {
    // The lambda keeps a pointer to this object, so the fake must outlive the call it is passed
    // to.
    return [this](std::uint16_t n, std::size_t place) -> std::expected<int, std::string> {
      // Recorded before the outcome is known, so failed attempts appear in the list too.
      bind_calls.push_back(n);
      places.push_back(place);
      if (!taken.insert(n).second) return std::unexpected(std::string("Error binding to queue"));
      return n;
    };
  }
  auto closer() {
    return [this](int& q) {
      close_calls.push_back(q);
      // Frees the number for a later window: 1002 is closed and then bound again in the test with
      // 1001 taken.
      taken.erase(q);
    };
  }
};

TEST(QueueWindow, BindsTopNumberFirst) {
  FakeKernel k;
  auto w = worker::bind_queue_window(3, k.binder(), k.closer());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->starts, 1000);
  EXPECT_EQ(w->end, 1002);
  EXPECT_EQ(w->queue_list, (std::vector<int>{1002, 1001, 1000}));
  EXPECT_EQ(k.close_calls, std::vector<int>{});
}

// After a failure the next window starts just above the number that failed. Incoming: 1002 binds,
// 1001 fails, 1002 is closed, and 1002 to 1004 fits. Outgoing begins at 1000 again: 1002 fails,
// then 1005 binds and 1004 fails, so 1005 is closed and 1005 to 1007 fits.
TEST(QueueWindow, MovesPastATakenNumberForBothRanges) {
  FakeKernel k;
  k.taken = {1001};
  auto in = worker::bind_queue_window(3, k.binder(), k.closer());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->starts, 1002);
  EXPECT_EQ(in->end, 1004);
  auto out = worker::bind_queue_window(3, k.binder(), k.closer());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->starts, 1005);
  EXPECT_EQ(out->end, 1007);
  EXPECT_EQ(k.bind_calls, (std::vector<int>{1002, 1001, 1004, 1003, 1002,  // incoming
                                            1002, 1005, 1004, 1007, 1006, 1005}));
  EXPECT_EQ(k.close_calls, (std::vector<int>{1002, 1005}));
  // Each number's place in its attempt's window: what pairs an outgoing
  // queue with the incoming queue of the same place.
  EXPECT_EQ(std::vector<std::size_t>(k.places.begin() + 5, k.places.end()),
            (std::vector<std::size_t>{2, 2, 1, 2, 1, 0}));
  EXPECT_EQ(worker::queue_line(in->starts, in->end, out->starts, out->end),
            "QUEUE INPUT 1002 1004 OUTPUT 1005 1007\n");
}

TEST(QueueWindow, RunsOutAbove65535) {
  {
    FakeKernel k;
    // The largest window that fits: 1000 + 64536 - 1 = 65535. It leaves no number for the second
    // call.
    ASSERT_TRUE(worker::bind_queue_window(64536, k.binder(), k.closer()));
    auto out = worker::bind_queue_window(64536, k.binder(), k.closer());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Netfilter queue is full!");
  }
  // 64537 would end at 65536, one too far; the largest value would overflow if 1000 were simply
  // added to it.
  for (std::int64_t n :
       {std::int64_t{64537}, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()}) {
    FakeKernel k;
    auto w = worker::bind_queue_window(n, k.binder(), k.closer());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Netfilter queue is full!");
    EXPECT_TRUE(k.bind_calls.empty()) << "nothing is bound for a window that cannot fit";
  }
}

// From 1000 to 65535 there are 64536 numbers, room for 16 whole windows of 4000. The last attempt
// is on 64999; a seventeenth would need 68999.
TEST(QueueWindow, EveryBindingFailingWalksDisjointWindows) {
  std::vector<int> calls;
  auto w = worker::bind_queue_window(
      4000,
      [&](std::uint16_t n, std::size_t) -> std::expected<int, std::string> {
        calls.push_back(n);
        return std::unexpected(std::string("no"));
      },
      [](int&) {});
  ASSERT_FALSE(w);
  // Each attempt fails on its window's top number: 1000+4000k+3999.
  ASSERT_EQ(calls.size(), 16u);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k], 1000 + 4000 * static_cast<int>(k) + 3999);
  }
}

}  // namespace
