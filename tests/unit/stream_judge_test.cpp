#include "stream/stream_judge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "packet_builder.h"

namespace {

using rules::RuleTable;

using packet_test::Bytes;
using packet_test::PacketBuilder;
using verdict::Decision;

enum class Proto : std::uint8_t { tcp4, tcp6, udp4 };

struct SegmentStep {
  std::string text;
  const char* rules = nullptr;  // a new table before this segment: prefix + plain pattern
  std::uint32_t back = 0;       // sent this many bytes before the next new byte
};

struct JoinCase {
  const char* name;
  const char* rules;  // prefix + plain pattern, space separated; the test hex-encodes them
  std::vector<SegmentStep> steps;
  const char* want;  // per segment: a(ccept), r(ebuild), d(rop), u(njoined, dropped)
  Proto kind = Proto::tcp4;
  bool is_input = true;
};

std::unique_ptr<RuleTable> table_of(const std::string& rules) {
  auto table = std::make_unique<RuleTable>(/*for_streams=*/true);
  std::size_t start = 0;
  while (start < rules.size()) {
    const std::size_t sp = std::min(rules.find(' ', start), rules.size());
    const std::string tok = rules.substr(start, sp - start);
    EXPECT_TRUE(table->add(tok.substr(0, 2) + common::hex_encode(tok.substr(2)))) << tok;
    start = sp + 1;
  }
  return table;
}

Bytes packet_of(Proto kind, std::uint32_t seq, const std::string& text) {
  const Bytes payload(text.begin(), text.end());
  PacketBuilder b;
  if (kind == Proto::tcp6) {
    b.ipv6();
  } else {
    b.ipv4();
  }
  if (kind == Proto::udp4) {
    b.udp();
  } else {
    b.tcp({.seq = seq});
  }
  return b.payload(payload).build();
}

char letter(Decision d) {
  switch (d) {
    case Decision::accept:
      return 'a';
    case Decision::rebuild:
      return 'r';
    case Decision::drop:
      return 'd';
    case Decision::rewrite:
      return 'w';
    case Decision::drop_stream:
      break;
  }
  return 'u';
}

class Joins : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Joins, JudgeEachSegmentAloneThenJoined) {
  const JoinCase& c = GetParam();
  stream::StreamJudge judge(64);
  std::vector<std::unique_ptr<RuleTable>> tables;
  tables.push_back(table_of(c.rules));
  std::uint32_t seq = 7000;
  std::string got;
  for (const SegmentStep& st : c.steps) {
    if (st.rules != nullptr) tables.push_back(table_of(st.rules));
    packet::PacketView view = packet_test::make_view(packet_of(c.kind, seq - st.back, st.text));
    const verdict::Judgement j = judge.judge(view, tables.back().get(), c.is_input, 0);
    // A rule's block names the rule, for its "BLOCKED" line; nothing else does.
    EXPECT_EQ(j.blocked_by != nullptr,
              j.decision == Decision::rebuild || j.decision == Decision::drop);
    got += letter(j.decision);
    seq += static_cast<std::uint32_t>(st.text.size()) - st.back;
  }
  EXPECT_EQ(got, c.want);
}

