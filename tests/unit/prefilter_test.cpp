// The prefilter against bare pcre2_match: over real rule sets and payloads
// built to match them, mutated and random, no rule the database holds may
// match a payload the scan does not report it for; and a table with its
// databases attached gives the verdicts and deciding rules of one without.
#include "rules/prefilter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "literal_oracle.h"
#include "rules/pattern_admission.h"
#include "rules/rule_table.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

using rules::prepare_thread_match_data;
using rules::RegexMatcher;
using rules::Rule;
using rules::RuleTable;

namespace fs = std::filesystem;
using test_support::token;

const fs::path kData = fs::path(NFQUEUE_TEST_DATA) / "rules-real";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every payload of the corpus directories, in name order.
std::vector<std::string> payloads(std::initializer_list<const char*> dirs) {
  std::vector<std::string> out;
  for (const char* d : dirs) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kData / "payloads" / d)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) out.push_back(read_file(f));
  }
  return out;
}

// gen-KIND.bin: records of <u32 rule index><u32 length><bytes>, little-endian,
// strings made from each rule's parse tree to match it (most do).
struct Subject {
  std::string bytes;
  // The rule it was made for, or every rule.
  std::size_t rule = kEveryRule;
  static constexpr std::size_t kEveryRule = static_cast<std::size_t>(-1);
};

std::vector<Subject> generated(const char* kind) {
  const std::string d = read_file(kData / (std::string("gen-") + kind + ".bin"));
  std::vector<Subject> out;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= std::uint32_t{std::uint8_t(d[at + k])} << (8 * k);
    return v;
  };
  for (std::size_t at = 0; at + 8 <= d.size();) {
    const std::size_t n = u32(at + 4);
    if (d.size() - at - 8 < n) break;
    out.push_back({d.substr(at + 8, n), u32(at)});
    at += 8 + n;
  }
  return out;
}

// The subjects a rule set is tried on: generated matches alone (for every
// rule), and written into benign payloads or mutated (one byte changed,
// dropped or doubled, case flipped, cut short; for the rule they were made
// for); and random bytes (for every rule).
std::vector<Subject> subjects_for(const char* kind, std::mt19937& rng) {
  const std::vector<std::string> benign = payloads({"64", "512"});
  std::vector<Subject> out;
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  bool embed = false;
  for (auto [g, rule] : generated(kind)) {
    if (g.empty()) continue;
    out.push_back({g});
    embed = !embed;
    if (embed) {
      std::string host = benign[pick(benign.size())].substr(0, 64);
      host.insert(pick(host.size() + 1), g);
      out.push_back({std::move(host), rule});
      continue;
    }
    const std::size_t i = pick(g.size());
    switch (pick(5)) {
      case 0:
        g[i] = static_cast<char>(g[i] ^ (1 << pick(8)));
        break;
      case 1:
        g.erase(i, 1);
        break;
      case 2:
        g.insert(i, 1, g[i]);
        break;
      case 3:
        g[i] = static_cast<char>(g[i] ^ 0x20);
        break;
      default:
        g.resize(i);
        break;
    }
    out.push_back({std::move(g), rule});
  }
  for (int k = 0; k < 100; ++k) {
    out.push_back({literal_test::random_bytes(
        rng, pick(300), k % 2 ? "\n\r\0 ./:=?&%aAzZ09\xff" : std::string_view("ab\n"))});
  }
  return out;
}

// A table of one blacklist rule per pattern, with its databases attached.
std::unique_ptr<RuleTable> prefiltered_table(const std::vector<std::string>& patterns,
                                             const char* prefix) {
  auto table = std::make_unique<RuleTable>();
  for (const std::string& p : patterns) EXPECT_TRUE(table->add(token(prefix, p))) << p;
  table->start_prefilter();
  table->wait_prefilter();
  return table;
}

// Bare pcre2_match on each pattern, compiled with no options, with one match
// data block for all (one thread), read as the table reads it.
class Pcre2Oracles {
 public:
  explicit Pcre2Oracles(const std::vector<std::string>& patterns)
      : match_data_(pcre2_match_data_create(1, nullptr)) {
    for (const std::string& p : patterns) {
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      codes_.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), 0,
                                     &error_code, &error_offset, nullptr));
    }
  }
  ~Pcre2Oracles() {
    for (pcre2_code* c : codes_) pcre2_code_free(c);
    pcre2_match_data_free(match_data_);
  }
  Pcre2Oracles(const Pcre2Oracles&) = delete;
  Pcre2Oracles& operator=(const Pcre2Oracles&) = delete;

  bool matches(std::size_t i, std::string_view s) const {
    const int rc = pcre2_match(codes_[i], reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0,
                               match_data_, nullptr);
    return rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
  }

 private:
  std::vector<pcre2_code*> codes_;
  pcre2_match_data* match_data_;
};

