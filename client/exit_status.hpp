#pragma once
// How a run of the client ends, and the process exit code of each outcome.

#include <vector>

#include "manual.hpp"

namespace quorvel_client {

// Each status is its exit code.
enum class Exit_status : int {
  Status_ok = manual::exit_ok,
  Local_authentication_failed = 119,
  Certificate_chain_failed = 116,
  Remote_authentication_failed = 120,
  Communication_failed = 121,
  Connect_failed = 122,
  Remote_command_failed = 117,
  Cli_failed = manual::exit_cli_error,
  Internal_error = manual::exit_internal_error,
  Http_failed = 118,
};

constexpr int exit_status_to_int(Exit_status status) { return static_cast<int>(status); }

// The statuses the manual documents before the command-line library's own.
const std::vector<manual::Exit_info>& documented_exits();

}  // namespace quorvel_client
