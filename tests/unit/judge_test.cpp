/*
 * Builds packets in memory and checks which decision the judge returns for each, given at most one
 * rule and a direction. Every case runs through the same parameterised test: it fills a fresh
 * table, makes a view of the packet bytes, calls the judge, then compares the decision and whether
 * a blocking rule was named. Cases share only constant packets, so they can run in any order. A
 * rebuild is checked here only as a decision; no rebuilt packet is inspected.
 */
#include "verdict/judge.h"

#include <gtest/gtest.h>

#include <string>

#include "packet_builder.h"
#include "test_support.h"

namespace {

using rules::RuleTable;

using packet_test::Bytes;
using packet_test::PacketBuilder;
using verdict::Decision;

// A literal passed here is first turned into a std::string, so it would end at its first zero
// byte; use a Bytes list for data containing zeros.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct JudgeCase {
  const char* name;
  Bytes packet;
  // One rule: its two prefix bytes and its plain pattern (the test hex-encodes
  // it); prefix nullptr: no table received yet.
  const char* prefix;
  const char* pattern;
  // Has to agree with the rule's first prefix letter for the rule to apply: an i0 rule is skipped
  // when this is false, and o0 needs false.
  bool is_input;
  Decision want;
};

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, DecidesByTheTransportPayload) {
  const JudgeCase& c = GetParam();
  RuleTable table;
  if (c.prefix != nullptr) {
    // A refused rule must stop the case, since an empty table could let a case that expects accept
    // pass for the wrong reason.
    ASSERT_TRUE(table.add(test_support::token(c.prefix, c.pattern)));
  }
  packet::PacketView view = packet_test::make_view(c.packet);
  // A null table means none has arrived, which differs from an empty one. Malformed packets are
  // expected to be dropped even then.
  const verdict::Judgement j = verdict::judge(view, c.prefix ? &table : nullptr, c.is_input);
  EXPECT_EQ(j.decision, c.want);
  // With a transport layer only a rule drops a packet, and it is named.
  const bool by_rule = (j.decision == Decision::drop || j.decision == Decision::rebuild) &&
                       view.transport_layer() != nullptr;
  // An accept must name no rule. Neither may a drop for a packet without a transport layer, even
  // with a table loaded, as in malformed_ip_header_is_dropped.
  EXPECT_EQ(j.blocked_by != nullptr, by_rule);
}

const Bytes kTcpAbc = PacketBuilder().ipv4().tcp().payload(text("xabcx")).build();
const Bytes kUdpAbc = PacketBuilder().ipv4().udp().payload(text("xabcx")).build();
// A SYN without payload, for the case where a whitelist rule would otherwise block for lack of a
// match.
const Bytes kTcpSyn = PacketBuilder().ipv4().tcp({.flags = 0x02}).build();
// Here abc occurs only in the TCP options, so a match would mean header bytes were searched. The
// options are two no-ops, a 10-byte timestamp option whose data is abcdefgh, and four no-ops: 2 +
// 10 + 4 = 16 bytes, a multiple of four as TCP requires. The literal is split after \x0a because
// the hex escape would otherwise swallow the letters that follow.
const Bytes kTcpAbcInOptions = PacketBuilder()
                                   .ipv4()
                                   .tcp({.options = text("\x01\x01\x08\x0a"
                                                         "abcdefgh"
                                                         "\x01\x01\x01\x01")})
                                   .payload(text("zzz"))
                                   .build();

