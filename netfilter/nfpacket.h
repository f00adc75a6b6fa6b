// nfpacket.h
// NFPacket: one queued packet while its queue thread judges it, and the two
// verdict calls (through its queue's VerdictBatch when it has one). Its bytes
// are borrowed from the queue thread's receive buffer and valid only until the
// next read; only that thread touches it.
#pragma once

#include <cstdint>
#include <span>

#include "packet/packet_view.h"

struct nfq_q_handle;

namespace netfilter {

class VerdictBatch;

// The verdicts a queue thread gives, valued as the kernel's codes
// (NF_DROP and NF_ACCEPT of <linux/netfilter.h>).
enum class Verdict : std::uint32_t { drop = 0, accept = 1 };

struct NFPacket {
  packet::PacketView view;  // borrows the packet's bytes in the receive buffer
  nfq_q_handle* qh;         // borrowed from the queue it arrived on
  std::uint32_t id;         // host order
  // The queue's verdicts, borrowed; without one each verdict is sent at once.
  VerdictBatch* verdicts = nullptr;
  // The packet's length in the kernel when the copy range cut it short (an
  // offload super-packet longer than the copy), else 0: only a prefix of the
  // packet is in view.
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

  // An accept through `verdicts` may wait for the end of the read it came in.
  void set_verdict(Verdict v) const noexcept;
  // `packet` is the complete new packet from its IP header on, never empty.
  // One longer than 65531 bytes cannot be carried and gets Verdict::drop
  // instead.
  void set_verdict_with_packet(Verdict v, std::span<const std::uint8_t> packet) const noexcept;
};

// The verdict messages of one queue: each call is one message on the queue's
// socket. `packet`, when not empty, is at most 65531 bytes.
bool send_verdict(nfq_q_handle* qh, std::uint32_t id, Verdict v,
                  std::span<const std::uint8_t> packet) noexcept;
bool send_verdict_up_to(nfq_q_handle* qh, std::uint32_t last_id, Verdict v) noexcept;

}  // namespace netfilter
