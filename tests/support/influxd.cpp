/*
 * Starts influxd with a configuration written into a temporary directory, and talks to it through
 * a small blocking HTTP client. Each request opens a new connection and reads until the server
 * closes it. The constructor returns without waiting for the server, so call ready() before the
 * first database request. Database names and statements travel percent-encoded in the request
 * target.
 */
#include "support/influxd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "support/files.hpp"

namespace test_support {

// Does not throw when the server cannot be reached: a failed connection or send leaves the status
// at 0 and the body empty, which lets ready() poll with it.
Http_reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Limits each wait for data to 30 seconds, not the whole exchange.
  const timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Http_reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::array<char, 4096> buffer{};
      // HTTP/1.0 without keep-alive has the server close after its reply, so the end of the stream
      // marks the end of the body. A timeout ends the loop too and keeps what has arrived.
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        response.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // "HTTP/1.0 204 No Content\r\n...\r\n\r\nbody"
    if (response.size() > 12) reply.status = std::atoi(response.substr(9, 3).c_str());
    if (const auto end = response.find("\r\n\r\n"); end != std::string::npos) reply.body = response.substr(end + 4);
  }
  ::close(fd);
  return reply;
}

std::string url_encode(const std::string& text) {
  std::string out;
  // Unsigned because std::isalnum is undefined for negative values other than EOF.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating null: a space becomes "%20".
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    }
  }
  return out;
}

Influxd::Influxd() {
  const std::string config = dir_.file("influxd.conf");
  std::ofstream out(config);
  out << "reporting-disabled = true\n"
         "bind-address = \"127.0.0.1:8088\"\n"
         "[meta]\n  dir = \"" << dir_.file("meta") << "\"\n  logging-enabled = false\n"
         "[data]\n  dir = \"" << dir_.file("data") << "\"\n  wal-dir = \"" << dir_.file("wal") << "\"\n"
         "  query-log-enabled = false\n"
         "[monitor]\n  store-enabled = false\n"
         "[http]\n  bind-address = \"127.0.0.1:" << http_port << "\"\n  log-enabled = false\n";
  // Closed before the process starts, so that influxd finds the complete configuration.
  out.close();
  process_ = std::make_unique<Process>(influxd_program, std::vector<std::string>{"-config", config},
                                       dir_.file("influxd.log"));
}

bool Influxd::ready() const {
  return eventually([] { return http_request(http_port, "GET", "/ping").status == 204; });
}

Http_reply Influxd::create_database(const std::string& database) const {
  return http_request(http_port, "POST", "/query?q=" + url_encode("CREATE DATABASE \"" + database + "\""));
}

Http_reply Influxd::write(const std::string& database, const std::string& lines) const {
  return http_request(http_port, "POST", "/write?db=" + url_encode(database), lines);
}

Http_reply Influxd::query(const std::string& database, const std::string& statement) const {
  return http_request(http_port, "GET", "/query?db=" + url_encode(database) + "&q=" + url_encode(statement));
}

std::string Influxd::log() const { return read_file(dir_.file("influxd.log")); }

}  // namespace test_support
