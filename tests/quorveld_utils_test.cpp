/*
 * Checks the option parsing, Influx line formatting, metrics caching and periodic reporting of the
 * daemon helpers. The first tests call plain functions and compare results or exact text. The
 * reporting tests install process-wide log and metrics reporters through two scoped guards, then
 * run a coroutine on a local io_context for a bounded time, so the guards must outlive that
 * io_context. The last tests start a probe program as a child process and examine its exit status,
 * its output and the bytes a plain socket listener received from it.
 */
#include "quorveld_utils.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs.hpp"
#include "metrics.hpp"
#include "self_metrics.hpp"
#include "support/subprocess.hpp"

namespace quorveld_utils {
namespace {

using namespace std::chrono_literals;

// The macro must expand to the directory that holds the cli_probe executable, without a trailing
// slash.
const std::string probe = std::string(QUORVEL_TEST_TOOLS) + "/cli_probe";

// Builds expected values without the parser under test. make_address throws on a malformed
// address, so a typo in a test table fails loudly instead of comparing equal to something.
Influx_endpoint endpoint(const std::string& address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

TEST(InfluxEndpointTest, AddressWithOptionalPort) {
  // The printed form drops the brackets, so it does not always parse back to the same endpoint:
  // "[::1]:9000" prints as "::1:9000", which by the last case's rule would be read as an address
  // with the default port 8094.
  struct Case {
    std::string text;
    Influx_endpoint expected;
    std::string printed;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", endpoint("127.0.0.1", 8094), "127.0.0.1:8094"},
      {"127.0.0.1:9000", endpoint("127.0.0.1", 9000), "127.0.0.1:9000"},
      {"::1", endpoint("::1", 8094), "::1:8094"},
      {"[::1]:9000", endpoint("::1", 9000), "::1:9000"},
      {"[2001:db8::1]", endpoint("2001:db8::1", 8094), "2001:db8::1:8094"},
      // Without brackets every colon belongs to the IPv6 address.
      {"2001:db8::1:9000", endpoint("2001:db8::1:9000", 8094), "2001:db8::1:9000:8094"},
  };
  for (const Case& c : cases) {
    const Result<Influx_endpoint> parsed = influx_endpoint_of_string(c.text);
    // A fatal check, because the lines below dereference the result, which holds no endpoint after
    // a failed parse.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(pp_influx_endpoint(*parsed), c.printed);
  }
}

TEST(InfluxEndpointTest, MalformedTextsAreRefused) {
  // Messages quote the whole input, not just the faulty part. Ports 0 and 65536 mark both edges of
  // the accepted range 1 to 65535, and "80x" shows that digits followed by other text are refused
  // rather than cut short. Host names are refused too: nothing is resolved.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"localhost", "invalid IP address in localhost"},
      {"localhost:8094", "invalid IP address in localhost:8094"},
      {"127.0.0.1:", "invalid port in 127.0.0.1:"},
      {"127.0.0.1:0", "invalid port in 127.0.0.1:0"},
      {"127.0.0.1:65536", "invalid port in 127.0.0.1:65536"},
      {"127.0.0.1:80x", "invalid port in 127.0.0.1:80x"},
      {"[::1", "missing ] in [::1"},
      {"[::1]9000", "expected :PORT after ] in [::1]9000"},
      {"[127.0.0.1]:80", "invalid IPv6 address in [127.0.0.1]:80"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(influx_endpoint_of_string(text), error(message)) << text;
}

struct Parsed {
  int status;
  std::string err;
};

// Installs an action that returns 0, so a nonzero status comes from evaluating the arguments.
// Register the options before calling this. Normal output is dropped; error text is kept for the
// caller.
Parsed evaluate_args(manual::Command& program, const std::vector<std::string>& args) {
  program.action([] { return Result<int>(0); });
  std::ostringstream out;
  std::ostringstream err;
  const int status = manual::evaluate(program, args, out, err);
  return {status, err.str()};
}

TEST(InfluxOptionTest, ParsesOrRefuses) {
  // One variable is bound to three programs in turn. It starts empty, so the first check shows
  // that leaving the option out keeps it empty, and the second that evaluation writes through the
  // reference.
  std::optional<Influx_endpoint> value;
  auto program = manual::Command::program({.name = "d", .summary = "D"}, "v");
  influx(*program, value);
  EXPECT_EQ(evaluate_args(*program, {}).status, 0);
  EXPECT_EQ(value, std::nullopt);

  program = manual::Command::program({.name = "d", .summary = "D"}, "v");
  influx(*program, value);
  EXPECT_EQ(evaluate_args(*program, {"--influx", "[::1]:9000"}).status, 0);
  EXPECT_EQ(value, endpoint("::1", 9000));

  program = manual::Command::program({.name = "d", .summary = "D"}, "v");
  influx(*program, value);
  const Parsed bad = evaluate_args(*program, {"--influx", "nope"});
  // 124 is the status for a command line that is refused, here by the option's own parser and in
  // the listen tests by a conflict between options.
  EXPECT_EQ(bad.status, 124);
  EXPECT_TRUE(bad.err.starts_with("d: --influx: invalid IP address in nope\n")) << bad.err;
}

TEST(ListenChoiceTest, PortOrSystemdSocket) {
  // The last argument is the default port, used when neither option is given. An explicit 4433
  // replaces it, and the socket flag alone wins over the default; the default therefore never
  // counts as a conflict with the flag.
  EXPECT_EQ(listen_choice(std::nullopt, false, 1025), Listen_choice(Port{1025}));
  EXPECT_EQ(listen_choice(std::nullopt, true, 1025), Listen_choice(Systemd_socket{}));
  EXPECT_EQ(listen_choice(4433, false, 1025), Listen_choice(Port{4433}));
  EXPECT_EQ(listen_choice(4433, true, 1025),
            error("Options --port and --systemd-socket-activation are not compatible"));
}

TEST(ListenChoiceTest, OptionsCombineBeforeTheAction) {
  struct Case {
    std::vector<std::string> args;
    int status;
    Listen_choice choice;
  };
  // Socket activation is offered on Linux hosts only, where these tests run.
  const std::vector<Case> cases{
      {{}, 0, Port{1025}},
      {{"--port", "4433"}, 0, Port{4433}},
      {{"--systemd-socket-activation"}, 0, Systemd_socket{}},
      {{"--port", "1025", "--systemd-socket-activation"}, 124, Port{7}},
  };
  for (const Case& c : cases) {
    // Port 7 is a marker that no case asks for. Successful cases must overwrite it, while the
    // conflicting one must leave it in place, proving that a refused command line does not change
    // the choice.
    Listen_choice choice = Port{7};
    auto program = manual::Command::program({.name = "tls", .summary = "TLS"}, "v");
    port_or_socket(*program, 1025, choice);
    const Parsed parsed = evaluate_args(*program, c.args);
    EXPECT_EQ(parsed.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(choice, c.choice) << testing::PrintToString(c.args);
    if (c.status == 124) {
      EXPECT_TRUE(parsed.err.starts_with("tls: Options --port and --systemd-socket-activation are not compatible\n"))
          << parsed.err;
    }
  }
  auto program = manual::Command::program({.name = "tls", .summary = "TLS"}, "v");
  Listen_choice choice = Port{7};
  port_or_socket(*program, 1025, choice);
  // The help text must show the default passed to port_or_socket, so the number here has to match
  // the 1025 above.
  EXPECT_NE(manual::render(*program, manual::Format::Plain).find("--port=PORT (absent=1025)\n           TCP listen port."),
            std::string::npos);
}

TEST(InfluxLineTest, VmTagComesFirst) {
  // Signed and unsigned integers both get the "i" suffix. The vm tag goes ahead of the caller's
  // tags, directly after the measurement name.
  EXPECT_EQ(influx_line("connections", "quorvel_console", {{"kind", "unix"}}, {{"active", std::int64_t{1}}, {"total", std::uint64_t{3}}}),
            "connections,vm=quorvel_console,kind=unix active=1i,total=3i\n");
}

TEST(InfluxLineTest, ValuesAndEscapes) {
  // Spaces, commas and equals signs are backslash-escaped in names and tags, while string fields
  // are quoted and escape quotes and backslashes. The empty tag and the NaN and infinite fields
  // vanish without leaving a stray comma.
  EXPECT_EQ(influx_line("my source", "vm 1", {{"a,b", "c=d"}, {"empty", ""}},
                        {{"f", 1.5}, {"b", true}, {"s", std::string("say \"hi\" \\")}, {"nan", std::nan("")},
                         {"inf", std::numeric_limits<double>::infinity()}}),
            "my\\ source,vm=vm\\ 1,a\\,b=c\\=d f=1.5,b=true,s=\"say \\\"hi\\\" \\\\\"\n");
}

TEST(InfluxLineTest, NoFieldsNoLine) {
  EXPECT_EQ(influx_line("logs", "quorvel", {}, {}), "");
  // Dropping the NaN leaves no field, so the result is the same empty string as for an empty field
  // list, not a line with a name and tags alone.
  EXPECT_EQ(influx_line("logs", "quorvel", {}, {{"nan", std::nan("")}}), "");
}

TEST(MetricsCacheTest, KeepsTheLatestReportPerSourceAndTags) {
  Metrics_cache cache;
  const metrics::Source connections("connections", "", {"kind"});
  const metrics::Source empty("empty", "", {});
  // The third report has the same source and tags as the first and replaces it, so unix ends at 0
  // rather than 1. The fifo entry differs by tag and survives. Output does not follow report
  // order: fifo comes out before unix. The source without fields adds no line.
  cache.report(connections, {{"kind", "unix"}}, {{"active", std::int64_t{1}}});
  cache.report(connections, {{"kind", "fifo"}}, {{"active", std::int64_t{2}}});
  cache.report(connections, {{"kind", "unix"}}, {{"active", std::int64_t{0}}});
  cache.report(empty, {}, {});
  EXPECT_EQ(cache.influx_lines("quorvel"),
            "connections,vm=quorvel,kind=fifo active=2i\n"
            "connections,vm=quorvel,kind=unix active=0i\n");
}

// Collects log lines as "LEVEL text".
class Captured_logs {
 public:
  Captured_logs() {
    // Debug level lets lower-severity messages through to the reporter. The reporter captures this
    // object's address, so the object must stay where it was built until its destructor runs.
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      lines_.push_back(std::string(logs::level_name(level)) + " " + std::string(text));
    });
  }
  // Replaces the reporter with one that does nothing, since the old one would append to a
  // destroyed vector. The level goes to a fixed Warning, not to whatever was set before.
  ~Captured_logs() {
    logs::set_level(logs::Level::Warning);
    logs::set_reporter([](const logs::Source&, logs::Level, std::string_view) {});
  }
  // Matches the entire line including the level, so extra text after the message would not be
  // counted.
  std::size_t count(const std::string& line) const { return std::count(lines_.begin(), lines_.end(), line); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The cache that sample_process_metrics fills while a test runs.
class Cache_reporting {
 public:
  Cache_reporting() : cache_(std::make_shared<Metrics_cache>()) {
    metrics::set_enabled(true);
    // The lambda holds its own reference to the cache, so the cache stays valid for as long as the
    // reporter is installed.
    metrics::set_reporter([cache = cache_](const metrics::Source& source, const std::vector<metrics::Tag>& tags,
                                           const std::vector<metrics::Field>& fields) {
      cache->report(source, tags, fields);
    });
  }
  ~Cache_reporting() {
    // Metrics are disabled before the reporter is cleared; the other order would leave them
    // enabled for a moment with no reporter.
    metrics::set_enabled(false);
    metrics::set_reporter(nullptr);
  }
  const std::shared_ptr<Metrics_cache>& cache() const { return cache_; }

 private:
  std::shared_ptr<Metrics_cache> cache_;
};

// A TCP port on 127.0.0.1 that nothing listens on.
std::uint16_t unused_port() {
  asio::io_context io;
  // Binding to port 0 lets the kernel pick a free port. The acceptor closes on return, after which
  // connecting to that port is refused.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(ReportMetricsTest, UnreachableEndpointIsRetriedEveryPeriod) {
  Captured_logs logs;
  Cache_reporting reporting;
  asio::io_context io;
  asio::co_spawn(io, report_metrics("quorvel", endpoint("127.0.0.1", unused_port()), reporting.cache(), 20ms),
                 asio::detached);
  // A 20 ms period leaves room for about seven attempts in 150 ms. Asking for three keeps the test
  // steady on a slow machine while still proving repetition.
  io.run_for(150ms);
  EXPECT_GE(logs.count("ERROR connection failure to stats"), 3u) << testing::PrintToString(logs.lines());
}

// The socket is taken by reference and must outlive the coroutine. Bytes that arrive after the
// newline are lost with the local buffer, so this suits reading just one line per connection. If
// the peer closes before a newline, the await throws.
asio::awaitable<std::string> read_line(asio::ip::tcp::socket& socket) {
  asio::streambuf buffer;
  co_await asio::async_read_until(socket, buffer, '\n', asio::use_awaitable);
  std::string line;
  std::getline(std::istream(&buffer), line);
  co_return line;
}

// Accepts a connection, reads its first line and drops it; then accepts the
// connection the reporter makes again and reads its first line.
asio::awaitable<void> accept_twice(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                   std::vector<std::string>& first_lines) {
  {
    // Leaving the inner scope destroys this socket and closes the connection, which makes a later
    // write by the reporter fail and forces it to reconnect.
    asio::ip::tcp::socket first = co_await acceptor.async_accept(asio::use_awaitable);
    first_lines.push_back(co_await read_line(first));
  }
  asio::ip::tcp::socket second = co_await acceptor.async_accept(asio::use_awaitable);
  first_lines.push_back(co_await read_line(second));
  // Ends run_for as soon as both lines are in, so the five seconds in the test are an upper bound,
  // not a fixed wait.
  io.stop();
}

TEST(ReportMetricsTest, FailedWriteConnectsAgain) {
  Captured_logs logs;
  Cache_reporting reporting;
  asio::io_context io;
  // The acceptor listens from construction on, so the reporter can connect even before
  // accept_twice is waiting, and again between its two accepts. That is why no connection failure
  // may be logged.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> first_lines;
  asio::co_spawn(io, accept_twice(io, acceptor, first_lines), asio::detached);
  asio::co_spawn(io,
                 report_metrics("quorvel", endpoint("127.0.0.1", acceptor.local_endpoint().port()),
                                reporting.cache(), 20ms),
                 asio::detached);
  io.run_for(5s);
  ASSERT_EQ(first_lines.size(), 2u);
  // Both connections must open with the start of a kinfo_mem line, so a reconnect does not resume
  // in the middle of earlier data.
  for (const std::string& line : first_lines) EXPECT_TRUE(line.starts_with("kinfo_mem,vm=quorvel ")) << line;
  EXPECT_GE(logs.count("WARNING error on stats write"), 1u) << testing::PrintToString(logs.lines());
  EXPECT_EQ(logs.count("ERROR connection failure to stats"), 0u);
}

// Listens on 127.0.0.1 with plain sockets, for a program in another process.
class Tcp_listener {
 public:
  Tcp_listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed port asks the kernel for a free one, and getsockname then writes the chosen port
    // back into the same structure in network byte order. Listening is complete when the
    // constructor returns, so a client may connect before receive_all is called.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(address.sin_port);
  }
  // The object owns the descriptor; a copy would close it a second time.
  Tcp_listener(const Tcp_listener&) = delete;
  Tcp_listener& operator=(const Tcp_listener&) = delete;
  ~Tcp_listener() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  // Everything the first connection sends until it closes.
  std::string receive_all() const {
    const int connection = ::accept(fd_, nullptr, nullptr);
    // Limits each read to ten seconds, so a peer that stays connected but silent cannot block the
    // loop forever.
    const timeval timeout{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    std::array<char, 4096> buffer{};
    // Stops on 0, when the peer has closed, and on -1, for a timeout or error. Either way the
    // bytes gathered so far are returned.
    for (ssize_t n; (n = ::read(connection, buffer.data(), buffer.size())) > 0;)
      received.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(connection);
    return received;
  }

 private:
  const int fd_;
  std::uint16_t port_ = 0;
};

TEST(DaemonMetricsTest, ProgramSendsTaggedLines) {
  Tcp_listener listener;
  std::string received;
  // Receives on its own thread because the run call below blocks until the program has ended.
  std::thread receiver([&listener, &received] { received = listener.receive_all(); });
  const subprocess::Outcome outcome =
      subprocess::run(probe, {"--influx", "127.0.0.1:" + std::to_string(listener.port()), "--run-for", "300"});
  // The string is written by the receiver thread, so it must not be read before this join.
  receiver.join();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "tmpdir /run/quorvel dbdir /var/lib/quorvel\n");
  std::istringstream lines(received);
  std::vector<std::string> measurements;
  for (std::string line; std::getline(lines, line);) {
    // After the vm tag comes either a comma, for further tags, or a space, for the fields. The
    // measurement name is the text before the first comma.
    EXPECT_TRUE(std::regex_match(line, std::regex("[a-z_]+,vm=cli_probe[ ,].*"))) << line;
    measurements.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_NE(received.find("connections,vm=cli_probe,kind=unix active=1i,total=1i\n"), std::string::npos) << received;
  EXPECT_NE(received.find("logs,vm=cli_probe errors=0i,warnings=0i\n"), std::string::npos) << received;
  // Sorting removes any dependence on sending order. The comparison also rejects repeated names,
  // so the program must have sent exactly one batch of these five measurements.
  std::sort(measurements.begin(), measurements.end());
  EXPECT_EQ(measurements,
            (std::vector<std::string>{"connections", "kinfo_mem", "logs", "malloc", "resource_usage"}));
  // The numbers vary by machine, so just the field names and integer form are checked. A dot does
  // not match a newline here, which keeps the whole match on the malloc line.
  EXPECT_TRUE(std::regex_search(received, std::regex("(^|\n)malloc,vm=cli_probe arena=\\d+i,ordblks=\\d+i,.*"
                                                     ",uordblks=\\d+i,fordblks=\\d+i,keepcost=\\d+i\n")))
      << received;
}

TEST(DaemonMetricsTest, ProgramWithoutInfluxServerKeepsRunning) {
  const std::uint16_t port = unused_port();
  const subprocess::Outcome outcome =
      subprocess::run(probe, {"-v", "--influx", "127.0.0.1:" + std::to_string(port), "--run-for", "300"});
  // A failed connection must not affect the exit status. The log lines below are looked for on
  // standard output, not in the error stream.
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(outcome.out.find("quorveld_utils: [INFO] stats connecting to " + address + "\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("quorveld_utils: [ERROR] connection failure to stats\n"), std::string::npos)
      << outcome.out;
}

}  // namespace
}  // namespace quorveld_utils
