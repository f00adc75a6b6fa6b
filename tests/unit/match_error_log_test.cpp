// The log line of a packet blocked by a matching error: at most one a second
// per queue thread, naming the rule and how many went unsaid. The clock is
// passed in; nothing here waits.
#include "worker/match_error_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"

namespace {

using rules::Rule;
using rules::RuleTable;

TEST(MatchErrorLog, SaysAtMostOneLineASecondWithTheRule) {
  RuleTable table;
  const std::string token = test_support::token("i0", "(a+)+b");
  ASSERT_TRUE(table.add(token));
  const Rule& rule = table.blacklist(true)[0];
  worker::MatchErrorLog log;
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(100)};

  testing::internal::CaptureStderr();
  EXPECT_TRUE(log.note(rule, PCRE2_ERROR_MATCHLIMIT, t0));
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("rule '" + token + "'"), std::string::npos) << first;
  EXPECT_NE(first.find("match limit exceeded"), std::string::npos) << first;
  EXPECT_NE(first.find("0 more since"), std::string::npos) << first;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(log.note(rule, PCRE2_ERROR_MATCHLIMIT, t0 + milliseconds(1)));
  EXPECT_FALSE(log.note(rule, PCRE2_ERROR_DEPTHLIMIT, t0 + milliseconds(999)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_TRUE(log.note(rule, PCRE2_ERROR_DEPTHLIMIT, t0 + milliseconds(1000)));
  const std::string second = testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("2 more since"), std::string::npos) << second;
  EXPECT_NE(second.find("PCRE2 error -53"), std::string::npos) << second;
  // The next second counts from the line just said, not from the first.
  EXPECT_FALSE(log.note(rule, PCRE2_ERROR_MATCHLIMIT, t0 + milliseconds(1999)));
}

}  // namespace
