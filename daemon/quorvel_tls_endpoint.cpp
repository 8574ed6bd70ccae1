/*
 * Accepts TLS 1.3 connections whose client certificate carries a command, passes that command to a
 * local daemon over a Unix socket and sends the reply back. jump builds the TLS context and the
 * endpoint, then runs the accept loop or, in inetd mode, a single connection. A connection passes
 * through admit, serve, converse, handshake, handle, execute and exchange in that order. Tickets
 * count waiting and handshaking peers by source, holdings count connections and memory by tenant,
 * and the list of relays lets a newcomer without room end one that has gone silent.
 */
#include "quorvel_tls_endpoint.hpp"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "logs.hpp"
#include "quorvel_cli.hpp"
#include "quorvel_tls_endpoint/held_handshake.hpp"
#include "quorvel_tls_endpoint/log.hpp"
#include "quorvel_tls_endpoint/replies.hpp"
#include "vmm_asn.hpp"
#include "vmm_tls.hpp"
#include "vmm_unix/host.hpp"
#include "x509.hpp"

namespace quorvel_tls_endpoint {
namespace {

using namespace vmm_commands;
using vmm_tls_lwt::Session;

// Errors come back as values: accept_loop has to look at them and go on, and a wait that was cut
// short is no exception.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What leaves a spawned task comes out of io.run in jump and ends the process. serve catches the
// standard exceptions of a conversation, so an error of one client does not get this far.
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// OpenSSL refuses a chain with a critical extension it does not process;
// the command extension is ours to read, critical or not.
int accept_command_extension(int ok, X509_STORE_CTX* context) {
  // Returning 1 tells OpenSSL to go on despite the error, so only this one error is looked at; any
  // other result is passed through unchanged.
  if (ok == 0 && X509_STORE_CTX_get_error(context) == X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) {
    const auto unhandled =
        x509::Certificate::share(X509_STORE_CTX_get_current_cert(context)).unhandled_critical_extensions();
    // The list must not be empty, since all_of holds for an empty one. A certificate whose only
    // unhandled critical extension is ours passes; one with a second, unknown critical extension
    // is still refused.
    if (!unhandled.empty() &&
        std::all_of(unhandled.begin(), unhandled.end(), [](const std::string& oid) { return oid == vmm_asn::oid; }))
      return 1;
  }
  return ok;
}

// Verifies the chain, then refuses one whose signatures use a weak hash.
// The trust anchor's own signature takes no part in the verification.
int verify_chain(X509_STORE_CTX* context, void*) {
  // OpenSSL reports errors of its own with values below zero, so anything but 1 is a refusal.
  if (X509_verify_cert(context) != 1) return 0;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  // The last certificate of the verified chain is the trust anchor and is left out: with leaf,
  // sub-CA and CA the depths 0 and 1 are checked.
  for (int depth = 0; depth + 1 < sk_X509_num(chain); ++depth) {
    X509* certificate = sk_X509_value(chain, depth);
    if (!x509::allowed_signature_hash(x509::Certificate::share(certificate).signature_hash())) {
      // The certificate, depth and error are stored in the context so that SSL_get_verify_result
      // can later give handshake_failure the reason.
      X509_STORE_CTX_set_current_cert(context, certificate);
      X509_STORE_CTX_set_error_depth(context, depth);
      X509_STORE_CTX_set_error(context, X509_V_ERR_CA_MD_TOO_WEAK);
      return 0;
    }
  }
  return 1;
}

// The configuration of a create whose image the client uploads after the
// command. A bhyve guest has no image to upload.
vmm_core::Unikernel_config* image_to_collect(Command& command) {
  // The result points into the command, so the caller can store the uploaded image there; it is
  // valid only as long as the command is. Null means there is nothing to collect: no create, an
  // image that came with the command, or a bhyve guest.
  vmm_core::Unikernel_config* config = vmm_commands::create_config(command);
  if (config == nullptr || !config->image.empty() || config->typ == vmm_core::Typ::BHyve) return nullptr;
  return config;
}

// Why the bytes a handshake sent found no room.
std::string no_room_text(const No_room& refused, const std::string& source, const Handshakes& handshakes) {
  // When the source's own bound was hit, the text names that source's bytes alone; for the bound
  // on everybody it gives the sum too.
  switch (refused.bound) {
    case Bound::source:
      return fmt::format("handshakes from {} hold {} bytes: no room for {} more", source,
                         handshakes.bytes_from(source), refused.bytes);
    case Bound::everybody:
      break;
  }
  return fmt::format("handshakes hold {} bytes, {} of them from {}: no room for {} more", handshakes.bytes(),
                     handshakes.bytes_from(source), source, refused.bytes);
}

// Two variants are nested: first the command must be a block command, then that one must be a set.
bool is_block_set(const Command& command) {
  const auto* block = std::get_if<Block_cmd>(&command);
  return block != nullptr && std::holds_alternative<Block_set>(*block);
}

// Ends the request with `result`, at the reply pace; its outcome does not
// matter, the session ends after it.
asio::awaitable<void> final_reply(Session& session, const vmm_tls::Request& request, Payload result,
                                  Reply_pace pace) {
  // Built before the co_await: g++ 12 frees an aggregate made inside one
  // twice.
  Wire reply{header(request.name, request.version, 0), std::move(result)};
  // The pacer applies the caller's pace to this one reply, so a client that does not read cannot
  // hold the session open for good.
  Reply_pacer pacer(session, pace);
  std::ignore = co_await pacer.write(std::move(reply));
}

// The failure's text, with the reason why a chain was refused.
std::string handshake_failure(Session& session, const asio::error_code& ec, bool timed_out) {
  // The timeout goes first, because neither the error code nor the verify result would name it.
  if (timed_out) return "handshake timed out";
  const long verified = SSL_get_verify_result(session.native_handle());
  // X509_V_OK is also what OpenSSL reports when no chain has been looked at yet; the plain error
  // then says all there is.
  if (verified == X509_V_OK) return ec.message();
  return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verified));
}

