#pragma once
// The command line of quorvel-client: the program's manual, the default
// term and every subcommand with its options.

#include "manual.hpp"

namespace quorvel_client {

manual::Info program_info();

// Adds the default term and the subcommands to `program`.
void define(manual::Command& program);

}  // namespace quorvel_client
