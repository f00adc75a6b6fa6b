// prefilter.h
// A multi-pattern prefilter in front of PCRE2: one block-mode database per
// rule list, scanned once per payload, which reports every rule that may
// match and never leaves out one that does (Hyperscan's prefilter mode; only
// the part of the API Vectorscan shares). A rule table and the builder share
// the job that holds a table's patterns and, once built, its databases.
// Databases are built on one background thread (the builder) and then only
// read: any queue thread may scan them at once, each with scratch space of
// its own (thread-local).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace rules::prefilter {

// Whether the library runs on this CPU (hs_valid_platform, asked once). When
// it does not, or the worker was built without it, logs that once and says
// false: every rule then stays on PCRE2.
bool available() noexcept;

// The patterns offered to one list's database: per pattern the rule's place
// in its list and where its decoded text (no zero byte) begins in `texts`,
// which holds each text followed by a zero byte. One buffer rather than a
// string each, so that freeing the rule table leaves no small blocks behind
// between its pages.
struct PatternList {
  struct Entry {
    std::uint32_t index;
    std::size_t text_at;
  };
  std::vector<Entry> entries;
  std::string texts;

  void add(std::uint32_t index, std::string_view text) {
    entries.push_back({index, texts.size()});
    texts.append(text);
    texts.push_back('\0');
  }
  const char* text(const Entry& e) const noexcept { return texts.data() + e.text_at; }
};

// The compiled database of one rule list. Owns the library's database.
class ListDatabase {
 public:
  // Compiles the patterns the library takes (in prefilter mode, without
  // empty matches); a pattern it refuses is left out and stays on PCRE2.
  // `list_rules` is the number of rules in the list. Empty when no pattern is
  // taken or `cancelled` became true meanwhile.
  static std::unique_ptr<ListDatabase> build(const PatternList& patterns, std::size_t list_rules,
                                             const std::atomic<bool>& cancelled);
  ~ListDatabase();
  ListDatabase(const ListDatabase&) = delete;
  ListDatabase& operator=(const ListDatabase&) = delete;

  // Whether the rule at `index` is in the database: a rule that the scan does
  // not report then cannot match.
  bool scanned(std::size_t index) const noexcept { return in_database_[index] != 0; }
  std::size_t scanned_rules() const noexcept { return scanned_rules_; }
  // The rules not in the database, increasing: each must be asked on every
  // payload.
  std::span<const std::uint32_t> unscanned() const noexcept { return unscanned_; }
  std::size_t database_bytes() const noexcept;

  // Scans `data` with the calling thread's scratch and returns the indices of
  // the rules it reports, increasing (a view of thread-local storage, valid
  // until the thread's next scan). False when the scan could not run (no
  // memory for scratch, a library error): the caller then asks PCRE2 about
  // every rule. Allocates only on a thread's first scan of a database.
  bool scan(const std::uint8_t* data, std::size_t data_bytes,
            std::span<const std::uint32_t>& hits) const noexcept;

 private:
  struct hs_db;
  ListDatabase() = default;

  hs_db* db_ = nullptr;
  std::uint64_t generation_ = 0;  // tells a thread's scratch which database it fits
  std::vector<std::uint8_t> in_database_;
  std::vector<std::uint32_t> unscanned_;
  std::size_t scanned_rules_ = 0;
};

// What a rule table hands the builder: the patterns of its four lists, in the
// table's order (input whitelist, input blacklist, output whitelist, output
// blacklist). The builder's result hangs here too; the job is shared by the
// table and the builder, so either may let go first.
class Job {
 public:
  static constexpr std::size_t kLists = 4;
  std::array<PatternList, kLists> patterns;
  std::array<std::size_t, kLists> list_rules{};
  // The rules on the literal path (offered too), for the statistics.
  std::array<std::vector<std::uint32_t>, kLists> literal;
  std::size_t literal_rules = 0;
  std::size_t total_rules = 0;

  // The database of list `list`, or nullptr: none yet, or none built.
  const ListDatabase* database(std::size_t list) const noexcept {
    const Result* r = attached_.load(std::memory_order_acquire);
    return r == nullptr ? nullptr : r->lists[list].get();
  }
  // A newer rule set or the end of the table: the build stops at its next
  // step and attaches nothing.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  // Blocks until the build attached its result or gave up (tests, benchmarks).
  void wait() const EXCLUDES(mu_);

 private:
  friend class Builder;
  struct Result {
    std::array<std::unique_ptr<ListDatabase>, kLists> lists;
  };
  void finish(std::unique_ptr<Result> r) EXCLUDES(mu_);

  std::atomic<bool> cancelled_{false};
  std::unique_ptr<Result> owned_;  // written once, before attached_
  std::atomic<const Result*> attached_{nullptr};
  mutable common::Mutex mu_;
  mutable common::CondVar done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

// Starts building `j` on the builder thread (started on first use, kept for
// the process's life). One build runs at a time; a newer job supersedes the
// one running and any still waiting. Without the library the job is finished
// at once with nothing attached.
void submit(std::shared_ptr<Job> j);

// "[stats] rules prefiltered=<n> literal=<n> pcre2=<n> last_build_ms=<n>
// building=<0|1>" for the newest job submitted (no newline).
std::string stats_line();

}  // namespace rules::prefilter