// The same stream judged by a literal rule (own search, literal index) and by
// a rule PCRE2 must answer, side by side.
INSTANTIATE_TEST_SUITE_P(
    Cases, Joins,
    ::testing::Values(
        JoinCase{"literal_split", "i0FLAG", {{"xFL"}, {"AGx"}}, "ar"},
        JoinCase{"literal_index_split", "i0qqqq i0FLAG", {{"xFL"}, {"AGx"}}, "ar"},
        JoinCase{"one_byte_literal_rule_beside_the_index", "i0qqqq i0Z", {{"xZ"}}, "r"},
        JoinCase{"regex_split", "i0FL[A]G", {{"xFL"}, {"AGx"}}, "ar"},
        JoinCase{"regex_across_three", "i0F.*G\\{", {{"F"}, {"LA"}, {"G{"}}, "aar"},
        JoinCase{
            "retransmission_with_other_bytes", "i0FLAG", {{"xFLxx"}, {"AG", nullptr, 2}}, "au"},
        JoinCase{"ipv6_split", "i0FLAG", {{"xFL"}, {"AGx"}}, "ar", Proto::tcp6},
        JoinCase{"udp_stays_per_packet", "i0FLAG", {{"xFL"}, {"AGx"}}, "aa", Proto::udp4},
        JoinCase{"other_direction_never_judges", "o0FLAG", {{"xFL"}, {"AGx"}}, "aa"},
        JoinCase{"outgoing_rule_on_outgoing_queue",
                 "o0FLAG",
                 {{"xFL"}, {"AGx"}},
                 "ar",
                 Proto::tcp4,
                 false},
        // ^ and \A: the start of a payload, and of the flow's first one.
        JoinCase{"anchor_at_flow_start", "i0^FLAG", {{"FL"}, {"AG"}}, "ar"},
        JoinCase{"anchor_inside_the_stream", "i0^FLAG", {{"xFL"}, {"AG"}}, "aa"},
        JoinCase{"subject_anchor_inside_the_stream", "i0\\AFLAG", {{"xFL"}, {"AG"}}, "aa"},
        JoinCase{"subject_anchor_at_the_window_edge",
                 "i0\\AFL.*AG",
                 {{"xFL" + std::string(1023, '.')}, {"AG"}},
                 "aa"},
        JoinCase{"subject_anchor_at_flow_start_a_window_back",
                 "i0\\AFL.*AG",
                 {{"FL" + std::string(1022, '.')}, {"AG"}},
                 "ar"},
        JoinCase{"anchor_at_a_later_payload", "i0^AG", {{"xFL"}, {"AG"}}, "ar"},
        JoinCase{
            "anchor_past_the_window", "i0^FLAG", {{"FL" + std::string(1100, '.')}, {"AG"}}, "aa"},
        JoinCase{"multiline_anchor_after_a_newline",
                 "i0(?m)^FLAG",
                 {{std::string(1100, '.') + "\nFL"}, {"AG"}},
                 "ar"},
        JoinCase{"lookbehind_into_the_previous_segment", "i0(?<=FLA)G", {{"xFL"}, {"AGx"}}, "ar"},
        JoinCase{
            "literal_index_lookbehind_free", "i0qqqq i0(?<=FL)AG i0FLAG", {{"xF"}, {"LAGx"}}, "ar"},
        // Bytes that passed under an earlier table do not block by themselves.
        JoinCase{"new_literal_rule_matches_only_old_bytes",
                 "i0qqqq",
                 {{"FLAG"}, {"xy", "i0FLAG"}},
                 "aa"},
        JoinCase{"new_indexed_rule_matches_only_old_bytes",
                 "i0qqqq",
                 {{"FLAG"}, {"xy", "i0qqqq i0FLAG"}},
                 "aa"},
        JoinCase{"new_regex_rule_matches_only_old_bytes",
                 "i0qqqq",
                 {{"FLAG"}, {"xy", "i0FL[A]G"}},
                 "aa"},
        JoinCase{"new_regex_rule_matches_old_and_new_bytes",
                 "i0qqqq",
                 {{"FLAGFL"}, {"AG", "i0FL[A]G"}},
                 "ar"},
        // Whitelists keep asking of each payload alone.
        JoinCase{"whitelist_is_per_payload", "i1GET i0qqqq", {{"GE"}, {"T /"}}, "rr"}),
    [](const ::testing::TestParamInfo<JoinCase>& i) { return std::string(i.param.name); });

