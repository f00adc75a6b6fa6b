#include "rules/prefilter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/controller_texts.h"
#include "common/log.h"

#if NFQUEUE_PREFILTER
#include <fcntl.h>
#include <hs.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace rules::prefilter {

namespace {

#if NFQUEUE_PREFILTER
#if NFQUEUE_PREFILTER_VECTORSCAN
constexpr const char* kLibrary = "Vectorscan";
#else
constexpr const char* kLibrary = "Hyperscan";
#endif
#endif

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

bool available() noexcept {
  static const bool kOk = [] {
#if NFQUEUE_PREFILTER
    if (hs_valid_platform() == HS_SUCCESS) return true;
    common::logf("[prefilter] %s%s; every rule stays on PCRE2", kLibrary,
                 common::controller_texts::kPrefilterUnsupported);
#else
    common::log_line("[prefilter] Built without a prefilter; every rule stays on PCRE2");
#endif
    return false;
  }();
  return kOk;
}

#if NFQUEUE_PREFILTER

struct ListDatabase::hs_db {
  hs_database_t* db = nullptr;
};

namespace {

struct ScratchDeleter {
  void operator()(hs_scratch_t* s) const noexcept { hs_free_scratch(s); }
};

// The calling thread's scratch, grown for each database it scans, and the
// generations of the last databases it was grown for (a queue thread scans
// at most the four of one table).
thread_local std::unique_ptr<hs_scratch_t, ScratchDeleter> t_scratch;
thread_local std::array<std::uint64_t, 4> t_fits{};
thread_local std::size_t t_fits_next = 0;
// The rules one scan reports: room for every rule of the largest database
// the thread scanned, so that the match callback never allocates.
thread_local std::vector<std::uint32_t> t_hits;

constexpr unsigned kFlags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH;

// Whether the library takes the pattern alone; an empty match (which it
// refuses without HS_FLAG_ALLOWEMPTY) leaves it on PCRE2.
bool taken_alone(const char* text) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  const hs_error_t rc = hs_expression_info(text, kFlags, &info, &error);
  if (error != nullptr) hs_free_compile_error(error);
  std::free(info);
  return rc == HS_SUCCESS;
}

int on_match(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
             unsigned int /*flags*/, void* context) noexcept {
  auto* hits = static_cast<std::vector<std::uint32_t>*>(context);
  // Room was made for every rule, and each is reported once; more would mean
  // the library misbehaves, and stopping the scan sends the payload to PCRE2.
  if (hits->size() == hits->capacity()) return 1;
  hits->push_back(id);
  return 0;
}

}  // namespace

namespace {

// The child's side: compiles what the library takes and writes to `fd` the
// number of rules taken, their indices and the serialised database. Touches
// nothing the parent's other threads may have held locked at the fork but
// the allocator, which the C library keeps usable in a child.
[[noreturn]] void compile_in_child(const PatternList& patterns, std::size_t list_rules, int fd) {
  std::vector<const PatternList::Entry*> offered;
  for (const PatternList::Entry& p : patterns.entries) {
    if (p.index < list_rules && taken_alone(patterns.text(p))) offered.push_back(&p);
  }
  hs_database_t* db = nullptr;
  // A pattern taken alone may still fail in company (resource limits): the
  // error names it, and the rest are compiled again without it.
  while (db == nullptr && !offered.empty()) {
    std::vector<const char*> texts;
    std::vector<unsigned> flags(offered.size(), kFlags);
    std::vector<unsigned> ids;
    for (const PatternList::Entry* p : offered) {
      texts.push_back(patterns.text(*p));
      ids.push_back(p->index);
    }
    hs_compile_error_t* error = nullptr;
    const hs_error_t rc = hs_compile_multi(texts.data(), flags.data(), ids.data(),
                                           static_cast<unsigned>(offered.size()), HS_MODE_BLOCK,
                                           nullptr, &db, &error);
    if (rc == HS_SUCCESS) break;
    const int culprit = error != nullptr ? error->expression : -1;
    db = nullptr;
    if (culprit < 0 || static_cast<std::size_t>(culprit) >= offered.size()) ::_exit(1);
    offered.erase(offered.begin() + culprit);
  }
  if (db == nullptr) ::_exit(1);
  char* bytes = nullptr;
  std::size_t length = 0;
  if (hs_serialize_database(db, &bytes, &length) != HS_SUCCESS) ::_exit(1);
  std::vector<std::uint32_t> head{static_cast<std::uint32_t>(offered.size())};
  for (const PatternList::Entry* p : offered) head.push_back(p->index);
  const auto write_all = [fd](const void* data, std::size_t n) {
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd, at, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(1);
      at += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  write_all(head.data(), head.size() * sizeof head[0]);
  write_all(bytes, length);
  ::_exit(0);
}

}  // namespace

std::unique_ptr<ListDatabase> ListDatabase::build(const PatternList& patterns,
                                                  std::size_t list_rules,
                                                  const std::atomic<bool>& cancelled) {
  if (patterns.entries.empty()) return nullptr;
  // The library's compile cannot be interrupted, and some patterns (large
  // repeats of alternatives) take it far longer than a rule update should
  // wait, and much memory. It runs in a child process, which a newer rule set
  // kills; the worker keeps only the finished database.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Dies with the builder thread, and holds none of the worker's
    // descriptors (queues, standard streams) but its own pipe end.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = fds[1];
    if (out > 0) ::close_range(0, static_cast<unsigned>(out) - 1, 0);
    ::close_range(static_cast<unsigned>(out) + 1, ~0u, 0);
    compile_in_child(patterns, list_rules, out);
  }
  ::close(fds[1]);
  std::string got;
  bool killed = false;
  char buf[65536];
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;

