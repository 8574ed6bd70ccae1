// Runs the built quorvel-tls-endpoint in a private network namespace: TLS
// clients of this test (and the openssl tool) connect over loopback, and
// sockets of this test stand in for the daemons and record what the
// endpoint sends them. At the end, the real daemons serve a tenant.

#include <arpa/inet.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/daemons.hpp"
#include "support/delay_line.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "support/netns.hpp"
#include "support/programs.hpp"
#include "support/run_task.hpp"
#include "support/solo5_config.hpp"
#include "support/solo5_image.hpp"
#include "support/subprocess.hpp"
#include "support/tcp_table.hpp"
#include "vmm_asn.hpp"
#include "vmm_core/paths.hpp"
#include "quorvel_tls_endpoint.hpp"
#include "quorvel_tls_endpoint/held_handshake.hpp"
#include "vmm_tls_lwt.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vmm_commands;
using test_support::Credential;
using test_support::eventually;
using test_support::mint;
using test_support::policy_add;
using test_support::Process;
using test_support::read_file;
using test_support::run_task;
using namespace std::chrono_literals;

const std::string endpoint_program = QUORVEL_TLS_ENDPOINT;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace("service");

vmm_core::Policy tenant_policy(std::int64_t unikernels, std::int64_t memory = 64) {
  return vmm_core::Policy{.unikernels = unikernels, .cpuids = {0}, .memory = memory, .block = 10, .bridges = {"service"}};
}

const Command info_command = Unikernel_cmd{Unikernel_info{}};

vmm_core::Name name_of(const std::string& text) { return vmm_core::Name::of_string(text).value(); }

// A listing of `count` unikernels of `tenant`, each with `argv` bytes of
// arguments, at most 64 KiB of them in each.
Payload listing(const std::string& tenant, std::size_t count, std::size_t argv) {
  constexpr std::size_t argument = std::size_t{64} << 10;
  Listings listings;
  for (std::size_t i = 0; i < count; ++i) {
    vmm_core::Unikernel_listing listed;
    listed.cpuids = {0};
    listed.memory = 32;
    listed.digest = std::string(32, 'd');
    listed.started = Timestamp(std::chrono::seconds(1700000000));
    listed.argv.emplace();
    for (std::size_t left = argv; left > 0; left -= std::min(left, argument))
      listed.argv->emplace_back(std::min(left, argument), 'a');
    listings.emplace_back(name_of(fmt::format("{}:web{}", tenant, i)), std::move(listed));
  }
  return Success{Unikernel_info_reply{std::move(listings)}};
}

// The reply to a get of an image of `size` bytes.
Payload image_reply(std::size_t size) { return Success{Unikernel_image{false, vmm_core::Image(std::string(size, 'i'))}}; }

bool connects(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// What a client presents: its chain, leaf first, and the leaf's key.
struct Presented {
  std::vector<x509::Certificate> chain;
  const x509::Private_key* key = nullptr;
};

// One request over TLS: sends `upload` as chunks (with the end marker) and
// collects every reply until the session ends; no replies when the
// endpoint refused the session.
asio::awaitable<std::vector<Wire>> tls_request(vmm_lwt::Sockaddr endpoint, Presented presented,
                                               std::optional<std::vector<std::string>> upload) {
  asio::ssl::context context(asio::ssl::context::tlsv13_client);
  // The client would refuse to present a chain with weak signatures itself.
  SSL_CTX_set_security_level(context.native_handle(), 0);
  if (presented.key != nullptr) {
    EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(context, presented.chain, *presented.key));
  }
  auto socket = co_await vmm_lwt::connect(endpoint);
  std::vector<Wire> replies;
  if (!socket) {
    ADD_FAILURE() << "no connection to the endpoint";
    co_return replies;
  }
  vmm_tls_lwt::Session session(std::move(*socket), context);
  auto [ec] = co_await session.async_handshake(vmm_tls_lwt::Session::client, use_tuple);
  if (ec) co_return replies;
  try {
    if (upload) {
      for (const std::string& chunk : *upload) EXPECT_TRUE(co_await vmm_tls_lwt::write_tls_chunk(session, chunk));
      EXPECT_TRUE(co_await vmm_tls_lwt::write_tls_chunk(session, ""));
    }
    for (;;) {
      auto wire = co_await vmm_tls_lwt::read_tls(session);
      if (!wire) break;
      replies.push_back(std::move(*wire));
    }
  } catch (const std::system_error&) {
    // The endpoint refused the chain with an alert.
  }
  co_await vmm_tls_lwt::close(session);
  co_return replies;
}

// A stand-in for a daemon: records every message and upload, answers
// policies with a success (or `policy_failure`) and every command with
// `replies`, then closes the connection, or with `hold` waits for the
// endpoint to close it first, as a subscription does.
struct Stand_in {
  std::vector<Wire> received;
  std::vector<std::string> uploaded;
  std::optional<Payload> policy_failure;
  std::vector<Wire> replies;
  bool hold = false;
  // Connections that the endpoint closed while they were held.
  std::size_t released = 0;
  // Data messages of this size follow the replies until the endpoint stops
  // taking them, as a dump that does not end.
  std::size_t endless = 0;
  // Commands whose replies were all sent.
  std::size_t answered = 0;
  // Commands whose replies the endpoint stopped taking, as it closed the
  // connection.
  std::size_t cut = 0;
  // How long to wait before each reply after the first.
  std::chrono::steady_clock::duration pause{};
};

asio::awaitable<void> serve_one(vmm_lwt::Socket socket, Stand_in& stand_in) {
  for (;;) {
    auto wire = co_await vmm_lwt::read_wire(socket);
    if (!wire) break;
    stand_in.received.push_back(*wire);
    const auto* command = std::get_if<Command>(&wire->payload);
    const auto* policy = command ? std::get_if<Policy_cmd>(command) : nullptr;
    if (policy != nullptr && std::holds_alternative<Policy_add>(*policy)) {
      const Wire answer{wire->header, stand_in.policy_failure.value_or(Success{String{"added policy"}})};
      if (!co_await vmm_lwt::write_wire(socket, answer) || stand_in.policy_failure) break;
      continue;
    }
    const auto* block = command ? std::get_if<Block_cmd>(command) : nullptr;
    if (block != nullptr && std::holds_alternative<Block_set>(*block)) {
      for (;;) {
        auto chunk = co_await vmm_lwt::read_chunk(socket);
        if (!chunk) break;
        stand_in.uploaded.push_back(std::move(*chunk));
      }
    }
    std::size_t sent = 0;
    asio::steady_timer pause(socket.get_executor());
    for (const Wire& reply : stand_in.replies) {
      if (sent > 0 && stand_in.pause > std::chrono::steady_clock::duration{}) {
        pause.expires_after(stand_in.pause);
        std::ignore = co_await pause.async_wait(use_tuple);
      }
      if (!co_await vmm_lwt::write_wire(socket, reply)) break;
      ++sent;
    }
    if (sent == stand_in.replies.size()) ++stand_in.answered;
    else ++stand_in.cut;
    if (stand_in.endless > 0) {
      const Wire data{wire->header, Data{Block_data{std::string(stand_in.endless, 'd')}}};
      while (co_await vmm_lwt::write_wire(socket, data)) {
      }
    }
    if (stand_in.hold && !co_await vmm_lwt::read_wire(socket)) ++stand_in.released;
    break;
  }
  vmm_lwt::safe_close(socket);
}

asio::awaitable<void> serve(vmm_lwt::Acceptor& acceptor, Stand_in& stand_in) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket), stand_in), asio::detached);
  }
}

class TlsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::uint16_t next_port = 4000;
    port = next_port++;
    fs::create_directory(tmp.file("util"));
    vmm_core::set_tmpdir(tmp.str());
    test_support::write_pem(ca_file(), {root.certificate});
    test_support::write_pem(tmp.file("server.pem"), {server.certificate});
    test_support::write_pem(tmp.file("server.key"), server.key);
  }

  void TearDown() override {
    endpoint.reset();
    if (HasFailure()) std::cerr << "endpoint log:\n" << read_file(log());
  }

  std::string ca_file() const { return tmp.file("ca.pem"); }
  std::string log() const { return tmp.file("endpoint.log"); }
  std::vector<std::string> files() const { return {ca_file(), tmp.file("server.pem"), tmp.file("server.key")}; }

  void start_endpoint(const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = files();
    args.insert(args.end(), {"--port", std::to_string(port), "--tmpdir", tmp.str(), "-vv"});
    endpoint = std::make_unique<Process>(endpoint_program, args, log(), env);
    ASSERT_TRUE(eventually([&] { return connects(port) || !endpoint->running(); }));
    ASSERT_TRUE(endpoint->running()) << read_file(log());
  }

  // Serves `service` with `stand_in` while `request` runs.
  std::vector<Wire> request(Presented presented, std::optional<std::vector<std::string>> upload = std::nullopt,
                            std::optional<vmm_core::Service> service = vmm_core::Service::Vmmd) {
    std::optional<vmm_lwt::Acceptor> acceptor;
    if (service) {
      acceptor.emplace(vmm_lwt::service_socket(io.get_executor(), *service).value());
      asio::co_spawn(io, serve(*acceptor, stand_in), asio::detached);
    }
    auto replies = run_task(io, [](vmm_lwt::Sockaddr address, Presented presented,
                                   std::optional<std::vector<std::string>> upload,
                                   std::optional<vmm_lwt::Acceptor>& acceptor) -> asio::awaitable<std::vector<Wire>> {
      auto replies = co_await tls_request(address, std::move(presented), std::move(upload));
      if (acceptor) vmm_lwt::safe_close(*acceptor);
      co_return replies;
    }(address(), std::move(presented), std::move(upload), acceptor));
    return replies;
  }

  vmm_lwt::Sockaddr address() const { return vmm_lwt::Inet_address{asio::ip::make_address("127.0.0.1"), port}; }

  // Serves with `limits` on this test's loop instead of the built endpoint,
  // at the far end of `line` if given. What it serves must have ended
  // before the test ends.
  void start_in_process(const quorvel_tls_endpoint::Limits& limits, test_support::Delay_line* line = nullptr) {
    auto context = quorvel_tls_endpoint::tls_config(ca_file(), tmp.file("server.pem"), tmp.file("server.key"));
    ASSERT_TRUE(context) << context.error();
    in_process_context = std::make_unique<asio::ssl::context>(std::move(*context));
    in_process = std::make_unique<quorvel_tls_endpoint::Endpoint>(*in_process_context, limits);
    const auto listen = [&](const char* address) {
      return vmm_lwt::port_socket(io.get_executor(), asio::ip::make_address(address), port);
    };
    auto socket = line != nullptr ? line->in_far([&] { return listen(test_support::Delay_line::far_address); })
                                  : listen("127.0.0.1");
    ASSERT_TRUE(socket) << socket.error();
    listening.emplace(std::move(*socket));
    asio::co_spawn(io, in_process->accept_loop(*listening), asio::detached);
  }

  // The stand-in answers as the unikernel daemon, on this test's loop, on
  // the listener this gives until the test closes it.
  vmm_lwt::Acceptor& serve_vmmd() {
    stand_in_listener.emplace(vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd).value());
    asio::co_spawn(io, serve(*stand_in_listener, stand_in), asio::detached);
    return *stand_in_listener;
  }

  // Whether `predicate` holds within the patience, while the loop runs.
  template <typename Predicate>
  bool eventually_running(Predicate predicate) {
    return eventually([&] {
      io.restart();
      io.run_for(10ms);
      return predicate();
    });
  }

  static Presented presented(const std::vector<const Credential*>& chain) {
    return {test_support::certificates(chain), &chain.front()->key};
  }

  // A leaf for `command` signed by `issuer`.
  static Credential leaf(std::optional<std::string> name, Command command, const Credential& issuer,
                         bool critical = false) {
    return mint({.common_name = std::move(name), .command = std::move(command), .critical = critical}, &issuer);
  }

  test_support::Temp_dir tmp;
  asio::io_context io;
  std::uint16_t port = 0;
  std::unique_ptr<Process> endpoint;
  Stand_in stand_in;
  Credential root = test_support::mint_ca("root");
  Credential server = mint({.common_name = "server"}, &root);
  Credential tenant = mint({.common_name = "Tenant", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  std::unique_ptr<asio::ssl::context> in_process_context;
  std::unique_ptr<quorvel_tls_endpoint::Endpoint> in_process;
  std::optional<vmm_lwt::Acceptor> listening;
  std::optional<vmm_lwt::Acceptor> stand_in_listener;
};

TEST_F(TlsEndpointTest, PoliciesDeepestFirstThenTheCommand) {
  start_endpoint();
  const Credential sub = mint({.common_name = "sub", .command = policy_add(tenant_policy(1)), .ca = true}, &tenant);
  const Credential web = leaf("web", info_command, sub);
  stand_in.replies = {Wire{header(name_of("tenant:sub:web"), current_version, 99), Success{String{"listed"}}}};
  const auto replies = request(presented({&web, &sub, &tenant}));

  ASSERT_EQ(stand_in.received.size(), 3U);
  EXPECT_EQ(stand_in.received[0].header.name, name_of("tenant:sub:"));
  EXPECT_EQ(stand_in.received[0].payload, Payload{policy_add(tenant_policy(1))});
  EXPECT_EQ(stand_in.received[1].header.name, name_of("tenant:"));
  EXPECT_EQ(stand_in.received[1].payload, Payload{policy_add(tenant_policy(2))});
  EXPECT_EQ(stand_in.received[2].header.name, name_of("tenant:sub:web"));
  EXPECT_EQ(stand_in.received[2].payload, Payload{info_command});
  EXPECT_EQ(stand_in.received[1].header.sequence, stand_in.received[0].header.sequence + 1);
  EXPECT_EQ(stand_in.received[2].header.sequence, stand_in.received[0].header.sequence + 2);

  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0], (Wire{header(name_of("tenant:sub:web"), current_version, 0), Success{String{"listed"}}}));
}

TEST_F(TlsEndpointTest, PoliciesComeOnlyFromTheVerifiedChain) {
  start_endpoint();
  const Credential web = leaf("web", info_command, tenant);
  // Anyone can make this and append it to what they send.
  const Credential made_up = mint({.common_name = "evil", .command = policy_add(tenant_policy(64, 4096)), .ca = true});
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"listed"}}}};
  const auto replies = request(presented({&web, &tenant, &made_up}));

  ASSERT_EQ(stand_in.received.size(), 2U);
  EXPECT_EQ(stand_in.received[0].header.name, name_of("tenant:"));
  EXPECT_EQ(stand_in.received[0].payload, Payload{policy_add(tenant_policy(2))});
  EXPECT_EQ(stand_in.received[1].header.name, name_of("tenant:web"));
  ASSERT_EQ(replies.size(), 1U);
}

