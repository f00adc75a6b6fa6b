// nfqueue.h
// NFQueue: one bound netfilter queue. It owns its library handle, its queue
// handle (and with them the netlink socket), its packet channel, its verdict
// mutex and its receive thread. NewNFQueue, Close and the destructor are called
// by the one thread that owns the queue; any one handler thread may take
// packets from GetPackets().
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/chan.h"
#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"

struct nfq_handle;
struct nfq_q_handle;

namespace netfilter {

class NFQueue {
 public:
  NFQueue(const NFQueue&) = delete;
  NFQueue& operator=(const NFQueue&) = delete;
  // Closes the queue unless Close() did so already.
  ~NFQueue();

  common::Chan<NFPacket>& GetPackets() noexcept { return packets; }
  std::uint32_t Idx() const noexcept { return idx; }  // registry key and callback data
  nfq_q_handle* Qh() const noexcept { return qh; }
  // The receive thread writes its group, the handler of this queue the other.
  QueueCounters& Counters() noexcept { return counters; }
  std::uint16_t Number() const noexcept { return number; }

  // Stops and joins the receive thread (without its termination line), then
  // destroys the queue handle, closes the library handle and, in one
  // write-locked hold, closes the packet channel and removes the registry
  // entry. No handler may still hold a packet of this queue. Idempotent.
  void Close() noexcept;

 private:
  friend std::expected<std::unique_ptr<NFQueue>, std::string> NewNFQueue(
      std::uint16_t queueId, std::uint32_t maxPacketsInQueue, std::uint32_t packetSize);

  NFQueue() = default;
  void run() noexcept;

  nfq_handle* h = nullptr;
  nfq_q_handle* qh = nullptr;
  std::int32_t fd = -1;  // belongs to h
  common::Chan<NFPacket> packets;
  std::uint32_t idx = 0;

  std::mutex verdict_mu;
  QueueCounters counters;
  std::uint16_t number = 0;
  bool registered = false;
  std::atomic<bool> stopping{false};
  int wake_fd = -1;  // eventfd: Close wakes the receive loop through it
  std::thread receiver;
};

// Opens, binds and starts one queue. Error texts end in a line feed.
std::expected<std::unique_ptr<NFQueue>, std::string> NewNFQueue(std::uint16_t queueId,
                                                                std::uint32_t maxPacketsInQueue,
                                                                std::uint32_t packetSize);

// nfq_create_queue with nf_callback and `idx`, zero-extended, as callback data.
nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, std::uint32_t idx);

}  // namespace netfilter
