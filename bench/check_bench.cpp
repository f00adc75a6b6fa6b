// check() of a table of never-matching incoming blacklist rules, beside bare
// pcre2_match loops over the same patterns and payloads (no JIT, match data
// made once per pattern), measured in turn within each iteration so that both
// see the same machine. Rules, payload pools and the rule kinds (literal,
// regex, mixed = literal and regex alternating) are those of the end-to-end
// harness's PCRE2 floor, so the figures compare with it.
// Beside them, the single-rule literal search against memmem on the same
// payloads.
#include "check_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bench_util.h"
#include "rules/literal_search.h"
#include "rules/rule_table.h"
#include "test_support.h"

namespace {

using rules::LiteralSearch;
using rules::prepare_thread_match_data;
using rules::Rule;
using rules::RuleTable;

// Every pool holds this many payloads, and the per-payload figures divide by it. real_payloads()
// also reads exactly this many files per size, 000.http to 063.http, so a larger value needs more
// files on disk.
constexpr int kPool = 64;

// A variable that is set but empty counts as unset, so the compiled-in directory is then used.
std::string rules_dir() {
  const char* env = std::getenv("NFQ_BENCH_RULES");
  return env != nullptr && *env != '\0' ? env : NFQ_BENCH_RULES_DIR;
}

// Yields the rules in file order without blank lines and # lines. A file that cannot be opened
// gives an empty vector, because the first getline fails; patterns_of() detects that by the size.
std::vector<std::string> load_rules(const std::string& name) {
  std::vector<std::string> out;
  std::ifstream in(rules_dir() + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

// The floor's payload generators, byte for byte.
void fill_random(std::uint8_t* b, std::size_t n, std::uint64_t seed) {
  // The xorshift steps below map zero to zero, so the state must not start at zero; the + 1
  // ensures that for seed 0.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<std::uint8_t>(x >> 24);
  }
}

// Writes consecutive lines of kLines, beginning at index seed % 10 and wrapping round, until n
// bytes are filled. Seed 13, for example, begins with the Accept-Language line at index 4 - 1 = 3,
// counted from zero.
void fill_text(std::uint8_t* b, std::size_t n, unsigned seed) {
  static const char* const kLines[] = {
      "GET /api/v2/items?page=%u&sort=name HTTP/1.1\r\n",
      "Host: shop.example.test\r\n",
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:%u.0) Gecko/20100101\r\n",
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9\r\n",
      "Accept-Language: en-US,en;q=0.5\r\n",
      "Cookie: sid=%08x; theme=dark; lang=en\r\n",
      "Content-Type: application/json\r\n",
      "{\"id\": %u, \"name\": \"widget\", \"tags\": [\"blue\", \"small\"], \"price\": 12.5}\r\n",
      "HTTP/1.1 200 OK\r\nServer: web\r\nContent-Length: %u\r\n",
      "<html><head><title>Items</title></head><body><p>Page %u</p></body></html>\r\n",
  };
  std::size_t pos = 0;
  unsigned k = seed;
  while (pos < n) {
    // snprintf returns the length the whole line would need, and the copy below trusts it as an
    // index bound. Each expanded line must therefore fit in tmp; the present ones stay under 100
    // characters.
    char tmp[256];
    // Some lines have no conversion; the argument is then unused, as in the floor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    const int m = std::snprintf(tmp, sizeof tmp, kLines[k % 10], seed * 7919u + k);
#pragma GCC diagnostic pop
    // The second condition cuts the last line off in the middle when the payload is full, so
    // exactly n bytes are written and no terminator is copied.
    for (int i = 0; i < m && pos < n; i++) b[pos++] = static_cast<std::uint8_t>(tmp[i]);
    k++;
  }
}

// The floor's pool of kPool payloads of one type and size.
std::vector<std::vector<std::uint8_t>> payload_pool(bool text, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> pool(kPool, std::vector<std::uint8_t>(bytes));
  for (int p = 0; p < kPool; ++p) {
    // The size class goes into the random seed so that pools of different sizes do not begin with
    // the same bytes. For p = 0 the seeds are 31, 32 and 33 for 64, 512 and 1460 bytes; the step
    // of 31 per payload is wider than the class, so no two seeds coincide.
    const std::size_t s = bytes == 64 ? 0 : bytes == 512 ? 1 : 2;
    if (text) {
      fill_text(pool[static_cast<std::size_t>(p)].data(), bytes, static_cast<unsigned>(p));
    } else {
      fill_random(pool[static_cast<std::size_t>(p)].data(), bytes,
                  static_cast<std::uint64_t>(p + 1) * 31 + s);
    }
  }
  return pool;
}

// The parameters of one BM_check run. patterns_of() reads only kind and rules, payload_pool()
// takes only text and bytes.
struct Cell {
  std::string kind;  // literal, regex, mixed
  int rules;
  bool text;
  std::size_t bytes;
};

// The rule set of one cell, in list order.
std::vector<std::string> patterns_of(const Cell& c) {
  // Loaded on the first call and kept for the whole process, so a later change of the rule
  // directory has no effect.
  static const std::vector<std::string> kLit = load_rules("literal.txt");
  static const std::vector<std::string> kRex = load_rules("regex.txt");
  std::vector<std::string> out;
  // 50 is the largest rule count that gets registered, and the loop below indexes up to rules - 1
  // without another check. A larger cell needs this limit raised with it. The empty result is how
  // callers learn that the files are absent or too short.
  if (kLit.size() < 50 || kRex.size() < 50) return out;
  for (int r = 0; r < c.rules; ++r) {
    const auto i = static_cast<std::size_t>(r);
    // Any kind other than literal and regex is treated as mixed. There r = 0, 1, 2, 3 picks
    // kLit[0], kRex[0], kLit[1], kRex[1], so ten rules are the first five of each file.
    out.push_back(c.kind == "literal" ? kLit[i]
                  : c.kind == "regex" ? kRex[i]
                                      : (r % 2 != 0 ? kRex[i / 2] : kLit[i / 2]));
  }
  return out;
}

// Bare pcre2_match of every pattern, without JIT, match data made once per
// pattern: the floor check() is measured against.
class BarePatterns {
 public:
  BarePatterns() = default;
  BarePatterns(const BarePatterns&) = delete;
  BarePatterns& operator=(const BarePatterns&) = delete;
  ~BarePatterns() {
    for (const Compiled& c : compiled_) {
      pcre2_match_data_free(c.match_data);
      pcre2_code_free(c.code);
    }
  }