TEST_F(TlsEndpointTest, RefusedChainsGetNoReply) {
  // Weak hashes are refused by the endpoint itself, whatever security level
  // the host's OpenSSL configuration sets.
  const std::string openssl_config = tmp.file("openssl.cnf");
  test_support::write_image_file(openssl_config,
                                 "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                                 "[ssl_sect]\nsystem_default = system_default_sect\n"
                                 "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=0\n");
  start_endpoint({"OPENSSL_CONF=" + openssl_config});
  const Credential stranger_ca = test_support::mint_ca("stranger");
  const Credential stranger = leaf("web", info_command, stranger_ca);
  const Credential bare = mint({.common_name = "web"}, &tenant);
  const Credential rsa_tenant =
      mint({.common_name = "rsa", .command = policy_add(tenant_policy(1)), .ca = true, .key_type = x509::Key_type::Rsa},
           &root);
  const Credential sha1 = mint({.common_name = "web", .command = info_command, .hash = x509::Hash::Sha1}, &rsa_tenant);
  const Credential md5 = mint({.common_name = "web", .command = info_command, .hash = x509::Hash::Md5}, &rsa_tenant);
  const Credential other_critical = mint({.common_name = "web",
                                          .command = info_command,
                                          .extensions = {{"1.2.3.4", true, std::string("\x05\x00", 2)}}},
                                         &tenant);
  const Credential policy_leaf = leaf("web", policy_add(tenant_policy(1)), tenant);
  struct Case {
    std::string what;
    Presented presented;
  };
  const std::vector<Case> cases{
      {"no client certificate", Presented{}},
      {"a chain of another CA", presented({&stranger, &stranger_ca})},
      {"a leaf without command", presented({&bare, &tenant})},
      {"a leaf signed with SHA-1", presented({&sha1, &rsa_tenant})},
      {"a leaf signed with MD5", presented({&md5, &rsa_tenant})},
      {"another unknown critical extension", presented({&other_critical, &tenant})},
      {"a leaf adding a policy", presented({&policy_leaf, &tenant})},
  };
  // The check for readiness made one failed handshake.
  const std::size_t before = test_support::occurrences(read_file(log()), "error establishing TLS connection: ");
  for (const Case& c : cases) {
    EXPECT_TRUE(request(c.presented).empty()) << c.what;
    EXPECT_TRUE(stand_in.received.empty()) << c.what;
  }
  EXPECT_TRUE(eventually([&] {
    const std::string text = read_file(log());
    return test_support::occurrences(text, "error establishing TLS connection: ") == before + 5 &&
           test_support::occurrences(text, "digest algorithm too weak") == 2 &&
           test_support::occurrences(text, "unhandled critical extension") == 1 &&
           test_support::occurrences(text, "does not contain an quorvel extension") == 1 &&
           test_support::occurrences(text, "failed to handle TLS connection unexpected command") == 1;
  })) << read_file(log());
}

TEST_F(TlsEndpointTest, CriticalCommandExtensionsAndOtherKeyTypesAreAccepted) {
  start_endpoint();
  const Credential critical_tenant =
      mint({.common_name = "tenant", .command = policy_add(tenant_policy(2)), .critical = true, .ca = true}, &root);
  const Credential web = leaf("web", info_command, critical_tenant, true);
  const Credential rsa_tenant = mint(
      {.common_name = "tenant", .command = policy_add(tenant_policy(2)), .ca = true, .key_type = x509::Key_type::Rsa},
      &root);
  const Credential p256 =
      mint({.common_name = "web", .command = info_command, .key_type = x509::Key_type::P256, .hash = x509::Hash::Sha384},
           &rsa_tenant);
  const Credential sha512 = mint({.common_name = "web", .command = info_command, .hash = x509::Hash::Sha512}, &rsa_tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  EXPECT_EQ(request(presented({&web, &critical_tenant})).size(), 1U);
  EXPECT_EQ(request(presented({&p256, &rsa_tenant})).size(), 1U);
  EXPECT_EQ(request(presented({&sha512, &rsa_tenant})).size(), 1U);
}

TEST_F(TlsEndpointTest, ImageIsCollectedBeforeTheDaemonIsContacted) {
  start_endpoint();
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = {};
  const Credential empty_image = leaf("web", Unikernel_cmd{Unikernel_create{config}}, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"created"}}}};
  EXPECT_EQ(request(presented({&empty_image, &tenant}), std::vector<std::string>{"ab", "cd", "ef"}).size(), 1U);
  ASSERT_EQ(stand_in.received.size(), 2U);
  config.image = "abcdef";
  EXPECT_EQ(stand_in.received[1].payload, Payload{Command{Unikernel_cmd{Unikernel_create{config}}}});

  // With an image, or for bhyve, nothing is read from the client.
  stand_in.received.clear();
  const Credential with_image = leaf("web", Unikernel_cmd{Unikernel_force_create{config}}, tenant);
  vmm_core::Unikernel_config bhyve = config;
  bhyve.typ = vmm_core::Typ::BHyve;
  bhyve.image = {};
  const Credential bhyve_leaf = leaf("web", Unikernel_cmd{Unikernel_create{bhyve}}, tenant);
  EXPECT_EQ(request(presented({&with_image, &tenant})).size(), 1U);
  EXPECT_EQ(request(presented({&bhyve_leaf, &tenant})).size(), 1U);
  ASSERT_EQ(stand_in.received.size(), 4U);
  EXPECT_EQ(stand_in.received[1].payload, Payload{Command{Unikernel_cmd{Unikernel_force_create{config}}}});
  EXPECT_EQ(stand_in.received[3].payload, Payload{Command{Unikernel_cmd{Unikernel_create{bhyve}}}});
}

TEST_F(TlsEndpointTest, BlockUploadIsRelayed) {
  start_endpoint();
  const Credential disk = leaf("disk", Block_cmd{Block_set{true}}, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:disk")), Success{String{"set"}}}};
  const auto replies = request(presented({&disk, &tenant}), std::vector<std::string>{"one", std::string(100000, 'x')});
  EXPECT_EQ(stand_in.uploaded, (std::vector<std::string>{"one", std::string(100000, 'x')}));
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].payload, Payload{Success{String{"set"}}});
}

TEST_F(TlsEndpointTest, DumpIsRelayedWithTheDaemonsSequenceNumbers) {
  start_endpoint();
  const Credential disk = leaf("disk", Block_cmd{Block_dump{0}}, tenant);
  const vmm_core::Name name = name_of("tenant:disk");
  stand_in.replies = {Wire{header(name, current_version, 5), Success{Block_device_image{false}}},
                      Wire{header(name, current_version, 6), Data{Block_data{"first"}}},
                      Wire{header(name, current_version, 7), Data{Block_data{"second"}}},
                      Wire{header(name, current_version, 8), Data{Block_data{std::nullopt}}}};
  const auto replies = request(presented({&disk, &tenant}));
  ASSERT_EQ(replies.size(), 4U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(replies[i], stand_in.replies[i]);
  EXPECT_EQ(replies[3], (Wire{header(name, current_version, 0), Data{Block_data{std::nullopt}}}));
}

TEST_F(TlsEndpointTest, ConsoleIsRelayedUntilTheDaemonCloses) {
  start_endpoint();
  const Credential web = leaf("web", Console_cmd{Console_subscribe{Count{2}}}, tenant);
  const vmm_core::Name name = name_of("tenant:web");
  const Timestamp time = Timestamp(std::chrono::seconds(1700000000));
  stand_in.replies = {Wire{header(name), Success{String{"subscribed"}}},
                      Wire{header(name), Data{Console_data{time, "hello"}}}};
  const auto replies = request(presented({&web, &tenant}), std::nullopt, vmm_core::Service::Console);
  // No policy goes to the console daemon.
  ASSERT_EQ(stand_in.received.size(), 1U);
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[1].payload, (Payload{Data{Console_data{time, "hello"}}}));
  EXPECT_EQ(replies[2], (Wire{header(name), Failure{"exception while reading from fd"}}));
}

TEST_F(TlsEndpointTest, FailuresAfterAcceptedChainsAreReplied) {
  start_endpoint();
  const Credential web = leaf("web", info_command, tenant);
  const auto unreachable = request(presented({&web, &tenant}), std::nullopt, std::nullopt);
  ASSERT_EQ(unreachable.size(), 1U);
  EXPECT_EQ(unreachable[0], (Wire{header(name_of("tenant:web")), Failure{"couldn't reach service"}}));

  stand_in.policy_failure = Failure{"no room"};
  const auto refused = request(presented({&web, &tenant}));
  ASSERT_EQ(refused.size(), 1U);
  const auto* failure = std::get_if<Failure>(&refused[0].payload);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->message.starts_with("expected success when adding policy, got: ")) << failure->message;
  EXPECT_NE(failure->message.find("no room"), std::string::npos) << failure->message;
  // The command was not sent.
  EXPECT_EQ(stand_in.received.size(), 1U);
}

TEST_F(TlsEndpointTest, ConcurrentConnectionsUseDistinctSequenceNumbers) {
  start_endpoint();
  const Credential web = leaf("web", info_command, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  auto acceptor = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd).value();
  asio::co_spawn(io, serve(acceptor, stand_in), asio::detached);
  std::vector<std::vector<Wire>> replies(2);
  int done = 0;
  for (auto& out : replies)
    asio::co_spawn(io, tls_request(address(), presented({&web, &tenant}), std::nullopt),
                   [&](std::exception_ptr, std::vector<Wire> r) {
                     out = std::move(r);
                     if (++done == 2) vmm_lwt::safe_close(acceptor);
                   });
  io.run();
  EXPECT_EQ(replies[0].size(), 1U);
  EXPECT_EQ(replies[1].size(), 1U);
  ASSERT_EQ(stand_in.received.size(), 4U);
  std::set<std::int64_t> sequences;
  for (const Wire& wire : stand_in.received) sequences.insert(wire.header.sequence);
  EXPECT_EQ(sequences.size(), 4U);
}

// A TCP connection to the endpoint from the loopback address `from`.
int tcp_connection(std::uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the endpoint closed the connection
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lets this process open as many descriptors as it may.
void raise_own_descriptor_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// `each` connections from each of `addresses` loopback addresses
// (127.0.1.2 on) that sent the first byte of a handshake and stall.
std::vector<int> stalled_first_bytes(std::uint16_t port, std::size_t addresses, std::size_t each) {
  std::vector<int> held;
  for (std::size_t a = 0; a < addresses; ++a) {
    for (std::size_t i = 0; i < each; ++i) {
      held.push_back(tcp_connection(port, fmt::format("127.0.{}.{}", a / 200 + 1, a % 200 + 2)));
      send_all(held.back(), "\x16");
    }
  }
  return held;
}

// A client that runs its side of the handshake but withholds the last
// `withheld` bytes of its final flight (its certificate, proof and
// Finished), and then stays silent: the endpoint holds nearly all of the
// certificate message. The connection, or -1 if the endpoint refused it.
int stalled_handshake(std::uint16_t port, const std::string& from, const Presented& presented, std::size_t withheld) {
  asio::ssl::context context(asio::ssl::context::tlsv13_client);
  EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(context, presented.chain, *presented.key));
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.native_handle()), SSL_free);
  BIO* inside = nullptr;
  BIO* network = nullptr;
  constexpr std::size_t buffer = std::size_t{1} << 20;
  EXPECT_EQ(BIO_new_bio_pair(&inside, buffer, &network, buffer), 1);
  const std::unique_ptr<BIO, decltype(&BIO_free)> network_owner(network, BIO_free);
  SSL_set_bio(ssl.get(), inside, inside);
  SSL_set_connect_state(ssl.get());
  const int fd = tcp_connection(port, from);
  std::string out;
  const auto drain = [&] {
    std::string piece(64 * 1024, '\0');
    for (int n; (n = BIO_read(network, piece.data(), static_cast<int>(piece.size()))) > 0;)
      out.append(piece, 0, static_cast<std::size_t>(n));
  };
  for (;;) {
    const int done = SSL_do_handshake(ssl.get());
    drain();
    if (done == 1) break;
    const int wanted = SSL_get_error(ssl.get(), done);
    if (wanted == SSL_ERROR_WANT_WRITE) continue;
    if (wanted != SSL_ERROR_WANT_READ) {
      ADD_FAILURE() << "client handshake failed: " << wanted;
      ::close(fd);
      return -1;
    }
    send_all(fd, out);
    out.clear();
    std::string in(64 * 1024, '\0');
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    EXPECT_EQ(BIO_write(network, in.data(), static_cast<int>(n)), n);
  }
  EXPECT_GT(out.size(), withheld);
  send_all(fd, std::string_view(out).substr(0, out.size() - withheld));
  return fd;
}

// Figures of a process from /proc.
std::size_t open_descriptors(pid_t pid) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(fds), fs::directory_iterator()));
}

std::size_t resident_mib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return std::stoul(status.substr(at + 6)) / 1024;
}

// A peer that sends `records` full-size records, such as those of a long
// encrypted certificate message, and then stays silent: the endpoint holds
// them, waiting for the message's end. The connection.
int stalled_records(std::uint16_t port, const std::string& from, std::size_t records) {
  const int fd = tcp_connection(port, from);
  std::string record = {'\x17', '\x03', '\x03', '\x40', '\x11'};
  record.resize(5 + 0x4011, 'r');
  std::string flight;
  for (std::size_t i = 0; i < records; ++i) flight += record;
  send_all(fd, flight);
  return fd;
}

