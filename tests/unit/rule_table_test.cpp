#include "rules/rule_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/protocol_out.h"
#include "literal_oracle.h"
#include "test_support.h"

namespace {

using rules::kMatchBudgetSpent;
using rules::kMatchLimits;
using rules::literal_form_of;
using rules::LiteralForm;
using rules::Pcre2CodePtr;
using rules::prepare_thread_match_data;
using rules::Rule;
using rules::RuleTable;
using rules::set_thread_match_limits;
using rules::set_thread_waiting_fd;
using rules::thread_match_errors;

using namespace std::string_literals;
using literal_test::Pcre2Oracle;
using literal_test::random_bytes;
using literal_test::subject_for;
using literal_test::with_dots;
using test_support::token;

// Checked at compile time: a table can be handed over but not duplicated, and the move is
// noexcept, so replacing a table by assignment cannot stop halfway with an exception.
static_assert(!std::is_copy_constructible_v<RuleTable>);
static_assert(!std::is_copy_assignable_v<RuleTable>);
static_assert(std::is_nothrow_move_constructible_v<RuleTable>);
static_assert(std::is_nothrow_move_assignable_v<RuleTable>);

// The span borrows the characters, so the string behind it must outlive the check. A plain literal
// ends at its first zero byte when it becomes a string_view; payloads with zero bytes must
// therefore arrive as std::string, built with the s suffix.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An anonymous file whose contents can be taken back.
class TempFile {
 public:
  // std::tmpfile() gives a file that is removed by itself once it is closed, so the destructor's
  // fclose() is all the cleanup there is.
  TempFile() : file_(std::tmpfile()) {}
  ~TempFile() { std::fclose(file_); }
  // A copy would hold the same FILE* and close it a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fileno(file_); }

  // Everything written so far; the file is emptied.
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    std::size_t off = 0;
    // pread() takes its own offset, so reading starts at byte 0 although the writers have left the
    // descriptor's position at the end. The loop stops at 0 (end of file) and also at -1 (error),
    // which then yields what was read so far.
    while ((n = ::pread(fd(), buf, sizeof buf, static_cast<off_t>(off))) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += static_cast<std::size_t>(n);
    }
    // Truncating does not move the descriptor's position. Without the seek back to 0, the next
    // write would land at the old end and leave a gap of zero bytes before it.
    EXPECT_EQ(::ftruncate(fd(), 0), 0);
    ::lseek(fd(), 0, SEEK_SET);
    return out;
  }

 private:
  std::FILE* file_;
};

// Builds tables and keeps what the worker would log and write for them: each
// refusal as its "[add]" line, each check's deciding rule as its "BLOCKED"
// line.
class FilterTableTest : public ::testing::Test {
 protected:
  // A refused token does not stop the loop, so the table holds every token that add() accepted, in
  // the order given. A test that expects no refusals has to check refusals_ itself.
  RuleTable table_of(const std::vector<std::string>& tokens) {
    RuleTable table;
    refusals_.clear();
    for (const std::string& t : tokens) {
      if (auto added = table.add(t); !added) refusals_.push_back("[add] " + added.error());
    }
    return table;
  }

  // True when the payload passes.
  bool check(const RuleTable& table, std::span<const std::uint8_t> data, bool is_input) {
    return passes(table.check(data, is_input));
  }
  bool check_across(const RuleTable& table, std::span<const std::uint8_t> joined,
                    std::size_t history_bytes, bool is_input) {
    return passes(table.check_across(joined, history_bytes, 0, joined.size(), is_input));
  }
  // A null pointer means that no rule blocked. The line uses the rule's token, not its decoded
  // pattern, so it shows the exact text that was added.
  bool passes(const Rule* blocked_by) {
    if (blocked_by != nullptr) output_ += "BLOCKED " + blocked_by->token + "\n";
    return blocked_by == nullptr;
  }

  // The "BLOCKED" lines since the last call.
  std::string protocol_output() { return std::exchange(output_, {}); }

  // Grows with each blocking check until protocol_output() swaps in an empty string.
  std::string output_;
  std::vector<std::string> refusals_;  // of the last table_of()
};

// --- where a token's rule goes, and which packets it judges ---

struct RouteCase {
  const char* name;
  const char* prefix;
  bool input;
  // True when the prefix should lead to the whitelist, where a miss blocks; false for the
  // blacklist, where a match blocks.
  bool white;
};

class RouteTest : public FilterTableTest, public ::testing::WithParamInterface<RouteCase> {};

