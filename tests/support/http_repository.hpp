#pragma once
// An image repository stand-in for tests: a small HTTP/1.1 server on
// 127.0.0.1, on a thread of its own, that answers each request target (path
// and query) as scripted and 404 otherwise, one request per connection;
// over TLS when given a certificate and key.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/listeners.hpp"

namespace test_support {

// A "Content-Length" among the headers replaces the body's own.
struct Http_answer {
  // What a repository that hangs does; each lasts until the client goes
  // away.
  enum class Then {
    Close,     // closes the connection after the body
    Stall,     // sends nothing at all
    Stop,      // sends the head and the body, then nothing
    Endless,   // sends the head and the body, then more bytes without end
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Then then = Then::Close;
};

// A redirection of `status` to `location`.
Http_answer redirect(int status, std::string location);

// PEM files of the server's certificate chain and key.
struct Tls_files {
  std::string certificate;
  std::string key;
};

class Http_repository {
 public:
  explicit Http_repository(const std::optional<Tls_files>& tls = std::nullopt);
  Http_repository(const Http_repository&) = delete;
  Http_repository& operator=(const Http_repository&) = delete;
  ~Http_repository();

  // "http://127.0.0.1:PORT", or https
  std::string url() const;

  void answer(const std::string& target, Http_answer answer);
  // Runs `hook` on the server's thread when `target` is requested, before
  // answering it.
  void on_request(const std::string& target, std::function<void()> hook);
  // The targets requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void serve_connection(int fd);
  // `send` gives false once the client has gone.
  void serve_request(const std::function<long(char*, int)>& receive, const std::function<bool(std::string_view)>& send);

  Listener listener_ = Listener::tcp_loopback();
  int stop_[2] = {-1, -1};
  std::shared_ptr<void> tls_;  // the SSL_CTX, when serving over TLS
  mutable std::mutex mutex_;
  std::map<std::string, Http_answer> answers_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace test_support