  // False when PCRE2 refuses the pattern, which is then left out.
  bool add(const std::string& pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     0, &error_code, &error_offset, nullptr);
    if (code == nullptr) return false;
    compiled_.push_back({code, pcre2_match_data_create_from_pattern(code, nullptr)});
    return true;
  }

  // Matches (a partial one included) of every pattern in every payload.
  long run(const std::vector<std::vector<std::uint8_t>>& pool) const {
    long matches = 0;
    for (const auto& payload : pool) {
      for (const Compiled& c : compiled_) {
        const int rc =
            pcre2_match(c.code, payload.data(), payload.size(), 0, 0, c.match_data, nullptr);
        matches += rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
      }
    }
    return matches;
  }

 private:
  struct Compiled {
    pcre2_code* code;
    pcre2_match_data* match_data;
  };
  std::vector<Compiled> compiled_;
};

// A loop timed beside the measured one. It runs, ahead of the measured loop,
// in each iteration where its own total has not passed the measured loop's:
// the two stay interleaved on the same machine, and a far slower loop makes
// the run no more than about twice as long.
struct Beside {
  std::function<void()> run;
  std::int64_t ns = 0;
  std::int64_t runs = 0;
};

// Runs `measured` once per iteration as the benchmark's manual time and each
// of `beside` as above; returns the measured loop's total nanoseconds.
template <class Measured>
std::int64_t time_interleaved(benchmark::State& state, const Measured& measured,
                              std::span<Beside> beside) {
  std::int64_t measured_ns = 0;
  for (auto _ : state) {
    for (Beside& b : beside) {
      if (b.ns > measured_ns) continue;
      const std::int64_t t0 = bench::now_ns();
      b.run();
      b.ns += bench::now_ns() - t0;
      ++b.runs;
    }
    const std::int64_t t0 = bench::now_ns();
    measured();
    const std::int64_t mine = bench::now_ns() - t0;
    measured_ns += mine;
    state.SetIterationTime(static_cast<double>(mine) * 1e-9);
  }
  return measured_ns;
}

