// handler.h
// The packet handler: one per queue, on a thread of its own. It waits for a
// packet and for a new filter table at once, judges each packet's transport
// payload against the table in force and gives the verdict. The tables it
// takes are borrowed from the main thread and never changed here.
#pragma once

#include <cstdint>

#include "backend/nfqueue/filter_table.h"
#include "common/chan.h"
#include "netfilter/nfqueue.h"
#include "packet/packet_view.h"

namespace nfqueue {

using TableChan = common::Chan<const regex_filters*>;

// drop_unjoined: stream mode only, a TCP segment whose bytes disagree with
// bytes of its flow already passed, or that cannot be kept ahead of a hole;
// no rule blocked it.
enum class Decision : std::uint8_t { accept, drop, rebuild, drop_unjoined };

// The verdict a packet earns under `table` (nullptr: no table yet, everything
// passes). Writes the "BLOCKED" line when a rule blocks the payload.
Decision judge(packet::PacketView& p, const regex_filters* table, bool is_input);

// Never returns while both channels are open.
// Counts every packet it takes in `counts` (the queue's handler group).
void handle_packets(common::Chan<netfilter::NFPacket>& packets, TableChan& filter_table_channel,
                    bool is_input, netfilter::HandlerCounts& counts);

}  // namespace nfqueue