// The source of a connection, which handshake limits apply to.
std::string source_of(const vmm_lwt::Stream_socket& socket) {
  // Peers without an IP address all count as the one source "local" and share its limits.
  const vmm_lwt::Sockaddr peer = vmm_lwt::peer_address(socket);
  if (const auto* inet = std::get_if<vmm_lwt::Inet_address>(&peer))
    return quorvel_tls_endpoint::source_of(inet->address);
  return "local";
}

// Failures of accept that more attempts cannot mend until a connection
// ends.
bool out_of_resources(const asio::error_code& ec) {
  // A full descriptor table of the process and one of the whole system are different errors; both
  // are covered, and accept_loop pauses on them.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == std::errc::too_many_files_open_in_system;
}

// Many connections need many descriptors: the soft limit rises to the hard
// one (nothing here uses select()).
void raise_descriptor_limit() {
  rlimit limit{};
  // Nothing to do when the limit cannot be read or is at its maximum already.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A failure is only logged: the endpoint then works with the old limit and reaches it sooner.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    logs::warn(log_source(), "cannot raise the descriptor limit: {}", std::strerror(errno));
}

// Large buffers (replies read from the daemons, the pieces of handshakes)
// are freed in numbers: with its default, adaptive threshold the allocator
// would keep such buffers below 32 MiB in its heap once freed, and the
// process would hold far more than its shares. From this size on a buffer is
// mapped on its own, and given back to the system when freed.
constexpr int own_mapping_from = 128 * 1024;

// Rounds down to whole MiB: one and a half MiB is printed as 1 MiB.
std::string mib(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// Cuts off fractions, so 1500 ms is printed as 1 s; limits below a second would show as 0 s.
std::string seconds(std::chrono::steady_clock::duration duration) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// The limits, for the manual.
std::string limits_text(const Limits& limits) {
  const Handshake_limits& handshakes = limits.handshakes;
  // The plain placeholders are filled in order, so a sentence that is added or moved needs its
  // argument moved along; small and small_chain are named because they stand outside that order.
  // $(tname) has no braces and passes through for the manual to replace. The reply lag is derived:
  // a lag of 3 windows at 64 KiB each would read 192 KiB.
  return fmt::format(
      "No peer or tenant holds $(tname) for the others. A tenant is the path its chain grants, the sub-CAs "
      "below it included; chains without a policy, such as leaves of the CA itself, are the operator's. Verified "
      "connections: {} in all, {} per tenant, {} for all tenants together, the rest kept for the operator, each "
      "until it is closed; a relay (a subscription, a dump) silent for {} gives its connection up to a newcomer "
      "that finds no room, and both of its sides are closed. A "
      "connection has {} to send its first byte, {} per source (an IPv4 address, or an IPv6 /64) and {} in all may "
      "wait; handshakes: {} per source and {} in all, {} each, holding the bytes their peers sent, at most {} per "
      "source and {} in all; a client hello or a certificate message is read only once all of it has arrived, "
      "and what the TLS library builds from a certificate takes about three times its length besides. When all "
      "places or bytes are taken, a newcomer whose source holds less than another closes that source's "
      "longest-waiting connection. From its handshake until it is closed, a connection keeps what the TLS library "
      "made of its peer's certificates (about twice their length, extra certificates the peer sent included) and "
      "the request read from its leaf (at most the leaf's length): where that is more than {small_chain} KiB, it is "
      "charged to its tenant's share of memory below, and a connection that finds no room for it gets \"no room "
      "for the certificate chain now\". An upload (an image after a create, block data) must bring at least {} KiB in "
      "every {}, or it is ended; while replies wait for a client, it must take (acknowledge) them at a pace of {} "
      "KiB in every {}: its connection is closed once it is {} KiB behind that pace ({} without taking anything), "
      "and taking more than the pace asks, or all that waits, brings it level with the pace, never ahead; the "
      "kernel holds at most {} KiB not yet sent towards it, sizing what is in flight to the link. Over a "
      "connection that is not TCP, a client must instead take at least {} KiB of each reply in every {}, counting "
      "what could be written to it. Images "
      "being uploaded and chunks of block data not yet passed on to the daemon, with the room reserved for them "
      "as their bytes arrive, hold at most {} per connection; with the replies larger than {small} KiB (an "
      "image, block data, a listing), from before they are read from the daemon until they are sent, and with the "
      "verified chains, they hold at "
      "most {} per tenant, {} for all tenants and {} in all; an upload that finds no room is ended, and a reply "
      "that finds no room fails with \"no room for the reply now\". Replies of up to {small} KiB are small and "
      "never wait for room. "
      "A remote create carries its image in the "
      "client's certificate, whose message is at most {} bytes: the client refuses a larger one, such as that of a "
      "40 MB image, with \"certificate too big for TLS\".",
      limits.connections.total, limits.connections.per_tenant, limits.connections.tenants,
      seconds(limits.relay_silence), seconds(limits.first_bytes), handshakes.waiting_per_source, handshakes.waiting,
      handshakes.handshakes_per_source, handshakes.handshakes, seconds(limits.handshake),
      mib(handshakes.bytes_per_source), mib(handshakes.bytes), limits.upload.minimum >> 10,
      seconds(limits.upload.window), limits.reply.minimum >> 10, seconds(limits.reply.window),
      (limits.reply.lag * limits.reply.minimum) >> 10, seconds(limits.reply.window * limits.reply.lag),
      limits.unsent >> 10, limits.reply.minimum >> 10, seconds(limits.reply.window), mib(max_image),
      mib(limits.memory.per_tenant), mib(limits.memory.tenants), mib(limits.memory.total),
      vmm_tls::max_certificate_message, fmt::arg("small", max_small_reply >> 10),
      fmt::arg("small_chain", max_small_chain >> 10));
}

}  // namespace

