// receive.h
// The receive path of a queue thread: the loop that reads the socket its
// queues share (one or two: a flow's incoming and outgoing queue), the
// library callback, and the packet it hands to its queue's PacketHandler. All
// of it runs on the queue thread (nf_callback also runs inside
// nfq_destroy_queue on the thread that closes a queue, after the queue thread
// has been joined, for messages the kernel sent just before).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"
#include "netfilter/verdict_batch.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace netfilter {

// The payload attribute carries at most 64 KiB; the other attributes of a
// packet message (header, marks, devices, hardware address, time stamp) a few
// hundred bytes. A shorter buffer would truncate a large message, and its
// packet would never get a verdict.
inline constexpr std::size_t kReceiveBufferBytes = 65536 + 4096;
// Messages taken from the socket in one read when the kernel has that many
// waiting, each into a buffer of its own. Their plain accepts go out together
// once the read's packets are judged (or sooner, when judging them takes more
// than 50 us). Only what a message fills is touched, so the buffers cost
// memory only as far as packets are that large.
inline constexpr std::size_t kMessagesPerRead = 16;

// What a queue thread does with one queue's packets. Every call comes from the
// queue thread, one at a time.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // Once, before the first read. `socket_fd`: the queue thread's socket,
  // readable while packets wait for the thread.
  virtual void on_start(int socket_fd) noexcept { (void)socket_fd; }
  // After each NFQueue::wake() of its queue thread, between packets.
  virtual void on_wake() noexcept {}
  // Gives `p` its one verdict. Its bytes live in the receive buffer and are
  // gone once this returns.
  virtual void handle(NFPacket& p) noexcept = 0;
  // A log line about the queue itself (rare); it must not wait for the
  // reader of standard error.
  virtual void note(std::string_view message) noexcept { (void)message; }
};

// A queue's callback data. Without a handler (not started, or closing) every
// packet gets Verdict::drop. With `verdicts`, packets give their verdicts
// through it (borrowed, like the rest).
struct QueueContext {
  PacketHandler* handler;
  QueueCounters* counters;
  VerdictBatch* verdicts;
};

// What stops a receive loop: `flag`, looked at between reads, and `wake_fd`,
// an eventfd whose every signal also calls on_wake() of each queue's handler.
// The loop reads without waiting (up to kMessagesPerRead messages in one
// recvmmsg) and, only when no message is there, waits in poll for the socket
// or the eventfd: a read that finds messages costs one system call, and an
// idle queue wakes nobody.
struct LoopControl {
  const std::atomic<bool>* flag;
  int wake_fd;
};

// Reads and handles messages until the stop flag is set (returns 0, `stopped`
// set) or a read fails other than for want of a message (returns its errno; a
// read of 0 bytes returns EPIPE). Fails with ENOMEM when it has no buffer.
// `queues` (may be empty) are the queues bound on the socket, whose messages
// come in the order the kernel queued them, whichever queue each is for:
// their waiting accepts go out after each read's messages are handled, so a
// packet never waits for more traffic, and before the loop returns. A read
// that held a packet the library did not hand over (a cut message) stops the
// batching of every queue of the socket, as it cannot tell whose it was.
std::int32_t receive_loop(nfq_handle* h, std::int32_t fd, LoopControl control,
                          std::span<QueueContext* const> queues, bool& stopped) noexcept;

// The library's callback; `data` is the queue's QueueContext.
int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) noexcept;

// One message's packet to the queue's handler, in place. `full_length`: the
// packet's length in the kernel when the copy is shorter (the message's
// captured-length attribute), else 0. `skb_info`: the message's NFQA_SKB_*
// flags (nfq_get_skbinfo).
void deliver(QueueContext& queue, nfq_q_handle* qh, std::uint32_t packet_id, std::uint8_t* data,
             std::int32_t length, std::uint32_t full_length, std::uint32_t skb_info) noexcept;

// The message's captured-length attribute, 0 when it has none.
std::uint32_t captured_length(const nfgenmsg* nfmsg) noexcept;

}  // namespace netfilter
