/*
 * Opens a mutually authenticated TLS connection to a remote endpoint and turns each way it can
 * fail into an exit status. connect_remote first checks the own key and chain locally, then
 * connects over TCP, builds the TLS context and runs the handshake under a time limit. The same
 * anchors serve twice, for the own chain and for the server's certificate. Failures are logged
 * where they are found and returned as a status, except that an unusable anchor file throws.
 */
#include "remote.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <tuple>

#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "files.hpp"
#include "interrupt.hpp"
#include "log.hpp"
#include "vmm_asn.hpp"

namespace quorvel_client {
namespace {

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing it, hence the structured bindings below.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool from_tls_layer(const std::error_code& failure) {
  // In this category the error value is a packed OpenSSL error code, which is what makes
  // ERR_GET_REASON meaningful for it.
  return failure.category() == asio::error::get_ssl_category();
}

// The alert the peer sent, when `failure` is one.
std::optional<int> received_alert(const std::error_code& failure) {
  if (!from_tls_layer(failure)) return std::nullopt;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(failure.value()));
  // OpenSSL reports a received alert as its number plus SSL_AD_REASON_OFFSET, which is 1000:
  // "unknown CA", alert 48, arrives as reason 1048 and gives 48 here. Reasons outside 1000 to 1255
  // are failures found on this side, not alerts.
  if (reason < SSL_AD_REASON_OFFSET || reason > SSL_AD_REASON_OFFSET + 255) return std::nullopt;
  return reason - SSL_AD_REASON_OFFSET;
}

// Whether the endpoint refused the chain presented to it. Besides "bad
// certificate" and "certificate expired", an OpenSSL endpoint names other
// reasons for the same refusal, such as "unknown CA" for a chain that does
// not lead to its trust anchor.
bool refuses_own_chain(std::optional<int> alert) {
  if (!alert) return false;
  switch (*alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_CERTIFICATE_REQUIRED: return true;
    // Other alerts, such as a handshake failure, do not single out the certificate;
    // classify_tls_error reports them as a communication failure.
    default: return false;
  }
}

// Throws instead of returning a Result. connect_remote does not catch it, so a file that cannot be
// read or parsed reaches whoever awaits that coroutine as an exception.
std::vector<x509::Certificate> server_anchors(const std::string& file) {
  const Result<std::string> pem = read_file(file);
  if (!pem) throw std::runtime_error(pem.error());
  Result<std::vector<x509::Certificate>> anchors = x509::Certificate::list_of_pem(*pem);
  if (!anchors) throw std::runtime_error(file + ": " + anchors.error());
  return std::move(*anchors);
}

std::string chain_pem(const Own_chain& own) {
  std::vector<std::string> pems;
  for (const x509::Certificate& certificate : own.chain) pems.push_back(certificate.to_pem());
  std::string leaf = own.leaf.to_pem();
  if (leaf.ends_with('\n')) leaf.pop_back();
  // Nothing stands between the last intermediate and "leaf:", so the line break there is the final
  // newline of that certificate's PEM.
  return fmt::format("intermediate:\n{}leaf:\n{}", fmt::join(pems, "\n"), leaf);
}

// Resolves as `resolver.async_resolve` does. Asio resolves on a thread of
// its own that the first resolution starts, and a new thread inherits the
// signals its creator holds: started while the interruptions are held, it
// never takes one, so they wait for the loop's thread, which holds them only
// while it registers a temporary (interrupt.hpp).
template <typename Token>
auto resolve_holding_signals(asio::ip::tcp::resolver& resolver, std::string host, std::string service, Token&& token) {
  // With an awaitable token the initiation may run later than this call, so the strings are moved
  // along as arguments. The resolver is captured by reference and must outlive the wait, as the
  // local one in connect_tcp does.
  return asio::async_initiate<Token, void(asio::error_code, asio::ip::tcp::resolver::results_type)>(
      [&resolver](auto handler, const std::string& host, const std::string& service) {
        // Held only while the resolution is started, not while its answer is awaited: the mask is
        // restored when this lambda returns.
        const Signals_held held;
        resolver.async_resolve(host, service, std::move(handler));
      },
      token, std::move(host), std::move(service));
}

// A TCP connection to one of the host's addresses, tried in turn.
asio::awaitable<std::expected<vmm_lwt::Socket, std::string>> connect_tcp(const Remote& remote) {
  const auto executor = co_await asio::this_coro::executor;
  // The port goes to the resolver as text, so its range is checked while it is still a number:
  // 65535 passes, 65536 does not.
  if (remote.port < 0 || remote.port > 65535) co_return std::unexpected(fmt::format("port {} out of range", remote.port));
  asio::ip::tcp::resolver resolver(executor);
  const auto [resolve_error, addresses] =
      co_await resolve_holding_signals(resolver, remote.host, std::to_string(remote.port), use_tuple);
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  // Survives only when the resolver succeeds without an entry. Otherwise each failed attempt
  // overwrites it, and the caller sees the error of the last address.
  std::string last = "no address";
  for (const auto& entry : addresses) {
    const asio::generic::stream_protocol::endpoint target(entry.endpoint());
    // A new socket for each address, since the next one may belong to another family (IPv4 or
    // IPv6) and a failed attempt should leave no state behind.
    vmm_lwt::Socket socket(executor);
    const auto [connect_error] = co_await socket.async_connect(target, use_tuple);
    if (!connect_error) {
      logs::debug(log_source(), "connected to remote host {}:{}", entry.endpoint().address().to_string(),
                  remote.port);
      co_return std::move(socket);
    }
    last = connect_error.message();
  }
  co_return std::unexpected(last);
}

// The client context: the server's certificate checked against `anchors`
// (no server name), the own chain presented.
Result<std::unique_ptr<asio::ssl::context>> client_context(const std::vector<x509::Certificate>& anchors,
                                                           const Own_chain& own) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  for (const x509::Certificate& anchor : anchors)
    if (X509_STORE_add_cert(store, anchor.native()) != 1) return x509::openssl_error("X509_STORE_add_cert");
  // Lets any certificate in the store end a chain, even one that is not self-signed. Without the
  // flag, an intermediate or the server's own certificate would not do as an anchor.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  context->set_verify_mode(asio::ssl::verify_peer);
  // TLS wants the sender's own certificate first and its issuers after it.
  std::vector<x509::Certificate> presented{own.leaf};
  presented.insert(presented.end(), own.chain.begin(), own.chain.end());
  TRY(vmm_tls_lwt::use_certificate_chain(*context, presented, *own.key));
  return context;
}

}  // namespace

