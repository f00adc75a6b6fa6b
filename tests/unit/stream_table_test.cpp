#include "stream/stream_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "stream_model.h"

namespace {

using stream::kStreamAheadBytes;
using stream::kStreamWindowBytes;
using stream::StreamTable;
using stream::StreamVerdict;
using stream::TcpSegment;
using stream_test::Bytes;

// The sequence number of the stream's first payload byte, offset 0 for both the steps and the
// Receiver. A SYN therefore sits at 999.
constexpr std::uint32_t kIsn = 1000;
constexpr std::string_view kNeedle = "FLAG{x}";
// The FIN and data flags include ACK (0x01 and 0x08 with 0x10); the reset and the SYN are bare.
constexpr std::uint8_t kFin = 0x11, kRst = 0x04, kSyn = 0x02, kData = 0x18;

stream::FlowKey key(std::uint16_t src_port = 40000) { return stream_test::ipv4_flow(src_port); }

TcpSegment seg(const stream::FlowKey& k, std::uint32_t seq, std::uint8_t flags,
               std::span<const std::uint8_t> payload) {
  TcpSegment s;
  s.key = k;
  s.seq = seq;
  s.flags = flags;
  s.payload = payload;
  return s;
}

struct Step {
  std::uint32_t at;  // offset of the first payload byte from kIsn
  std::string text;
  std::uint8_t flags = kData;
  // A point in time, not a delay since the previous step.
  std::int64_t now_ns = 0;
  // Steps on another port go to the table but not to the reader.
  std::uint16_t src_port = 40000;
  std::uint32_t ts = 0;      // timestamp value, 0 for no timestamp option
  std::uint8_t sig = 0;      // signature option kind
  std::uint32_t window = 0;  // the receiver's window from kIsn + acked, 0 for none seen
  std::uint32_t acked = 0;
  bool local = false;  // sent by this host's own stack
};

// The verdict string needs one letter per step, since it is compared whole. A null `delivered`
// skips that comparison, while "" demands that the reader gets nothing. `leaks` is checked both
// ways: a case that sets it fails if the pattern does not arrive.
struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  const char* want;                 // one verdict per step: p(ass), b(lock), d(rop)
  const char* delivered = nullptr;  // what the reader gets, when it matters
  bool leaks = false;               // a bound that lets the pattern through
};

// Added to kIsn it wraps modulo 2^32 to 999, so the byte after the SYN is offset 0.
constexpr std::uint32_t kBeforeIsn = 0xffffffff;  // a SYN's own sequence number

// The pattern has no '.', so this filler cannot become part of a match.
std::string dots(std::size_t n) { return std::string(n, '.'); }

char letter(StreamVerdict v) {
  return v == StreamVerdict::pass ? 'p' : v == StreamVerdict::block ? 'b' : 'd';
}

class Sequences : public ::testing::TestWithParam<SequenceCase> {};

