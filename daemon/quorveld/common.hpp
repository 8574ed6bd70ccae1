#pragma once
// What the parts of the unikernel daemon share: its log source, the guard
// that releases the global lock on every path, the writers of replies and
// the exchange of one message on an outgoing channel.
// Loop thread only.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "logs.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt.hpp"

namespace quorveld::detail {

inline const logs::Source& log_source() {
  static const logs::Source source("quorveld");
  return source;
}

// Holds a locked mutex and releases it once: at unlock() or when it goes
// away, whichever comes first.
class Held {
 public:
  // REQUIRES: the caller has just locked `mutex`.
  explicit Held(vmm_lwt::Async_mutex& mutex) : mutex_(&mutex) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { unlock(); }

  void unlock() {
    if (mutex_ != nullptr) mutex_->unlock();
    mutex_ = nullptr;
  }

 private:
  vmm_lwt::Async_mutex* mutex_;
};

// Writes one message with `header` as one chunk. A reply that cannot be
// encoded (an old listing of a unikernel with other than one CPU id) is
// answered with a Failure carrying the encoder's text instead.
asio::awaitable<vmm_lwt::Write_result> out_raw(vmm_lwt::Socket& socket, const vmm_commands::Header& header,
                                               vmm_commands::Payload payload);

// out_raw with the outcome ignored: the connection is closed anyway.
asio::awaitable<void> out(std::shared_ptr<vmm_lwt::Socket> socket, vmm_commands::Header header,
                          vmm_commands::Payload payload);

// How long the console or statistics daemon may take for one exchange,
// as long as a host command may run: the exchanges happen under the global
// lock, which a stopped peer would otherwise hold for good.
inline constexpr std::chrono::seconds channel_patience{10};

// Sends one message on a channel and reads its reply, which must carry the
// same sequence number and be a success. `peer` and `context` name the
// exchange in logs and errors.
asio::awaitable<Result<void>> write_reply(std::string peer, vmm_lwt::Socket& socket, std::string context,
                                          vmm_commands::Wire wire);

// write_reply within channel_patience. When the time is up the connection
// is closed, which ends the pending write or read, and the result is
// "<program> did not answer within 10 s", also logged.
// REQUIRES: `socket` stays open, apart from this closing it, until this
// completes.
asio::awaitable<Result<void>> write_reply_in_time(std::string peer, std::string program, vmm_lwt::Socket& socket,
                                                  std::string context, vmm_commands::Wire wire);

// Discards the reply of a creation that the daemon made itself.
asio::awaitable<void> stub_data_out(vmm_commands::Payload reply);

// Starts `task` on its own; an exception escaping it is a bug and ends the
// daemon through the loop.
inline void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

}  // namespace quorveld::detail
