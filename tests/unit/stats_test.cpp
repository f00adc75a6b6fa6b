// The statistics line is a contract with the controller: its fields, their
// order and the kernel's figures from /proc/net/netfilter/nfnetlink_queue.
#include "worker/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

TEST(StatsLine, CarriesEveryCountInTheAgreedOrder) {
  netfilter::QueueFigures f{9, 8, 4, 2, 1, 1, 1, 0, {}, {}, 1, 6};
  // One dropped_stream_<cause> field per cause, in their order, after the
  // others; then one stream_<event> field per event of the flow table; then
  // the BLOCKED lines that could not be written.
  std::string stream;
  for (std::size_t i = 0; i < netfilter::kStreamDropCauses; ++i) {
    f.dropped_stream[i] = i + 1;
    stream += " dropped_stream_" + std::string(netfilter::kStreamDrops[i].name) + "=" +
              std::to_string(i + 1);
  }
  for (std::size_t i = 0; i < netfilter::kStreamEvents; ++i) {
    f.stream_events[i] = 100 + i;
    stream +=
        " stream_" + std::string(netfilter::kStreamEventNames[i]) + "=" + std::to_string(100 + i);
  }
  const std::string own =
      "received=9 judged=8 accepted=4 blocked=2 rebuilt=1 match_errors=1 dropped_truncated=1 "
      "dropped_malformed=1 dropped_other=0";
  EXPECT_EQ(nfqueue::stats_line(1001, false, f, netfilter::KernelFigures{1001, 3, 5, 7}),
            "[stats] queue=1001 dir=output " + own + stream + " unreported=6" +
                " kernel_waiting=3 kernel_queue_dropped=5 kernel_user_dropped=7");
  // Without the kernel's line the kernel's fields are left out, not made up.
  EXPECT_EQ(nfqueue::stats_line(1000, true, f, std::nullopt),
            "[stats] queue=1000 dir=input " + own + stream + " unreported=6");
}

TEST(KernelFigures, ParsesTheProcFileAndSkipsWhatItCannotRead) {
  // queue, port id, waiting, copy mode, copy range, queue_dropped,
  // user_dropped, id sequence, 1
  const std::string text =
      " 1000  11208     3 2 65531     4     5    812 1\n"
      "garbage line\n"
      "70000  11208     0 2 65531     0     0      0 1\n"  // no such queue number
      " 1001  11209     0 2 65531     0     9    977 1";   // no final newline
  const auto all = netfilter::parse_kernel_figures(text);
  ASSERT_EQ(all.size(), 2u);
  const auto q1000 = netfilter::find_queue(all, 1000);
  ASSERT_TRUE(q1000.has_value());
  EXPECT_EQ(std::tuple(q1000->waiting, q1000->queue_dropped, q1000->user_dropped),
            std::tuple(3u, 4u, 5u));
  EXPECT_EQ(netfilter::find_queue(all, 1001)->user_dropped, 9u);
  EXPECT_FALSE(netfilter::find_queue(all, 1002).has_value());
}

}  // namespace
