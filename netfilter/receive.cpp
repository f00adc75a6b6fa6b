#include "netfilter/receive.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "netfilter/registry.h"

namespace netfilter {
namespace {

// Serialises the drops of packets whose key has no entry (and so no queue
// mutex to reach): a queue removes its entry only after its receive thread
// has stopped, so no such drop races a verdict of a living queue.
std::mutex unregistered_verdict_mu;

void drop(nfq_q_handle* qh, std::uint32_t id, std::mutex* verdict_mu) noexcept {
  std::lock_guard lock(*verdict_mu);
  nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
}

}  // namespace

std::int32_t Run(nfq_handle* h, std::int32_t fd) noexcept {
  bool stopped = false;
  return receive_loop(h, fd, {nullptr, -1}, stopped);
}

std::int32_t receive_loop(nfq_handle* h, std::int32_t fd, loop_stop stop, bool& stopped) noexcept {
  stopped = false;
  // Overruns of the socket's receive buffer then lose messages instead of
  // failing the read (ENOBUFS), which would end the loop.
  const int one = 1;
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[receive_buffer_bytes]);
  if (!buffer) return ENOMEM;

  const bool stoppable = stop.flag != nullptr;
  for (;;) {
    if (stoppable && stop.flag->load(std::memory_order_acquire)) {
      stopped = true;
      return 0;
    }
    const int errno_before = errno;
    const ssize_t n = ::recv(fd, buffer.get(), receive_buffer_bytes, stoppable ? MSG_DONTWAIT : 0);
    if (n < 0 && stoppable && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // No message yet: wait for one, or for Close. The wait stands for a
      // read that is still waiting, so errno stays as it was.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop.wake_fd, POLLIN, 0}};
      (void)::poll(fds, 2, -1);
      errno = errno_before;
      continue;
    }
    if (n <= 0) break;
    nfq_handle_packet(h, buffer.get(), static_cast<int>(n));
  }
  return errno;
}

std::uint32_t captured_length(const nfgenmsg* nfmsg) noexcept {
  // The library hands the callback the message's body; its netlink header
  // stands right before it.
  const auto* nlh =
      reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(nfmsg) - NLMSG_HDRLEN);
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_CAP_LEN] == nullptr) return 0;
  // NLA_HDRLEN, without the macro's mask in int, which turns unsigned here.
  constexpr std::size_t attr_header_bytes = sizeof(nlattr);
  static_assert(attr_header_bytes % NLA_ALIGNTO == 0);
  if (attr[NFQA_CAP_LEN]->nla_len < attr_header_bytes + sizeof(std::uint32_t)) return 0;
  std::uint32_t be = 0;
  std::memcpy(&be, reinterpret_cast<const char*>(attr[NFQA_CAP_LEN]) + attr_header_bytes,
              sizeof be);
  return ntohl(be);
}

int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* cb_func) noexcept {
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(nfa);
  // Cannot happen in copy-packet mode; without an id no verdict can be given.
  if (header == nullptr) return 0;
  unsigned char* payload = nullptr;
  const int length = nfq_get_payload(nfa, &payload);
  const auto idx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cb_func));
  go_callback(ntohl(header->packet_id), payload, length, idx, qh, captured_length(nfmsg),
              nfq_get_skbinfo(nfa));
  return 0;
}

void go_callback(std::uint32_t packetId, const std::uint8_t* data, std::int32_t length,
                 std::uint32_t idx, nfq_q_handle* qh, std::uint32_t full_length,
                 std::uint32_t skb_info) noexcept {
  const std::optional<queue_entry> entry = lookup_queue(idx);
  if (!entry) {
    drop(qh, packetId, &unregistered_verdict_mu);
    return;
  }
  ReceiveCounts& counts = entry->counters->receive;
  counts.received.add();
  // No payload cannot happen in copy-packet mode; the id is known, so the
  // packet still gets its one verdict.
  if (data == nullptr || length <= 0) {
    counts.dropped_other.add();
    drop(qh, packetId, entry->verdict_mu);
    return;
  }
  std::optional<NFPacket> p =
      copy_packet(packetId, data, static_cast<std::size_t>(length), qh, entry->verdict_mu);
  if (!p) {
    counts.dropped_other.add();
    drop(qh, packetId, entry->verdict_mu);
    return;
  }
  // The kernel names the full length only when the copy is shorter.
  if (full_length > static_cast<std::uint32_t>(length)) p->truncated_from = full_length;
  p->checksum_not_ready = (skb_info & NFQA_SKB_CSUMNOTREADY) != 0;
  // A handler that is only on its way back to the channel gets the packet; one
  // that stays busy past the bound costs this packet, never the queue more
  // than the bound.
  if (!entry->packets->try_send_for(*p, handoff_wait_bound)) {
    counts.dropped_busy.add();
    p->SetVerdict(NF_DROP);
  }
}

std::optional<NFPacket> copy_packet(std::uint32_t id, const std::uint8_t* data, std::size_t size,
                                    nfq_q_handle* qh, std::mutex* verdict_mu) noexcept {
  // Not value-initialised: every byte is written by the copy.
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
  if (!bytes) return std::nullopt;
  std::memcpy(bytes.get(), data, size);
  const packet::FirstLayer first = packet::first_layer_of({bytes.get(), size});
  return NFPacket{packet::PacketView(std::move(bytes), size, first), qh, id, verdict_mu};
}

}  // namespace netfilter