std::string pp_tls_failure(const std::error_code& failure) {
  // Tested first because a received alert also belongs to the TLS layer and would otherwise get
  // the more general text below.
  if (const std::optional<int> alert = received_alert(failure))
    return fmt::format("TLS alert: {}", SSL_alert_desc_string_long(*alert));
  if (from_tls_layer(failure) || failure.category() == asio::ssl::error::get_stream_category())
    return fmt::format("TLS failure: {}", failure.message());
  return failure.message();
}

Exit_status classify_tls_error(const std::error_code& failure) {
  const std::string printed = pp_tls_failure(failure);
  if (refuses_own_chain(received_alert(failure))) {
    logs::err(log_source(), "local authentication failure {}", printed);
    return Exit_status::Local_authentication_failed;
  }
  // Here this side refused the server's certificate, while the branch above is the server refusing
  // ours. The reason for a failed verification lies below the alert offset, so the two cannot both
  // match.
  if (from_tls_layer(failure) &&
      ERR_GET_REASON(static_cast<unsigned long>(failure.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    logs::err(log_source(), "remote authentication failure {}", printed);
    return Exit_status::Remote_authentication_failed;
  }
  logs::err(log_source(), "failed to establish TLS connection: {}", printed);
  return Exit_status::Communication_failed;
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions, even when the caller passed temporaries.
asio::awaitable<std::variant<Tls_connection, Exit_status>> connect_remote(
    Remote remote, Own_chain own, std::string server_ca_file, std::chrono::steady_clock::duration handshake_limit) {
  // An unreadable public key and a key that does not match both end here, before the anchor file
  // is read or a connection is made.
  if (const Result<std::string> leaf_key = own.leaf.public_key_der(); !leaf_key || *leaf_key != own.key->public_der()) {
    logs::err(log_source(), "{}", leaf_key ? "Public key of certificate doesn't match private key" : leaf_key.error());
    co_return Exit_status::Cli_failed;
  }
  const std::vector<x509::Certificate> anchors = server_anchors(server_ca_file);
  // The own chain must lead to an anchor in the server CA file, so a chain that fails this check
  // is reported without contacting the endpoint.
  if (const Result<void> valid = x509::verify_chain(anchors, own.leaf, own.chain, vmm_asn::oid); !valid) {
    logs::err(log_source(), "TLS validation error of provided certificate chain: {}", valid.error());
    co_return Exit_status::Certificate_chain_failed;
  }
  // This host name connects nowhere: the verified chain is printed, and since there is no
  // connection to return, the result has to be an exit status.
  if (remote.host == "-") {
    logs::app(log_source(), "{}", chain_pem(own));
    co_return Exit_status::Communication_failed;
  }
  std::expected<vmm_lwt::Socket, std::string> socket = co_await connect_tcp(remote);
  if (!socket) {
    logs::err(log_source(), "connect failed with {}", socket.error());
    co_return Exit_status::Connect_failed;
  }
  Result<std::unique_ptr<asio::ssl::context>> context = client_context(anchors, own);
  if (!context) {
    // No session owns the socket yet, so it is closed here.
    vmm_lwt::safe_close(*socket);
    logs::err(log_source(), "tls configuration failed: {}", context.error());
    co_return Exit_status::Cli_failed;
  }
  // The session is built from a reference to the context. The context sits on the heap, so moving
  // its pointer into the returned Tls_connection does not change its address.
  auto session = std::make_unique<vmm_tls_lwt::Session>(std::move(*socket), **context);
  asio::error_code handshake_error;
  bool timed_out = false;
  {
    // An endpoint that accepts and then stays silent would hold the run.
    const vmm_tls_lwt::Watchdog watchdog(*session, handshake_limit);
    std::tie(handshake_error) = co_await session->async_handshake(asio::ssl::stream_base::client, use_tuple);
    // Read before the block ends and destroys the watchdog; both results are declared outside so
    // that they outlive it.
    timed_out = watchdog.fired();
  }
  // Tested before the handshake error, so that running out of time is reported as such whatever
  // error the handshake ended with. The seconds logged are truncated: a limit of 2500 milliseconds
  // prints as 2.
  if (timed_out) {
    logs::err(log_source(), "the TLS handshake with {}:{} timed out after {} seconds", remote.host, remote.port,
              std::chrono::duration_cast<std::chrono::seconds>(handshake_limit).count());
    co_return Exit_status::Connect_failed;
  }
  if (handshake_error) {
    // Only the underlying socket is closed, since the handshake did not complete and there is no
    // established TLS session to shut down.
    vmm_lwt::safe_close(session->next_layer());
    co_return classify_tls_error(handshake_error);
  }
  logs::debug(log_source(), "finished tls handshake");
  co_return Tls_connection{std::move(*context), std::move(session)};
}

}  // namespace quorvel_client
