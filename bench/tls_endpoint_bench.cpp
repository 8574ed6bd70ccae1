// The built quorvel-tls-endpoint in front of the built quorveld and
// quorvel-console, as root in a private network namespace, with a tenant's
// chain of Ed25519 certificates:
// - remote info requests per second, each a full handshake, the tenant's
//   policy, the request and the reply, beside bare TLS 1.3 handshakes with
//   the same certificates and the same server configuration, served by a
//   thread of this process; "ratio" is the remote rate over the bare rate;
// - a 256 MiB block upload through the endpoint beside the local set-block
//   of the same file by the built client; "ratio" is the remote throughput
//   over the local one;
// - the peak resident memory of quorveld and the endpoint during one remote
//   create of a 256 MiB uncompressed image of random bytes, refused by the
//   tenant's policy and accepted; each "peak_ratio" is the peak above the
//   resident memory before the create over the image's size;
// - the endpoint's peak resident memory while 16 slow remote creates of
//   64 MiB images upload together, above its resident memory before;
// - the endpoint's peak resident memory during one remote get of a 128 MiB
//   image, above its resident memory before, over the image's size;
// - the endpoint's peak resident memory, above its resident memory before,
//   while clients each send one chunk of 64 MiB, of an image or of block
//   data, with its last byte withheld, beside the bound that the endpoint's
//   shares of upload memory set for their tenants.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "quorvel_tls_endpoint.hpp"
#include "support/certificates.hpp"
#include "support/daemons.hpp"
#include "support/netns.hpp"
#include "support/run_task.hpp"
#include "support/solo5_config.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_tls_lwt.hpp"

namespace {

using namespace vmm_commands;
using Clock = std::chrono::steady_clock;
using test_support::Credential;
using test_support::mint;
using test_support::Process;

constexpr std::uint16_t endpoint_port = 1025;
constexpr std::uint16_t bare_port = 1026;
constexpr std::int64_t upload_mb = 256;
constexpr std::size_t upload_piece = vmm_lwt::stream_piece;  // as the client uploads
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const vmm_core::Policy tenant_policy{
    .unikernels = 20, .cpuids = {0}, .memory = 1024, .block = 2 * upload_mb, .bridges = {"service"}};

// Presents `leaf` and the tenant's CA, sends `upload` (with the end marker)
// and reads until the session ends; the number of messages received.
asio::awaitable<std::size_t> tls_request(std::uint16_t port, asio::ssl::context& context,
                                         const std::vector<std::string>* upload) {
  auto socket = co_await vmm_lwt::connect(vmm_lwt::Inet_address{asio::ip::make_address("127.0.0.1"), port});
  if (!socket) co_return 0;
  vmm_tls_lwt::Session session(std::move(*socket), context);
  auto [ec] = co_await session.async_handshake(vmm_tls_lwt::Session::client, use_tuple);
  if (ec) co_return 0;
  std::size_t received = 0;
  try {
    if (upload != nullptr) {
      for (const std::string& piece : *upload)
        if (!co_await vmm_tls_lwt::write_tls_chunk(session, piece)) co_return 0;
      if (!co_await vmm_tls_lwt::write_tls_chunk(session, "")) co_return 0;
    }
    while (auto wire = co_await vmm_tls_lwt::read_tls(session)) {
      if (std::holds_alternative<Failure>(wire->payload)) co_return 0;
      ++received;
    }
  } catch (const std::system_error&) {
    co_return 0;
  }
  co_await vmm_tls_lwt::close(session);
  co_return received;
}

// Handshakes and closes every connection, with the endpoint's configuration.
asio::awaitable<void> bare_server(asio::ssl::context& context, vmm_lwt::Acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    vmm_tls_lwt::Session session(std::move(socket), context);
    std::tie(ec) = co_await session.async_handshake(vmm_tls_lwt::Session::server, use_tuple);
    co_await vmm_tls_lwt::close(session);
  }
}

