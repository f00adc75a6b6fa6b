// rule_loop.h
// The rule update loop: each line on standard input is a complete rule set
// that becomes a fresh filter table, published to every queue thread; the
// previous table is released once the last queue thread has taken the new
// one. Main thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_table.h"
#include "worker/table_handover.h"

namespace worker {

// Buffered line reader over a descriptor; returns whole lines of any length.
class LineReader {
 public:
  explicit LineReader(int fd) noexcept : fd_(fd) {}

  // The next line without its newline. Errors: "EOF" at the end of input
  // (an unfinished last line is discarded with it), else the system's text.
  std::expected<std::string, std::string> read_line();

 private:
  static constexpr std::size_t kBufferBytes = 4096;
  int fd_;
  char buffer_[kBufferBytes];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The pieces of a rule line split at every single space, without the pieces
// shorter than two bytes (empty or one-byte pieces are skipped silently).
std::vector<std::string_view> split_rule_line(std::string_view line);

// A fresh table holding one rule per usable token of `line` (`for_streams`:
// for a worker in stream mode), and how many tokens it refused.
struct BuiltTable {
  std::unique_ptr<rules::RuleTable> table;
  std::size_t tokens = 0;   // the pieces of the line long enough to be a rule
  std::size_t refused = 0;  // of those, each logged ("[add] ...") and left out
};
BuiltTable build_table(std::string_view line, bool for_streams = false);

// Never returns: ends the process when standard input ends or fails.
// `stream_mode`: the tables are built for stream mode.
[[noreturn]] void rule_update_loop(int fd, TableHandover& tables, bool stream_mode);

}  // namespace worker
