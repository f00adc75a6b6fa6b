#include "netfilter/receive.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace netfilter {

std::int32_t receive_loop(nfq_handle* h, std::int32_t fd, LoopControl control,
                          bool& stopped) noexcept {
  stopped = false;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReceiveBufferBytes]);
  if (!buffer) return ENOMEM;
  for (;;) {
    if (control.flag != nullptr && control.flag->load(std::memory_order_acquire)) {
      stopped = true;
      return 0;
    }
    const ssize_t n = ::recv(fd, buffer.get(), kReceiveBufferBytes, MSG_DONTWAIT);
    if (n > 0) {
      nfq_handle_packet(h, buffer.get(), static_cast<int>(n));
      continue;
    }
    if (n == 0) return EPIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // No message yet: wait for one, or for the eventfd.
    pollfd fds[2] = {{fd, POLLIN, 0}, {control.wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, control.wake_fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t signals = 0;
      (void)!::read(control.wake_fd, &signals, sizeof signals);
      // A stop signal is no wake-up: the handler may be gone by then.
      const bool stopping =
          control.flag != nullptr && control.flag->load(std::memory_order_acquire);
      if (control.woken != nullptr && !stopping) control.woken->on_wake();
    }
  }
}

std::uint32_t captured_length(const nfgenmsg* nfmsg) noexcept {
  // The library hands the callback the message's body; its netlink header
  // stands right before it.
  const auto* nlh =
      reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(nfmsg) - NLMSG_HDRLEN);
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_CAP_LEN] == nullptr) return 0;
  // NLA_HDRLEN, without the macro's mask in int, which turns unsigned here.
  constexpr std::size_t kAttrHeaderBytes = sizeof(nlattr);
  static_assert(kAttrHeaderBytes % NLA_ALIGNTO == 0);
  if (attr[NFQA_CAP_LEN]->nla_len < kAttrHeaderBytes + sizeof(std::uint32_t)) return 0;
  std::uint32_t be = 0;
  std::memcpy(&be, reinterpret_cast<const char*>(attr[NFQA_CAP_LEN]) + kAttrHeaderBytes, sizeof be);
  return ntohl(be);
}

int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) noexcept {
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(nfa);
  // Cannot happen in copy-packet mode; without an id no verdict can be given.
  if (header == nullptr) return 0;
  unsigned char* payload = nullptr;
  const int length = nfq_get_payload(nfa, &payload);
  deliver(*static_cast<QueueContext*>(data), qh, ntohl(header->packet_id), payload, length,
          captured_length(nfmsg), nfq_get_skbinfo(nfa));
  return 0;
}

void deliver(QueueContext& queue, nfq_q_handle* qh, std::uint32_t packet_id, std::uint8_t* data,
             std::int32_t length, std::uint32_t full_length, std::uint32_t skb_info) noexcept {
  QueueCounters& counts = *queue.counters;
  counts.received.add();
  // No payload cannot happen in copy-packet mode, and no handler only while
  // the queue closes; the id is known, so the packet still gets its verdict.
  if (data == nullptr || length <= 0 || queue.handler == nullptr) {
    counts.dropped_other.add();
    nfq_set_verdict(qh, packet_id, std::to_underlying(Verdict::drop), 0, nullptr);
    return;
  }
  const packet::MutableBytes bytes(data, static_cast<std::size_t>(length));
  NFPacket p{packet::PacketView(bytes, packet::first_layer_of(bytes)), qh, packet_id};
  // The kernel names the full length only when the copy is shorter.
  if (full_length > static_cast<std::uint32_t>(length)) p.truncated_from = full_length;
  p.checksum_not_ready = (skb_info & NFQA_SKB_CSUMNOTREADY) != 0;
  p.checksum_not_verified = (skb_info & NFQA_SKB_CSUM_NOTVERIFIED) != 0;
  p.gso = (skb_info & NFQA_SKB_GSO) != 0;
  queue.handler->handle(p);
}

}  // namespace netfilter