class Setup : public test_support::Daemon_pair {
 public:
  Setup() : Daemon_pair(QUORVEL_CONSOLE, QUORVELD, std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender") {
    test_support::enter_private_network_namespace_with_bridge("service");
    if (!start_console()) throw std::runtime_error("quorvel-console does not accept connections");
    if (!start_daemon() || !daemon->running()) throw std::runtime_error("quorveld does not accept connections");
    test_support::write_pem(tmp.file("ca.pem"), {root.certificate});
    test_support::write_pem(tmp.file("server.pem"), {server.certificate});
    test_support::write_pem(tmp.file("server.key"), server.key);
    endpoint = std::make_unique<Process>(QUORVEL_TLS_ENDPOINT,
                                         std::vector<std::string>{tmp.file("ca.pem"), tmp.file("server.pem"),
                                                                  tmp.file("server.key"), "--port",
                                                                  std::to_string(endpoint_port), "--tmpdir", tmp.str()},
                                         tmp.file("endpoint.log"));
    auto config = quorvel_tls_endpoint::tls_config(tmp.file("ca.pem"), tmp.file("server.pem"), tmp.file("server.key"));
    if (!config) throw std::runtime_error(config.error());
    bare_context.emplace(std::move(*config));
    acceptor.emplace(vmm_lwt::port_socket(bare_io.get_executor(), asio::ip::make_address("127.0.0.1"), bare_port).value());
    asio::co_spawn(bare_io, bare_server(*bare_context, *acceptor), asio::detached);
    bare_thread = std::thread([this] { bare_io.run(); });
    if (!test_support::eventually([&] { return connected(endpoint_port); }))
      throw std::runtime_error("the endpoint does not accept connections");
  }

  ~Setup() {
    asio::post(bare_io, [this] { vmm_lwt::safe_close(*acceptor); });
    bare_thread.join();
  }

  // A client context presenting a fresh leaf for `command`.
  std::unique_ptr<asio::ssl::context> client(const std::string& name, Command command) const {
    return client_of(tenant, name, std::move(command));
  }

  // The same, for a tenant whose CA is `issuer`.
  static std::unique_ptr<asio::ssl::context> client_of(const Credential& issuer, const std::string& name,
                                                       Command command) {
    const Credential leaf = mint({.common_name = name, .command = std::move(command)}, &issuer);
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tlsv13_client);
    if (!vmm_tls_lwt::use_certificate_chain(*context, {leaf.certificate, issuer.certificate}, leaf.key))
      throw std::runtime_error("client certificate");
    return context;
  }

  bool connected(std::uint16_t port) {
    return test_support::run_task(io, [](std::uint16_t port) -> asio::awaitable<bool> {
      auto socket = co_await vmm_lwt::connect(vmm_lwt::Inet_address{asio::ip::make_address("127.0.0.1"), port});
      co_return socket.has_value();
    }(port));
  }

  asio::io_context io;
  asio::io_context bare_io;
  std::thread bare_thread;
  std::optional<asio::ssl::context> bare_context;
  std::optional<vmm_lwt::Acceptor> acceptor;
  std::unique_ptr<Process> endpoint;
  Credential root = test_support::mint_ca("root");
  Credential server = mint({.common_name = "server"}, &root);
  Credential tenant = mint({.common_name = "tenant", .command = test_support::policy_add(tenant_policy), .ca = true}, &root);
};

Setup& setup() {
  static Setup instance;
  return instance;
}

