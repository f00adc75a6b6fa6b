// nfqueue.h
// NFQueue: one bound netfilter queue and the queue thread that serves it. It
// owns its library handle, its queue handle (and with them the netlink
// socket), its wake-up eventfd, its counters, its verdict batch and its thread. open_queue, Start,
// Close and the destructor are called by the one thread that owns the queue;
// Wake and reads of the counters by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"
#include "netfilter/receive.h"
#include "netfilter/verdict_batch.h"

struct nfq_handle;
struct nfq_q_handle;

namespace netfilter {

class NFQueue {
 public:
  NFQueue(const NFQueue&) = delete;
  NFQueue& operator=(const NFQueue&) = delete;
  // Closes the queue unless Close() did so already.
  ~NFQueue();

  // Starts the queue thread: it reads the queue's messages and gives each
  // packet to `handler` (borrowed; it must outlive the thread), and calls
  // handler.on_wake() after each Wake(). Packets queued before this wait in the
  // kernel. Once per queue. A read error other than Close's ends the process
  // with status 1, naming the queue and the errno.
  // The thread is named "queue <number>" (ps -L, /proc/<pid>/task/*/comm).
  std::expected<void, std::string> start(PacketHandler& handler);

  // Keeps the queue thread on `cpu` from now on. After Start. Error texts end
  // in a line feed.
  std::expected<void, std::string> pin_to_cpu(int cpu);

  // Makes the queue thread call its handler's on_wake() soon: at once when it
  // waits for a message, after the packet in hand when it judges one.
  void wake() noexcept;

  nfq_q_handle* queue_handle() const noexcept { return qh_; }
  // Written by the queue thread only.
  QueueCounters& counters() noexcept { return counters_; }
  std::uint16_t number() const noexcept { return number_; }

  // Stops and joins the queue thread (without a termination line), then
  // destroys the queue handle and closes the library handle; messages still
  // in the socket then get Verdict::drop. Idempotent.
  void close() noexcept;

 private:
  friend std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(
      std::uint16_t queue_id, std::uint32_t max_packets_in_queue, std::uint32_t packet_size,
      std::uint32_t socket_buffer_bytes);

  NFQueue() = default;
  void run() noexcept;

  nfq_handle* h_ = nullptr;
  nfq_q_handle* qh_ = nullptr;
  std::int32_t fd_ = -1;  // belongs to h
  QueueCounters counters_;
  // The queue's verdict messages; the sink's handle is set once bound.
  QueueVerdictSink verdict_sink_;
  VerdictBatch verdicts_{verdict_sink_};
  // The callback data: read by the queue thread, set before it starts and
  // cleared after it is joined.
  QueueContext context_{nullptr, &counters_, &verdicts_};
  std::uint16_t number_ = 0;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // eventfd: Wake and Close make the loop's poll return
  std::thread thread_;
};

// Opens and binds one queue: at most `maxPacketsInQueue` packets wait in the
// kernel, each copied up to `packetSize` bytes, and the socket may hold
// `socketBufferBytes` of messages (SO_RCVBUFFORCE; the kernel doubles it for
// its bookkeeping). The queue thread starts with Start. Error texts end in a
// line feed.
std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(std::uint16_t queue_id,
                                                                std::uint32_t max_packets_in_queue,
                                                                std::uint32_t packet_size,
                                                                std::uint32_t socket_buffer_bytes);

}  // namespace netfilter
