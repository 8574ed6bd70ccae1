/*
 * Both commands go through read_dump, which restores the bytes of the state file, parses them into
 * a pair of unikernels and policies, and logs the reason itself when it cannot. The callers
 * therefore turn an empty result into Cli_failed without another message. One command logs both
 * collections; the other looks up a single name in the first and hands its image to save_image.
 */
#include "dump_tools.hpp"

#include <utility>

#include "log.hpp"
#include "quorvel_cli.hpp"
#include "replies.hpp"
#include "vmm_asn.hpp"
#include "vmm_unix/state_file.hpp"

namespace quorvel_client {
namespace {

std::optional<std::pair<vmm_asn::Unikernels, vmm_asn::Policies>> read_dump(const std::optional<std::string>& file,
                                                                            const std::string& dbdir) {
  // restore receives only `file`, so the directory behind the default path has to be set before it
  // runs.
  quorvel_cli::set_dbdir(dbdir);
  const Result<std::optional<std::string>> bytes = vmm_unix::restore(file);
  if (!bytes) {
    logs::err(log_source(), "error while reading dump file: {}", bytes.error());
    return std::nullopt;
  }
  // An error above means that reading failed, an empty optional here that there was no file;
  // `**bytes` is valid only past both checks.
  if (!*bytes) {
    logs::err(log_source(), "dump file not found");
    return std::nullopt;
  }
  Result<std::pair<vmm_asn::Unikernels, vmm_asn::Policies>> state = vmm_asn::state_of_str(**bytes);
  if (!state) {
    logs::err(log_source(), "couldn't parse dump file: {}", state.error());
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace

Exit_status inspect_dump(const std::optional<std::string>& file, const std::string& dbdir) {
  const auto state = read_dump(file, dbdir);
  if (!state) return Exit_status::Cli_failed;
  const auto unikernels = state->first.all();
  logs::app(log_source(), "parsed {} unikernels:", unikernels.size());
  for (const auto& [name, config] : unikernels)
    logs::app(log_source(), "{}: {}", name, vmm_core::Unikernel::pp_config(config));
  const auto policies = state->second.all();
  logs::app(log_source(), "parsed {} policies:", policies.size());
  for (const auto& [name, policy] : policies) logs::app(log_source(), "{}: {}", name, policy);
  return Exit_status::Status_ok;
}

Exit_status extract_dump(const std::optional<std::string>& file, const std::string& dbdir,
                         const vmm_core::Name& name) {
  const auto state = read_dump(file, dbdir);
  if (!state) return Exit_status::Cli_failed;
  const std::optional<vmm_core::Unikernel_config> config = state->first.find(name);
  if (!config) {
    logs::err(log_source(), "unikernel not found");
    return Exit_status::Cli_failed;
  }
  const Saved_image saved = save_image(name, config->compressed, config->image);
  // An image that does not inflate ends the command before its configuration is printed.
  if (saved == Saved_image::Not_inflated) return saved_status(saved);
  // The configuration is printed also when the image is not written.
  logs::app(log_source(), "{}", vmm_core::Unikernel::pp_config_with_argv(*config));
  return saved_status(saved);
}

}  // namespace quorvel_client