Setup* setup_or_skip(benchmark::State& state) {
  try {
    return &setup();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// Alternates a remote info request with a bare handshake; the iteration
// time is the remote request's.
void BM_remote_info_beside_bare_handshakes(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  const auto info = s->client(".", Unikernel_cmd{Unikernel_info{}});
  double remote_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto before_remote = Clock::now();
    const std::size_t replies = test_support::run_task(s->io, tls_request(endpoint_port, *info, nullptr));
    const auto before_bare = Clock::now();
    test_support::run_task(s->io, tls_request(bare_port, *info, nullptr));
    const auto after_bare = Clock::now();
    if (replies != 1) {
      state.SkipWithError("remote info failed");
      break;
    }
    remote_total += seconds(before_bare - before_remote);
    bare_total += seconds(after_bare - before_bare);
    state.SetIterationTime(seconds(before_bare - before_remote));
  }
  if (remote_total == 0 || bare_total == 0) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["remote_per_s"] = n / remote_total;
  state.counters["bare_per_s"] = n / bare_total;
  state.counters["ratio"] = bare_total / remote_total;
}
BENCHMARK(BM_remote_info_beside_bare_handshakes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Overwrites `bytes` from `from` to its end with random bytes.
void fill_random(std::string& bytes, std::size_t from, std::mt19937_64& random) {
  for (std::size_t i = from; i < bytes.size(); i += 8) {
    const std::uint64_t bits = random();
    std::memcpy(&bytes[i], &bits, std::min<std::size_t>(8, bytes.size() - i));
  }
}

// 256 MiB of random bytes, in the client's upload pieces.
const std::vector<std::string>& upload_pieces() {
  static const std::vector<std::string> pieces = [] {
    std::mt19937_64 random(7);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < static_cast<std::size_t>(upload_mb) << 20; at += upload_piece) {
      std::string piece(upload_piece, '\0');
      fill_random(piece, 0, random);
      out.push_back(std::move(piece));
    }
    return out;
  }();
  return pieces;
}

// Uploads through the endpoint to tenant:disk, then sets :local from the
// same bytes in a file with the local client; the iteration time is the
// remote upload's.
void BM_remote_block_upload_beside_local_256MiB(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  const auto& pieces = upload_pieces();
  const std::string file = s->tmp.file("upload");
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    for (const std::string& piece : pieces) std::fwrite(piece.data(), 1, piece.size(), out);
    std::fclose(out);
  }
  const auto add = s->client("disk", Block_cmd{Block_add{upload_mb}});
  const auto set = s->client("disk", Block_cmd{Block_set{false}});
  test_support::Wire_client(s->vmmd_socket())
      .exchange(Wire{header(vmm_core::Name::of_string(":local").value()), Command{Block_cmd{Block_add{upload_mb}}}});
  if (test_support::run_task(s->io, tls_request(endpoint_port, *add, nullptr)) != 1) {
    state.SkipWithError("remote block add failed");
    return;
  }
  double remote_total = 0;
  double local_total = 0;
  for (auto _ : state) {
    const auto before_remote = Clock::now();
    const std::size_t replies = test_support::run_task(s->io, tls_request(endpoint_port, *set, &pieces));
    const auto before_local = Clock::now();
    Process local(QUORVEL_CLIENT, {"set-block", "--tmpdir", s->tmp.str(), "--compression-level", "0", ":local", file},
                  s->tmp.file("client.log"));
    const bool local_ok = local.wait_exit(std::chrono::seconds(600)) == 0;
    const auto after_local = Clock::now();
    if (replies != 1 || !local_ok) {
      state.SkipWithError("an upload failed");
      break;
    }
    remote_total += seconds(before_local - before_remote);
    local_total += seconds(after_local - before_local);
    state.SetIterationTime(seconds(before_local - before_remote));
  }
  if (remote_total == 0 || local_total == 0) return;
  const double mb = static_cast<double>(upload_mb) * static_cast<double>(state.iterations());
  state.counters["remote_MBps"] = mb / remote_total;
  state.counters["local_MBps"] = mb / local_total;
  state.counters["ratio"] = local_total / remote_total;
}
BENCHMARK(BM_remote_block_upload_beside_local_256MiB)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

// A configuration of the stand-in on the bridge "service" that runs until
// destroyed, and its image, padded with random bytes after its sections to
// `image_mib`; the configuration's own image is empty, as in a remote create.
std::pair<vmm_core::Unikernel_config, std::string> remote_create_config(std::int64_t memory, std::size_t image_mib) {
  vmm_core::Unikernel_config config = test_support::solo5_config(memory, {"service"});
  config.argv = std::vector<std::string>{"run"};
  std::string image(config.image.view());
  config.image = {};
  const std::size_t sections = image.size();
  image.resize(image_mib << 20);
  std::mt19937_64 random(11);
  fill_random(image, sections, random);
  return {std::move(config), std::move(image)};
}

