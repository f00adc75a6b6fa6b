// tcp_rebuild.h
// The rebuild of a blocked TCP segment: its data removed, FIN and ACK set,
// SYN and RST cleared, and the packet written back with fresh lengths and
// checksums, so that the receiver sees the stream end where the blocked data
// would have begun. Runs on the queue thread that holds the packet.
#pragma once

#include <cstdint>
#include <expected>

#include "netfilter/nfqueue.h"
#include "packet/packet_view.h"

namespace verdict {

// Changes `p` in place and serialises it into the end of `out`.
std::expected<packet::BytesView, packet::SerializeError> rebuild_blocked_tcp_bytes(
    packet::PacketView& p, packet::MutableBytes out) noexcept;

// Gives the packet its one verdict with its layers written back as changed in
// place: accept with the new bytes (true), or drop when a layer has no wire
// form (false). One buffer per queue thread serves every call.
bool accept_written_back(netfilter::NFPacket& p);

// Gives the packet, whose decoded transport layer is TCP, its one verdict:
// accept with the rebuilt bytes (true), or drop when a layer has no wire form
// (false). The TCP layer is found through p.view itself.
bool rebuild_blocked_tcp(netfilter::NFPacket& p);

}  // namespace verdict
