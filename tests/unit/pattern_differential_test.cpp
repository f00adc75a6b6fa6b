// The rule table against bare PCRE2 on generated rule lists: every verdict
// and deciding rule of check() and check_across() is PCRE2's before the
// prefilter databases attach, and stays the same once they have.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pattern_differential.h"
#include "rules/prefilter.h"

namespace {

using rules::Rule;
using rules::RuleTable;
using rules::prepare_thread_match_data;
using rules::thread_match_errors;

// A fixed seed, so that a failure here fails every run; the fuzz target
// (fuzz/differential_fuzz.cpp) searches further.
TEST(PatternDifferential, GeneratedListsGetBarePcre2Verdicts) {
  differential::Choices choices(134);
  differential::Tally tally;
  for (int i = 0; i < 60; ++i) {
    const differential::Case k = differential::generate_case(choices);
    const std::string difference = differential::run(k, tally);
    ASSERT_EQ(difference, "") << "case " << i;
  }
  // The comparisons were made, on rules in and out of the databases.
  EXPECT_GT(tally.compared, 4 * tally.unknown);
  EXPECT_GT(tally.blocked, tally.compared / 10);
  if (rules::prefilter::available()) {
    EXPECT_GT(tally.in_database, tally.rules / 4);
    EXPECT_GT(tally.inherited, tally.in_database / 10);
  }
  std::printf(
      "%zu cases, %zu rules (%zu in a database, %zu found through an earlier one), %zu answers "
      "compared (%zu blocks), %zu held to the table alone\n",
      tally.cases, tally.rules, tally.in_database, tally.inherited, tally.compared, tally.blocked,
      tally.unknown);
}

// The two readings where the library parted from PCRE2, as generated lists
// would meet them: a raw NEL under (?x), and a caseless back-reference.
TEST(PatternDifferential, KnownPartingsAreFound) {
  differential::Tally tally;
  for (const char* pattern :
       {"(?x)ab\x85"
        "c",
        "a(?x:\x85"
        "b)c",
        "(a)(?i)\\1", "(?<n>a)(?i)\\k<n>", "(?P<n>a)(?i)(?P=n)", "([a-c])(?i)\\g{-1}"}) {
    differential::Case k;
    k.rules.push_back({"i0", {"zzz", "zzz"}});
    k.rules.push_back({"i0", {pattern, ""}});
    k.rules.push_back({"o1", {pattern, ""}});
    k.subjects = {"abc", "aA", "bB", "xaAy", "ab"};
    EXPECT_EQ(differential::run(k, tally), "") << pattern;
  }
}

// Queue threads judging while the databases attach: every answer is the one
// the table gives with them and without them (which are the same), never a
// mix that neither gives. Run under ThreadSanitizer too.
TEST(PatternDifferential, JudgingDuringTheAttachGetsOneTablesAnswer) {
  differential::Choices choices(7);
  RuleTable table(/*for_streams=*/true);
  std::vector<std::string> subjects;
  for (int i = 0; i < 40; ++i) {
    const differential::Case k = differential::generate_case(choices);
    for (const differential::RuleSpec& r : k.rules) {
      (void)table.add(test_support::token(r.prefix, r.generated.pattern));
    }
    subjects.insert(subjects.end(), k.subjects.begin(), k.subjects.end());
  }
  struct Want {
    const Rule* in;
    const Rule* out;
    const Rule* across;
    bool known;
  };
  const auto judge = [&](const std::string& s) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()),
                                          s.size());
    const std::uint64_t errors = thread_match_errors().count;
    Want w{table.check(b, true), table.check(b, false),
           table.check_across(b, s.size() / 2, 0, s.size(), true), false};
    w.known = thread_match_errors().count == errors;
    return w;
  };
  std::vector<Want> want;
  for (const std::string& s : subjects) want.push_back(judge(s));

  std::atomic<bool> attached{false};
  std::atomic<int> ready{0};
  std::atomic<std::size_t> wrong{0};
  std::atomic<std::size_t> judged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      prepare_thread_match_data();
      // One pass first, so that PCRE2's frames have grown to what these
      // subjects need: the build forks, and a sanitizer's allocator that
      // another thread holds locked then would hang the child.
      for (const std::string& s : subjects) (void)judge(s);
      ready.fetch_add(1);
      // Until the databases are in, then one more pass with them.
      for (bool last = false; !last;) {
        last = attached.load();
        for (std::size_t i = 0; i < subjects.size(); ++i) {
          const Want got = judge(subjects[i]);
          judged.fetch_add(1, std::memory_order_relaxed);
          if (!got.known || !want[i].known) continue;
          if (got.in != want[i].in || got.out != want[i].out || got.across != want[i].across) {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  while (ready.load() < 2) std::this_thread::yield();
  table.start_prefilter();
  table.wait_prefilter();
  attached.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GE(judged.load(), 2 * subjects.size());
  if (rules::prefilter::available()) {
    EXPECT_NE(table.prefilter_database(1), nullptr);
  }
}

}  // namespace