// Presents `context`'s leaf, a create whose image follows, and uploads
// `image` in the client's pieces with `pause` after each, then the end
// marker; the endpoint's reply, or nothing when the session ends without
// one. REQUIRES: `image` stays valid until this completes.
asio::awaitable<std::optional<Payload>> remote_create(asio::ssl::context& context, std::string_view image,
                                                      Clock::duration pause) {
  auto socket =
      co_await vmm_lwt::connect(vmm_lwt::Inet_address{asio::ip::make_address("127.0.0.1"), endpoint_port});
  if (!socket) co_return std::nullopt;
  vmm_tls_lwt::Session session(std::move(*socket), context);
  auto [ec] = co_await session.async_handshake(vmm_tls_lwt::Session::client, use_tuple);
  if (ec) co_return std::nullopt;
  std::optional<Payload> reply;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t at = 0; at < image.size(); at += upload_piece) {
      if (!co_await vmm_tls_lwt::write_tls_chunk(session, image.substr(at, upload_piece))) co_return std::nullopt;
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!co_await vmm_tls_lwt::write_tls_chunk(session, "")) co_return std::nullopt;
    if (auto wire = co_await vmm_tls_lwt::read_tls(session)) reply = std::move(wire->payload);
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  co_await vmm_tls_lwt::close(session);
  co_return reply;
}

bool destroyed(Setup& s, const std::string& name) {
  const auto destroy = s.client(name, Unikernel_cmd{Unikernel_destroy{}});
  return test_support::run_task(s.io, tls_request(endpoint_port, *destroy, nullptr)) == 1;
}

// A "VmHWM" or "VmRSS" line of /proc/PID/status, in MiB.
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line[field.size()] == ':') return std::stod(line.substr(field.size() + 1)) / 1024;
  throw std::runtime_error("no " + std::string(field) + " for process " + std::to_string(pid));
}

// Resets the process's VmHWM to its VmRSS, so that a peak is one step's.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// One remote create of a 256 MiB image that the tenant's policy refuses
// (created:0, for more memory than the policy has) or accepts (created:1,
// then destroyed); the iteration time is the create's.
void BM_remote_create_256MiB_peaks(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  constexpr std::size_t image_mib = 256;
  const bool accepted = state.range(0) == 1;
  const auto [config, image] = remote_create_config(accepted ? 32 : 2 * tenant_policy.memory, image_mib);
  const pid_t daemon = s->daemon->pid();
  const pid_t endpoint = s->endpoint->pid();
  for (auto _ : state) {
    const auto create = s->client("big", Unikernel_cmd{Unikernel_create{config}});
    reset_peak(daemon);
    reset_peak(endpoint);
    const double daemon_before = status_mib(daemon, "VmRSS");
    const double endpoint_before = status_mib(endpoint, "VmRSS");
    const auto start = Clock::now();
    const auto reply = test_support::run_task(s->io, remote_create(*create, image, Clock::duration::zero()));
    state.SetIterationTime(seconds(Clock::now() - start));
    const double daemon_peak = status_mib(daemon, "VmHWM");
    const double endpoint_peak = status_mib(endpoint, "VmHWM");
    const auto* failure = reply ? std::get_if<Failure>(&*reply) : nullptr;
    const bool as_asked = accepted ? reply && std::holds_alternative<Success>(*reply) : failure != nullptr;
    if (!as_asked || (accepted && !destroyed(*s, "big"))) {
      state.SkipWithError(failure != nullptr ? failure->message.c_str() : "no reply or an unexpected one");
      break;
    }
    if (failure != nullptr) state.SetLabel(failure->message);
    state.counters["quorveld_peak_ratio"] = (daemon_peak - daemon_before) / image_mib;
    state.counters["endpoint_peak_ratio"] = (endpoint_peak - endpoint_before) / image_mib;
    state.counters["quorveld_peak_MiB"] = daemon_peak;
    state.counters["quorveld_before_MiB"] = daemon_before;
    state.counters["endpoint_peak_MiB"] = endpoint_peak;
    state.counters["endpoint_before_MiB"] = endpoint_before;
  }
}
BENCHMARK(BM_remote_create_256MiB_peaks)
    ->ArgName("created")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// 16 remote creates of 64 MiB images, each upload paced so that all of them
