/*
 * Formats log messages and delivers them to standard output or to a local syslog socket. Both
 * reporters build their text with stdout_line(); the syslog one puts a header with priority, local
 * time and origin before it and sends the whole as one datagram. Its state is shared by copies of
 * the reporter, and the socket in it is replaced when a send fails.
 */
#include "log_reporters.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quorvel_cli {
namespace {

// ANSI colour parameters, placed between "\x1b[" and "m" by stdout_line: 31 is red, 33 yellow, 34
// blue and 32 green.
std::string_view color_code(logs::Level level) {
  switch (level) {
    case logs::Level::App: return "36";
    case logs::Level::Error: return "31";
    case logs::Level::Warning: return "33";
    case logs::Level::Info: return "34";
    case logs::Level::Debug: return "32";
  }
  return "0";
}

// The severities of RFC 3164 (notice for application messages).
int severity(logs::Level level) {
  switch (level) {
    case logs::Level::App: return 5;
    case logs::Level::Error: return 3;
    case logs::Level::Warning: return 4;
    case logs::Level::Info: return 6;
    case logs::Level::Debug: return 7;
  }
  return 7;
}

// The RFC 3164 facility for system daemons.
constexpr int daemon_facility = 3;

std::string system_error(std::string_view what, int code) {
  return fmt::format("{}: {}", what, std::strerror(code));
}

// A datagram socket connected to the syslog socket; closed on destruction.
class Syslog_socket {
 public:
  // A copy would close the same descriptor twice.
  Syslog_socket(const Syslog_socket&) = delete;
  Syslog_socket& operator=(const Syslog_socket&) = delete;
  ~Syslog_socket() { ::close(fd_); }

  [[nodiscard]] static Result<std::unique_ptr<Syslog_socket>> connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: where sun_path holds 108 bytes, as on Linux, a path of 107
    // characters is accepted and one of 108 refused.
    if (path.size() >= sizeof address.sun_path) return error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(system_error("socket", errno));
    // Ownership is taken before connecting, so the error return below closes the descriptor. The
    // private constructor rules out std::make_unique.
    auto socket = std::unique_ptr<Syslog_socket>(new Syslog_socket(fd));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return error(system_error("connect " + path, errno));
    return socket;
  }

  // MSG_NOSIGNAL makes a broken connection a false result instead of a SIGPIPE that could end the
  // process. A datagram is sent whole or not at all, so a non-negative count is enough.
  [[nodiscard]] bool send(std::string_view datagram) const {
    ssize_t sent;
    do {
      sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
  }

 private:
  explicit Syslog_socket(int fd) : fd_(fd) {}
  const int fd_;
};

// The path is kept so that the reporter can reconnect after a failed send.
struct Syslog_state {
  std::string path;
  Syslog_origin origin;
  std::unique_ptr<Syslog_socket> socket;
};

std::string hostname() {
  std::array<char, 256> name{};
  // The last byte of the zeroed array is held back, so even a truncated name is terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

}  // namespace

std::string stdout_line(const logs::Source& source, logs::Level level, std::string_view text,
                        bool color) {
  // Application messages are printed bare, without source or level.
  if (level == logs::Level::App) return std::string(text);
  if (color)
    return fmt::format("{}: [\x1b[{}m{}\x1b[0m] {}", source.name(), color_code(level), logs::level_name(level),
                       text);
  return fmt::format("{}: [{}] {}", source.name(), logs::level_name(level), text);
}

logs::Reporter stdout_reporter(bool color) {
  auto logger = std::make_shared<spdlog::logger>("quorvel", std::make_shared<spdlog::sinks::stdout_sink_st>());
  // Only the message is printed, since stdout_line has already added the source and level.
  logger->set_pattern("%v");
  return [logger, color](const logs::Source& source, logs::Level level, std::string_view text) {
    // Every level goes through info(), so spdlog's own default threshold does not drop debug
    // messages. The "{}" keeps braces in the text from being read as a format.
    logger->info("{}", stdout_line(source, level, text, color));
  };
}

std::string syslog_datagram(const Syslog_origin& origin, std::chrono::system_clock::time_point time,
                            const logs::Source& source, logs::Level level, std::string_view text) {
  // Fixed English names, independent of the locale; tm_mon counts from 0.
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // The priority is facility times 8 plus severity, so an error gives 3 * 8 + 3 = 27 and the line
  // starts with "<27>". The day is padded with a space, as in "Jan  5".
  return fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {} {}[{}]: {}", daemon_facility * 8 + severity(level),
                     months.at(static_cast<std::size_t>(local.tm_mon)), local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, origin.hostname, origin.tag, origin.pid,
                     stdout_line(source, level, text, false));
}

Result<logs::Reporter> syslog_reporter(const std::string& socket_path, std::string tag) {
  auto state = std::make_shared<Syslog_state>();
  state->path = socket_path;
  state->origin = Syslog_origin{hostname(), std::move(tag), static_cast<int>(::getpid())};
  // Connecting here reports an unreachable socket to the caller at setup instead of at the first
  // message.
  state->socket = TRY(Syslog_socket::connect(socket_path));
  return [state](const logs::Source& source, logs::Level level, std::string_view text) {
    const std::string datagram =
        syslog_datagram(state->origin, std::chrono::system_clock::now(), source, level, text);
    if (state->socket->send(datagram)) return;
    // The syslog daemon may have been restarted and bound a new socket.
    if (auto socket = Syslog_socket::connect(state->path)) {
      // One reconnection is tried per message, and the same datagram is sent again with its
      // original time. If that fails too, the text goes to standard error.
      state->socket = std::move(*socket);
      if (state->socket->send(datagram)) return;
    }
    std::fprintf(stderr, "%s\n", stdout_line(source, level, text, false).c_str());
  };
}

}  // namespace quorvel_cli