// One rule for "abc" is enough to tell the lists apart, because their verdicts are opposites. With
// i1, "xxabcxx" passes and "xyz" is blocked; with I0 it is the other way round. That is why the
// expected results below are simply c.white and !c.white.
TEST_P(RouteTest, PrefixChoosesListAndRuleJudgesOnlyItsDirection) {
  const RouteCase& c = GetParam();
  const std::string tok = token(c.prefix, "abc");
  const RuleTable table = table_of({tok});
  EXPECT_TRUE(refusals_.empty());

  const std::span<const Rule> expected_list =
      c.white ? table.whitelist(c.input) : table.blacklist(c.input);
  ASSERT_EQ(expected_list.size(), 1u);
  EXPECT_EQ(expected_list[0].token, tok);
  // The sizes of all four lists add up to 1, so the rule did not also land in a second list.
  EXPECT_EQ(table.whitelist(true).size() + table.blacklist(true).size() +
                table.whitelist(false).size() + table.blacklist(false).size(),
            1u);
  EXPECT_EQ(table.pattern_count(), 1u);

  const std::string blocked = "BLOCKED " + tok + "\n";
  // Unanchored: the pattern matches in the middle of the payload.
  EXPECT_EQ(check(table, bytes("xxabcxx"), c.input), c.white);
  EXPECT_EQ(protocol_output(), c.white ? "" : blocked);
  EXPECT_EQ(check(table, bytes("xyz"), c.input), !c.white);
  EXPECT_EQ(protocol_output(), c.white ? blocked : "");

  // In the other direction the rule has no say: both the matching and the missing payload pass,
  // whichever list it is in.
  for (const char* payload : {"xxabcxx", "xyz"}) {
    SCOPED_TRACE(payload);
    EXPECT_TRUE(check(table, bytes(payload), !c.input));
  }
  EXPECT_EQ(protocol_output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, RouteTest,
    ::testing::Values(RouteCase{"i1", "i1", true, true}, RouteCase{"I1", "I1", true, true},
                      RouteCase{"I0", "I0", true, false}, RouteCase{"ib", "ib", true, false},
                      RouteCase{"o1", "o1", false, true}, RouteCase{"x1", "x1", false, true},
                      RouteCase{"O1", "O1", false, true}, RouteCase{"o0", "o0", false, false},
                      RouteCase{"x0", "x0", false, false}, RouteCase{"00", "00", false, false}),
    test_support::CaseName{});

// After the prefix i0, both 414a and 414A decode to "AJ". The payload "aj" passes, so the matching
// itself is case-sensitive, and the report keeps the spelling in which the token was added.
TEST_F(FilterTableTest, HexDigitsDecodeInEitherCase) {
  for (const char* tok : {"i0414a", "i0414A"}) {
    SCOPED_TRACE(tok);
    const RuleTable table = table_of({tok});
    EXPECT_TRUE(refusals_.empty());
    EXPECT_FALSE(check(table, bytes("xAJx"), true));
    EXPECT_EQ(protocol_output(), "BLOCKED "s + tok + "\n");
    EXPECT_TRUE(check(table, bytes("aj"), true));
    EXPECT_EQ(protocol_output(), "");
  }
}

// --- tokens that are refused ---

struct RefusedCase {
  const char* name;
  std::string token;
  // A std::string rather than a const char*, because some messages contain a zero byte that must
  // be compared along with what follows it.
  std::string message;
};

class RefusedTest : public FilterTableTest, public ::testing::WithParamInterface<RefusedCase> {};

// The bad token stands between two good ones, so the test fails if a refusal drops an earlier rule
// or keeps a later one from being added. Two patterns must remain, one in each direction's
// blacklist.
TEST_P(RefusedTest, IsLoggedAndSkippedWhileOtherTokensApply) {
  const RefusedCase& c = GetParam();
  const RuleTable table = table_of({token("i0", "xxx"), c.token, token("o0", "yyy")});
  EXPECT_EQ(refusals_, std::vector<std::string>{c.message});

  EXPECT_EQ(table.pattern_count(), 2u);
  EXPECT_EQ(table.blacklist(true).size(), 1u);
  EXPECT_EQ(table.blacklist(false).size(), 1u);
  EXPECT_FALSE(check(table, bytes("xxx"), true));
  EXPECT_FALSE(check(table, bytes("yyy"), false));
  EXPECT_EQ(protocol_output(), "BLOCKED i0787878\nBLOCKED o0797979\n");
}

// The offsets count from different starts. Decoding errors count hex digits after the
// two-character prefix: in i0616g2 the digits are 616g2, so g is at 3. Compilation errors count
// bytes of the decoded pattern: i0610062 becomes a, zero, b, so the zero byte is at 1.
INSTANTIATE_TEST_SUITE_P(
    Tokens, RefusedTest,
    ::testing::Values(
        RefusedCase{"OddLength", "i061626",
                    "[add] Unable to decode regex 'i061626': odd length hex string"},
        RefusedCase{"BadByte", "i06g",
                    "[add] Unable to decode regex 'i06g': invalid byte 0x67 ('g') at offset 1"},
        // The bad byte is named even though the length is odd as well.
        RefusedCase{"BadByteBeforeOddLength", "i0616g2",
                    "[add] Unable to decode regex 'i0616g2': invalid byte 0x67 ('g') at offset 3"},
        RefusedCase{"TrailingCarriageReturn", "i0616263\r",
                    "[add] Unable to decode regex 'i0616263\r': invalid byte 0x0d at offset 6"},
        RefusedCase{"ZeroByte", "i000",
                    "[add] Unable to compile regex '\0': PCRE2 compilation failed at offset 0: "
                    "NUL byte in pattern"s},
        // Written whole, past the zero byte.
        RefusedCase{"ZeroByteInside", "i0610062",
                    "[add] Unable to compile regex 'a\0b': PCRE2 compilation failed at offset 1: "
                    "NUL byte in pattern"s},
        RefusedCase{"UnbalancedParenthesis", "i028",
                    "[add] Unable to compile regex '(': PCRE2 compilation failed at offset 1: "
                    "missing closing parenthesis"},
        // Pattern bytes are logged as they are, not escaped.
        RefusedCase{"RawPatternBytes", "i0ff28",
                    "[add] Unable to compile regex '\xff(': PCRE2 compilation failed at offset "
                    "2: missing closing parenthesis"}),
    test_support::CaseName{});

// --- which rule decides ---

struct DecisionCase {
  const char* name;
  std::vector<std::string> tokens;
  bool is_input;
  std::string payload;
  // The expected verdict follows from this field too: the test takes an empty string to mean that
  // check() returned null.
  std::string output;  // empty: the payload passes
};

class DecisionTest : public FilterTableTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ReportsTheDecidingRule) {
  const DecisionCase& c = GetParam();
  const RuleTable table = table_of(c.tokens);
  ASSERT_TRUE(refusals_.empty());
  EXPECT_EQ(check(table, bytes(c.payload), c.is_input), c.output.empty());
  EXPECT_EQ(protocol_output(), c.output);
}