  // The child's record: count, indices, then the serialised database.
  std::uint32_t count = 0;
  if (got.size() < sizeof count) return nullptr;
  std::memcpy(&count, got.data(), sizeof count);
  if (count == 0 || count > list_rules || (got.size() - sizeof count) / 4 < count) return nullptr;
  std::vector<std::uint32_t> taken(count);
  std::memcpy(taken.data(), got.data() + sizeof count, std::size_t{count} * 4);
  const std::size_t db_at = sizeof count + std::size_t{count} * 4;
  hs_database_t* db = nullptr;
  if (hs_deserialize_database(got.data() + db_at, got.size() - db_at, &db) != HS_SUCCESS) {
    return nullptr;
  }

  std::unique_ptr<ListDatabase> out(new ListDatabase());
  out->db_ = new hs_db{db};
  out->generation_ = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  out->in_database_.assign(list_rules, 0);
  for (const std::uint32_t i : taken) {
    if (i >= list_rules) return nullptr;
    out->in_database_[i] = 1;
  }
  out->scanned_rules_ = count;
  for (std::uint32_t i = 0; i < list_rules; ++i) {
    if (out->in_database_[i] == 0) out->unscanned_.push_back(i);
  }
  return out;
}

ListDatabase::~ListDatabase() {
  if (db_ != nullptr) {
    hs_free_database(db_->db);
    delete db_;
  }
}

std::size_t ListDatabase::database_bytes() const noexcept {
  std::size_t bytes = 0;
  return hs_database_size(db_->db, &bytes) == HS_SUCCESS ? bytes : 0;
}

bool ListDatabase::scan(const std::uint8_t* data, std::size_t data_bytes,
                        std::span<const std::uint32_t>& hits) const noexcept {
  // An empty payload goes to PCRE2: no scan can tell about empty matches.
  if (data_bytes == 0 || data_bytes > UINT_MAX || data == nullptr) return false;
  if (std::find(t_fits.begin(), t_fits.end(), generation_) == t_fits.end()) [[unlikely]] {
    hs_scratch_t* s = t_scratch.release();
    if (hs_alloc_scratch(db_->db, &s) != HS_SUCCESS) {
      t_scratch.reset(s);
      return false;
    }
    t_scratch.reset(s);
    try {
      t_hits.reserve(scanned_rules_);
    } catch (...) {
      return false;
    }
    t_fits[t_fits_next] = generation_;
    t_fits_next = (t_fits_next + 1) % t_fits.size();
  }
  t_hits.clear();
  const hs_error_t rc =
      hs_scan(db_->db, reinterpret_cast<const char*>(data), static_cast<unsigned>(data_bytes), 0,
              t_scratch.get(), on_match, &t_hits);
  if (rc != HS_SUCCESS) return false;
  std::sort(t_hits.begin(), t_hits.end());
  hits = t_hits;
  return true;
}

#else  // !NFQUEUE_PREFILTER

