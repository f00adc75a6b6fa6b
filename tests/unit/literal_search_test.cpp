#include "backend/nfqueue/literal_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "literal_oracle.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using literal_test::naive_match;
using literal_test::pcre2_oracle;
using literal_test::random_bytes;
using literal_test::subject_for;
using literal_test::with_dots;

TEST(LiteralFormTest, OnlyPatternsWithoutSpecialBytesButDots) {
  struct form_case {
    std::string pattern;
    literal_form form;
  };
  const form_case cases[] = {
      {"", literal_form::plain},
      {"abc", literal_form::plain},
      {"GET /index-html HTTP/1,1", literal_form::plain},
      {"a-b,c:d;e=f<g>h'i\"j#k%l&m~n`o!p@q_r", literal_form::plain},
      // Without UTF every byte stands for itself.
      {"\n\r\t \x01\x7f\x80\xff", literal_form::plain},
      {"a.c", literal_form::dotted},
      {"/admin-login.php", literal_form::dotted},
      {".a", literal_form::dotted},
      {"...", literal_form::none},  // no byte to search for
      {"\\x41", literal_form::none},
      {"a\\.c", literal_form::none},
      {"^abc", literal_form::none},
      {"abc$", literal_form::none},
      {"[ab]", literal_form::none},
      {"a]", literal_form::none},
      {"a|b", literal_form::none},
      {"(ab)", literal_form::none},
      {"(*UTF)abc", literal_form::none},
      {"(?i)abc", literal_form::none},
      {"(?s)a.c", literal_form::none},
      {"ab?", literal_form::none},
      {"ab*", literal_form::none},
      {"a.*", literal_form::none},
      {"ab+", literal_form::none},
      {"a{2}", literal_form::none},
      {"a}", literal_form::none},
      {"a\0b"s, literal_form::none},
  };
  for (const form_case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(literal_form_of(c.pattern), c.form);
  }
}

struct search_case {
  const char* name;
  bool dotted;
};

class LiteralSearchTest : public ::testing::TestWithParam<search_case> {};

TEST_P(LiteralSearchTest, AgreesWithPcre2) {
  // Anchors past 256 bytes go to memmem, of 1 byte to memchr.
  constexpr std::size_t kLengths[] = {1, 2, 3, 4, 5, 8, 13, 31, 255, 256, 257, 258, 300};
  constexpr std::string_view kAlphabets[] = {"ab", "abc", "aab\n", "xyz\xff\x80 01\n"};
  const bool dotted = GetParam().dotted;
  std::mt19937 rng(dotted ? 4711 : 20240611);
  int found = 0;
  int missed = 0;
  for (const std::string_view alphabet : kAlphabets) {
    for (const std::size_t length : kLengths) {
      for (int round = 0; round < 40; ++round) {
        std::string pattern = random_bytes(rng, length, alphabet);
        if (dotted) pattern = with_dots(rng, pattern);
        const literal_form form = literal_form_of(pattern);
        ASSERT_EQ(form, dotted && length > 1 ? literal_form::dotted : literal_form::plain);
        const pcre2_oracle pcre2(pattern);
        ASSERT_TRUE(pcre2.compiled());
        const literal_search search(pattern);
        for (int k = 0; k < 25; ++k) {
          std::string subject = subject_for(rng, pattern, alphabet);
          if (k % 5 == 0 && !subject.empty()) subject[subject.size() / 2] = '\0';
          const bool expected = pcre2.matches(subject);
          ASSERT_EQ(expected, naive_match(pattern, subject));
          const bool got = search.found_in(reinterpret_cast<const std::uint8_t*>(subject.data()),
                                           subject.size());
          if (got != expected) {
            ADD_FAILURE() << "pattern '" << pattern << "' (" << length << " bytes) in '" << subject
                          << "': search " << got << ", PCRE2 " << expected;
            return;
          }
          ++(expected ? found : missed);
        }
      }
    }
  }
  // Both outcomes were exercised in earnest.
  EXPECT_GT(found, 2000);
  EXPECT_GT(missed, 2000);
}

INSTANTIATE_TEST_SUITE_P(Patterns, LiteralSearchTest,
                         ::testing::Values(search_case{"Plain", false},
                                           search_case{"Dotted", true}),
                         test_support::case_name{});

TEST(LiteralSearchEdgeTest, EmptyPatternMatchesEveryPayload) {
  const literal_search search("");
  EXPECT_TRUE(search.found_in(nullptr, 0));
  const std::uint8_t one = 'x';
  EXPECT_TRUE(search.found_in(&one, 1));
}

// Sets of up to ten members against the naive matcher tried in index order:
// the same first index. Members of mixed lengths make the window shorter than
// most anchors; long rounds reach the capped moves; indices leave gaps as the
// rules between them that are not in the set do.
TEST(LiteralSetTest, FirstMatchIsTheLowestMatchingIndex) {
  constexpr std::string_view kAlphabet = "abc\n";
  std::mt19937 rng(99);
  int matched = 0;
  int unmatched = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const bool long_rules = round % 6 == 5;
    std::vector<std::string> patterns;
    std::deque<literal_search> searches;  // the set keeps their addresses
    std::vector<std::size_t> indices;
    literal_set set;
    const int count = std::uniform_int_distribution<int>(1, 10)(rng);
    std::size_t index = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t length = long_rules
                                     ? std::uniform_int_distribution<std::size_t>(250, 300)(rng)
                                     : std::uniform_int_distribution<std::size_t>(2, 12)(rng);
      std::string pattern = random_bytes(rng, length, kAlphabet);
      if (i % 3 == 2) pattern = with_dots(rng, pattern);
      const literal_search& search = searches.emplace_back(pattern);
      if (!literal_set::takes(search)) {
        searches.pop_back();
        continue;
      }
      index += std::uniform_int_distribution<std::size_t>(1, 3)(rng);
      patterns.push_back(pattern);
      indices.push_back(index);
      set.add(index, search);
    }
    ASSERT_TRUE(std::ranges::equal(set.indices(), indices));
    for (int k = 0; k < 10; ++k) {
      std::string subject;
      for (int i = 0; i < 3; ++i) {
        const std::string& around =
            patterns[std::uniform_int_distribution<std::size_t>(0, patterns.size() - 1)(rng)];
        subject += subject_for(rng, around, kAlphabet).substr(0, long_rules ? 700 : 60);
      }
      std::size_t expected = literal_set::none;
      for (std::size_t i = 0; i < patterns.size() && expected == literal_set::none; ++i) {
        if (naive_match(patterns[i], subject)) expected = indices[i];
      }
      EXPECT_EQ(
          set.first_match(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()),
          expected)
          << subject;
      ++(expected == literal_set::none ? unmatched : matched);
    }
  }
  EXPECT_GT(matched, 500);
  EXPECT_GT(unmatched, 300);
}

}  // namespace
