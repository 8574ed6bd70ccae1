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
#include <list>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>

#include "manual.hpp"
#include "quorvel_tls_endpoint/handshakes.hpp"
#include "quorvel_tls_endpoint/replies.hpp"
#include "quorveld_utils.hpp"
#include "result.hpp"
#include "shares.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt.hpp"
#include "vmm_tls.hpp"
#include "vmm_tls_lwt.hpp"

namespace quorvel_tls_endpoint {

using shares::Share_limits;
using shares::Shares;

// The tenant of a request: the path its CA granted, that of its outermost
// policy (every sub-CA's path lies below it), or the operator's empty text.
std::string tenant_of(const vmm_tls::Policy_list& policies);

inline constexpr std::uint16_t default_port = 1025;

// An upload must bring at least `minimum` bytes in every `window`.
struct Upload_progress {
  std::chrono::steady_clock::duration window;
  std::size_t minimum;
};

// Limits on what clients can make the endpoint hold. Until its chain is
// verified a connection is bounded by `handshakes`: first as one that has
// sent nothing, for at most `first_bytes`, then as a handshake, for at most
// `handshake` and holding what its peer sent within the bytes of
// `handshakes`. A verified connection takes one of the `connections` of its
// tenant's share until it is closed. Of `memory`, it takes what its session
// keeps of its chain, unless that is small, until it is closed; the image it
// uploads the bytes reserved for it while it is held, a chunk of block data
// those reserved for it until it is written to the daemon, and a reply
// larger than max_small_reply its size until it is sent. Its client must
// take replies at the pace of `reply`.
struct Limits {
  Handshake_limits handshakes{
      .waiting = 4096,
      .waiting_per_source = 64,
      .handshakes = 2048,
      .handshakes_per_source = 32,
      .bytes = std::size_t{256} << 20,
      .bytes_per_source = std::size_t{64} << 20,
  };
  std::chrono::steady_clock::duration first_bytes = std::chrono::seconds(5);
  std::chrono::steady_clock::duration handshake = vmm_tls_lwt::handshake_timeout;
  Share_limits connections{.total = 1024, .tenants = 896, .per_tenant = 128};
  // A relay that passed nothing for this long gives its connection up to a
  // newcomer that would otherwise find no room.
  std::chrono::steady_clock::duration relay_silence = std::chrono::seconds(60);
  Share_limits memory{
      .total = std::size_t{3} << 29,       // 1.5 GiB
      .tenants = std::size_t{1} << 29,     // 512 MiB
      .per_tenant = std::size_t{3} << 27,  // 384 MiB
  };
  Upload_progress upload{.window = std::chrono::seconds(30), .minimum = std::size_t{32} << 10};
  // While replies wait for the client, it takes them at this pace. A slow
  // reader's system acknowledges in bursts, as it re-opens its receive
  // window in steps (up to about 70 s apart for a default buffer read at
  // 2 KiB/s): a lag of four windows bears them, and still closes a client
  // that takes nothing within two minutes.
  Reply_pace reply{.window = std::chrono::seconds(30), .minimum = std::size_t{32} << 10, .lag = 4};
  // What the kernel holds unsent towards a client (TCP_NOTSENT_LOWAT), which
  // would otherwise grow to megabytes towards one that does not read. The
  // kernel still sizes the send buffer, and so what is in flight, to the
  // path: a fixed one would cap a long link at a fraction of its speed.
  std::size_t unsent = std::size_t{256} << 10;
};

// The largest image one connection uploads.
inline constexpr std::size_t max_image = std::size_t{1} << 30;
// What a connection keeps of an ordinary chain: like a small reply, it is
// never charged, so that it never waits for room that others hold. A larger
// one is charged whole.
inline constexpr std::size_t max_small_chain = std::size_t{64} << 10;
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
  explicit Endpoint(asio::ssl::context& context, Limits limits = {})
      : context_(context), limits_(limits), handshakes_(limits.handshakes), connections_(limits.connections),
        memory_(limits.memory) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Accepts until the acceptor fails for good; never returns otherwise.
  asio::awaitable<void> accept_loop(vmm_lwt::Acceptor& acceptor);
  // The handshake, the request and the close of one connection.
  asio::awaitable<void> connection(vmm_lwt::Socket socket);
  // What a verified connection holds of its tenant's shares until it is
  // closed: its place among the connections, and the memory that its
  // session keeps of its chain.
  struct Held {
    std::optional<Shares::Holding> slot;
    std::optional<Shares::Holding> chain;
  };

  // The request of an established session, whose connection takes `held`;
  // throws when the session fails.
  asio::awaitable<void> handle(vmm_tls_lwt::Session& session, Held& held);

