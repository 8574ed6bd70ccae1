#pragma once
// How a run of the client ends, and the process exit code of each outcome.

#include <vector>

#include "manual.hpp"

namespace quorvel_client {

enum class Exit_status {
  Status_ok,
  Local_authentication_failed,
  Certificate_chain_failed,
  Remote_authentication_failed,
  Communication_failed,
  Connect_failed,
  Remote_command_failed,
  Cli_failed,
  Internal_error,
  Http_failed,
};

int exit_status_to_int(Exit_status status);

// The statuses the manual documents before the command-line library's own.
const std::vector<manual::Exit_info>& documented_exits();

}  // namespace quorvel_client