// Nanoseconds per payload of a loop over the pool that took `ns` in `runs`.
double per_payload(std::int64_t ns, std::int64_t runs) {
  return static_cast<double>(ns) / static_cast<double>(runs * kPool);
}

void BM_check(benchmark::State& state, const Cell& c) {
  const std::vector<std::string> patterns = patterns_of(c);
  if (patterns.empty()) {
    state.SkipWithError(("no rule files in " + rules_dir()).c_str());
    return;
  }
  const std::vector<std::vector<std::uint8_t>> pool = payload_pool(c.text, c.bytes);

  RuleTable table;
  BarePatterns bare;
  for (const std::string& pattern : patterns) {
    if (!table.add(test_support::token("i0", pattern))) {
      state.SkipWithError("a rule was refused");
      return;
    }
    if (!bare.add(pattern)) {
      state.SkipWithError(("cannot compile " + pattern).c_str());
      return;
    }
  }
  prepare_thread_match_data();

  long unexpected = 0;
  const auto run_check = [&] {
    for (const auto& payload : pool) unexpected += table.check(payload, true) != nullptr;
  };
  // glibc's memmem per rule for the literal kind, its dots taken as plain
  // bytes: only to show what the table's one-pass search buys over it.
  const bool all_literal = c.kind == "literal";
  std::vector<Beside> beside;
  beside.push_back({[&] { unexpected += bare.run(pool); }});
  if (all_literal) {
    beside.push_back({[&] {
      for (const auto& payload : pool) {
        for (const std::string& pattern : patterns) {
          unexpected +=
              ::memmem(payload.data(), payload.size(), pattern.data(), pattern.size()) != nullptr;
        }
      }
    }});
  }
  run_check();  // warm-up
  for (Beside& b : beside) b.run();

  const std::int64_t check_ns = time_interleaved(state, run_check, beside);
  if (unexpected != 0) {
    state.SkipWithError("a rule matched a payload");
    return;
  }
  const double mine = per_payload(check_ns, state.iterations());
  const double floor = per_payload(beside[0].ns, beside[0].runs);
  state.counters["check_ns"] = mine;
  state.counters["pcre2_ns"] = floor;
  state.counters["vs_pcre2"] = mine / floor;
  if (all_literal) state.counters["memmem_ns"] = per_payload(beside[1].ns, beside[1].runs);
}

// One LiteralSearch per literal rule's anchor (its longest run without a
// dot, so a plain pattern) against glibc's memmem of the same bytes, both
// over the whole pool and every anchor, measured in turn within each
// iteration: what the table-driven single-rule search saves over memmem,
// which rebuilds its shift table on every call.
void BM_literal_search(benchmark::State& state, bool text, std::size_t bytes) {
  std::vector<std::string> anchors;
  for (const std::string& pattern : patterns_of({"literal", 50, text, bytes})) {
    const std::span<const std::uint8_t> a = LiteralSearch(pattern).anchor();
    anchors.emplace_back(reinterpret_cast<const char*>(a.data()), a.size());
  }
  if (anchors.empty()) {
    state.SkipWithError(("no rule files in " + rules_dir()).c_str());
    return;
  }
  std::vector<LiteralSearch> searches(anchors.begin(), anchors.end());
  const std::vector<std::vector<std::uint8_t>> pool = payload_pool(text, bytes);
  long found = 0;
  const auto run_search = [&] {
    for (const auto& payload : pool) {
      for (const LiteralSearch& s : searches) found += s.found_in(payload.data(), payload.size());
    }
  };
  Beside memmem{[&] {
    for (const auto& payload : pool) {
      for (const std::string& a : anchors) {
        found += ::memmem(payload.data(), payload.size(), a.data(), a.size()) != nullptr;
      }
    }
  }};
  run_search();  // warm-up
  memmem.run();
  const std::int64_t search_ns = time_interleaved(state, run_search, {&memmem, 1});
  if (found != 0) {
    state.SkipWithError("an anchor was found in a payload");
    return;
  }
  const auto per_search = [&](std::int64_t ns, std::int64_t runs) {
    return per_payload(ns, runs) / static_cast<double>(anchors.size());
  };
  const double mine = per_search(search_ns, state.iterations());
  const double theirs = per_search(memmem.ns, memmem.runs);
  state.counters["search_ns"] = mine;
  state.counters["memmem_ns"] = theirs;
  state.counters["vs_memmem"] = mine / theirs;
}

