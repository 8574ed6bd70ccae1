#pragma once
// A real InfluxDB server (Debian's influxd) for tests: started on the
// loopback with its own configuration and data directories, spoken to over
// HTTP. Run it inside a private network namespace, where its fixed ports are
// free.

#include <memory>
#include <string>

#include "support/daemons.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

inline const std::string influxd_program = "/usr/bin/influxd";

struct Http_reply {
  int status = 0;  // 0 when no reply arrived
  std::string body;
};

// An HTTP/1.0 request to 127.0.0.1:`port`.
Http_reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "");

// `text` with everything but unreserved characters percent-encoded.
std::string url_encode(const std::string& text);

class Influxd {
 public:
  static constexpr std::uint16_t http_port = 8086;

  // Starts influxd; ready() tells whether it answers.
  Influxd();

  // Whether it answers /ping within the patience.
  [[nodiscard]] bool ready() const;
  Http_reply create_database(const std::string& database) const;
  // POST /write: 204 when every line was accepted.
  Http_reply write(const std::string& database, const std::string& lines) const;
  // GET /query: the results as JSON.
  Http_reply query(const std::string& database, const std::string& statement) const;
  std::string log() const;

 private:
  Temp_dir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
