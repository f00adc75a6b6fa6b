// The handler's per-segment cost in stream mode beside per-packet mode: the
// same in-order TCP segments (text payloads, 64 flows taking turns) judged
// with 0, 1 or 50 never-matching incoming blacklist rules of the end-to-end
// harness, literal or regex. Per-packet mode is judge(); stream mode is
// StreamJudge::judge(), which judges the payload alone and then joined with
// the flow's last bytes. The views of a batch are made before its clock
// starts; their sequence numbers continue from batch to batch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "packet_builder.h"
#include "stream/stream_judge.h"
#include "test_support.h"
#include "worker/queue_handler.h"

namespace {

using rules::prepare_thread_match_data;
using rules::RuleTable;

using packet_test::Bytes;
using packet_test::PacketBuilder;

constexpr std::size_t kBatch = 512;
constexpr std::uint16_t kFlows = 64;

std::vector<std::string> load_rules(const std::string& name) {
  const char* env = std::getenv("NFQ_BENCH_RULES");
  const std::string dir = env != nullptr && *env != '\0' ? env : NFQ_BENCH_RULES_DIR;
  std::vector<std::string> out;
  std::ifstream in(dir + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// HTTP-like text that none of the harness's rules matches.
Bytes text_payload(std::size_t n, std::uint32_t salt) {
  static const std::string kLines =
      "GET /api/v2/items?page=17&sort=name HTTP/1.1\r\nHost: shop.example.test\r\n"
      "Accept: text/html,application/xhtml+xml\r\nCookie: sid=4f2a91c0; theme=dark\r\n"
      "{\"id\": 42, \"name\": \"widget\", \"tags\": [\"blue\", \"small\"], \"price\": 12.5}\r\n";
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(kLines[(i + salt) % kLines.size()]);
  return b;
}

// Args: stream (0/1), rules (0, 1, 50), regex (0 literal / 1 regex), payload bytes.
void BM_segment(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  const auto rules = static_cast<std::size_t>(state.range(1));
  const bool regex = state.range(2) != 0;
  const auto payload_bytes = static_cast<std::size_t>(state.range(3));
  const std::vector<std::string> patterns = load_rules(regex ? "regex.txt" : "literal.txt");
  if (patterns.size() < rules) {
    state.SkipWithError("no rule files (NFQ_BENCH_RULES)");
    return;
  }
  RuleTable table(stream);
  // An outgoing rule keeps a table with no incoming rule from skipping the
  // flows altogether, as a table with rules for the other direction would.
  bool refused = false;
  if (rules == 0) {
    refused |= !table.add(test_support::token("o0", patterns.empty() ? "x" : patterns[0]));
  }
  for (std::size_t r = 0; r < rules; ++r) {
    refused |= !table.add(test_support::token("i0", patterns[r]));
  }
  if (refused) {
    state.SkipWithError("a rule was refused");
    return;
  }
  prepare_thread_match_data();

  stream::StreamJudge judge;
  std::vector<std::uint32_t> seq(kFlows, 1000);
  std::vector<Bytes> payloads;
  for (std::uint32_t k = 0; k < 8; ++k) payloads.push_back(text_payload(payload_bytes, k * 37));
  std::vector<packet::PacketView> views;
  views.reserve(kBatch);
  std::size_t turn = 0;
  std::int64_t accepted = 0;
  bench::run_batches(
      state, kBatch,
      [&] {
        views.clear();
        for (std::size_t i = 0; i < kBatch; ++i, ++turn) {
          const auto flow = static_cast<std::uint16_t>(turn % kFlows);
          const Bytes b = PacketBuilder()
                              .ipv4()
                              .tcp({.src_port = static_cast<std::uint16_t>(40000 + flow),
                                    .seq = seq[flow],
                                    .options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}})
                              .payload(payloads[turn % payloads.size()])
                              .build();
          seq[flow] += static_cast<std::uint32_t>(payload_bytes);
          views.push_back(packet_test::make_view(b));
        }
      },
      [&] {
        const std::int64_t now = bench::now_ns();
        for (packet::PacketView& v : views) {
          const verdict::Decision d =
              (stream ? judge.judge(v, &table, true, now) : verdict::judge(v, &table, true))
                  .decision;
          accepted += d == verdict::Decision::accept;
        }
      });
  if (accepted != state.iterations() * static_cast<std::int64_t>(kBatch)) {
    state.SkipWithError("a segment did not pass");
  }
}

void segment_args(benchmark::internal::Benchmark* b) {
  for (const int bytes : {100, 1448}) {
    for (const int rules : {0, 1, 50}) {
      for (const int regex : {0, 1}) {
        if (rules == 0 && regex == 1) continue;
        for (const int stream : {0, 1}) b->Args({stream, rules, regex, bytes});
      }
    }
  }
}
BENCHMARK(BM_segment)
    ->ArgNames({"stream", "rules", "regex", "bytes"})
    ->Apply(segment_args)
    ->UseManualTime();

}  // namespace
