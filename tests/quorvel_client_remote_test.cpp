// The client's side of a remote run: connecting to the TLS endpoint.

#include "remote.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/listeners.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vmm_commands.hpp"

namespace {

using namespace quorvel_client;
using test_support::run_task;

extern "C" char** environ;

TEST(QuorvelClientRemote, SilentEndpointEndsTheRunAsAFailedConnection) {
  test_support::Temp_dir tmp;
  const test_support::Credential root = test_support::mint_ca("root");
  const test_support::Credential leaf = test_support::mint(
      {.common_name = "web", .command = vmm_commands::Command{vmm_commands::Unikernel_cmd{vmm_commands::Unikernel_info{}}}},
      &root);
  const std::string server_ca = tmp.file("server-ca.pem");
  test_support::write_pem(server_ca, {root.certificate});

  // It takes connections (the kernel completes them) and never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Remote remote{.host = "127.0.0.1", .port = silent.local_endpoint().port()};
  const auto outcome = run_task(io, connect_remote(remote, Own_chain{leaf.certificate, {}, &leaf.key}, server_ca,
                                                   std::chrono::milliseconds(200)));
  ASSERT_TRUE(std::holds_alternative<Exit_status>(outcome));
  EXPECT_EQ(std::get<Exit_status>(outcome), Exit_status::Connect_failed);
}

// The signals each thread of `pid` holds back, by thread id.
std::map<pid_t, std::uint64_t> held_signals(pid_t pid) {
  std::map<pid_t, std::uint64_t> held;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigBlk:"))
        held[std::stoi(task.path().filename().string())] = std::stoull(line.substr(7), nullptr, 16);
  }
  return held;
}

// A remote run resolves the endpoint's name on a thread that Asio starts.
// Were that thread to take SIGINT, SIGTERM or SIGHUP, one coming while the
// main thread holds them back to register a temporary would end the run at
// once and leave the temporary: only the main thread takes them.
TEST(QuorvelClientRemote, OnlyTheMainThreadTakesInterruptions) {
  test_support::Temp_dir tmp;
  const test_support::Credential root = test_support::mint_ca("root");
  test_support::write_pem(tmp.file("ca.pem"), {root.certificate});
  test_support::write_pem(tmp.file("ca.key"), root.key);

  // It takes the connection (the kernel completes it) and never answers,
  // so the run waits in its handshake.
  test_support::Listener listener = test_support::Listener::tcp_loopback();
  const std::string destination = "127.0.0.1:" + std::to_string(listener.port());
  const std::vector<std::string> args{
      QUORVEL_CLIENT, "dump-block", "-d", destination, "--ca", tmp.file("ca.pem"), "--ca-key", tmp.file("ca.key"),
      "--server-ca", tmp.file("ca.pem"), ":disk"};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, tmp.str().c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t client = 0;
  ASSERT_EQ(::posix_spawn(&client, QUORVEL_CLIENT, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Connected: the name was resolved, so the resolver's thread runs.
  // Generous: the client may start slowly on a busy machine.
  const int connection = listener.accept(std::chrono::minutes(1));
  EXPECT_GE(connection, 0);

  std::uint64_t interrupting = 0;
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) interrupting |= std::uint64_t{1} << (signal - 1);
  const std::map<pid_t, std::uint64_t> held = held_signals(client);
  EXPECT_GE(held.size(), 2U);
  for (const auto& [thread, signals] : held) {
    if (thread == client)
      EXPECT_EQ(signals & interrupting, 0U) << std::hex << signals;
    else
      EXPECT_EQ(signals & interrupting, interrupting) << "thread " << thread << " holds " << std::hex << signals;
  }

  // And the run still ends by the signal.
  ::kill(client, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ::close(connection);
}

}  // namespace
