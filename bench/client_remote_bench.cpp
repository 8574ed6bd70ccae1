// The client's remote side:
// - minting a run's certificate chain (gen_cert: a fresh key, a request and
//   the leaf signed by the CA) for each key type, beside
//   `openssl req -x509 -newkey` of the same type run as a program in the
//   same benchmark; "ratio" is openssl's time over ours;
// - a remote `info` by the built client, from start to exit, through the
//   built quorvel-tls-endpoint in front of the built daemons (as root in a
//   private network namespace), beside a local `info` by the same client;
//   "ratio" is the local time over the remote one;
// - a remote `get` of a 128 MiB image at compression level 0 beside a local
//   `get` of the same image by the same client, each written to a file;
//   "ratio" is the local time over the remote one, and the client's and the
//   endpoint's CPU times are reported beside it.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "authority.hpp"
#include "minting.hpp"
#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/solo5_config.hpp"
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
  int info(bool remote) const { return client({"info"}, remote); }

  // Runs `quorvel-client` with `args`, remotely or locally; its exit status.
  int client(std::vector<std::string> args, bool remote) const {
    args.insert(args.end(), {"--tmpdir", tmp.str()});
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

// The CPU time that the children this process has waited for used so far.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto sum = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sum(usage.ru_utime) + sum(usage.ru_stime);
}

// The CPU time that a running process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends with the last ')': the
  // state is field 3, user and system time (in clock ticks) fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A unikernel of the stand-in on the bridge "service" that runs until
// destroyed, whose image is padded with random bytes to `image_mib`; made
// by the client locally.
bool create_padded(const Setup& s, const std::string& name, std::size_t image_mib) {
  std::string image(test_support::solo5_config(32, {"service"}).image.view());
  const std::size_t sections = image.size();
  image.resize(image_mib << 20);
  std::mt19937_64 random(5);
  for (std::size_t i = sections; i < image.size(); i += 8) {
    const std::uint64_t bits = random();
    std::memcpy(&image[i], &bits, std::min<std::size_t>(8, image.size() - i));
  }
  const std::string file = s.tmp.file("padded");
  test_support::write_image_file(file, image);
  const bool created = s.client({"create", "--net", "service", "--arg", "run", name, file}, false) == 0;
  std::filesystem::remove(file);
  return created;
}

// One remote get of a 128 MiB image beside a local get of it, both at
// compression level 0 and written to a file in a directory of their own (the
// client's $TMPDIR), which is emptied after each. The iteration time is the
// remote get's.
void BM_remote_get_128MiB_beside_local(benchmark::State& state) {
  Setup* const s = setup_or_skip(state);
  if (s == nullptr) return;
  constexpr std::size_t image_mib = 128;
  const std::string name = ":got";
  if (!create_padded(*s, name, image_mib)) {
    state.SkipWithError("create failed");
    return;
  }
  const test_support::Temp_dir downloads;
  const char* const tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> previous_tmpdir =
      tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", downloads.str().c_str(), 1);
  const std::vector<std::string> get{"get", "--compression-level", "0", name};
  // The gets' time, their client's CPU time and the endpoint's (which only
  // the remote ones use).
  struct Spent {
    double wall = 0;
    double client = 0;
    double endpoint = 0;
  };
  const auto run_get = [&](bool remote, Spent& spent) {
    const double client_before = children_cpu_seconds();
    const double endpoint_before = cpu_seconds(s->endpoint->pid());
    const auto before = Clock::now();
    const int status = s->client(get, remote);
    spent.wall += seconds(Clock::now() - before);
    spent.client += children_cpu_seconds() - client_before;
    spent.endpoint += cpu_seconds(s->endpoint->pid()) - endpoint_before;
    const bool one_file = std::distance(std::filesystem::directory_iterator(downloads.path()),
                                        std::filesystem::directory_iterator()) == 1;
    for (const auto& file : std::filesystem::directory_iterator(downloads.path())) std::filesystem::remove(file);
    return status == 0 && one_file;
  };
  Spent remote;
  Spent local;
  for (auto _ : state) {
    const double remote_before = remote.wall;
    if (!run_get(true, remote) || !run_get(false, local)) {
      state.SkipWithError("get failed");
      break;
    }
    state.SetIterationTime(remote.wall - remote_before);
  }
  if (previous_tmpdir)
    ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  if (s->client({"destroy", name}, false) != 0) state.SkipWithError("destroy failed");
  const auto n = static_cast<double>(state.iterations());
  state.counters["remote_s"] = remote.wall / n;
  state.counters["local_s"] = local.wall / n;
  state.counters["remote_client_cpu_s"] = remote.client / n;
  state.counters["local_client_cpu_s"] = local.client / n;
  state.counters["endpoint_cpu_s"] = remote.endpoint / n;
  state.counters["ratio"] = local.wall / remote.wall;
}
BENCHMARK(BM_remote_get_128MiB_beside_local)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
