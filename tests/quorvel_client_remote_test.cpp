// The client's side of a remote run: connecting to the TLS endpoint.

#include "remote.hpp"

#include <chrono>
#include <variant>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vmm_commands.hpp"

namespace {

using namespace quorvel_client;
using test_support::run_task;

TEST(QuorvelClientRemote, SilentEndpointEndsTheRunAsAFailedConnection) {
  test_support::Temp_dir tmp;
  const test_support::Credential root = test_support::mint_ca("root");
  const test_support::Credential leaf = test_support::mint(
      {.common_name = "web", .command = vmm_commands::Command{vmm_commands::Unikernel_cmd{vmm_commands::Unikernel_info{}}}},
      &root);
  const std::string server_ca = tmp.file("server-ca.pem");
  test_support::write_pem(server_ca, {root.certificate});

  // It takes connections (the kernel completes them) and never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Remote remote{.host = "127.0.0.1", .port = silent.local_endpoint().port()};
  const auto outcome = run_task(io, connect_remote(remote, Own_chain{leaf.certificate, {}, &leaf.key}, server_ca,
                                                   std::chrono::milliseconds(200)));
  ASSERT_TRUE(std::holds_alternative<Exit_status>(outcome));
  EXPECT_EQ(std::get<Exit_status>(outcome), Exit_status::Connect_failed);
}

}  // namespace
