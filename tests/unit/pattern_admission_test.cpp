// Which patterns may go into a prefilter database: the constructs the
// library and PCRE2 read alike are taken, wherever they sit in a pattern; the
// ones they read apart, and the ones not known to agree, are refused.
#include "rules/pattern_admission.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

using pattern_admission::admitted;
using pattern_admission::refusal;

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
  const int depth = pattern_admission::kMaxDepth;
  EXPECT_TRUE(admitted(std::string(depth, '(') + "a" + std::string(depth, ')')));
  EXPECT_FALSE(admitted(std::string(depth + 1, '(') + "a" + std::string(depth + 1, ')')));
  EXPECT_FALSE(admitted(std::string(100000, '(')));
}

}  // namespace
