// Large replies over a long link: the built quorvel-tls-endpoint at the far
// end of a delay line (support/delay_line.hpp: 50 ms round trip, 1 Gbit/s,
// MTU 1500) between two private network namespaces, in front of the built
// quorveld and quorvel-console, as root; the clients are this process, at
// the near end.
// - a remote get of a 128 MiB image, and a remote dump of a 256 MiB block
//   device, both uncompressed, each beside a plain TLS 1.3 transfer of as
//   many bytes over the same line from a thread of this process with the
//   endpoint's server configuration and the kernel's own socket buffers;
//   "ratio" is the remote throughput over the plain one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "quorvel_tls_endpoint.hpp"
#include "support/certificates.hpp"
#include "support/daemons.hpp"
#include "support/delay_line.hpp"
#include "support/netns.hpp"
#include "support/run_task.hpp"
#include "support/solo5_config.hpp"
#include "vmm_tls_lwt.hpp"

namespace {

using namespace vmm_commands;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Credential;
using test_support::Delay_line;
using test_support::mint;
using test_support::Process;

constexpr std::uint16_t endpoint_port = 1025;
constexpr std::uint16_t plain_port = 1026;
constexpr std::size_t image_mib = 128;
constexpr std::int64_t block_mib = 256;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const test_support::Link_shape link{
    .delay = 25ms, .bytes_per_second = 125'000'000, .mtu = 1500, .queue_bytes = std::size_t{4} << 20};

const vmm_core::Policy tenant_policy{
    .unikernels = 4, .cpuids = {0}, .memory = 1024, .block = 2 * block_mib, .bridges = {}};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

vmm_lwt::Inet_address far_end(std::uint16_t port) {
  return {asio::ip::make_address(Delay_line::far_address), port};
}

// Sends the number of bytes the client asks for (8 bytes, host order after
// the handshake), then closes.
asio::awaitable<void> plain_transfer(vmm_tls_lwt::Session session) {
  auto [ec] = co_await session.async_handshake(vmm_tls_lwt::Session::server, use_tuple);
  std::uint64_t left = 0;
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(session, asio::buffer(&left, sizeof left), use_tuple);
  const std::string piece(std::size_t{1} << 20, 'p');
  while (!ec && left > 0) {
    const std::size_t n = std::min<std::uint64_t>(left, piece.size());
    std::tie(ec, std::ignore) = co_await asio::async_write(session, asio::buffer(piece.data(), n), use_tuple);
    left -= n;
  }
  co_await vmm_tls_lwt::close(session);
}

asio::awaitable<void> plain_server(asio::ssl::context& context, vmm_lwt::Acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), plain_transfer(vmm_tls_lwt::Session(std::move(socket), context)),
                   asio::detached);
  }
}

// Asks the plain server for `bytes` and reads them; whether all arrived.
asio::awaitable<bool> plain_request(asio::ssl::context& context, std::uint64_t bytes) {
  auto socket = co_await vmm_lwt::connect(far_end(plain_port));
  if (!socket) co_return false;
  vmm_tls_lwt::Session session(std::move(*socket), context);
  auto [ec] = co_await session.async_handshake(vmm_tls_lwt::Session::client, use_tuple);
  if (!ec)
    std::tie(ec, std::ignore) = co_await asio::async_write(session, asio::buffer(&bytes, sizeof bytes), use_tuple);
  std::string buffer(std::size_t{1} << 20, '\0');
  std::uint64_t received = 0;
  while (!ec && received < bytes) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await session.async_read_some(asio::buffer(buffer), use_tuple);
    received += n;
  }
  co_await vmm_tls_lwt::close(session);
  co_return received == bytes;
}

// Presents `context`'s leaf to the endpoint and reads every message until
// the session ends; the bytes of image or block data they carried, or
// nothing after a failure.
asio::awaitable<std::optional<std::size_t>> remote_request(asio::ssl::context& context) {
  auto socket = co_await vmm_lwt::connect(far_end(endpoint_port));
  if (!socket) co_return std::nullopt;
  vmm_tls_lwt::Session session(std::move(*socket), context);
  auto [ec] = co_await session.async_handshake(vmm_tls_lwt::Session::client, use_tuple);
  if (ec) co_return std::nullopt;
  std::optional<std::size_t> carried = 0;
  try {
    while (auto wire = co_await vmm_tls_lwt::read_tls(session)) {
      if (std::holds_alternative<Failure>(wire->payload)) carried.reset();
      if (!carried) continue;
      if (const auto* success = std::get_if<Success>(&wire->payload))
        if (const auto* image = std::get_if<Unikernel_image>(success)) *carried += image->image.size();
      if (const auto* data = std::get_if<Data>(&wire->payload))
        if (const auto* block = std::get_if<Block_data>(data)) *carried += block->chunk ? block->chunk->size() : 0;
    }
  } catch (const std::system_error&) {
    carried.reset();
  }
  co_await vmm_tls_lwt::close(session);
  co_return carried;
}

