#pragma once
// The client's HTTP(S) requests, through libcurl: one easy handle per run,
// so that its requests share name resolution and connections. HTTPS peers
// are verified against the host's trust anchors.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace quorvel_client {

// The last response of a request: its status, status line and headers, and
// the body when it was asked for.
struct Http_reply {
  long status = 0;
  std::string status_line;  // e.g. "HTTP/1.1 302 Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// The status line and the headers, "; "-separated.
std::string pp_http_reply(const Http_reply& reply);

class Http_connector {
 public:
  [[nodiscard]] static Result<Http_connector> create();

  // One GET of `url`, following at most `max_redirects` redirections (0:
  // none), which from an HTTPS URL lead only to HTTPS URLs. With a `body_limit` the body is kept, growing as it arrives, and
  // a larger one fails the request; without one the body is dropped.
  // Errors: libcurl's text for the failure.
  [[nodiscard]] Result<Http_reply> get(const std::string& url, long max_redirects,
                                       std::optional<std::size_t> body_limit);

 private:
  struct Cleanup {
    void operator()(void* handle) const;
  };
  explicit Http_connector(void* handle) : handle_(handle) {}

  std::unique_ptr<void, Cleanup> handle_;
};

}  // namespace quorvel_client
