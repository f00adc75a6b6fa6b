// std_streams.h
// Start-up guards for the three standard descriptors. Main thread, before any
// other descriptor is opened and before any other thread starts.
#pragma once

namespace common {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that
// no socket opened later takes a standard stream's number (log lines or
// protocol lines would otherwise be written into it). Returns false when a
// closed one cannot be reopened.
bool ensure_standard_streams() noexcept;

// Blocks SIGPIPE in the calling thread and every thread it starts later, so
// that a write to a pipe whose reader is gone fails with EPIPE instead of
// ending the process: the packets are still judged without their reader.
void block_broken_pipe_signal() noexcept;

}  // namespace common