// The manual's figures come from default-constructed Limits, so a changed default shows up in the
// text without further edits.
manual::Info info() {
  return {
      .name = "quorvel-tls-endpoint",
      .summary = "Remote quorvel access",
      .description = {"$(tname) opens a TCP socket (or using systemd or inetd) where incoming\n"
                      "        mutually authenticated TLS sessions are expected. When an authenticated\n"
                      "        TLS client certificate is received, the contained quorvel command is\n"
                      "        forwarded to the respective quorvel daemon. The reply is sent back to\n"
                      "        the TLS client.",
                      limits_text(Limits{})},
      .exits = {{exit_inetd_logging, "on --inetd without --syslog while logging is enabled."}},
  };
}

// Only declares the options; their values arrive when the program parses its arguments. The
// callbacks keep a reference to options, which must therefore outlive the program.
void command_line(manual::Command& program, Options& options) {
  CLI::App& app = program.app();
  app.add_option("CA", options.ca, "CA certificate")->type_name("CA")->required()->check(CLI::ExistingFile);
  app.add_option("CERT", options.cert, "Certificate")->type_name("CERT")->required()->check(CLI::ExistingFile);
  app.add_option("KEY", options.key, "Private key")->type_name("KEY")->required()->check(CLI::ExistingFile);
  // Shared, because the parser writes to the string after this function has returned; the callback
  // below holds it from then on.
  auto ip = std::make_shared<std::string>();
  CLI::Option* ip_option = app.add_option("--ip", *ip, "Listen IP address")->type_name("IP")->default_str("::");
  quorveld_utils::port_or_socket(program, default_port, options.listen);
  app.add_flag("--inetd", options.inetd, "Inetd mode. Be sure to use --syslog (or --quiet to disable logging)");
  quorveld_utils::syslog(program, options.syslog);
  quorvel_cli::tmpdir(program, options.tmpdir);
  program.before_action([ip, ip_option, &options]() -> Result<void> {
    // Without --ip the address in options stays as it is: the "::" given to default_str is text
    // for the help and is not parsed.
    if (ip_option->count() == 0) return {};
    asio::error_code ec;
    options.ip = asio::ip::make_address(*ip, ec);
    if (ec) return error(fmt::format("invalid IP address {}", *ip));
    return {};
  });
  quorvel_cli::setup_log(program, options.syslog);
  program.action([&options]() -> Result<int> { return jump(options); });
}

