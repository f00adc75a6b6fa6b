// The nested-quantifier warning: which patterns it names, at which group,
// and the common shapes of real rules it must leave alone.
#include "rules/backtracking.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(UnboundedBacktracking, NamesRepeatedGroupsWhoseIterationsCanShareText) {
  struct Case {
    const char* pattern;
    std::optional<std::size_t> group;
  };
  const Case cases[] = {
      {"(a+)+b", 0},
      {"x(a*)*y", 1},
      {"(?:\\w+\\s?)+$", 0},          // the separator is optional
      {"(?i)(?:[a-z]+)*@", 4},        // an option setting is no item
      {"((ab)+)+c", 0},               // a repeated group inside a repeated group
      {"(a|b+){2,}c", 0},             // one alternative is only the repeat
      {"(?:(?:a+)b?)+c", 0},          // the inner group varies by itself
      {"(\\d+|x)*?z", 0},             // lazy repeats backtrack too
      {"(?:a+){3,9}", 0},
      // Left alone: a mandatory separator splits the text one way only, the
      // repeats give nothing back, or nothing is repeated twice.
      {"(\\w+\\.)+com", std::nullopt},
      {"(\\d{1,3}\\.){3}\\d{1,3}", std::nullopt},
      {"(a+)?b", std::nullopt},
      {"(?>a+)+b", std::nullopt},
      {"(a++)+b", std::nullopt},
      {"(a+)++b", std::nullopt},
      {"(?=a+)+b", std::nullopt},
      {"[(a+)+]b", std::nullopt},  // a class, not a group
      {"\\(a+\\)+b", std::nullopt},
      {"\\Q(a+)+\\Eb", std::nullopt},
      {"(TOP\\sSECRET|TS)//[\\s\\w,/-]*(RESTRICTED\\sDATA|RD)[\\s\\w,/-]*(?=//MR)", std::nullopt},
      {"(?P<obj>\\w+)\\.createElement.*?(?P=obj)", std::nullopt},
      {"a{2}+(b+)", std::nullopt},
      {"", std::nullopt},
      {"(", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::unbounded_backtracking(c.pattern), c.group) << c.pattern;
  }
}

}  // namespace
