// The client's remote side:
// - minting a run's certificate chain (gen_cert: a fresh key, a request and
//   the leaf signed by the CA) for each key type, beside
//   `openssl req -x509 -newkey` of the same type run as a program in the
//   same benchmark; "ratio" is openssl's time over ours;
// - a remote `info` by the built client, from start to exit, through the
//   built quorvel-tls-endpoint in front of the built daemons (as root in a
//   private network namespace), beside a local `info` by the same client;
//   "ratio" is the local time over the remote one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "authority.hpp"
#include "minting.hpp"
#include "support/daemons.hpp"
#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvel_client;
using test_support::Process;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int endpoint_port = 1025;

// The openssl arguments that make a key of the type.
std::vector<std::string> openssl_key(Key_type type) {
  switch (type) {
    case Key_type::Rsa2048: return {"-newkey", "rsa:2048"};
    case Key_type::Rsa4096: return {"-newkey", "rsa:4096"};
    case Key_type::Ed25519: return {"-newkey", "ed25519"};
    case Key_type::P256: return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    case Key_type::P384: return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"};
    case Key_type::P521: return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"};
  }
  return {};
}

void BM_gen_cert_beside_openssl(benchmark::State& state) {
  const auto& [word, type] = key_types()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(word);
  const test_support::Temp_dir dir;
  const test_support::Working_directory here(dir.path());
  if (generate("ca", "db", 10, "server", 5, Key_type::Ed25519) != Exit_status::Status_ok) {
    state.SkipWithError("generate failed");
    return;
  }
  const Result<Ca_material> ca = read_cert_key("cacert.pem", "ca.key");
  const vmm_commands::Command info = vmm_commands::Unikernel_cmd{vmm_commands::Unikernel_info{}};
  std::vector<std::string> args{"req", "-x509", "-nodes", "-keyout", "/dev/null", "-out", "/dev/null",
                                "-subj", "/CN=web", "-days", "1"};
  const std::vector<std::string> key = openssl_key(type);
  args.insert(args.begin() + 2, key.begin(), key.end());
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto before = Clock::now();
    const Result<Minted> minted = gen_cert(*ca, type, "web", info);
    const auto between = Clock::now();
    const subprocess::Outcome made = subprocess::run("/usr/bin/openssl", args);
    const auto after = Clock::now();
    if (!minted || made.status != 0) {
      state.SkipWithError("minting failed");
      return;
    }
    ours += seconds(between - before);
    theirs += seconds(after - between);
    state.SetIterationTime(seconds(between - before));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["openssl_ms"] = theirs / n * 1000;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_gen_cert_beside_openssl)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// The daemons and the endpoint, with a CA from `quorvel-client generate`.
class Setup : public test_support::Daemon_pair {
 public:
  Setup() : Daemon_pair(QUORVEL_CONSOLE, QUORVELD, std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender") {
    test_support::enter_private_network_namespace_with_bridge("service");
    if (!start_console()) throw std::runtime_error("quorvel-console does not accept connections");
    if (!start_daemon() || !daemon->running()) throw std::runtime_error("quorveld does not accept connections");
    {
      const test_support::Working_directory here(tmp.path());
      if (generate("ca", "db", 10, "server", 5, Key_type::Ed25519) != Exit_status::Status_ok)
        throw std::runtime_error("generate failed");
    }
    endpoint = std::make_unique<Process>(QUORVEL_TLS_ENDPOINT,
                                         std::vector<std::string>{tmp.file("cacert.pem"), tmp.file("server.pem"),
                                                                  tmp.file("server.key"), "--port",
                                                                  std::to_string(endpoint_port), "--tmpdir", tmp.str()},
                                         tmp.file("endpoint.log"));
    if (!test_support::eventually([&] { return info(true) == 0; }))
      throw std::runtime_error("the endpoint does not answer");
  }

  // Runs `quorvel-client info` remotely or locally; its exit status.
  int info(bool remote) const {
    std::vector<std::string> args{"info", "--tmpdir", tmp.str()};
    if (remote)
      args.insert(args.end(), {"-d", "127.0.0.1:" + std::to_string(endpoint_port), "--ca", tmp.file("cacert.pem"),
                               "--ca-key", tmp.file("ca.key"), "--server-ca", tmp.file("cacert.pem")});
    return subprocess::run(QUORVEL_CLIENT, args).status;
  }

  std::unique_ptr<Process> endpoint;
};

Setup* setup_or_skip(benchmark::State& state) {
  static std::optional<std::string> failure;
  static std::unique_ptr<Setup> setup;
  if (!setup && !failure) {
    if (!test_support::can_make_namespaces()) {
      failure = "needs root";
    } else {
      try {
        setup = std::make_unique<Setup>();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  if (failure) state.SkipWithError(failure->c_str());
  return setup.get();
}

void BM_remote_info_beside_local(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  double remote = 0;
  double local = 0;
  for (auto _ : state) {
    const auto before = Clock::now();
    const int remote_status = s->info(true);
    const auto between = Clock::now();
    const int local_status = s->info(false);
    const auto after = Clock::now();
    if (remote_status != 0 || local_status != 0) {
      state.SkipWithError("info failed");
      return;
    }
    remote += seconds(between - before);
    local += seconds(after - between);
    state.SetIterationTime(seconds(between - before));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["remote_ms"] = remote / n * 1000;
  state.counters["local_ms"] = local / n * 1000;
  state.counters["ratio"] = local / remote;
}
BENCHMARK(BM_remote_info_beside_local)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
