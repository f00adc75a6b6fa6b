// The statistics line is a contract with the controller: its fields, their
// order and the kernel's figures from /proc/net/netfilter/nfnetlink_queue.
#include "worker/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

TEST(StatsLine, CarriesEveryCountInTheAgreedOrder) {
  // Every count a value of its own, so that two fields swapped or one printed
  // for another show.
  netfilter::QueueFigures f{};
  f.received = 90;
  f.judged = 80;
  f.accepted = 40;
  f.blocked = 20;
  f.rebuilt = 10;
  f.match_errors = 3;
  f.dropped_truncated = 11;
  f.dropped_malformed = 12;
  f.dropped_other = 13;
  for (std::size_t i = 0; i < f.dropped_stream.size(); ++i) f.dropped_stream[i] = 201 + i;
  for (std::size_t i = 0; i < f.stream_events.size(); ++i) f.stream_events[i] = 301 + i;
  f.unreported = 6;
  const std::string counts =
      " received=90 judged=80 accepted=40 blocked=20 rebuilt=10 match_errors=3"
      " dropped_truncated=11 dropped_malformed=12 dropped_other=13"
      " dropped_stream_differs=201 dropped_stream_unkept=202 dropped_stream_uncomparable=203"
      " dropped_stream_before_start=204 dropped_stream_window=205 dropped_stream_paws=206"
      " dropped_stream_signature=207 dropped_stream_checksum=208 dropped_stream_no_ack=209"
      " dropped_stream_unsent_ack=210 dropped_stream_mptcp_join=211 dropped_stream_old_ack=212"
      " dropped_stream_syn_in_flow=213 dropped_stream_tombstone=214"
      " stream_evicted_embryonic=301 stream_evicted_established=302 stream_syn_untracked=303"
      " stream_tombstone_made=304 stream_store_reclaimed=305 stream_store_share_refused=306"
      " unreported=6";
  EXPECT_EQ(worker::stats_line(1001, false, f, netfilter::KernelFigures{1001, 3, 5, 7}),
            "[stats] queue=1001 dir=output" + counts +
                " kernel_waiting=3 kernel_queue_dropped=5 kernel_user_dropped=7");
  // Without the kernel's line the kernel's fields are left out, not made up.
  EXPECT_EQ(worker::stats_line(1000, true, f, std::nullopt),
            "[stats] queue=1000 dir=input" + counts);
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
