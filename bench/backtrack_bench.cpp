// backtrack_bench: what PCRE2's match and depth limits cost and buy on real
// rule sets. Not a test and not timed by CTest: run it by hand (Release).
//
//   backtrack_bench survey RULES DIR...
//     For every rule of RULES (one pattern per line) and every payload file in
//     the DIRs: the least match limit and depth limit under which bare
//     pcre2_match still answers, and how many pairs each candidate limit
//     would turn into a matching error (a blocked payload).
//   backtrack_bench bait RULES BENIGN_DIR [MS_PER_RULE]
//     Crafts, for each regex rule, a 1,460-byte payload that makes its match
//     as slow as a random search can (mutating a benign payload with the
//     pattern's own literals), under the built-in limits. Then times the whole
//     table's check() (prefilter attached) on the benign payloads and on the
//     worst crafted ones, per packet and in stream mode (the bait as the
//     1,024-byte history of a small segment), under PCRE2's default limits
//     and under the built-in ones, as ratios to the benign mean.
//   backtrack_bench legit RULES DIR|GEN.bin...
//     check() on every legitimate payload (files of the DIRs, records of
//     gen-KIND.bin), database attached and not: how many a matching error
//     decides (target 0), and the slowest.
//   backtrack_bench churn RULES PAYLOAD_DIR
//     check() right after a rule line that changes one rule of RULES (the
//     database in force standing in), once the line's own database attached,
//     and with no database at all, and how long a build of RULES takes.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "packet_builder.h"
#include "rules/rule_table.h"
#include "stream/stream_judge.h"
#include "test_support.h"

namespace {

using rules::LiteralForm;
using rules::MatchLimits;
using rules::RuleTable;
using rules::kMatchLimits;
using rules::literal_form_of;
using rules::prepare_thread_match_data;
using rules::thread_match_errors;
using rules::set_thread_match_limits;

using verdict::Decision;
using stream::StreamJudge;
using stream::StreamLimits;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<Bytes> read_dir(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(std::string(dir) + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Bytes> out;
  for (const std::string& n : names) {
    std::ifstream in(n, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

struct Compiled {
  pcre2_code* code = nullptr;
  std::string pattern;
};

std::vector<Compiled> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Compiled> out;
  for (const std::string& p : patterns) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), 0,
                                  &error_code, &error_offset, nullptr);
    if (c == nullptr) continue;
    // As the table matches them: machine code where the compiler takes it.
    (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    out.push_back({c, p});
  }
  return out;
}

struct Matcher {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* mc = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_jit_stack_assign(c, nullptr, pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr));
    return c;
  }();
  int run(const Compiled& c, const Bytes& s, std::uint32_t match, std::uint32_t depth) {
    pcre2_set_match_limit(mc, match);
    pcre2_set_depth_limit(mc, depth);
    return pcre2_match(c.code, s.data(), s.size(), 0, 0, md, mc);
  }
};

constexpr std::uint32_t kUnlimited = 10'000'000;

constexpr std::uint32_t kCandidates[] = {50,    100,   200,   500,    1000,   1500,  2000,
                                         2500,  3000,  3500,  5000,   10000,  20000, 50000,
                                         100000, 200000, 1000000, kUnlimited};

// The least of kCandidates under which the match gives its unlimited answer
// (the answer is the same under every larger limit); the first candidate
// that suffices, tried upward, since nearly every pair needs the least.
std::size_t least_limit(Matcher& m, const Compiled& c, const Bytes& s, bool depth) {
  for (std::size_t i = 0; i + 1 < std::size(kCandidates); ++i) {
    const std::uint32_t limit = kCandidates[i];
    const int rc = depth ? m.run(c, s, kUnlimited, limit) : m.run(c, s, limit, kUnlimited);
    if (rc != PCRE2_ERROR_MATCHLIMIT && rc != PCRE2_ERROR_DEPTHLIMIT) return i;
  }
  return std::size(kCandidates) - 1;
}

