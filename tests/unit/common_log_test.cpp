/*
 * Checks the log line layout with a fixed time, the wholeness of lines logged by several threads,
 * and the exit status and message of a fatal error. The layout test calls the formatter directly,
 * while the other two look at what reaches standard error, through a pipe or a child process.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::tm sample_time() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so these print as 2026/01; the one-digit fields
  // show the zero padding.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

TEST(LogLine, LayoutAddsNewlineOnlyWhenMissing) {
  EXPECT_EQ(common::format_log_line(sample_time(), "[main] hello"),
            "2026/01/05 07:08:09 [main] hello\n");
  EXPECT_EQ(common::format_log_line(sample_time(), "Error binding to queue: <nil>\n"),
            "2026/01/05 07:08:09 Error binding to queue: <nil>\n");
  EXPECT_EQ(common::format_log_line(sample_time(), ""), "2026/01/05 07:08:09 \n");
}

// Lines written by many threads at once come out whole, one per line.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);

  std::string collected;
  // Must drain while the writers run: 200 lines of 10026 bytes are about 2 MB, more than a pipe
  // holds by default, so they would block.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  const std::string long_text(10000, 'x');  // longer than PIPE_BUF: needs the lock
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) common::logf("[t%d] %s", t, long_text.c_str());
    });
  }
  for (auto& w : writers) w.join();
  // Restoring standard error closes the pipe's last write end, which gives the reader its end of
  // file; joining the reader before this would hang.
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  const std::regex line_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[t[0-3]\] x{10000})");
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < collected.size()) {
    const std::size_t nl = collected.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(std::regex_match(collected.substr(start, nl - start), line_re)) << "line " << lines;
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(Fatal, LogsAndExitsWithStatusOne) {
  EXPECT_EXIT(common::fatal("[main] You must be root to run this program"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "\\[main\\] You must be root to run this program\n$");
}

}  // namespace
