#include "worker/rule_loop.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/controller_texts.h"
#include "common/log.h"
#include "rules/prefilter.h"

namespace worker {

using rules::RuleTable;

std::expected<std::string, std::string> LineReader::read_line() {
  std::string line;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_ + begin_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (nl != nullptr) {
        line.append(start, static_cast<std::size_t>(nl - start));
        begin_ += static_cast<std::size_t>(nl - start) + 1;
        return line;
      }
      line.append(start, end_ - begin_);
    }
    begin_ = end_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, kBufferBytes);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(std::string(common::controller_texts::kEndOfInput));
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    end_ = static_cast<std::size_t>(n);
  }
}

std::vector<std::string_view> split_rule_line(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    const std::string_view piece = line.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (piece.size() >= 2) tokens.push_back(piece);
    if (space == std::string_view::npos) return tokens;
    start = space + 1;
  }
}

BuiltTable build_table(std::string_view line, bool for_streams) {
  BuiltTable built{std::make_unique<RuleTable>(for_streams)};
  for (std::string_view token : split_rule_line(line)) {
    ++built.tokens;
    if (auto added = built.table->add(token); !added) {
      common::log_line(common::controller_texts::kRefusedTag + added.error());
      ++built.refused;
    }
  }
  return built;
}

void rule_update_loop(int fd, TableHandover& tables, bool stream_mode) {
  // Asks once, before the first line, whether the prefilter runs on this CPU
  // (and logs it when not).
  rules::prefilter::available();
  LineReader reader(fd);
  std::unique_ptr<RuleTable> old_filter_table;
  for (;;) {
    auto line = reader.read_line();
    common::log_line("[main] Regex rule updating...");
    if (!line) common::fatal(common::controller_texts::kStdinUnreadable + line.error());

    std::unique_ptr<RuleTable> new_filters = build_table(*line, stream_mode).table;
    // The databases follow in the background. Until they attach, the rules
    // the table in force has in a database are still found through it, and
    // only the others are asked of PCRE2 on every payload.
    if (old_filter_table) new_filters->inherit_prefilter(*old_filter_table);
    new_filters->start_prefilter();
    // Returns once every queue thread has taken the new table, which they do
    // only between packets: none still uses the old one.
    tables.publish(new_filters.get());
    old_filter_table = std::move(new_filters);
    // A large rule set's memory goes back to the system, not only to the
    // allocator's free lists.
    ::malloc_trim(0);
    common::log_line(common::controller_texts::kRulesUpdated);
  }
}

}  // namespace worker