int survey(const char* rules_path, const std::vector<const char*>& dirs) {
  const std::vector<Compiled> rules = compile_all(read_lines(rules_path));
  std::vector<Bytes> payloads;
  for (const char* d : dirs) {
    for (Bytes& b : read_dir(d)) payloads.push_back(std::move(b));
  }
  Matcher m;
  constexpr std::size_t kN = std::size(kCandidates);
  std::vector<std::size_t> match_over(kN), depth_over(kN);
  std::size_t worst_match = 0, worst_depth = 0;
  std::size_t worst_match_rule = 0, worst_depth_rule = 0;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (const Bytes& p : payloads) {
      const std::size_t lm = least_limit(m, rules[r], p, false);
      const std::size_t ld = least_limit(m, rules[r], p, true);
      if (lm > worst_match) worst_match = lm, worst_match_rule = r;
      if (ld > worst_depth) worst_depth = ld, worst_depth_rule = r;
      for (std::size_t i = 0; i < kN; ++i) {
        match_over[i] += lm > i;
        depth_over[i] += ld > i;
      }
    }
  }
  const auto bracket = [](std::size_t i) {
    return std::to_string(i == 0 ? 0 : kCandidates[i - 1]) + ", " + std::to_string(kCandidates[i]);
  };
  std::printf("%s: %zu rules x %zu payloads\n", rules_path, rules.size(), payloads.size());
  std::printf("  least match limit needed: in (%s] (rule %zu: %s)\n", bracket(worst_match).c_str(),
              worst_match_rule, rules.empty() ? "" : rules[worst_match_rule].pattern.c_str());
  std::printf("  least depth limit needed: in (%s] (rule %zu: %s)\n", bracket(worst_depth).c_str(),
              worst_depth_rule, rules.empty() ? "" : rules[worst_depth_rule].pattern.c_str());
  std::printf("  limit      pairs over (match)  pairs over (depth)\n");
  for (std::size_t i = 0; i + 1 < kN; ++i) {
    std::printf("  %-9" PRIu32 "  %-18zu  %zu\n", kCandidates[i], match_over[i], depth_over[i]);
  }
  return 0;
}

// The pattern's literal pieces: runs of plain characters and the bytes of
// \xHH escapes, which a crafted payload repeats.
std::vector<std::string> fragments_of(const std::string& p) {
  std::vector<std::string> out;
  std::string run;
  const auto flush = [&] {
    if (!run.empty()) out.push_back(run);
    run.clear();
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'x' && i + 3 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(p[i + 3]))) {
        run.push_back(static_cast<char>(std::stoi(p.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else if (e == 's') {
        run.push_back(' ');
        ++i;
      } else if (std::isalnum(static_cast<unsigned char>(e))) {
        flush();
        ++i;
      } else {
        run.push_back(e);
        ++i;
      }
    } else if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/_-:=&%<>\"' ,;@!~#", c)) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  out.push_back(" ");
  out.push_back("a");
  out.push_back("0");
  out.push_back("\r\n");
  return out;
}

std::int64_t time_match(Matcher& m, const Compiled& c, const Bytes& s, MatchLimits l, int reps) {
  std::int64_t best = INT64_MAX;
  for (int i = 0; i < reps; ++i) {
    const std::int64_t t0 = bench::now_ns();
    m.run(c, s, l.match, l.depth);
    best = std::min(best, bench::now_ns() - t0);
  }
  return best;
}

// A payload of `size` bytes that makes `c` slow under `limits`: random
// mutations of `seed` with the pattern's fragments, kept when slower.
Bytes craft(Matcher& m, const Compiled& c, const Bytes& seed, MatchLimits limits,
            std::int64_t budget_ns, std::mt19937_64& rng) {
  const std::vector<std::string> frags = fragments_of(c.pattern);
  Bytes best = seed;
  std::int64_t best_ns = time_match(m, c, best, limits, 2);
  const std::int64_t end = bench::now_ns() + budget_ns;
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  while (bench::now_ns() < end) {
    Bytes next = best;
    const std::size_t n = next.size();
    switch (pick(4)) {
      case 0: {  // a fragment written somewhere
        const std::string& f = frags[pick(frags.size())];
        const std::size_t at = pick(n);
        for (std::size_t i = 0; i < f.size() && at + i < n; ++i) next[at + i] = static_cast<std::uint8_t>(f[i]);
        break;
      }
      case 1: {  // a fragment repeated over a stretch
        const std::string& f = frags[pick(frags.size())];
        const std::size_t at = pick(n), len = 1 + pick(std::min<std::size_t>(n - at, 400));
        for (std::size_t i = 0; i < len; ++i) next[at + i] = static_cast<std::uint8_t>(f[i % f.size()]);
        break;
      }
      case 2: {  // a stretch copied elsewhere
        const std::size_t len = 1 + pick(200);
        if (len >= n) break;
        const std::size_t from = pick(n - len), to = pick(n - len);
        std::memmove(next.data() + to, best.data() + from, len);
        break;
      }
      default: {  // the whole payload made of one pattern's pieces
        if (pick(8) != 0) {
          next[pick(n)] = static_cast<std::uint8_t>(frags[pick(frags.size())][0]);
          break;
        }
        std::size_t at = 0;
        while (at < n) {
          const std::string& f = frags[pick(frags.size())];
          for (std::size_t i = 0; i < f.size() && at < n; ++i) next[at++] = static_cast<std::uint8_t>(f[i]);
        }
        break;
      }
    }
    const std::int64_t ns = time_match(m, c, next, limits, 1);
    if (ns > best_ns) {
      const std::int64_t again = time_match(m, c, next, limits, 2);
      if (again > best_ns) best = std::move(next), best_ns = again;
    }
  }
  return best;
}