namespace {

// What `file`, the `role` on the command line, should hold; `failed` says
// how it does not.
std::string wrong_file(const std::string& file, std::string_view role, std::string_view holds,
                       const std::string& failed) {
  // For example: "a.pem (CA): no PEM certificate; it should hold" followed by the expected
  // content.
  return fmt::format("{} ({}): {}; it should hold {}", file, role, failed, holds);
}

// A file that cannot be read returns its own error through TRY; only a parse error is dressed up
// with the role of the file. An empty list is no error here, so the caller has to check for it.
Result<std::vector<x509::Certificate>> certificates_of(const std::string& file, std::string_view role,
                                                       std::string_view holds) {
  auto certificates = x509::Certificate::list_of_pem(TRY(vmm_unix::read_file(file)));
  if (!certificates) return error(wrong_file(file, role, holds, certificates.error()));
  return certificates;
}

// The single certificate of the CA file.
Result<x509::Certificate> anchor_of(const std::string& file) {
  constexpr std::string_view holds = "the PEM certificate of the CA that signs client chains";
  const std::string pem = TRY(vmm_unix::read_file(file));
  const auto anchors = x509::Certificate::list_of_pem(pem);
  if (!anchors) return error(wrong_file(file, "CA", holds, anchors.error()));
  // Exactly one certificate is accepted; the rest of the function only finds the most helpful text
  // for any other number.
  if (anchors->size() == 1) return anchors->front();
  std::string instead = "no PEM certificate";
  // Two certificates are reported with both subjects, separated by a semicolon. With none, the
  // same text is tried as a private key, to recognise a key file given in place of the CA.
  if (!anchors->empty()) {
    std::vector<std::string> subjects;
    for (const x509::Certificate& anchor : *anchors) subjects.push_back(anchor.subject());
    instead = fmt::format("{} certificates ({})", anchors->size(), fmt::join(subjects, "; "));
  } else if (x509::Private_key::of_pem(pem)) {
    instead = "a private key and no certificate";
  }
  return error("expect single ca as cacert: " + wrong_file(file, "CA", holds, instead));
}

// Whether `certificate` is the one of `key`; unknown when its public key
// cannot be read (the TLS library judges such a pair).
std::optional<bool> is_certificate_of(const x509::Certificate& certificate, const x509::Private_key& key) {
  // There are three outcomes. An empty optional compares equal to neither true nor false, so
  // tls_config takes neither of its error branches for an unknown pair and leaves the judgement to
  // use_certificate_chain.
  const Result<std::string> public_key = certificate.public_key_der();
  if (!public_key) return std::nullopt;
  return *public_key == key.public_der();
}

}  // namespace

// Reads and compares all three files before it creates the context, so that a mix-up on the
// command line is explained in terms of CA, CERT and KEY. Failures are returned, not thrown.
Result<asio::ssl::context> tls_config(const std::string& ca, const std::string& cert, const std::string& key) {
  constexpr std::string_view chain_holds = "the endpoint's PEM certificate chain, its own certificate first";
  const auto chain = TRY(certificates_of(cert, "CERT", chain_holds));
  // Must come before the comparison below, which takes the first certificate of the chain.
  if (chain.empty()) return error(wrong_file(cert, "CERT", chain_holds, "no PEM certificate"));
  constexpr std::string_view key_holds = "the PEM private key of the endpoint's certificate";
  const auto private_key = x509::Private_key::of_pem(TRY(vmm_unix::read_file(key)));
  if (!private_key) return error(wrong_file(key, "KEY", key_holds, private_key.error()));
  const x509::Certificate anchor = TRY(anchor_of(ca));
  // Said here, since the TLS library would only say "key values mismatch".
  if (is_certificate_of(chain.front(), *private_key) == false) {
    // When the key belongs to the CA file's certificate instead, the likely cause is a swapped
    // pair of arguments, and the message says so rather than blaming the key.
    if (is_certificate_of(anchor, *private_key) == true)
      return error(wrong_file(cert, "CERT", chain_holds,
                              fmt::format("its first certificate ({}) does not match the private key in {} (KEY), "
                                          "while the certificate in {} (CA) does: CA and CERT seem swapped",
                                          chain.front().subject(), key, ca)));
    return error(wrong_file(
        key, "KEY", key_holds,
        fmt::format("a private key ({}) that does not match the first certificate ({}) of {} (CERT)",
                    private_key->type_name(), chain.front().subject(), cert)));
  }

  asio::ssl::context context(asio::ssl::context::tlsv13_server);
  SSL_CTX* native = context.native_handle();
  // Both ends of the version range are pinned, so no older protocol can be negotiated.
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return x509::openssl_error("TLS 1.3");
  TRY(vmm_tls_lwt::use_certificate_chain(context, chain, *private_key));

  // The CA file's certificate is the only trust anchor, self-signed or not.
  X509_STORE* store = X509_STORE_new();
  // The context takes ownership of the store in the call below, so the error returns after it need
  // not free it.
  if (store == nullptr) return x509::openssl_error("X509_STORE_new");
  SSL_CTX_set_cert_store(native, store);
  // The store keeps its own reference to the anchor. add_client_CA names the CA to clients in the
  // certificate request, and the partial chain flag lets verification end at an anchor that is not
  // self-signed.
  if (X509_STORE_add_cert(store, anchor.native()) != 1 || SSL_CTX_add_client_CA(native, anchor.native()) != 1 ||
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(native), X509_V_FLAG_PARTIAL_CHAIN) != 1)
    return x509::openssl_error("CA certificate");
  // A client that presents no certificate fails the handshake, so a finished one always has a
  // chain to read the command from.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_command_extension);
  // verify_chain replaces OpenSSL's own verification step and calls X509_verify_cert itself;
  // accept_command_extension, set above, is still consulted during that call.
  SSL_CTX_set_cert_verify_callback(native, verify_chain, nullptr);
  // A longer certificate message fails with SSL_R_EXCESSIVE_MESSAGE_SIZE, to which handshake adds
  // the size allowed so far.
  SSL_CTX_set_max_cert_list(native, vmm_tls::max_certificate_message);

  // A resumed session would carry no verified chain: every connection
  // presents and verifies its chain afresh.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // In TLS 1.3 SSL_OP_NO_TICKET only changes the kind of ticket; a count of zero is what stops
  // them from being sent.
  if (SSL_CTX_set_num_tickets(native, 0) != 1) return x509::openssl_error("session tickets");
  return context;
}