const std::string kAbcW = token("i1", "abc");
const std::string kDefW = token("i1", "def");
const std::string kAbcB = token("i0", "abc");
const std::string kDefB = token("i0", "def");
// The pattern is the four characters \x00, an escape that PCRE2 itself reads as a zero byte. A raw
// zero byte in the pattern would be refused, as the cases above show.
const std::string kNulB = token("i0", "\\x00");

// Blacklist rules are tried first, in list order, and a match blocks; then whitelist rules in list
// order, where the first miss blocks. With whitelists abc and def, the payload "abc" satisfies the
// first and is blocked by the second, whereas "xyz" is already blocked by the first. "defabc"
// satisfies both, as the order within the payload does not matter.
INSTANTIATE_TEST_SUITE_P(
    Tables, DecisionTest,
    ::testing::Values(
        DecisionCase{"EmptyTablePasses", {}, true, "anything", ""},
        DecisionCase{
            "EveryWhitelistMustMatch", {kAbcW, kDefW}, true, "abc", "BLOCKED " + kDefW + "\n"},
        DecisionCase{
            "FirstWhitelistMissReported", {kAbcW, kDefW}, true, "xyz", "BLOCKED " + kAbcW + "\n"},
        DecisionCase{"AllWhitelistsMatch", {kAbcW, kDefW}, true, "defabc", ""},
        DecisionCase{
            "BlacklistBeforeWhitelist", {kAbcW, kAbcB}, true, "abc", "BLOCKED " + kAbcB + "\n"},
        // List order decides, not where in the payload a rule matches.
        DecisionCase{
            "BlacklistsInListOrder", {kDefB, kAbcB}, true, "abcdef", "BLOCKED " + kDefB + "\n"},
        DecisionCase{
            "RepeatedTokenReportedOnce", {kAbcB, kAbcB}, true, "abc", "BLOCKED " + kAbcB + "\n"},
        DecisionCase{"OutgoingRulesIgnoredForInput",
                     {token("o0", "abc"), token("o1", "zzz")},
                     true,
                     "abc",
                     ""},
        DecisionCase{"IncomingRulesIgnoredForOutput", {kAbcB, kDefW}, false, "abc", ""},
        DecisionCase{
            "ZeroBytePayloadMatchedByEscape", {kNulB}, true, "ab\0cd"s, "BLOCKED " + kNulB + "\n"},
        DecisionCase{"EscapeNeedsZeroByte", {kNulB}, true, "abcd", ""},
        // The whole payload is the subject, past its zero bytes.
        DecisionCase{"MatchAfterZeroByte", {kAbcB}, true, "x\0abc"s, "BLOCKED " + kAbcB + "\n"}),
    test_support::CaseName{});

// A token that is just a prefix decodes to an empty pattern, which is accepted and matches at
// offset 0 of anything. As a blacklist rule it therefore blocks every payload here, and as a
// whitelist rule it lets every one pass.
TEST_F(FilterTableTest, EmptyPatternMatchesEveryPayload) {
  const RuleTable table = table_of({"i0", "o1"});
  ASSERT_TRUE(refusals_.empty());
  const std::string full(1500, 'z');
  for (const std::string& payload : {"x"s, "\0"s, "\n"s, full}) {
    SCOPED_TRACE(payload.size());
    EXPECT_FALSE(check(table, bytes(payload), true));
    EXPECT_EQ(protocol_output(), "BLOCKED i0\n");
    EXPECT_TRUE(check(table, bytes(payload), false));
    EXPECT_EQ(protocol_output(), "");
  }
  // An empty span may carry no pointer at all; it is still a subject.
  EXPECT_TRUE(check(table, {}, false));
  EXPECT_EQ(protocol_output(), "");
}

