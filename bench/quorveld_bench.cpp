// The built quorveld beside the built quorvel-console, as root in a private
// network namespace with the bridge "service", and the stand-in tender as the
// database directory's solo5-hvt:
// - creating a unikernel with one network interface, against the host
//   commands that create and attach its tap, run in the same process; the
//   counter "ratio" is the create time over the host commands' time, so
//   ratio - 1 is our own share;
// - info requests per second with 100 unikernels running;
// - set-block then dump-block of 1 GiB by the built client, against the
//   floor of the framed protocol itself (two processes, the fewest system
//   calls), and beside cp of the same file on the same disk.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/daemons.hpp"
#include "support/netns.hpp"
#include "support/solo5_config.hpp"
#include "vmm_commands.hpp"
#include "vmm_unix.hpp"
#include "vmm_unix/host.hpp"
#include "vmm_unix/taps.hpp"

namespace {

using namespace vmm_commands;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::Process;
using test_support::Wire_client;

constexpr int running_unikernels = 100;
constexpr std::int64_t transfer_mb = 1024;
// The piece size of block transfers.
constexpr std::size_t piece_size = 4096;

std::size_t tap_count() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/sys/class/net"))
    if (fs::exists(entry.path() / "tun_flags")) ++count;
  return count;
}

// Both daemons, started once for the whole program: the namespace must be
// entered before any thread exists.
class Daemons : public test_support::Daemon_pair {
 public:
  Daemons() : Daemon_pair(QUORVEL_CONSOLE, QUORVELD, std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender") {
    test_support::enter_private_network_namespace_with_bridge("service");
    if (!start_console()) throw std::runtime_error("quorvel-console does not accept connections");
    if (!start_daemon() || !daemon->running()) throw std::runtime_error("quorveld does not accept connections");
  }

  // The root when `name` is empty.
  Payload request(const std::string& name, Command command) {
    Wire_client client(vmmd_socket());
    client.send(Wire{header(name.empty() ? Name::root() : Name::of_string(name).value()), std::move(command)});
    return client.expect_message().payload;
  }

  // Every unikernel at and below `path`.
  Payload info(const std::string& path) { return request(path, Unikernel_cmd{Unikernel_info{}}); }
};

// The exit status of `program` with `args`, run to its end.
std::optional<int> run_to_end(const std::string& program, std::vector<std::string> args, const std::string& log,
                              const std::vector<std::string>& env = {}) {
  Process process(program, std::move(args), log, env);
  return process.wait_exit(std::chrono::seconds(600));
}

std::string db_tender(const Daemons& d) { return d.db.file("solo5-hvt"); }

Daemons& daemons() {
  static Daemons instance;
  return instance;
}

