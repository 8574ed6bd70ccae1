#pragma once
// Where log messages go: standard output, or the local syslog socket.
// Loop thread only.

#include <chrono>
#include <string>
#include <string_view>

#include "logs.hpp"
#include "result.hpp"

namespace quorvel_cli {

// "source: [LEVEL] text", or the bare text for the application level; with
// `color` the level name carries the terminal colour of its level.
std::string stdout_line(const logs::Source& source, logs::Level level, std::string_view text,
                        bool color);

// Writes each message as one stdout_line on standard output.
logs::Reporter stdout_reporter(bool color);

struct Syslog_origin {
  std::string hostname;
  std::string tag;  // the program's name
  int pid;
};

// One RFC 3164 message of the daemon facility:
// "<PRI>Mmm dd hh:mm:ss HOSTNAME TAG[PID]: " followed by the stdout_line
// without colour; the time is local.
std::string syslog_datagram(const Syslog_origin& origin, std::chrono::system_clock::time_point time,
                            const logs::Source& source, logs::Level level, std::string_view text);

// Connects a datagram socket to the syslog socket at `socket_path` and
// returns a reporter that sends each message as one datagram tagged with
// `tag`. A message that cannot be sent, even after connecting again, goes to
// standard error.
[[nodiscard]] Result<logs::Reporter> syslog_reporter(const std::string& socket_path, std::string tag);

}  // namespace quorvel_cli
