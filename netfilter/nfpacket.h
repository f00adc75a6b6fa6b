// nfpacket.h
// NFPacket: one queued packet while its queue thread judges it, and the two
// verdict calls. Its bytes are borrowed from the queue thread's receive buffer
// and valid only until the packet has its verdict; only that thread touches it.
#pragma once

#include <cstdint>
#include <span>

#include "packet/packet_view.h"

// <linux/netfilter.h> spells the verdicts as macros; these names replace them.
#ifdef NF_DROP
#undef NF_DROP
#undef NF_ACCEPT
#undef NF_STOLEN
#undef NF_QUEUE
#undef NF_REPEAT
#undef NF_STOP
#endif

struct nfq_q_handle;

namespace netfilter {

// The kernel's netfilter verdict code.
using Verdict = std::uint32_t;

inline constexpr Verdict NF_DROP = 0;
inline constexpr Verdict NF_ACCEPT = 1;
inline constexpr Verdict NF_STOLEN = 2;
inline constexpr Verdict NF_QUEUE = 3;
inline constexpr Verdict NF_REPEAT = 4;
inline constexpr Verdict NF_STOP = 5;

struct NFPacket {
  packet::PacketView Packet;  // borrows the packet's bytes in the receive buffer
  nfq_q_handle* qh;           // borrowed from the queue it arrived on
  std::uint32_t id;           // host order
  // The packet's length in the kernel when the copy range cut it short (an
  // offload super-packet longer than the copy), else 0: only a prefix of the
  // packet is in Packet.
  std::uint32_t truncated_from = 0;
  // NFQA_SKB_CSUMNOTREADY: the kernel has not filled in the transport checksum
  // yet (a packet the device or the stack is still to checksum); its field
  // holds only the pseudo-header's sum, and bytes given back with a verdict
  // need a checksum computed over the whole segment.
  bool checksum_not_ready = false;
  // NFQA_SKB_CSUM_NOTVERIFIED: nobody (device or stack) has verified the
  // transport checksum yet; the receiving stack will, and drops the packet if
  // it is wrong.
  bool checksum_not_verified = false;
  // NFQA_SKB_GSO: an offload super-packet, to be segmented after the verdict.
  bool gso = false;

  void SetVerdict(Verdict v) const noexcept;
  // `packet` is the complete new packet from its IP header on, never empty.
  // One longer than 65531 bytes cannot be carried and gets NF_DROP instead.
  void SetVerdictWithPacket(Verdict v, std::span<const std::uint8_t> packet) const noexcept;
};

}  // namespace netfilter
