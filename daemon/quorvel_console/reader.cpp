// Console fifo readers: opening a fifo, cutting its bytes into lines, and
// pushing each read's lines into the ring and to the subscribers.

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <expected>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel_console.hpp"
#include "quorvel_console/log.hpp"
#include "quorvel_console/messages.hpp"
#include "timestamp.hpp"
#include "vmm_unix/host.hpp"

namespace quorvel_console {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Returns one segment more than there are newlines, the last being the text after the final one.
// "a\nb" gives "a" and "b", "a\n" gives "a" and "", and empty input gives one empty segment, so
// more than one segment means that a newline was seen.
std::vector<std::string> split_at_newlines(std::string_view data) {
  std::vector<std::string> segments;
  for (;;) {
    const auto newline = data.find('\n');
    if (newline == std::string_view::npos) break;
    segments.emplace_back(data.substr(0, newline));
    data.remove_prefix(newline + 1);
  }
  segments.emplace_back(data);
  return segments;
}

// Reads of at most `max` bytes served from one buffer, so that a fifo
// written in small pieces costs one system call per buffer, not per read.
class Buffered_input {
 public:
  // Keeps only a reference, so the descriptor must outlive this object.
  explicit Buffered_input(asio::posix::stream_descriptor& fifo) : fifo_(fifo) {}

  // At least one byte, or none at end of file; valid until the next read.
  asio::awaitable<std::expected<std::string_view, asio::error_code>> read(std::size_t max) {
    // The fifo is read again only when the buffer is used up. If 700 bytes arrive and max is 512,
    // the first call returns 512 and the second the remaining 188 without a system call.
    if (begin_ == end_) {
      const auto [ec, n] = co_await fifo_.async_read_some(asio::buffer(buffer_), use_tuple);
      // End of file is reported as an empty view, which cannot be confused with data because a
      // successful read brings at least one byte.
      if (ec == asio::error::eof) co_return std::string_view();
      if (ec) co_return std::unexpected(ec);
      begin_ = 0;
      end_ = n;
    }
    const std::size_t n = std::min(max, end_ - begin_);
    const std::string_view bytes(buffer_.data() + begin_, n);
    begin_ += n;
    co_return bytes;
  }