TEST_F(TlsEndpointTest, PeersInTheirHandshakeCannotLockOthersOut) {
  // Under AddressSanitizer freed memory would stay in its quarantine and
  // count as resident.
  start_endpoint({"ASAN_OPTIONS=quarantine_size_mb=0"});
  const Credential web = leaf("web", info_command, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  ASSERT_EQ(request(presented({&web, &tenant})).size(), 1U);
  const std::size_t descriptors = open_descriptors(endpoint->pid());
  const std::size_t resident = resident_mib(endpoint->pid());

  // From one address: two certificate messages of 15 MB stalled just before
  // their end, more peers that send 8 MB of such messages and stall, and
  // connections that never start TLS.
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = std::string(15'000'000, 'i');
  const Credential big = leaf("big", Unikernel_cmd{Unikernel_create{config}}, tenant);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(stalled_handshake(port, "127.0.0.2", presented({&big, &tenant}), 100));
  for (int i = 0; i < 38; ++i) held.push_back(stalled_records(port, "127.0.0.2", 500));
  for (int i = 0; i < 300; ++i) held.push_back(tcp_connection(port, "127.0.0.2"));

  // Another address is served meanwhile, and the first holds few connections.
  EXPECT_EQ(request(presented({&web, &tenant})).size(), 1U);
  EXPECT_EQ(test_support::occurrences(read_file(log()), "handshake timed out"), 0U)
      << "the stalled handshakes ended before they were measured";
  // The address's room for handshakes: what they sent, and the two
  // certificates the TLS library made of theirs.
  EXPECT_LT(resident_mib(endpoint->pid()), resident + 200) << resident << " MiB before";
  // Connections waiting for their first bytes, and the few stalled
  // handshakes that the address's room holds.
  EXPECT_LE(open_descriptors(endpoint->pid()),
            descriptors + quorvel_tls_endpoint::Limits{}.handshakes.waiting_per_source + 10);
  for (const int fd : held)
    if (fd >= 0) ::close(fd);
}

// With its address space bounded to a little more than it uses, the endpoint
// cannot take a tenant's certificate message of 15 MB: that connection ends,
// and the endpoint serves the next one. Connections waiting for their first
// bytes meanwhile are not touched.
TEST_F(TlsEndpointTest, AnAllocationThatFailsEndsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process when it runs out instead of failing an allocation";
#endif
  start_endpoint();
  const Credential web = leaf("web", info_command, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  ASSERT_EQ(request(presented({&web, &tenant})).size(), 1U);
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = std::string(15'000'000, 'i');
  const Credential big = leaf("big", Unikernel_cmd{Unikernel_create{config}}, tenant);
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(tcp_connection(port, "127.0.0.3"));

  test_support::limit_address_space(endpoint->pid(), std::size_t{10} << 20);
  EXPECT_EQ(request(presented({&big, &tenant})).size(), 0U);
  ASSERT_TRUE(endpoint->running()) << "the endpoint ended, "
                                   << (endpoint->wait_exit() == -1 ? "by a signal" : "with a status");
  EXPECT_EQ(request(presented({&web, &tenant})).size(), 1U);
  const std::string log_text = read_file(log());
  EXPECT_TRUE(log_text.find("out of memory while serving TCP ::ffff:127.0.0.1:") != std::string::npos ||
              log_text.find("error establishing TLS connection: malloc failure") != std::string::npos)
      << log_text;
  for (const int fd : waiting) ::close(fd);
}

// Four addresses keep sixteen connections each in their handshake, stalled
// after its first byte: they hold nothing of the room for certificates, and
// the operator's and a tenant's creates with images of 15 MB in their
// certificates are served meanwhile.
TEST_F(TlsEndpointTest, StalledHandshakesHoldOnlyWhatTheySent) {
  start_endpoint();
  const std::vector<int> held = stalled_first_bytes(port, 4, 16);
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = std::string(15'000'000, 'i');
  const Credential by_operator = leaf("big", Unikernel_cmd{Unikernel_create{config}}, root);
  const Credential by_tenant = leaf("big", Unikernel_cmd{Unikernel_create{config}}, tenant);
  stand_in.replies = {Wire{header(name_of(":big")), Success{String{"created"}}}};
  EXPECT_EQ(request(presented({&by_operator, &root})).size(), 1U);
  EXPECT_EQ(request(presented({&by_tenant, &tenant})).size(), 1U);
  for (const int fd : held) ::close(fd);
}

// Eighty addresses keep as many handshakes going as each may, stalled after
// their first byte: more than the endpoint has room for. The operator, from
// another address, is served meanwhile: its connections take the places of
// the longest-waiting ones of addresses that hold more.
TEST_F(TlsEndpointTest, HandshakesOfManyAddressesLeaveRoomToOthers) {
  raise_own_descriptor_limit();
  start_endpoint();
  const quorvel_tls_endpoint::Handshake_limits limits = quorvel_tls_endpoint::Limits{}.handshakes;
  const std::vector<int> held = stalled_first_bytes(
      port, limits.handshakes / limits.handshakes_per_source + 16, limits.handshakes_per_source);
  const Credential web = leaf("web", info_command, root);
  stand_in.replies = {Wire{header(name_of(":web")), Success{Empty{}}}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(presented({&web, &root})).size(), 1U) << i;
  for (const int fd : held) ::close(fd);
}

// Seventy addresses keep as many connections open as each may hold, and
// more, without sending a byte, more than the endpoint has room for: the
// operator, from another address, is served meanwhile, also with an image
// of 1 MiB in its certificate.
TEST_F(TlsEndpointTest, IdleConnectionsOfManyAddressesLeaveRoomToOthers) {
  raise_own_descriptor_limit();
  start_endpoint();
  static constexpr int attackers = 70;
  const std::size_t each = quorvel_tls_endpoint::Limits{}.handshakes.waiting_per_source + 2;
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> opened = 0;
  std::thread attack([&] {
    std::vector<std::vector<int>> held(attackers);
    while (!stop) {
      for (int a = 0; a < attackers; ++a) {
        // The connections the endpoint closed read end of file.
        std::erase_if(held[a], [](int fd) {
          pollfd closed{fd, POLLIN, 0};
          if (::poll(&closed, 1, 0) == 0) return false;
          ::close(fd);
          return true;
        });
        for (; held[a].size() < each; ++opened) held[a].push_back(tcp_connection(port, fmt::format("127.0.0.{}", a + 2)));
      }
      std::this_thread::sleep_for(100ms);
    }
    for (const auto& fds : held)
      for (const int fd : fds) ::close(fd);
  });
  ASSERT_TRUE(eventually([&] { return opened >= attackers * each; }));

  const Credential web = leaf("web", info_command, root);
  stand_in.replies = {Wire{header(name_of(":web")), Success{Empty{}}}};
  // How fast the answers come depends on the machine; that they come is
  // what the bounds ensure.
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    if (request(presented({&web, &root})).size() == 1) ++answered;
    std::this_thread::sleep_for(300ms);
  }
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = std::string(std::size_t{1} << 20, 'i');
  const Credential create = leaf("web", Unikernel_cmd{Unikernel_create{config}}, root);
  stand_in.replies = {Wire{header(name_of(":web")), Success{String{"created"}}}};
  const auto created = request(presented({&create, &root}));
  stop = true;
  attack.join();
  EXPECT_GE(answered, 9);
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].payload, Payload{Success{String{"created"}}});
}

// Runs `io`, which also serves stand-ins that never end, until `task` is
// done; what it gave.
template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> value;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T v) {
    if (failure) std::rethrow_exception(failure);
    value = std::move(v);
  });
  io.restart();
  while (!value) io.run_one();
  return std::move(*value);
}

// Opens `count` sessions presenting `presented` and adds them to
// `sessions`; the first reply of each, nothing where it was closed without
// one.
asio::awaitable<std::vector<std::optional<Payload>>> first_replies(
    vmm_lwt::Sockaddr endpoint, Presented presented, std::size_t count,
    std::vector<std::unique_ptr<vmm_tls_lwt::Session>>& sessions) {
  asio::ssl::context context(asio::ssl::context::tlsv13_client);
  EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(context, presented.chain, *presented.key));
  std::vector<std::optional<Payload>> replies;
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = co_await vmm_lwt::connect(endpoint);
    if (!socket) break;
    sessions.push_back(std::make_unique<vmm_tls_lwt::Session>(std::move(*socket), context));
    const auto [ec] = co_await sessions.back()->async_handshake(vmm_tls_lwt::Session::client, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    replies.emplace_back();
    try {
      if (auto reply = co_await vmm_tls_lwt::read_tls(*sessions.back())) replies.back() = std::move(reply->payload);
    } catch (const std::system_error&) {
      // Closed without a reply.
    }
  }
  co_return replies;
}

// Opens `count` sessions presenting `presented` and adds them to
// `sessions`; how many of them were answered "subscribed".
asio::awaitable<std::size_t> subscribe(vmm_lwt::Sockaddr endpoint, Presented presented, std::size_t count,
                                       std::vector<std::unique_ptr<vmm_tls_lwt::Session>>& sessions) {
  const auto replies = co_await first_replies(endpoint, std::move(presented), count, sessions);
  co_return static_cast<std::size_t>(
      std::count(replies.begin(), replies.end(), std::optional<Payload>(Success{String{"subscribed"}})));
}

// Subscriptions of several tenants at once are each served; a tenant holds
// no more than its share, whatever sub-CAs it mints, and others, the
// operator among them, are served meanwhile. Then the subscribers leave
// and their relays end.
TEST_F(TlsEndpointTest, SubscriptionsTakeTheirTenantsShareAndEndWhenTheirClientsLeave) {
  start_endpoint();
  const Credential info = leaf("web", info_command, tenant);
  const Credential operator_info = leaf("web", info_command, root);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  ASSERT_EQ(request(presented({&info, &tenant})).size(), 1U);
  const std::size_t descriptors = open_descriptors(endpoint->pid());

  // Hundreds of subscribers of three tenants.
  const Command subscription = Console_cmd{Console_subscribe{Count{1}}};
  static constexpr std::size_t per_tenant = 100;
  const Credential second = mint({.common_name = "second", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  const Credential third = mint({.common_name = "third", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  const std::vector<const Credential*> tenants{&tenant, &second, &third};
  std::vector<Credential> leaves;
  for (const Credential* issuer : tenants) leaves.push_back(leaf("web", subscription, *issuer));
  // The first tenant tries for more through sub-CAs of its own.
  const std::size_t share = quorvel_tls_endpoint::Limits{}.connections.per_tenant;
  std::vector<Credential> subs;
  for (const std::string name : {"one", "two", "three", "four"})
    subs.push_back(mint({.common_name = name, .command = policy_add(tenant_policy(1)), .ca = true}, &tenant));
  std::vector<Credential> sub_leaves;
  for (const Credential& sub : subs) sub_leaves.push_back(leaf("web", subscription, sub));

  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"subscribed"}}}};
  stand_in.hold = true;
  auto acceptor = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Console).value();
  asio::co_spawn(io, serve(acceptor, stand_in), asio::detached);
  const auto until_done = [&]<typename T>(asio::awaitable<T> task) { return run_until_done(io, std::move(task)); };
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> sessions;
  for (std::size_t i = 0; i < tenants.size(); ++i)
    EXPECT_EQ(until_done(subscribe(address(), presented({&leaves[i], tenants[i]}), per_tenant, sessions)),
              per_tenant);
  std::size_t more = 0;
  for (std::size_t i = 0; i < subs.size(); ++i)
    more += until_done(subscribe(address(), presented({&sub_leaves[i], &subs[i], &tenant}), share / 4, sessions));
  EXPECT_EQ(more, share - per_tenant);
  const std::size_t held = tenants.size() * per_tenant + more;

  // Meanwhile the operator and the other tenants are served.
  stand_in.hold = false;
  stand_in.replies = {Wire{header(name_of(":web")), Success{Empty{}}}};
  vmm_lwt::Acceptor& vmmd = serve_vmmd();
  EXPECT_EQ(until_done(tls_request(address(), presented({&operator_info, &root}), std::nullopt)).size(), 1U);
  const Credential second_info = leaf("web", info_command, second);
  EXPECT_EQ(until_done(tls_request(address(), presented({&second_info, &second}), std::nullopt)).size(), 1U);
  vmm_lwt::safe_close(vmmd);

  // The subscribers leave: half with a close-notify, half by dropping the
  // connection.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i % 2 == 0)
      until_done([](vmm_tls_lwt::Session& session) -> asio::awaitable<bool> {
        co_await vmm_tls_lwt::close(session);
        co_return true;
      }(*sessions[i]));
    else
      vmm_lwt::safe_close(sessions[i]->next_layer());
  }
  EXPECT_TRUE(eventually([&] {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    return stand_in.released == held;
  })) << stand_in.released << " of " << held << " daemon connections were closed";
  vmm_lwt::safe_close(acceptor);
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  ASSERT_EQ(stand_in.released, held);

  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  EXPECT_EQ(request(presented({&info, &tenant})).size(), 1U);
  EXPECT_TRUE(eventually([&] { return open_descriptors(endpoint->pid()) == descriptors; }))
      << open_descriptors(endpoint->pid()) << " descriptors open, " << descriptors << " before";
}

// An extension of `size` bytes of its own, which OpenSSL does not know and
// keeps as it is.
x509::Extension unknown_extension(std::size_t size) {
  std::string value = {'\x04', '\x84'};
  for (int shift = 24; shift >= 0; shift -= 8) value += static_cast<char>((size >> shift) & 0xff);
  value.resize(value.size() + size, 'x');
  return {.oid = "1.3.6.1.4.1.32473.99", .value = std::move(value)};
}