struct RuleSet {
  const char* name;
  const char* file;
  const char* kind;
};

class RealRules : public ::testing::TestWithParam<RuleSet> {};

// Every rule answered the fast way gets bare pcre2_match's answer: a rule on
// the literal path by its search, a rule in the database by never matching
// where the scan does not report it (PCRE2 confirms the reported ones).
TEST_P(RealRules, FastAnswersAreBarePcre2Answers) {
  if (!rules::prefilter::available()) GTEST_SKIP() << "no prefilter on this build or CPU";
  const std::vector<std::string> patterns = lines_of(kData / GetParam().file);
  ASSERT_EQ(patterns.size(), 1000u);
  const auto table = prefiltered_table(patterns, "i0");
  ASSERT_EQ(table->blacklist(true).size(), patterns.size());
  // None yet when every rule is literal.
  const rules::prefilter::ListDatabase* db = table->prefilter_database(1);
  const auto in_db = [db](std::size_t i) { return db != nullptr && db->scanned(i); };
  // Every real pattern not on the literal path is taken, but for the few
  // with a construct the library may read otherwise.
  std::string left_out;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!rules::pattern_admission::admitted(patterns[i])) {
      EXPECT_FALSE(in_db(i)) << patterns[i];
      ++refused;
    } else if (!in_db(i) && !table->blacklist(true)[i].matcher.is_literal()) {
      left_out += " /" + patterns[i] + "/";
    }
  }
  EXPECT_EQ(left_out, "");
  EXPECT_LE(refused, patterns.size() / 100);

  const Pcre2Oracles oracles(patterns);
  prepare_thread_match_data();
  std::mt19937 rng(20);
  std::vector<Subject> subjects = subjects_for(GetParam().kind, rng);
  // Whole payloads too, benign and matching: the longest subjects, where the
  // costly patterns spend their time.
  for (std::string& p : payloads({"1460", "match-64", "match-512", "match-1460"})) {
    subjects.push_back({std::move(p)});
  }
  std::size_t wrong = 0;
  std::size_t matched = 0;
  for (const auto& [s, rule] : subjects) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    std::vector<std::uint32_t> reported;
    if (db != nullptr) {
      std::span<const std::uint32_t> hits;
      ASSERT_TRUE(db->scan(b, s.size(), hits) || s.empty());
      reported.assign(hits.begin(), hits.end());
    }
    std::size_t h = 0;
    for (std::uint32_t i = 0; i < patterns.size(); ++i) {
      while (h < reported.size() && reported[h] < i) ++h;
      if (rule != Subject::kEveryRule && rule != i) continue;
      const RegexMatcher& m = table->blacklist(true)[i].matcher;
      if (!in_db(i) && !m.is_literal()) continue;
      const bool want = oracles.matches(i, s);
      matched += want;
      // A literal rule in the database must be both reported and found.
      const bool missed = in_db(i) && want && !(h < reported.size() && reported[h] == i);
      const bool literal_wrong = m.is_literal() && m.literal()->found_in(b, s.size()) != want;
      if ((missed || literal_wrong) && ++wrong <= 5) {
        ADD_FAILURE() << "rule " << i + 1 << " /" << patterns[i] << "/ "
                      << (missed ? "unreported" : "literal search wrong") << ", PCRE2 " << want
                      << ": " << test_support::hex(s);
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "over " << subjects.size() << " subjects";
  // The built-to-match subjects do match: the test is not passing on misses
  // it never had the chance to make.
  EXPECT_GT(matched, patterns.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Sets, RealRules,
                         ::testing::Values(RuleSet{"pcre", "pcre-1000.txt", "pcre"},
                                           RuleSet{"mixed", "mixed-1000.txt", "mixed"},
                                           RuleSet{"content", "content-1000.txt", "content"}),
                         test_support::CaseName{});

// The patterns of benign-matchers-KIND.tsv (its last column): real patterns
// that match ordinary payloads, so that whitelists pass and blacklists block.
std::vector<std::string> benign_matchers(const char* kind) {
  std::vector<std::string> out;
  const auto rows = lines_of(kData / (std::string("benign-matchers-") + kind + ".tsv"));
  for (std::size_t i = 1; i < rows.size(); ++i)
    out.push_back(rows[i].substr(rows[i].rfind('\t') + 1));
  return out;
}

// Writes protocol lines into an anonymous file for the test's life.
// The "BLOCKED" line the worker writes for a check's deciding rule; none
// for a pass.
std::string blocked_line(const Rule* blocked_by) {
  return blocked_by == nullptr ? "" : "BLOCKED " + blocked_by->token + "\n";
}

// Both directions, every list: real rules with ordinary-text matchers among
// them at scattered places, so that blocks come from many list positions, and
// whitelists of matchers. check() and check_across() of a table with its
// databases must give what the same table without them gives, BLOCKED lines
// included.
TEST(PrefilteredTable, SameVerdictsAndBlockedLinesAsPcre2Alone) {
  if (!rules::prefilter::available()) GTEST_SKIP() << "no prefilter on this build or CPU";
  std::mt19937 rng(21);
  std::vector<std::string> tokens;
  const std::vector<std::string> mixed = lines_of(kData / "mixed-1000.txt");
  const std::vector<std::string> pcre = lines_of(kData / "pcre-1000.txt");
  const std::vector<std::string> matchers = benign_matchers("pcre");
  for (std::size_t i = 0; i < 400; ++i) tokens.push_back(token("i0", mixed[i]));
  for (std::size_t i = 0; i < 200; ++i) tokens.push_back(token("o0", pcre[i]));
  for (const std::string& m : benign_matchers("mixed")) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, tokens.size())(rng);
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), token("i0", m));
  }
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    tokens.push_back(token(i < 8 ? "o1" : "i1", matchers[i]));
  }
  // A whitelist rule that ordinary payloads miss, late in the list.
  tokens.push_back(token("i1", "(?i)host:\\s*\\S+\\r\\n"));

  // A stream-mode table, so that check_across is held to the same: its
  // blacklist patterns differ only by an option that changes no match.
  RuleTable plain(/*for_streams=*/true);
  RuleTable fast(/*for_streams=*/true);
  for (const std::string& t : tokens) {
    ASSERT_TRUE(plain.add(t)) << t;
    ASSERT_TRUE(fast.add(t)) << t;
  }
  fast.start_prefilter();
  fast.wait_prefilter();
  for (std::size_t list = 0; list < 4; ++list) ASSERT_NE(fast.prefilter_database(list), nullptr);

  std::vector<std::string> subjects;
  const std::vector<Subject> all = subjects_for("mixed", rng);
  for (std::size_t i = 0; i < all.size(); i += 4) subjects.push_back(all[i].bytes);
  for (std::string& p : payloads({"64", "512", "match-512"})) subjects.push_back(std::move(p));
  // One call of each kind per subject and direction: the verdict and the
  // line written for it.
  const auto run = [&](const RuleTable& table, std::span<const std::uint8_t> b, bool in,
                       bool across) {
    const Rule* blocked_by =
        across ? table.check_across(b, b.size() / 3, 0, b.size(), in) : table.check(b, in);
    return (blocked_by == nullptr ? "pass " : "block ") + blocked_line(blocked_by);
  };
  std::size_t differences = 0;
  std::size_t blocks = 0;
  std::size_t passes = 0;
  for (const std::string& s : subjects) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()),
                                          s.size());
    for (const bool in : {true, false}) {
      for (const bool across : {false, true}) {
        if (across && s.empty()) continue;
        const std::string want = run(plain, b, in, across);
        const std::string got = run(fast, b, in, across);
        (want.starts_with("block") ? blocks : passes) += 1;
        if (got != want && ++differences <= 5) {
          ADD_FAILURE() << (in ? "input" : "output") << (across ? " across" : "") << ": want "
                        << want << " got " << got << " on " << test_support::hex(s);
        }
      }
    }
  }
  EXPECT_EQ(differences, 0u);
  // Both kinds of verdict occur often.
  EXPECT_GT(blocks, subjects.size() / 2);
  EXPECT_GT(passes, subjects.size() / 2);
}

}  // namespace

