#include "rules/literal_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "literal_oracle.h"
#include "test_support.h"

namespace {

using rules::literal_form_of;
using rules::LiteralForm;
using rules::LiteralSearch;
using rules::LiteralSet;

using namespace std::string_literals;
using literal_test::naive_match;
using literal_test::Pcre2Oracle;
using literal_test::random_bytes;
using literal_test::subject_for;
using literal_test::with_dots;

// The classification is stricter than PCRE2 itself: a lone ] or } is an ordinary character there,
// yet it gives none here. A pattern with form none is therefore not necessarily one with special
// meaning.
TEST(LiteralFormTest, OnlyPatternsWithoutSpecialBytesButDots) {
  struct FormCase {
    std::string pattern;
    LiteralForm form;
  };
  // The last row needs the s suffix: without it the string would stop at the NUL and become the
  // plain pattern "a".
  const FormCase cases[] = {
      {"", LiteralForm::plain},
      {"abc", LiteralForm::plain},
      {"GET /index-html HTTP/1,1", LiteralForm::plain},
      {"a-b,c:d;e=f<g>h'i\"j#k%l&m~n`o!p@q_r", LiteralForm::plain},
      // Without UTF every byte stands for itself.
      {"\n\r\t \x01\x7f\x80\xff", LiteralForm::plain},
      {"a.c", LiteralForm::dotted},
      {"/admin-login.php", LiteralForm::dotted},
      {".a", LiteralForm::dotted},
      {"...", LiteralForm::none},  // no byte to search for
      // Escapes of one byte, and a leading (?i).
      {"\\x41", LiteralForm::plain},
      {"a\\.c", LiteralForm::plain},
      {"\\/\\x3a\\t\\n\\r\\f\\e\\a\\\\\\[\\{\\ ", LiteralForm::plain},
      {"(?i)abc", LiteralForm::plain},
      {"(?i)a.c", LiteralForm::dotted},
      {"(?i)", LiteralForm::none},
      {"(?i)(?s)a", LiteralForm::none},
      {"a(?i)b", LiteralForm::none},
      {"\\x3", LiteralForm::none},
      {"\\x3g", LiteralForm::none},
      {"\\x{41}", LiteralForm::none},
      {"\\d", LiteralForm::none},
      {"\\Qa\\E", LiteralForm::none},
      {"\\0", LiteralForm::none},
      {"\\101", LiteralForm::none},
      {"a\\", LiteralForm::none},
      {"\\\x80", LiteralForm::none},
      {"^abc", LiteralForm::none},
      {"abc$", LiteralForm::none},
      {"[ab]", LiteralForm::none},
      {"a]", LiteralForm::none},
      {"a|b", LiteralForm::none},
      {"(ab)", LiteralForm::none},
      {"(*UTF)abc", LiteralForm::none},
      {"(?s)a.c", LiteralForm::none},
      {"ab?", LiteralForm::none},
      {"ab*", LiteralForm::none},
      {"a.*", LiteralForm::none},
      {"ab+", LiteralForm::none},
      {"a{2}", LiteralForm::none},
      {"a}", LiteralForm::none},
      {"a\0b"s, LiteralForm::none},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(literal_form_of(c.pattern), c.form);
  }
}

struct SearchCase {
  const char* name;
  bool dotted;
};

class LiteralSearchTest : public ::testing::TestWithParam<SearchCase> {};

// Each of the two runs makes 4 alphabets x 13 lengths x 40 rounds = 2080 patterns and tries 25
// subjects on each, 52000 comparisons in all.
TEST_P(LiteralSearchTest, AgreesWithPcre2) {
  // Anchors past 256 bytes go to memmem, of 1 byte to memchr.
  constexpr std::size_t kLengths[] = {1, 2, 3, 4, 5, 8, 13, 31, 255, 256, 257, 258, 300};
  // In "aab\n" the letter a takes two of four places, so half of the draws give it and runs of it
  // are common. None of the alphabets holds a special pattern byte, so a random pattern stays a
  // literal.
  constexpr std::string_view kAlphabets[] = {"ab", "abc", "aab\n", "xyz\xff\x80 01\n"};
  const bool dotted = GetParam().dotted;
  // Fixed seeds repeat the same cases on each run with the same standard library, so a failure can
  // be reproduced.
  std::mt19937 rng(dotted ? 4711 : 20240611);
  int found = 0;
  int missed = 0;
  for (const std::string_view alphabet : kAlphabets) {
    for (const std::size_t length : kLengths) {
      for (int round = 0; round < 40; ++round) {
        std::string pattern = random_bytes(rng, length, alphabet);
        if (dotted) pattern = with_dots(rng, pattern);
        const LiteralForm form = literal_form_of(pattern);
        // with_dots leaves a one-byte pattern alone, so that stays plain even in the dotted run.
        // From two bytes on it leaves at least one dot and one other byte.
        ASSERT_EQ(form, dotted && length > 1 ? LiteralForm::dotted : LiteralForm::plain);
        const Pcre2Oracle pcre2(pattern);
        ASSERT_TRUE(pcre2.compiled());
        const LiteralSearch search(pattern);
        for (int k = 0; k < 25; ++k) {
          std::string subject = subject_for(rng, pattern, alphabet);
          // Five of the 25 subjects get a NUL in the middle, so a search that stopped at a
          // terminator would miss what lies behind it. This may also break a planted occurrence,
          // which is why the expected answer is taken afterwards.
          if (k % 5 == 0 && !subject.empty()) subject[subject.size() / 2] = '\0';
          const bool expected = pcre2.matches(subject);
          // The two oracles must agree first; otherwise a mismatch below would not tell whether
          // the search or the expectation is off.
          ASSERT_EQ(expected, naive_match(pattern, subject));
          const bool got = search.found_in(reinterpret_cast<const std::uint8_t*>(subject.data()),
                                           subject.size());
          if (got != expected) {
            ADD_FAILURE() << "pattern '" << pattern << "' (" << length << " bytes) in '" << subject
                          << "': search " << got << ", PCRE2 " << expected;
            // ADD_FAILURE does not stop the test, so without this return one broken pattern could
            // report thousands of failures.
            return;
          }
          // The conditional yields the counter itself, not a copy, so the increment reaches found
          // or missed.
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
                         ::testing::Values(SearchCase{"Plain", false}, SearchCase{"Dotted", true}),
                         test_support::CaseName{});

// A literal written as PCRE2 source: bytes escaped at random (\xHH, \c for
// punctuation, \t and the like), dots for some bytes, and (?i) in front at
// times. `plant` is what a subject that matches may hold there: the bytes,
// letters in either case when caseless.
struct WrittenLiteral {
  std::string source;
  std::string plant;
  bool caseless;
};

// Builds source and plant side by side, byte by byte, so that the plant matches the source however
// each byte was written. The coin draws 0 to 3: a test for 0 holds one time in four, a test for
// not 0 three times in four.
WrittenLiteral write_literal(std::mt19937& rng, std::size_t length) {
  static constexpr std::string_view kBytes("aAbBzZ09.-/:\\?*[{}()|$^ \t\n\r\x1b\x07\x00\x80\xff",
                                           30);
  std::uniform_int_distribution<int> coin(0, 3);
  WrittenLiteral w{"", "", coin(rng) == 0};
  if (w.caseless) w.source = "(?i)";
  const std::string raw = random_bytes(rng, length, kBytes);
  bool any_byte = false;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const char c = raw[k];
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    // The last byte is never turned into a dot, so a literal of one byte or more keeps a byte to
    // search for.
    if (coin(rng) == 0 && k + 1 < raw.size()) {  // a dot
      w.source += '.';
      // A dot does not match a newline by default, so the plant holds an x there instead.
      w.plant += raw[k] == '\n' ? 'x' : raw[k];
      continue;
    }
    any_byte = true;
    if (c == '\t' && coin(rng) != 0) {
      w.source += "\\t";
    } else if (c == '\n' && coin(rng) != 0) {
      w.source += "\\n";
    } else if (c == '\x1b' && coin(rng) != 0) {
      w.source += "\\e";
    } else if (std::string_view(".\\?*[{}()|$^").find(c) != std::string_view::npos ||
               (!alnum && c >= 0x20 && c < 0x7f && coin(rng) == 0)) {
      // Special characters must be escaped, while other punctuation and the blank are escaped only
      // now and then. Letters and digits stay out of this branch because a backslash gives many of
      // them another meaning, such as \d.
      w.source += '\\';
      w.source += c;
    } else if (c == '\0' || static_cast<unsigned char>(c) >= 0x80 || c < 0x20 || coin(rng) == 0) {
      // Control bytes that did not get a short escape end up here: a tab that loses its draw above
      // is written \x09. Printable bytes come here one time in four.
      w.source += hex;
    } else {
      w.source += c;
    }
    char p = c;
    // Flipping bit 0x20 swaps the case of an ASCII letter: a is 0x61 and A is 0x41. About half of
    // the letters in a caseless plant are flipped, whether the source shows them plainly or as
    // hex.
    if (w.caseless && std::isalpha(static_cast<unsigned char>(c)) && coin(rng) < 2) {
      p = static_cast<char>(c ^ 0x20);
    }
    w.plant += p;
  }
  if (!any_byte) return write_literal(rng, length);
  return w;
}

// Escaped and caseless literals: what PCRE2 finds, the search finds, and so
// does a set of them.
TEST(LiteralSearchTest, EscapedAndCaselessAgreeWithPcre2) {
  std::mt19937 rng(2112);
  // The length 13 takes in the literal's closing NUL, so the noise contains zero bytes as well.
  constexpr std::string_view kNoise("aAbBzZ.-/ \n\x80", 13);
  int found = 0;
  int missed = 0;
  constexpr std::size_t kLengths[] = {1, 2, 3, 5, 9, 17, 40, 255, 300};
  for (const std::size_t length : kLengths) {
    for (int round = 0; round < 60; ++round) {
      const WrittenLiteral w = write_literal(rng, length);
      SCOPED_TRACE(w.source);
      ASSERT_NE(literal_form_of(w.source), LiteralForm::none);
      const Pcre2Oracle pcre2(w.source);
      ASSERT_TRUE(pcre2.compiled());
      const LiteralSearch search(w.source);
      for (int k = 0; k < 20; ++k) {
        std::string subject = random_bytes(rng, 80, kNoise);
        // Of every four subjects two hold the plant intact, one holds it with a changed byte and
        // one is noise only.
        if (k % 4 != 3) {
          std::string plant = w.plant;
          // Flipping the lowest bit need not destroy the match, since a dot may cover the changed
          // byte; the oracle decides, not the value of k.
          if (k % 4 == 2)
            plant[std::uniform_int_distribution<std::size_t>(0, plant.size() - 1)(rng)] ^= 1;
          subject.insert(std::uniform_int_distribution<std::size_t>(0, subject.size())(rng), plant);
        }
        const bool expected = pcre2.matches(subject);
        EXPECT_EQ(
            search.found_in(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()),
            expected)
            << test_support::hex(subject);
        ++(expected ? found : missed);
      }
    }
  }
  EXPECT_GT(found, 2000);
  EXPECT_GT(missed, 1000);
}

TEST(LiteralSetTest, EscapedAndCaselessMembersAgreeWithPcre2) {
  std::mt19937 rng(77);
  constexpr std::string_view kNoise("aAbBzZ.-/ \n", 11);
  int matched = 0;
  for (int round = 0; round < 200; ++round) {
    // A deque keeps its elements in place while it grows and shrinks at the end; a vector could
    // move searches that the set already refers to.
    std::deque<LiteralSearch> searches;
    std::vector<std::unique_ptr<Pcre2Oracle>> oracles;
    std::vector<std::string> plants;
    LiteralSet set;
    for (int i = 0; i < 8; ++i) {
      const WrittenLiteral w =
          write_literal(rng, std::uniform_int_distribution<std::size_t>(2, 40)(rng));
      const LiteralSearch& search = searches.emplace_back(w.source);
      if (!LiteralSet::takes(search)) {
        searches.pop_back();
        continue;
      }
      // The index is the oracle count before the push, so set index, oracle and plant share one
      // position. Adding to the set after the push would shift them by one.
      set.add(oracles.size(), search);
      oracles.push_back(std::make_unique<Pcre2Oracle>(w.source));
      plants.push_back(w.plant);
    }
    // With no members the size minus one below would wrap around to a huge upper bound.
    if (oracles.empty()) continue;
    for (int k = 0; k < 10; ++k) {
      std::string subject = random_bytes(rng, 60, kNoise);
      subject += plants[std::uniform_int_distribution<std::size_t>(0, plants.size() - 1)(rng)];
      subject += random_bytes(rng, 20, kNoise);
      // The planted member need not be the answer: a member with a lower index may match the same
      // subject, and then that one is expected.
      std::size_t expected = LiteralSet::kNone;
      for (std::size_t i = 0; i < oracles.size() && expected == LiteralSet::kNone; ++i) {
        if (oracles[i]->matches(subject)) expected = i;
      }
      EXPECT_EQ(
          set.first_match(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()),
          expected)
          << test_support::hex(subject);
      matched += expected != LiteralSet::kNone;
    }
  }
  EXPECT_GT(matched, 1000);
}

// An empty pattern is found in an empty payload too, even when that payload is a null pointer with
// length 0.
TEST(LiteralSearchEdgeTest, EmptyPatternMatchesEveryPayload) {
  const LiteralSearch search("");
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
    // Rounds 5, 11, 17 and so on, 50 of the 300, use patterns of 250 to 300 bytes.
    const bool long_rules = round % 6 == 5;
    std::vector<std::string> patterns;
    std::deque<LiteralSearch> searches;  // the set keeps their addresses
    std::vector<std::size_t> indices;
    LiteralSet set;
    const int count = std::uniform_int_distribution<int>(1, 10)(rng);
    std::size_t index = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t length = long_rules
                                     ? std::uniform_int_distribution<std::size_t>(250, 300)(rng)
                                     : std::uniform_int_distribution<std::size_t>(2, 12)(rng);
      std::string pattern = random_bytes(rng, length, kAlphabet);
      if (i % 3 == 2) pattern = with_dots(rng, pattern);
      const LiteralSearch& search = searches.emplace_back(pattern);
      if (!LiteralSet::takes(search)) {
        searches.pop_back();
        continue;
      }
      // The index grows only for members that are taken, and by at least 1, so indices rise
      // strictly and start at 1 or later, never equal to the position in patterns.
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
        // A piece has at most 600 bytes, so 700 cuts nothing in long rounds. Short rounds keep 60
        // bytes of each piece, which often cuts the planted pattern away and supplies the misses.
        subject += subject_for(rng, around, kAlphabet).substr(0, long_rules ? 700 : 60);
      }
      std::size_t expected = LiteralSet::kNone;
      for (std::size_t i = 0; i < patterns.size() && expected == LiteralSet::kNone; ++i) {
        // Patterns are tried in the order of their rising indices, so the first hit has the lowest
        // one; the expected value is its index in the set, not i.
        if (naive_match(patterns[i], subject)) expected = indices[i];
      }
      EXPECT_EQ(
          set.first_match(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()),
          expected)
          << subject;
      ++(expected == LiteralSet::kNone ? unmatched : matched);
    }
  }
  EXPECT_GT(matched, 500);
  EXPECT_GT(unmatched, 300);
}

}  // namespace
