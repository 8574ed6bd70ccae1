/*
 * Pairs exit codes with the texts the manual shows for them. Success, command-line errors and
 * internal errors are not in the list; their codes are the manual's own constants.
 */
#include "exit_status.hpp"

namespace quorvel_client {

const std::vector<manual::Exit_info>& documented_exits() {
  using enum Exit_status;
  const auto code = exit_status_to_int;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<manual::Exit_info> exits{
      {code(Local_authentication_failed), "on local authentication failure (certificate not accepted by remote)"},
      {code(Certificate_chain_failed), "on certificate chain failure (certificate chain couldn't be validated locally)"},
      {code(Remote_authentication_failed), "on remote authentication failure (couldn't validate trust anchor)"},
      {code(Communication_failed), "on communication (read or write) failure"},
      {code(Connect_failed), "on connection failure"},
      {code(Remote_command_failed), "on remote command execution failure"},
      {code(Http_failed), "on HTTP interaction failure"},
  };
  return exits;
}

}  // namespace quorvel_client