// More rules than the handler keeps dense notes for: a few notes per flow,
// named by rule, so that the search does not start at the window's start on
// every segment; a split is caught all the same, also when more rules have a
// partial match than a flow has notes for (the rest search from the start).
TEST(StreamJudge, LongBlacklistKeepsAFewNotesPerFlow) {
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> texts;
    std::string want;
  };
  std::string filler, shared_prefix;
  for (std::size_t r = 0; r < stream::kStreamNotedRules; ++r) {
    filler += "i0q" + std::to_string(r) + "x ";  // literal: no notes
    shared_prefix += "i0zz[0-9]+q" + std::to_string(r) + " ";
  }
  const Case cases[] = {
      {"split_in_three", filler + "i0FL[A]G", {"xF", "L", "AGx"}, "aar"},
      {"split_in_four", filler + "i0FL[A]G", {"xF", "L", "A", "Gx"}, "aaar"},
      {"no_match", filler + "i0FL[A]G", {"xF", "L", "AXx", "G"}, "aaaa"},
      {"more_partial_matches_than_notes",
       shared_prefix + "i0FL[A]G",
       {"xzz12", "345", "6q217x"},
       "aar"},
      {"the_last_rule_completes", shared_prefix, {"zz1", "2", "q255"}, "aar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = table_of(c.rules);
    stream::StreamJudge judge(8);
    std::string got;
    std::uint32_t seq = 1;
    for (const std::string& text : c.texts) {
      packet::PacketView view = packet_test::make_view(packet_of(Proto::tcp4, seq, text));
      got += letter(judge.judge(view, table.get(), true, 0).decision);
      seq += static_cast<std::uint32_t>(text.size());
    }
    EXPECT_EQ(got, c.want);
  }
}

// One packet of a connection between 192.0.2.1:40000 (the client) and
// 198.51.100.2:80, from the client unless `reply`.
struct WireStep {
  std::uint32_t seq;  // client: from 7000; reply: from 90000
  std::string text;
  std::uint8_t flags = 0x18;
  std::uint32_t ack = 0;  // client: from 90000; reply: from 7000
  bool reply = false;
  std::uint16_t window = 0xffff;
  Bytes options{};
  bool bad_checksum = false;
  char want = 'a';
  stream::StreamDrop why = stream::StreamDrop::differs;  // when want is u
  std::uint32_t ts = 0;  // a timestamp option with this value; 0: none
  // 1: inside IP-in-IP, 2: GRE, 3: behind AH, from 10.9.0.<outer>; 4: behind
  // AH in transport mode.
  int encap = 0;
  std::uint8_t outer = 1;
};

Bytes wire_packet(const WireStep& st) {
  PacketBuilder b;
  if (st.encap >= 1 && st.encap <= 3) {
    packet_test::Ipv4 outer;
    outer.src = {10, 9, 0, st.outer};
    outer.dst = {10, 9, 0, 200};
    if (st.reply) std::swap(outer.src, outer.dst);
    b.ipv4(outer);
    if (st.encap == 2) b.gre();
    if (st.encap == 3) b.ah();
  }
  packet_test::Ipv4 ip;
  if (st.reply) std::swap(ip.src, ip.dst);
  b.ipv4(ip);
  if (st.encap == 4) b.ah();
  Bytes options = st.options;
  if (st.ts != 0) {
    // NOP NOP, then kind 8 length 10, the value and an echo of 0.
    const Bytes ts{1,
                   1,
                   8,
                   10,
                   static_cast<std::uint8_t>(st.ts >> 24),
                   static_cast<std::uint8_t>(st.ts >> 16),
                   static_cast<std::uint8_t>(st.ts >> 8),
                   static_cast<std::uint8_t>(st.ts),
                   0,
                   0,
                   0,
                   0};
    options.insert(options.end(), ts.begin(), ts.end());
  }
  b.tcp({.src_port = static_cast<std::uint16_t>(st.reply ? 80 : 40000),
         .dst_port = static_cast<std::uint16_t>(st.reply ? 40000 : 80),
         .seq = (st.reply ? 90000u : 7000u) + st.seq,
         .ack = (st.reply ? 7000u : 90000u) + st.ack,
         .flags = st.flags,
         .window = st.window,
         .options = options});
  Bytes out = b.payload(Bytes(st.text.begin(), st.text.end())).build();
  if (st.bad_checksum) out = packet_test::with_byte(out, 20 + 16, out[20 + 16] ^ 0x5a);
  return out;
}

constexpr std::uint8_t kAck = 0x10, kPshAck = 0x18, kSynFlag = 0x02, kSynAck = 0x12, kRstAck = 0x14,
                       kFinOnly = 0x01, kPsh = 0x08;

