// tcp_rebuild.h
// The rebuild of a blocked TCP segment: its data removed, FIN and ACK set,
// SYN, RST and URG cleared (the urgent pointer zeroed), and the packet
// written back with fresh lengths and
// checksums, so that the receiver sees the stream end where the blocked data
// would have begun (verdict.h gives it to the kernel). Runs on the queue
// thread that holds the packet.
#pragma once

#include <cstdint>
#include <expected>

#include "packet/packet_view.h"

namespace verdict {

// Changes `p` in place and serialises it into the end of `out`.
std::expected<packet::BytesView, packet::SerializeError> rebuild_blocked_tcp_bytes(
    packet::PacketView& p, packet::MutableBytes out) noexcept;

}  // namespace verdict