namespace {

// Corners where the library's reading of a pattern could part from PCRE2's:
// each pattern on every subject, as a blacklist and as a whitelist, must get
// bare pcre2_match's answer.
TEST(PrefilteredTable, CornersOfPcre2Semantics) {
  if (!rules::prefilter::available()) GTEST_SKIP() << "no prefilter on this build or CPU";
  const std::vector<std::string> patterns = {
      "a$",
      "a\\Z",
      "a\\z",
      "(?m)^b",
      "(?m)a$",
      "\\Aab",
      "a.c",
      "(?s)a.c",
      "\\s",
      "\\v",
      "\\h",
      "\\R",
      "(?i)\\xe9",
      "(?i)K",
      "\\bfoo\\b",
      "\\w\\W",
      "\\x00b",
      "(a)\\1",
      "(?<=ab)c",
      "(?<!a)c",
      "(?=x)y",
      "x(?!y)",
      "[[:alpha:]]{3}",
      "[^a]",
      "a{,3}b",
      "(?x) a b ",
      "\\Qa.b\\E",
      "\\N",
      "a\\Kb",
      "(?|(a)|(b))\\1",
      "(?i:A)b",
      "a(?i)b",
      "(?-i)(?i)AB",
      "\\d+\\.\\d+",
      "ab|cd",
      "[]a]",
      "\\101",
      "\\cA",
      "\\e",
      "(a|ab)(c|bcd)(d*)",
      "x*y+z?",
      "(?:ab){2,}",
      "^$",
      "\\babc",
  };
  const std::vector<std::string> subjects = {
      "a",
      "a\n",
      "a\n\n",
      "ab\n",
      "a\nb",
      "a\nc",
      "abc",
      "\x0b",
      "\t",
      "\r\n",
      "\xc9",
      "\xe9",
      "k",
      "\xe9"
      "foo",
      "foo",
      "a b",
      "x\0b"s,
      "aa",
      "bb",
      "xc",
      "ac",
      "xy",
      "xz",
      "ab1c",
      "a{,3}b",
      "aab",
      "a.b",
      "axb",
      "\n",
      "Ab",
      "aB",
      "AB",
      "-",
      "1.5",
      "cd",
      "]",
      "A",
      "\x01",
      "\x1b",
      "abcd",
      "abcdd",
      "yz",
      "ababab",
      "",
      "\xff\xfe",
      "\n\x0b\x0c\r ",
  };
  RuleTable black;
  for (const std::string& p : patterns) ASSERT_TRUE(black.add(token("i0", p))) << p;
  ASSERT_EQ(black.blacklist(true).size(), patterns.size());
  black.start_prefilter();
  black.wait_prefilter();
  const rules::prefilter::ListDatabase* db = black.prefilter_database(1);
  ASSERT_NE(db, nullptr);
  const Pcre2Oracles oracles(patterns);
  std::size_t scanned = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!db->scanned(i)) continue;
    ++scanned;
    // One rule alone in each list, as blacklist and whitelist.
    RuleTable one;
    ASSERT_TRUE(one.add(token("i0", patterns[i])));
    ASSERT_TRUE(one.add(token("o1", patterns[i])));
    one.start_prefilter();
    one.wait_prefilter();
    for (const std::string& s : subjects) {
      const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()),
                                            s.size());
      const bool m = oracles.matches(i, s);
      EXPECT_EQ(one.check(b, true) == nullptr, !m)
          << "/" << patterns[i] << "/ on " << test_support::hex(s);
      EXPECT_EQ(one.check(b, false) == nullptr, m)
          << "/" << patterns[i] << "/ on " << test_support::hex(s);
    }
  }
  EXPECT_GT(scanned, patterns.size() / 2);
}