// A payload that drives PCRE2 into its match limit: bare pcre2_match cannot
// tell, and the worker must not let it through for that.
const std::string kNested = "(a+)+b";
const std::string kNestedBait = std::string(40, 'a') + "c ab";

TEST_F(FilterTableTest, MatchErrorBlocksInTheRulesName) {
  {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    const Pcre2CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kNested.data()),
                                          kNested.size(), 0, &error_code, &error_offset, nullptr));
    ASSERT_TRUE(code);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code.get(), nullptr);
    const auto b = bytes(kNestedBait);
    EXPECT_EQ(pcre2_match(code.get(), b.data(), b.size(), 0, 0, md, nullptr),
              PCRE2_ERROR_MATCHLIMIT);
    pcre2_match_data_free(md);
  }
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string payload;
    std::string blocked_by;  // empty: passes
    bool error;              // the decision came from a matching error
  };
  const std::string black = token("i0", kNested);
  const std::string white = token("i1", kNested);
  const std::string later = token("i0", "ab");
  const std::string earlier = token("i0", "xyz");
  const Case cases[] = {
      {"blacklist match", {black}, "xx ab", black, false},
      {"blacklist error", {black}, kNestedBait, black, true},
      {"error before a later match", {black, later}, kNestedBait, black, true},
      {"error after an earlier rule", {earlier, black}, kNestedBait, black, true},
      {"match before a later error", {later, black}, kNestedBait, later, false},
      {"whitelist match", {white}, "xx ab", "", false},
      {"whitelist error", {white}, kNestedBait, white, true},
      {"blacklist error before whitelist", {black, white}, kNestedBait, black, true},
      // Far below PCRE2's default limit (which would go on to match "ab"),
      // past the built-in one.
      {"built-in limit", {black}, std::string(18, 'a') + "c ab", black, true},
      {"within the built-in limit", {black}, std::string(12, 'a') + "c ab", black, false},
  };
  for (const Case& c : cases) {
    for (const bool prefiltered : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (prefiltered ? ", prefiltered" : ", PCRE2 alone"));
      RuleTable table = table_of(c.tokens);
      if (prefiltered) {
        table.start_prefilter();
        table.wait_prefilter();
      }
      const std::uint64_t errors = thread_match_errors().count;
      const Rule* by = table.check(bytes(c.payload), true);
      EXPECT_EQ(by == nullptr ? "" : by->token, c.blocked_by);
      EXPECT_EQ(thread_match_errors().count - errors, c.error ? 1u : 0u);
      if (c.error) {
        EXPECT_EQ(thread_match_errors().rule, by);
        EXPECT_EQ(thread_match_errors().code, PCRE2_ERROR_MATCHLIMIT);
      }
    }
  }
  // Stream mode: the bait in the history, the rest in the new bytes.
  RuleTable streams(true);
  ASSERT_TRUE(streams.add(black));
  const std::uint64_t errors = thread_match_errors().count;
  const Rule* by = streams.check_across(bytes(kNestedBait), 41, 0, kNestedBait.size(), true);
  ASSERT_NE(by, nullptr);
  EXPECT_EQ(by->token, black);
  EXPECT_EQ(thread_match_errors().count - errors, 1u);
  std::vector<std::size_t> live(1, 0);
  EXPECT_EQ(streams.check_across(bytes(kNestedBait), 41, 0, kNestedBait.size(), true, live), by);
  EXPECT_EQ(thread_match_errors().count - errors, 2u);
}

// A pipe standing for a queue thread's socket: readable while packets wait.
class WaitingPackets {
 public:
  explicit WaitingPackets(bool waiting) {
    EXPECT_EQ(::pipe(fds_), 0);
    if (waiting) {
      EXPECT_EQ(::write(fds_[1], "p", 1), 1);
    }
    set_thread_waiting_fd(fds_[0]);
  }
  ~WaitingPackets() {
    set_thread_waiting_fd(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  WaitingPackets(const WaitingPackets&) = delete;
  WaitingPackets& operator=(const WaitingPackets&) = delete;

 private:
  int fds_[2] = {-1, -1};
};

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A payload whose search stays below the match limit at every start but
// tries a thousand starts: past the payload's budget (here 1 µs, which no
// such search keeps to) its rule blocks it when packets wait behind it,
// whether every rule is asked (no database yet) or a database named the rule
// as a candidate (the database does not read the lookahead); so it does when
// none waits, at the hard bound of kBudgetHardFactor budgets. A search of a
// few starts reads no clock and keeps within any budget.
TEST_F(FilterTableTest, SpentMatchingBudgetBlocks) {
  const std::string rule = token("i0", "a[a-z]*(?=//MR)");
  const std::string payload = std::string(999, 'a') + "R";  // R: the lookahead's last byte
  RuleTable table = table_of({rule, token("i0", "qqqq")});
  set_thread_match_limits({kMatchLimits.match, kMatchLimits.depth, 1});
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "packets wait" : "no packet waits");
    WaitingPackets packets(waiting);
    for (const bool attached : {false, true}) {
      if (attached) {
        table.start_prefilter();
        table.wait_prefilter();
        if (table.prefilter_database(1) == nullptr) break;
        ASSERT_TRUE(table.prefilter_database(1)->scanned(0));
      }
      const std::uint64_t errors = thread_match_errors().count;
      EXPECT_FALSE(check(table, bytes(payload), true)) << "database attached: " << attached;
      EXPECT_EQ(protocol_output(), "BLOCKED " + rule + "\n");
      EXPECT_EQ(thread_match_errors().count, errors + 1);
      EXPECT_EQ(thread_match_errors().code, kMatchBudgetSpent);
      EXPECT_TRUE(check(table, bytes("xaaaa"), true));
      EXPECT_EQ(thread_match_errors().count, errors + 1);
    }
  }
  set_thread_match_limits(kMatchLimits);
}