// --- real rule sets (tests/data/rules-real) ---

std::string real_dir() { return NFQ_BENCH_REAL_DIR; }

// Reads the pool from the directory named after the payload size. It is all or nothing: the result
// holds kPool payloads of exactly the requested size, or it is empty.
std::vector<std::vector<std::uint8_t>> real_payloads(std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < kPool; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.http", i);
    std::ifstream in(real_dir() + "/payloads/" + std::to_string(bytes) + "/" + name,
                     std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    // A missing file reads as zero bytes and so ends up here as well, as does one of the wrong
    // length.
    if (b.size() != bytes) return {};
    out.push_back(std::move(b));
  }
  return out;
}

// Takes the first lines of the set as they stand; unlike load_rules() it does not skip blank lines
// or # lines. A short or missing file gives fewer rules than asked for, which callers must check
// by size.
std::vector<std::string> real_rules(const std::string& kind, std::size_t rules) {
  std::vector<std::string> out;
  std::ifstream in(real_dir() + "/" + kind + "-1000.txt");
  // The size is tested before getline, so reading stops as soon as enough rules are there.
  for (std::string line; out.size() < rules && std::getline(in, line);) out.push_back(line);
  return out;
}

// check() of the table in force once its databases attached, beside bare
// pcre2_match on every rule, on the real payloads (no rule matches any).
void BM_check_real(benchmark::State& state, const std::string& kind, std::size_t rules,
                   std::size_t bytes) {
  const std::vector<std::string> patterns = real_rules(kind, rules);
  const std::vector<std::vector<std::uint8_t>> pool = real_payloads(bytes);
  if (patterns.size() != rules || pool.empty()) {
    state.SkipWithError(("no rule files in " + real_dir()).c_str());
    return;
  }
  RuleTable table;
  BarePatterns bare;
  for (const std::string& pattern : patterns) {
    (void)table.add(test_support::token("i0", pattern));
    (void)bare.add(pattern);
  }
  table.start_prefilter();
  table.wait_prefilter();
  prepare_thread_match_data();
  long unexpected = 0;
  const auto run_check = [&] {
    for (const auto& payload : pool) unexpected += table.check(payload, true) != nullptr;
  };
  run_check();  // warm-up, and the thread's scratch
  Beside pcre2{[&] { unexpected += bare.run(pool); }};
  const std::int64_t check_ns = time_interleaved(state, run_check, {&pcre2, 1});
  if (unexpected != 0) {
    state.SkipWithError("a rule matched a payload");
    return;
  }
  std::size_t prefiltered = 0;
  if (const rules::prefilter::ListDatabase* db = table.prefilter_database(1)) {
    prefiltered = db->scanned_rules();
  }
  std::size_t literal = 0;
  for (const Rule& r : table.blacklist(true)) literal += r.matcher.is_literal();
  state.counters["check_ns"] = per_payload(check_ns, state.iterations());
  state.counters["pcre2_ns"] = per_payload(pcre2.ns, pcre2.runs);
  state.counters["vs_pcre2"] = static_cast<double>(state.counters["check_ns"]) /
                               static_cast<double>(state.counters["pcre2_ns"]);
  state.counters["prefiltered"] = static_cast<double>(prefiltered);
  state.counters["literal"] = static_cast<double>(literal);
}

