// Console lines per second from a tender's fifo to the console daemon's
// subscribers, beside a plain reader that only drains the same kind of fifo.
// Compare console/1 with plain_fifo: the goal is at least half its rate.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "logs.hpp"
#include "quorvel_console.hpp"
#include "vmm_asn.hpp"

namespace {

using namespace vmm_commands;

constexpr int lines_per_run = 100'000;

std::string console_line(int i) { return "console line " + std::to_string(i) + " of a rather busy unikernel\n"; }

// Writes every line with its own write(2), as a tender's console does.
void write_lines(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + fifo);
  for (int i = 0; i < lines_per_run; ++i) {
    const std::string line = console_line(i);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  }
  ::close(fd);
}

void write_all(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send");
}

void send_wire(int fd, const std::string& name, Console_cmd cmd) {
  const std::string payload =
      vmm_asn::wire_to_str(header(Name::of_string(name).value()), Command(cmd)).value();
  const auto n = static_cast<std::uint32_t>(payload.size());
  write_all(fd, std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)} +
                    payload);
}

// Reads chunks until `count` have arrived; gives up at end of stream.
void receive_chunks(int fd, int count) {
  std::vector<char> buffer(1 << 16);
  std::size_t have = 0;
  for (int received = 0; received < count;) {
    const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n <= 0) throw std::runtime_error("subscriber connection ended");
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (have - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
      const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
      if (have - at < 4 + length) break;
      at += 4 + length;
      ++received;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect " + path);
  return fd;
}

asio::awaitable<void> accept_loop(quorvel_console::Console_daemon& daemon, vmm_lwt::Acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(),
                   daemon.handle(std::make_shared<quorvel_console::Connection>(std::move(socket)),
                                 vmm_lwt::Unix_address{}),
                   asio::detached);
  }
}

// The daemon on its own loop thread, in a private temporary directory.
class Daemon {
 public:
  Daemon() : dir_(std::filesystem::temp_directory_path() / ("console-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "util");
    std::filesystem::create_directories(dir_ / "fifo");
    vmm_core::set_tmpdir(dir_.string());
    logs::set_level(std::nullopt);
    acceptor_ = std::make_unique<vmm_lwt::Acceptor>(
        vmm_lwt::service_socket(io_.get_executor(), vmm_core::Service::Console).value());
    asio::co_spawn(io_, accept_loop(daemon_, *acceptor_), asio::detached);
    loop_ = std::thread([this] { io_.run(); });
    vmmd_ = connect_to(vmm_core::socket_path(vmm_core::Service::Console));
  }
  ~Daemon() {
    ::close(vmmd_);
    io_.stop();
    loop_.join();
    std::filesystem::remove_all(dir_);
  }

  // A new console with its fifo, announced as the unikernel daemon does.
  std::string add_console() {
    const std::string name = "bench:u" + std::to_string(++consoles_);
    const std::string fifo = (dir_ / "fifo" / name).string();
    if (::mkfifo(fifo.c_str(), 0640) != 0) throw std::runtime_error("mkfifo");
    send_wire(vmmd_, name, Console_add{100});
    receive_chunks(vmmd_, 1);
    return name;
  }

  std::string fifo(const std::string& name) const { return (dir_ / "fifo" / name).string(); }

  // A subscriber whose reply has been read.
  int subscribe(const std::string& name) const {
    const int fd = connect_to(vmm_core::socket_path(vmm_core::Service::Console));
    send_wire(fd, name, Console_subscribe{Count{0}});
    receive_chunks(fd, 1);
    return fd;
  }

 private:
  std::filesystem::path dir_;
  asio::io_context io_;
  quorvel_console::Console_daemon daemon_{io_.get_executor(), 5};
  std::unique_ptr<vmm_lwt::Acceptor> acceptor_;
  std::thread loop_;
  int vmmd_ = -1;
  int consoles_ = 0;
};

Daemon& daemon() {
  static Daemon instance;
  return instance;
}

void BM_plain_fifo(benchmark::State& state) {
  for (auto _ : state) {
    const std::string fifo = daemon().fifo("plain" + std::to_string(state.iterations()));
    ::mkfifo(fifo.c_str(), 0640);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(write_lines, fifo);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    std::array<char, 4096> buffer{};
    int lines = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      for (ssize_t i = 0; i < n; ++i) lines += buffer[static_cast<std::size_t>(i)] == '\n';
    writer.join();
    ::close(fd);
    ::unlink(fifo.c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (lines != lines_per_run) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * lines_per_run);
}

void BM_console(benchmark::State& state) {
  const auto subscriber_count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string name = daemon().add_console();
    std::vector<int> subscribers;
    for (int i = 0; i < subscriber_count; ++i) subscribers.push_back(daemon().subscribe(name));
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(write_lines, daemon().fifo(name));
    std::vector<std::thread> readers;
    for (int fd : subscribers) readers.emplace_back(receive_chunks, fd, lines_per_run);
    for (auto& reader : readers) reader.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    writer.join();
    for (int fd : subscribers) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * lines_per_run);
}

BENCHMARK(BM_plain_fifo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_console)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