// An MD5 signature option (RFC 2385, 18 bytes) padded to 20.
const Bytes kMd5 = [] {
  Bytes b{1, 1, 19, 18};
  b.resize(20, 0x42);
  return b;
}();

struct WireCase {
  const char* name;
  std::vector<WireStep> steps;
  bool verify = true;  // the kernel has not verified checksums
};

class Wire : public ::testing::TestWithParam<WireCase> {};

// Rule FLAG against a client that sends xFL, something the receiving stack
// discards, then AGx: what it discards must not change the flow, so AGx is
// still blocked.
TEST_P(Wire, WhatTheReceiverDiscardsChangesNothing) {
  const WireCase& c = GetParam();
  stream::StreamJudge judge(16);
  const auto table = table_of("i0FLAG");
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    SCOPED_TRACE(k);
    const WireStep& st = c.steps[k];
    packet::PacketView view = packet_test::make_view(wire_packet(st));
    const verdict::Judgement j = judge.judge(view, table.get(), !st.reply, 0, c.verify);
    EXPECT_EQ(letter(j.decision), st.want);
    if (j.decision == Decision::drop_stream) {
      EXPECT_EQ(j.why, st.why) << stream::stream_drop_reason(j.why);
    }
  }
}

using stream::StreamDrop;
const WireStep kSyn{.seq = 0, .text = "", .flags = kSynFlag};
const WireStep kSynAckStep{.seq = 0, .text = "", .flags = kSynAck, .ack = 1, .reply = true};
const WireStep kHead{.seq = 1, .text = "xFL", .ack = 1};
const WireStep kTail{.seq = 4, .text = "AGx", .ack = 1, .want = 'r'};

