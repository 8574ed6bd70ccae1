#pragma once
// Turning the many options of create, restart and add-policy into one
// configuration, argument record or policy, with the checks made before
// anything is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"

namespace quorvel_client {

// Where a daemon command goes. A local socket path of exactly "-" prints the
// encoded command instead of sending it.
struct Local {
  std::optional<std::string> socket;
  friend bool operator==(const Local&, const Local&) = default;
};
// A TLS endpoint; the host "-" prints the minted chain instead of
// connecting.
struct Remote {
  std::string host;
  std::int64_t port = 0;
  friend bool operator==(const Remote&, const Remote&) = default;
};
// Write a key and a signing request carrying the command.
struct Csr {
  friend bool operator==(const Csr&, const Csr&) = default;
};
using Destination = std::variant<Local, Remote, Csr>;

// The given level, else the destination's default (0 for a local socket, 9
// otherwise).
std::int64_t compress_default(std::optional<std::int64_t> level, const Destination& destination);

vmm_commands::Since_count since_count(std::optional<Timestamp> since, std::int64_t count);

// What create and restart share, with the options' defaults.
struct Unikernel_options {
  std::optional<std::int64_t> startup;
  bool no_add_name = false;
  std::vector<std::int64_t> cpuids{0};
  std::int64_t memory = 32;  // MB
  std::vector<std::string> args;
  std::vector<vmm_core::Block_device> block_devices;
  std::vector<vmm_core::Network_interface> bridges;
  bool restart_on_fail = false;
  std::vector<std::int64_t> exit_codes;
  std::int64_t cpus = 1;
  std::optional<std::string> linux_boot;
};

// Unikernel_create, or Unikernel_force_create with `force`. A Solo5 image is
// read from `image_path`, checked against the configured devices and, at a
// level above 0, compressed. REQUIRES: 0 <= level <= 9.
[[nodiscard]] Result<vmm_commands::Unikernel_cmd> create_unikernel(vmm_core::Typ typ, bool force,
                                                                   const std::string& image_path,
                                                                   const Unikernel_options& options,
                                                                   std::int64_t level);

// The new arguments of restart --replace-arguments.
[[nodiscard]] Result<vmm_core::Unikernel_arguments> restart_arguments(const Unikernel_options& options);

// Never fails; repeated CPU ids or bridges are warned about and collapse.
vmm_core::Policy policy(std::int64_t unikernels, std::int64_t memory, const std::vector<std::int64_t>& cpuids,
                        std::optional<std::int64_t> block, const std::vector<std::string>& bridges);

}  // namespace quorvel_client