// Each step is judged first and then shown to the reader together with its verdict, because a
// blocked segment ends the stream there and a dropped one does not arrive.
TEST_P(Sequences, JudgeAsTheReaderWouldSeeTheStream) {
  const SequenceCase& c = GetParam();
  StreamTable table;
  stream_test::Receiver reader(kIsn);
  std::string got;
  for (const Step& st : c.steps) {
    const Bytes payload(st.text.begin(), st.text.end());
    TcpSegment s = seg(key(st.src_port), kIsn + st.at, st.flags, payload);
    // Zero stands for "no option", so a case cannot send a timestamp whose value is 0.
    s.has_timestamp = st.ts != 0;
    s.ts_value = st.ts;
    s.signature = st.sig;
    s.local_sender = st.local;
    // The window's right edge is ack + window. In past_the_window, window 2 puts it at 1002,
    // exactly where the 1200 dots begin, so they are dropped; window 100 moves it to 1100 and
    // AG{x} at 1002 is judged again.
    s.receiver = {st.window != 0, kIsn + st.acked, st.window, -1};
    const StreamVerdict v = stream_test::judge(table, s, kNeedle, st.now_ns);
    got += letter(v);
    // The Receiver models one direction counted from kIsn; another flow's bytes would land on the
    // same offsets and mix with it.
    if (st.src_port == 40000) reader.on(s, v);
  }
  EXPECT_EQ(got, c.want);
  const std::string delivered(reader.delivered().begin(), reader.delivered().end());
  if (c.delivered != nullptr) {
    EXPECT_EQ(delivered, c.delivered);
  }
  // Runs for every case, also for those that give no `delivered` text.
  EXPECT_EQ(stream_test::contains(reader.delivered(), kNeedle), c.leaks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sequences,
    ::testing::Values(
        SequenceCase{"two_writes", {{0, "xxFL"}, {4, "AG{x}yy"}}, "pb", "xxFL"},
        SequenceCase{"three_pieces", {{0, "F"}, {1, "LA"}, {3, "G{x}"}}, "ppb", "FLA"},
        SequenceCase{"later_piece_first", {{2, "AG{x}"}, {0, "FL"}}, "pb", ""},
        // FLA, a hole, then the rest: caught when the hole is filled.
        SequenceCase{"hole_filled_last", {{0, "FLA"}, {4, "{x}"}, {3, "G"}}, "ppb", "FLA"},
        // Early segments are judged alone; joined once the hole is filled.
        // Early bytes next to early bytes reach the reader together.
        SequenceCase{"split_between_early_segments",
                     {{0, "a"}, {2, "FL"}, {4, "AG{x}"}, {1, "b"}},
                     "ppbp",
                     "abFL"},
        SequenceCase{
            "retransmission_of_passed_bytes", {{0, "FL"}, {0, "FL"}, {2, "AG{x}"}}, "ppb", "FL"},
        SequenceCase{"retransmission_of_a_blocked_segment",
                     {{0, "FL"}, {2, "AG{x}"}, {2, "AG{x}"}},
                     "pbb",
                     "FL"},
        SequenceCase{"overlap_repeats_a_byte", {{0, "FL"}, {1, "LAG{x}"}}, "pb", "FL"},
        // The reader keeps the first copy; a second, different one is not
        // let through to take its place in front of a reader that lost it.
        SequenceCase{"overlap_with_other_bytes", {{0, "FLxx"}, {2, "AG{x}"}}, "pd", "FLxx"},
        SequenceCase{"early_overlap_with_other_bytes",
                     {{0, "F"}, {2, "xx{x}"}, {2, "AG{x}"}, {1, "L"}},
                     "ppdp",
                     "FLxx{x}"},
        SequenceCase{
            "filler_disagrees_with_early_bytes", {{0, "FL"}, {3, "G{x}"}, {2, "AX"}}, "ppd", "FL"},
        SequenceCase{"hole_never_filled", {{0, "FL"}, {3, "G{x}"}}, "pp", "FL"},
        SequenceCase{"clean_stream_out_of_order",
                     {{4, "efgh"}, {0, "abcd"}, {10, "kl"}, {8, "ij"}},
                     "pppp",
                     "abcdefghijkl"},
        SequenceCase{"other_flow_is_apart", {{0, "FL"}, {2, "AG{x}", kData, 0, 40001}}, "pp", "FL"},
        SequenceCase{
            "syn_then_pieces", {{kBeforeIsn, "", kSyn}, {0, "FL"}, {2, "AG{x}"}}, "ppb", "FL"},
        // A reset anywhere but at the next byte is discarded by Linux, and
        // so must not end the flow.
        SequenceCase{"reset_out_of_place_keeps_the_flow",
                     {{0, "FL"}, {500, "", kRst}, {2, "AG{x}"}},
                     "ppb",
                     "FL"},
        // Neither a reset nor a FIN ends the flow's memory: one the host
        // threw away would otherwise split the stream for the worker only.
        SequenceCase{"reset_in_place_keeps_the_history",
                     {{0, "FL"}, {2, "", kRst}, {2, "AG{x}"}},
                     "ppb",
                     "FL"},
        SequenceCase{"data_after_a_fin_is_joined", {{0, "FL", kFin}, {2, "AG{x}"}}, "pb", "FL"},
        SequenceCase{"data_after_a_lone_fin_is_joined",
                     {{0, "FL"}, {2, "", kFin}, {2, "AG{x}"}},
                     "ppb",
                     "FL"},
        SequenceCase{"idle_flow_keeps_its_history",
                     {{0, "FL"}, {2, "AG{x}", kData, 3'600'000'000'000}},
                     "pb",
                     "FL"},
        SequenceCase{"first_segment_seen_far_ahead",
                     {{static_cast<std::uint32_t>(kStreamAheadBytes + 100), "AG{x}"}, {0, "FL"}},
                     "pd",
                     ""},
        // Insertions: segments the receiver does not take must not change
        // the flow, and a SYN inside the connection is one of them.
        SequenceCase{"syn_retransmitted",
                     {{kBeforeIsn, "", kSyn}, {kBeforeIsn, "", kSyn}, {0, "FL"}, {2, "AG{x}"}},
                     "pppb",
                     "FL"},
        SequenceCase{"syn_one_before_the_next_byte",
                     {{kBeforeIsn, "", kSyn}, {0, "FL"}, {1, "", kSyn}, {2, "AG{x}"}},
                     "ppdb",
                     "FL"},
        SequenceCase{"syn_far_ahead_on_an_open_flow",
                     {{kBeforeIsn, "", kSyn}, {0, "FL"}, {900000, "", kSyn}, {2, "AG{x}"}},
                     "ppdb",
                     "FL"},
        SequenceCase{"syn_payload_is_not_the_stream",
                     {{kBeforeIsn, "xxxx", kSyn}, {0, "FL"}, {2, "AG{x}"}},
                     "ppb",
                     "FL"},
        SequenceCase{
            "bytes_before_the_syn",
            {{kBeforeIsn, "", kSyn}, {-11u, dots(10)}, {-5u, "....FL"}, {0, "FL"}, {2, "AG{x}"}},
            "pddpb",
            "FL"},
        SequenceCase{
            "retransmission_older_than_the_history", {{0, dots(1100)}, {0, "FL"}}, "pd", nullptr},
        // However long the receiver asks for them.
        SequenceCase{"uncomparable_retransmissions_stay_dropped",
                     {{0, dots(1100)},
                      {.at = 0, .text = "xx", .now_ns = 600'000'000'000},
                      {.at = 0, .text = "xx", .now_ns = 3'600'000'000'000}},
                     "pdd",
                     nullptr},
        // This host's stack resends what a remote reader lost, byte for
        // byte: the copy passes, and the flow goes on joining after it.
        SequenceCase{"local_sender_resends_bytes_older_than_the_history",
                     {{.at = 0, .text = dots(1100), .local = true},
                      {.at = 0, .text = "..", .local = true},
                      {.at = 1100, .text = "FL", .local = true},
                      {.at = 1102, .text = "AG{x}", .local = true}},
                     "pppb",
                     nullptr},
        SequenceCase{"retransmission_the_receiver_acknowledged",
                     {{0, dots(1100)}, {.at = 0, .text = "FL", .window = 9000, .acked = 1100}},
                     "pp",
                     nullptr},
        SequenceCase{"stale_timestamp",
                     {{.at = 0, .text = "FL", .ts = 100},
                      {.at = 2, .text = dots(1200), .ts = 50},
                      {.at = 2, .text = "AG{x}", .ts = 101}},
                     "pdb",
                     "FL"},
        SequenceCase{"older_timestamp_by_one_is_taken",
                     {{.at = 0, .text = "FL", .ts = 100}, {.at = 2, .text = "AG{x}", .ts = 99}},
                     "pb",
                     "FL"},
        SequenceCase{"md5_reset_on_a_flow_without",
                     {{0, "FL"}, {.at = 2, .text = "", .flags = kRst, .sig = 19}, {2, "AG{x}"}},
                     "pdb",
                     "FL"},
        SequenceCase{"md5_flow_keeps_it",
                     {{.at = kBeforeIsn, .text = "", .flags = kSyn, .sig = 19},
                      {.at = 0, .text = "FL", .sig = 19},
                      {2, "AG{x}"}},
                     "ppd",
                     "FL"},
        SequenceCase{"past_the_window",
                     {{.at = 0, .text = "FL", .window = 2},
                      {.at = 2, .text = dots(1200), .window = 2},
                      {.at = 2, .text = "AG{x}", .window = 100}},
                     "pdb",
                     "FL"},
        SequenceCase{"first_segment_seen_was_ahead_of_a_gap",
                     {{9, "cd"}, {0, "FL"}, {2, "AG{x}"}},
                     "ppb",
                     "FL"}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

std::string filler(std::size_t n) { return std::string(n, '.'); }

// Cuts run from 1 to 6, so both segments hold part of the seven-byte pattern. With cut 3 the head
// ends in FLA and the tail is "G{x}...". The 3000 filler bytes exceed the history, so the join has
// to use the head's last bytes.
TEST(StreamTable, SplitAtEveryOffsetIsCaught) {
  for (std::size_t cut = 1; cut < kNeedle.size(); ++cut) {
    SCOPED_TRACE(cut);
    StreamTable table;
    const std::string head = filler(3000) + std::string(kNeedle.substr(0, cut));
    const std::string tail = std::string(kNeedle.substr(cut)) + "...";
    const Bytes a(head.begin(), head.end()), b(tail.begin(), tail.end());
    EXPECT_EQ(stream_test::judge(table, seg(key(), kIsn, kData, a), kNeedle), StreamVerdict::pass);
    EXPECT_EQ(
        stream_test::judge(table, seg(key(), kIsn + static_cast<std::uint32_t>(a.size()), kData, b),
                           kNeedle),
        StreamVerdict::block);
  }
}

// Tries both sides of the limit: a match that begins exactly the window back is blocked, one byte
// further it passes. The pattern spans three segments, so the history must build up over more than
// one.
TEST(StreamTable, MatchMayBeginUpToTheWindowBack) {
  // A 1030-byte pattern: its first byte lies `back` bytes before the third
  // segment, which completes it.
  const std::string needle = "<" + std::string(1028, 'm') + ">";
  // The slicing below needs a window of at least 900 bytes, and one small enough that back + 1
  // stays within the 1030-byte pattern.
  for (const std::size_t back : {kStreamWindowBytes, kStreamWindowBytes + 1}) {
    SCOPED_TRACE(back);
    StreamTable table;
    // p1 ends with back - 900 pattern bytes and p2 holds the next 900, which puts the pattern's
    // first byte exactly `back` bytes before p3.
    const std::string p1 = "ab" + needle.substr(0, back - 900);
    const std::string p2 = needle.substr(back - 900, 900);
    const std::string p3 = needle.substr(back) + "cd";
    std::uint32_t seq = kIsn;
    std::string verdicts;
    for (const std::string& p : {p1, p2, p3}) {
      const Bytes b(p.begin(), p.end());
      verdicts += letter(stream_test::judge(table, seg(key(), seq, kData, b), needle));
      seq += static_cast<std::uint32_t>(b.size());
    }
    EXPECT_EQ(verdicts, back <= kStreamWindowBytes ? "ppb" : "ppp");
  }
}

// F and L take 0xfffffffe and 0xffffffff, so the next byte is number 0. A plain comparison of the
// numbers would take the second segment for old data.
TEST(StreamTable, SequenceNumbersWrap) {
  StreamTable table;
  const Bytes a{'F', 'L'}, b{'A', 'G', '{', 'x', '}'};
  EXPECT_EQ(stream_test::judge(table, seg(key(), 0xfffffffe, kData, a), kNeedle),
            StreamVerdict::pass);
  EXPECT_EQ(stream_test::judge(table, seg(key(), 0, kData, b), kNeedle), StreamVerdict::block);
}

TEST(StreamTable, OffloadSizedSegmentsJoin) {
  // One 64 KiB super-segment, then the rest of the pattern.
  StreamTable table;
  std::string big = filler(65000) + "FLA";
  const Bytes a(big.begin(), big.end()), b{'G', '{', 'x', '}'};
  EXPECT_EQ(stream_test::judge(table, seg(key(), kIsn, kData, a), kNeedle), StreamVerdict::pass);
  // 65000 filler bytes plus FLA make 65003, so this segment follows directly.
  EXPECT_EQ(stream_test::judge(table, seg(key(), kIsn + 65003, kData, b), kNeedle),
            StreamVerdict::block);
}

// After the single byte 'a' the next one expected is kIsn + 1, and early bytes are kept for
// kStreamAheadBytes from there.
TEST(StreamTable, EarlyBytesBeyondTheStoreAreDropped) {
  StreamTable table;
  const Bytes a{'a'}, far{'z'};
  EXPECT_EQ(stream_test::judge(table, seg(key(), kIsn, kData, a), kNeedle), StreamVerdict::pass);
  // The first sequence number outside the store; at - 1 is the last one inside and still passes.
  const auto at = static_cast<std::uint32_t>(kIsn + 1 + kStreamAheadBytes);
  EXPECT_EQ(stream_test::judge(table, seg(key(), at - 1, kData, far), kNeedle),
            StreamVerdict::pass);
  EXPECT_EQ(stream_test::judge(table, seg(key(), at, kData, far), kNeedle), StreamVerdict::drop);
  // A jump far beyond the store is dropped like a near miss, not taken as the start of a new flow.
  EXPECT_EQ(stream_test::judge(table, seg(key(), at + 100000, kData, far), kNeedle),
            StreamVerdict::drop);
}

// The flow from 198.18.0.<host>:<port>; `established` marks it as past its
// handshake (its acknowledgment covers all the other side has sent).
TcpSegment flow_seg(std::uint16_t port, std::uint32_t seq, std::uint8_t flags, const Bytes& b,
                    bool established = false, std::uint8_t host = 1) {
  stream::FlowKey k = key(port);
  k.src[3] = host;
  TcpSegment s = seg(k, seq, flags, b);
  if (established) {
    s.ack = 5000;
    s.receiver.sent_known = true;
    s.receiver.sent_end = 5000;
  }
  return s;
}

using netfilter::StreamEvent;

// What the reverse flow's segments say is kept in the flow's own entry: an
// entry made for it before the flow's first segment becomes the flow, with
// what it heard; flows apart by port and address byte together (once they
// met in a slot of a shared table: 0xe1 ^ 0x03 == 0xe4 ^ 0x06) keep their
// own; and with only established flows to give up, nothing is recorded.
TEST(StreamTable, TheReceiversWordsLiveInTheFlowsEntry) {
  const auto reply = [](const TcpSegment& of, std::uint32_t seq, std::uint32_t ack,
                        std::uint8_t flags) {
    stream::SentSegment r;
    r.key = {of.key.dst, of.key.src, of.key.dst_port, of.key.src_port, of.key.family, of.key.path};
    r.seq = seq;
    r.ack = ack;
    r.flags = flags;
    r.window = 10;
    r.sequence_bytes = (flags & kSyn) != 0 ? 1 : 0;
    return r;
  };
  const Bytes ten(10, 'x');
  StreamTable table(4);
  const TcpSegment a = flow_seg(44001, kIsn, kData, ten, false, 3);
  const TcpSegment b = flow_seg(44004, kIsn, kData, ten, false, 6);
  EXPECT_FALSE(table.receiver_of(a.key).known);
  table.heard(reply(a, 5000, kIsn, 0x12), 0);
  table.heard(reply(b, 9000, kIsn + 5, 0x12), 0);
  for (const auto& [s, ack, sent_end] : {std::tuple{a, kIsn, 5001u}, {b, kIsn + 5, 9001u}}) {
    const stream::ReceiverView v = table.receiver_of(s.key);
    EXPECT_TRUE(v.known && v.sent_known);
    EXPECT_EQ(v.ack, ack);
    EXPECT_EQ(v.window, 10u);
    EXPECT_EQ(v.sent_end, sent_end);
  }
  // a's first segment begins the flow in the entry and is held to the
  // window heard: ten bytes fit, the next ones lie past its right edge.
  TcpSegment first = a;
  first.receiver = table.receiver_of(a.key);
  EXPECT_EQ(stream_test::judge(table, first, kNeedle), StreamVerdict::pass);
  EXPECT_EQ(table.flows_in_use(), 2u);
  EXPECT_EQ(table.receiver_of(a.key).ack, kIsn);
  TcpSegment past = flow_seg(44001, kIsn + 10, kData, ten, false, 3);
  past.receiver = table.receiver_of(a.key);
  EXPECT_EQ(stream_test::judge(table, past, kNeedle), StreamVerdict::drop);
  // A newer acknowledgment moves the edge; an older one does not.
  table.heard(reply(a, 5001, kIsn + 10, 0x10), 0);
  table.heard(reply(a, 5001, kIsn + 2, 0x10), 0);
  past.receiver = table.receiver_of(a.key);
  EXPECT_EQ(past.receiver.ack, kIsn + 10);
  EXPECT_EQ(stream_test::judge(table, past, kNeedle), StreamVerdict::pass);

  StreamTable full(1);
  const Bytes head{'F', 'L'};
  ASSERT_EQ(stream_test::judge(full, flow_seg(1, kIsn, kData, head, true), kNeedle),
            StreamVerdict::pass);
  full.heard(reply(a, 5000, kIsn, 0x12), 0);
  EXPECT_FALSE(full.receiver_of(a.key).sent_known);
  EXPECT_EQ(full.events(StreamEvent::evicted_established), 0u);
  EXPECT_EQ(stream_test::judge(full, flow_seg(1, kIsn + 2, kData, {'A', 'G', '{', 'x', '}'}, true),
                               kNeedle),
            StreamVerdict::block);
}

// A flow begun afresh at a SYN after a reset takes bytes only once its
// receiver answers that SYN with a SYN-ACK: a host that threw the reset away
// answers with a plain acknowledgment, and bytes from the SYN's number on
// would be trimmed there to what follows the old stream. A SYN-ACK reopens it
// only when it answers a SYN of the receiver's own.
TEST(StreamTable, AFlowReopenedTakesBytesOnceTheReceiverTookItsSyn) {
  const stream::FlowKey k = key(44001);
  const stream::FlowKey back = {k.dst, k.src, k.dst_port, k.src_port, k.family, k.path};
  const auto hear = [&](StreamTable& t, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    stream::SentSegment r;
    r.key = back;
    r.seq = seq;
    r.ack = ack;
    r.flags = flags;
    r.window = 60000;
    r.sequence_bytes = (flags & kSyn) != 0 ? 1 : 0;
    t.heard(r, 0);
  };
  // Acknowledging all the receiver has sent, unless told otherwise.
  const auto send = [&](StreamTable& t, std::uint32_t seq, std::uint8_t flags, std::string_view b,
                        std::optional<std::uint32_t> ack = std::nullopt) {
    const Bytes payload(b.begin(), b.end());
    TcpSegment s = seg(k, seq, flags, payload);
    s.receiver = t.receiver_of(k);
    s.ack = ack.value_or(s.receiver.sent_end);
    return stream_test::judge(t, s, kNeedle);
  };
  // FL passes and a reset closes the flow; the receiver's newest word is then
  // its acknowledgment of FL, or still its SYN-ACK.
  const auto closed = [&](StreamTable& t, bool fl_acked) {
    EXPECT_EQ(send(t, kIsn - 1, kSyn, "", 0), StreamVerdict::pass);
    hear(t, 5000, kIsn, 0x12);
    EXPECT_EQ(send(t, kIsn, kData, "FL"), StreamVerdict::pass);
    if (fl_acked) hear(t, 5001, kIsn + 2, 0x10);
    EXPECT_EQ(send(t, kIsn + 2, kRst, ""), StreamVerdict::pass);
  };
  struct Case {
    const char* name;
    bool fl_acked;
    std::uint8_t answer_flags;  // the receiver's word after the SYN (0: none)
    std::uint32_t answer_ack;
    StreamVerdict want;
  };
  for (const Case& c : {
           Case{"reset thrown away", true, 0x10, kIsn + 2, StreamVerdict::drop},
           Case{"first syn-ack still the newest", false, 0, 0, StreamVerdict::drop},
           Case{"syn-ack of another syn", true, 0x12, kIsn + 7, StreamVerdict::drop},
           Case{"new connection", true, 0x12, kIsn, StreamVerdict::pass},
       }) {
    SCOPED_TRACE(c.name);
    StreamTable t(8);
    closed(t, c.fl_acked);
    ASSERT_EQ(send(t, kIsn - 1, kSyn, "", 0), StreamVerdict::pass);
    if (c.answer_flags != 0) hear(t, 7000, c.answer_ack, c.answer_flags);
    EXPECT_EQ(send(t, kIsn, kData, "ZZAG{x}"), c.want);
  }
  // A SYN-ACK on the closed flow answers nothing of the receiver's, not even
  // its SYN from before the close: dropped; one that answers the receiver's
  // new SYN opens the connection.
  StreamTable t(8);
  hear(t, 9000, 0, kSyn);
  ASSERT_EQ(send(t, kIsn - 1, kSyn | 0x10, "", 9001), StreamVerdict::pass);
  ASSERT_EQ(send(t, kIsn, kData, "FL"), StreamVerdict::pass);
  ASSERT_EQ(send(t, kIsn + 2, kRst, ""), StreamVerdict::pass);
  EXPECT_EQ(send(t, kIsn - 1, kSyn | 0x10, "", 9001), StreamVerdict::drop);
  hear(t, 12000, 0, kSyn);
  EXPECT_EQ(send(t, kIsn - 1, kSyn | 0x10, "", 12000), StreamVerdict::drop);
  EXPECT_EQ(send(t, kIsn - 1, kSyn | 0x10, "", 12001), StreamVerdict::pass);
  EXPECT_EQ(send(t, kIsn, kData, "ZZAG{x}"), StreamVerdict::pass);
}

// Making room: flows that never completed a handshake go first, least
// recently used first; a SYN never takes an established flow's place; a
// flow given up with bytes leaves a tombstone that fails its next data
// closed, until a SYN opens a new connection on its 4-tuple.
TEST(StreamTable, EvictionAndTombstones) {
  const Bytes head{'F', 'L'}, tail{'A', 'G', '{', 'x', '}'}, none{};
  const auto v = [](StreamTable& t, const TcpSegment& s) {
    return stream_test::judge(t, s, kNeedle);
  };
  {
    // Embryonic flows: the least recently used one goes, and its data is
    // then dropped, not judged alone.
    StreamTable table(4);
    for (std::uint16_t port = 1; port <= 4; ++port) {
      ASSERT_EQ(v(table, flow_seg(port, kIsn, kData, head)), StreamVerdict::pass);
    }
    ASSERT_EQ(v(table, flow_seg(1, kIsn, kData, head)), StreamVerdict::pass);
    ASSERT_EQ(v(table, flow_seg(5, kIsn, kData, head)), StreamVerdict::pass);
    EXPECT_EQ(table.flows_in_use(), 4u);
    EXPECT_EQ(table.events(StreamEvent::evicted_embryonic), 1u);
    EXPECT_EQ(table.events(StreamEvent::tombstone_made), 1u);
    stream::StreamOutcome o = table.judge(flow_seg(2, kIsn + 2, kData, tail), 0,
                                          [](const stream::JoinedText&) { return false; });
    EXPECT_EQ(o.verdict, StreamVerdict::drop);
    EXPECT_EQ(o.why, stream::StreamDrop::tombstone);
    EXPECT_EQ(v(table, flow_seg(1, kIsn + 2, kData, tail)), StreamVerdict::block);
    // A pure acknowledgment on the tombstone passes; a SYN within the old
    // sequence space does not; one beyond it clears it.
    EXPECT_EQ(v(table, flow_seg(2, kIsn + 2, 0x10, none)), StreamVerdict::pass);
    EXPECT_EQ(v(table, flow_seg(2, kIsn + 1, kSyn, none)), StreamVerdict::drop);
    EXPECT_EQ(v(table, flow_seg(2, 70000, kSyn, none)), StreamVerdict::pass);
    EXPECT_EQ(v(table, flow_seg(2, 70001, kData, head)), StreamVerdict::pass);
    EXPECT_EQ(v(table, flow_seg(2, 70003, kData, tail)), StreamVerdict::block);
  }
  {
    // A flood of SYNs from one source leaves established flows alone, also
    // once every slot holds one.
    StreamTable table(4);
    for (std::uint16_t port = 1; port <= 2; ++port) {
      ASSERT_EQ(v(table, flow_seg(port, kIsn, kData, head, true)), StreamVerdict::pass);
    }
    for (std::uint16_t port = 100; port < 1100; ++port) {
      ASSERT_EQ(v(table, flow_seg(port, 1, kSyn, none, false, 9)), StreamVerdict::pass);
    }
    for (std::uint16_t port = 3; port <= 4; ++port) {
      ASSERT_EQ(v(table, flow_seg(port, kIsn, kData, head, true)), StreamVerdict::pass);
    }
    EXPECT_EQ(v(table, flow_seg(2000, 1, kSyn, none, false, 9)), StreamVerdict::pass);
    EXPECT_EQ(table.events(StreamEvent::syn_untracked), 1u);
    EXPECT_EQ(table.events(StreamEvent::evicted_established), 0u);
    for (std::uint16_t port = 1; port <= 4; ++port) {
      EXPECT_EQ(v(table, flow_seg(port, kIsn + 2, kData, tail, true)), StreamVerdict::block)
          << port;
    }
    // Data of a new flow does take the idlest established flow's place.
    EXPECT_EQ(v(table, flow_seg(7, kIsn, kData, head)), StreamVerdict::pass);
    EXPECT_EQ(table.events(StreamEvent::evicted_established), 1u);
  }
  {
    // A flow given up before it had bytes leaves no tombstone: there is no
    // history to lose.
    StreamTable table(1);
    ASSERT_EQ(v(table, flow_seg(1, kIsn - 1, kSyn, none)), StreamVerdict::pass);
    ASSERT_EQ(v(table, flow_seg(2, kIsn, kData, head)), StreamVerdict::pass);
    EXPECT_EQ(table.events(StreamEvent::tombstone_made), 0u);
    EXPECT_EQ(v(table, flow_seg(1, kIsn, kData, head)), StreamVerdict::pass);
  }
  {
    // One set of four tombstones: once a fifth replaced one, no flow of
    // that set is picked up in the middle any more (it may be the one whose
    // tombstone went); a SYN still starts one.
    StreamTable table(1);
    for (std::uint16_t port = 1; port <= 6; ++port) {
      ASSERT_EQ(v(table, flow_seg(port, kIsn, kData, head)), StreamVerdict::pass) << port;
    }
    EXPECT_EQ(table.events(StreamEvent::tombstone_made), 5u);
    EXPECT_EQ(v(table, flow_seg(1, kIsn + 2, kData, tail)), StreamVerdict::drop);
    EXPECT_EQ(v(table, flow_seg(99, kIsn, kData, head)), StreamVerdict::drop);
    EXPECT_EQ(v(table, flow_seg(1, 80000, kSyn, none)), StreamVerdict::pass);
    EXPECT_EQ(v(table, flow_seg(1, 80001, kData, tail)), StreamVerdict::pass);
  }
}

// Early-bytes stores: one source holds at most its share, and once every
// store is held, the one held longest without progress is taken back after
// kStreamStoreStaleNs (its flow is given up, failing closed).
TEST(StreamTable, EarlyBytesStoresAreShared) {
  StreamTable table(64, 8);  // a source's share: 2 stores
  const Bytes head{'F', 'L'}, byte{'x'};
  const auto at = [&](std::uint16_t port, std::uint8_t host, std::uint32_t seq, const Bytes& b,
                      std::int64_t now_ns) {
    return table
        .judge(flow_seg(port, seq, kData, b, false, host), now_ns,
               [](const stream::JoinedText& t) { return stream_test::literal_across(t, kNeedle); })
        .verdict;
  };
  // Host 1 holds two stores with one byte past a hole each; a third is refused.
  for (std::uint16_t port = 1; port <= 3; ++port) {
    ASSERT_EQ(at(port, 1, kIsn, head, 0), StreamVerdict::pass);
    EXPECT_EQ(at(port, 1, kIsn + 3, Bytes{'G'}, 0),
              port <= 2 ? StreamVerdict::pass : StreamVerdict::drop);
  }
  EXPECT_EQ(table.events(StreamEvent::store_share_refused), 1u);
  // Hosts 2 to 4 take the other six.
  for (std::uint8_t host = 2; host <= 4; ++host) {
    for (std::uint16_t port = 1; port <= 2; ++port) {
      ASSERT_EQ(at(port, host, kIsn, head, 10), StreamVerdict::pass);
      ASSERT_EQ(at(port, host, kIsn + 4, byte, 10), StreamVerdict::pass);
    }
  }
  // All held and none stale: refused. Host 2's first flow makes progress
  // (its hole shrinks) and keeps its store.
  ASSERT_EQ(at(1, 5, kIsn, head, 20), StreamVerdict::pass);
  EXPECT_EQ(at(1, 5, kIsn + 3, byte, 20), StreamVerdict::drop);
  ASSERT_EQ(at(1, 2, kIsn + 2, Bytes{'.'}, stream::kStreamStoreStaleNs / 2), StreamVerdict::pass);
  // Later, the store held longest without progress (host 1, port 1) goes.
  EXPECT_EQ(at(1, 5, kIsn + 3, byte, stream::kStreamStoreStaleNs + 5), StreamVerdict::pass);
  EXPECT_EQ(table.events(StreamEvent::store_reclaimed), 1u);
  EXPECT_EQ(at(1, 1, kIsn + 2, Bytes{'A'}, stream::kStreamStoreStaleNs + 6), StreamVerdict::drop);
  EXPECT_EQ(at(2, 1, kIsn + 2, Bytes{'A'}, stream::kStreamStoreStaleNs + 6), StreamVerdict::pass);
  EXPECT_EQ(at(2, 1, kIsn + 4, Bytes{'{', 'x', '}'}, stream::kStreamStoreStaleNs + 7),
            StreamVerdict::block);
}

// The default budget holds a real server's connections; a budget too small
// for its parts still gives a working table.
TEST(StreamLimits, BudgetSplitsIntoFlowsStoresAndNotes) {
  const stream::StreamLimits d = stream::stream_limits(stream::kStreamMemoryMiB << 20);
  EXPECT_GE(d.flows, 65536u);
  EXPECT_GE(d.stores, 16u);
  // As a queue thread holds it: four shards of a quarter each.
  const stream::StreamLimits q = stream::stream_limits((stream::kStreamMemoryMiB << 20) / 4);
  EXPECT_GE(4 * q.flows, 65536u);
  EXPECT_GE(4 * q.stores, 16u);
  EXPECT_GE(d.noted_rules, 64u);
  EXPECT_LE(d.flows * StreamTable::flow_bytes() + d.stores * kStreamAheadBytes +
                d.flows * d.noted_rules * 8,
            stream::kStreamMemoryMiB << 20);
  const stream::StreamLimits tiny = stream::stream_limits(1 << 20);
  EXPECT_GE(tiny.flows, 16u);
  EXPECT_GE(tiny.stores, stream::kStreamMinStores);
  EXPECT_GT(stream::stream_limits(1024u << 20).flows, 4 * d.flows);
}

// Random streams cut at random places, reordered a little and partly sent
// twice with other boundaries: the reader never gets the pattern, a stream
// that holds it is blocked, and a stream without it arrives whole.
TEST(StreamTable, AgreesWithTheReaderModel) {
  // A fixed seed repeats the same rounds on each run with the same standard library.
  std::mt19937 rng(20261221);
  // Both bounds are inclusive.
  const auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string s(pick(1, 600), ' ');
    // The alphabet is the pattern's own characters plus '.', which makes partial matches frequent.
    for (char& ch : s) ch = "FLAG{x}."[pick(0, 7)];
    if (round % 2 == 0) s.insert(pick(0, s.size()), kNeedle);
    // Searched for instead of taken from the round's parity, since an odd round may form the
    // pattern by chance.
    const bool has = s.find(kNeedle) != std::string::npos;
    // A half-open range [from, to) of the stream.
    struct Piece {
      std::size_t from, to;
    };
    std::vector<Piece> pieces;
    // Cuts the stream into adjoining pieces of 1 to 40 bytes, so that together they cover every
    // byte.
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t to = std::min(s.size(), at + pick(1, 40));
      pieces.push_back({at, to});
      at = to;
    }
    // Adds up to three copies of random ranges at random places. They are cut from the same
    // stream, so an overlap agrees with the bytes already sent and gives no cause for a drop.
    for (std::size_t k = pick(0, 3); k-- > 0;) {
      const std::size_t a = pick(0, s.size() - 1);
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(pick(0, pieces.size())),
                    {a, std::min(s.size(), a + pick(1, 60))});
    }
    // One time in four, swaps a piece with one up to three places later. The loop bound keeps
    // pieces.size() - k - 2 from wrapping below zero: with 5 pieces and k = 3 it is 0, and the
    // partner is piece 4.
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
      if (pick(0, 3) == 0)
        std::swap(pieces[k],
                  pieces[k + 1 + pick(0, std::min<std::size_t>(2, pieces.size() - k - 2))]);
    }
    SCOPED_TRACE(s);
    StreamTable table;
    stream_test::Receiver reader(kIsn);
    bool blocked = false;
    for (const Piece& p : pieces) {
      const Bytes b(s.begin() + static_cast<std::ptrdiff_t>(p.from),
                    s.begin() + static_cast<std::ptrdiff_t>(p.to));
      const TcpSegment segment = seg(key(), kIsn + static_cast<std::uint32_t>(p.from), kData, b);
      const StreamVerdict v = stream_test::judge(table, segment, kNeedle);
      blocked |= v == StreamVerdict::block;
      // A clean stream must pass piece by piece. At up to 600 bytes it has to fit in both the
      // history and the early store, or a late copy or an early piece would be dropped.
      if (!has) {
        ASSERT_EQ(v, StreamVerdict::pass);
      }
      reader.on(segment, v);
    }
    ASSERT_FALSE(stream_test::contains(reader.delivered(), kNeedle));
    // Catches misses and false alarms alike. With the pattern present, one block anywhere is
    // enough, and the pieces after it are still judged.
    ASSERT_EQ(blocked, has);
    if (!has) {
      // All pieces passed and they cover the stream, so the reader must hold it whole, without
      // gaps or repeated bytes.
      ASSERT_EQ(std::string(reader.delivered().begin(), reader.delivered().end()), s);
    }
  }
}

}  // namespace
