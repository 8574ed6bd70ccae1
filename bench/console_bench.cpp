// Console lines per second from a tender's fifo to the console daemon's
// subscribers, beside a plain reader that only drains the same kind of fifo.
// Compare console/1 with plain_fifo: the goal is at least half its rate.
// full_rings_memory adds 100 consoles whose rings are full and which nobody
// subscribes to, and compares the growth of the resident memory with the
// bytes the rings hold (lines and timestamps): the goal is a difference of a
// few MB at most.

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
#include <fstream>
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
#include "vmm_ring.hpp"

namespace {

using namespace vmm_commands;

// The writers send this many lines and the readers expect exactly this many, so both sides must
// use the same constant.
constexpr int lines_per_run = 100'000;

std::string console_line(int i) { return "console line " + std::to_string(i) + " of a rather busy unikernel\n"; }

// Writes every line with its own write(2), as a tender's console does.
void write_lines(const std::string& fifo) {
  // Opening a fifo for writing blocks until somebody has it open for reading, so this must run
  // beside the reader or after one is waiting.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + fifo);
  for (int i = 0; i < lines_per_run; ++i) {
    const std::string line = console_line(i);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  }
  ::close(fd);
}

// Expects one blocking send to take everything and treats a short one as failure. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
void write_all(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send");
}

// Frames the message as a 4-byte big-endian length followed by the payload, all in one send. A
// payload of 300 bytes gets the prefix 00 00 01 2c.
void send_wire(int fd, const Name& name, Console_cmd cmd) {
  const std::string payload = vmm_asn::wire_to_str(header(name), Command(cmd)).value();
  const auto n = static_cast<std::uint32_t>(payload.size());
  write_all(fd, std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)} +
                    payload);
}

// Reads chunks until `count` have arrived; gives up at end of stream.
void receive_chunks(int fd, int count) {
  // A chunk must fit in here whole, prefix included, so payloads may have at most 65,532 bytes.
  std::vector<char> buffer(1 << 16);
  std::size_t have = 0;
  // One read may bring several chunks, so the count can pass its target, and whatever was read
  // beyond it is dropped with the buffer. Callers must therefore not need later bytes that could
  // already have arrived.
  for (int received = 0; received < count;) {
    const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n <= 0) throw std::runtime_error("subscriber connection ended");
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (have - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
      const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
      // The chunk is still incomplete, so its bytes stay for the next read to extend.
      if (have - at < 4 + length) break;
      at += 4 + length;
      ++received;
    }
    // Moves the unfinished tail to the front. With 250 bytes held and chunks of 104 in all, two
    // are counted, at is 208 and 42 bytes move down.
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

// Loops because a stream socket may return fewer bytes than asked for. End of stream before the
// last byte is an error.
void read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) throw std::runtime_error("connection ended");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads exactly one message and nothing after it, unlike receive_chunks, and decodes it so the
// caller can look at the reply.
Wire receive_wire(int fd) {
  std::array<unsigned char, 4> prefix{};
  read_exactly(fd, reinterpret_cast<char*>(prefix.data()), prefix.size());
  std::string payload(std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 |
                          prefix[3],
                      '\0');
  read_exactly(fd, payload.data(), payload.size());
  return vmm_asn::wire_of_str(payload).value();
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the path always
  // stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect " + path);
  return fd;
}

// Gives each connection a coroutine of its own, so a slow subscriber does not hold up further
// accepts. The tuple form returns an accept error as a value, and the first one ends the loop.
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
  // The process id in the directory name keeps benchmarks running at the same time apart.
  Daemon() : dir_(std::filesystem::temp_directory_path() / ("console-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "util");
    std::filesystem::create_directories(dir_ / "fifo");
    vmm_core::set_tmpdir(dir_.string());
    logs::set_level(std::nullopt);
    // Made before the loop thread starts and before the connection below is opened, so that there
    // is already a socket to connect to.
    acceptor_ = std::make_unique<vmm_lwt::Acceptor>(
        vmm_lwt::service_socket(io_.get_executor(), vmm_core::Service::Console).value());
    // Spawned before the thread calls run, which would return at once if the loop had no work.
    asio::co_spawn(io_, accept_loop(daemon_, *acceptor_), asio::detached);
    loop_ = std::thread([this] { io_.run(); });
    vmmd_ = connect_to(vmm_core::socket_path(vmm_core::Service::Console));
  }
  ~Daemon() {
    ::close(vmmd_);
    // The loop must be stopped and its thread joined before the members go: the thread uses them,
    // and destroying a joinable std::thread terminates the program.
    io_.stop();
    loop_.join();
    std::filesystem::remove_all(dir_);
  }

  // A new console with its fifo, announced as the unikernel daemon does.
  std::string add_console(const std::string& path = "bench") {
    // The counter is shared by all paths, so names never repeat: bench:u1 may be followed by
    // memory80:u2.
    const std::string name = path + ":u" + std::to_string(++consoles_);
    const std::string fifo = (dir_ / "fifo" / name).string();
    if (::mkfifo(fifo.c_str(), 0640) != 0) throw std::runtime_error("mkfifo");
    send_wire(vmmd_, Name::of_string(name).value(), Console_add{100});
    // Waits for the daemon's answer, so the console has been handled before anyone writes to its
    // fifo or subscribes. The answer is only counted, not inspected.
    receive_chunks(vmmd_, 1);
    return name;
  }

  std::string fifo(const std::string& name) const { return (dir_ / "fifo" / name).string(); }

  // A subscriber whose reply has been read.
  int subscribe(const std::string& name) const {
    // The caller owns the returned descriptor and must close it.
    const int fd = connect_to(vmm_core::socket_path(vmm_core::Service::Console));
    send_wire(fd, Name::of_string(name).value(), Console_subscribe{Count{0}});
    receive_chunks(fd, 1);
    return fd;
  }

  // The number of consoles at `path` whose reader has ended.
  std::size_t inactive_consoles(const std::string& path) const {
    const int fd = connect_to(vmm_core::socket_path(vmm_core::Service::Console));
    send_wire(fd, Name::make_of_path(vmm_core::Path::of_string(path).value()), Console_list_inactive{});
    const Wire reply = receive_wire(fd);
    ::close(fd);
    const auto* success = std::get_if<Success>(&reply.payload);
    // A null pointer stands for both a reply that is no success and a success holding something
    // else, and either one throws below.
    const auto* consoles = success != nullptr ? std::get_if<Consoles>(success) : nullptr;
    if (consoles == nullptr) throw std::runtime_error("unexpected reply to list inactive");
    return consoles->names.size();
  }

 private:
  std::filesystem::path dir_;
  // Declared before the daemon and the acceptor, which use its executor, so that it is destroyed
  // after them.
  asio::io_context io_;
  quorvel_console::Console_daemon daemon_{io_.get_executor(), 5};
  std::unique_ptr<vmm_lwt::Acceptor> acceptor_;
  std::thread loop_;
  int vmmd_ = -1;
  int consoles_ = 0;
};