// Past its budget but within the hard bound, a payload keeps PCRE2's answer
// while no packet waits for the thread, and is blocked as soon as one does.
// The budget is a third of what the search costs here, so the search runs
// past it and stays far within kBudgetHardFactor budgets.
TEST_F(FilterTableTest, PastItsBudgetAPayloadGoesOnWhileNoPacketWaits) {
  const std::string rule = token("i0", "a[a-z]*(?=//MR)");
  const std::string payload = std::string(999, 'a') + "R";
  RuleTable table = table_of({rule});
  std::int64_t cost_ns = 0;
  {
    WaitingPackets none(false);
    const std::int64_t before = thread_cpu_ns();
    EXPECT_TRUE(check(table, bytes(payload), true));
    cost_ns = thread_cpu_ns() - before;
  }
  set_thread_match_limits({kMatchLimits.match, kMatchLimits.depth,
                           static_cast<std::uint32_t>(std::max<std::int64_t>(1, cost_ns / 3000))});
  {
    WaitingPackets none(false);
    const std::uint64_t errors = thread_match_errors().count;
    EXPECT_TRUE(check(table, bytes(payload), true));
    EXPECT_EQ(thread_match_errors().count, errors);
  }
  set_thread_match_limits({kMatchLimits.match, kMatchLimits.depth, 1});
  {
    WaitingPackets waiting(true);
    EXPECT_FALSE(check(table, bytes(payload), true));
    EXPECT_EQ(thread_match_errors().code, kMatchBudgetSpent);
  }
  set_thread_match_limits(kMatchLimits);
  EXPECT_EQ(protocol_output(), "BLOCKED " + rule + "\n");
}

// --- the joined text of stream mode ---

struct AcrossCase {
  const char* name;
  const char* pattern;
  // The history followed directly by the new bytes; history_bytes is the offset at which the new
  // ones begin.
  std::string_view joined;
  std::size_t history_bytes;
  bool blocks;
};

class AcrossTest : public FilterTableTest, public ::testing::WithParamInterface<AcrossCase> {};

// A match must end in the new bytes; one wholly in the history passed under
// an earlier table, and the search goes on after where it began.
TEST_P(AcrossTest, MatchEndingInTheNewBytesBlocks) {
  const AcrossCase& c = GetParam();
  for (const bool prefiltered : {false, true}) {
    SCOPED_TRACE(prefiltered ? "prefiltered" : "PCRE2 alone");
    RuleTable table(/*for_streams=*/true);
    ASSERT_TRUE(table.add(token("i0", c.pattern)));
    if (prefiltered) {
      table.start_prefilter();
      table.wait_prefilter();
    }
    // The verdict must be the same with and without the prefilter, so one expectation serves both
    // rounds.
    EXPECT_EQ(check_across(table, bytes(c.joined), c.history_bytes, true), !c.blocks);
    EXPECT_EQ(protocol_output(), c.blocks ? "BLOCKED " + token("i0", c.pattern) + "\n" : "");
  }
}

// A match blocks when its end lies beyond history_bytes. "Split" matches "FLAG{" up to offset 5
// with 2 bytes of history, so it blocks; "WhollyInHistory" ends at 4 with 4 and passes. In "ab ab"
// the first match ends at 2, inside the history, and the search must go on to the one that ends at
// 5. "Lookbehind" needs the history as context: AG ends in the new byte, but FL lies before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcrossTest,
    ::testing::Values(AcrossCase{"Split", "FLAG\\{", "FLAG{", 2, true},
                      AcrossCase{"WhollyInHistory", "FLAG", "FLAG{", 4, false},
                      AcrossCase{"InHistoryThenAcross", "ab+", "ab ab", 4, true},
                      // \K moves the reported start past where the match
                      // began; the next search must not skip "bcX".
                      AcrossCase{"RestartBeforeKeepOut", "a\\Kbc|bcX", "abcX", 3, true},
                      AcrossCase{"Lookbehind", "(?<=FL)AG", "FLAG", 3, true}),
    test_support::CaseName{});

