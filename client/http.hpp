#pragma once
// The client's HTTP(S) requests, through libcurl: one easy handle per run,
// so that its requests share name resolution and connections. HTTPS peers
// are verified against the host's trust anchors.

#include <chrono>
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

// 300 to 305 and 307: the answers whose Location a client goes to.
bool is_redirection(long status);

// The status line and the headers, "; "-separated.
std::string pp_http_reply(const Http_reply& reply);

// A repository that stops answering fails the request instead of holding
// the run.
struct Http_limits {
  std::chrono::seconds connect{30};      // to be connected, TLS included
  std::chrono::seconds no_progress{60};  // without receiving a byte
};

class Http_connector {
 public:
  [[nodiscard]] static Result<Http_connector> create(Http_limits limits = {});

  // One GET of `url`, following at most `max_redirects` redirections (0:
  // none; statuses 300 to 305 and 307 with a Location), which from an HTTPS
  // URL lead only to HTTPS URLs. The body of a redirection is never read.
  // With a `body_limit` the body is kept, growing as it arrives, and a larger
  // one fails the request; without one the answer ends with its headers.
  // Errors: libcurl's text for the failure, or which limit ran out for
  // which URL.
  [[nodiscard]] Result<Http_reply> get(const std::string& url, long max_redirects,
                                       std::optional<std::size_t> body_limit);

 private:
  struct Cleanup {
    void operator()(void* handle) const;
  };
  Http_connector(void* handle, Http_limits limits) : handle_(handle), limits_(limits) {}

  // One request, which follows no redirection.
  [[nodiscard]] Result<Http_reply> get_one(const std::string& url, std::optional<std::size_t> body_limit);

  std::unique_ptr<void, Cleanup> handle_;
  Http_limits limits_;
};

}  // namespace quorvel_client