// are in progress together; the endpoint's image limits may refuse some.
// The iteration time is the whole batch's.
void BM_slow_uploads_16x64MiB_growth(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  constexpr int uploads = 16;
  // 64 KiB every 10 ms: about 6.4 MB/s and 10 s per upload.
  constexpr auto pause = std::chrono::milliseconds(10);
  const auto [config, image] = remote_create_config(32, 64);
  const pid_t endpoint = s->endpoint->pid();
  for (auto _ : state) {
    std::vector<std::unique_ptr<asio::ssl::context>> creates;
    for (int i = 0; i < uploads; ++i)
      creates.push_back(s->client("slow" + std::to_string(i), Unikernel_cmd{Unikernel_create{config}}));
    reset_peak(endpoint);
    const double before = status_mib(endpoint, "VmRSS");
    std::vector<std::optional<Payload>> replies(uploads);
    const auto start = Clock::now();
    for (int i = 0; i < uploads; ++i)
      asio::co_spawn(s->io, remote_create(*creates[i], image, pause),
                     [&replies, i](std::exception_ptr e, std::optional<Payload> reply) {
                       if (!e) replies[i] = std::move(reply);
                     });
    s->io.restart();
    s->io.run();
    state.SetIterationTime(seconds(Clock::now() - start));
    const double peak = status_mib(endpoint, "VmHWM");
    int created = 0;
    int refused = 0;
    for (int i = 0; i < uploads; ++i) {
      if (!replies[i]) continue;
      if (!std::holds_alternative<Success>(*replies[i])) {
        ++refused;
        continue;
      }
      ++created;
      if (!destroyed(*s, "slow" + std::to_string(i))) state.SkipWithError("destroy failed");
    }
    state.counters["endpoint_growth_MB"] = (peak - before) * 1.048576;
    state.counters["endpoint_before_MB"] = before * 1.048576;
    state.counters["created"] = created;
    // A failure in reply; cut off: the session ended without a reply.
    state.counters["refused"] = refused;
    state.counters["cut_off"] = uploads - created - refused;
  }
}
BENCHMARK(BM_slow_uploads_16x64MiB_growth)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A remote get of a 128 MiB uncompressed image, which quorveld sends as it
// stores it; the image is created remotely first and destroyed after. The
// iteration time is the get's.
void BM_remote_get_128MiB_peak(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  constexpr std::size_t image_mib = 128;
  const auto [config, image] = remote_create_config(32, image_mib);
  const auto create = s->client("got", Unikernel_cmd{Unikernel_create{config}});
  const auto created = test_support::run_task(s->io, remote_create(*create, image, Clock::duration::zero()));
  if (!created || !std::holds_alternative<Success>(*created)) {
    state.SkipWithError("remote create failed");
    return;
  }
  const auto get = s->client("got", Unikernel_cmd{Unikernel_get{0}});
  const pid_t endpoint = s->endpoint->pid();
  for (auto _ : state) {
    reset_peak(endpoint);
    const double before = status_mib(endpoint, "VmRSS");
    const auto start = Clock::now();
    const std::size_t replies = test_support::run_task(s->io, tls_request(endpoint_port, *get, nullptr));
    state.SetIterationTime(seconds(Clock::now() - start));
    const double peak = status_mib(endpoint, "VmHWM");
    if (replies != 1) {
      state.SkipWithError("remote get failed");
      break;
    }
    state.counters["endpoint_peak_ratio"] = (peak - before) / image_mib;
    state.counters["endpoint_peak_MiB"] = peak;
    state.counters["endpoint_before_MiB"] = before;
  }
  if (!destroyed(*s, "got")) state.SkipWithError("destroy failed");
}
BENCHMARK(BM_remote_get_128MiB_peak)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A client that sends its bytes and then holds its session open, until the
// endpoint ends it or this side closes it.
struct Holder {
  std::unique_ptr<asio::ssl::context> context;
  std::unique_ptr<vmm_tls_lwt::Session> session;
  bool taken = false;  // the endpoint took every byte
  bool done = false;
};