// A tenant's connections keep the certificates the TLS library made of
// their chains for as long as they stay open, 15 MiB of them in the leaf or
// in an extra certificate the chain need not have: what they keep takes the
// tenant's share of memory, and once it is full its next connections get
// "no room". The operator and another tenant are served meanwhile.
TEST_F(TlsEndpointTest, ChainsKeptByConnectionsTakeTheirTenantsShare) {
  const x509::Extension large = unknown_extension(std::size_t{15} << 20);
  const Command subscription = Stats_cmd{Stats_subscribe{}};
  const Credential plain_leaf = leaf("web", subscription, tenant);
  const Credential large_leaf =
      mint({.common_name = "web", .command = subscription, .extensions = {large}}, &tenant);
  const Credential large_extra = mint({.common_name = "extra", .extensions = {large}});
  const struct {
    const char* what;
    Presented chain;
  } cases[] = {
      {"in the leaf", presented({&large_leaf, &tenant})},
      {"in an extra certificate", {{plain_leaf.certificate, tenant.certificate, large_extra.certificate},
                                   &plain_leaf.key}},
  };
  const Credential second = mint({.common_name = "second", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  const Credential second_leaf =
      mint({.common_name = "web", .command = subscription, .extensions = {large}}, &second);
  const Credential operator_info = leaf("web", info_command, root);
  // The tenant's share, and a little for the connections themselves, in MiB.
  std::size_t held_at_most = (quorvel_tls_endpoint::Limits{}.memory.per_tenant >> 20) + 32;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow of what is held.
  held_at_most = held_at_most * 9 / 8;
#endif
  constexpr std::size_t connections = 18;
  for (const auto& [what, chain] : cases) {
    SCOPED_TRACE(what);
    endpoint.reset();
    // Under AddressSanitizer freed memory would stay in its quarantine and
    // count as resident.
    start_endpoint({"ASAN_OPTIONS=quarantine_size_mb=0"});
    stand_in = {};
    stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"subscribed"}}}};
    stand_in.hold = true;
    auto stats = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Stats).value();
    asio::co_spawn(io, serve(stats, stand_in), asio::detached);
    std::vector<std::unique_ptr<vmm_tls_lwt::Session>> sessions;
    ASSERT_EQ(run_until_done(io, subscribe(address(), presented({&plain_leaf, &tenant}), 1, sessions)), 1U);
    const std::size_t resident = resident_mib(endpoint->pid());

    const auto replies = run_until_done(io, first_replies(address(), chain, connections, sessions));
    ASSERT_EQ(replies.size(), connections);
    const auto subscribed =
        std::count(replies.begin(), replies.end(), std::optional<Payload>(Success{String{"subscribed"}}));
    EXPECT_GT(subscribed, 0);
    for (const std::optional<Payload>& reply : replies) {
      if (reply == std::optional<Payload>(Success{String{"subscribed"}})) continue;
      const auto* failure = reply ? std::get_if<Failure>(&*reply) : nullptr;
      EXPECT_TRUE(failure != nullptr && failure->message.starts_with("no room for the certificate chain now: "))
          << (failure != nullptr ? failure->message : reply ? "another reply" : "no reply");
    }
    EXPECT_LT(resident_mib(endpoint->pid()), resident + held_at_most) << resident << " MiB before";

    // Another tenant has a share of its own, and the operator is served.
    EXPECT_EQ(run_until_done(io, subscribe(address(), presented({&second_leaf, &second}), 1, sessions)), 1U);
    stand_in.hold = false;
    stand_in.replies = {Wire{header(name_of(":web")), Success{Empty{}}}};
    vmm_lwt::Acceptor& vmmd = serve_vmmd();
    EXPECT_EQ(run_until_done(io, tls_request(address(), presented({&operator_info, &root}), std::nullopt)).size(), 1U);
    vmm_lwt::safe_close(vmmd);
    for (const auto& session : sessions) vmm_lwt::safe_close(session->next_layer());
    vmm_lwt::safe_close(stats);
    io.restart();
    io.run_for(100ms);
  }
}

// A relay that has been silent for a while gives its connection up to a
// newcomer of its tenant that would find no room otherwise; one that has
// not is kept. The endpoint runs on this test's loop, with a small share
// and a short silence.
TEST_F(TlsEndpointTest, SilentRelaysGiveWayToNewcomers) {
  quorvel_tls_endpoint::Limits limits;
  limits.connections = {.total = 4, .tenants = 3, .per_tenant = 2};
  limits.relay_silence = 300ms;
  auto context = quorvel_tls_endpoint::tls_config(ca_file(), tmp.file("server.pem"), tmp.file("server.key"));
  ASSERT_TRUE(context) << context.error();
  quorvel_tls_endpoint::Endpoint in_process(*context, limits);
  auto listening = vmm_lwt::port_socket(io.get_executor(), asio::ip::make_address("127.0.0.1"), port);
  ASSERT_TRUE(listening) << listening.error();
  asio::co_spawn(io, in_process.accept_loop(*listening), asio::detached);

  const Credential web = leaf("web", Console_cmd{Console_subscribe{Count{1}}}, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"subscribed"}}}};
  stand_in.hold = true;
  auto acceptor = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Console).value();
  asio::co_spawn(io, serve(acceptor, stand_in), asio::detached);
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> sessions;
  EXPECT_EQ(run_until_done(io, subscribe(address(), presented({&web, &tenant}), 3, sessions)), 2U);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(run_until_done(io, subscribe(address(), presented({&web, &tenant}), 1, sessions)), 1U);
  // The longest silent relay ended, both of its sides closed.
  const auto ended = run_until_done(io, vmm_tls_lwt::read_tls(*sessions.front()));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(std::holds_alternative<vmm_tls_lwt::Tls_eof>(ended.error()));
  EXPECT_EQ(stand_in.released, 1U);

  // What the endpoint still serves ends with its connections.
  for (const auto& session : sessions) vmm_lwt::safe_close(session->next_layer());
  vmm_lwt::safe_close(acceptor);
  io.restart();
  io.run_for(200ms);
}

std::size_t own_descriptors() { return open_descriptors(::getpid()); }

// Opens `count` sessions presenting `presented` over connections whose
// receive buffer is small (`receive_buffer`, which the kernel doubles; 0
// for the system's own), for clients that never read or read slowly, and
// adds them to `sessions`; how many completed their handshake.
asio::awaitable<std::size_t> narrow_sessions(std::uint16_t port, Presented presented, std::size_t count,
                                             std::vector<std::unique_ptr<vmm_tls_lwt::Session>>& sessions,
                                             int receive_buffer = 4096) {
  asio::ssl::context context(asio::ssl::context::tlsv13_client);
  EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(context, presented.chain, *presented.key));
  const auto executor = co_await asio::this_coro::executor;
  std::size_t established = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sessions.push_back(std::make_unique<vmm_tls_lwt::Session>(vmm_lwt::adopt_socket(executor, fd).value(), context));
    const auto [ec] = co_await sessions.back()->async_handshake(vmm_tls_lwt::Session::client, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    if (!ec) ++established;
  }
  co_return established;
}

// The endpoint on the test's loop, a quorveld stand-in that answers dumps
// without end and a console stand-in whose subscriptions last; a tenant's
// share of 3 connections.
class TlsEndpointStuckRelayTest : public TlsEndpointTest {
 protected:
  void start(quorvel_tls_endpoint::Limits limits) {
    limits.connections = {.total = 8, .tenants = 6, .per_tenant = 3};
    start_in_process(limits);
    dumps.replies = {Wire{header(name_of("tenant:disk")), Success{String{"dumping"}}}};
    dumps.endless = std::size_t{64} << 10;
    vmmd.emplace(vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd).value());
    asio::co_spawn(io, serve(*vmmd, dumps), asio::detached);
    stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"subscribed"}}}};
    stand_in.hold = true;
    console.emplace(vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Console).value());
    asio::co_spawn(io, serve(*console, stand_in), asio::detached);
    before = own_descriptors();
  }

  // Three dumps whose clients never read, each stuck once the endpoint
  // cannot write more to its client.
  void open_stuck_dumps() {
    const std::size_t answered = dumps.answered;
    EXPECT_EQ(run_until_done(io, narrow_sessions(port, presented({&dump, &tenant}), 3, stuck)), 3U);
    EXPECT_TRUE(eventually_running([&] { return dumps.answered == answered + 3; }));
  }

  // Every client leaves; then the endpoint holds nothing more.
  void leave() {
    for (const auto& session : stuck) vmm_lwt::safe_close(session->next_layer());
    for (const auto& session : subscribed) vmm_lwt::safe_close(session->next_layer());
    stuck.clear();
    subscribed.clear();
    EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before; }))
        << own_descriptors() << " descriptors open, " << before << " before";
  }

  Stand_in dumps;
  std::optional<vmm_lwt::Acceptor> vmmd;
  std::optional<vmm_lwt::Acceptor> console;
  const Credential dump = leaf("disk", Block_cmd{Block_dump{0}}, tenant);
  const Credential web = leaf("web", Console_cmd{Console_subscribe{Count{1}}}, tenant);
  std::size_t before = 0;
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> stuck;
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> subscribed;
};

// A relay whose client takes less than the limits ask ends, both of its
// sides closed, while the client stays; its tenant has its share back.
TEST_F(TlsEndpointStuckRelayTest, RelayToAClientThatStopsReadingEnds) {
  quorvel_tls_endpoint::Limits limits;
  limits.reply = {.window = 500ms, .minimum = std::size_t{32} << 10};
  start(limits);
  open_stuck_dumps();
  // Only the clients' own connections are left.
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before + stuck.size(); }))
      << own_descriptors() << " descriptors open, " << before << " before";
  EXPECT_EQ(run_until_done(io, subscribe(address(), presented({&web, &tenant}), 3, subscribed)), 3U);
  leave();
}

// A subscription whose client never reads is closed once the client has
// taken less than the pace asks, although the console sends so slowly that
// the kernel could queue its lines for long: what counts is what the client
// took, not what the kernel accepted to send.
TEST_F(TlsEndpointStuckRelayTest, SlowRelayToAClientThatNeverReadsEnds) {
  quorvel_tls_endpoint::Limits limits;
  limits.reply = {.window = 500ms, .minimum = std::size_t{32} << 10};
  start(limits);
  // About 100 KiB a second, for at most 20 s.
  const Payload line = Data{Console_data{Timestamp(std::chrono::seconds(1700000000)), std::string(1000, 'c')}};
  for (int i = 0; i < 2000; ++i) stand_in.replies.push_back(Wire{header(name_of("tenant:web")), line});
  stand_in.pause = 10ms;
  EXPECT_EQ(run_until_done(io, narrow_sessions(port, presented({&web, &tenant}), 1, subscribed)), 1U);
  // Closed within a few windows, long before the lines run out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually_running([&] { return stand_in.released == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(stand_in.answered, 0U);
  leave();
}

// Relays stuck on clients that do not read end when their clients leave,
// and when newcomers take their places once they are silent: both of
// their sides are closed then, so that a tenant holds no more connections
// than its share.
TEST_F(TlsEndpointStuckRelayTest, StuckRelaysEndWhenTheirClientsLeaveOrForNewcomers) {
  quorvel_tls_endpoint::Limits limits;
  limits.relay_silence = 300ms;
  start(limits);
  open_stuck_dumps();
  leave();

  open_stuck_dumps();
  // A relay counts as silent once it has passed nothing for a while.
  for (std::size_t newcomers = 0; newcomers < 3;) {
    std::vector<std::unique_ptr<vmm_tls_lwt::Session>> tried;
    const std::size_t served = run_until_done(io, subscribe(address(), presented({&web, &tenant}), 1, tried));
    newcomers += served;
    if (served == 1) subscribed.push_back(std::move(tried.front()));
    tried.clear();
    io.restart();
    io.run_for(50ms);
  }
  // The stuck relays have left their clients' connections only; each
  // subscription holds its client's, the endpoint's two and the stand-in's.
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before + stuck.size() + 4 * subscribed.size(); }))
      << own_descriptors() << " descriptors open, " << before << " before";
  leave();
  EXPECT_EQ(run_until_done(io, subscribe(address(), presented({&web, &tenant}), 3, subscribed)), 3U);
  leave();
}

// What the endpoint holds of large replies for clients that do not take
// them counts against their tenant's share of image memory, whatever they
// reply to: a get or a listing that finds no room fails while another
// tenant's is served, and the share comes back when the clients leave.
TEST_F(TlsEndpointTest, RepliesHeldForClientsTakeTheirTenantsShare) {
  quorvel_tls_endpoint::Limits limits;
  limits.memory = {.total = std::size_t{64} << 20, .tenants = std::size_t{48} << 20, .per_tenant = std::size_t{20} << 20};
  start_in_process(limits);
  serve_vmmd();
  const Credential second = mint({.common_name = "second", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  const auto payloads = [&](const Credential& requester, const Credential& issuer) {
    std::vector<Payload> out;
    for (Wire& wire : run_until_done(io, tls_request(address(), presented({&requester, &issuer}), std::nullopt)))
      out.push_back(std::move(wire.payload));
    return out;
  };

  // Replies of 8 MiB.
  const std::vector<std::pair<Command, Payload>> cases{
      {Unikernel_cmd{Unikernel_get{0}}, image_reply(std::size_t{8} << 20)},
      {info_command, listing("tenant", 8, std::size_t{1} << 20)},
  };
  for (const auto& [command, reply] : cases) {
    SCOPED_TRACE(fmt::format("{}", command));
    stand_in.replies = {Wire{header(name_of("tenant:web")), reply}};
    const Credential mine = leaf("web", command, tenant);
    const Credential theirs = leaf("web", command, second);
    const std::size_t before = own_descriptors();
    const std::size_t answered = stand_in.answered;

    // Two replies held for clients that do not read them.
    std::vector<std::unique_ptr<vmm_tls_lwt::Session>> stuck;
    EXPECT_EQ(run_until_done(io, narrow_sessions(port, presented({&mine, &tenant}), 2, stuck)), 2U);
    EXPECT_TRUE(eventually_running([&] { return stand_in.answered == answered + 2; }));
    const std::vector<Payload> refused = payloads(mine, tenant);
    EXPECT_EQ(refused.size(), 1U);
    const auto* failure = refused.empty() ? nullptr : std::get_if<Failure>(&refused[0]);
    EXPECT_TRUE(failure != nullptr && failure->message.starts_with("no room for the reply now: "))
        << (failure != nullptr ? failure->message : "not a failure");
    EXPECT_EQ(payloads(theirs, second), std::vector<Payload>{reply});

    for (const auto& session : stuck) vmm_lwt::safe_close(session->next_layer());
    EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before; }))
        << own_descriptors() << " descriptors open, " << before << " before";
    EXPECT_EQ(payloads(mine, tenant), std::vector<Payload>{reply});
  }
}

// A final reply that its client does not take ends its connection too,
// and gives its room back.
TEST_F(TlsEndpointTest, FinalReplyToAClientThatStopsReadingEnds) {
  quorvel_tls_endpoint::Limits limits;
  limits.memory = {.total = std::size_t{64} << 20, .tenants = std::size_t{48} << 20, .per_tenant = std::size_t{12} << 20};
  limits.reply = {.window = 500ms, .minimum = std::size_t{32} << 10};
  start_in_process(limits);
  const Payload image = Success{Unikernel_image{false, vmm_core::Image(std::string(std::size_t{8} << 20, 'i'))}};
  stand_in.replies = {Wire{header(name_of("tenant:web")), image}};
  serve_vmmd();
  const Credential get = leaf("web", Unikernel_cmd{Unikernel_get{0}}, tenant);
  const std::size_t before = own_descriptors();
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> stuck;
  EXPECT_EQ(run_until_done(io, narrow_sessions(port, presented({&get, &tenant}), 1, stuck)), 1U);
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before + stuck.size(); }))
      << own_descriptors() << " descriptors open, " << before << " before";
  const auto replies = run_until_done(io, tls_request(address(), presented({&get, &tenant}), std::nullopt));
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].payload, image);
  stuck.clear();
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before; }));
}

