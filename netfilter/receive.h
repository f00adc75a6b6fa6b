// receive.h
// The receive path of a queue: the loop that reads the queue's socket, the
// library callback and the per-packet dispatch. All of it runs on the queue's
// receive thread (nf_callback also runs inside nfq_destroy_queue on the thread
// that closes the queue, for messages the kernel sent just before).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "netfilter/nfpacket.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace netfilter {

// The payload attribute carries at most 64 KiB; the other attributes of a
// packet message (header, marks, devices, hardware address, time stamp) a few
// hundred bytes. A shorter buffer would truncate a large message, and its
// packet would never get a verdict.
inline constexpr std::size_t receive_buffer_bytes = 65536 + 4096;

// How long the receive thread waits for a busy handler before it drops the
// packet. After each verdict a handler is away tens of microseconds (its
// wake-up, the verdict call that delivers the packet in the kernel); packets
// that arrive meanwhile wait here, or in the kernel's queue behind this one,
// instead of being lost. A handler busy for longer (a slow pattern, a stuck
// standard output) costs dropped packets, at most this long each.
inline constexpr std::chrono::microseconds handoff_wait_bound{1000};

// Reads until a read returns 0 or fails and returns errno as it then stands.
std::int32_t Run(nfq_handle* h, std::int32_t fd) noexcept;

// What lets a queue's Close stop its receive loop: `flag`, looked at between
// reads, and `wake_fd`, an eventfd that Close makes readable. The loop reads
// without waiting and, only when no message is there, waits in poll for the
// socket or the eventfd: a read that finds a message costs one recv, and an
// idle queue wakes nobody.
struct loop_stop {
  const std::atomic<bool>* flag;
  int wake_fd;
};

// Run, stoppable. Returns with `stopped` set when the stop signal ended it.
std::int32_t receive_loop(nfq_handle* h, std::int32_t fd, loop_stop stop, bool& stopped) noexcept;

int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* cb_func) noexcept;

// `full_length`: the packet's length in the kernel when the copy is shorter
// (the message's captured-length attribute), else 0. `skb_info`: the
// message's NFQA_SKB_* flags (nfq_get_skbinfo).
void go_callback(std::uint32_t packetId, const std::uint8_t* data, std::int32_t length,
                 std::uint32_t idx, nfq_q_handle* qh, std::uint32_t full_length = 0,
                 std::uint32_t skb_info = 0) noexcept;

// The message's captured-length attribute, 0 when it has none.
std::uint32_t captured_length(const nfgenmsg* nfmsg) noexcept;

// The copy of go_callback: one allocation, one copy, decoding from IPv4 when
// the first byte's high nibble is 4 and from IPv6 otherwise. Empty when the
// allocation fails. `size` must be at least 1.
std::optional<NFPacket> copy_packet(std::uint32_t id, const std::uint8_t* data, std::size_t size,
                                    nfq_q_handle* qh, std::mutex* verdict_mu) noexcept;

}  // namespace netfilter
