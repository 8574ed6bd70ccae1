#pragma once
// Reading the unikernel daemon's state file without a running daemon:
// listing what it holds, and recovering one unikernel's configuration and
// image.

#include <optional>
#include <string>

#include "exit_status.hpp"
#include "vmm_core.hpp"

namespace quorvel_client {

// `file` names the state file (absent: the default in `dbdir`).
Exit_status inspect_dump(const std::optional<std::string>& file, const std::string& dbdir);

// Prints the configuration of `name` and writes its image to
// output_file_name(name).
Exit_status extract_dump(const std::optional<std::string>& file, const std::string& dbdir,
                         const vmm_core::Name& name);

}  // namespace quorvel_client