// --- a new rule line while the databases of the table in force serve ---

// A line that keeps most rules, reordered, with one changed and one new: until
// its own databases attach, the kept rules are found through the databases of
// the table in force (even once that table is gone, and through a table that
// itself only took them over), and every verdict and BLOCKED rule is the one
// PCRE2 alone gives, before the attach and after.
TEST_F(FilterTableTest, KeptRulesAreFoundThroughTheDatabaseInForce) {
  const std::vector<std::string> kept = {"ab+c",     "x[0-9]{3}y", "(?i)hel+o.*wor",
                                         "fo(o|x)d", "q(?=rs)",    "z.z"};
  const std::vector<std::string> old_line = {
      token("i0", kept[0]), token("i0", kept[1]), token("i0", kept[2]), token("i0", kept[3]),
      token("i0", kept[4]), token("i0", "zz+y"),  token("i1", "[a-z]"), token("i1", "(?i)[ae]")};
  const std::vector<std::string> new_line = {
      token("i0", kept[3]), token("i0", "b[0-9]+q"), token("i0", kept[0]), token("i0", kept[4]),
      token("i0", kept[2]), token("i0", kept[1]),    token("i0", kept[1]), token("i1", "(?i)[ae]"),
      token("i1", "[a-z]"), token("i1", "[hx]")};
  RuleTable in_force = table_of(old_line);
  in_force.start_prefilter();
  in_force.wait_prefilter();
  if (in_force.prefilter_database(1) == nullptr) GTEST_SKIP() << "no prefilter on this build";
  RuleTable next = table_of(new_line);
  next.inherit_prefilter(in_force);
  EXPECT_EQ(next.inherited_database(1), in_force.prefilter_database(1));
  EXPECT_EQ(next.inherited_database(0), in_force.prefilter_database(0));
  // Only the new rules go to PCRE2 alone: "b[0-9]+q" here, "[hx]" of the whitelist.
  EXPECT_EQ(std::vector<std::uint32_t>(next.inherited_unscanned(1).begin(),
                                       next.inherited_unscanned(1).end()),
            std::vector<std::uint32_t>{1});
  EXPECT_EQ(std::vector<std::uint32_t>(next.inherited_unscanned(0).begin(),
                                       next.inherited_unscanned(0).end()),
            std::vector<std::uint32_t>{2});
  in_force.clear();  // the databases stay with the table that took them over
  RuleTable after_next = table_of(new_line);
  after_next.inherit_prefilter(next);  // before next's own attach: in_force's databases
  EXPECT_EQ(after_next.inherited_database(1), next.inherited_database(1));

  const RuleTable alone = table_of(new_line);  // PCRE2 and the literal searches
  std::mt19937 rng(28);
  std::vector<std::string> payloads = {
      "abbbc", "x123y", "HELLLO WORld", "food",     "foxd", "qrs", "b42q", "zaz",
      "zzzy",  "a",     "e b7q e",      "x12y abc", "h",    "qr",  ""};
  for (int i = 0; i < 3000; ++i) {
    payloads.push_back(random_bytes(rng, std::uniform_int_distribution<std::size_t>(1, 24)(rng),
                                    "abcxyz0123qrsfodehlwHELOW "));
  }
  const auto verdicts_agree = [&](const RuleTable& t, const char* when) {
    std::size_t blocked = 0;
    for (const std::string& p : payloads) {
      const Rule* want = alone.check(bytes(p), true);
      const Rule* got = t.check(bytes(p), true);
      blocked += want != nullptr;
      ASSERT_EQ(got == nullptr ? "" : got->token, want == nullptr ? "" : want->token)
          << when << " on " << test_support::hex(p);
    }
    EXPECT_GT(blocked, 100u);
    EXPECT_LT(blocked, payloads.size());
  };
  verdicts_agree(next, "before the attach");
  verdicts_agree(after_next, "through a table that took them over");
  next.start_prefilter();
  next.wait_prefilter();
  ASSERT_NE(next.prefilter_database(1), nullptr);
  verdicts_agree(next, "after the attach");
}

TEST_F(FilterTableTest, MovedTableKeepsItsRulesAndClearEmptiesIt) {
  RuleTable table = table_of({kAbcB});
  RuleTable moved(std::move(table));
  RuleTable assigned = table_of({token("o0", "zzz")});
  assigned = std::move(moved);  // frees the replaced table's pattern
  // The rules have been moved twice and must still block. The payload "zzz" passes because the
  // assignment dropped the rule that the target held before.
  EXPECT_FALSE(check(assigned, bytes("abc"), true));
  EXPECT_TRUE(check(assigned, bytes("zzz"), false));
  EXPECT_EQ(protocol_output(), "BLOCKED " + kAbcB + "\n");

  assigned.clear();
  EXPECT_TRUE(assigned.blacklist(true).empty());
  EXPECT_EQ(assigned.pattern_count(), 0u);
  assigned.clear();  // an empty table's clear does nothing
}