struct Timing {
  double benign_ns = 0;
  double worst_ns = 0;
  std::size_t worst_rule = 0;
};

// The mean of `reps` checks of each payload; the worst payload's mean.
template <class Check>
std::pair<double, std::size_t> slowest(const std::vector<Bytes>& payloads, int reps,
                                       Check&& check, double* mean) {
  double worst = 0, total = 0;
  std::size_t which = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::int64_t best = INT64_MAX;
    for (int r = 0; r < reps; ++r) {
      const std::int64_t t0 = bench::now_ns();
      benchmark::DoNotOptimize(check(payloads[i]));
      best = std::min(best, bench::now_ns() - t0);
    }
    total += static_cast<double>(best);
    if (static_cast<double>(best) > worst) worst = static_cast<double>(best), which = i;
  }
  if (mean != nullptr) *mean = total / static_cast<double>(payloads.size());
  return {worst, which};
}

int bait(const char* rules_path, const char* benign_dir, double ms_per_rule) {
  const std::vector<std::string> patterns = read_lines(rules_path);
  const std::vector<Compiled> rules = compile_all(patterns);
  std::vector<Bytes> benign;
  for (Bytes& b : read_dir(benign_dir)) {
    if (b.size() == 1460) benign.push_back(std::move(b));
  }
  if (benign.empty()) return std::fprintf(stderr, "no 1460-byte payloads in %s\n", benign_dir), 2;
  Matcher m;
  std::mt19937_64 rng(20270101);
  // One crafted payload per rule that is not a plain literal, then the few
  // slowest under the default limits and under the built-in ones.
  struct Crafted {
    std::size_t rule;
    Bytes bytes;
    std::int64_t default_ns, limited_ns;
  };
  std::vector<Crafted> crafted;
  const MatchLimits unlimited{kUnlimited, kUnlimited, UINT32_MAX};
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (literal_form_of(rules[r].pattern) != LiteralForm::none) continue;
    // Two seeds: a benign payload, and the pattern's literals but the last
    // (which would often complete a match) over and over, the shape of
    // backtracking bait.
    const Bytes& benign_seed = benign[r % benign.size()];
    const std::vector<std::string> frags = fragments_of(rules[r].pattern);
    const std::size_t kept = frags.size() > 5 ? frags.size() - 5 : 1;  // 4 generic pieces last
    Bytes bait_seed(1460);
    for (std::size_t i = 0, k = 0; i < bait_seed.size(); ++k) {
      const std::string& f = frags[k % kept];
      for (std::size_t j = 0; j < f.size() && i < bait_seed.size(); ++j) {
        bait_seed[i++] = static_cast<std::uint8_t>(f[j]);
      }
    }
    const Bytes& seed = time_match(m, rules[r], bait_seed, kMatchLimits, 1) >
                                time_match(m, rules[r], benign_seed, kMatchLimits, 1)
                            ? bait_seed
                            : benign_seed;
    // Crafted against the default limits (the most a rule could cost before)
    // and against the built-in ones (what an attacker gets now).
    const auto budget = static_cast<std::int64_t>(ms_per_rule * 1e6 / 2);
    Bytes before = craft(m, rules[r], seed, unlimited, budget, rng);
    Bytes after = craft(m, rules[r], seed, kMatchLimits, budget, rng);
    crafted.push_back({r, before, time_match(m, rules[r], before, unlimited, 2),
                       time_match(m, rules[r], before, kMatchLimits, 2)});
    crafted.push_back({r, after, time_match(m, rules[r], after, unlimited, 2),
                       time_match(m, rules[r], after, kMatchLimits, 2)});
  }
  std::vector<Bytes> payloads;
  for (const Crafted& c : crafted) payloads.push_back(c.bytes);

  // The whole table, prefilter attached, per packet and in stream mode.
  std::string line;
  RuleTable table;
  RuleTable streams(true);
  for (const std::string& p : patterns) {
    const std::string t = test_support::token("i0", p);
    (void)table.add(t);
    (void)streams.add(t);
  }
  // One build at a time: a newer one would supersede the first.
  table.start_prefilter();
  table.wait_prefilter();
  streams.start_prefilter();
  streams.wait_prefilter();
  prepare_thread_match_data();
  const Bytes tail(100, 'x');
  const auto joined = [&](const Bytes& history) {
    Bytes j(history.end() - 1024, history.end());
    j.insert(j.end(), tail.begin(), tail.end());
    return j;
  };
  std::vector<Bytes> benign_joined, crafted_joined;
  for (const Bytes& b : benign) benign_joined.push_back(joined(b));
  for (const Bytes& b : payloads) crafted_joined.push_back(joined(b));
  const auto packet = [&](const Bytes& p) { return table.check(p, true); };
  const auto stream = [&](const Bytes& j) {
    return streams.check_across(j, 1024, 1, 1024, true);
  };
  std::printf("%s: %zu rules, %zu crafted payloads (%.0f ms search per rule)\n", rules_path,
              rules.size(), payloads.size(), ms_per_rule);
  std::printf("  %-8s %-7s %12s %12s %12s %10s  worst rule\n", "limits", "mode", "benign_us",
              "benign_max", "crafted_max", "ratio");
  for (const bool limited : {false, true}) {
    set_thread_match_limits(limited ? kMatchLimits : unlimited);
    for (const bool in_stream : {false, true}) {
      double mean = 0;
      const int reps = 3;
      const double benign_worst = in_stream ? slowest(benign_joined, reps, stream, &mean).first
                                            : slowest(benign, reps, packet, &mean).first;
      const auto [worst, which] = in_stream ? slowest(crafted_joined, 1, stream, nullptr)
                                            : slowest(payloads, 1, packet, nullptr);
      std::printf("  %-8s %-7s %12.1f %12.1f %12.1f %10.1f  %s\n", limited ? "built-in" : "default",
                  in_stream ? "stream" : "packet", mean / 1e3, benign_worst / 1e3, worst / 1e3,
                  worst / mean,
                  rules[crafted[which].rule].pattern.substr(0, 70).c_str());
    }
  }
  // The slowest crafted payloads under the built-in limits, for an end-to-end
  // run: written to NFQ_BAIT_OUT (a directory) when it is set.
  if (const char* out = std::getenv("NFQ_BAIT_OUT"); out != nullptr && *out != '\0') {
    set_thread_match_limits(kMatchLimits);
    std::vector<std::pair<double, std::size_t>> by_cost;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      std::int64_t best = INT64_MAX;
      for (int r = 0; r < 3; ++r) {
        const std::int64_t t0 = bench::now_ns();
        benchmark::DoNotOptimize(packet(payloads[i]));
        best = std::min(best, bench::now_ns() - t0);
      }
      by_cost.emplace_back(static_cast<double>(best), i);
    }
    std::sort(by_cost.rbegin(), by_cost.rend());
    for (std::size_t k = 0; k < std::min<std::size_t>(16, by_cost.size()); ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "/bait-%02zu.bin", k);
      std::ofstream f(std::string(out) + name, std::ios::binary);
      const Bytes& b = payloads[by_cost[k].second];
      f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      std::printf("  %s: %.1f us  %s\n", name + 1, by_cost[k].first / 1e3,
                  rules[crafted[by_cost[k].second].rule].pattern.substr(0, 60).c_str());
    }
  }
  // A flow: the crafted payload as one segment, then small benign segments,
  // each judged joined with the flow's last bytes (the bait among them).
  // With a few notes per flow the rules the prefilter names search only the
  // starts not yet ruled out; with none (as before them) every segment
  // searches every start of the history again.
  const auto per_segment_ns = [&](const Bytes& first, std::size_t noted_rules) {
    StreamJudge judge(StreamLimits{16, 16, noted_rules});
    std::uint32_t seq = 1000;
    const auto segment = [&](const Bytes& payload) {
      const Bytes b = packet_test::PacketBuilder()
                          .ipv4()
                          .tcp({.src_port = 40000, .seq = seq})
                          .payload(payload)
                          .build();
      seq += static_cast<std::uint32_t>(payload.size());
      packet::PacketView v = packet_test::make_view(b);
      return judge.judge(v, &streams, true, 0).decision;
    };
    if (segment(first) != Decision::accept) return -1.0;
    std::int64_t total = 0;
    constexpr int kSegments = 20;
    for (int i = 0; i < kSegments; ++i) {
      Bytes small(benign[static_cast<std::size_t>(i) % benign.size()].begin(),
                  benign[static_cast<std::size_t>(i) % benign.size()].begin() + 100);
      const Bytes b = packet_test::PacketBuilder()
                          .ipv4()
                          .tcp({.src_port = 40000, .seq = seq})
                          .payload(small)
                          .build();
      seq += 100;
      packet::PacketView v = packet_test::make_view(b);
      const std::int64_t t0 = bench::now_ns();
      const Decision d = judge.judge(v, &streams, true, 0).decision;
      total += bench::now_ns() - t0;
      if (d != Decision::accept) return -1.0;
    }
    return static_cast<double>(total) / kSegments;
  };
  set_thread_match_limits(kMatchLimits);
  for (const std::size_t noted : {std::size_t{1}, stream::kStreamNotedRules}) {
    double benign_mean = 0;
    for (const Bytes& b : benign) benign_mean += per_segment_ns(b, noted);
    benign_mean /= static_cast<double>(benign.size());
    double worst = 0;
    std::size_t which = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const double ns = per_segment_ns(payloads[i], noted);
      if (ns > worst) worst = ns, which = i;
    }
    std::printf("  flow of 100-byte segments after a crafted one (built-in limits), %s:\n"
                "    benign %.1f us per segment, worst %.1f us (x%.1f)  %s\n",
                noted == 1 ? "no notes (as before)" : "a few notes per flow",
                benign_mean / 1e3, worst / 1e3, worst / benign_mean,
                rules[crafted[which].rule].pattern.substr(0, 60).c_str());
  }
  // The slowest rules alone.
  std::sort(crafted.begin(), crafted.end(),
            [](const Crafted& a, const Crafted& b) { return a.default_ns > b.default_ns; });
  std::printf("  slowest crafted payloads, one rule alone (bare pcre2_match):\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(crafted.size(), 6); ++i) {
    std::printf("    default %9.1f us  built-in %7.1f us  %s\n",
                static_cast<double>(crafted[i].default_ns) / 1e3,
                static_cast<double>(crafted[i].limited_ns) / 1e3, rules[crafted[i].rule].pattern.substr(0, 70).c_str());
  }
  return 0;
}

