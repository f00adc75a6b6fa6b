#include "backend/nfqueue/stream_judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/nfqueue/stream_mode.h"
#include "common/protocol_out.h"
#include "common/text.h"
#include "packet_builder.h"

namespace {

using nfqueue::Decision;
using packet_test::Bytes;
using packet_test::PacketBuilder;

enum class proto : std::uint8_t { tcp4, tcp6, udp4 };

struct segment_step {
  std::string text;
  const char* rules = nullptr;  // a new table before this segment: prefix + plain pattern
  std::uint32_t back = 0;       // sent this many bytes before the next new byte
};

struct join_case {
  const char* name;
  const char* rules;  // prefix + plain pattern, space separated; the test hex-encodes them
  std::vector<segment_step> steps;
  const char* want;  // per segment: a(ccept), r(ebuild), d(rop), u(njoined, dropped)
  proto kind = proto::tcp4;
  bool is_input = true;
};

std::unique_ptr<regex_filters> table_of(const std::string& rules) {
  auto table = std::make_unique<regex_filters>(NewRegexFilter());
  table->for_streams = true;
  std::size_t start = 0;
  while (start < rules.size()) {
    const std::size_t sp = std::min(rules.find(' ', start), rules.size());
    const std::string tok = rules.substr(start, sp - start);
    table->add(tok.substr(0, 2) + common::hex_encode(tok.substr(2)));
    start = sp + 1;
  }
  return table;
}

Bytes packet_of(proto kind, std::uint32_t seq, const std::string& text) {
  const Bytes payload(text.begin(), text.end());
  PacketBuilder b;
  if (kind == proto::tcp6) {
    b.ipv6();
  } else {
    b.ipv4();
  }
  if (kind == proto::udp4) {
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
    case Decision::drop_unjoined:
      break;
  }
  return 'u';
}

class Joins : public ::testing::TestWithParam<join_case> {
 protected:
  static void SetUpTestSuite() {
    common::set_protocol_fd_for_testing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  static void TearDownTestSuite() { common::set_protocol_fd_for_testing(-1); }
};

TEST_P(Joins, JudgeEachSegmentAloneThenJoined) {
  const join_case& c = GetParam();
  nfqueue::stream_judge judge(64);
  std::vector<std::unique_ptr<regex_filters>> tables;
  tables.push_back(table_of(c.rules));
  std::uint32_t seq = 7000;
  std::string got;
  for (const segment_step& st : c.steps) {
    if (st.rules != nullptr) tables.push_back(table_of(st.rules));
    packet::PacketView view = packet_test::make_view(packet_of(c.kind, seq - st.back, st.text));
    got += letter(judge.judge(view, tables.back().get(), c.is_input, 0));
    seq += static_cast<std::uint32_t>(st.text.size()) - st.back;
  }
  EXPECT_EQ(got, c.want);
}

// The same stream judged by a literal rule (own search, literal index) and by
// a rule PCRE2 must answer, side by side.
INSTANTIATE_TEST_SUITE_P(
    Cases, Joins,
    ::testing::Values(
        join_case{"literal_split", "i0FLAG", {{"xFL"}, {"AGx"}}, "ar"},
        join_case{"literal_index_split", "i0qqqq i0FLAG", {{"xFL"}, {"AGx"}}, "ar"},
        join_case{"one_byte_literal_rule_beside_the_index", "i0qqqq i0Z", {{"xZ"}}, "r"},
        join_case{"regex_split", "i0FL[A]G", {{"xFL"}, {"AGx"}}, "ar"},
        join_case{"regex_across_three", "i0F.*G\\{", {{"F"}, {"LA"}, {"G{"}}, "aar"},
        join_case{
            "retransmission_with_other_bytes", "i0FLAG", {{"xFLxx"}, {"AG", nullptr, 2}}, "au"},
        join_case{"ipv6_split", "i0FLAG", {{"xFL"}, {"AGx"}}, "ar", proto::tcp6},
        join_case{"udp_stays_per_packet", "i0FLAG", {{"xFL"}, {"AGx"}}, "aa", proto::udp4},
        join_case{"other_direction_never_judges", "o0FLAG", {{"xFL"}, {"AGx"}}, "aa"},
        join_case{"outgoing_rule_on_outgoing_queue",
                  "o0FLAG",
                  {{"xFL"}, {"AGx"}},
                  "ar",
                  proto::tcp4,
                  false},
        // ^ and \A: the start of a payload, and of the flow's first one.
        join_case{"anchor_at_flow_start", "i0^FLAG", {{"FL"}, {"AG"}}, "ar"},
        join_case{"anchor_inside_the_stream", "i0^FLAG", {{"xFL"}, {"AG"}}, "aa"},
        join_case{"subject_anchor_inside_the_stream", "i0\\AFLAG", {{"xFL"}, {"AG"}}, "aa"},
        join_case{"subject_anchor_at_the_window_edge",
                  "i0\\AFL.*AG",
                  {{"xFL" + std::string(1023, '.')}, {"AG"}},
                  "aa"},
        join_case{"subject_anchor_at_flow_start_a_window_back",
                  "i0\\AFL.*AG",
                  {{"FL" + std::string(1022, '.')}, {"AG"}},
                  "ar"},
        join_case{"anchor_at_a_later_payload", "i0^AG", {{"xFL"}, {"AG"}}, "ar"},
        join_case{
            "anchor_past_the_window", "i0^FLAG", {{"FL" + std::string(1100, '.')}, {"AG"}}, "aa"},
        join_case{"multiline_anchor_after_a_newline",
                  "i0(?m)^FLAG",
                  {{std::string(1100, '.') + "\nFL"}, {"AG"}},
                  "ar"},
        join_case{"lookbehind_into_the_previous_segment", "i0(?<=FLA)G", {{"xFL"}, {"AGx"}}, "ar"},
        join_case{
            "literal_index_lookbehind_free", "i0qqqq i0(?<=FL)AG i0FLAG", {{"xF"}, {"LAGx"}}, "ar"},
        // Bytes that passed under an earlier table do not block by themselves.
        join_case{"new_literal_rule_matches_only_old_bytes",
                  "i0qqqq",
                  {{"FLAG"}, {"xy", "i0FLAG"}},
                  "aa"},
        join_case{"new_indexed_rule_matches_only_old_bytes",
                  "i0qqqq",
                  {{"FLAG"}, {"xy", "i0qqqq i0FLAG"}},
                  "aa"},
        join_case{"new_regex_rule_matches_only_old_bytes",
                  "i0qqqq",
                  {{"FLAG"}, {"xy", "i0FL[A]G"}},
                  "aa"},
        join_case{"new_regex_rule_matches_old_and_new_bytes",
                  "i0qqqq",
                  {{"FLAGFL"}, {"AG", "i0FL[A]G"}},
                  "ar"},
        // Whitelists keep asking of each payload alone.
        join_case{"whitelist_is_per_payload", "i1GET i0qqqq", {{"GE"}, {"T /"}}, "rr"}),
    [](const ::testing::TestParamInfo<join_case>& i) { return std::string(i.param.name); });

TEST(StreamJudge, LongBlacklistIsSearchedWithoutNotes) {
  // More rules than the handler keeps notes for: each search starts at the
  // window's start, and the split is caught all the same.
  std::string rules;
  for (std::size_t r = 0; r < nfqueue::kStreamNotedRules; ++r) {
    rules += "i0q" + std::to_string(r) + "[0-9]x ";
  }
  const auto table = table_of(rules + "i0FL[A]G");
  common::set_protocol_fd_for_testing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  nfqueue::stream_judge judge(8);
  std::string got;
  std::uint32_t seq = 1;
  for (const std::string& text : {std::string("xF"), std::string("L"), std::string("AGx")}) {
    packet::PacketView view = packet_test::make_view(packet_of(proto::tcp4, seq, text));
    got += letter(judge.judge(view, table.get(), true, 0));
    seq += static_cast<std::uint32_t>(text.size());
  }
  common::set_protocol_fd_for_testing(-1);
  EXPECT_EQ(got, "aar");
}

TEST(StreamOption, OnlyStreamIsKnown) {
  struct option_case {
    std::vector<const char*> argv;
    bool ok;
    bool on;
  };
  for (const option_case& c : std::vector<option_case>{
           {{"nfqueue"}, true, false},
           {{"nfqueue", "2"}, true, false},
           {{"nfqueue", "2", "--stream"}, true, true},
           {{"nfqueue", "2", "--stream", "--stream"}, true, true},
           {{"nfqueue", "2", "--per-packet"}, false, false},
           {{"nfqueue", "2", "stream"}, false, false},
           {{"nfqueue", "2", "--stream", ""}, false, false},
       }) {
    SCOPED_TRACE(c.argv.size() > 2 ? c.argv.back() : "(none)");
    const auto got = nfqueue::parse_stream_option(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.on);
    } else {
      EXPECT_NE(got.error().find("--stream"), std::string::npos) << got.error();
    }
  }
}

}  // namespace
