#pragma once
// The TLS endpoint: remote operators and tenants reach the local daemons
// over mutually authenticated TLS 1.3. Each connection carries one request:
// the client's verified certificate chain names it and brings the tenant's
// policies, which are installed with the unikernel daemon before the
// command is forwarded; uploads and replies are relayed, and one final
// reply ends the session. One io_context on one thread; loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>

#include "manual.hpp"
#include "quorvel_tls_endpoint/handshakes.hpp"
#include "quorveld_utils.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt.hpp"
#include "vmm_tls.hpp"
#include "vmm_tls_lwt.hpp"

namespace quorvel_tls_endpoint {

inline constexpr std::uint16_t default_port = 1025;

// Limits on what clients can make the endpoint hold. A connection counts
// against max_connections once its chain was verified; until then it is a
// handshake, bounded by handshake_limits. The TLS library takes the whole
// of a certificate message that a peer announces: the size it may announce
// is reserved from the bytes of handshake_limits when its handshake starts.
inline constexpr std::size_t max_connections = 1024;
inline constexpr Handshake_limits handshake_limits{
    .handshakes = 512,
    .handshakes_per_source = 64,
    .bytes = std::size_t{256} << 20,
    .bytes_per_source = std::size_t{64} << 20,
};
// Enough for any chain without an image in its leaf.
inline constexpr std::size_t smallest_certificate_reservation = std::size_t{64} << 10;
inline constexpr std::size_t max_image = std::size_t{1} << 30;
// How long an upload (an image or block data) may go without bytes.
inline constexpr std::chrono::seconds upload_idle_timeout{60};
// How long accepting pauses when the process is out of descriptors.
inline constexpr std::chrono::milliseconds accept_pause{500};

// The exit status of --inetd while logging goes to standard output, which
// is the connection.
inline constexpr int exit_inetd_logging = 3;

struct Options {
  std::string ca;
  std::string cert;
  std::string key;
  asio::ip::address ip = asio::ip::address_v6::any();
  quorveld_utils::Listen_choice listen = quorveld_utils::Port{default_port};
  bool inetd = false;
  bool syslog = false;
  std::string tmpdir;
};

manual::Info info();

// The program's options and action on `program`; `options` must outlive the
// run.
void command_line(manual::Command& program, Options& options);

// The program body: the exit status; throws on a failure at start-up.
int jump(const Options& options);

// TLS 1.3 only, presenting the chain of `cert` with the key of `key`, and
// requiring client chains that verify against the single certificate of
// `ca`, signed with SHA-256, SHA-384, SHA-512 or Ed25519.
[[nodiscard]] Result<asio::ssl::context> tls_config(const std::string& ca, const std::string& cert,
                                                    const std::string& key);

// Serves connections with one message counter. Must outlive its tasks.
class Endpoint {
 public:
  explicit Endpoint(asio::ssl::context& context) : context_(context), handshakes_(handshake_limits) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Accepts until the acceptor fails for good; never returns otherwise.
  asio::awaitable<void> accept_loop(vmm_lwt::Acceptor& acceptor);
  // The handshake, the request and the close of one connection.
  asio::awaitable<void> connection(vmm_lwt::Socket socket);
  // The request of an established session; throws when the session fails.
  asio::awaitable<void> handle(vmm_tls_lwt::Session& session);

 private:
  // The next sequence number; taken and increased without a yield between.
  std::int64_t next_sequence() { return counter_++; }
  // Serves `socket`, admitted with `ticket`, from its handshake on.
  asio::awaitable<void> serve(vmm_lwt::Socket socket, Handshakes::Ticket ticket);
  // A place among the handshakes for `socket`; without one the connection
  // is closed, and refusals are logged at most once a second.
  std::optional<Handshakes::Ticket> admit(vmm_lwt::Stream_socket& socket);
  // Connects to the daemon of the request and gives the result of its
  // exchange with it.
  asio::awaitable<vmm_commands::Payload> execute(vmm_tls_lwt::Session& session, const vmm_tls::Request& request);
  // Installs the policies, sends the command and relays the upload and the
  // replies.
  asio::awaitable<vmm_commands::Payload> exchange(vmm_tls_lwt::Session& session, const vmm_tls::Request& request,
                                                  vmm_lwt::Socket& daemon);
  // The error of the first policy that was not installed.
  asio::awaitable<std::optional<std::string>> add_policies(const vmm_tls::Policy_list& policies,
                                                           vmm_lwt::Socket& daemon);

  asio::ssl::context& context_;
  std::int64_t counter_ = 0;
  std::size_t established_ = 0;
  Handshakes handshakes_;
  std::size_t refused_unlogged_ = 0;
  std::chrono::steady_clock::time_point refusal_logged_;
};

// The image uploaded after a create; throws "error retrieving unikernel
// image" for anything but a complete upload.
asio::awaitable<std::string> read_image(vmm_tls_lwt::Session& session);

// Relays the chunks of an upload to the daemon, ending with an end marker;
// a failure's payload, or nothing. Gives up after `idle` without bytes.
asio::awaitable<std::optional<vmm_commands::Payload>> read_stream_write(
    vmm_tls_lwt::Session& session, vmm_lwt::Socket& daemon,
    std::chrono::steady_clock::duration idle = upload_idle_timeout);

// The payload of the daemon's one reply.
asio::awaitable<vmm_commands::Payload> process(vmm_lwt::Socket& daemon);

// Relays the daemon's messages under the client's version until a dump
// ends, the daemon closes, or the client leaves (closes its side, fails,
// or sends anything); the payload that ends the relay.
asio::awaitable<vmm_commands::Payload> read(vmm_commands::Version version, vmm_lwt::Socket& daemon,
                                            vmm_tls_lwt::Session& session);

}  // namespace quorvel_tls_endpoint