// --- literal rules: searched for directly, with PCRE2's results ---

// Whole tables of literal rules among a few regex rules, against bare
// pcre2_match in list order: the same verdict and the same deciding rule. The
// blacklists' literal rules are searched for in one pass, so rules that match
// at several places, in and out of list order, are the point here; some
// rounds use long rules only, whose moves are capped.
TEST_F(FilterTableTest, CheckWithLiteralRulesAgreesWithPcre2) {
  // Few letters make random rules match random payloads often. The newline is among them because
  // PCRE2 treats it specially by default: a dot does not match it, and $ also matches just before
  // a final one.
  constexpr std::string_view kAlphabet = "abc\n";
  const std::string regex_like[] = {"a.*c", "^ab", "b+c", "(ab|ca)a", "c$", "a[bc]{2}b"};
  // The fixed seed repeats the same rounds on each run with a given standard library, so a failure
  // can be reproduced from the traced round number.
  std::mt19937 rng(7);
  int blocked = 0;
  int passed = 0;
  int literal_blocked = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // One round in eight, 50 of the 400, draws lengths of 250 to 300. The patterns from regex_like
    // stay short even then.
    const bool long_rules = round % 8 == 7;
    struct PlannedRule {
      std::string token;
      std::string pattern;
      bool white;
    };
    std::vector<PlannedRule> rules;
    const int count = std::uniform_int_distribution<int>(1, 10)(rng);
    for (int i = 0; i < count; ++i) {
      const bool white = std::uniform_int_distribution<int>(0, 5)(rng) == 0;
      const std::size_t length = long_rules
                                     ? std::uniform_int_distribution<std::size_t>(250, 300)(rng)
                                     : std::uniform_int_distribution<std::size_t>(1, 12)(rng);
      std::string pattern;
      // One rule in six on average is a regex, one in six goes through with_dots(), and the other
      // four in six are random bytes used as they are.
      switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0:
          pattern = regex_like[std::uniform_int_distribution<std::size_t>(0, 5)(rng)];
          break;
        case 1:
          pattern = with_dots(rng, random_bytes(rng, length, kAlphabet));
          break;
        default:
          pattern = random_bytes(rng, length, kAlphabet);
          break;
      }
      rules.push_back({token(white ? "i1" : "i0", pattern), pattern, white});
    }
    std::vector<std::string> tokens;
    for (const PlannedRule& r : rules) tokens.push_back(r.token);
    const RuleTable table = table_of(tokens);
    ASSERT_TRUE(refusals_.empty());
    // Runs parallel to rules: oracles[i] holds the bare PCRE2 form of rules[i].
    std::vector<Pcre2Oracle> oracles;
    std::size_t b = 0;
    std::size_t w = 0;
    for (const PlannedRule& r : rules) {
      oracles.emplace_back(r.pattern);
      ASSERT_TRUE(oracles.back().compiled());
      // The table splits the rules by colour but keeps their order, so two counters find each one
      // again. For white, black, white these are whitelist[0], blacklist[0] and whitelist[1].
      const Rule& added = r.white ? table.whitelist(true)[w++] : table.blacklist(true)[b++];
      EXPECT_EQ(added.matcher.is_literal(), literal_form_of(r.pattern) != LiteralForm::none)
          << r.pattern;
    }

    for (int k = 0; k < 10; ++k) {
      // Up to three rules planted, in any order.
      std::string payload;
      const int planted = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int i = 0; i < planted; ++i) {
        const PlannedRule& around =
            rules[std::uniform_int_distribution<std::size_t>(0, rules.size() - 1)(rng)];
        // Cutting the text to 60 or 700 bytes bounds the payload. It may also cut off the planted
        // match, so the expected result comes from the oracles and not from what was planted.
        payload += subject_for(rng, around.pattern, kAlphabet).substr(0, long_rules ? 700 : 60);
      }
      std::string expected;
      bool by_literal = false;
      // Recomputes the decision from its definition: pass 0 looks at the blacklist rules, pass 1
      // at the whitelist rules, each in list order, and the second pass is skipped once a rule has
      // blocked.
      for (int pass = 0; pass < 2 && expected.empty(); ++pass) {
        for (std::size_t i = 0; i < rules.size(); ++i) {
          if (rules[i].white != (pass == 1)) continue;
          // One comparison covers both colours. A black rule blocks when it matches (true !=
          // false), a white one when it does not (false != true).
          if (oracles[i].matches(payload) != rules[i].white) {
            expected = "BLOCKED " + rules[i].token + "\n";
            by_literal = literal_form_of(rules[i].pattern) != LiteralForm::none;
            break;
          }
        }
      }
      EXPECT_EQ(check(table, bytes(payload), true), expected.empty()) << payload;
      EXPECT_EQ(protocol_output(), expected) << payload;
      ++(expected.empty() ? passed : blocked);
      literal_blocked += by_literal;
    }
  }
  // The 4000 checks must include a fair number of both verdicts, and of blocks decided by literal
  // rules. Otherwise the agreement above could hold without having exercised them.
  EXPECT_GT(blocked, 400);
  EXPECT_GT(passed, 400);
  EXPECT_GT(literal_blocked, 300);
}

