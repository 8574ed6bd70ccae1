#include "exit_status.hpp"

namespace quorvel_client {

int exit_status_to_int(Exit_status status) {
  switch (status) {
    case Exit_status::Status_ok: return 0;
    case Exit_status::Local_authentication_failed: return 119;
    case Exit_status::Certificate_chain_failed: return 116;
    case Exit_status::Remote_authentication_failed: return 120;
    case Exit_status::Communication_failed: return 121;
    case Exit_status::Connect_failed: return 122;
    case Exit_status::Remote_command_failed: return 117;
    case Exit_status::Cli_failed: return 124;
    case Exit_status::Internal_error: return 125;
    case Exit_status::Http_failed: return 118;
  }
  return 125;
}

const std::vector<manual::Exit_info>& documented_exits() {
  static const std::vector<manual::Exit_info> exits{
      {119, "on local authentication failure (certificate not accepted by remote)"},
      {116, "on certificate chain failure (certificate chain couldn't be validated locally)"},
      {120, "on remote authentication failure (couldn't validate trust anchor)"},
      {121, "on communication (read or write) failure"},
      {122, "on connection failure"},
      {117, "on remote command execution failure"},
      {118, "on HTTP interaction failure"},
  };
  return exits;
}

}  // namespace quorvel_client
