// verdict.h
// The one place a judgement becomes the kernel's verdict and the queue's
// counts: accept (urgent data cleared), accept with the bytes written afresh,
// the rebuilt FIN+ACK of a blocked TCP segment, or drop. Monitor mode counts
// the same and accepts every packet unchanged. Runs on the queue thread that
// holds the packet; one write-back buffer per thread serves every call.
#pragma once

#include <cstdint>

#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"
#include "verdict/judge.h"

namespace verdict {

enum class Enforcement : std::uint8_t {
  enforcing,  // the kernel gets what the judgement says
  monitor,    // --monitor: the kernel keeps every packet as it came
};

// Counts `j` by its cause (kCauses) and gives `p` its one verdict. An accept
// through the packet's VerdictBatch may wait for the end of its read. A
// rebuild that succeeds also counts as rebuilt; one, or a rewrite, whose
// packet has a layer without a wire form drops the packet instead.
void give_verdict(const Judgement& j, netfilter::NFPacket& p, Enforcement mode,
                  netfilter::QueueCounters& counts) noexcept;

}  // namespace verdict
