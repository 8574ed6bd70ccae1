/*
 * Turns the listing of a running unikernel into a forced create that carries the newest image of
 * its job. update() asks the daemon for the listing, prepare_update() finds the running and latest
 * builds over HTTP, downloads the image and rebuilds the configuration, and update() then sends
 * the result with a second one_jump call. The two lookups read the Location of a redirection,
 * while the download follows redirections to the image itself. Helpers return failures as values,
 * and prepare_update() and update() log them and choose the exit status.
 */
#include "update.hpp"

#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "text.hpp"
#include "vmm_compress.hpp"
#include "vmm_unix/solo5.hpp"
#include "vmm_unix/unikernel.hpp"

namespace quorvel_client {
namespace {

namespace vc = vmm_commands;

// With no redirection followed, the redirecting reply itself comes back and http_get_redirect can
// read its header.
constexpr long lookup_redirects = 0;
constexpr long download_redirects = 5;

bool is_success(long status) { return status >= 200 && status <= 206; }

// The details of the reply go to the log, and the caller gets only a short text to pass on.
std::string unexpected_reply(const Http_reply& reply) {
  logs::warn(log_source(), "received HTTP reply: {}", pp_http_reply(reply));
  return "unexpected HTTP reply";
}

// Two lowercase digits per byte, zero padded: the bytes 0x0a 0xff give "0aff", and a 32-byte
// SHA-256 digest gives 64 characters.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

// The one Solo5 unikernel of a listing reply.
const vmm_core::Unikernel_listing* solo5_listing(const vc::Wire& wire) {
  const auto* success = std::get_if<vc::Success>(&wire.payload);
  if (success == nullptr) return nullptr;
  // The success payload is itself a variant. The visitor picks out, at compile time, the
  // alternatives that have a `listings` member and yields null for the others; the explicit return
  // type is needed because std::visit wants the same type from each alternative.
  const vc::Listings* listings = std::visit(
      [](const auto& reply) -> const vc::Listings* {
        if constexpr (requires { reply.listings; })
          return &reply.listings;
        else
          return nullptr;
      },
      *success);
  // An empty listing or one with several entries is refused, so front() below has exactly one
  // candidate. The returned pointer refers into `wire`, which must outlive it.
  if (listings == nullptr || listings->size() != 1) return nullptr;
  const vmm_core::Unikernel_listing& listing = listings->front().second;
  if (listing.typ != vmm_core::Typ::Solo5) return nullptr;
  return &listing;
}

// The running unikernel's configuration, the name always added to its
// arguments, without image.
vmm_core::Unikernel_config new_config(const vmm_core::Unikernel_listing& listing) {
  vmm_core::Unikernel_config config;
  config.typ = listing.typ;
  config.fail_behaviour = listing.fail_behaviour;
  config.startup = listing.startup;
  config.add_name = true;
  config.cpuids = listing.cpuids;
  config.memory = listing.memory;
  config.argv = listing.argv;
  config.cpus = listing.cpus;
  config.linux_boot_partition = listing.linux_boot_partition;
  // prepare_update checks these devices and the bridges below against the new image's manifest, so
  // both lists must be filled before that check.
  for (const auto& device : listing.block_devices)
    config.block_devices.push_back({device.name, device.host_device, device.sector_size});
  for (const auto& interface : listing.bridges)
    config.bridges.push_back({interface.name, interface.bridge, interface.mac});
  return config;
}

Exit_status http_failed(const std::string& message) {
  logs::err(log_source(), "error in HTTP interaction: {}", message);
  return Exit_status::Http_failed;
}

}  // namespace

Result<std::string> http_get_redirect(Http_connector& connector, const std::string& url) {
  const Http_reply reply = TRY(connector.get(url, lookup_redirects, std::nullopt));
  if (is_redirection(reply.status)) {
    std::optional<std::string> location = reply.header("location");
    if (!location) return error("no Location header received in HTTP reply");
    return std::move(*location);
  }
  // A 404 gets its own text. Other statuses that are not redirections, even 200, are unexpected
  // here.
  if (reply.status == 404) return error("couldn't find the unikernel in the repository");
  return error(unexpected_reply(reply));
}

Result<std::pair<std::string, std::string>> job_and_build(std::string_view location) {
  // "/job/web/build/42" splits into "", "job", "web", "build" and "42", which makes five pieces; a
  // trailing "/" adds an empty sixth. An absolute URL fails because its first piece is "https:"
  // and not empty.
  const auto pieces = text::split(location, '/');
  const bool shaped = (pieces.size() == 5 || (pieces.size() == 6 && pieces[5].empty())) && pieces[0].empty() &&
                      pieces[1] == "job" && pieces[3] == "build";
  if (!shaped) return error(fmt::format("expected '/job/<jobname>/build/<uuid>', got: {}", location));
  return std::pair<std::string, std::string>{pieces[2], pieces[4]};
}

Result<Builds> can_update(Http_connector& connector, const std::string& base, const std::string& digest) {
  // This lookup has to come first, since it yields the job whose latest build is asked for next.
  // If the replies are /job/web/build/a1 and /job/web/build/b2, the result is {web, a1, b2}.
  const std::string running = TRY(http_get_redirect(connector, base + "/hash?sha256=" + digest));
  auto [job, build] = TRY(job_and_build(running));
  const std::string latest = TRY(http_get_redirect(connector, base + "/job/" + job + "/build/latest"));
  auto [latest_job, latest_build] = TRY(job_and_build(latest));
  return Builds{std::move(job), std::move(build), std::move(latest_build)};
}

Result<std::string> http_get_binary(Http_connector& connector, const std::string& base, const std::string& job,
                                    const std::string& build) {
  Http_reply reply = TRY(connector.get(base + "/job/" + job + "/build/" + build + "/main-binary",
                                       download_redirects, vmm_unix::image_limit));
  // An empty body counts as a failure even with a success status, so no empty image reaches the
  // manifest check.
  if (is_success(reply.status) && !reply.body.empty()) return std::move(reply.body);
  return error(unexpected_reply(reply));
}

std::variant<vc::Unikernel_force_create, Exit_status> prepare_update(Http_connector& connector, std::int64_t level,
                                                                     const std::string& base, bool dryrun,
                                                                     const Jump_reply& listing_reply) {
  if (!listing_reply) {
    // An error text (unreadable CA material) would otherwise go unseen.
    if (const auto* text = std::get_if<std::string>(&listing_reply.error())) logs::err(log_source(), "{}", *text);
    return Exit_status::Communication_failed;
  }
  // Points into `listing_reply`, so it stays valid for the whole function.
  const vmm_core::Unikernel_listing* listing = solo5_listing(*listing_reply);
  if (listing == nullptr) {
    logs::err(log_source(), "unexpected reply: {}", vc::pp_wire(*listing_reply));
    return Exit_status::Communication_failed;
  }
  const Result<Builds> builds = can_update(connector, base, hex(listing->digest));
  if (!builds) return http_failed(builds.error());
  // Equal build identifiers end the run successfully before anything is downloaded.
  if (builds->build == builds->latest) {
    logs::app(log_source(), "already up to date");
    return Exit_status::Status_ok;
  }
  // Logged before the dry-run test, so a dry run still shows what would change but neither
  // downloads nor replaces anything.
  logs::app(log_source(), "compare at {}/compare/{}/{}", base, builds->build, builds->latest);
  if (dryrun) return Exit_status::Status_ok;
  Result<std::string> image = http_get_binary(connector, base, builds->job, builds->latest);
  if (!image) return http_failed(image.error());
  vmm_core::Unikernel_config config = new_config(*listing);
  // The check takes the image as downloaded, so it must run before compression. A mismatch ends
  // the run while the old unikernel is still untouched.
  if (const Result<void> matches =
          vmm_unix::manifest_devices_match(config.bridges, config.block_devices, *image);
      !matches) {
    logs::err(log_source(), "manifest failed: {}", matches.error());
    return Exit_status::Internal_error;
  }
  // The flag and the image bytes must agree: level 0 moves the image in unchanged, and any other
  // level stores compressed bytes with the flag set.
  config.compressed = level != 0;
  config.image = config.compressed ? vmm_compress::compress(level, *image) : std::move(*image);
  return vc::Unikernel_force_create{std::move(config)};
}

Exit_status update(const Destination& destination, const Crypto_options& crypto, const std::string& tmpdir,
                   const std::string& base, bool dryrun, std::optional<std::int64_t> level,
                   const vmm_core::Name& name) {
  if (std::holds_alternative<Csr>(destination)) {
    logs::err(log_source(), "update with CSR not supported");
    return Exit_status::Cli_failed;
  }
  // The reply is not tested here, because prepare_update turns a failed one into
  // Communication_failed.
  const Jump_reply listing = one_jump(destination, vc::Unikernel_cmd{vc::Unikernel_info{}}, name, crypto, tmpdir);
  Result<Http_connector> connector = Http_connector::create();
  if (!connector) return http_failed(connector.error());
  auto prepared = prepare_update(*connector, compress_default(level, destination), base, dryrun, listing);
  // A status means the run is over, be it a failure, a dry run or an image already up to date, and
  // no create is sent.
  if (const auto* status = std::get_if<Exit_status>(&prepared)) return *status;
  auto& create = std::get<vc::Unikernel_force_create>(prepared);
  Jump_reply created = one_jump(destination, vc::Unikernel_cmd{std::move(create)}, name, crypto, tmpdir);
  if (!created) {
    logs::err(log_source(), "received error from quorvel");
    return Exit_status::Remote_command_failed;
  }
  return single_reply_status(std::move(*created));
}

}  // namespace quorvel_client