// A rule line that keeps every rule of RULES but its last: check() on the
// payloads right after it (the database in force standing in), once its own
// database attached, and for the same set sent to a worker with no table in
// force (PCRE2 alone until its build is done), with the build's time.
int churn(const char* rules_path, const char* payload_dir) {
  const std::vector<std::string> patterns = read_lines(rules_path);
  const std::vector<Bytes> payloads = read_dir(payload_dir);
  const auto line = [&](bool edited) {
    auto t = std::make_unique<RuleTable>();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const bool last = i + 1 == patterns.size();
      (void)t->add(test_support::token("i0", edited && last ? "rule-edited" : patterns[i]));
    }
    return t;
  };
  prepare_thread_match_data();
  const auto mean_us = [&](const RuleTable& t) {
    double mean = 0;
    slowest(payloads, 2, [&](const Bytes& p) { return t.check(p, true); }, &mean);
    return mean / 1e3;
  };
  const auto built_in = [](RuleTable& t) {
    const std::int64_t t0 = bench::now_ns();
    t.start_prefilter();
    t.wait_prefilter();
    return static_cast<double>(bench::now_ns() - t0) / 1e6;
  };
  std::unique_ptr<RuleTable> in_force = line(false);
  const double first_ms = built_in(*in_force);
  const double steady = mean_us(*in_force);
  std::unique_ptr<RuleTable> next = line(true);
  next->inherit_prefilter(*in_force);
  next->start_prefilter();
  in_force.reset();
  const double right_after = mean_us(*next);
  next->wait_prefilter();
  const double attached = mean_us(*next);
  std::unique_ptr<RuleTable> fresh = line(true);
  const double alone = mean_us(*fresh);
  std::printf("%s: %zu rules, %zu payloads; check() mean per payload, us\n", rules_path,
              patterns.size(), payloads.size());
  std::printf("  in force, database attached      %10.1f\n", steady);
  std::printf("  one rule changed, right after    %10.1f  (%zu of %zu rules left to PCRE2)\n",
              right_after, next->inherited_unscanned(1).size(), patterns.size());
  std::printf("  one rule changed, own attached   %10.1f\n", attached);
  std::printf("  no database (a wholly new set)   %10.1f  until its build is done: %.0f ms\n",
              alone, first_ms);
  return 0;
}

