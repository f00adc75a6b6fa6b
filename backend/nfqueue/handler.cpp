#include "backend/nfqueue/handler.h"

#include <optional>

#include "backend/nfqueue/tcp_rebuild.h"

namespace nfqueue {

Decision judge(packet::PacketView& p, const regex_filters* table, bool is_input) {
  const packet::Layer* transport = p.transport_layer();
  if (transport == nullptr) {
    // Nothing to judge: pass what is well formed (ICMP, fragments, ESP, ...),
    // drop what is broken below the transport header.
    return p.decode_end() == packet::DecodeEnd::malformed ? Decision::drop : Decision::accept;
  }
  const packet::bytes_view payload = p.transport_payload();
  if (payload.empty() || table == nullptr || table->check(payload, is_input)) {
    return Decision::accept;
  }
  return p.transport_kind() == packet::TransportKind::tcp ? Decision::rebuild : Decision::drop;
}

void handle_packets(common::Chan<netfilter::NFPacket>& packets, TableChan& filter_table_channel,
                    bool is_input) {
  prepare_thread_match_data();
  const regex_filters* filter_table = nullptr;
  std::optional<netfilter::NFPacket> packet;
  std::optional<const regex_filters*> table;
  for (;;) {
    const int ready = common::select(packets, packet, filter_table_channel, table);
    if (ready == 1) {
      if (!table) return;  // the main thread is gone
      filter_table = *table;
      continue;
    }
    if (!packet) return;  // queue closed
    netfilter::NFPacket& p = *packet;
    switch (judge(p.Packet, filter_table, is_input)) {
      case Decision::accept:
        p.SetVerdict(netfilter::NF_ACCEPT);
        break;
      case Decision::drop:
        p.SetVerdict(netfilter::NF_DROP);
        break;
      case Decision::rebuild:
        rebuild_blocked_tcp(p, *p.Packet.transport_layer());
        break;
    }
    // The packet's bytes are released here, before the next wait.
    packet.reset();
  }
}

}  // namespace nfqueue
