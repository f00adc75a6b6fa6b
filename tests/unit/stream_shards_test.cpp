// Queue threads that share the process's flow shards: a flow's segments are
// judged joined whichever thread each reaches, and threads judging at once
// keep to their shard's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "packet_builder.h"
#include "stream/stream_judge.h"

namespace {

using rules::RuleTable;
using stream::StreamShard;

using verdict::Decision;
using packet_test::Bytes;

std::unique_ptr<RuleTable> flag_rule() {
  auto table = std::make_unique<RuleTable>(/*for_streams=*/true);
  EXPECT_TRUE(table->add("i0" + common::hex_encode("FLAG")));
  return table;
}

Bytes segment(std::uint16_t src_port, std::uint32_t seq, const std::string& text) {
  return packet_test::PacketBuilder()
      .ipv4()
      .tcp({.src_port = src_port, .dst_port = 80, .seq = seq})
      .payload(Bytes(text.begin(), text.end()))
      .build();
}

Decision judge(stream::StreamJudge& j, const RuleTable& table, std::uint16_t port,
               std::uint32_t seq, const std::string& text) {
  packet::PacketView view = packet_test::make_view(segment(port, seq, text));
  return j.judge(view, &table, true, 0).decision;
}

TEST(StreamShards, SegmentsAlternatingBetweenThreadsAreJudgedJoined) {
  const auto table = flag_rule();
  stream::StreamShards shards(8, stream::StreamLimits{64, 64, 256});
  stream::StreamJudge a(shards), b(shards);
  for (std::uint16_t port = 1000; port < 1064; ++port) {
    SCOPED_TRACE(port);
    EXPECT_EQ(judge(a, *table, port, 1, "xF"), Decision::accept);
    EXPECT_EQ(judge(b, *table, port, 3, "L"), Decision::accept);
    EXPECT_EQ(judge(a, *table, port, 4, "AGx"), Decision::rebuild);
    // Out of order across the two: the hole's filler reaches the other one.
    EXPECT_EQ(judge(b, *table, port, 100, "AGx"), Decision::accept);
    EXPECT_EQ(judge(a, *table, port, 4, std::string(94, '.') + "FL"), Decision::rebuild);
  }
}

// A connection's two directions share a shard, so that what the receiver
// says reaches the flow whichever thread judges each side.
TEST(StreamShards, BothDirectionsOfAConnectionShareAShard) {
  stream::StreamShards shards(8, stream::StreamLimits{16, 1, 8});
  std::vector<bool> used(8);
  for (std::uint16_t port = 1000; port < 1064; ++port) {
    stream::FlowKey k;
    k.src = {198, 18, 0, static_cast<std::uint8_t>(port)};
    k.dst = {198, 18, 0, 2};
    k.src_port = port;
    k.dst_port = 80;
    k.family = 4;
    const stream::FlowKey r{k.dst, k.src, k.dst_port, k.src_port, k.family, k.path};
    StreamShard* const s = &shards.shard_of(k);
    EXPECT_EQ(s, &shards.shard_of(r)) << port;
    for (std::size_t i = 0; i < 8; ++i) used[i] = used[i] || s == &shards[i];
  }
  EXPECT_EQ(std::count(used.begin(), used.end(), true), 8) << "and connections spread";
}

// Two threads judge flows of their own and one flow whose segments they take
// in turns, all at once (ThreadSanitizer checks the locking).
TEST(StreamShards, ThreadsJudgeAtOnce) {
  const auto table = flag_rule();
  stream::StreamShards shards(4, stream::StreamLimits{512, 4, 256});
  const std::vector<std::string> shared = {"F", "L", "A", "G"};
  std::atomic<std::size_t> turn{0};
  std::vector<std::string> got(2);
  const auto run = [&](int me) {
    stream::StreamJudge j(shards);
    for (std::uint16_t k = 0; k < 200; ++k) {
      const auto port = static_cast<std::uint16_t>(2000 + me * 1000 + k);
      EXPECT_EQ(judge(j, *table, port, 1, "xFL"), Decision::accept);
      EXPECT_EQ(judge(j, *table, port, 4, "AGx"), Decision::rebuild);
      const std::size_t t = turn.load(std::memory_order_acquire);
      if (t < shared.size() && t % 2 == static_cast<std::size_t>(me)) {
        const Decision d = judge(j, *table, 9, static_cast<std::uint32_t>(1 + t), shared[t]);
        got[static_cast<std::size_t>(me)] += d == Decision::rebuild ? 'r' : 'a';
        turn.store(t + 1, std::memory_order_release);
      }
    }
    while (turn.load(std::memory_order_acquire) < shared.size()) {
      const std::size_t t = turn.load(std::memory_order_acquire);
      if (t % 2 != static_cast<std::size_t>(me)) continue;
      const Decision d = judge(j, *table, 9, static_cast<std::uint32_t>(1 + t), shared[t]);
      got[static_cast<std::size_t>(me)] += d == Decision::rebuild ? 'r' : 'a';
      turn.store(t + 1, std::memory_order_release);
    }
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(got[0], "aa");  // F, A
  EXPECT_EQ(got[1], "ar");  // L, G: FLAG across four segments on two threads
}

}  // namespace
