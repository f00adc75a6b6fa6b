// The queue thread's per-packet work without the kernel: decoding and the
// decision (judge) against an empty table, and the rebuild of a blocked TCP
// segment. Every measured packet is a
// fresh, undecoded view (PacketView decodes once and keeps the result); the
// views of a batch are made before its clock starts.
#include <array>
#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "netfilter/receive.h"
#include "packet_builder.h"
#include "verdict/tcp_rebuild.h"
#include "worker/queue_handler.h"

namespace {

using rules::RuleTable;

using packet_test::Bytes;
using packet_test::PacketBuilder;

constexpr std::size_t kBatch = 512;

Bytes random_payload(std::size_t n) {
  Bytes b(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint8_t& byte : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// A full-sized data segment as Linux sends it at MTU 1500: TCP with the
// timestamp option (NOP, NOP, TS), so 1448 payload bytes behind IPv4.
Bytes tcp_segment(bool ipv6) {
  const packet_test::Tcp tcp{.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}};
  PacketBuilder b;
  if (ipv6) {
    b.ipv6();
  } else {
    b.ipv4();
  }
  const std::size_t headers = (ipv6 ? 40 : 20) + 32;
  return b.tcp(tcp).payload(random_payload(1500 - headers)).build();
}

std::vector<packet::PacketView> fresh_views(const Bytes& bytes) {
  std::vector<packet::PacketView> views;
  views.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) views.push_back(packet_test::make_view(bytes));
  return views;
}

// (a) Decode down to the transport payload and decide, empty table: the
// handler's work for a packet that passes, short of the verdict call.
void BM_judge_empty_table(benchmark::State& state) {
  const Bytes bytes = tcp_segment(state.range(0) != 0);
  const RuleTable table;
  std::vector<packet::PacketView> views;
  int accepted = 0;
  bench::run_batches(
      state, kBatch, [&] { views = fresh_views(bytes); },
      [&] {
        for (packet::PacketView& v : views) {
          accepted += verdict::judge(v, &table, true).decision == verdict::Decision::accept;
        }
      });
  if (accepted != state.iterations() * static_cast<std::int64_t>(kBatch))
    state.SkipWithError("not accepted");
}
BENCHMARK(BM_judge_empty_table)->ArgName("ipv6")->Arg(0)->Arg(1)->UseManualTime();

// (c) The rebuild of a blocked segment (payload removed, FIN+ACK, lengths and
// checksums recomputed, written out). The views are decoded before the clock
// starts, as judge() has decoded them by the time a rebuild is asked for.
void BM_rebuild_blocked_tcp(benchmark::State& state) {
  const Bytes bytes = tcp_segment(state.range(0) != 0);
  std::vector<packet::PacketView> views;
  std::array<std::uint8_t, 65536> out;
  int rebuilt = 0;
  bench::run_batches(
      state, kBatch,
      [&] {
        views = fresh_views(bytes);
        for (packet::PacketView& v : views) benchmark::DoNotOptimize(v.raw_payload_layer());
      },
      [&] {
        for (packet::PacketView& v : views) {
          const auto r = verdict::rebuild_blocked_tcp_bytes(v, out);
          rebuilt += r.has_value();
          benchmark::DoNotOptimize(out.data());
        }
      });
  if (rebuilt != state.iterations() * static_cast<std::int64_t>(kBatch)) {
    state.SkipWithError("no rebuild");
  }
}
BENCHMARK(BM_rebuild_blocked_tcp)->ArgName("ipv6")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace
