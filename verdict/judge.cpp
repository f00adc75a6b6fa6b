#include "verdict/judge.h"

namespace verdict {

using rules::Rule;
using rules::RuleTable;

Judgement judge(packet::PacketView& p, const RuleTable* table, bool is_input) {
  const packet::Layer* transport = p.transport_layer();
  if (transport == nullptr) {
    // Nothing to judge: pass what is well formed (ICMP, fragments, ESP, ...),
    // drop what is broken below the transport header.
    return p.decode_end() == packet::DecodeEnd::malformed ? Judgement::malformed()
                                                          : Judgement::passed();
  }
  const packet::BytesView payload = p.transport_payload();
  if (payload.empty() || table == nullptr) return Judgement::passed();
  const Rule* rule = table->check(payload, is_input);
  if (rule == nullptr) return Judgement::passed();
  return Judgement::blocked(*rule, p.transport_kind() == packet::TransportKind::tcp);
}

}  // namespace verdict
