#include "netfilter/registry.h"

namespace netfilter {

std::shared_mutex theTabeLock;
std::unordered_map<std::uint32_t, queue_entry> theTable;

std::uint32_t register_queue(std::uint32_t key, queue_entry entry) {
  std::unique_lock lock(theTabeLock);
  // Two creations may read the same clock value in its low 32 bits; moving on
  // keeps every key unique, and the table can never hold all 2^32 keys.
  while (theTable.contains(key)) ++key;
  theTable.emplace(key, entry);
  return key;
}

void unregister_queue(std::uint32_t key) noexcept {
  std::unique_lock lock(theTabeLock);
  const auto it = theTable.find(key);
  if (it == theTable.end()) return;
  it->second.packets->close();
  theTable.erase(it);
}

std::optional<queue_entry> lookup_queue(std::uint32_t key) noexcept {
  std::shared_lock lock(theTabeLock);
  const auto it = theTable.find(key);
  if (it == theTable.end()) return std::nullopt;
  return it->second;
}

}  // namespace netfilter
