// What the queue handler makes of a judgement: the verdict message, the
// counts, the BLOCKED line and the log line, enforcing and in monitor mode;
// and what a packet the queue copied only in part earns. The verdict messages
// go to a recording VerdictSink in place of the queue's socket, so this is a
// test of the handler's mapping, not of the queue (the kernel tests are).
#include "worker/queue_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netfilter/verdict_batch.h"
#include "packet_builder.h"
#include "test_support.h"

namespace {

using netfilter::StreamDrop;
using packet_test::Bytes;
using packet_test::PacketBuilder;
using rules::Rule;
using rules::RuleTable;
using verdict::Judgement;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each message as text: "A7" accept 7, "D7" drop 7, "A..7" every packet up to
// 7 accepted; "R7 flags=0x19 payload=0" 7 accepted with new IPv4/TCP bytes,
// read here without the decoder.
class Record final : public netfilter::VerdictSink {
 public:
  bool one(std::uint32_t id, netfilter::Verdict v,
           std::span<const std::uint8_t> packet) noexcept override {
    if (packet.empty()) {
      messages.push_back((v == netfilter::Verdict::accept ? "A" : "D") + std::to_string(id));
      return true;
    }
    const std::size_t ip = (packet[0] & 0x0fu) * 4u;
    const std::size_t tcp = (packet[ip + 12] >> 4) * 4u;
    const std::size_t total = static_cast<std::size_t>(packet[2] << 8 | packet[3]);
    char m[64];
    std::snprintf(m, sizeof m, "R%u flags=0x%02x payload=%zu", id, packet[ip + 13],
                  total - ip - tcp);
    messages.push_back(m);
    return true;
  }
  bool up_to(std::uint32_t last_id, netfilter::Verdict v) noexcept override {
    messages.push_back((v == netfilter::Verdict::accept ? "A.." : "D..") + std::to_string(last_id));
    return true;
  }

  std::vector<std::string> messages;
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  std::string drain() const {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
};

// The writers' threads run until the process ends, as in the worker: one
// pair serves every test, which drains them.
struct Outputs {
  Pipe out, err;
  common::LineWriter blocked{out.w, 1 << 16, 1};
  common::LineWriter log{err.w, 1 << 16, 1};
  Outputs() {
    blocked.start();
    log.start();
  }
};
Outputs& outputs() {
  static Outputs* o = new Outputs;
  return *o;
}

// The table every test judges with: one incoming blacklist rule.
const std::string kRule = test_support::token("i0", "abc");
const RuleTable& rule_table() {
  static const RuleTable* t = [] {
    auto* table = new RuleTable;
    EXPECT_TRUE(table->add(kRule));
    return table;
  }();
  return *t;
}
const Rule& the_rule() {
  const Bytes abc = text("abc");
  return *rule_table().check(abc, true);
}

// The counts a test looks at, those that are not 0.
std::string counts_of(const netfilter::QueueCounters& c) {
  const netfilter::QueueFigures f = netfilter::figures_of(c);
  std::string s;
  const auto add = [&](const char* name, std::uint64_t n) {
    if (n != 0) s += std::string(s.empty() ? "" : " ") + name + "=" + std::to_string(n);
  };
  add("accepted", f.accepted);
  add("blocked", f.blocked);
  add("rebuilt", f.rebuilt);
  add("match_errors", f.match_errors);
  add("dropped_truncated", f.dropped_truncated);
  add("dropped_malformed", f.dropped_malformed);
  add("dropped_stream_window", f.dropped_stream[static_cast<std::size_t>(StreamDrop::window)]);
  add("dropped_stream_paws", f.dropped_stream[static_cast<std::size_t>(StreamDrop::paws)]);
  return s;
}

// One queue's handler with its counts, table and verdicts.
struct Queue {
  explicit Queue(bool monitor)
      : settings(with_monitor(monitor)),
        reader(tables.add_reader([this] { (void)reader_for_wake->current(); })),
        handler(true, 3, settings, counts, reader,
                worker::HandlerOutput{outputs().blocked, 0, outputs().log}) {
    reader_for_wake = &reader;
    tables.publish(&rule_table());
    (void)outputs().out.drain();
    (void)outputs().err.drain();
  }
  static worker::Settings with_monitor(bool monitor) {
    worker::Settings s;
    s.monitor = monitor;
    return s;
  }
  netfilter::NFPacket packet(const Bytes& b, std::uint32_t truncated_from = 0) {
    netfilter::NFPacket p{packet_test::make_view(b), nullptr, next_id++, &batch};
    p.truncated_from = truncated_from;
    return p;
  }
  // The messages sent since the last call, the waiting accepts included.
  std::string sent() {
    batch.flush();
    std::string s;
    for (const std::string& m : sink.messages) s += (s.empty() ? "" : ", ") + m;
    sink.messages.clear();
    return s;
  }
  // The lines each writer wrote since the last call, time stamps cut off.
  static std::string lines(const Pipe& pipe, common::LineWriter& writer) {
    writer.wait_idle();
    std::string got = pipe.drain();
    std::string out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = got.substr(start, nl - start);
      if (const std::size_t tag = line.find('['); tag != std::string::npos) line.erase(0, tag);
      out += line + "\n";
    }
    return out;
  }
  std::string blocked_lines() { return lines(outputs().out, outputs().blocked); }
  std::string log_lines() { return lines(outputs().err, outputs().log); }