// Where the library and PCRE2 part: extended mode with a raw NEL (0x85),
// which this PCRE2 skips as white space and the library matches, at the start
// or in a group; and a caseless back-reference to a case-sensitive group, in
// every spelling. A table answers as PCRE2 does before its databases attach
// and after, as a blacklist, as a whitelist and across a seam; the patterns
// stay out of the database while an ordinary neighbour goes in.
TEST(PrefilteredTable, VerdictsDoNotChangeWhenTheDatabaseAttaches) {
  if (!rules::prefilter::available()) GTEST_SKIP() << "no prefilter on this build or CPU";
  struct Case {
    std::string pattern;
    std::string subject;  // PCRE2 matches it
  };
  const std::vector<Case> cases = {
      {"(?x)ab\x85"
       "c",
       "abc"},
      {"a(?x:\x85"
       "b)c",
       "abc"},
      {"(?x)\x85"
       "abc",
       "abc"},
      {"(?i)a(?x)\x85"
       "b",
       "Ab"},
      {"(a)(?i)\\1", "aA"},
      {"(a)(?i)\\g1", "aA"},
      {"(a)(?i)\\g{1}", "aA"},
      {"(a)(?i)\\g-1", "aA"},
      {"(a)(?i)\\g{-1}", "aA"},
      {"(?<n>a)(?i)\\k<n>", "aA"},
      {"(?<n>a)(?i)\\k'n'", "aA"},
      {"(?<n>a)(?i)\\k{n}", "aA"},
      {"(?<n>a)(?i)\\g{n}", "aA"},
      {"(?P<n>a)(?i)(?P=n)", "aA"},
      {"([a-c])(?i)\\1", "bB"},
      {"(a)(?i)\\1+", "aAa"},
      {"(a)(?i)\\1{2}", "aAa"},
      {"(a)(?i:\\1)", "aA"},
  };
  for (const Case& c : cases) {
    const Pcre2Oracles oracle({c.pattern});
    ASSERT_TRUE(oracle.matches(0, c.subject)) << test_support::hex(c.pattern);
    RuleTable table(/*for_streams=*/true);
    ASSERT_TRUE(table.add(token("i0", c.pattern)));
    ASSERT_TRUE(table.add(token("i0", "zzz")));
    ASSERT_TRUE(table.add(token("o1", c.pattern)));
    const auto verdicts = [&](const std::string& s) {
      const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()),
                                            s.size());
      const bool m = oracle.matches(0, s);
      const Rule* black = table.check(b, true);
      EXPECT_EQ(black, m ? &table.blacklist(true)[0] : nullptr) << test_support::hex(c.pattern);
      EXPECT_EQ(table.check(b, false) != nullptr, !m) << test_support::hex(c.pattern);
      EXPECT_EQ(table.check_across(b, 0, 0, b.size(), true), black) << test_support::hex(c.pattern);
    };
    const std::string near = std::string(c.subject).replace(0, 1, "_");
    for (const std::string& s : {c.subject, "x" + c.subject + "y", near}) verdicts(s);
    table.start_prefilter();
    table.wait_prefilter();
    const rules::prefilter::ListDatabase* db = table.prefilter_database(1);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(db->scanned(0)) << test_support::hex(c.pattern);
    EXPECT_TRUE(db->scanned(1));
    for (const std::string& s : {c.subject, "x" + c.subject + "y", near}) verdicts(s);
  }
}