INSTANTIATE_TEST_SUITE_P(
    Cases, Wire,
    ::testing::Values(
        WireCase{"bad_checksum_data",
                 {kSyn,
                  kHead,
                  {.seq = 4,
                   .text = "zzz",
                   .ack = 1,
                   .bad_checksum = true,
                   .want = 'u',
                   .why = StreamDrop::checksum},
                  kTail}},
        WireCase{"bad_checksum_reset",
                 {kSyn,
                  kHead,
                  {.seq = 4,
                   .text = "",
                   .flags = kRstAck,
                   .ack = 1,
                   .bad_checksum = true,
                   .want = 'u',
                   .why = StreamDrop::checksum},
                  kTail}},
        // The kernel checked it: the worker does not again.
        WireCase{
            "checksum_verified_by_the_kernel",
            {kSyn, kHead, {.seq = 4, .text = "AGx", .ack = 1, .bad_checksum = true, .want = 'r'}},
            false},
        WireCase{"data_without_ack",
                 {kSyn,
                  kHead,
                  {.seq = 4, .text = "zzz", .flags = kPsh, .want = 'u', .why = StreamDrop::no_ack},
                  kTail}},
        WireCase{"fin_without_ack",
                 {kSyn,
                  kHead,
                  {.seq = 4, .text = "", .flags = kFinOnly, .want = 'u', .why = StreamDrop::no_ack},
                  kTail}},
        WireCase{"md5_reset",
                 {kSyn,
                  kHead,
                  {.seq = 4,
                   .text = "",
                   .flags = kRstAck,
                   .ack = 1,
                   .options = kMd5,
                   .want = 'u',
                   .why = StreamDrop::signature},
                  kTail}},
        // The server has sent its SYN only (sequence number 0): an
        // acknowledgment of 50 is of bytes it never sent.
        WireCase{"acknowledges_unsent_data",
                 {kSyn,
                  kSynAckStep,
                  kHead,
                  {.seq = 4, .text = "zzz", .ack = 50, .want = 'u', .why = StreamDrop::unsent_ack},
                  kTail}},
        // The server acknowledged xFL and closed its window: zzz is past it.
        WireCase{"past_the_window",
                 {kSyn,
                  kSynAckStep,
                  kHead,
                  {.seq = 1, .text = "", .flags = kAck, .ack = 4, .reply = true, .window = 0},
                  {.seq = 4,
                   .text = std::string(1200, 'z'),
                   .ack = 1,
                   .want = 'u',
                   .why = StreamDrop::window},
                  {.seq = 1, .text = "", .flags = kAck, .ack = 4, .reply = true},
                  kTail}},
        // A SYN retransmitted before the handshake completed passes; one at
        // another sequence number on a flow with bytes is dropped, as Linux
        // answers it with a challenge ACK and keeps the connection.
        WireCase{
            "syn_again",
            {kSyn,
             kHead,
             kSyn,
             {.seq = 3, .text = "", .flags = kSynFlag, .want = 'u', .why = StreamDrop::syn_in_flow},
             kTail}},
        // Past the handshake (xFL acknowledges the server's SYN), even the
        // first SYN again is dropped, and one before any data too: a spoofed
        // SYN never restarts the flow.
        WireCase{
            "syn_past_the_handshake",
            {kSyn,
             kSynAckStep,
             {.seq = 1, .text = "", .flags = kAck, .ack = 1},
             {.seq = 5000,
              .text = "",
              .flags = kSynFlag,
              .want = 'u',
              .why = StreamDrop::syn_in_flow},
             kHead,
             {.seq = 0, .text = "", .flags = kSynFlag, .want = 'u', .why = StreamDrop::syn_in_flow},
             kTail}},
        // RFC 5961 5.2: the server has sent 2000 bytes and the client
        // acknowledged them; data and a FIN acknowledging less than the
        // server's first byte are discarded by Linux (too old), while one
        // within the window is taken.
        WireCase{"acknowledgment_too_old",
                 {kSyn,
                  kSynAckStep,
                  kHead,
                  {.seq = 1, .text = std::string(2000, 's'), .ack = 4, .reply = true},
                  {.seq = 4, .text = "", .flags = kAck, .ack = 2001},
                  {.seq = 4,
                   .text = "zzz",
                   .flags = 0x19,
                   .ack = 0,
                   .want = 'u',
                   .why = StreamDrop::old_ack},
                  {.seq = 4,
                   .text = "",
                   .flags = 0x11,
                   .ack = 0,
                   .want = 'u',
                   .why = StreamDrop::old_ack},
                  {.seq = 4, .text = "AGx", .ack = 1, .want = 'r'}}},
        // A pure ACK's newer timestamp is the one Linux holds the next
        // segments to: older data and FINs fail PAWS.
        WireCase{"timestamp_from_a_pure_ack",
                 {{.seq = 0, .text = "", .flags = kSynFlag, .ts = 100},
                  {.seq = 1, .text = "xFL", .ack = 1, .ts = 100},
                  {.seq = 4, .text = "", .flags = kAck, .ack = 1, .ts = 5000},
                  {.seq = 4,
                   .text = "zzz",
                   .flags = 0x19,
                   .ack = 1,
                   .want = 'u',
                   .why = StreamDrop::paws,
                   .ts = 400},
                  {.seq = 4,
                   .text = "",
                   .flags = 0x11,
                   .ack = 1,
                   .want = 'u',
                   .why = StreamDrop::paws,
                   .ts = 400},
                  {.seq = 4, .text = "AGx", .ack = 1, .want = 'r', .ts = 5000}}},
        // Neither a FIN nor a reset ends the flow's memory.
        WireCase{"data_after_fin",
                 {kSyn, kHead, {.seq = 4, .text = "", .flags = 0x11, .ack = 1}, kTail}},
        WireCase{"data_after_reset",
                 {kSyn, kHead, {.seq = 4, .text = "", .flags = kRstAck, .ack = 1}, kTail}},
        // Once closed, a SYN within the old sequence space is still no new
        // connection; one beyond it is, and starts afresh, but for its first
        // bytes, which are judged joined with the old connection's last: had
        // the host thrown the FIN away, it would read them after xFL.
        WireCase{
            "new_connection_after_fin",
            {kSyn,
             kSynAckStep,
             kHead,
             {.seq = 4, .text = "", .flags = 0x11, .ack = 1},
             {.seq = 2, .text = "", .flags = kSynFlag, .want = 'u', .why = StreamDrop::syn_in_flow},
             {.seq = 100000, .text = "", .flags = kSynFlag},
             {.seq = 110000, .text = "", .flags = kSynAck, .ack = 100001, .reply = true},
             {.seq = 100001, .text = "AGx", .ack = 110001, .want = 'r'}}},
        // TCP in a tunnel is a flow of its own: what the host, which does not
        // decapsulate it, never takes cannot touch the plain flow.
        WireCase{"ip_in_ip", {kSyn, kHead, {.seq = 4, .text = "zzz", .ack = 1, .encap = 1}, kTail}},
        WireCase{"gre", {kSyn, kHead, {.seq = 4, .text = "zzz", .ack = 1, .encap = 2}, kTail}},
        WireCase{"ah", {kSyn, kHead, {.seq = 4, .text = "zzz", .ack = 1, .encap = 3}, kTail}},
        WireCase{"ah_in_transport_mode",
                 {kSyn, kHead, {.seq = 4, .text = "zzz", .ack = 1, .encap = 4}, kTail}},
        WireCase{"fin_in_a_tunnel",
                 {kSyn, kHead, {.seq = 4, .text = "", .flags = 0x11, .ack = 1, .encap = 2}, kTail}},
        // Tunnels with other outer addresses are other flows, and one
        // tunnel's flow is joined like any other.
        WireCase{"tunnels_apart",
                 {{.seq = 1, .text = "xFL", .ack = 1, .encap = 1},
                  {.seq = 4, .text = "AGx", .ack = 1, .encap = 1, .outer = 2},
                  {.seq = 4, .text = "AGx", .ack = 1, .want = 'r', .encap = 1, .outer = 1}}}),
    [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

// SYNs leave without payload and without MP_CAPABLE, so that the listener
// reads no bytes the flow did not judge and both ends keep to plain TCP; a
// SYN that would join an MPTCP connection is dropped.
TEST(StreamJudge, SynsLeaveWithoutDataOrMptcp) {
  stream::StreamJudge judge(16);
  const auto table = table_of("i0FLAG");
  const Bytes mp_capable{30, 12, 0x01, 0x81, 1, 2, 3, 4, 5, 6, 7, 8};  // RFC 8684 3.1, v1
  const Bytes mp_join{30, 12, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};     // RFC 8684 3.2
  struct SynCase {
    const char* name;
    WireStep syn;
    char want;
  };
  for (const SynCase& c : std::vector<SynCase>{
           {"fast_open_data", {.seq = 0, .text = "FLAG", .flags = kSynFlag}, 'w'},
           {"mp_capable", {.seq = 0, .text = "", .flags = kSynFlag, .options = mp_capable}, 'w'},
           {"mp_capable_in_syn_ack",
            {.seq = 0,
            .text = "",
            .flags = kSynAck,
            .ack = 1,
            .reply = true,
            .options = mp_capable},
            'w'},
           {"mp_join", {.seq = 0, .text = "", .flags = kSynFlag, .options = mp_join}, 'u'},
           {"plain", {.seq = 0, .text = "", .flags = kSynFlag, .options = {1, 1, 1, 1}}, 'a'},
       }) {
    SCOPED_TRACE(c.name);
    packet::PacketView view = packet_test::make_view(wire_packet(c.syn));
    const Decision d = judge.judge(view, table.get(), !c.syn.reply, 0, true).decision;
    ASSERT_EQ(letter(d), c.want);
    if (d != Decision::rewrite) continue;
    // What leaves: the packet written afresh, decoded again.
    std::array<std::uint8_t, 2048> out;
    const auto bytes = view.serialize(out);
    ASSERT_TRUE(bytes.has_value());
    packet::PacketView again = packet_test::make_view(Bytes(bytes->begin(), bytes->end()));
    ASSERT_NE(again.transport_layer(), nullptr);
    EXPECT_TRUE(again.transport_payload().empty());
    EXPECT_TRUE(stream::tcp_checksum_ok(again));
    const packet::BytesView th = again.tcp_header();
    EXPECT_EQ(th.size(), 20 + c.syn.options.size());
    for (std::size_t k = 20; k < th.size(); ++k) EXPECT_NE(th[k], 30) << k;
    EXPECT_EQ(again.tcp_flags(), c.syn.flags);
  }
}

}  // namespace