// Returns an exit code only in inetd mode: after its one connection, or at once when logging is
// not possible. As a server it runs until an exception ends it, and failures during the setup are
// thrown too.
int jump(const Options& options) {
  // Under inetd the standard streams usually are the client's socket, where log lines would end up
  // between the TLS records.
  if (options.inetd && !options.syslog && logs::level()) return exit_inetd_logging;
  // Writing to a peer that has gone then fails with an error on that connection instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // Another allocator (a sanitizer's) ignores it.
  std::ignore = ::mallopt(M_MMAP_THRESHOLD, own_mapping_from);
  quorvel_cli::set_tmpdir(options.tmpdir);
  auto context = tls_config(options.ca, options.cert, options.key);
  if (!context) throw std::runtime_error(context.error());
  // Declared before the loop: the connections' tasks that the loop destroys
  // at exit give back what they hold to it.
  Endpoint endpoint(*context);
  asio::io_context io;
  if (options.inetd) {
    // inetd hands over the accepted connection as standard input.
    auto socket = vmm_lwt::adopt_socket(io.get_executor(), STDIN_FILENO);
    if (!socket) throw std::runtime_error(socket.error());
    // The connection is the only task, so io.run returns when it is done.
    asio::co_spawn(io, endpoint.connection(std::move(*socket)), rethrow);
    io.run();
    return 0;
  }
  // The listen address matters only when a port is opened here; a socket from systemd is bound
  // already.
  auto acceptor = std::holds_alternative<quorveld_utils::Systemd_socket>(options.listen)
                      ? vmm_lwt::systemd_socket(io.get_executor())
                      : vmm_lwt::port_socket(io.get_executor(), options.ip,
                                             std::get<quorveld_utils::Port>(options.listen).port);
  if (!acceptor) throw std::runtime_error(acceptor.error());
  // The loop holds a reference to the acceptor, which lives in this function until io.run is over.
  asio::co_spawn(io, endpoint.accept_loop(*acceptor), rethrow);
  io.run();
  // accept_loop has no way to return, so coming back from io.run without an exception is a bug.
  throw std::logic_error("the accept loop ended");
}

// Accepts for as long as the process runs. Each admitted connection gets a task of its own, so a
// slow handshake does not delay the next accept.
asio::awaitable<void> Endpoint::accept_loop(vmm_lwt::Acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec.category() == asio::system_category())
        logs::err(log_source(), "Unix error {} in {}", ec.message(), "accept");
      else
        logs::err(log_source(), "exception {}", ec.message());
      // Retrying at once would spin until a connection ends.
      if (out_of_resources(ec)) {
        // The connection that could not be accepted stays queued in the kernel, and accept would
        // fail again immediately.
        pause.expires_after(accept_pause);
        std::ignore = co_await pause.async_wait(use_tuple);
      }
      // Other failures, such as a peer that left before it was accepted, do not stop the following
      // ones from succeeding, so there is no pause.
      continue;
    }
    // The ticket travels with the socket into the task and holds its place among the waiting
    // connections. Without a ticket the socket has been closed by admit already.
    if (std::optional<Handshakes::Ticket> ticket = admit(socket))
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), std::move(*ticket)), rethrow);
  }
}

// Decides whether a new connection may wait for its first bytes. Either the caller gets a ticket
// for it, or the socket is closed, the refusal is counted and nothing is returned.
std::optional<Handshakes::Ticket> Endpoint::admit(vmm_lwt::Stream_socket& socket) {
  // Where this fails (a socket that is not TCP), the kernel's own bound
  // applies.
  std::ignore = vmm_lwt::bound_unsent(socket, limits_.unsent);
  const std::string source = source_of(socket);
  std::optional<Handshakes::Ticket> ticket = handshakes_.admit(source);
  if (ticket) return ticket;
  vmm_lwt::safe_close(socket);
  log_refusal(source, fmt::format("{} connections wait for their first bytes, {} of them from {}",
                                  handshakes_.waiting(), handshakes_.waiting_from(source), source));
  return std::nullopt;
}

// Writes at most one line a second, so that a flood of connections does not become a flood of log
// lines. If 50 refusals follow within a second of a line, they are only counted; the next one
// after that second reports 51. Source and reason are those of the latest refusal.
void Endpoint::log_refusal(const std::string& source, const std::string& why) {
  ++refused_unlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (now - refusal_logged_ < std::chrono::seconds(1)) return;
  logs::warn(log_source(), "closed {} connections (the latest from {}): {}", refused_unlogged_, source, why);
  refused_unlogged_ = 0;
  refusal_logged_ = now;
}