// --- match data ---

struct AllocCounter {
  // A plain int is enough: the main thread touches it before the worker thread starts and after it
  // has been joined, never at the same time.
  int allocations = 0;
};

// PCRE2 passes back the pointer given to pcre2_general_context_create() as data, which is how the
// count reaches the test's own counter.
void* counting_malloc(PCRE2_SIZE size, void* data) {
  ++static_cast<AllocCounter*>(data)->allocations;
  return std::malloc(size);
}
// Frees are not counted and need not be: a block that is freed and allocated anew still raises the
// count.
void counting_free(void* p, void*) { std::free(p); }

TEST_F(FilterTableTest, PreparedThreadMatchesWithoutAllocating) {
  // The rules include capture groups and repeats that backtrack, so the matches need more working
  // storage than a plain text search.
  const RuleTable table =
      table_of({kAbcB, token("i1", "(x)(y)(z)+"), token("i1", "[a-z]*q"), token("o0", "(a|b)*c")});
  ASSERT_TRUE(refusals_.empty());
  AllocCounter counter;
  pcre2_general_context* gcontext =
      pcre2_general_context_create(counting_malloc, counting_free, &counter);
  ASSERT_NE(gcontext, nullptr);
  int before = 0;
  int after = 0;
  // A new thread starts without match data of its own, whereas the main thread may already have
  // some from checks in earlier tests.
  std::thread([&] {
    prepare_thread_match_data(gcontext);
    before = counter.allocations;
    // Contains no "abc" and satisfies both whitelist rules, so this check runs through all the
    // incoming rules instead of stopping at a block.
    const std::string payload = std::string(1400, 'w') + "xyzzzq";
    for (int i = 0; i < 3; ++i) {
      (void)table.check(bytes(payload), true);
      (void)table.check(bytes("abc"), true);
      (void)table.check(bytes("ababc"), false);
    }
    after = counter.allocations;
  }).join();  // the thread's block is freed here, while the context still lives
  pcre2_general_context_free(gcontext);
  EXPECT_GT(before, 0);
  // Matching must not have allocated through this context at all once the thread was prepared.
  EXPECT_EQ(after, before);
}

TEST_F(FilterTableTest, ChecksFromManyThreadsAtOnce) {
  const std::string x_w = token("i1", "x");
  const std::string def_o = token("o0", "def");
  const RuleTable table = table_of({kAbcB, x_w, def_o});
  ASSERT_TRUE(refusals_.empty());

  struct Probe {
    const char* payload;
    bool is_input;
    bool passes;
  };
  // "xabc" holds both the whitelisted x and the blacklisted abc, so it also shows that the
  // blacklist wins while other threads are matching.
  constexpr Probe kProbes[] = {
      {"xabc", true, false},  // blacklist match
      {"xx", true, true},     // whitelist match
      {"yy", true, false},    // whitelist miss
      {"def", false, false},  // outgoing blacklist match
      {"abc", false, true},   // incoming rules do not apply
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<int> wrong{0};
  // Holds the threads back until all of them exist, so that their checks overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each thread writes the "BLOCKED" lines of its blocks as a queue thread does.
  TempFile protocol;
  // A process-wide setting, so it is put back to -1 after the threads are joined and before
  // protocol closes the descriptor at the end of the test.
  common::set_protocol_fd_for_testing(protocol.fd());
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads rely on check() making their block.
      if (t % 2 == 0) prepare_thread_match_data();
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        for (const Probe& p : kProbes) {
          const Rule* blocked_by = table.check(bytes(p.payload), p.is_input);
          if (blocked_by != nullptr) {
            // The three parts are handed over in a single call, because separate calls could let
            // another thread's text in between them.
            common::write_protocol_line({"BLOCKED ", blocked_by->token, "\n"});
          }
          // Counted here and checked after the join, so a failure gives one total instead of
          // thousands of messages.
          if ((blocked_by == nullptr) != p.passes) wrong.fetch_add(1);
        }
      }
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  common::set_protocol_fd_for_testing(-1);
  EXPECT_EQ(wrong.load(), 0);

  // Every line whole, one per blocked payload.
  const std::string out = protocol.take();
  int lines[3] = {0, 0, 0};
  const std::string expected[3] = {"BLOCKED " + kAbcB, "BLOCKED " + x_w, "BLOCKED " + def_o};
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // Text without a closing newline means that the last line was cut short.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    int i = 0;
    while (i < 3 && line != expected[i]) ++i;
    // A torn or interleaved line equals none of the three and leaves i at 3. Stopping here also
    // keeps the index into lines within bounds.
    ASSERT_LT(i, 3) << line;
    ++lines[i];
    start = end + 1;
  }
  // Three of the probes block, each through a different rule, and each thread sends every probe
  // once per round. That makes 8 * 500 = 4000 copies of each line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], kThreads * kRounds) << expected[i];
}

}  // namespace
