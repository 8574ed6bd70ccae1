/*
 * Serves scripted HTTP answers from one background thread, one connection at a time. The thread
 * polls the listening socket together with a pipe, and the destructor closes the pipe's write end
 * to end the loop. Plain and TLS connections differ in a pair of receive and send callbacks, and
 * share the code that parses the request and replies. The test's thread and the server's thread
 * share the answers, hooks and recorded requests under one mutex.
 */
#include "support/http_repository.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace test_support {
namespace {

// Reads errno, so the call being tested must be the last one that could change it.
void check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// The status line's reason phrase; the client looks only at the number.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// The deleter carries the real type, which lets the class hold the context as a void pointer
// without naming OpenSSL's types.
std::shared_ptr<void> server_context(const Tls_files& files) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot serve TLS with " + files.certificate);
  }
  return std::shared_ptr<void>(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
}

}  // namespace

// Leaves `then` at its default, so the connection closes after the empty body.
Http_answer redirect(int status, std::string location) { return {status, {{"Location", std::move(location)}}, ""}; }

Http_repository::Http_repository(const std::optional<Tls_files>& tls) {
  if (tls) {
    tls_ = server_context(*tls);
    // OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a client
    // that goes away must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }
  check(::pipe2(stop_, O_CLOEXEC) == 0, "pipe2");
  // Started last: serve() reads tls_ and stop_ without the lock, so both must be set before it
  // runs.
  thread_ = std::thread([this] { serve(); });
}

Http_repository::~Http_repository() {
  ::close(stop_[1]);
  // Waits for a connection still being served, so with Stall, Stop or Endless the client must have
  // gone before this object is destroyed. The read end is closed after the join because the thread
  // polls it until then.
  thread_.join();
  ::close(stop_[0]);
}

std::string Http_repository::url() const {
  return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(listener_.port());
}

// May be called while the server runs; a second answer for the same target replaces the first.
void Http_repository::answer(const std::string& target, Http_answer answer) {
  const std::lock_guard lock(mutex_);
  answers_[target] = std::move(answer);
}

void Http_repository::on_request(const std::string& target, std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  hooks_[target] = std::move(hook);
}

std::vector<std::string> Http_repository::requests() const {
  const std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can look through it while the server records more.
  return requests_;
}

void Http_repository::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Closing the write end shows up here as POLLHUP, which poll reports without being asked for
    // it.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void Http_repository::serve_connection(int fd) {
  if (!tls_) {
    serve_request([fd](char* buffer, int size) { return static_cast<long>(::recv(fd, buffer, size, 0)); },
                  [fd](std::string_view bytes) {
                    while (!bytes.empty()) {
                      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                      if (n <= 0) return false;  // the client went away
                      bytes.remove_prefix(static_cast<std::size_t>(n));
                    }
                    return true;
                  });
    return;
  }
  SSL* const ssl = SSL_new(static_cast<SSL_CTX*>(tls_.get()));
  // SSL_free leaves a descriptor set this way open, so serve() closes it in both the plain and the
  // TLS case.
  SSL_set_fd(ssl, fd);
  // A client that refuses the certificate ends the handshake.
  if (SSL_accept(ssl) == 1) {
    serve_request([ssl](char* buffer, int size) { return static_cast<long>(SSL_read(ssl, buffer, size)); },
                  [ssl](std::string_view bytes) {
                    while (!bytes.empty()) {
                      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
                      if (n <= 0) return false;
                      bytes.remove_prefix(static_cast<std::size_t>(n));
                    }
                    return true;
                  });
    // Sends the TLS closing alert, by which the client can tell a finished reply from one cut
    // short.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

void Http_repository::serve_request(const std::function<long(char*, int)>& receive,
                                    const std::function<bool(std::string_view)>& send) {
  std::string head;
  char buffer[4096];
  // The blank line may arrive split between two reads, so the search covers everything received,
  // not just the newest piece.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const long n = receive(buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET TARGET HTTP/1.1"
  const auto first = head.find(' ');
  const auto second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  const std::string target = head.substr(first + 1, second - first - 1);

  // The hook and the answer are copied under the lock and used after its release. A hook can
  // therefore call answer() or requests() on this object without deadlock. An answer it sets for
  // its own target takes effect from the next request, as this one's is already copied.
  std::function<void()> hook;
  Http_answer answer{404, {}, ""};
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(target);
    if (const auto found = hooks_.find(target); found != hooks_.end()) hook = found->second;
    if (const auto found = answers_.find(target); found != answers_.end()) answer = found->second;
  }
  if (hook) hook();
  // Until the client goes away.
  const auto wait_for_the_client_to_leave = [&receive, &buffer] {
    while (receive(buffer, sizeof buffer) > 0) {
    }
  };
  if (answer.then == Http_answer::Then::Stall) {
    wait_for_the_client_to_leave();
    return;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) + "\r\n";
  bool sized = false;
  for (const auto& [name, value] : answer.headers) {
    reply += name + ": " + value + "\r\n";
    // The comparison is case-sensitive. A scripted length of 100 with a 10-byte body leaves the
    // client expecting 90 more bytes, which Stop then withholds.
    sized = sized || name == "Content-Length";
  }
  if (!sized) reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.then == Http_answer::Then::Close) reply += "Connection: close\r\n";
  reply += "\r\n";
  send(reply);
  send(answer.body);
  if (answer.then == Http_answer::Then::Stop) wait_for_the_client_to_leave();
  // Sends blocks of 4096 bytes until `send` reports that the client has gone.
  if (answer.then == Http_answer::Then::Endless)
    while (send(std::string(4096, 'x'))) {
    }
}

}  // namespace test_support