// The daemons, or nothing with the benchmark skipped when they cannot start.
Daemons* daemons_or_skip(benchmark::State& state) {
  try {
    return &daemons();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

vmm_core::Unikernel_config one_interface_config() {
  vmm_core::Unikernel_config c = test_support::solo5_config(32, {"service"});
  c.argv = {"run"};
  return c;
}

const Payload created = Success(String{"created unikernel"});

bool create(Daemons& d, const std::string& name, const vmm_core::Unikernel_config& c) {
  return d.request(name, Unikernel_cmd{Unikernel_create{c}}) == created;
}

bool destroy(Daemons& d, const std::string& name) {
  return std::holds_alternative<Success>(d.request(name, Unikernel_cmd{Unikernel_destroy{}}));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Creates a unikernel and destroys it again, waiting for its tap to go;
// then runs the host commands of one interface by hand, with the runner the
// daemon uses. The iteration time is the create request alone. "ratio" is
// against creating, raising and attaching the tap; "ratio_all" also counts
// the other programs a create runs before the tender: the bridge check, the
// tap listing and the tender's version query.
void BM_create_one_interface(benchmark::State& state) {
  Daemons* const d = daemons_or_skip(state);
  if (d == nullptr) return;
  const vmm_core::Unikernel_config c = one_interface_config();
  const auto os = vmm_unix::Host_os::Linux;
  const std::string tap = "vmmtap0";
  double create_total = 0;
  double host_total = 0;
  double other_total = 0;
  const vmm_unix::Cmd tender_version{db_tender(*d), "--version"};
  int number = 0;
  for (auto _ : state) {
    const std::string name = ":bench" + std::to_string(number++);
    const auto before_create = Clock::now();
    const bool ok = create(*d, name, c);
    const auto after_create = Clock::now();
    if (!ok) {
      state.SkipWithError("create failed");
      break;
    }
    if (!destroy(*d, name) || !eventually([] { return tap_count() == 0; })) {
      state.SkipWithError("destroy failed");
      break;
    }

    const auto before_other = Clock::now();
    const bool others_ok = vmm_unix::run(vmm_unix::bridge_show_cmd(os, "service")).has_value() &&
                           vmm_unix::run(vmm_unix::tap_list_cmd()).has_value() &&
                           vmm_unix::run_out_err(tender_version).has_value();
    const auto before_host = Clock::now();
    bool host_ok = vmm_unix::run(vmm_unix::tap_create_cmd(os, tap)).has_value();
    for (const vmm_unix::Cmd& cmd : vmm_unix::tap_attach_cmds(os, tap, "service"))
      host_ok = host_ok && vmm_unix::run(cmd).has_value();
    const auto after_host = Clock::now();
    host_ok = vmm_unix::run(vmm_unix::tap_destroy_cmd(os, tap)).has_value() && host_ok;
    if (!others_ok || !host_ok) {
      state.SkipWithError("host commands failed");
      break;
    }

    create_total += seconds(after_create - before_create);
    host_total += seconds(after_host - before_host);
    other_total += seconds(before_host - before_other);
    state.SetIterationTime(seconds(after_create - before_create));
  }
  if (number == 0 || host_total == 0) return;
  const double n = static_cast<double>(number);
  state.counters["create_ms"] = create_total / n * 1e3;
  state.counters["host_cmds_ms"] = host_total / n * 1e3;
  state.counters["other_cmds_ms"] = other_total / n * 1e3;
  state.counters["ratio"] = create_total / host_total;
  state.counters["ratio_all"] = create_total / (host_total + other_total);
}
BENCHMARK(BM_create_one_interface)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Info requests, each over its own connection, while 100 unikernels run;
// range(0) 1 asks for one of them, 0 for all of them (the root).
void BM_info_with_100_running(benchmark::State& state) {
  Daemons* const d = daemons_or_skip(state);
  if (d == nullptr) return;
  static bool started = false;
  if (!started) {
    const vmm_core::Unikernel_config c = one_interface_config();
    for (int i = 0; i < running_unikernels; ++i)
      if (!create(*d, ":u" + std::to_string(i), c)) {
        state.SkipWithError("create failed");
        return;
      }
    started = true;
  }
  const std::string path = state.range(0) == 1 ? ":u42" : "";
  const std::size_t expected = state.range(0) == 1 ? 1 : running_unikernels;
  for (auto _ : state) {
    const Payload reply = d->info(path);
    const auto* success = std::get_if<Success>(&reply);
    if (success == nullptr || !std::holds_alternative<Unikernel_info_reply>(*success) ||
        std::get<Unikernel_info_reply>(*success).listings.size() != expected) {
      state.SkipWithError("unexpected info reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_info_with_100_running)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1 GiB, half random and half a pattern, so that compression shrinks one
// part and not the other; written once.
const std::string& transfer_file(const Daemons& d) {
  static const std::string path = [&d] {
    const std::string file = d.tmp.file("transfer");
    std::mt19937_64 random(7);
    std::string piece(std::size_t{1} << 20, '\0');
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file);
    for (std::int64_t mb = 0; mb < transfer_mb; ++mb) {
      for (std::size_t i = 0; i < piece.size(); i += 8) {
        const std::uint64_t bits = mb < transfer_mb / 2 ? random() : 0x6162636465666768 + static_cast<std::uint64_t>(i);
        std::memcpy(&piece[i], &bits, 8);
      }
      if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) throw std::runtime_error("short write");
    }
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + file);
    return file;
  }();
  return path;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly `size` bytes, or false at the end of the stream.
bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The receiving process of the floor: framed pieces from `socket` into
// `path`, until the end marker.
[[noreturn]] void floor_receiver(int socket, const std::string& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::array<char, 4 + piece_size> buffer{};
  bool ok = out >= 0;
  while (ok) {
    if (!read_exactly(socket, buffer.data(), 4)) {
      ok = false;
      break;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data(), 4);
    length = ntohl(length);
    if (length == 0) break;
    ok = length <= piece_size && read_exactly(socket, buffer.data() + 4, length) &&
         write_all(out, buffer.data() + 4, length);
  }
  ok = out >= 0 && ::close(out) == 0 && ok;
  ::_exit(ok ? 0 : 1);
}

// The floor of any protocol that moves `from` to `to` as 4-byte-length-framed
// pieces of 4096 bytes over a Unix socket: a second process receives, and
// both make the fewest system calls (one read of the file and one write per
// piece; a read of the header and of the payload and one write of the file
// per piece), without any event loop. The time until the copy is complete.
std::optional<Clock::duration> protocol_floor(const std::string& from, const std::string& to) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return std::nullopt;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(sockets[0]);
    floor_receiver(sockets[1], to);
  }
  ::close(sockets[1]);
  bool ok = child > 0;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ok = ok && in >= 0;
  std::array<char, 4 + piece_size> buffer{};
  for (;;) {
    if (!ok) break;
    const ssize_t n = ::read(in, buffer.data() + 4, piece_size);
    if (n < 0) ok = false;
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(n > 0 ? n : 0));
    std::memcpy(buffer.data(), &length, 4);
    ok = ok && write_all(sockets[0], buffer.data(), 4 + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
  }
  if (in >= 0) ::close(in);
  ::close(sockets[0]);
  int status = 0;
  ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  if (!ok) return std::nullopt;
  return Clock::now() - start;
}

// Each iteration moves the file through the protocol floor (above) and
// copies it with cp, then uploads it to a 1 GiB block device with the
// client's set-block and downloads it with dump-block, at compression level
// range(0). The iteration time is the upload and the download; "set_ratio"
// and "dump_ratio" are the floor's time over the client's, that is the
// client's throughput as a share of the floor's; cp is shown for scale.
void BM_block_transfer_1GiB(benchmark::State& state) {
  Daemons* const d = daemons_or_skip(state);
  if (d == nullptr) return;
  std::string file;
  try {
    file = transfer_file(*d);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string level = std::to_string(state.range(0));
  const std::string disk = ":transfer" + level;
  if (!std::holds_alternative<Success>(d->request(disk, Block_cmd{Block_add{transfer_mb}}))) {
    state.SkipWithError("cannot create the block device");
    return;
  }
  const std::string downloads = d->tmp.file("downloads");
  fs::create_directories(downloads);
  const std::string log = d->tmp.file("client.log");
  const std::vector<std::string> client_env{"TMPDIR=" + downloads};
  double floor_total = 0;
  double cp_total = 0;
  double set_total = 0;
  double dump_total = 0;
  for (auto _ : state) {
    const std::string copy = d->tmp.file("copy");
    const std::optional<Clock::duration> floor = protocol_floor(file, copy);
    fs::remove(copy);
    if (!floor) {
      state.SkipWithError("the protocol floor failed");
      break;
    }
    floor_total += seconds(*floor);
    const auto before_cp = Clock::now();
    const bool copied = run_to_end("/bin/cp", {file, copy}, log) == 0;
    const auto before_set = Clock::now();
    const bool set = run_to_end(QUORVEL_CLIENT,
                                {"set-block", "--tmpdir", d->tmp.str(), "--compression-level", level, disk, file},
                                log, client_env) == 0;
    const auto before_dump = Clock::now();
    const bool dumped = run_to_end(QUORVEL_CLIENT,
                                   {"dump-block", "--tmpdir", d->tmp.str(), "--compression-level", level, disk},
                                   log, client_env) == 0;
    const auto after_dump = Clock::now();
    fs::remove(copy);
    std::uintmax_t dump_size = 0;
    for (const auto& entry : fs::directory_iterator(downloads)) {
      dump_size += fs::file_size(entry.path());
      fs::remove(entry.path());
    }
    if (!copied || !set || !dumped || dump_size != fs::file_size(file)) {
      state.SkipWithError("a transfer failed; see client.log");
      break;
    }
    cp_total += seconds(before_set - before_cp);
    set_total += seconds(before_dump - before_set);
    dump_total += seconds(after_dump - before_dump);
    state.SetIterationTime(seconds(after_dump - before_set));
  }
  d->request(disk, Block_cmd{Block_remove{}});
  if (set_total == 0 || dump_total == 0) return;
  const double mb = static_cast<double>(transfer_mb) * static_cast<double>(state.iterations());
  state.counters["floor_MBps"] = mb / floor_total;
  state.counters["cp_MBps"] = mb / cp_total;
  state.counters["set_MBps"] = mb / set_total;
  state.counters["dump_MBps"] = mb / dump_total;
  state.counters["set_ratio"] = floor_total / set_total;
  state.counters["dump_ratio"] = floor_total / dump_total;
}
BENCHMARK(BM_block_transfer_1GiB)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