// The inetd counterpart of accept_loop: it awaits serve instead of spawning it, so the task lasts
// as long as the connection.
asio::awaitable<void> Endpoint::connection(vmm_lwt::Socket socket) {
  if (std::optional<Handshakes::Ticket> ticket = admit(socket)) co_await serve(std::move(socket), std::move(*ticket));
}

// Takes a connection from its first byte to a finished handshake. A text is a failure the caller
// should log. An empty result means success, but also an end that has been logged here already, so
// the caller must ask the session whether the handshake is finished. The ticket is given back when
// this coroutine ends.
asio::awaitable<std::optional<std::string>> Endpoint::handshake(Session& session, Handshakes::Ticket ticket) {
  const std::string source = ticket.source();
  // A newcomer from a source that holds less may take its place.
  ticket.on_displaced([this, &session, source] {
    // Closing the socket makes the pending wait or handshake below return with an error;
    // ticket.displaced() then tells it from a real failure.
    vmm_lwt::safe_close(session.next_layer());
    log_refusal(source, "made room for a source that holds less");
  });
  {
    // Until its first bytes a peer costs a descriptor: it has little time.
    const vmm_tls_lwt::Watchdog watchdog(session, limits_.first_bytes);
    // Waits until something can be read without reading it, so a silent peer costs no TLS work.
    const auto [ec] = co_await session.next_layer().async_wait(asio::socket_base::wait_read, use_tuple);
    // Asked before the error is looked at: a peer that ran out of time is logged at debug level
    // and not reported as a failure.
    if (watchdog.fired()) {
      logs::debug(log_source(), "nothing from {} within {}", source, pp_duration(limits_.first_bytes));
      co_return std::nullopt;
    }
    if (ticket.displaced()) co_return std::nullopt;
    if (ec) co_return ec.message();
  }
  // Moves the connection from the waiting ones to the handshakes, which have limits of their own.
  // If those leave no place, the result is empty and converse closes the socket.
  if (!ticket.start()) {
    log_refusal(source, fmt::format("{} handshakes are in progress, {} of them from {}", handshakes_.in_progress(),
                                    handshakes_.from(source), source));
    co_return std::nullopt;
  }
  // The first watchdog ended with its block, so the time for the handshake counts from the first
  // bytes and not from the accept.
  const vmm_tls_lwt::Watchdog watchdog(session, limits_.handshake);
  const auto done = co_await held_handshake(session, ticket);
  // Displacement is checked before the error is read, as the closed socket would otherwise be
  // reported as a failed handshake.
  if (done || ticket.displaced()) co_return std::nullopt;
  if (const auto* refused = std::get_if<No_room>(&done.error()))
    co_return no_room_text(*refused, source, handshakes_);
  const asio::error_code ec = std::get<asio::error_code>(done.error());
  std::string failure = handshake_failure(session, ec, watchdog.fired());
  // OpenSSL's text for this error gives no size. The number added is the smaller of the bytes
  // charged so far and the longest message allowed, so it never exceeds the limit.
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_EXCESSIVE_MESSAGE_SIZE)
    failure += fmt::format(" (certificate messages of up to {} bytes so far)",
                           std::min(ticket.charged(), vmm_tls::max_certificate_message));
  co_return failure;
}

asio::awaitable<void> Endpoint::serve(vmm_lwt::Socket socket, Handshakes::Ticket ticket) {
  // Taken while the socket is still here: it is moved away below, and a closed socket could no
  // longer name its peer.
  const std::string peer = vmm_lwt::pp_sockaddr(vmm_lwt::peer_address(socket));
  // Whatever fails here is this connection's alone, an allocation sized by
  // what its peer sent included: it ends, and what it held is freed before
  // the failure is logged.
  try {
    co_await converse(std::move(socket), std::move(ticket));
  } catch (const std::bad_alloc&) {
    logs::err(log_source(), "out of memory while serving {}: closed its connection", peer);
  } catch (const std::exception& e) {
    logs::err(log_source(), "error while serving {}: {}: closed its connection", peer, e.what());
  }
}

asio::awaitable<void> Endpoint::converse(vmm_lwt::Socket socket, Handshakes::Ticket ticket) {
  // Given back once the session, which keeps the chain, is gone.
  Held held;
  Session session(std::move(socket), context_);
  // The ticket moves into the handshake and is given back when that returns, so a long command
  // does not occupy a place among the handshakes.
  std::optional<std::string> failed = co_await handshake(session, std::move(ticket));
  // Without a handshake there is no session to close.
  if (failed || !SSL_is_init_finished(session.native_handle())) {
    vmm_lwt::safe_close(session.next_layer());
    // No text means that handshake, or the callback that made room for another source, has dealt
    // with the log.
    if (failed) logs::err(log_source(), "error establishing TLS connection: {}", *failed);
    co_return;
  }
  std::string failure;
  try {
    co_await handle(session, held);
  } catch (const std::bad_alloc&) {
    // Goes on to serve, skipping the TLS close below, which might need memory itself.
    throw;
  } catch (const std::exception& e) {
    // Only noted here, because co_await is not allowed inside a handler and the session still has
    // to be closed properly.
    failure = e.what();
  }
  if (!failure.empty()) logs::err(log_source(), "error while handle() {}", failure);
  co_await vmm_tls_lwt::close(session);
}

