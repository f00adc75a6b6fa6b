// The BLOCKED line writer: lines go out whole and in order, a reader that
// does not read costs lines (counted per source), never a wait, and a reader
// that is gone is counted too.
#include "common/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/std_streams.h"
#include "worker/stats.h"

namespace {

using common::LineWriter;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Everything written so far; the writer end must be idle.
  std::string drain() const {
    std::string got;
    const int flags = ::fcntl(r, F_GETFL);
    ::fcntl(r, F_SETFL, flags | O_NONBLOCK);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::fcntl(r, F_SETFL, flags);
    return got;
  }
};

// The writer's thread runs until the process ends, as in the worker, so the
// writer is never freed.
LineWriter& started(int fd, std::size_t capacity, std::size_t sources) {
  auto* out = new LineWriter(fd, capacity, sources);
  out->start();
  return *out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "a line was cut";
  return out;
}

std::string line_for(std::size_t source, int i) {
  return "BLOCKED s" + std::to_string(source) + " n" + std::to_string(i) +
         std::string(static_cast<std::size_t>(i % 7) * 40, 'x');
}

// Each source's lines must arrive whole, in the order posted, and without gap
// beyond what was counted lost.
void expect_whole_and_ordered(const std::vector<std::string>& got, std::size_t sources,
                              int posted) {
  std::map<std::size_t, int> next;
  for (const std::string& l : got) {
    std::size_t s = 0;
    int i = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "BLOCKED s%zu n%d", &s, &i), 2) << l;
    ASSERT_LT(s, sources);
    EXPECT_EQ(l, line_for(s, i));
    EXPECT_GE(i, next[s]) << "source " << s << " out of order";
    next[s] = i + 1;
  }
  for (const auto& [s, n] : next) EXPECT_LE(n, posted);
}

TEST(LineWriter, ManyPostersWithAReaderGetEveryLineWholeAndInOrder) {
  Pipe p;
  LineWriter& out = started(p.w, 1 << 20, 4);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kEach = 2000;
  std::vector<std::thread> posters;
  for (std::size_t s = 0; s < 4; ++s) {
    posters.emplace_back([&out, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string l = line_for(s, i);
        // May be lost when the reader lags; the count says so. An empty
        // piece (a field left out) may come without bytes at all.
        (void)out.post(s, {l, std::string_view{}, "\n"});
      }
    });
  }
  for (auto& t : posters) t.join();
  out.wait_idle();
  ::close(p.w);
  p.w = -1;
  reader.join();
  const auto lines = lines_of(got);
  expect_whole_and_ordered(lines, 4, kEach);
  EXPECT_EQ(lines.size() + out.lost_total(), 4u * kEach);
}

TEST(LineWriter, AReaderThatNeverReadsCostsCountedLinesNeverAWait) {
  Pipe p;
  ASSERT_GE(::fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
  constexpr std::size_t kCapacity = 16 * 1024;
  LineWriter& out = started(p.w, kCapacity, 2);
  // Far more than the pipe and the buffer hold; every post returns at once.
  constexpr int kEach = 3000;
  std::uint64_t refused[2] = {0, 0};
  for (int i = 0; i < kEach; ++i) {
    for (std::size_t s = 0; s < 2; ++s) {
      const std::string l = line_for(s, i);
      if (!out.post(s, {l, "\n"})) ++refused[s];
    }
  }
  EXPECT_GT(refused[0], 0u);
  EXPECT_GT(refused[1], 0u);
  EXPECT_EQ(out.lost(0), refused[0]);
  EXPECT_EQ(out.lost(1), refused[1]);
  EXPECT_EQ(out.last_loss(), LineWriter::Loss::full);
  // Once the reader reads, what was taken in goes out whole, in order.
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  out.wait_idle();
  ::close(p.w);
  p.w = -1;
  reader.join();
  const auto lines = lines_of(got);
  expect_whole_and_ordered(lines, 2, kEach);
  EXPECT_EQ(lines.size() + out.lost_total(), 2u * kEach);
  // A line longer than the whole buffer can never be taken.
  const std::string huge(kCapacity, 'h');
  EXPECT_FALSE(out.post(1, {huge, "\n"}));
  EXPECT_EQ(out.lost(1), refused[1] + 1);
}

TEST(LineWriter, AReaderThatIsGoneIsCountedAndNothingEndsTheProcess) {
  common::block_broken_pipe_signal();  // as the worker does before its threads
  Pipe p;
  ::close(p.r);
  p.r = -1;
  LineWriter& out = started(p.w, 4096, 1);
  EXPECT_TRUE(out.post(0, {"BLOCKED a\n"}));
  out.wait_idle();
  EXPECT_EQ(out.lost(0), 1u);
  EXPECT_EQ(out.last_loss(), LineWriter::Loss::closed);
  // Later lines are counted without a write.
  EXPECT_FALSE(out.post(0, {"BLOCKED b\n"}));
  EXPECT_EQ(out.lost_total(), 2u);
}

TEST(LossReport, SaysOnlyWhatIsNewAndWhy) {
  worker::LossReport r;
  EXPECT_FALSE(r.update(0, LineWriter::Loss::none));
  EXPECT_EQ(r.update(5, LineWriter::Loss::full).value(),
            "[output] 5 BLOCKED line(s) could not be written (5 in all): standard output is not "
            "read fast enough (buffer full); the packets were judged as usual");
  EXPECT_FALSE(r.update(5, LineWriter::Loss::full));
  EXPECT_EQ(r.update(7, LineWriter::Loss::closed).value(),
            "[output] 2 BLOCKED line(s) could not be written (7 in all): standard output is "
            "closed; the packets were judged as usual");
}

}  // namespace
