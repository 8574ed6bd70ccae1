/*
 * Encodes console lines and replies and wraps each in a chunk of its own, so that a reply and many
 * lines can be joined in one string and leave in a single write.
 */
#include "quorvel_console/messages.hpp"

#include <stdexcept>

#include "vmm_asn.hpp"
#include "vmm_lwt/chunk.hpp"

namespace quorvel_console {

void append_console_line(std::string& out, vmm_commands::Version version, const vmm_core::Name& name,
                         const Ring::Entry& entry) {
  const vmm_commands::Payload payload = vmm_commands::Data{vmm_commands::Console_data{entry.first, entry.second}};
  const Result<std::string> encoded = vmm_asn::wire_to_str(vmm_commands::header(name, version, 0), payload);
  // Thrown before anything is appended, so the caller's buffer does not end in half a message.
  if (!encoded) throw std::logic_error("console line not encodable: " + encoded.error());
  vmm_lwt::append_chunk(out, *encoded);
}

std::string reply_message(const vmm_commands::Header& header, const vmm_commands::Payload& payload) {
  const Result<std::string> encoded = vmm_asn::wire_to_str(header, payload);
  if (!encoded) throw std::logic_error("console reply not encodable: " + encoded.error());
  std::string out;
  vmm_lwt::append_chunk(out, *encoded);
  return out;
}

}  // namespace quorvel_console
