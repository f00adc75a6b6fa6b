// The CPU list of --pin-cpus and which CPU each queue's thread gets.
#include "worker/placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using worker::CpuPinning;

TEST(CpuList, ParsesNumbersAndRangesInTheOrderGiven) {
  struct Case {
    std::string text;
    std::vector<int> cpus;  // empty with `all`
    bool all;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"3", {3}, false, ""},
      {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}, false, ""},
      {"5,1", {5, 1}, false, ""},  // order kept: queue 0 on CPU 5
      {"2-2,2", {2, 2}, false, ""},
      {"all", {}, true, ""},
      {"1023", {1023}, false, ""},
      {"", {}, false, "the CPU list is empty"},
      {"1024", {}, false, "CPU 1024 is above the highest CPU number (1023)"},
      {"1000-1024", {}, false, "CPU 1024 is above the highest CPU number (1023)"},
      {"0,", {}, false, "\"\" is not a CPU number or range"},
      {",0", {}, false, "\"\" is not a CPU number or range"},
      {"3-1", {}, false, "the range \"3-1\" counts downward"},
      {"1-", {}, false, "\"1-\" is not a CPU number or range"},
      {"-1", {}, false, "\"-1\" is not a CPU number or range"},
      {"+1", {}, false, "\"+1\" is not a CPU number or range"},
      {"0x1", {}, false, "\"0x1\" is not a CPU number or range"},
      {"1 ", {}, false, "\"1 \" is not a CPU number or range"},
      {"1-2-3", {}, false, "\"1-2-3\" is not a CPU number or range"},
      {"ALL", {}, false, "\"ALL\" is not a CPU number or range"},
      {"99999999999", {}, false, "\"99999999999\" is not a CPU number or range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = worker::parse_cpu_list(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->cpus, c.cpus);
      EXPECT_EQ(got->all, c.all);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(CpuList, PinsOnlyToCpusTheProcessMayUse) {
  const std::vector<int> allowed = {0, 1, 2, 3, 8};
  EXPECT_EQ(worker::pinned_cpus(CpuPinning{true, {}}, allowed), allowed);
  EXPECT_EQ(worker::pinned_cpus(CpuPinning{false, {8, 0}}, allowed), (std::vector<int>{8, 0}));
  const auto outside = worker::pinned_cpus(CpuPinning{false, {1, 4}}, allowed);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "CPU 4 is not one this process may run on (0-3,8)");
  EXPECT_FALSE(worker::pinned_cpus(CpuPinning{true, {}}, {}));
  EXPECT_EQ(worker::cpu_list_text(std::vector<int>{0, 2, 3, 4, 7, 9, 10}), "0,2-4,7,9-10");
}

// Queues are counted in the order of the queue line, incoming first; the
// list is taken round.
TEST(CpuList, MapsQueuesRoundTheList) {
  struct Case {
    std::vector<int> cpus;
    int per_direction;
    std::vector<int> want;  // incoming 0..N-1, then outgoing 0..N-1
  };
  const std::vector<Case> cases = {
      // As many CPUs as queues per direction: a flow's pair shares a CPU.
      {{4, 5}, 2, {4, 5, 4, 5}},
      // Twice as many: every queue a CPU of its own.
      {{0, 1, 2, 3}, 2, {0, 1, 2, 3}},
      // Fewer: taken round.
      {{7}, 3, {7, 7, 7, 7, 7, 7}},
      {{0, 1, 2}, 2, {0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (int i = 0; i < 2 * c.per_direction; ++i) {
      got.push_back(worker::cpu_of_queue(c.cpus, static_cast<std::size_t>(i)));
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
