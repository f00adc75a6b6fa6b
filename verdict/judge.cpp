#include "verdict/judge.h"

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

}  // namespace nfqueue
