// Holds one netfilter queue number until standard input ends, so that tests
// can make a queue number unavailable to the worker.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

static int accept_all(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void*) {
  const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph != nullptr) nfq_set_verdict(qh, ntohl(ph->packet_id), NF_ACCEPT, 0, nullptr);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nfq_hold QUEUE\n");
    return 2;
  }
  const auto number = static_cast<std::uint16_t>(std::atoi(argv[1]));
  nfq_handle* h = nfq_open();
  if (h == nullptr || nfq_bind_pf(h, AF_INET) < 0) return 1;
  // The kernel gives a queue number to one socket at a time, so while this binding stands another
  // process that asks for the same number is refused.
  nfq_q_handle* qh = nfq_create_queue(h, number, accept_all, nullptr);
  if (qh == nullptr) {
    std::fprintf(stderr, "nfq_hold: cannot bind queue %u\n", number);
    return 1;
  }
  std::printf("HELD %u\n", number);
  // Standard output to a pipe is fully buffered, so without the flush a test waiting for the HELD
  // line would not see it while the queue is held.
  std::fflush(stdout);
  char c;
  // Input bytes are discarded; end of input (0) or a read error (-1) ends the hold.
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