asio::awaitable<void> send_and_hold(Holder& holder, std::string_view bytes) {
  auto socket =
      co_await vmm_lwt::connect(vmm_lwt::Inet_address{asio::ip::make_address("127.0.0.1"), endpoint_port});
  if (socket) {
    holder.session = std::make_unique<vmm_tls_lwt::Session>(std::move(*socket), *holder.context);
    const auto [ec] = co_await holder.session->async_handshake(vmm_tls_lwt::Session::client, use_tuple);
    if (!ec) {
      const auto [written, n] =
          co_await asio::async_write(*holder.session, asio::buffer(bytes.data(), bytes.size()), use_tuple);
      holder.taken = !written;
    }
  }
  holder.done = true;
}

// Clients of 1 or 4 tenants (tenants:) each send one chunk of 64 MiB, of
// the image of a create (block:0) or of block data for a device of 1 MB
// (block:1), with its last byte withheld, and hold their sessions open.
// "growth_MiB" is the endpoint's peak resident memory above what it had
// before; "bound_MiB" what the shares let those tenants hold; "held" the
// clients whose every byte the endpoint took, the others it ended. The
// iteration time is the whole batch's.
void BM_one_big_chunk_withheld_growth(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  const bool block = state.range(0) == 1;
  const auto tenants = static_cast<std::size_t>(state.range(1));
  const auto clients = static_cast<std::size_t>(state.range(2));
  constexpr std::size_t chunk = std::size_t{64} << 20;
  static const std::string withheld = [] {
    std::string bytes = test_support::framed(std::string(chunk, 'w'));
    bytes.pop_back();
    return bytes;
  }();
  // The first tenant is the setup's; the others are minted beside it.
  std::vector<const Credential*> issuers{&s->tenant};
  std::vector<Credential> others;
  others.reserve(tenants);
  for (std::size_t t = 1; t < tenants; ++t) {
    others.push_back(mint({.common_name = "chunky" + std::to_string(t),
                           .command = test_support::policy_add(tenant_policy),
                           .ca = true},
                          &s->root));
    issuers.push_back(&others.back());
  }
  const auto name = [&](std::size_t i) {
    return std::string(block ? "chunkdisk" : "chunkvm") + std::to_string(tenants) + "x" + std::to_string(i);
  };
  const auto [config, image] = remote_create_config(32, 1);
  std::vector<Holder> holders(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    const Credential& issuer = *issuers[i % tenants];
    if (block) {
      const auto add = Setup::client_of(issuer, name(i), Block_cmd{Block_add{1}});
      if (test_support::run_task(s->io, tls_request(endpoint_port, *add, nullptr)) != 1) {
        state.SkipWithError("remote block add failed");
        return;
      }
    }
    holders[i].context = Setup::client_of(issuer, name(i),
                                          block ? Command{Block_cmd{Block_set{false}}}
                                                : Command{Unikernel_cmd{Unikernel_create{config}}});
  }
  const quorvel_tls_endpoint::Limits limits;
  const std::size_t bound =
      std::min({tenants * limits.memory.per_tenant, limits.memory.tenants, limits.memory.total});
  const pid_t endpoint = s->endpoint->pid();
  for (auto _ : state) {
    reset_peak(endpoint);
    const double before = status_mib(endpoint, "VmRSS");
    const auto start = Clock::now();
    for (Holder& holder : holders) asio::co_spawn(s->io, send_and_hold(holder, withheld), asio::detached);
    s->io.restart();
    while (!std::all_of(holders.begin(), holders.end(), [](const Holder& h) { return h.done; })) s->io.run_one();
    // What is still in the sockets' buffers reaches the endpoint.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.SetIterationTime(seconds(Clock::now() - start));
    const double peak = status_mib(endpoint, "VmHWM");
    state.counters["growth_MiB"] = peak - before;
    state.counters["bound_MiB"] = static_cast<double>(bound >> 20);
    state.counters["held"] =
        static_cast<double>(std::count_if(holders.begin(), holders.end(), [](const Holder& h) { return h.taken; }));
    for (Holder& holder : holders)
      if (holder.session) vmm_lwt::safe_close(holder.session->next_layer());
  }
  s->io.restart();
  s->io.poll();
  // The endpoint ends the requests of the closed sessions.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}
BENCHMARK(BM_one_big_chunk_withheld_growth)
    ->ArgNames({"block", "tenants", "clients"})
    ->Args({0, 1, 16})
    ->Args({0, 4, 32})
    ->Args({1, 1, 16})
    ->Args({1, 4, 32})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