// The bytes this process has taken from the allocator and not given back.
std::ptrdiff_t heap_in_use() {
  const struct mallinfo2 figures = ::mallinfo2();
  return static_cast<std::ptrdiff_t>(figures.uordblks + figures.hblkhd);
}

// The bytes that have arrived for `session` and wait to be read.
int arrived(vmm_tls_lwt::Session& session) {
  int bytes = 0;
  EXPECT_EQ(::ioctl(session.next_layer().native_handle(), FIONREAD, &bytes), 0);
  return bytes;
}

// While a large listing waits for a client that does not read it, the
// endpoint holds it once, as the bytes being sent: not besides as the reply
// it decoded, nor as a copy of that.
TEST_F(TlsEndpointTest, LargeReplyWaitingForItsClientIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no figures";
#endif
  start_in_process({});
  constexpr std::ptrdiff_t size = std::ptrdiff_t{8} << 20;
  stand_in.replies = {Wire{header(name_of("tenant:web")), listing("tenant", 8, size / 8)}};
  vmm_lwt::Acceptor& vmmd = serve_vmmd();
  const Credential info = leaf("web", info_command, tenant);
  const std::size_t descriptors = own_descriptors();
  const std::ptrdiff_t before = heap_in_use();

  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> stuck;
  ASSERT_EQ(run_until_done(io, narrow_sessions(port, presented({&info, &tenant}), 1, stuck)), 1U);
  // The stand-in has sent all of the listing, and the endpoint has begun to
  // send it on.
  EXPECT_TRUE(eventually_running([&] { return stand_in.answered == 1 && arrived(*stuck.front()) > 0; }));
  const std::ptrdiff_t held = heap_in_use() - before;
  EXPECT_GE(held, size);
  EXPECT_LT(held, size + size / 2) << held << " bytes held for a listing of " << size;

  stuck.clear();
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == descriptors; }));
  vmm_lwt::safe_close(vmmd);
}

// Reads `session` at `rate` bytes a second, as a client that takes its
// replies slowly but steadily, until the session ends; what it read.
asio::awaitable<std::string> read_steadily(vmm_tls_lwt::Session& session, double rate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  std::string read;
  std::array<char, 1024> buffer{};
  for (;;) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto due = static_cast<std::size_t>(rate * elapsed.count());
    if (due <= read.size()) {
      timer.expires_after(10ms);
      std::ignore = co_await timer.async_wait(use_tuple);
      continue;
    }
    const std::size_t wanted = std::min(due - read.size(), buffer.size());
    const auto [ec, n] = co_await session.async_read_some(asio::buffer(buffer.data(), wanted), use_tuple);
    if (ec) co_return read;
    read.append(buffer.data(), n);
  }
}

// The wire messages framed in `bytes`, up to the first that is cut short.
std::vector<Wire> wires_in(std::string_view bytes) {
  std::vector<Wire> wires;
  while (bytes.size() >= 4) {
    const auto length = std::size_t{static_cast<unsigned char>(bytes[0])} << 24 |
                        std::size_t{static_cast<unsigned char>(bytes[1])} << 16 |
                        std::size_t{static_cast<unsigned char>(bytes[2])} << 8 | static_cast<unsigned char>(bytes[3]);
    if (bytes.size() - 4 < length) break;
    auto wire = vmm_asn::wire_of_str(bytes.substr(4, length));
    if (!wire) break;
    wires.push_back(std::move(*wire));
    bytes.remove_prefix(4 + length);
  }
  return wires;
}

// A client that reads steadily at a few times the pace gets the whole
// reply, although its small receive buffer makes its system acknowledge in
// steps further apart than a window: the kernel re-opens the window it
// offers only once the client has read much of the buffer. A client that
// reads nothing is closed meanwhile.
TEST_F(TlsEndpointTest, ClientsReadingSteadilyAtAFewTimesThePaceAreServed) {
  quorvel_tls_endpoint::Limits limits;
  limits.reply = {.window = 600ms, .minimum = std::size_t{4} << 10};
  start_in_process(limits);
  // A dump of 192 KiB, sent faster than the clients read.
  const vmm_core::Name disk = name_of("tenant:disk");
  stand_in.replies = {Wire{header(disk), Success{String{"dumping"}}},
                      Wire{header(disk), Data{Block_data{std::string(std::size_t{32} << 10, 'd')}}}};
  for (int i = 0; i < 40; ++i)
    stand_in.replies.push_back(Wire{header(disk), Data{Block_data{std::string(std::size_t{4} << 10, 'd')}}});
  stand_in.replies.push_back(Wire{header(disk), Data{Block_data{}}});
  stand_in.pause = 100ms;
  vmm_lwt::Acceptor& vmmd = serve_vmmd();
  const Credential dump = leaf("disk", Block_cmd{Block_dump{0}}, tenant);
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> sessions;
  ASSERT_EQ(run_until_done(io, narrow_sessions(port, presented({&dump, &tenant}), 1, sessions)), 1U);
  ASSERT_EQ(run_until_done(io, narrow_sessions(port, presented({&dump, &tenant}), 1, sessions, 16384)), 1U);
  // About four times the pace, for 8 s: its system acknowledges about every
  // 1.2 s, two windows.
  const std::string read = run_until_done(io, read_steadily(*sessions.back(), 24 << 10));
  const std::vector<Wire> replies = wires_in(read);
  ASSERT_EQ(replies.size(), stand_in.replies.size()) << read.size() << " bytes read";
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_EQ(replies[i].payload, stand_in.replies[i].payload) << i;
  EXPECT_EQ(replies.back().payload, Payload{Data{Block_data{}}});
  // The other client's dump was cut short long before.
  EXPECT_EQ(stand_in.cut, 1U);
  vmm_lwt::safe_close(vmmd);
}

// Over a long link a large reply is not held to a fixed window: the kernel
// sizes what is in flight to the link, far beyond what a send buffer of
// 128 KiB (256 KiB with the kernel's bookkeeping) would let out.
TEST_F(TlsEndpointTest, LargeReplyFillsALongLink) {
  test_support::Delay_line line({.delay = 100ms});
  start_in_process({}, &line);
  const Payload image = Success{Unikernel_image{false, vmm_core::Image(std::string(std::size_t{16} << 20, 'i'))}};
  stand_in.replies = {Wire{header(name_of("tenant:web")), image}};
  vmm_lwt::Acceptor& vmmd = serve_vmmd();
  const Credential get = leaf("web", Unikernel_cmd{Unikernel_get{0}}, tenant);
  const std::size_t before = own_descriptors();
  const vmm_lwt::Inet_address far{asio::ip::make_address(test_support::Delay_line::far_address), port};
  const auto replies = run_until_done(io, tls_request(far, presented({&get, &tenant}), std::nullopt));
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].payload, image);
  EXPECT_GT(line.peak_towards_near(), std::size_t{1} << 20) << "bytes in flight at most";
  // The endpoint has ended the request.
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before; }));
  vmm_lwt::safe_close(vmmd);
}

// Towards a client that never reads, the kernel holds little of a large
// reply (what waits to be sent, beside what the client's receive window
// took), and the reply pace closes the connection.
TEST_F(TlsEndpointTest, LittleIsQueuedTowardsAClientThatNeverReads) {
  quorvel_tls_endpoint::Limits limits;
  limits.reply = {.window = 500ms, .minimum = std::size_t{32} << 10};
  start_in_process(limits);
  const Payload image = Success{Unikernel_image{false, vmm_core::Image(std::string(std::size_t{8} << 20, 'i'))}};
  stand_in.replies = {Wire{header(name_of("tenant:web")), image}};
  vmm_lwt::Acceptor& vmmd = serve_vmmd();
  const Credential get = leaf("web", Unikernel_cmd{Unikernel_get{0}}, tenant);
  const std::size_t before = own_descriptors();
  std::vector<std::unique_ptr<vmm_tls_lwt::Session>> stuck;
  EXPECT_EQ(run_until_done(io, narrow_sessions(port, presented({&get, &tenant}), 1, stuck, 0)), 1U);
  // The endpoint's side of the connection, as the kernel lists it, until
  // it is closed.
  std::size_t most = 0;
  EXPECT_TRUE(eventually_running([&] {
    bool open = false;
    for (const test_support::Tcp_connection& connection : test_support::tcp_table()) {
      if (connection.local_port != port || !connection.established) continue;
      open = true;
      most = std::max(most, connection.send_queue);
    }
    return !open;
  }));
  EXPECT_GT(most, std::size_t{64} << 10) << "bytes queued at most";
  // What waits unsent, and what the default receive buffer took in flight.
  EXPECT_LT(most, limits.unsent + (std::size_t{192} << 10)) << "bytes queued at most";
  stuck.clear();
  EXPECT_TRUE(eventually_running([&] { return own_descriptors() == before; }));
  vmm_lwt::safe_close(vmmd);
}

// A client of an endpoint in this process, over a socket pair: it sends
// its bytes, and meanwhile waits for the reply or for the endpoint to end
// the session.
struct Uploader {
  Uploader(asio::io_context& io, const Presented& presented, int fd) : context(asio::ssl::context::tlsv13_client) {
    EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(context, presented.chain, *presented.key));
    session.emplace(vmm_lwt::adopt_socket(io.get_executor(), fd).value(), context);
  }
  asio::ssl::context context;
  std::optional<vmm_tls_lwt::Session> session;
  bool ended = false;
  std::optional<Payload> reply;
};

asio::awaitable<void> await_reply(Uploader& uploader) {
  try {
    if (auto wire = co_await vmm_tls_lwt::read_tls(*uploader.session)) uploader.reply = std::move(wire->payload);
  } catch (const std::system_error&) {
    // The session failed.
  }
  uploader.ended = true;
}

asio::awaitable<void> send_upload(Uploader& uploader, std::string bytes) {
  const auto [ec] = co_await uploader.session->async_handshake(vmm_tls_lwt::Session::client, use_tuple);
  if (ec) {
    uploader.ended = true;
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, await_reply(uploader), asio::detached);
  // The endpoint may end the session before it has taken every byte.
  std::ignore = co_await asio::async_write(*uploader.session, asio::buffer(bytes), use_tuple);
}