class Setup : public test_support::Daemon_pair {
 public:
  Setup() : Daemon_pair(QUORVEL_CONSOLE, QUORVELD, std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender") {
    test_support::enter_private_network_namespace();
    line = std::make_unique<Delay_line>(link);
    if (!start_console()) throw std::runtime_error("quorvel-console does not accept connections");
    if (!start_daemon() || !daemon->running()) throw std::runtime_error("quorveld does not accept connections");
    test_support::write_pem(tmp.file("ca.pem"), {root.certificate});
    test_support::write_pem(tmp.file("server.pem"), {server.certificate});
    test_support::write_pem(tmp.file("server.key"), server.key);
    const std::vector<std::string> args{tmp.file("ca.pem"), tmp.file("server.pem"), tmp.file("server.key"),
                                        "--port",           std::to_string(endpoint_port), "--tmpdir",
                                        tmp.str()};
    endpoint = line->in_far(
        [&] { return std::make_unique<Process>(QUORVEL_TLS_ENDPOINT, args, tmp.file("endpoint.log")); });
    auto config = quorvel_tls_endpoint::tls_config(tmp.file("ca.pem"), tmp.file("server.pem"), tmp.file("server.key"));
    if (!config) throw std::runtime_error(config.error());
    plain_context.emplace(std::move(*config));
    acceptor.emplace(line->in_far([&] {
      return vmm_lwt::port_socket(plain_io.get_executor(), asio::ip::make_address(Delay_line::far_address), plain_port)
          .value();
    }));
    asio::co_spawn(plain_io, plain_server(*plain_context, *acceptor), asio::detached);
    plain_thread = std::thread([this] { plain_io.run(); });
    if (!test_support::eventually([&] { return connected(); }))
      throw std::runtime_error("the endpoint does not accept connections");
    // A first request of the tenant installs its policy, below which the
    // image and the block device are made locally.
    const auto info = client("web", Unikernel_cmd{Unikernel_info{}});
    if (!test_support::run_task(io, remote_request(*info))) throw std::runtime_error("remote info failed");
    vmm_core::Unikernel_config created = test_support::solo5_config(32);
    created.argv = std::vector<std::string>{"run"};
    std::string image(created.image.view());
    const std::size_t sections = image.size();
    image.resize(image_mib << 20);
    std::mt19937_64 random(13);
    for (std::size_t i = sections; i + 8 <= image.size(); i += 8) {
      const std::uint64_t bits = random();
      std::memcpy(&image[i], &bits, 8);
    }
    created.image = vmm_core::Image(std::move(image));
    test_support::Wire_client local(vmmd_socket());
    if (!std::holds_alternative<Success>(
            local.exchange(Wire{header(name("got")), Command{Unikernel_cmd{Unikernel_create{std::move(created)}}}})))
      throw std::runtime_error("local create failed");
    test_support::Wire_client blocks(vmmd_socket());
    if (!std::holds_alternative<Success>(
            blocks.exchange(Wire{header(name("disk")), Command{Block_cmd{Block_add{block_mib}}}})))
      throw std::runtime_error("local block add failed");
  }

  ~Setup() {
    asio::post(plain_io, [this] { vmm_lwt::safe_close(*acceptor); });
    plain_thread.join();
  }

  static vmm_core::Name name(const std::string& label) { return vmm_core::Name::of_string("tenant:" + label).value(); }

  // A client context presenting a fresh leaf of the tenant for `command`.
  std::unique_ptr<asio::ssl::context> client(const std::string& label, Command command) const {
    const Credential leaf = mint({.common_name = label, .command = std::move(command)}, &tenant);
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tlsv13_client);
    if (!vmm_tls_lwt::use_certificate_chain(*context, {leaf.certificate, tenant.certificate}, leaf.key))
      throw std::runtime_error("client certificate");
    return context;
  }

  bool connected() {
    return test_support::run_task(io, []() -> asio::awaitable<bool> {
      co_return (co_await vmm_lwt::connect(far_end(endpoint_port))).has_value();
    }());
  }

  std::unique_ptr<Delay_line> line;
  asio::io_context io;
  asio::io_context plain_io;
  std::thread plain_thread;
  std::optional<asio::ssl::context> plain_context;
  std::optional<vmm_lwt::Acceptor> acceptor;
  std::unique_ptr<Process> endpoint;
  Credential root = test_support::mint_ca("root");
  Credential server = mint({.common_name = "server"}, &root);
  Credential tenant =
      mint({.common_name = "tenant", .command = test_support::policy_add(tenant_policy), .ca = true}, &root);
};

Setup* setup_or_skip(benchmark::State& state) {
  try {
    static Setup instance;
    return &instance;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// Alternates the remote transfer that `command` of `label` asks for with a
// plain one of as many bytes; the iteration time is the remote one's.
void remote_beside_plain(benchmark::State& state, const std::string& label, Command command, std::size_t bytes) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  const auto remote = s->client(label, std::move(command));
  double remote_total = 0;
  double plain_total = 0;
  for (auto _ : state) {
    const auto before_remote = Clock::now();
    const std::optional<std::size_t> carried = test_support::run_task(s->io, remote_request(*remote));
    const auto before_plain = Clock::now();
    const bool plain = test_support::run_task(s->io, plain_request(*remote, bytes));
    const auto after_plain = Clock::now();
    if (carried != bytes || !plain) {
      state.SkipWithError(carried != bytes ? "the remote transfer failed or fell short" : "the plain transfer failed");
      break;
    }
    remote_total += seconds(before_plain - before_remote);
    plain_total += seconds(after_plain - before_plain);
    state.SetIterationTime(seconds(before_plain - before_remote));
  }
  if (remote_total == 0 || plain_total == 0) return;
  const double mib = static_cast<double>(bytes >> 20) * static_cast<double>(state.iterations());
  state.counters["remote_MiBps"] = mib / remote_total;
  state.counters["plain_MiBps"] = mib / plain_total;
  state.counters["ratio"] = plain_total / remote_total;
}

void BM_get_128MiB_over_50ms(benchmark::State& state) {
  remote_beside_plain(state, "got", Unikernel_cmd{Unikernel_get{0}}, image_mib << 20);
}
BENCHMARK(BM_get_128MiB_over_50ms)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

void BM_dump_256MiB_over_50ms(benchmark::State& state) {
  remote_beside_plain(state, "disk", Block_cmd{Block_dump{0}}, static_cast<std::size_t>(block_mib) << 20);
}
BENCHMARK(BM_dump_256MiB_over_50ms)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
