#include "worker/rule_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  for (auto t : worker::split_rule_line(line)) out.emplace_back(t);
  return out;
}

TEST(SplitRuleLine, SingleSpacesOnlyAndShortPiecesSkipped) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split(""), V{});
  EXPECT_EQ(split("i0616263 o1747474"), (V{"i0616263", "o1747474"}));
  EXPECT_EQ(split("  i0616263  "), V{"i0616263"});
  EXPECT_EQ(split("i"), V{});
  EXPECT_EQ(split("x i0616263"), V{"i0616263"});
  EXPECT_EQ(split("i0 i1"), (V{"i0", "i1"}));
  EXPECT_EQ(split("i061\ti062"), V{"i061\ti062"});  // a tab is part of the token
  EXPECT_EQ(split("i0616263\r"), V{"i0616263\r"});  // so is a carriage return
}

// Writes `input` into a pipe from another thread and reads it back line by line.
std::vector<std::string> read_all(const std::string& input, std::string& last_error) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    // Small writes, so that lines straddle reads and the 4096-byte buffer.
    for (std::size_t off = 0; off < input.size(); off += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, input.size() - off);
      EXPECT_EQ(write(fds[1], input.data() + off, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  worker::LineReader reader(fds[0]);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.read_line();
    if (!line) {
      last_error = line.error();
      break;
    }
    lines.push_back(*line);
  }
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(LineReader, WholeLinesOfAnyLengthAndNoUnfinishedLine) {
  const std::string huge(100000, 'a');
  std::string error;
  const auto lines = read_all("first\n\n" + huge + "\r\nlast-unfinished", error);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], huge + "\r");  // only the newline is removed
  EXPECT_EQ(error, "EOF");           // the unfinished line is never returned
}

TEST(LineReader, ReadErrorGivesTheSystemText) {
  worker::LineReader reader(-1);
  auto line = reader.read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "Bad file descriptor");
}

}  // namespace