// With i0 a match blocks; with i1 a miss blocks. A blocked TCP segment expects rebuild, other
// blocked transports expect drop. Two numbers worth decoding: first byte 0x44 means IPv4 with a
// 16-byte header, below the minimum of 20, and fragment field 0x2000 sets "more fragments" at
// offset 0, so that packet is accepted although its payload holds abc.
INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    ::testing::Values(
        JudgeCase{"no_table_yet_passes_everything", kTcpAbc, nullptr, nullptr, true,
                  Decision::accept},
        JudgeCase{"blocked_tcp_is_rebuilt", kTcpAbc, "i0", "abc", true, Decision::rebuild},
        JudgeCase{"blocked_udp_is_dropped", kUdpAbc, "i0", "abc", true, Decision::drop},
        JudgeCase{"blocked_sctp_is_dropped",
                  PacketBuilder().ipv4().sctp().payload(text("abc")).build(), "i0", "abc", true,
                  Decision::drop},
        JudgeCase{"other_direction_never_judges", kUdpAbc, "i0", "abc", false, Decision::accept},
        JudgeCase{"outgoing_rule_on_outgoing_queue", kUdpAbc, "o0", "abc", false, Decision::drop},
        JudgeCase{"passing_payload_is_accepted", kUdpAbc, "i0", "zzz", true, Decision::accept},
        JudgeCase{"empty_payload_skips_the_whitelist", kTcpSyn, "i1", "abc", true,
                  Decision::accept},
        JudgeCase{"whitelist_miss_blocks", kTcpAbc, "i1", "zzz", true, Decision::rebuild},
        JudgeCase{"option_bytes_are_never_matched", kTcpAbcInOptions, "i0", "abc", true,
                  Decision::accept},
        JudgeCase{
            "ipv6_payload_is_judged",
            PacketBuilder().ipv6().hop_by_hop().destination().udp().payload(text("abc")).build(),
            "i0", "abc", true, Decision::drop},
        JudgeCase{"tunnelled_payload_is_judged",
                  PacketBuilder().ipv4().ipv6().tcp().payload(text("abc")).build(), "i0", "abc",
                  true, Decision::rebuild},
        JudgeCase{"icmp_has_nothing_to_judge",
                  PacketBuilder().ipv4().header(1, Bytes{8, 0, 0, 0, 'a', 'b', 'c'}).build(), "i0",
                  "abc", true, Decision::accept},
        JudgeCase{
            "fragment_is_accepted",
            PacketBuilder().ipv4({.flags_fragment = 0x2000}).udp().payload(text("abc")).build(),
            "i0", "abc", true, Decision::accept},
        JudgeCase{"malformed_ip_header_is_dropped",
                  packet_test::with_byte(kUdpAbc, 0, 0x44),  // IHL 4
                  "i0", "abc", true, Decision::drop},
        JudgeCase{"routing_header_of_any_type_is_walked",
                  PacketBuilder().ipv6().routing(253, 1).udp().payload(text("abc")).build(), "i0",
                  "abc", true, Decision::drop},
        JudgeCase{"blocked_tcp_behind_routing_header_goes_to_rebuild",
                  PacketBuilder().ipv6().routing(1, 0).tcp().payload(text("abc")).build(), "i0",
                  "abc", true, Decision::rebuild},
        JudgeCase{"payload_length_0_without_jumbo_is_dropped",
                  packet_test::with_be16(
                      PacketBuilder().ipv6().hop_by_hop().udp().payload(text("zzz")).build(), 4, 0),
                  nullptr, nullptr, true, Decision::drop},
        JudgeCase{
            "passing_urgent_segment_is_accepted",
            PacketBuilder().ipv4().tcp({.flags = 0x38, .urgent = 2}).payload(text("xabcx")).build(),
            "i0", "zzz", true, Decision::accept},
        JudgeCase{
            "blocked_urgent_segment_is_rebuilt",
            PacketBuilder().ipv4().tcp({.flags = 0x38, .urgent = 2}).payload(text("xabcx")).build(),
            "i0", "abc", true, Decision::rebuild},
        JudgeCase{"malformed_extension_header_is_dropped",
                  packet_test::truncated(PacketBuilder().ipv6().hop_by_hop().udp().build(), 45),
                  nullptr, nullptr, true, Decision::drop}),
    test_support::CaseName{});

}  // namespace