  worker::Settings settings;
  netfilter::QueueCounters counts;
  worker::TableHandover tables;
  worker::TableHandover::Reader* reader_for_wake = nullptr;
  worker::TableHandover::Reader& reader;
  Record sink;
  netfilter::VerdictBatch batch{sink};
  worker::QueueHandler handler;
  std::uint32_t next_id = 7;
};

const Bytes kTcp = PacketBuilder().ipv4().tcp().payload(text("xabcx")).build();
const Bytes kTcpUrgent =
    PacketBuilder().ipv4().tcp({.flags = 0x38, .urgent = 2}).payload(text("xabcx")).build();
const Bytes kSyn = PacketBuilder().ipv4().tcp({.flags = 0x02}).build();
const Bytes kUdp = PacketBuilder().ipv4().udp().payload(text("xabcx")).build();

const std::string kMonitored = " (monitor mode: accepted unchanged)";

enum class Made : std::uint8_t {
  passed,
  rewritten,
  rule_tcp,
  rule_udp,
  match_error,
  malformed,
  truncated,
  stream_window
};

Judgement made(Made m) {
  switch (m) {
    case Made::passed:
      return Judgement::passed();
    case Made::rewritten:
      return Judgement::rewritten();
    case Made::rule_tcp:
      return Judgement::blocked(the_rule(), true);
    case Made::rule_udp:
      return Judgement::blocked(the_rule(), false);
    case Made::match_error:
      return verdict::by_failed_match(Judgement::blocked(the_rule(), true), -47);
    case Made::malformed:
      return Judgement::malformed();
    case Made::truncated:
      return verdict::judged_in_part(Judgement::passed());
    case Made::stream_window:
      return Judgement::stream_drop(StreamDrop::window);
  }
  return {};
}

struct AnswerCase {
  const char* name;
  Made judgement;
  const Bytes* packet;
  const char* enforcing;       // the verdict message when enforcing (monitor: always A7)
  const char* counts;          // the same both ways ...
  const char* monitor_counts;  // ... but for rebuilt
  bool blocked_line;
  const char* log = "";  // the log line without its stamp ("" none)
  bool log_says_monitor = false;
};

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, GivesTheVerdictCountsAndLinesOfTheJudgement) {
  const AnswerCase& c = GetParam();
  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "monitor" : "enforcing");
    Queue q(monitor);
    netfilter::NFPacket p = q.packet(*c.packet, c.judgement == Made::truncated ? 70000 : 0);
    q.handler.answer(made(c.judgement), p);
    EXPECT_EQ(q.sent(), monitor ? "A7" : c.enforcing);
    EXPECT_EQ(counts_of(q.counts), monitor ? c.monitor_counts : c.counts);
    EXPECT_EQ(q.blocked_lines(), c.blocked_line ? "BLOCKED " + kRule + "\n" : "");
    const std::string log =
        *c.log == 0 ? ""
                    : std::string(c.log) + (monitor && c.log_says_monitor ? kMonitored : "") + "\n";
    EXPECT_EQ(q.log_lines(), log);
  }
}

const char* const kTruncatedLine =
    "[handle_packets] Dropped a packet of 70000 bytes of which the queue copied only 45: keep "
    "offload packets within 64 KiB on the filtered devices (ip link set DEV gso_max_size 65536 "
    "gro_max_size 65536)";

