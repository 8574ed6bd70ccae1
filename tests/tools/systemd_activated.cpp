// The program that systemd-socket-activate starts in the socket activation
// tests: `systemd_activated RESULT_FILE` writes what systemd_socket gave
// ("listening" or the error text) to RESULT_FILE and, when it got a socket,
// answers one connection on it with the chunk "activated". Never installed.

#include <fstream>

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "support/run_task.hpp"
#include "vmm_lwt/chunk.hpp"
#include "vmm_lwt/socket.hpp"

namespace {

asio::awaitable<void> answer(vmm_lwt::Acceptor& acceptor) {
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_await vmm_lwt::write_chunk(accepted, "activated");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io;
  auto acceptor = vmm_lwt::systemd_socket(io.get_executor());
  std::ofstream(argv[1]) << (acceptor ? "listening" : acceptor.error());
  if (acceptor) test_support::run_task(io, answer(*acceptor));
  return 0;
}
