#pragma once
// Points in time (UTC) and their RFC 3339 text.

#include <chrono>
#include <string>

// Milliseconds, the precision the wire carries; a 64-bit count of them spans
// every four-digit year (a count of nanoseconds ends in 2262).
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// The current time, truncated to the millisecond.
Timestamp timestamp_now();

// RFC 3339 with whole seconds and the time zone "-00:00", as
// "2023-03-12T23:42:15-00:00".
std::string rfc3339(Timestamp t);