// Building a table (the acknowledged part) and then its databases (the
// background part), for the real sets and for 10,000 rules made of them: each
// of the 1,000 rules ten times, with a distinct suffix.
void BM_build(benchmark::State& state, const std::string& kind, std::size_t rules) {
  std::vector<std::string> base = real_rules(kind, 1000);
  if (base.size() != 1000) {
    state.SkipWithError(("no rule files in " + real_dir()).c_str());
    return;
  }
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < rules; ++i) {
    std::string p = base[i % 1000];
    if (rules > 1000) p += "_" + std::to_string(i / 1000);
    tokens.push_back(test_support::token("i0", p));
  }
  double table_ms = 0;
  double db_ms = 0;
  std::size_t db_bytes = 0;
  for (auto _ : state) {
    const std::int64_t t0 = bench::now_ns();
    RuleTable table;
    for (const std::string& t : tokens) (void)table.add(t);
    const std::int64_t t1 = bench::now_ns();
    table.start_prefilter();
    table.wait_prefilter();
    const std::int64_t t2 = bench::now_ns();
    table_ms += static_cast<double>(t1 - t0) * 1e-6;
    db_ms += static_cast<double>(t2 - t1) * 1e-6;
    db_bytes = 0;
    for (std::size_t l = 0; l < 4; ++l) {
      if (const rules::prefilter::ListDatabase* db = table.prefilter_database(l)) {
        db_bytes += db->database_bytes();
      }
    }
    state.SetIterationTime(static_cast<double>(t2 - t0) * 1e-9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["table_ms"] = table_ms / n;
  state.counters["database_ms"] = db_ms / n;
  state.counters["database_KiB"] = static_cast<double>(db_bytes) / 1024.0;
}

}  // namespace

// Must run before the library is told to run its benchmarks, as only those registered by then are
// found. The kinds, counts and sizes listed here must have matching data files, or the cell ends
// with an error.
void register_check_benchmarks() {
  for (const char* kind : {"mixed", "content", "pcre"}) {
    // At most 1000, since real_rules() reads from files that are expected to hold that many rules.
    for (const std::size_t rules : {std::size_t{10}, std::size_t{100}, std::size_t{1000}}) {
      for (const std::size_t bytes : {std::size_t{64}, std::size_t{512}, std::size_t{1460}}) {
        const std::string name = std::string("BM_check_real/") + kind + "/" +
                                 std::to_string(rules) + "/" + std::to_string(bytes);
        // Manual time is required because these functions report through SetIterationTime(). The
        // arguments are copied into the registered benchmark, so it may run long after these loops
        // have ended.
        benchmark::RegisterBenchmark(name.c_str(), BM_check_real, std::string(kind), rules, bytes)
            ->UseManualTime();
      }
    }
  }
  for (const char* kind : {"mixed", "content", "pcre"}) {
    for (const std::size_t rules : {std::size_t{1000}, std::size_t{10000}}) {
      const std::string name = std::string("BM_build/") + kind + "/" + std::to_string(rules);
      // One iteration means each set is built once, so table_ms and database_ms are single
      // measurements, not averages.
      benchmark::RegisterBenchmark(name.c_str(), BM_build, std::string(kind), rules)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const char* kind : {"literal", "regex", "mixed"}) {
    // 50 is the limit patterns_of() checks its files against.
    for (const int rules : {1, 10, 50}) {
      for (const bool text : {false, true}) {
        // These are the three sizes that payload_pool() tells apart when it seeds the random
        // payloads; any further size would share the class of 1460.
        for (const std::size_t bytes : {std::size_t{64}, std::size_t{512}, std::size_t{1460}}) {
          const Cell c{kind, rules, text, bytes};
          const std::string name = "BM_check/" + c.kind + "/" + std::to_string(rules) + "/" +
                                   (text ? "text" : "random") + "/" + std::to_string(bytes);
          benchmark::RegisterBenchmark(name.c_str(), BM_check, c)->UseManualTime();
        }
      }
    }
  }
  for (const bool text : {false, true}) {
    for (const std::size_t bytes : {std::size_t{64}, std::size_t{512}, std::size_t{1460}}) {
      const std::string name = std::string("BM_literal_search/") + (text ? "text" : "random") +
                               "/" + std::to_string(bytes);
      benchmark::RegisterBenchmark(name.c_str(), BM_literal_search, text, bytes)->UseManualTime();
    }
  }
}
