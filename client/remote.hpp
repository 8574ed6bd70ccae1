#pragma once
// The TLS connection of a remote run: the own chain checked against the
// server CA first, then a TCP connection to the endpoint and a TLS
// handshake presenting the chain. Loop thread only.

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "builders.hpp"
#include "exit_status.hpp"
#include "vmm_tls_lwt.hpp"
#include "x509.hpp"

namespace quorvel_client {

// An established session with the context it needs, which must outlive it.
struct Tls_connection {
  std::unique_ptr<asio::ssl::context> context;
  std::unique_ptr<vmm_tls_lwt::Session> session;
};

// The own certificate, what leads from it to the endpoint's trust anchor,
// and its key.
struct Own_chain {
  x509::Certificate leaf;
  std::vector<x509::Certificate> chain;
  const x509::Private_key* key;  // outlives the connection attempt
};

// "TLS alert: <alert>" for an alert the peer sent, "TLS failure: <reason>"
// for another failure of the TLS layer, else the system's message.
std::string pp_tls_failure(const std::error_code& failure);

// Logs a failed handshake, or a failure on the first read of a session,
// and gives the run's status: the endpoint refused the own chain (119), the
// endpoint's certificate did not validate (120), anything else (121).
Exit_status classify_tls_error(const std::error_code& failure);

// Connects to the endpoint at `remote` and completes a handshake with
// `own` within `handshake_limit`; a handshake that takes longer fails as a
// connection does (122). Every failure is logged; an unreadable
// `server_ca_file` throws std::runtime_error (an internal error).
asio::awaitable<std::variant<Tls_connection, Exit_status>> connect_remote(
    Remote remote, Own_chain own, std::string server_ca_file,
    std::chrono::steady_clock::duration handshake_limit = vmm_tls_lwt::handshake_timeout);

}  // namespace quorvel_client
