#pragma once
// Console lines as framed wire messages, several of which can leave in one
// send.

#include <string>

#include "quorvel_console.hpp"

namespace quorvel_console {

// Appends the chunk of one Console_data message: header (version, sequence
// 0, name), then the timestamp and the line.
void append_console_line(std::string& out, vmm_commands::Version version, const vmm_core::Name& name,
                         const Ring::Entry& entry);

// The framed message of `payload` under `header`.
std::string reply_message(const vmm_commands::Header& header, const vmm_commands::Payload& payload);

}  // namespace quorvel_console
