// registry.h
// The process-wide registry that maps a queue's key (its callback data) to its
// packet channel. Written by the thread that creates and closes queues, read by
// every receive thread for each packet; all access goes through theTabeLock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/chan.h"
#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"

namespace netfilter {

// Borrowed from one NFQueue, which removes its entry before they go away.
struct queue_entry {
  common::Chan<NFPacket>* packets;
  std::mutex* verdict_mu;
  QueueCounters* counters;  // the receive group is written through this
};

extern std::shared_mutex theTabeLock;
extern std::unordered_map<std::uint32_t, queue_entry> theTable;  // guarded by theTabeLock

// Inserts under the write lock and returns the key used: `key` itself when it
// is free, otherwise the next free key above it (wrapping past 2^32 - 1).
std::uint32_t register_queue(std::uint32_t key, queue_entry entry);

// Closes the entry's channel and removes the entry in one write-locked hold,
// so that a lookup finds either an open channel or nothing.
void unregister_queue(std::uint32_t key) noexcept;

// Copies the entry out under the read lock.
std::optional<queue_entry> lookup_queue(std::uint32_t key) noexcept;

}  // namespace netfilter