// Started on the first call and shared by the benchmarks until the process exits.
Daemon& daemon() {
  static Daemon instance;
  return instance;
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string field; status >> field;) {
    std::size_t kilobytes = 0;
    // The file gives the value in kB after the field's name, so 5000 becomes 5,120,000 bytes.
    if (field == "VmRSS:" && status >> kilobytes) return kilobytes * 1024;
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

// Writes `line` until the console's ring is full, then ends the console.
void fill_ring(const std::string& fifo, const std::string& line) {
  // Blocks until the daemon has opened the fifo for reading. Closing it after the last line gives
  // that reader its end of file, which is what later makes the console inactive.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + fifo);
  for (std::size_t i = 0; i < vmm_ring::default_size; ++i)
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  ::close(fd);
}

// Run first, so that no memory freed by another benchmark is reused here.
void BM_full_rings_memory(benchmark::State& state) {
  constexpr int consoles = 100;
  constexpr double megabyte = 1024.0 * 1024.0;  // the counters are in MiB
  const auto line_length = static_cast<std::size_t>(state.range(0));  // without the newline
  const std::string line = std::string(line_length, 'x') + '\n';
  // A path of its own keeps consoles from the other benchmarks out of the inactive count.
  const std::string path = "memory" + std::to_string(line_length);
  // Starts the daemon before the first measurement, so its own start-up memory is not taken for
  // growth.
  daemon();
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    for (int i = 0; i < consoles; ++i) fill_ring(daemon().fifo(daemon().add_console(path)), line);
    // A console turns inactive once its reader has taken every line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Writing the lines only puts them in the fifos. Memory may be measured once the daemon
    // reports all 100 consoles as ended, and after 60 seconds the benchmark gives up.
    while (daemon().inactive_consoles(path) < consoles) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("readers did not finish");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t after = resident_bytes();
    const double growth = static_cast<double>(after - before) / megabyte;
    // What the rings must hold at least: for each line its 80 characters, without the newline, and
    // one timestamp.
    const double payload =
        static_cast<double>(consoles * vmm_ring::default_size * (line_length + sizeof(Timestamp))) / megabyte;
    state.counters["rss_growth_mb"] = growth;
    state.counters["ring_payload_mb"] = payload;
    state.counters["overhead_mb"] = growth - payload;
    state.counters["growth_per_payload"] = growth / payload;
  }
}

void BM_plain_fifo(benchmark::State& state) {
  for (auto _ : state) {
    const std::string fifo = daemon().fifo("plain" + std::to_string(state.iterations()));
    ::mkfifo(fifo.c_str(), 0640);
    const auto start = std::chrono::steady_clock::now();
    // Needs its own thread, since its open and this thread's open below each wait for the other.
    std::thread writer(write_lines, fifo);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    std::array<char, 4096> buffer{};
    int lines = 0;
    // Counts newline bytes because a read can end in the middle of a line. The loop ends when the
    // writer has closed its end and the fifo is empty.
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
    // Every subscription has been answered before the writer starts, so no console line can be
    // swallowed along with a reply, and this setup stays outside the measured time.
    for (int i = 0; i < subscriber_count; ++i) subscribers.push_back(daemon().subscribe(name));
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(write_lines, daemon().fifo(name));
    std::vector<std::thread> readers;
    for (int fd : subscribers) readers.emplace_back(receive_chunks, fd, lines_per_run);
    for (auto& reader : readers) reader.join();
    // The clock stops when the slowest subscriber has its 100,000 chunks. Joining the writer and
    // closing the sockets are not measured.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    writer.join();
    for (int fd : subscribers) ::close(fd);
  }
  // Counts lines written, not deliveries: with 5 subscribers an iteration delivers 500,000 chunks
  // but still counts as 100,000 items.
  state.SetItemsProcessed(state.iterations() * lines_per_run);
}

// Benchmarks run in the order they are registered, so this line has to stay ahead of the other
// two.
BENCHMARK(BM_full_rings_memory)->Arg(80)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_plain_fifo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_console)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