// Works through one request: reads the command from the verified chain, takes a connection slot
// for the tenant, charges the memory of the chain, collects an image if one is due, runs the
// command and sends the result. Returning early leaves the closing to converse, and what was put
// into held lasts until the session is gone.
asio::awaitable<void> Endpoint::handle(Session& session, Held& held) {
  const auto chain = vmm_tls_lwt::verified_chain(session);
  if (!chain) throw std::runtime_error("error while getting epoch");
  auto request = vmm_tls::handle(*chain);
  // Without a readable request there is no name or version to put in a reply, so the session ends
  // without one.
  if (!request) {
    logs::err(log_source(), "failed to handle TLS connection {}", request.error());
    co_return;
  }
  const std::string tenant = tenant_of(request->policies);
  // Kept in held rather than in a local variable, so the connection counts until its session is
  // destroyed and not just until this method returns.
  if (std::optional<Shares::Holding> taken = take_connection(tenant)) held.slot.emplace(std::move(*taken));
  if (!held.slot) {
    logs::warn(log_source(), "{} connections are open, {} of them of {}: closing a connection of {}",
               connections_.total(), connections_.held(tenant), pp_tenant(tenant), pp_tenant(tenant));
    co_return;
  }
  // Charged at once: nothing has yielded since the handshake's own bytes
  // were given back.
  held.chain.emplace(memory_.holding(tenant));
  // A chain of exactly max_small_chain bytes is still free of charge; one byte more and all of it
  // is charged, not just the excess.
  if (const std::size_t kept = kept_after_handshake(session); kept > max_small_chain && !held.chain->add(kept)) {
    Payload refused = no_room(*held.chain, "the certificate chain", kept);
    co_await final_reply(session, *request, std::move(refused), limits_.reply);
    co_return;
  }
  std::optional<Shares::Holding> image = memory_.holding(tenant);
  // The image is written into the request itself, so that execute sends a complete create command.
  // Its bytes are charged to the holding while they arrive.
  if (vmm_core::Unikernel_config* config = image_to_collect(request->command))
    config->image = co_await read_image(session, *image, limits_.upload);
  // The slot is passed along by reference because end_silent_relay may take it away while the
  // command runs.
  Payload result = co_await execute(session, *request, held.slot, image);
  // A relay that was ended has closed the connection.
  if (!session.next_layer().is_open()) co_return;
  co_await final_reply(session, *request, std::move(result), limits_.reply);
}

// Gives the key under which connections and memory are counted. An empty string stands for the
// operator, who has no share of a tenant's kind.
std::string tenant_of(const vmm_tls::Policy_list& policies) {
  // The deepest path comes first.
  if (policies.empty() || policies.back().first.is_root()) return {};
  // The last entry is the topmost path, so a client below a sub-CA counts for the tenant above it:
  // with a path and then its parent in the list, the parent is the tenant.
  return policies.back().first.to_string();
}

// Tries for a place, and if there is none ends at most one silent relay and tries once more. The
// second attempt can fail too, as the relay that ended need not have freed the share that was
// full.
std::optional<Shares::Holding> Endpoint::take_connection(const std::string& tenant) {
  Shares::Holding slot = connections_.holding(tenant);
  if (slot.add(1) || (end_silent_relay(tenant) && slot.add(1))) return slot;
  return std::nullopt;
}

// Frees the slot of the relay that has been silent longest, among those the newcomer may end.
// False means no relay qualified and nothing was changed.
bool Endpoint::end_silent_relay(const std::string& tenant) {
  // Within its own share a tenant ends only its own relays; otherwise a
  // tenant ends another tenant's, and the operator anybody's.
  const bool own_share_full = !tenant.empty() && connections_.held(tenant) >= connections_.limits().per_tenant;
  const auto silent_since = std::chrono::steady_clock::now() - limits_.relay_silence;
  Relay* longest = nullptr;
  for (Relay& relay : relays_) {
    // A relay without a slot was ended before and only waits for its coroutine to take it off the
    // list.
    if (relay.slot == nullptr || relay.passed > silent_since) continue;
    const std::string& holder = (*relay.slot)->tenant();
    // With its own share full, a tenant skips the relays of others. Otherwise a tenant skips only
    // the operator's, whose holder is empty, and the operator skips none. With a share of 8, a
    // tenant holding 8 can end just its own relays; one holding 5 can also end another tenant's.
    if (own_share_full ? holder != tenant : !tenant.empty() && holder.empty()) continue;
    // The earliest time of passing is the longest silence.
    if (longest == nullptr || relay.passed < longest->passed) longest = &relay;
  }
  if (longest == nullptr) return false;
  logs::info(log_source(), "ending a relay of {} silent for {} to serve {}", pp_tenant((*longest->slot)->tenant()),
             pp_duration(std::chrono::steady_clock::now() - longest->passed), pp_tenant(tenant));
  // The relay may wait for its client to take a message: it holds its
  // connection until both of its sides are closed.
  vmm_lwt::safe_close(longest->session->next_layer());
  vmm_lwt::safe_close(*longest->daemon);
  // The place is free at once, although the relay's coroutine has yet to notice the closed
  // sockets, so the caller's second attempt can use it. The cleared pointer keeps this relay from
  // being picked again.
  longest->slot->reset();
  longest->slot = nullptr;
  return true;
}

