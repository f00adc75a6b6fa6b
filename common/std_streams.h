// std_streams.h
// Start-up guard for the three standard descriptors. Main thread, before any
// other descriptor is opened.
#pragma once

namespace common {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that
// no socket opened later takes a standard stream's number (log lines or
// protocol lines would otherwise be written into it). Returns false when a
// closed one cannot be reopened.
bool ensure_standard_streams() noexcept;

}  // namespace common
