// Which verdict messages a sequence of judgements becomes: runs of plain
// accepts as one message, every other verdict on its own and in order, and
// what a message that cannot be sent does to the run.
#include "netfilter/verdict_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace netfilter {
namespace {

// Writes each message as text: "A5" accept 5, "D5" drop 5, "R5" 5 accepted
// with new bytes, "A..9" every queued packet up to 9 accepted. Sends listed in
// `fail` (counted from 0) fail.
class Record final : public VerdictSink {
 public:
  bool one(std::uint32_t id, Verdict v, std::span<const std::uint8_t> packet) noexcept override {
    const char* kind = !packet.empty() ? "R" : v == Verdict::accept ? "A" : "D";
    return sent(kind + std::to_string(id));
  }
  bool up_to(std::uint32_t last_id, Verdict v) noexcept override {
    return sent((v == Verdict::accept ? "A.." : "D..") + std::to_string(last_id));
  }
  bool sent(std::string message) {
    const bool ok = !fail.contains(calls++);
    messages.push_back(ok ? message : "!" + message);
    return ok;
  }

  std::vector<std::string> messages;
  std::set<int> fail;
  int calls = 0;
};

// One step of a queue thread: a judgement of packet `id`, or the end of a read
// (the socket has nothing more, or the read's messages are all handled).
struct Step {
  char what;  // 'a' accept, 'd' drop, 'r' accept with new bytes, '|' end of a read
  std::uint32_t id = 0;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::set<int> fail;
  std::vector<std::string> messages;
};

class Batching : public testing::TestWithParam<Case> {};

TEST_P(Batching, GivesTheseMessages) {
  const Case& c = GetParam();
  Record sink;
  sink.fail = c.fail;
  VerdictBatch batch(sink);
  const std::uint8_t bytes[4] = {0x45, 0, 0, 4};
  for (const Step& s : c.steps) {
    switch (s.what) {
      case 'a':
        batch.accept(s.id);
        break;
      case 'd':
        batch.give(s.id, Verdict::drop);
        break;
      case 'r':
        batch.give(s.id, Verdict::accept, bytes);
        break;
      default:
        batch.flush();
    }
  }
  EXPECT_EQ(sink.messages, c.messages);
}

const Step kEnd{'|'};

INSTANTIATE_TEST_SUITE_P(
    Sequences, Batching,
    testing::Values(
        // A lone packet goes out as soon as its read is done, as a plain verdict.
        Case{"lone_accept", {{'a', 7}, kEnd}, {}, {"A7"}},
        Case{"lone_drop_needs_no_end", {{'d', 7}}, {}, {"D7"}},
        Case{"nothing_waiting_sends_nothing", {kEnd, kEnd}, {}, {}},
        Case{"run_of_accepts", {{'a', 1}, {'a', 2}, {'a', 3}, kEnd}, {}, {"A..3"}},
        Case{"one_run_per_read",
             {{'a', 1}, {'a', 2}, kEnd, {'a', 3}, kEnd, {'a', 4}, {'a', 5}, kEnd},
             {},
             {"A..2", "A3", "A..5"}},
        // A drop in the middle of a run: the accepts before it go first, and
        // no batch message ever reaches past a packet that is not accepted
        // before that packet's own verdict is in.
        Case{"drop_inside_a_run",
             {{'a', 1}, {'a', 2}, {'d', 3}, {'a', 4}, {'a', 5}, kEnd},
             {},
             {"A..2", "D3", "A..5"}},
        Case{"rebuilt_keeps_its_place",
             {{'a', 1}, {'r', 2}, {'a', 3}, kEnd},
             {},
             {"A1", "R2", "A3"}},
        Case{"drops_back_to_back", {{'d', 1}, {'d', 2}, {'a', 3}, kEnd}, {}, {"D1", "D2", "A3"}},
        // Ids wrap: the run still closes on its last packet.
        Case{"ids_wrap",
             {{'a', 0xfffffffeu}, {'a', 0xffffffffu}, {'a', 0}, {'a', 1}, kEnd},
             {},
             {"A..1"}},
        // An id out of order closes the run before it.
        Case{"id_out_of_order", {{'a', 5}, {'a', 3}, kEnd}, {}, {"A5", "A3"}},
        // A run that could not be sent waits and goes out with the next one.
        Case{"failed_run_is_sent_again",
             {{'a', 1}, {'a', 2}, kEnd, {'a', 3}, kEnd},
             {0},
             {"!A..2", "A..3"}},
        // A drop that could not be sent leaves its packet queued: no batch may
        // reach past it again, so every later verdict goes out on its own.
        Case{"failed_drop_stops_batching",
             {{'a', 1}, {'d', 2}, {'a', 3}, {'a', 4}, kEnd, {'a', 5}, kEnd},
             {1},
             {"A1", "!D2", "A3", "A4", "A5"}},
        Case{"failed_rebuild_stops_batching",
             {{'r', 1}, {'a', 2}, {'a', 3}, kEnd},
             {0},
             {"!R1", "A2", "A3"}},
        // The run before a failed drop was not sent either: it still goes
        // out, and it ends below the dropped packet.
        Case{"failed_run_then_failed_drop",
             {{'a', 1}, {'a', 2}, {'d', 3}, {'a', 4}, kEnd},
             {0, 1},
             {"!A..2", "!D3", "A..2", "A4"}}),
    test_support::CaseName{});

// Stopping keeps what waits: the run still goes out, ahead of the next
// verdict, which then goes out on its own.
TEST(Batching, StoppingSendsTheWaitingRunBeforeTheNextVerdict) {
  Record sink;
  VerdictBatch batch(sink);
  batch.accept(1);
  batch.accept(2);
  EXPECT_EQ(batch.stopped_because(), nullptr);
  batch.stop_batching("first cause");
  batch.stop_batching("second cause");
  EXPECT_FALSE(batch.batching());
  EXPECT_STREQ(batch.stopped_because(), "first cause");
  batch.accept(3);
  batch.accept(4);
  batch.flush();
  EXPECT_EQ(batch.waiting(), 0u);
  EXPECT_EQ(sink.messages, (std::vector<std::string>{"A..2", "A3", "A4"}));
}

}  // namespace
}  // namespace netfilter
