// The hand-off: the receive thread's offer (try_send_for with the worker's
// bound) to a handler thread that
// waits in common::select on its packet channel and its table channel, as
// handle_packets does. Measured per offer from just before try_send to the
// handler running again after select; median, p99 and p99.9 are counters.
// The gap is the pause between one packet's arrival at the handler and the
// next offer: 0 offers as soon as the handler can be reached again (a busy
// queue), longer gaps let the handler park first (the usual case).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/nfqueue/handler.h"
#include "backend/nfqueue/startup.h"
#include "bench_util.h"
#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"
#include "netfilter/receive.h"

namespace {

netfilter::NFPacket small_packet(std::mutex& mu) {
  auto bytes = std::make_unique<std::uint8_t[]>(40);
  bytes[0] = 0x45;
  return {packet::PacketView(std::move(bytes), 40, packet::FirstLayer::ipv4), nullptr, 1, &mu};
}

void BM_handoff(benchmark::State& state) {
  // As the worker with one queue per direction sets it on this machine.
  common::set_spin_before_park(nfqueue::handoff_spin_for(1, nfqueue::available_cpus()));
  const auto gap = std::chrono::microseconds(state.range(0));
  const auto samples = static_cast<std::size_t>(state.range(1));
  common::Chan<netfilter::NFPacket> packets;
  nfqueue::TableChan tables;
  std::mutex verdict_mu;
  std::atomic<std::int64_t> offered_at{0};
  std::atomic<std::size_t> taken{0};
  std::vector<std::int64_t> wake_ns(samples);

  std::thread handler([&] {
    std::optional<netfilter::NFPacket> packet;
    std::optional<const regex_filters*> table;
    for (;;) {
      const int ready = common::select(packets, packet, tables, table);
      const std::int64_t now = bench::now_ns();
      if (ready == 1) {
        if (!table) return;
        continue;
      }
      if (!packet) return;
      const std::size_t i = taken.load(std::memory_order_relaxed);
      if (i < wake_ns.size()) wake_ns[i] = now - offered_at.load(std::memory_order_relaxed);
      packet.reset();
      taken.store(i + 1, std::memory_order_release);
    }
  });

  std::size_t refused = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < samples; ++i) {
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      netfilter::NFPacket p = small_packet(verdict_mu);
      for (;;) {
        offered_at.store(bench::now_ns(), std::memory_order_relaxed);
        if (packets.try_send_for(p, netfilter::handoff_wait_bound)) break;
        ++refused;  // the handler did not come back within the bound
      }
      // The next stamp may be written only after the handler read this one.
      while (taken.load(std::memory_order_acquire) != i + 1) {
      }
    }
  }
  packets.close();
  tables.close();
  handler.join();

  std::int64_t total = 0;
  for (const std::int64_t ns : wake_ns) total += ns;
  state.counters["mean_ns"] = static_cast<double>(total) / static_cast<double>(samples);
  state.counters["p50_ns"] = bench::quantile(wake_ns, 0.5);
  state.counters["p99_ns"] = bench::quantile(wake_ns, 0.99);
  state.counters["p999_ns"] = bench::quantile(wake_ns, 0.999);
  state.counters["refused_per_offer"] = static_cast<double>(refused) / static_cast<double>(samples);
}
BENCHMARK(BM_handoff)
    ->ArgNames({"gap_us", "samples"})
    ->Args({0, 20000})
    ->Args({10, 5000})
    ->Args({100, 3000})
    ->Args({1000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What counting costs the handler per packet: two counts (judged, and the
// verdict's), each a load and a store of its own cache line.
void BM_count_per_packet(benchmark::State& state) {
  netfilter::QueueCounters counters;
  for (auto _ : state) {
    counters.handler.judged.add();
    counters.handler.accepted.add();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(netfilter::figures_of(counters));
}
BENCHMARK(BM_count_per_packet);

}  // namespace