INSTANTIATE_TEST_SUITE_P(
    Judgements, Answer,
    ::testing::Values(
        AnswerCase{"passed", Made::passed, &kTcp, "A7", "accepted=1", "accepted=1", false, ""},
        // Urgent data is cleared from what passes: new bytes, so no batched accept.
        AnswerCase{"passed_urgent", Made::passed, &kTcpUrgent, "R7 flags=0x18 payload=5",
                   "accepted=1", "accepted=1", false, ""},
        AnswerCase{"rewritten_syn", Made::rewritten, &kSyn, "R7 flags=0x02 payload=0", "accepted=1",
                   "accepted=1", false, ""},
        AnswerCase{"rule_tcp_rebuilt", Made::rule_tcp, &kTcp, "R7 flags=0x19 payload=0",
                   "blocked=1 rebuilt=1", "blocked=1", true, ""},
        // A blocked segment's urgent pointer would still act on the receiver.
        AnswerCase{"rule_tcp_urgent_rebuilt", Made::rule_tcp, &kTcpUrgent,
                   "R7 flags=0x19 payload=0", "blocked=1 rebuilt=1", "blocked=1", true, ""},
        AnswerCase{"rule_udp_dropped", Made::rule_udp, &kUdp, "D7", "blocked=1", "blocked=1", true,
                   ""},
        AnswerCase{"match_error", Made::match_error, &kTcp, "R7 flags=0x19 payload=0",
                   "blocked=1 rebuilt=1 match_errors=1", "blocked=1 match_errors=1", true,
                   "[handle_packets] Blocked a packet because the match of rule 'i0616263' failed "
                   "(PCRE2 error -47: match limit exceeded); 0 more since the last such line"},
        AnswerCase{"malformed", Made::malformed, &kTcp, "D7", "dropped_malformed=1",
                   "dropped_malformed=1", false, ""},
        AnswerCase{"truncated", Made::truncated, &kTcp, "D7", "dropped_truncated=1",
                   "dropped_truncated=1", false, kTruncatedLine, true},
        AnswerCase{"stream_window", Made::stream_window, &kTcp, "D7", "dropped_stream_window=1",
                   "dropped_stream_window=1", false,
                   "[handle_packets] Stream mode dropped a TCP segment: it begins past the "
                   "receiver's window (dropped_stream_window)",
                   true}),
    test_support::CaseName());

// A packet judged on the prefix the queue copied: a pass becomes a drop, a
// verdict that replaces or drops it stands.
struct PrefixCase {
  const char* name;
  Bytes packet;
  std::uint32_t truncated_from;
  const char* sent;
  const char* counts;
};

class Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Prefix, DropsWhatTheCopyMayHaveHidden) {
  const PrefixCase& c = GetParam();
  Queue q(false);
  netfilter::NFPacket p = q.packet(c.packet, c.truncated_from);
  q.handler.handle(p);
  EXPECT_EQ(q.sent(), c.sent);
  EXPECT_EQ(counts_of(q.counts), c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, Prefix,
    ::testing::Values(PrefixCase{"whole_and_passing",
                                 PacketBuilder().ipv4().tcp().payload(text("zzz")).build(), 0, "A7",
                                 "accepted=1"},
                      PrefixCase{"cut_and_passing",
                                 PacketBuilder().ipv4().tcp().payload(text("zzz")).build(), 70000,
                                 "D7", "dropped_truncated=1"},
                      PrefixCase{"cut_and_blocked", kTcp, 70000, "R7 flags=0x19 payload=0",
                                 "blocked=1 rebuilt=1"},
                      PrefixCase{"cut_and_blocked_udp", kUdp, 70000, "D7", "blocked=1"},
                      // Broken below the transport header (an IHL of 4): with the rest
                      // of it unseen, cut short rather than malformed.
                      PrefixCase{"whole_and_malformed", packet_test::with_byte(kUdp, 0, 0x44), 0,
                                 "D7", "dropped_malformed=1"},
                      PrefixCase{"cut_and_malformed", packet_test::with_byte(kUdp, 0, 0x44), 70000,
                                 "D7", "dropped_truncated=1"}),
    test_support::CaseName());

TEST(QueueHandler, HandlesEachPacketByItsJudgementUnderTheTableInForce) {
  Queue q(false);
  netfilter::NFPacket blocked = q.packet(kTcp);
  netfilter::NFPacket passing = q.packet(PacketBuilder().ipv4().udp().payload(text("z")).build());
  netfilter::NFPacket also_passing = q.packet(kSyn);
  q.handler.handle(blocked);
  q.handler.handle(passing);
  q.handler.handle(also_passing);
  // The two accepts after the rebuilt segment go out as one message.
  EXPECT_EQ(q.sent(), "R7 flags=0x19 payload=0, A..9");
  EXPECT_EQ(netfilter::figures_of(q.counts).judged, 3u);
  EXPECT_EQ(counts_of(q.counts), "accepted=2 blocked=1 rebuilt=1");
  EXPECT_EQ(q.blocked_lines(), "BLOCKED " + kRule + "\n");
}

TEST(QueueHandler, SaysEachCauseAtMostOnceASecond) {
  Queue q(false);
  for (const StreamDrop why : {StreamDrop::window, StreamDrop::paws, StreamDrop::window}) {
    netfilter::NFPacket p = q.packet(kTcp);
    q.handler.answer(Judgement::stream_drop(why), p);
  }
  netfilter::NFPacket p = q.packet(kTcp, 70000);
  q.handler.answer(verdict::judged_in_part(Judgement::passed()), p);
  EXPECT_EQ(q.sent(), "D7, D8, D9, D10");
  EXPECT_EQ(counts_of(q.counts),
            "dropped_truncated=1 dropped_stream_window=2 dropped_stream_paws=1");
  // One line for the stream's causes, one for the cut packet.
  EXPECT_EQ(q.log_lines(),
            "[handle_packets] Stream mode dropped a TCP segment: it begins past the receiver's "
            "window (dropped_stream_window)\n" +
                std::string(kTruncatedLine) + "\n");
}

}  // namespace