// An endpoint in this process with 4 MiB of upload memory per tenant, 8 MiB
// for all tenants and 12 MiB in all, whose clients connect over socket
// pairs: what a client sent has arrived once the loop has nothing to do.
class TlsEndpointUploadTest : public TlsEndpointTest {
 protected:
  void SetUp() override {
    TlsEndpointTest::SetUp();
    auto made = quorvel_tls_endpoint::tls_config(ca_file(), tmp.file("server.pem"), tmp.file("server.key"));
    ASSERT_TRUE(made) << made.error();
    context.emplace(std::move(*made));
    quorvel_tls_endpoint::Limits limits;
    limits.memory = {.total = 12 << 20, .tenants = 8 << 20, .per_tenant = 4 << 20};
    in_process.emplace(*context, limits);
    vmmd.emplace(vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd).value());
    asio::co_spawn(io, serve(*vmmd, stand_in), asio::detached);
  }

  void TearDown() override {
    // The endpoint outlives what it serves.
    for (const auto& uploader : uploaders) vmm_lwt::safe_close(uploader->session->next_layer());
    if (vmmd) vmm_lwt::safe_close(*vmmd);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (served < uploaders.size() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(100ms);
    }
    ASSERT_EQ(served, uploaders.size()) << "connections still served";
    settle();
    TlsEndpointTest::TearDown();
  }

  Uploader& upload(const Presented& presented, std::string bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    uploaders.push_back(std::make_unique<Uploader>(io, presented, fds[1]));
    asio::co_spawn(io, in_process->connection(vmm_lwt::adopt_socket(io.get_executor(), fds[0]).value()),
                   [this](std::exception_ptr) { ++served; });
    asio::co_spawn(io, send_upload(*uploaders.back(), std::move(bytes)), asio::detached);
    return *uploaders.back();
  }

  // Runs the loop until it has had nothing to do for a while.
  void settle() {
    for (int idle = 0; idle < 3;) {
      io.restart();
      if (io.poll() > 0) {
        idle = 0;
        continue;
      }
      ++idle;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Runs the loop until the endpoint has answered `uploader` or ended its
  // session; whether it did.
  bool finish(const Uploader& uploader) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!uploader.ended && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(100ms);
    }
    return uploader.ended;
  }

  // A tenant's clients each send one chunk of 3 MiB with its last byte
  // withheld: the first holds most of the tenant's share, the others, and
  // a later complete upload of the tenant, are refused with `refusal`,
  // while another tenant's and the operator's pass. Once the first is gone,
  // the tenant's uploads pass again.
  void one_large_chunk_each(const Command& command,
                            const std::function<std::optional<Payload>(std::size_t)>& refusal) {
    constexpr std::size_t chunk = 3 << 20;
    constexpr std::size_t small = 2 << 20;
    const std::string withheld = test_support::framed(std::string(chunk, 'w')).substr(0, 4 + chunk - 1);
    const std::string complete = test_support::framed(std::string(small, 'c')) + std::string(4, '\0');
    const Credential mine = leaf("web", command, tenant);
    const Credential second =
        mint({.common_name = "second", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
    const Credential theirs = leaf("web", command, second);
    const Credential operators = leaf("web", command, root);
    const Payload done = Success{String{"done"}};
    stand_in.replies = {Wire{header(name_of("tenant:web")), done}};

    Uploader& first = upload(presented({&mine, &tenant}), withheld);
    settle();
    EXPECT_FALSE(first.ended);
    for (int i = 0; i < 3; ++i) {
      Uploader& more = upload(presented({&mine, &tenant}), withheld);
      ASSERT_TRUE(finish(more)) << "client " << i << " of the tenant was neither answered nor closed";
      EXPECT_EQ(more.reply, refusal(chunk)) << i;
    }
    Uploader& later = upload(presented({&mine, &tenant}), complete);
    ASSERT_TRUE(finish(later));
    EXPECT_EQ(later.reply, refusal(small));
    Uploader& other = upload(presented({&theirs, &second}), complete);
    ASSERT_TRUE(finish(other));
    EXPECT_EQ(other.reply, done);
    Uploader& operator_upload = upload(presented({&operators, &root}), complete);
    ASSERT_TRUE(finish(operator_upload));
    EXPECT_EQ(operator_upload.reply, done);
    EXPECT_FALSE(first.ended);

    vmm_lwt::safe_close(first.session->next_layer());
    ASSERT_TRUE(finish(first));
    settle();
    Uploader& again = upload(presented({&mine, &tenant}), complete);
    ASSERT_TRUE(finish(again));
    EXPECT_EQ(again.reply, done);
  }

  std::optional<asio::ssl::context> context;
  std::optional<quorvel_tls_endpoint::Endpoint> in_process;
  std::optional<vmm_lwt::Acceptor> vmmd;
  std::vector<std::unique_ptr<Uploader>> uploaders;
  std::size_t served = 0;
};

TEST_F(TlsEndpointUploadTest, ImagesInOneLargeChunkHoldNoMoreThanTheShare) {
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = {};
  // An image without room ends the session without a reply.
  one_large_chunk_each(Unikernel_cmd{Unikernel_create{config}}, [](std::size_t) { return std::nullopt; });
}

TEST_F(TlsEndpointUploadTest, BlockDataInOneLargeChunkHoldsNoMoreThanTheShare) {
  one_large_chunk_each(Block_cmd{Block_set{false}}, [](std::size_t length) -> std::optional<Payload> {
    return Failure{fmt::format(
        "no room for a chunk of {} bytes of block data beside the uploads and replies in progress", length)};
  });
}

// A reply to a get whose message takes exactly `size` bytes.
Payload image_reply_of_message(std::size_t size) {
  for (std::size_t image = size; image > 0; --image) {
    Payload reply = image_reply(image);
    if (vmm_asn::wire_to_str(header(name_of("third:web")), reply)->size() == size) return reply;
  }
  ADD_FAILURE() << "no get reply takes " << size << " bytes";
  return {};
}

// Whether `reply` says that it found no room.
bool found_no_room(const std::optional<Payload>& reply) {
  const auto* failure = reply ? std::get_if<Failure>(&*reply) : nullptr;
  return failure != nullptr && failure->message.starts_with("no room for the reply now: ");
}

// Two tenants whose uploads hold all the tenants' room for large data leave
// the small replies of a third alone, whatever they answer: its small
// listing, get and console lines go out, while every larger reply (a get's
// image, a listing, policies) finds no room.
TEST_F(TlsEndpointUploadTest, UploadsOfTwoTenantsLeaveOthersSmallRepliesAlone) {
  vmm_core::Unikernel_config config = test_support::solo5_config(32);
  config.image = {};
  const Command create = Unikernel_cmd{Unikernel_create{config}};
  constexpr std::size_t chunk = 3 << 20;
  const std::string withheld = test_support::framed(std::string(chunk, 'w')).substr(0, 4 + chunk - 1);
  const Credential second = mint({.common_name = "second", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  const Credential third = mint({.common_name = "third", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
  const Credential mine = leaf("web", create, tenant);
  const Credential theirs = leaf("web", create, second);
  const Uploader& first = upload(presented({&mine, &tenant}), withheld);
  const Uploader& other = upload(presented({&theirs, &second}), withheld);
  settle();
  EXPECT_FALSE(first.ended);
  EXPECT_FALSE(other.ended);

  const Command get = Unikernel_cmd{Unikernel_get{0}};
  Policies policies;
  for (int i = 0; i < 2000; ++i) policies.policies.emplace_back(name_of(fmt::format("third:p{}", i)), tenant_policy(2));
  constexpr std::size_t small = quorvel_tls_endpoint::max_small_reply;
  struct Case {
    Command command;
    Payload reply;
    bool passes;
  };
  const std::vector<Case> cases{
      {info_command, listing("third", 2, 1 << 10), true},
      {get, image_reply_of_message(small), true},
      {get, image_reply_of_message(small + 1), false},
      {info_command, listing("third", 1, std::size_t{128} << 10), false},
      {Policy_cmd{Policy_info{}}, Success{std::move(policies)}, false},
  };
  for (const Case& asking : cases) {
    SCOPED_TRACE(fmt::format("{}", asking.command));
    const Credential asker = leaf("web", asking.command, third);
    stand_in.replies = {Wire{header(name_of("third:web")), asking.reply}};
    const Uploader& asked = upload(presented({&asker, &third}), "");
    ASSERT_TRUE(finish(asked));
    if (asking.passes) {
      EXPECT_EQ(asked.reply, asking.reply);
      continue;
    }
    EXPECT_TRUE(found_no_room(asked.reply));
  }

  // Relayed messages alike.
  const Credential web = leaf("web", Console_cmd{Console_subscribe{Count{1}}}, third);
  Stand_in consoles;
  consoles.hold = true;
  auto console = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Console).value();
  asio::co_spawn(io, serve(console, consoles), asio::detached);
  for (const std::size_t length : {std::size_t{5}, small}) {
    SCOPED_TRACE(fmt::format("a console line of {} bytes", length));
    const Payload line = Data{Console_data{Timestamp(std::chrono::seconds(1700000000)), std::string(length, 'c')}};
    consoles.replies = {Wire{header(name_of("third:web")), line}};
    const std::size_t released = consoles.released;
    Uploader& subscribed = upload(presented({&web, &third}), "");
    ASSERT_TRUE(finish(subscribed));
    if (length < small) {
      EXPECT_EQ(subscribed.reply, line);
    } else {
      EXPECT_TRUE(found_no_room(subscribed.reply));
    }
    // The stand-in refers to what this test holds.
    vmm_lwt::safe_close(subscribed.session->next_layer());
    EXPECT_TRUE(eventually_running([&] { return consoles.released == released + 1; }));
  }
  vmm_lwt::safe_close(console);
}

TEST_F(TlsEndpointTest, OutOfDescriptorsAcceptingPauses) {
  // Few descriptors, which idle connections use up.
  std::vector<std::string> args{"--nofile=24", "--", endpoint_program};
  for (const std::string& file : files()) args.push_back(file);
  args.insert(args.end(), {"--port", std::to_string(port), "--tmpdir", tmp.str(), "-vv"});
  endpoint = std::make_unique<Process>("/usr/bin/prlimit", args, log());
  ASSERT_TRUE(eventually([&] { return connects(port) || !endpoint->running(); }));
  std::vector<int> held;
  for (int i = 0; i < 24; ++i) held.push_back(tcp_connection(port, "127.0.0.2"));
  const std::string failed = "Unix error Too many open files in accept";
  ASSERT_TRUE(eventually([&] { return test_support::occurrences(read_file(log()), failed) > 0; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A pause between attempts, not an attempt and a line each time round.
  EXPECT_LE(test_support::occurrences(read_file(log()), failed), 5U);

  for (const int fd : held) ::close(fd);
  const Credential web = leaf("web", info_command, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{Empty{}}}};
  EXPECT_EQ(request(presented({&web, &tenant})).size(), 1U);
}

TEST_F(TlsEndpointTest, InetdServesDescriptorZeroAndExits) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::vector<std::string> args = files();
  args.insert(args.begin(), endpoint_program);
  args.insert(args.end(), {"--inetd", "--quiet", "--tmpdir", tmp.str()});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, endpoint_program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  const Credential web = leaf("web", info_command, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"inetd"}}}};
  auto acceptor = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd).value();
  asio::co_spawn(io, serve(acceptor, stand_in), asio::detached);
  auto socket = vmm_lwt::adopt_socket(io.get_executor(), fds[0]).value();
  const auto replies = run_task(io, [](vmm_lwt::Socket socket, Presented presented,
                                       vmm_lwt::Acceptor& acceptor) -> asio::awaitable<std::vector<Wire>> {
    asio::ssl::context context(asio::ssl::context::tlsv13_client);
    EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(context, presented.chain, *presented.key));
    vmm_tls_lwt::Session session(std::move(socket), context);
    co_await session.async_handshake(vmm_tls_lwt::Session::client, asio::use_awaitable);
    std::vector<Wire> replies;
    while (auto wire = co_await vmm_tls_lwt::read_tls(session)) replies.push_back(std::move(*wire));
    vmm_lwt::safe_close(acceptor);
    co_return replies;
  }(std::move(socket), presented({&web, &tenant}), acceptor));
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].payload, Payload{Success{String{"inetd"}}});
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TlsEndpointTest, InetdWithoutSyslogExitsThree) {
  std::vector<std::string> args = files();
  args.push_back("--inetd");
  const auto outcome = subprocess::run(endpoint_program, args);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(TlsEndpointTest, CaFileMustHoldOneCertificate) {
  for (const std::vector<x509::Certificate>& cas :
       {std::vector<x509::Certificate>{}, std::vector{root.certificate, tenant.certificate}}) {
    test_support::write_pem(ca_file(), cas);
    const auto outcome = subprocess::run(endpoint_program, files());
    EXPECT_EQ(outcome.status, 125);
    EXPECT_NE(outcome.err.find("expect single ca as cacert"), std::string::npos) << outcome.err;
  }
}

// Files that are each well formed but do not fit together end start-up
// with a text naming the file, what it holds and what it should hold.
TEST_F(TlsEndpointTest, FilesThatDoNotFitTogetherAreNamed) {
  test_support::write_pem(tmp.file("tenant.key"), tenant.key);
  test_support::write_pem(tmp.file("two.pem"), {root.certificate, tenant.certificate});
  const std::string should_hold_ca = "; it should hold the PEM certificate of the CA that signs client chains";
  const struct {
    std::string what;
    std::vector<std::string> files;
    std::string text;
  } cases[] = {
      {"CA and CERT swapped",
       {tmp.file("server.pem"), ca_file(), tmp.file("server.key")},
       ca_file() + " (CERT): its first certificate (CN=root) does not match the private key in " +
           tmp.file("server.key") + " (KEY), while the certificate in " + tmp.file("server.pem") +
           " (CA) does: CA and CERT seem swapped; it should hold the endpoint's PEM certificate chain, its own "
           "certificate first"},
      {"key of another certificate",
       {ca_file(), tmp.file("server.pem"), tmp.file("tenant.key")},
       tmp.file("tenant.key") + " (KEY): a private key (ED25519) that does not match the first certificate "
                                "(CN=server) of " +
           tmp.file("server.pem") + " (CERT); it should hold the PEM private key of the endpoint's certificate"},
      {"key as CA",
       {tmp.file("server.key"), tmp.file("server.pem"), tmp.file("server.key")},
       "expect single ca as cacert: " + tmp.file("server.key") + " (CA): a private key and no certificate" +
           should_hold_ca},
      {"two certificates as CA",
       {tmp.file("two.pem"), tmp.file("server.pem"), tmp.file("server.key")},
       "expect single ca as cacert: " + tmp.file("two.pem") + " (CA): 2 certificates (CN=root; CN=Tenant)" +
           should_hold_ca},
  };
  for (const auto& [what, files, text] : cases) {
    const auto outcome = subprocess::run(endpoint_program, files);
    EXPECT_EQ(outcome.status, 125) << what;
    EXPECT_NE(outcome.err.find(text), std::string::npos) << what << ":\n" << outcome.err;
  }
}

// A certificate and a key given in each other's places, and a port in
// use, end start-up with texts that say which file or address.
TEST_F(TlsEndpointTest, StartUpFailuresNameTheFileOrAddress) {
  const auto swapped =
      subprocess::run(endpoint_program, {ca_file(), tmp.file("server.key"), tmp.file("server.pem")});
  EXPECT_EQ(swapped.status, 125);
  EXPECT_NE(swapped.err.find(tmp.file("server.key") + " (CERT): no PEM certificate; it should hold the endpoint's "
                                                       "PEM certificate chain"),
            std::string::npos)
      << swapped.err;
  test_support::write_pem(tmp.file("other.pem"), {server.certificate});
  const auto not_a_key =
      subprocess::run(endpoint_program, {ca_file(), tmp.file("server.pem"), tmp.file("other.pem")});
  EXPECT_EQ(not_a_key.status, 125);
  EXPECT_NE(not_a_key.err.find(tmp.file("other.pem") + " (KEY): reading a PEM private key"), std::string::npos)
      << not_a_key.err;
  EXPECT_NE(not_a_key.err.find("it should hold the PEM private key of the endpoint's certificate"),
            std::string::npos)
      << not_a_key.err;

  start_endpoint();
  std::vector<std::string> args = files();
  args.insert(args.end(), {"--port", std::to_string(port), "--tmpdir", tmp.str()});
  const auto second = subprocess::run(endpoint_program, args);
  EXPECT_EQ(second.status, 125);
  EXPECT_NE(second.err.find(fmt::format("bind [::]:{}: Address already in use", port)), std::string::npos)
      << second.err;
}

TEST_F(TlsEndpointTest, SystemdSocketActivation) {
  ASSERT_TRUE(test_support::installed("systemd-socket-activate", "systemd"));
  std::vector<std::string> args{"-l", "127.0.0.1:" + std::to_string(port), endpoint_program};
  for (const std::string& file : files()) args.push_back(file);
  args.insert(args.end(), {"--systemd-socket-activation", "--tmpdir", tmp.str()});
  endpoint = std::make_unique<Process>("/usr/bin/systemd-socket-activate", args, log());
  ASSERT_TRUE(eventually([&] { return connects(port); }));
  const Credential web = leaf("web", info_command, tenant);
  stand_in.replies = {Wire{header(name_of("tenant:web")), Success{String{"activated"}}}};
  const auto replies = request(presented({&web, &tenant}));
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].payload, Payload{Success{String{"activated"}}});
}

