#pragma once
// Points in time (UTC) and their RFC 3339 text.

#include <chrono>
#include <string>

using Timestamp = std::chrono::system_clock::time_point;

// RFC 3339 with whole seconds and the time zone "-00:00", as
// "2023-03-12T23:42:15-00:00".
std::string rfc3339(Timestamp t);