// Patterns that change PCRE2's reading from inside stay on PCRE2.
TEST(PrefilteredTable, PatternsThatSetTheirOwnReadingStayOnPcre2) {
  if (!rules::prefilter::available()) GTEST_SKIP() << "no prefilter on this build or CPU";
  RuleTable table;
  for (const char* p : {"(*UTF)\\xc3", "(*CR)a$", "(*LIMIT_MATCH=1)a+b", "\\Gabc", "ab+c"}) {
    ASSERT_TRUE(table.add(token("i0", p))) << p;
  }
  table.start_prefilter();
  table.wait_prefilter();
  const rules::prefilter::ListDatabase* db = table.prefilter_database(1);
  ASSERT_NE(db, nullptr);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(db->scanned(i)) << i;
  EXPECT_TRUE(db->scanned(4));
}

}  // namespace

namespace {

// A build the library would take minutes over is stopped by the next rule
// set, whose databases then attach; the stopped one attaches none, and the
// table goes on with PCRE2 alone.
TEST(PrefilterBuild, NewerRuleSetSupersedesABuildInFlight) {
  if (!rules::prefilter::available()) GTEST_SKIP() << "no prefilter on this build or CPU";
  RuleTable slow;
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(slow.add(token("i0", "(?:ab|cd){1000}never" + std::to_string(k))));
  }
  ASSERT_TRUE(slow.add(token("i0", "block(ed)?")));
  slow.start_prefilter();
  // Time for the slow build to start compiling (either way it must not
  // attach).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RuleTable quick;
  ASSERT_TRUE(quick.add(token("i0", "x+y")));
  quick.start_prefilter();
  slow.wait_prefilter();
  quick.wait_prefilter();
  EXPECT_EQ(slow.prefilter_database(1), nullptr);
  ASSERT_NE(quick.prefilter_database(1), nullptr);
  const Rule* slow_blocked_by =
      slow.check(std::span(reinterpret_cast<const std::uint8_t*>("is blocked"), 10), true);
  const Rule* quick_blocked_by =
      quick.check(std::span(reinterpret_cast<const std::uint8_t*>("xxy"), 3), true);
  EXPECT_NE(slow_blocked_by, nullptr);
  EXPECT_NE(quick_blocked_by, nullptr);
  EXPECT_EQ(blocked_line(slow_blocked_by) + blocked_line(quick_blocked_by),
            "BLOCKED " + token("i0", "block(ed)?") + "\nBLOCKED " + token("i0", "x+y") + "\n");
  const std::string stats = rules::prefilter::stats_line();
  EXPECT_TRUE(stats.starts_with("[stats] rules prefiltered=1 literal=0 pcre2=0 last_build_ms="))
      << stats;
  EXPECT_TRUE(stats.ends_with(" building=0")) << stats;
}

}  // namespace
