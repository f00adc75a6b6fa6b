// Which patterns may go into a prefilter database: the constructs the
// library and PCRE2 read alike are taken, wherever they sit in a pattern; the
// ones they read apart, and the ones not known to agree, are refused.
#include "rules/pattern_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#if NFQUEUE_TEST_HS
#include <hs.h>
#endif

using namespace std::string_literals;

namespace {

using rules::pattern_admission::admitted;
using rules::pattern_admission::refusal;

std::string hex_of(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

TEST(PatternAdmission, TakesWhatBothReadAlike) {
  for (const std::string& p : {
           ""s,
           "abc"s,
           "\xe9\xff"s,  // high bytes as bytes, without x
           "a.c"s,
           "^ab$"s,
           "\\Aa\\z"s,
           "a\\Z"s,
           "\\bfoo\\B"s,
           "\\d\\D\\w\\W\\s\\S\\h\\H\\v\\V"s,
           "\\t\\n\\r\\f\\e\\a\\x3a\\x{41}\\x7\\0\\012\\o{101}\\cA\\cz\\.\\/\\ \\#"s,
           "[a-z0-9_\\-\\]\\x00-\\x1f\\d\\s]"s,
           "[]a]"s,
           "[^]a-]"s,
           "[[:alpha:][:^digit:]x]"s,
           "a*b+c?d{2}e{2,}f{2,5}"s,
           "a*?b+?c??d{2,5}?"s,
           "a{,3}"s,  // bytes to PCRE2 10.42, and to the library
           "x{"s,
           "(a|)(|b)(?:c|d)"s,
           "(?<n>a)(?'m'b)(?P<o>c)"s,
           "a(?=b)(?!c)(?<=a)(?<!d)"s,
           "(?i)abc"s,
           "(?ims)^a.b$"s,
           "(?i)(?s)a"s,
           "a(?i)b|c"s,
           "a(?i:b)c"s,
           "(?i-s)a(?-i)b"s,
           "(?x) a b # comment\n c"s,
           "(?x)[ ]"s,
           "a(?x: b )c"s,
           "(a)\\1"s,
           "(a)\\g1\\g{1}\\g-1\\g{-1}"s,
           "(?<n>a)\\k<n>\\k'n'\\k{n}\\g{n}(?P=n)"s,
           "(?i)(a)\\1"s,  // a leading setting covers group and reference alike
           "(?is)(?P<q>['\"])x(?P=q)"s,
           "(a)(?!\\1)b"s,
       }) {
    EXPECT_EQ(refusal(p), nullptr) << p;
  }
}

TEST(PatternAdmission, RefusesWhatTheyReadApartOrMightRead) {
  for (const std::string& p : {
           // This PCRE2 skips NEL under x; the library matches it.
           "(?x)ab\x85"
           "c"s,
           "a(?x:\x85"
           "b)c"s,
           "(?x)a[\x85]"s,
           "(?x)a# \xe9\nb"s,
           "(?i)a(?x)\xa0"s,
           "(?x)a +"s,  // white space before a quantifier under x
           "(?x)a{1, 2}"s,
           "(?xx)[a b]"s,
           // A reference reading case differently from its group, in every spelling.
           "(a)(?i)\\1"s,
           "(a)(?i)\\g1"s,
           "(a)(?i)\\g{1}"s,
           "(a)(?i)\\g-1"s,
           "(a)(?i)\\g{-1}"s,
           "(?<n>a)(?i)\\k<n>"s,
           "(?<n>a)(?i)\\k'n'"s,
           "(?<n>a)(?i)\\k{n}"s,
           "(?<n>a)(?i)\\g{n}"s,
           "(?P<n>a)(?i)(?P=n)"s,
           "([a-c])(?i)\\1"s,
           "(a)(?i)\\1+"s,
           "(?i:(a))\\1"s,
           "((?i)a)\\1"s,
           "(a)(?i:\\1)"s,
           "(?i)(a)(?-i)\\1"s,
           "(a)(?x)\\1"s,
           // References the parse cannot tie to one closed group.
           "(a)\\2"s,
           "(a\\1)"s,
           "\\1(a)"s,
           "(a)\\10"s,
           "(?<n>a)\\k<m>"s,
           "(a)\\g{-2}"s,
           "(?=(a))\\1"s,
           // Constructs not on the list.
           "(*UTF)a"s,
           "(*CR)a$"s,
           "a(*SKIP)b"s,
           "(*pla:a)"s,
           "\\Gab"s,
           "a\\Kb"s,
           "\\Qa.b\\E"s,
           "\\R"s,
           "\\N"s,
           "\\C"s,
           "\\X"s,
           "\\pL"s,
           "\\x"s,
           "\\x{100}"s,
           "\\c1"s,
           "\\\xe9"s,
           "a++"s,
           "a*+b"s,
           "a{2}+"s,
           "(?>a+)b"s,
           "(?|(a)|(b))"s,
           "(a)(?(1)b|c)"s,
           "(a)(?1)"s,
           "(?R)?"s,
           "(?&n)"s,
           "(?P>n)"s,
           "(?#comment)a"s,
           "(?C1)a"s,
           "(?n)a"s,
           "(?U)a+"s,
           "(?J)(?<n>a)"s,
           "(?^)a"s,
           "\\b+"s,
           "(?=a)*b"s,
           "[\\b]"s,
           "[\\1]"s,
           "[[.a.]]"s,
           "[[:foo:]]"s,
           "[[:alpha:]-z]"s,
       }) {
    EXPECT_NE(refusal(p), nullptr) << p;
  }
}

TEST(PatternAdmission, DeepNestingIsRefusedNotRecursedInto) {
  const int depth = rules::pattern_admission::kMaxDepth;
  EXPECT_TRUE(admitted(std::string(depth, '(') + "a" + std::string(depth, ')')));
  EXPECT_FALSE(admitted(std::string(depth + 1, '(') + "a" + std::string(depth + 1, ')')));
  EXPECT_FALSE(admitted(std::string(100000, '(')));
}

#if NFQUEUE_TEST_HS

// The escapes, classes and settings on the list read alike in the library
// (matching exactly, not as a prefilter) and in this PCRE2 build, on every
// byte alone, between two letters and before a newline; and the one they
// read apart is found, so the comparison can tell.
TEST(PatternAdmission, AtomsOnTheListMatchTheSameBytesInBoth) {
  if (hs_valid_platform() != HS_SUCCESS) GTEST_SKIP() << "the library does not run on this CPU";
  const auto parts = [](const std::string& pattern) {
    std::vector<bool> out;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     0, &error_code, &error_offset, nullptr);
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (code == nullptr || hs_compile(pattern.c_str(), HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY,
                                      HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
      if (error != nullptr) hs_free_compile_error(error);
      pcre2_code_free(code);
      return std::string("does not compile in both");
    }
    hs_scratch_t* scratch = nullptr;
    hs_alloc_scratch(db, &scratch);
    pcre2_match_data* match_data = pcre2_match_data_create(1, nullptr);
    std::string differences;
    for (int form = 0; form < 3; ++form) {
      for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string s = form == 0 ? byte : form == 1 ? "a" + byte + "b" : byte + "\n";
        const bool by_pcre2 = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                                          0, match_data, nullptr) >= 0;
        bool by_library = false;
        hs_scan(
            db, s.data(), static_cast<unsigned>(s.size()), 0, scratch,
            [](unsigned, unsigned long long, unsigned long long, unsigned, void* found) {
              *static_cast<bool*>(found) = true;
              return 1;
            },
            &by_library);
        if (by_pcre2 != by_library) differences += " " + hex_of(s);
      }
    }
    pcre2_match_data_free(match_data);
    hs_free_scratch(scratch);
    hs_free_database(db);
    pcre2_code_free(code);
    return differences;
  };
  for (const std::string& atom : {
           "\\d"s,
           "\\D"s,
           "\\w"s,
           "\\W"s,
           "\\s"s,
           "\\S"s,
           "\\h"s,
           "\\H"s,
           "\\v"s,
           "\\V"s,
           "."s,
           "(?s)."s,
           "[^a]"s,
           "a$"s,
           "(?m)a$"s,
           "a\\Z"s,
           "a\\z"s,
           "(?m)^b"s,
           "\\ba"s,
           "a\\B"s,
           "\\t"s,
           "\\n"s,
           "\\r"s,
           "\\f"s,
           "\\e"s,
           "\\a"s,
           "\\x85"s,
           "\\x{e9}"s,
           "\\o{205}"s,
           "\\012"s,
           "\\0"s,
           "\\cA"s,
           "\\cz"s,
           "\\x7"s,
           "\\#"s,
           "\\ "s,
           "[[:alnum:]]"s,
           "[[:alpha:]]"s,
           "[[:blank:]]"s,
           "[[:cntrl:]]"s,
           "[[:digit:]]"s,
           "[[:graph:]]"s,
           "[[:lower:]]"s,
           "[[:print:]]"s,
           "[[:punct:]]"s,
           "[[:space:]]"s,
           "[[:upper:]]"s,
           "[[:word:]]"s,
           "[[:xdigit:]]"s,
           "[[:^alpha:]]"s,
           "[\\x80-\\xff]"s,
           "[\\t-\\r]"s,
           "[\\W\\d]"s,
           "[]a]"s,
           "[a-]"s,
           "(?i)[[:upper:]]"s,
           "(?i)[^k]"s,
           "(?i)[Z-a]"s,
           "(?i)\\xc4"s,
           "(?i)[\\xc0-\\xde]"s,
           "(?i)k"s,
           "(?x)a b"s,
           "(?x)a\x0b"
           "b"s,
           "(?x)a\x0c"
           "b"s,
           "(?x)a#c\nb"s,
           "(?x)[ ]"s,
           "(?x)a\\ b"s,
       }) {
    ASSERT_TRUE(admitted(atom)) << atom;
    EXPECT_EQ(parts(atom), "") << atom;
  }
  // NEL under x: PCRE2 skips it, the library matches it.
  EXPECT_FALSE(
      admitted("(?x)a\x85"
               "b"));
  EXPECT_NE(parts("(?x)a\x85"
                  "b"),
            "");
}

#endif

}  // namespace