 private:
  // A relay of daemon messages, which a newcomer that finds no room may end
  // once it has been silent for the relay_silence of the limits.
  struct Relay {
    std::chrono::steady_clock::time_point passed;  // its last message
    vmm_lwt::Socket* daemon;                       // valid while listed
    vmm_tls_lwt::Session* session;                 // valid while listed
    std::optional<Shares::Holding>* slot;          // null once ended
  };

  // The next sequence number; taken and increased without a yield between.
  std::int64_t next_sequence() { return counter_++; }
  // The task of `socket`, admitted with `ticket`: its failures end it alone.
  asio::awaitable<void> serve(vmm_lwt::Socket socket, Handshakes::Ticket ticket);
  // The handshake, the request and the close of the session.
  asio::awaitable<void> converse(vmm_lwt::Socket socket, Handshakes::Ticket ticket);
  // The server side of the handshake within the limits; the failure's text.
  asio::awaitable<std::optional<std::string>> handshake(vmm_tls_lwt::Session& session, Handshakes::Ticket ticket);
  // A place among the waiting connections for `socket`; without one the
  // connection is closed.
  std::optional<Handshakes::Ticket> admit(vmm_lwt::Stream_socket& socket);
  // Logs a refused connection, at most once a second.
  void log_refusal(const std::string& source, const std::string& why);
  // A verified connection of `tenant`, ending a silent relay if that makes
  // room.
  std::optional<Shares::Holding> take_connection(const std::string& tenant);
  // Closes both sides of a silent relay and gives its connection back.
  bool end_silent_relay(const std::string& tenant);
  // Connects to the daemon of the request and gives the result of its
  // exchange with it.
  asio::awaitable<vmm_commands::Payload> execute(vmm_tls_lwt::Session& session, vmm_tls::Request& request,
                                                 std::optional<Shares::Holding>& slot,
                                                 std::optional<Shares::Holding>& image);
  // Installs the policies, sends the command (and then lets go of its
  // uploaded image) and relays the upload and the replies, which `image`
  // then holds.
  asio::awaitable<vmm_commands::Payload> exchange(vmm_tls_lwt::Session& session, vmm_tls::Request& request,
                                                  vmm_lwt::Socket& daemon, std::optional<Shares::Holding>& slot,
                                                  std::optional<Shares::Holding>& image);
  // The error of the first policy that was not installed.
  asio::awaitable<std::optional<std::string>> add_policies(const vmm_tls::Policy_list& policies,
                                                           vmm_lwt::Socket& daemon);

  asio::ssl::context& context_;
  const Limits limits_;
  std::int64_t counter_ = 0;
  Handshakes handshakes_;
  Shares connections_;
  Shares memory_;
  std::list<Relay> relays_;
  std::size_t refused_unlogged_ = 0;
  std::chrono::steady_clock::time_point refusal_logged_;
};

// The image uploaded after a create, held as `memory` (a holding of the
// images' shares, charged for the room reserved for it as its bytes
// arrive); throws "error retrieving unikernel image" for anything but a
// complete upload that progresses as `progress` asks and fits.
asio::awaitable<vmm_core::Image> read_image(vmm_tls_lwt::Session& session, Shares::Holding& memory,
                                        Upload_progress progress = Limits{}.upload);

// Relays the chunks of an upload to the daemon, ending with an end marker;
// a failure's payload, or nothing. Each chunk holds of `memory`, as
// `tenant`'s, the room reserved for it as its bytes arrive, until it is
// written; a chunk without room ends the upload. Gives up on an upload that
// does not progress as `progress` asks.
asio::awaitable<std::optional<vmm_commands::Payload>> read_stream_write(vmm_tls_lwt::Session& session,
                                                                        vmm_lwt::Socket& daemon, Shares& memory,
                                                                        const std::string& tenant,
                                                                        Upload_progress progress = Limits{}.upload);

// The payload of the daemon's one reply, held as `memory` (which takes its
// size before it is read, unless it is small), or a failure when the reply
// finds no room there.
asio::awaitable<vmm_commands::Payload> process(vmm_lwt::Socket& daemon, Shares::Holding& memory);

// Relays the daemon's messages under the client's version until a dump
// ends, the daemon closes, the client leaves (closes its side, fails, or
// sends anything) or does not take a message at the pace of `pace`, or a
// message that is not small finds no room in `tenant`'s share of `images`,
// which it holds until it is sent; the payload that ends the relay.
// `passed`, if given, is set whenever a message is relayed.
asio::awaitable<vmm_commands::Payload> read(vmm_commands::Version version, vmm_lwt::Socket& daemon,
                                            vmm_tls_lwt::Session& session, Shares& images,
                                            const std::string& tenant, Reply_pace pace = Limits{}.reply,
                                            std::chrono::steady_clock::time_point* passed = nullptr);

}  // namespace quorvel_tls_endpoint