// Opens the connection to the daemon in charge of the command and closes it after the exchange.
// What goes wrong between endpoint and daemon becomes a Failure for the client, not an exception.
asio::awaitable<Payload> Endpoint::execute(Session& session, vmm_tls::Request& request,
                                           std::optional<Shares::Holding>& slot,
                                           std::optional<Shares::Holding>& image) {
  const vmm_lwt::Sockaddr address = vmm_lwt::Unix_address{vmm_core::socket_path(endpoint(request.command).first)};
  auto daemon = co_await vmm_lwt::connect(address);
  if (!daemon) {
    logs::warn(log_source(), "failed to connect to {}", vmm_lwt::pp_sockaddr(address));
    co_return Failure{"couldn't reach service"};
  }
  Payload result = co_await exchange(session, request, *daemon, slot, image);
  vmm_lwt::safe_close(*daemon);
  co_return result;
}

// Runs one command over an open daemon connection. The order is fixed: policies, then the command,
// then streamed block data if there is any, and last the reply, which is either read whole or
// relayed message by message.
asio::awaitable<Payload> Endpoint::exchange(Session& session, vmm_tls::Request& request, vmm_lwt::Socket& daemon,
                                            std::optional<Shares::Holding>& slot,
                                            std::optional<Shares::Holding>& image) {
  const auto [service, kind] = endpoint(request.command);
  // The policies go ahead of the command, so that vmmd knows them when it judges the command. If
  // one is refused, the command is not sent at all.
  if (service == Service::Vmmd) {
    if (const auto failed = co_await add_policies(request.policies, daemon)) {
      vmm_lwt::safe_close(daemon);
      logs::warn(log_source(), "error while applying policies {}", *failed);
      co_return Failure{*failed};
    }
  }
  const Wire command{header(request.name, current_version, next_sequence()), request.command};
  if (!co_await vmm_lwt::write_wire(daemon, command)) co_return Failure{"couldn't write unikernel to VMMD"};
  // The daemon has the image now; what is held from here on are replies.
  if (vmm_core::Unikernel_config* config = vmm_commands::create_config(request.command)) config->image = {};
  const std::string tenant = tenant_of(request.policies);
  image.reset();
  image.emplace(memory_.holding(tenant));
  // The older block commands carry their data in the message itself.
  if (is_block_set(request.command)) {
    // A value here is the failure that ended the upload and becomes the reply; without one the
    // exchange goes on to the daemon's answer.
    if (auto failed = co_await read_stream_write(session, daemon, memory_, tenant, limits_.upload))
      co_return std::move(*failed);
  }
  if (kind == Reply_kind::Single) co_return co_await process(daemon, *image);
  // From here on end_silent_relay can find this exchange. The entry points at the caller's
  // session, socket and slot, and read is given the address of its time, so the list must not move
  // its elements when others are added or removed.
  const auto listed =
      relays_.insert(relays_.end(), Relay{std::chrono::steady_clock::now(), &daemon, &session, &slot});
  Payload result =
      co_await read(request.version, daemon, session, memory_, tenant, limits_.reply, &listed->passed);
  relays_.erase(listed);
  co_return result;
}

// Sends the policies one by one, each only after the daemon has confirmed the one before. The
// first failure stops it and is returned as text; policies accepted up to then are not withdrawn.
// An empty result means that all were accepted, which includes an empty list.
asio::awaitable<std::optional<std::string>> Endpoint::add_policies(const vmm_tls::Policy_list& policies,
                                                                   vmm_lwt::Socket& daemon) {
  for (const auto& [path, policy] : policies) {
    const vmm_core::Name name = vmm_core::Name::make_of_path(path);
    logs::debug(log_source(), "adding policy for {}: {}", name, policy);
    const Wire add{header(name, current_version, next_sequence()), Command{Policy_cmd{Policy_add{policy}}}};
    if (!co_await vmm_lwt::write_wire(daemon, add)) co_return "failed to write policy";
    const auto reply = co_await vmm_lwt::read_wire(daemon);
    if (!reply) co_return "read error after writing policy";
    // Any kind of success will do; a different payload is put into the text, which reaches both
    // the log and the client.
    if (!std::holds_alternative<Success>(reply->payload))
      co_return fmt::format("expected success when adding policy, got: {}", *reply);
  }
  co_return std::nullopt;
}

}  // namespace quorvel_tls_endpoint