struct ListDatabase::hs_db {};

std::unique_ptr<ListDatabase> ListDatabase::build(const PatternList&, std::size_t,
                                                  const std::atomic<bool>&) {
  return nullptr;
}
ListDatabase::~ListDatabase() = default;
std::size_t ListDatabase::database_bytes() const noexcept { return 0; }
bool ListDatabase::scan(const std::uint8_t*, std::size_t,
                        std::span<const std::uint32_t>&) const noexcept {
  return false;
}

#endif

void Job::wait() const {
  const common::MutexLock lock(mu_);
  while (!done_) done_cv_.wait(mu_);
}

void Job::finish(std::unique_ptr<Result> r) {
  if (r) {
    owned_ = std::move(r);
    attached_.store(owned_.get(), std::memory_order_release);
  }
  const common::MutexLock lock(mu_);
  done_ = true;
  done_cv_.notify_all();
}

class Builder {
 public:
  static Builder& instance() {
    // Kept for the process's life: its thread never ends, and fatal exits
    // leave without destructors.
    static Builder* const kInstance = new Builder();
    return *kInstance;
  }

  void submit(std::shared_ptr<Job> j) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    literal_ = j->literal_rules;
    pcre2_ = j->total_rules - j->literal_rules;
    prefiltered_ = 0;
    if (pending_) finish_unbuilt(std::move(pending_));
    if (running_) running_->cancel();
    if (!available()) {
      lock.unlock();
      j->finish(nullptr);
      return;
    }
    pending_ = std::move(j);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

  std::string stats_line() EXCLUDES(mu_) {
    const common::MutexLock lock(mu_);
    char line[160];
    const int n =
        std::snprintf(line, sizeof line,
                      "%s%sprefiltered=%zu literal=%zu pcre2=%zu "
                      "last_build_ms=%llu building=%d",
                      common::controller_texts::kStatsTag, common::controller_texts::kStatsRules,
                      prefiltered_, literal_, pcre2_, last_build_ms_, pending_ || running_ ? 1 : 0);
    return std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

 private:
  Builder() = default;

  static void finish_unbuilt(std::shared_ptr<Job> j) { j->finish(nullptr); }

  [[noreturn]] void run() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    for (;;) {
      while (pending_ == nullptr) cv_.wait(mu_);
      running_ = std::move(pending_);
      const std::shared_ptr<Job> j = running_;
      lock.unlock();

      const auto start = std::chrono::steady_clock::now();
      auto r = std::make_unique<Job::Result>();
      std::size_t prefiltered = 0;
      for (std::size_t list = 0; list < Job::kLists; ++list) {
        if (j->cancelled_.load(std::memory_order_relaxed)) break;
        r->lists[list] = ListDatabase::build(j->patterns[list], j->list_rules[list], j->cancelled_);
        if (const ListDatabase* db = r->lists[list].get()) {
          // Literal rules count as literal, in a database or not.
          prefiltered += db->scanned_rules();
          for (const std::uint32_t i : j->literal[list]) prefiltered -= db->scanned(i);
        }
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      const bool kept = !j->cancelled_.load(std::memory_order_relaxed);
      lock.lock();
      running_.reset();
      // Figures of a superseded build would describe an older rule set.
      if (kept && pending_ == nullptr) {
        prefiltered_ = prefiltered;
        pcre2_ -= std::min(pcre2_, prefiltered);
        last_build_ms_ = static_cast<unsigned long long>(ms);
      }
      // The figures are in place for whoever waits on the job.
      lock.unlock();
      j->finish(kept ? std::move(r) : nullptr);
      lock.lock();
    }
  }

  common::Mutex mu_;
  common::CondVar cv_;
  std::shared_ptr<Job> pending_ GUARDED_BY(mu_);
  std::shared_ptr<Job> running_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  std::size_t prefiltered_ GUARDED_BY(mu_) = 0;
  std::size_t literal_ GUARDED_BY(mu_) = 0;
  std::size_t pcre2_ GUARDED_BY(mu_) = 0;
  unsigned long long last_build_ms_ GUARDED_BY(mu_) = 0;
};

void submit(std::shared_ptr<Job> j) { Builder::instance().submit(std::move(j)); }

std::string stats_line() { return Builder::instance().stats_line(); }

}  // namespace rules::prefilter
