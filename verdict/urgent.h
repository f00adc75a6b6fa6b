// urgent.h
// Urgent data taken out of the judged stream: a receiver with standard urgent
// semantics removes the byte under the urgent pointer (perhaps of a later
// segment), so the application would read bytes in an order the rules never
// saw. A segment that passes leaves with URG and the urgent pointer cleared.
// Runs on the queue thread that holds the packet; nothing is shared.
#pragma once

#include <cstdint>

#include "packet/packet_view.h"

namespace verdict {

// For a TCP segment with URG set: clears URG and the urgent pointer in place
// and updates the TCP checksum. A complete checksum is updated incrementally
// (RFC 1624); one the kernel has not filled in yet (`checksum_not_ready`) is
// computed over the whole segment. Returns whether the bytes changed; any
// other packet is left alone.
bool clear_urgent(packet::PacketView& p, bool checksum_not_ready) noexcept;

// Clears URG and the urgent pointer in the TCP header `th` (empty: nothing),
// leaving its checksum as it is: for a segment that is then serialized
// afresh, which computes the checksums anew.
void strip_urgent(packet::MutableBytes th) noexcept;

}  // namespace verdict