 private:
  asio::posix::stream_descriptor& fifo_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// Separates the complete lines from the text still waiting for its newline. An empty vector would
// make back() undefined.
std::pair<std::vector<std::string>, std::string> get_slack(std::vector<std::string> segments) {
  std::string slack = std::move(segments.back());
  segments.pop_back();
  return {std::move(segments), std::move(slack)};
}

// Joins the unfinished line of earlier reads with the new bytes and splits the result. "ab\ncd"
// yields "ab" and leaves "cd"; a following "ef\n" then yields "cdef". In Drop mode, bytes without
// a newline are discarded and the mode stays.
std::vector<std::string> read_lines(Reader_state& state, std::string_view bytes) {
  using Mode = Reader_state::Mode;
  // Declared at function level because bytes may point into it until the end.
  std::string joined;
  if (!state.leftover.empty()) {
    joined = std::move(state.leftover) + std::string(bytes);
    bytes = joined;
  }
  // A moved-from string has an unspecified value, and the branches below rely on an empty one.
  state.leftover.clear();
  std::vector<std::string> lines;
  if (state.mode == Mode::Read) {
    std::vector<std::string> segments = split_at_newlines(bytes);
    if (segments.size() > 1) {
      std::tie(lines, state.leftover) = get_slack(std::move(segments));
    } else if (bytes.size() >= read_size) {
      // Counts the joined bytes: a leftover of 300 and a read of 512 without a newline make 812,
      // of which the first 512 are kept with the mark and the other 300 are thrown away. A newline
      // in the joined bytes avoids the cut, even if the line is longer than 512.
      lines.push_back(std::string(bytes.substr(0, read_size)) + std::string(truncated_mark));
      state.mode = Mode::Drop;
    } else {
      state.leftover = std::move(segments.front());
    }
  } else if (const auto newline = bytes.find('\n'); newline != std::string_view::npos) {
    // The bytes before the newline are the rest of the cut line.
    std::tie(lines, state.leftover) = get_slack(split_at_newlines(bytes.substr(newline)));
    state.mode = Mode::Read;
  }
  // Removes blank console lines and also the empty segment made when Drop ends. There
  // "xyz\nab\ncd" is split from its first newline on into "", "ab" and "cd", so "ab" is the only
  // line and "cd" is left over.
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
  return lines;
}

std::optional<int> open_fifo(const vmm_core::Name& name) {
  const std::string path = name.fifo_file();
  logs::debug(log_source(), "opening {} for reading", path);
  try {
    // Without O_NONBLOCK the open would wait for a writer and hold up the daemon's only thread.
    return vmm_unix::openfile(path, O_RDONLY | O_NONBLOCK, 0);
  } catch (const std::system_error& e) {
    logs::err(log_source(), "{} error in {}: {}", path, "open", vmm_unix::pp_unix_err(e.code().value()));
  } catch (const std::exception& e) {
    logs::err(log_source(), "{} error while reading {}", path, e.what());
  }
  return std::nullopt;
}

asio::awaitable<void> Console_daemon::read_console(vmm_core::Name name, std::shared_ptr<Ring> ring,
                                                   asio::posix::stream_descriptor& fifo) {
  const std::string name_text = name.to_string();
  // A fifo that no writer has opened yet reads as end of file.
  if (const auto [ec] = co_await fifo.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple); ec) {
    logs::err(log_source(), "{} error in {}: {}", name_text, "poll", ec.message());
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  Buffered_input input(fifo);
  Reader_state state;
  for (;;) {
    // The view points into the input's buffer and is valid until the next read; read_lines copies
    // what it keeps.
    const auto bytes = co_await input.read(read_size);
    if (!bytes) {
      logs::err(log_source(), "{} error in {}: {}", name_text, "read", bytes.error().message());
      co_return;
    }
    if (bytes->empty()) {
      logs::debug(log_source(), "{} end of file while reading", name_text);
      co_return;
    }
    std::vector<std::string> lines = read_lines(state, *bytes);
    logs::debug(log_source(), "read {} lines {} slack", lines.size(), state.leftover.size());
    if (!lines.empty()) {
      // The lines completed by one read share one timestamp.
      const Timestamp now = timestamp_now();
      std::vector<Ring::Entry> entries;
      entries.reserve(lines.size());
      for (std::string& line : lines) entries.emplace_back(now, std::move(line));
      // Encoding comes first because writing to the ring moves the entries away. Nothing suspends
      // between choosing the subscribers and filling the ring, so a client that subscribes later
      // finds these lines in its history and does not get them pushed as well.
      std::vector<Push> pushes = pushes_of(name, entries);
      for (Ring::Entry& entry : entries) ring->write(std::move(entry));
      // The next read waits until these sends are finished, which keeps each subscriber's lines in
      // order but also lets a slow subscriber hold back the reader.
      if (!pushes.empty()) co_await push_lines(name.path(), *name.name(), std::move(pushes));
    }
    // A console that writes without pause must not starve the other tasks.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

std::vector<Console_subscriber> Console_daemon::subscribers_of(const vmm_core::Path& path,
                                                               const vmm_core::Label& label) const {
  // Looked up in place: every read of a fifo asks, and the value holds all
  // the path's consoles.
  const Path_consoles* consoles = registry_.lookup(vmm_core::Name::make_of_path(path));
  if (consoles == nullptr) return {};
  const auto console = consoles->consoles.find(label);
  if (console == consoles->consoles.end()) return {};
  // Returned as a copy, since the registry can change while the lines are being sent; the shared
  // pointers keep the connections alive meanwhile.
  return console->second.subscribers;
}

std::vector<Console_daemon::Push> Console_daemon::pushes_of(const vmm_core::Name& name,
                                                           const std::vector<Ring::Entry>& lines) const {
  // The lines of one read leave in one send per subscriber, encoded once per
  // protocol version.
  std::vector<Push> pushes;
  for (Console_subscriber& subscriber : subscribers_of(name.path(), *name.name())) {
    std::shared_ptr<const std::string> messages;
    // Three subscribers with versions A, B and A cost two encodings, as the third shares the
    // string made for the first.
    for (const Push& push : pushes)
      if (push.subscriber.version == subscriber.version) messages = push.messages;
    if (!messages) {
      auto encoded = std::make_shared<std::string>();
      for (const Ring::Entry& line : lines) append_console_line(*encoded, subscriber.version, name, line);
      messages = std::move(encoded);
    }
    pushes.push_back(Push{std::move(subscriber), std::move(messages)});
  }
  return pushes;
}

asio::awaitable<void> Console_daemon::push_lines(vmm_core::Path path, vmm_core::Label label,
                                                 std::vector<Push> pushes) {
  // A lone subscriber is served directly, without the cost of a task.
  if (pushes.size() == 1) {
    co_await push_to(path, label, pushes.front());
    co_return;
  }
  std::vector<vmm_lwt::Task> tasks;
  tasks.reserve(pushes.size());
  // All sends are started before the first is waited for, so one slow subscriber does not delay
  // the start of the others.
  for (Push& push : pushes) tasks.push_back(vmm_lwt::Task::spawn(executor_, push_to(path, label, std::move(push))));
  for (const vmm_lwt::Task& task : tasks) co_await task.wait();
}

// A failed write affects only this subscriber: its connection is closed and its entry removed,
// while the reader and the other sends go on.
asio::awaitable<void> Console_daemon::push_to(vmm_core::Path path, vmm_core::Label label, Push push) {
  const std::shared_ptr<Connection> connection = push.subscriber.connection;
  if (co_await connection->write_raw(*push.messages)) co_return;
  connection->close();
  unsubscribe(path, label, *connection);
}

}  // namespace quorvel_console
