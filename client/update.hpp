#pragma once
// Replacing a running Solo5 unikernel's image with the latest build of its
// job from an image repository, keeping its configuration. The repository
// is reached over HTTP(S) at a base URL: the build of the running image is
// found by its SHA-256 digest (a redirection to /job/JOB/build/BUILD), the
// job's latest build likewise, and the latest image is downloaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dispatch.hpp"
#include "exit_status.hpp"
#include "http.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"

namespace quorvel_client {

// Used until an operator names their own repository: a placeholder under a
// reserved example domain.
inline constexpr std::string_view default_http_host = "https://builds.example.org";

// The Location of a redirection answering `url`, which is not followed.
[[nodiscard]] Result<std::string> http_get_redirect(Http_connector& connector, const std::string& url);

// (job, build) of a Location "/job/JOB/build/BUILD", with or without a
// trailing "/".
[[nodiscard]] Result<std::pair<std::string, std::string>> job_and_build(std::string_view location);

struct Builds {
  std::string job;
  std::string build;   // the running image's
  std::string latest;  // the job's latest
  friend bool operator==(const Builds&, const Builds&) = default;
};

// The builds for the image with the hexadecimal SHA-256 `digest`.
[[nodiscard]] Result<Builds> can_update(Http_connector& connector, const std::string& base,
                                        const std::string& digest);

// The non-empty image of `build` of `job`, following at most 5
// redirections; at most the size of image the daemon takes.
[[nodiscard]] Result<std::string> http_get_binary(Http_connector& connector, const std::string& base,
                                                  const std::string& job, const std::string& build);

// From the reply to the listing request: the forced create that installs
// the latest image, or the status that ends the run (logged here).
std::variant<vmm_commands::Unikernel_force_create, Exit_status> prepare_update(
    Http_connector& connector, std::int64_t level, const std::string& base, bool dryrun, const Jump_reply& listing);

// The whole run for the unikernel `name`.
Exit_status update(const Destination& destination, const Crypto_options& crypto, const std::string& tmpdir,
                   const std::string& base,
                   bool dryrun, std::optional<std::int64_t> level, const vmm_core::Name& name);

}  // namespace quorvel_client
