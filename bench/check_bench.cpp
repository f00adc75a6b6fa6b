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
#include <iterator>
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

constexpr int kPool = 64;

std::string rules_dir() {
  const char* env = std::getenv("NFQ_BENCH_RULES");
  return env != nullptr && *env != '\0' ? env : NFQ_BENCH_RULES_DIR;
}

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
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<std::uint8_t>(x >> 24);
  }
}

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
    char tmp[256];
    // Some lines have no conversion; the argument is then unused, as in the floor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    const int m = std::snprintf(tmp, sizeof tmp, kLines[k % 10], seed * 7919u + k);
#pragma GCC diagnostic pop
    for (int i = 0; i < m && pos < n; i++) b[pos++] = static_cast<std::uint8_t>(tmp[i]);
    k++;
  }
}

// The floor's pool of kPool payloads of one type and size.
std::vector<std::vector<std::uint8_t>> payload_pool(bool text, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> pool(kPool, std::vector<std::uint8_t>(bytes));
  for (int p = 0; p < kPool; ++p) {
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

struct Cell {
  std::string kind;  // literal, regex, mixed
  int rules;
  bool text;
  std::size_t bytes;
};

// The rule set of one cell, in list order.
std::vector<std::string> patterns_of(const Cell& c) {
  static const std::vector<std::string> kLit = load_rules("literal.txt");
  static const std::vector<std::string> kRex = load_rules("regex.txt");
  std::vector<std::string> out;
  if (kLit.size() < 50 || kRex.size() < 50) return out;
  for (int r = 0; r < c.rules; ++r) {
    const auto i = static_cast<std::size_t>(r);
    out.push_back(c.kind == "literal" ? kLit[i]
                  : c.kind == "regex" ? kRex[i]
                                      : (r % 2 != 0 ? kRex[i / 2] : kLit[i / 2]));
  }
  return out;
}

struct BarePattern {
  pcre2_code* code;
  pcre2_match_data* match_data;
};

void BM_check(benchmark::State& state, const Cell& c) {
  const std::vector<std::string> patterns = patterns_of(c);
  if (patterns.empty()) {
    state.SkipWithError(("no rule files in " + rules_dir()).c_str());
    return;
  }
  const std::vector<std::vector<std::uint8_t>> pool = payload_pool(c.text, c.bytes);

  RuleTable table;
  std::vector<BarePattern> bare;
  bool refused = false;
  for (const std::string& pattern : patterns) {
    refused |= !table.add(test_support::token("i0", pattern));
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     0, &error_code, &error_offset, nullptr);
    if (code == nullptr) {
      state.SkipWithError(("cannot compile " + pattern).c_str());
      return;
    }
    bare.push_back({code, pcre2_match_data_create_from_pattern(code, nullptr)});
  }
  if (refused) {
    state.SkipWithError("a rule was refused");
    return;
  }
  prepare_thread_match_data();

  long unexpected = 0;
  const auto run_check = [&] {
    for (const auto& payload : pool) unexpected += table.check(payload, true) != nullptr;
  };
  const auto run_bare = [&] {
    for (const auto& payload : pool) {
      for (const BarePattern& b : bare) {
        const int rc =
            pcre2_match(b.code, payload.data(), payload.size(), 0, 0, b.match_data, nullptr);
        unexpected += rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
      }
    }
  };
  // glibc's memmem per rule for the literal kind, its dots taken as plain
  // bytes: only to show what the table's one-pass search buys over it.
  const bool all_literal = c.kind == "literal";
  const auto run_memmem = [&] {
    for (const auto& payload : pool) {
      for (const std::string& pattern : patterns) {
        unexpected +=
            ::memmem(payload.data(), payload.size(), pattern.data(), pattern.size()) != nullptr;
      }
    }
  };
  run_check();  // warm-up
  run_bare();
  if (all_literal) run_memmem();

  // The bare loops are far slower than check() for literal rules; they run
  // whenever their own total falls behind check()'s, which keeps them
  // interleaved with it and the run's length near twice check()'s.
  std::int64_t check_ns = 0;
  std::int64_t bare_ns = 0;
  std::int64_t memmem_ns = 0;
  std::int64_t bare_runs = 0;
  std::int64_t memmem_runs = 0;
  for (auto _ : state) {
    if (bare_ns <= check_ns) {
      const std::int64_t t0 = bench::now_ns();
      run_bare();
      bare_ns += bench::now_ns() - t0;
      ++bare_runs;
    }
    const std::int64_t t0 = bench::now_ns();
    run_check();
    const std::int64_t mine = bench::now_ns() - t0;
    check_ns += mine;
    if (all_literal && memmem_ns <= check_ns) {
      const std::int64_t m0 = bench::now_ns();
      run_memmem();
      memmem_ns += bench::now_ns() - m0;
      ++memmem_runs;
    }
    state.SetIterationTime(static_cast<double>(mine) * 1e-9);
  }
  for (BarePattern& b : bare) {
    pcre2_match_data_free(b.match_data);
    pcre2_code_free(b.code);
  }
  if (unexpected != 0) {
    state.SkipWithError("a rule matched a payload");
    return;
  }
  const auto per_payload = [](std::int64_t ns, std::int64_t runs) {
    return static_cast<double>(ns) / static_cast<double>(runs * kPool);
  };
  const double mine = per_payload(check_ns, state.iterations());
  const double floor = per_payload(bare_ns, bare_runs);
  state.counters["check_ns"] = mine;
  state.counters["pcre2_ns"] = floor;
  state.counters["vs_pcre2"] = mine / floor;
  if (all_literal) state.counters["memmem_ns"] = per_payload(memmem_ns, memmem_runs);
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
  const auto run_memmem = [&] {
    for (const auto& payload : pool) {
      for (const std::string& a : anchors) {
        found += ::memmem(payload.data(), payload.size(), a.data(), a.size()) != nullptr;
      }
    }
  };
  run_search();  // warm-up
  run_memmem();
  std::int64_t search_ns = 0;
  std::int64_t memmem_ns = 0;
  for (auto _ : state) {
    std::int64_t t0 = bench::now_ns();
    run_search();
    const std::int64_t mine = bench::now_ns() - t0;
    search_ns += mine;
    t0 = bench::now_ns();
    run_memmem();
    memmem_ns += bench::now_ns() - t0;
    state.SetIterationTime(static_cast<double>(mine) * 1e-9);
  }
  if (found != 0) {
    state.SkipWithError("an anchor was found in a payload");
    return;
  }
  const double searches_run =
      static_cast<double>(state.iterations()) * static_cast<double>(kPool * anchors.size());
  state.counters["search_ns"] = static_cast<double>(search_ns) / searches_run;
  state.counters["memmem_ns"] = static_cast<double>(memmem_ns) / searches_run;
  state.counters["vs_memmem"] = static_cast<double>(search_ns) / static_cast<double>(memmem_ns);
}

// --- real rule sets (tests/data/rules-real) ---

std::string real_dir() { return NFQ_BENCH_REAL_DIR; }

std::vector<std::vector<std::uint8_t>> real_payloads(std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < kPool; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.http", i);
    std::ifstream in(real_dir() + "/payloads/" + std::to_string(bytes) + "/" + name,
                     std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (b.size() != bytes) return {};
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> real_rules(const std::string& kind, std::size_t rules) {
  std::vector<std::string> out;
  std::ifstream in(real_dir() + "/" + kind + "-1000.txt");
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
  std::vector<BarePattern> bare;
  for (const std::string& pattern : patterns) {
    (void)table.add(test_support::token("i0", pattern));
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     0, &error_code, &error_offset, nullptr);
    bare.push_back({code, pcre2_match_data_create_from_pattern(code, nullptr)});
  }
  table.start_prefilter();
  table.wait_prefilter();
  prepare_thread_match_data();
  long unexpected = 0;
  const auto run_check = [&] {
    for (const auto& payload : pool) unexpected += table.check(payload, true) != nullptr;
  };
  const auto run_bare = [&] {
    for (const auto& payload : pool) {
      for (const BarePattern& b : bare) {
        const int rc =
            pcre2_match(b.code, payload.data(), payload.size(), 0, 0, b.match_data, nullptr);
        unexpected += rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
      }
    }
  };
  run_check();  // warm-up, and the thread's scratch
  std::int64_t check_ns = 0;
  std::int64_t bare_ns = 0;
  std::int64_t bare_runs = 0;
  for (auto _ : state) {
    // Bare PCRE2 is slow enough to run only when its total falls behind.
    if (bare_ns <= check_ns) {
      const std::int64_t t0 = bench::now_ns();
      run_bare();
      bare_ns += bench::now_ns() - t0;
      ++bare_runs;
    }
    const std::int64_t t0 = bench::now_ns();
    run_check();
    const std::int64_t mine = bench::now_ns() - t0;
    check_ns += mine;
    state.SetIterationTime(static_cast<double>(mine) * 1e-9);
  }
  for (BarePattern& b : bare) {
    pcre2_match_data_free(b.match_data);
    pcre2_code_free(b.code);
  }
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
  const auto per_payload = [](std::int64_t ns, std::int64_t runs) {
    return static_cast<double>(ns) / static_cast<double>(runs * kPool);
  };
  state.counters["check_ns"] = per_payload(check_ns, state.iterations());
  state.counters["pcre2_ns"] = per_payload(bare_ns, bare_runs);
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

void register_check_benchmarks() {
  for (const char* kind : {"mixed", "content", "pcre"}) {
    for (const std::size_t rules : {std::size_t{10}, std::size_t{100}, std::size_t{1000}}) {
      for (const std::size_t bytes : {std::size_t{64}, std::size_t{512}, std::size_t{1460}}) {
        const std::string name = std::string("BM_check_real/") + kind + "/" +
                                 std::to_string(rules) + "/" + std::to_string(bytes);
        benchmark::RegisterBenchmark(name.c_str(), BM_check_real, std::string(kind), rules, bytes)
            ->UseManualTime();
      }
    }
  }
  for (const char* kind : {"mixed", "content", "pcre"}) {
    for (const std::size_t rules : {std::size_t{1000}, std::size_t{10000}}) {
      const std::string name = std::string("BM_build/") + kind + "/" + std::to_string(rules);
      benchmark::RegisterBenchmark(name.c_str(), BM_build, std::string(kind), rules)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const char* kind : {"literal", "regex", "mixed"}) {
    for (const int rules : {1, 10, 50}) {
      for (const bool text : {false, true}) {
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