// A chain made by the openssl tool, used by us and by openssl s_client.
TEST_F(TlsEndpointTest, ChainMadeByTheOpensslTool) {
  const auto openssl = [&](const std::vector<std::string>& args) {
    const auto outcome = subprocess::run("/usr/bin/openssl", args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  };
  const auto signed_by = [&](const std::string& name, const std::string& ca, const std::string& extensions) {
    const std::string config = tmp.file(name + ".cnf");
    test_support::write_image_file(config, "[v3]\n" + extensions);
    openssl({"req", "-new", "-newkey", "ed25519", "-nodes", "-keyout", tmp.file(name + ".key"), "-out",
             tmp.file(name + ".csr"), "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", tmp.file(name + ".csr"), "-CA", tmp.file(ca + ".pem"), "-CAkey",
             tmp.file(ca + ".key"), "-set_serial", "7", "-days", "1", "-extfile", config, "-extensions", "v3", "-out",
             tmp.file(name + ".pem")});
  };
  const auto extension = [](const Command& command) {
    std::string hex = test_support::tohex(vmm_asn::to_cert_extension(command));
    std::erase(hex, ' ');
    return std::string(vmm_asn::oid) + "=DER:" + hex + "\n";
  };
  openssl({"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", tmp.file("root.key"), "-out",
           tmp.file("root.pem"), "-subj", "/CN=root", "-days", "1", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign"});
  signed_by("tenant", "root",
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n" +
                extension(policy_add(tenant_policy(2))));
  signed_by("web", "tenant", "basicConstraints=critical,CA:FALSE\n" + extension(info_command));
  fs::copy_file(tmp.file("root.pem"), ca_file(), fs::copy_options::overwrite_existing);
  start_endpoint();

  const auto load = [&](const std::string& name) { return x509::Certificate::of_pem(read_file(tmp.file(name))).value(); };
  const auto key = x509::Private_key::of_pem(read_file(tmp.file("web.key"))).value();
  const vmm_core::Name name = name_of("tenant:web");
  stand_in.replies = {Wire{header(name), Success{String{"from the daemon"}}}};
  const auto replies = request(Presented{{load("web.pem"), load("tenant.pem")}, &key});
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0], (Wire{header(name), Success{String{"from the daemon"}}}));

  // openssl s_client as the client prints the reply's bytes.
  auto acceptor = vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd).value();
  asio::co_spawn(io, serve(acceptor, stand_in), asio::detached);
  std::thread daemon([&] { io.restart(); io.run(); });
  const auto outcome = subprocess::run(
      "/usr/bin/openssl", {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port), "-cert",
                           tmp.file("web.pem"), "-key", tmp.file("web.key"), "-cert_chain", tmp.file("tenant.pem")});
  asio::post(io, [&] { vmm_lwt::safe_close(acceptor); });
  daemon.join();
  const std::string expected = test_support::framed(vmm_asn::wire_to_str(header(name), Success{String{"from the daemon"}}).value());
  EXPECT_NE(outcome.out.find(expected), std::string::npos) << test_support::tohex(outcome.out) << outcome.err;
}

}  // namespace

namespace {

const std::string daemon_program = QUORVELD;
const std::string console_program = QUORVEL_CONSOLE;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";

// Connections waiting for their first bytes, then in their handshake: their
// number and the bytes they hold, per source and in total, given back when
// they end.
TEST(Handshakes, AreBoundedPerSourceAndInTotal) {
  using quorvel_tls_endpoint::Bound;
  using quorvel_tls_endpoint::Handshakes;
  Handshakes handshakes({.waiting = 2,
                         .waiting_per_source = 3,
                         .handshakes = 3,
                         .handshakes_per_source = 2,
                         .bytes = 100,
                         .bytes_per_source = 64});
  const auto started = [&](const std::string& source) {
    std::optional<Handshakes::Ticket> ticket = handshakes.admit(source);
    if (ticket && !ticket->start()) ticket.reset();
    return ticket;
  };
  std::optional<Handshakes::Ticket> first = started("a");
  std::optional<Handshakes::Ticket> second = started("a");
  ASSERT_TRUE(first && second);
  // A third from the source may wait, but not start.
  std::optional<Handshakes::Ticket> third = handshakes.admit("a");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->start());
  EXPECT_EQ(handshakes.waiting_from("a"), 1U);
  // What a handshake was sent, as it arrives, within its source's room.
  EXPECT_EQ(first->charge(1), std::nullopt);
  EXPECT_EQ(first->charge(39), std::nullopt);
  EXPECT_EQ(second->charge(30), Bound::source);
  EXPECT_EQ(second->charge(24), std::nullopt);
  EXPECT_EQ(first->charged(), 40U);
  EXPECT_EQ(handshakes.bytes_from("a"), 64U);
  std::optional<Handshakes::Ticket> other = started("b");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->charge(36), std::nullopt);
  EXPECT_EQ(handshakes.bytes(), 100U);
  // Waiting connections are bounded in total as well.
  std::optional<Handshakes::Ticket> waiting = handshakes.admit("b");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(handshakes.in_progress(), 3U);
  EXPECT_EQ(handshakes.waiting(), 2U);
  // What ends gives its place and its bytes back.
  first.reset();
  EXPECT_EQ(handshakes.bytes_from("a"), 24U);
  EXPECT_TRUE(third->start());
  EXPECT_EQ(third->charge(40), std::nullopt);
  second.reset();
  third.reset();
  other.reset();
  waiting.reset();
  EXPECT_EQ(handshakes.from("a"), 0U);
  EXPECT_EQ(handshakes.waiting(), 0U);
  EXPECT_EQ(handshakes.bytes(), 0U);
}

