// The statistics daemon's gathering and its memory under a stalled
// subscriber.
//
// gathering/500: one gathering over 500 monitored processes (children that
// wait on a pipe) with one root subscriber, encoding its messages as the
// daemon does, beside a plain loop that reads the same /proc entries of the
// same processes, alternately in the same iterations. The counter "ratio" is
// the gathering's time over the plain reads': the goal is at most 1.5.
//
// stalled_subscriber_memory: a daemon on this process's loop monitoring 20
// unikernels, with a root subscriber that never reads (replaced by a new one
// whenever the daemon drops it), runs 1,000 gatherings. The counter
// "rss_growth_kb" is the growth of the resident memory from gathering 100 to
// gathering 1,000: the goal is flat (the noise of a few pages).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logs.hpp"
#include "quorvel_stats.hpp"
#include "quorvel_stats_pure.hpp"
#include "vmm_asn.hpp"

namespace {

namespace pure = quorvel_stats_pure;
using namespace vmm_commands;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Children that wait until the pipe closes, then end.
class Waiting_children {
 public:
  explicit Waiting_children(int count) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        ::close(pipe[1]);
        char c;
        [[maybe_unused]] const ssize_t n = ::read(pipe[0], &c, 1);
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
    ::close(pipe[0]);
    release_ = pipe[1];
  }
  ~Waiting_children() {
    ::close(release_);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
  int release_ = -1;
};

void read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void BM_gathering(benchmark::State& state) {
  logs::set_level(std::nullopt);
  const Waiting_children children(static_cast<int>(state.range(0)));
  asio::io_context io;
  pure::Stats_state stats = pure::empty();
  for (const pid_t pid : children.pids())
    stats = pure::add_pid(stats, vmm_core::Name::of_string(fmt::format("u{}", pid)).value(), "", pid, {}).value();
  const Wire subscribe{header(vmm_core::Name::root()), Command{Stats_cmd{Stats_subscribe{}}}};
  const auto subscriber = std::make_shared<quorvel_stats::Connection>(vmm_lwt::Socket(io));
  stats = pure::handle(stats, subscriber, subscribe).value().state;

  const auto ours = [&] {
    // The daemon hands its state over; this copy is the benchmark's own.
    pure::Stats_state copy = stats;
    const auto start = Clock::now();
    auto [next, outputs] = pure::tick(false, std::move(copy));
    std::string bytes;
    for (const pure::Stats_output& output : outputs)
      vmm_lwt::append_chunk(bytes, vmm_asn::wire_to_str(output.message.header, output.message.payload).value());
    benchmark::DoNotOptimize(bytes);
    if (outputs.size() != children.pids().size()) throw std::logic_error("a process went missing");
    return seconds(Clock::now() - start);
  };
  const auto plain = [&] {
    const auto start = Clock::now();
    for (const pid_t pid : children.pids()) {
      const std::string dir = "/proc/" + std::to_string(pid);
      struct ::stat info {};
      ::stat(dir.c_str(), &info);
      read_whole(dir + "/stat");
      read_whole(dir + "/statm");
      read_whole(dir + "/status");
    }
    return seconds(Clock::now() - start);
  };
  // Once each before timing, so that neither pays for the first visit of
  // the processes' entries.
  ours();
  plain();
  double ours_total = 0;
  double plain_total = 0;
  bool ours_first = true;
  // Alternating the order spreads the machine's drift over both.
  for (auto _ : state) {
    if (ours_first) ours_total += ours();
    plain_total += plain();
    if (!ours_first) ours_total += ours();
    ours_first = !ours_first;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours_total / runs;
  state.counters["plain_ms"] = 1000 * plain_total / runs;
  state.counters["ratio"] = ours_total / plain_total;
}
BENCHMARK(BM_gathering)->Name("gathering")->Arg(500)->Iterations(50)->Unit(benchmark::kMillisecond);

std::int64_t resident_kb() {
  const auto figures = pure::linux_rusage(::getpid()).value();
  return figures.second.rss * ::sysconf(_SC_PAGESIZE) / 1024;
}

// A socket pair whose first end the daemon serves; the second end.
int serve(asio::io_context& io, quorvel_stats::Stats_daemon& daemon) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  vmm_lwt::Socket socket(io, asio::generic::stream_protocol(AF_UNIX, 0), pair[0]);
  asio::co_spawn(io, daemon.handle(std::make_shared<quorvel_stats::Connection>(std::move(socket)),
                                   vmm_lwt::Unix_address{""}),
                 asio::detached);
  return pair[1];
}

// Sends `wire` and waits for the daemon's reply, which is left unread.
void command(asio::io_context& io, int fd, const Wire& wire) {
  std::string bytes;
  vmm_lwt::append_chunk(bytes, vmm_asn::wire_to_str(wire.header, wire.payload).value());
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send");
  for (pollfd entry{fd, POLLIN, 0}; ::poll(&entry, 1, 0) == 0;) io.run_one();
}

bool hung_up(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void BM_stalled_subscriber_memory(benchmark::State& state) {
  logs::set_level(std::nullopt);
  for (auto _ : state) {
    asio::io_context io;
    quorvel_stats::Stats_daemon daemon(io.get_executor(), false);
    const int vmmd = serve(io, daemon);
    for (int i = 0; i < 20; ++i) {
      const Wire add{header(vmm_core::Name::of_string(fmt::format("u{}", i)).value()),
                     Command{Stats_cmd{Stats_add{"", ::getpid(), {}}}}};
      command(io, vmmd, add);
    }
    const Wire subscribe{header(vmm_core::Name::root()), Command{Stats_cmd{Stats_subscribe{}}}};
    std::vector<int> stalled{serve(io, daemon)};
    command(io, stalled.back(), subscribe);
    std::int64_t warm = 0;
    int dropped = 0;
    for (int gathering = 1; gathering <= 1000; ++gathering) {
      daemon.timer();
      io.poll();
      if (hung_up(stalled.back())) {
        ++dropped;
        stalled.push_back(serve(io, daemon));
        command(io, stalled.back(), subscribe);
      }
      if (gathering == 100) warm = resident_kb();
    }
    state.counters["rss_growth_kb"] = static_cast<double>(resident_kb() - warm);
    state.counters["subscribers_dropped"] = dropped;
    for (const int fd : stalled) ::close(fd);
    ::close(vmmd);
    io.poll();
  }
}
BENCHMARK(BM_stalled_subscriber_memory)->Name("stalled_subscriber_memory")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