// The legitimate payloads of a set (payload files, and the records of a
// gen-KIND.bin: <u32 rule><u32 length><bytes>): check() with the database
// attached and with none (a wholly new set), under the built-in limits and
// budget. How many a matching error decides (each one blocked though no rule
// blocks it, or blocked in the name of a rule that does not match), and the
// slowest.
int legit(const char* rules_path, const std::vector<const char*>& sources) {
  const std::vector<std::string> patterns = read_lines(rules_path);
  std::vector<Bytes> payloads;
  for (const char* src : sources) {
    const std::string name = src;
    if (name.ends_with(".bin")) {
      std::ifstream in(name, std::ios::binary);
      const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::size_t at = 0; at + 8 <= all.size();) {
        std::uint32_t len = 0;
        std::memcpy(&len, all.data() + at + 4, 4);
        at += 8;
        if (at + len > all.size()) break;
        payloads.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                              all.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
      }
    } else {
      for (Bytes& b : read_dir(src)) payloads.push_back(std::move(b));
    }
  }
  prepare_thread_match_data();
  for (const bool attached : {true, false}) {
    RuleTable table;
    for (const std::string& p : patterns) (void)table.add(test_support::token("i0", p));
    if (attached) {
      table.start_prefilter();
      table.wait_prefilter();
    }
    const std::uint64_t errors = thread_match_errors().count;
    std::int64_t worst = 0, total = 0;
    std::size_t blocked = 0;
    std::uint64_t seen = errors;
    std::size_t at = 0, slowest_at = 0;
    for (const Bytes& p : payloads) {
      const std::int64_t t0 = bench::now_ns();
      blocked += table.check(p, true) != nullptr;
      const std::int64_t ns = bench::now_ns() - t0;
      if (thread_match_errors().count != seen) {
        seen = thread_match_errors().count;
        std::printf("  payload %zu (%zu bytes): error %d in %s\n", at, p.size(),
                    thread_match_errors().code, thread_match_errors().rule->token.c_str());
      }
      if (attached && std::getenv("NFQ_LEGIT_COSTS") != nullptr && ns > 50'000) {
        std::span<const std::uint32_t> hits;
        (void)table.prefilter_database(1)->scan(p.data(), p.size(), hits);
        std::printf("  cost %.1f us, %zu bytes, %zu candidates\n", static_cast<double>(ns) / 1e3,
                    p.size(), hits.size());
      }
      if (ns > worst) slowest_at = at;
      ++at;
      worst = std::max(worst, ns);
      total += ns;
    }
    std::printf("%s, %s: %zu payloads, %zu blocked, %" PRIu64
                " decided by a matching error; mean %.1f us, slowest %.1f us (payload %zu)\n",
                rules_path, attached ? "database attached" : "no database", payloads.size(),
                blocked, thread_match_errors().count - errors,
                static_cast<double>(total) / 1e3 / static_cast<double>(payloads.size()),
                static_cast<double>(worst) / 1e3, slowest_at);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "survey") == 0) {
    return survey(argv[2], std::vector<const char*>(argv + 3, argv + argc));
  }
  if (argc >= 4 && std::strcmp(argv[1], "bait") == 0) {
    return bait(argv[2], argv[3], argc > 4 ? std::atof(argv[4]) : 20.0);
  }
  if (argc == 4 && std::strcmp(argv[1], "churn") == 0) return churn(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "legit") == 0) {
    return legit(argv[2], std::vector<const char*>(argv + 3, argv + argc));
  }
  std::fprintf(stderr,
               "usage: backtrack_bench survey RULES DIR...\n"
               "       backtrack_bench churn RULES PAYLOAD_DIR\n"
               "       backtrack_bench legit RULES DIR|GEN.bin...\n"
               "       backtrack_bench bait RULES BENIGN_DIR [MS_PER_RULE]\n");
  return 2;
}