// When everybody's room is taken, a newcomer whose source holds less than
// another closes that one's longest-waiting connection, which gives back
// what it held at once; a newcomer whose source holds as much finds no room.
TEST(Handshakes, NewcomersDisplaceTheOldestOfTheSourceThatHoldsMost) {
  using quorvel_tls_endpoint::Bound;
  using quorvel_tls_endpoint::Handshakes;
  Handshakes handshakes({.waiting = 3,
                         .waiting_per_source = 3,
                         .handshakes = 3,
                         .handshakes_per_source = 3,
                         .bytes = 100,
                         .bytes_per_source = 100});
  std::vector<std::string> closed;
  const auto admitted = [&](const std::string& source, const std::string& name) {
    std::optional<Handshakes::Ticket> ticket = handshakes.admit(source);
    if (ticket) ticket->on_displaced([&closed, name] { closed.push_back(name); });
    return ticket;
  };
  // Waiting connections.
  std::optional<Handshakes::Ticket> a1 = admitted("a", "a1");
  std::optional<Handshakes::Ticket> a2 = admitted("a", "a2");
  std::optional<Handshakes::Ticket> b1 = admitted("b", "b1");
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_FALSE(admitted("a", "a3")) << "a holds the most";
  std::optional<Handshakes::Ticket> c1 = admitted("c", "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(closed, std::vector<std::string>{"a1"});
  EXPECT_TRUE(a1->displaced());
  EXPECT_FALSE(a1->start());
  EXPECT_EQ(handshakes.waiting_from("a"), 1U);
  // Every source has one now.
  EXPECT_FALSE(admitted("b", "b2"));

  // Handshakes: the oldest of those that hold the most gives way.
  ASSERT_TRUE(c1->start() && b1->start() && a2->start());
  std::optional<Handshakes::Ticket> c2 = admitted("c", "c2");
  ASSERT_TRUE(c2);
  EXPECT_FALSE(c2->start()) << "c holds as many as the others";
  c2.reset();
  std::optional<Handshakes::Ticket> d1 = admitted("d", "d1");
  ASSERT_TRUE(d1);
  EXPECT_TRUE(d1->start());
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(handshakes.in_progress(), 3U);

  // Bytes: the source that holds the most gives way until there is room.
  EXPECT_EQ(b1->charge(30), std::nullopt);
  EXPECT_EQ(c1->charge(60), std::nullopt);
  EXPECT_EQ(d1->charge(20), std::nullopt);
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2", "c1"}));
  EXPECT_EQ(c1->charged(), 0U);
  EXPECT_EQ(handshakes.bytes(), 50U);
  EXPECT_EQ(b1->charge(60), Bound::everybody) << "no source holds more than b";
  EXPECT_EQ(b1->charge(50), std::nullopt);
  std::optional<Handshakes::Ticket> e1 = admitted("e", "e1");
  ASSERT_TRUE(e1 && e1->start());
  EXPECT_EQ(e1->charge(10), std::nullopt);
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2", "c1", "b1"}));
  EXPECT_EQ(handshakes.bytes(), 30U);
  EXPECT_EQ(handshakes.bytes_from("b"), 0U);
  // What was displaced gives nothing back twice.
  a1.reset();
  a2.reset();
  b1.reset();
  c1.reset();
  EXPECT_EQ(handshakes.bytes(), 30U);
  EXPECT_EQ(handshakes.in_progress(), 2U);
  EXPECT_EQ(handshakes.waiting(), 0U);
}

// What of a peer's bytes may go to the TLS library as they arrive: a record
// once it is complete, a run of full-size records (the pieces of a long
// message) only once a shorter one ends it, and bytes that are no records
// at once.
TEST(Handshakes, FullSizeRecordsAreHeldUntilTheirRunEnds) {
  using quorvel_tls_endpoint::Record_run;
  const auto record = [](char type, std::size_t length) {
    std::string bytes = {type, '\x03', '\x03', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    bytes.resize(5 + length, 'x');
    return bytes;
  };
  // What was released after each piece of `bytes`, cut every `step` bytes.
  const auto released = [](const std::string& bytes, std::size_t step) {
    Record_run run;
    std::vector<std::size_t> after;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      run.add(std::string_view(bytes).substr(at, step));
      if (after.empty() || after.back() != run.released()) after.push_back(run.released());
    }
    EXPECT_EQ(run.received(), bytes.size());
    return after;
  };
  // A client hello of 200 bytes, then one of 300 in two records.
  std::string hello = record('\x16', 204);
  hello.replace(5, 4, std::string("\x01\x00\x00\xc8", 4));
  EXPECT_EQ(released(hello, 1), (std::vector<std::size_t>{0, 209}));
  std::string split = record('\x16', 100) + record('\x16', 204);
  split.replace(5, 4, std::string("\x01\x00\x01\x2c", 4));
  EXPECT_EQ(released(split, 50), (std::vector<std::size_t>{0, split.size()}));
  EXPECT_EQ(released(split.substr(0, 105), 105), (std::vector<std::size_t>{0}))
      << "a record with only the start of a message";
  EXPECT_EQ(released(hello.substr(0, 9), 9), (std::vector<std::size_t>{0})) << "only the header of a message";
  const std::string flight = record('\x14', 1) + record('\x17', 0x4011) + record('\x17', 0x4011) + record('\x17', 900);
  EXPECT_EQ(released(flight, 1000), (std::vector<std::size_t>{6, flight.size()}));
  EXPECT_EQ(released(flight, 7), (std::vector<std::size_t>{6, flight.size()}));
  EXPECT_EQ(released(flight.substr(0, flight.size() - 1), 4096), (std::vector<std::size_t>{6}));
  EXPECT_EQ(released(std::string("GET / HTTP/1.1\r\n\r\n"), 3), (std::vector<std::size_t>{0, 6, 9, 12, 15, 18}));
  EXPECT_EQ(released(record('\x17', 0x4200).substr(0, 100), 50), (std::vector<std::size_t>{50, 100}));
}

TEST(Handshakes, IpV6PeersCountPerSlash64) {
  using quorvel_tls_endpoint::source_of;
  const auto source = [](const std::string& text) { return source_of(asio::ip::make_address(text)); };
  EXPECT_EQ(source("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(source("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(source("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(source("2001:db8:1:2:ffff:1:2:3"), "2001:db8:1:2::/64");
  EXPECT_EQ(source("2001:db8:1:3::1"), "2001:db8:1:3::/64");
  EXPECT_EQ(source("::1"), "::/64");
}

// Shares of tenants and of the operator, whatever lies below a tenant's
// path counting as the tenant's.
TEST(Shares, LeaveRoomToOtherTenantsAndTheOperator) {
  using quorvel_tls_endpoint::Shares;
  using quorvel_tls_endpoint::tenant_of;
  const auto path = [](const std::string& text) { return vmm_core::Path::of_string(text).value(); };
  EXPECT_EQ(tenant_of({}), "");
  EXPECT_EQ(tenant_of({{path("a:sub:deeper"), tenant_policy(1)}, {path("a:sub"), tenant_policy(1)},
                       {path("a"), tenant_policy(2)}}),
            "a");
  // Two tenants the CA granted side by side are two, whatever their paths share.
  EXPECT_EQ(tenant_of({{path("a:b:sub"), tenant_policy(1)}, {path("a:b"), tenant_policy(1)}}), "a:b");
  EXPECT_EQ(tenant_of({{path("a:c"), tenant_policy(1)}}), "a:c");

  Shares shares({.total = 10, .tenants = 7, .per_tenant = 4});
  std::vector<Shares::Holding> held;
  const auto take = [&](const std::string& tenant) {
    held.push_back(shares.holding(tenant));
    return held.back().add(1);
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(take("a")) << i;
  EXPECT_FALSE(take("a"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take("b")) << i;
  // The tenants together have what they may hold; the operator has the rest.
  EXPECT_FALSE(take("c"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take("")) << i;
  EXPECT_FALSE(take(""));
  EXPECT_EQ(shares.total(), 10U);
  EXPECT_EQ(shares.held("a"), 4U);
  held.clear();
  EXPECT_EQ(shares.total(), 0U);
  // Amounts, as memory is taken.
  Shares::Holding image = shares.holding("a");
  EXPECT_TRUE(image.add(3));
  EXPECT_FALSE(image.add(2));
  EXPECT_EQ(image.amount(), 3U);
}

// The endpoint's relays in this process: a TLS session over a socket pair,
// and another socket pair for the daemon connection.
class TlsEndpointRelayTest : public ::testing::Test {
 protected:
  TlsEndpointRelayTest()
      : server_context(asio::ssl::context::tlsv13_server), client_context(asio::ssl::context::tlsv13_client) {
    static const Credential credential = mint({.common_name = "server"});
    EXPECT_TRUE(vmm_tls_lwt::use_certificate_chain(server_context, {credential.certificate}, credential.key));
    connect();
  }

  // A new session and daemon connection; what still uses the last ones
  // fails and ends first.
  void connect() {
    if (server) {
      vmm_lwt::safe_close(server->next_layer());
      vmm_lwt::safe_close(client->next_layer());
      io.restart();
      io.run();
    }
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.emplace(vmm_lwt::adopt_socket(io.get_executor(), fds[0]).value(), server_context);
    client.emplace(vmm_lwt::adopt_socket(io.get_executor(), fds[1]).value(), client_context);
    asio::co_spawn(io, client->async_handshake(vmm_tls_lwt::Session::client, asio::use_awaitable), asio::detached);
    run_task(io, server->async_handshake(vmm_tls_lwt::Session::server, asio::use_awaitable));
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    daemon.emplace(vmm_lwt::adopt_socket(io.get_executor(), fds[0]).value());
    daemon_peer.emplace(vmm_lwt::adopt_socket(io.get_executor(), fds[1]).value());
  }

  // Runs `task` for at most `limit`; whether it completed.
  template <typename Task>
  bool completes_within(Task task, std::chrono::milliseconds limit) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, auto...) { done = true; });
    const auto start = std::chrono::steady_clock::now();
    io.restart();
    while (!done && std::chrono::steady_clock::now() - start < limit) io.run_for(10ms);
    return done;
  }

  // The image that read_image collects from what the client sends, or
  // nothing when it ended the upload.
  std::optional<std::string> image(quorvel_tls_endpoint::Shares::Holding& memory,
                                   quorvel_tls_endpoint::Upload_progress progress, asio::awaitable<void> send) {
    asio::co_spawn(io, std::move(send), asio::detached);
    try {
      return std::string(run_task(io, quorvel_tls_endpoint::read_image(*server, memory, progress)).view());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "error retrieving unikernel image");
      return std::nullopt;
    }
  }

  asio::io_context io;
  asio::ssl::context server_context;
  asio::ssl::context client_context;
  std::optional<vmm_tls_lwt::Session> server;
  std::optional<vmm_tls_lwt::Session> client;
  std::optional<vmm_lwt::Socket> daemon;
  std::optional<vmm_lwt::Socket> daemon_peer;
  quorvel_tls_endpoint::Shares uploads{quorvel_tls_endpoint::Limits{}.memory};
};

TEST_F(TlsEndpointRelayTest, BlockUploadThatStallsIsGivenUp) {
  // A chunk of 1000 bytes is announced, three arrive.
  const std::string sent("\x00\x00\x03\xe8" "abc", 7);
  asio::co_spawn(io, asio::async_write(*client, asio::buffer(sent), asio::use_awaitable), asio::detached);
  const auto result =
      run_task(io, quorvel_tls_endpoint::read_stream_write(*server, *daemon, uploads, "tenant", {100ms, 1}));
  EXPECT_EQ(result, std::optional<Payload>(Failure{"reading tls chunk"}));
}

// Sends `chunks` chunks of `size` bytes, a byte at a time every `pause`,
// then the end marker; stops when the session fails.
asio::awaitable<void> trickle(vmm_tls_lwt::Session& session, int chunks, std::size_t size,
                              std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string bytes;
  for (int i = 0; i < chunks; ++i) bytes += test_support::framed(std::string(size, 'x'));
  bytes += std::string(4, '\0');
  for (const char byte : bytes) {
    const auto [ec, n] = co_await asio::async_write(session, asio::buffer(&byte, 1), use_tuple);
    if (ec) co_return;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Uploads must bring a minimum of bytes in every window: one that trickles
// is ended as one that stalls, however steadily its bytes come, while one
// that keeps the pace is taken whole.
TEST_F(TlsEndpointRelayTest, UploadsThatTrickleAreEnded) {
  using namespace quorvel_tls_endpoint;
  const Upload_progress progress{300ms, 20};
  Shares images({.total = 1 << 20, .tenants = 1 << 20, .per_tenant = 1 << 20});
  // Fifteen bytes in every window, a byte every 20 ms: never silent for long.
  asio::co_spawn(io, trickle(*client, 1, 200, 20ms), asio::detached);
  EXPECT_TRUE(completes_within(read_stream_write(*server, *daemon, images, "tenant", progress), 2s))
      << "a trickling block upload";
  EXPECT_EQ(images.total(), 0U);
  connect();
  {
    Shares::Holding memory = images.holding("tenant");
    asio::co_spawn(io, trickle(*client, 1, 200, 20ms), asio::detached);
    EXPECT_TRUE(completes_within(read_image(*server, memory, progress), 2s)) << "a trickling image";
  }
  EXPECT_EQ(images.total(), 0U);

  // A byte every millisecond.
  connect();
  Shares::Holding memory = images.holding("tenant");
  EXPECT_EQ(image(memory, progress, trickle(*client, 4, 8, 1ms)), std::string(32, 'x'));
}

// A daemon that refuses an upload says why before it closes the
// connection; that, not the failed write, is the result.
TEST_F(TlsEndpointRelayTest, BlockUploadRefusedByTheDaemonGivesItsReason) {
  const Payload refused = Failure{"not a block device name"};
  const Wire answer{header(vmm_core::Name::of_string("disk").value()), refused};
  EXPECT_TRUE(run_task(io, vmm_lwt::write_wire(*daemon_peer, answer)));
  vmm_lwt::safe_close(*daemon_peer);
  asio::co_spawn(io, trickle(*client, 2, 100, 0ms), asio::detached);
  shares::Shares memory({.total = 1 << 20, .tenants = 1 << 19, .per_tenant = 1 << 18});
  const auto result =
      run_task(io, quorvel_tls_endpoint::read_stream_write(*server, *daemon, memory, "tenant", {10s, 1}));
  EXPECT_EQ(result, std::optional<Payload>(refused));
  EXPECT_EQ(memory.total(), 0U);
}

// Images being uploaded are bounded per tenant, and by the tenants
// together, leaving room to the operator.
TEST_F(TlsEndpointRelayTest, ImagesAreBoundedPerTenant) {
  using namespace quorvel_tls_endpoint;
  Shares images({.total = 1000, .tenants = 600, .per_tenant = 400});
  const Upload_progress progress{10s, 1};
  const auto upload = [&](int chunks) { return trickle(*client, chunks, 100, 0ms); };
  Shares::Holding first = images.holding("a");
  EXPECT_EQ(image(first, progress, upload(3)), std::string(300, 'x'));
  connect();
  // What a refused upload took is given back when its request ends.
  std::optional<Shares::Holding> second = images.holding("a");
  EXPECT_EQ(image(*second, progress, upload(2)), std::nullopt);
  second.reset();
  connect();
  std::optional<Shares::Holding> other = images.holding("b");
  EXPECT_EQ(image(*other, progress, upload(4)), std::nullopt);
  other.reset();
  connect();
  Shares::Holding operator_image = images.holding("");
  EXPECT_EQ(image(operator_image, progress, upload(6)), std::string(600, 'x'));
}

// Each chunk of block data holds its tenant's share from its first bytes
// until it has been written to the daemon: chunks that fit one at a time
// pass, one that does not fit is refused without waiting for the rest.
TEST_F(TlsEndpointRelayTest, BlockDataHoldsItsShareUntilWritten) {
  using namespace quorvel_tls_endpoint;
  Shares memory({.total = 4 << 20, .tenants = 2 << 20, .per_tenant = 1 << 20});
  std::vector<std::string> relayed;
  asio::co_spawn(io, [](vmm_lwt::Socket& daemon, std::vector<std::string>& relayed) -> asio::awaitable<void> {
    while (auto chunk = co_await vmm_lwt::read_chunk(daemon)) relayed.push_back(std::move(*chunk));
  }(*daemon_peer, relayed), asio::detached);
  const std::string piece(768 << 10, 'b');
  const std::string three =
      test_support::framed(piece) + test_support::framed(piece) + test_support::framed(piece) + std::string(4, '\0');
  asio::co_spawn(io, asio::async_write(*client, asio::buffer(three), asio::use_awaitable), asio::detached);
  EXPECT_EQ(run_task(io, read_stream_write(*server, *daemon, memory, "a", {10s, 1})), std::nullopt);
  EXPECT_EQ(relayed, std::vector<std::string>(3, piece));
  EXPECT_EQ(memory.total(), 0U);

  // 8 MiB announced, the 1 MiB of the share sent, the rest withheld.
  connect();
  const std::string cut = test_support::framed(std::string(8 << 20, 'c')).substr(0, 4 + (1 << 20));
  asio::co_spawn(io, asio::async_write(*client, asio::buffer(cut), use_tuple), asio::detached);
  const std::string refused = "no room for a chunk of 8388608 bytes of block data beside the uploads and replies in progress";
  EXPECT_EQ(run_task(io, read_stream_write(*server, *daemon, memory, "a", {10s, 1})),
            std::optional<Payload>(Failure{refused}));
  EXPECT_EQ(memory.total(), 0U);
}

// The endpoint in front of the real quorveld and quorvel-console.
class TlsEndpointE2eTest : public ::testing::Test, protected test_support::Daemon_pair {
 protected:
  TlsEndpointE2eTest() : Daemon_pair(console_program, daemon_program, tender_program) {}

  void SetUp() override {
    ASSERT_TRUE(start_console());
    ASSERT_TRUE(start_daemon());
    ASSERT_TRUE(daemon->running()) << "quorveld ended early";
    test_support::write_pem(tmp.file("ca.pem"), {root.certificate});
    test_support::write_pem(tmp.file("server.pem"), {server.certificate});
    test_support::write_pem(tmp.file("server.key"), server.key);
    endpoint = std::make_unique<Process>(
        endpoint_program,
        std::vector<std::string>{tmp.file("ca.pem"), tmp.file("server.pem"), tmp.file("server.key"), "--port",
                                 std::to_string(port), "--tmpdir", tmp.str(), "-vv"},
        endpoint_log());
    ASSERT_TRUE(eventually([&] { return connects(port); }));
  }

  void TearDown() override {
    endpoint.reset();
    daemon.reset();
    console.reset();
    if (HasFailure())
      std::cerr << "endpoint log:\n" << read_file(endpoint_log()) << "daemon log:\n" << read_file(daemon_log());
  }

  std::string endpoint_log() const { return tmp.file("endpoint.log"); }

  // The one reply to a request of the leaf `leaf`, signed by the tenant.
  Payload tenant_request(const Credential& leaf, std::optional<std::vector<std::string>> upload = std::nullopt) {
    const auto replies = run_task(io, tls_request(vmm_lwt::Inet_address{asio::ip::make_address("127.0.0.1"), port},
                                                  {test_support::certificates({&leaf, &tenant}), &leaf.key},
                                                  std::move(upload)));
    EXPECT_EQ(replies.size(), 1U);
    return replies.empty() ? Payload{Failure{"no reply"}} : replies.front().payload;
  }

  Credential leaf(std::optional<std::string> name, Command command) const {
    return mint({.common_name = std::move(name), .command = std::move(command)}, &tenant);
  }

  static vmm_core::Unikernel_config running_config(std::int64_t memory) {
    vmm_core::Unikernel_config config = test_support::solo5_config(memory, {"service"});
    config.argv = std::vector<std::string>{"run"};
    return config;
  }

  const std::uint16_t port = 1025;
  asio::io_context io;
  std::unique_ptr<Process> endpoint;
  Credential root = test_support::mint_ca("root");
  Credential server = mint({.common_name = "server"}, &root);
  Credential tenant = mint({.common_name = "tenant", .command = policy_add(tenant_policy(2)), .ca = true}, &root);
};

TEST_F(TlsEndpointE2eTest, TenantActsWithinItsPolicyAndSeesOnlyItsOwn) {
  // A unikernel of the operator's, outside the tenant's path.
  const auto local = test_support::Wire_client(vmmd_socket())
                         .exchange(Wire{header(name_of(":other")), Command{Unikernel_cmd{Unikernel_create{running_config(32)}}}});
  ASSERT_TRUE(std::holds_alternative<Success>(local)) << pp_wire(Wire{header(name_of(":other")), local});

  // The image follows the create in chunks.
  vmm_core::Unikernel_config config = running_config(32);
  const std::string image(config.image.view());
  config.image = {};
  const Payload created = tenant_request(
      leaf("web", Unikernel_cmd{Unikernel_create{config}}),
      std::vector<std::string>{image.substr(0, 100), image.substr(100, 300), image.substr(400)});
  EXPECT_TRUE(std::holds_alternative<Success>(created)) << pp_wire(Wire{header(name_of("tenant:web")), created});

  const Payload too_big = tenant_request(leaf("big", Unikernel_cmd{Unikernel_create{running_config(128)}}));
  const auto* failure = std::get_if<Failure>(&too_big);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->message, "maximum allowed memory (64, used 32) would be exceeded (requesting 128)");

  const Payload listed = tenant_request(leaf(".", Unikernel_cmd{Unikernel_info{}}));
  const auto* success = std::get_if<Success>(&listed);
  ASSERT_NE(success, nullptr);
  const auto* info = std::get_if<Unikernel_info_reply>(success);
  ASSERT_NE(info, nullptr);
  // Named relative to the tenant's path.
  ASSERT_EQ(info->listings.size(), 1U);
  EXPECT_EQ(info->listings[0].first.to_string(), ":web");
}

// A leaf named "." acts on the tenant's path, tenant:, which shares its key
// sequence with the operator's :tenant: the tenant neither sees nor touches
// that unikernel or block device, and every refusal is answered.
TEST_F(TlsEndpointE2eTest, DotLeafCannotReachTheOperatorsObjectsNamedAfterTheTenant) {
  const auto local = [&](const std::string& name, Command command) {
    return test_support::Wire_client(vmmd_socket()).exchange(Wire{header(name_of(name)), std::move(command)});
  };
  ASSERT_TRUE(std::holds_alternative<Success>(local(":tenant", Unikernel_cmd{Unikernel_create{running_config(32)}})));

  const Payload refusal = Failure{"path used instead of name"};
  EXPECT_EQ(tenant_request(leaf(".", Block_cmd{Block_add{1}})), refusal);
  EXPECT_EQ(local(":tenant", Block_cmd{Block_add{1}}), Payload(Success(String{"added block device"})));

  EXPECT_EQ(tenant_request(leaf(".", Unikernel_cmd{Unikernel_info{}})), Payload(Success(Unikernel_info_reply{})));
  EXPECT_EQ(tenant_request(leaf(":", Block_cmd{Block_info{}})), Payload(Success(Block_devices{})));
  EXPECT_EQ(tenant_request(leaf(".", Unikernel_cmd{Unikernel_get{0}})), refusal);
  EXPECT_EQ(tenant_request(leaf(".", Block_cmd{Block_remove{}})), refusal);
  EXPECT_EQ(tenant_request(leaf(":", Unikernel_cmd{Unikernel_destroy{}})), refusal);

  const Payload running = local(":tenant", Unikernel_cmd{Unikernel_info{}});
  ASSERT_TRUE(std::holds_alternative<Success>(running));
  EXPECT_EQ(std::get<Unikernel_info_reply>(std::get<Success>(running)).listings.size(), 1U);
  EXPECT_EQ(local(":", Block_cmd{Block_info{}}),
            Payload(Success(Block_devices{{Block_device_entry{name_of(":tenant"), 1, false}}})));
  EXPECT_TRUE(fs::exists(db.file("block/:tenant")));
}

}  // namespace
