#pragma once
// The command logic's test fixture: private temporary and database
// directories, log capture, and running records backed by real processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/solo5_config.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"
#include "vmm_core.hpp"
#include "vmm_lwt/process.hpp"
#include "vmm_unix.hpp"
#include "vmm_unix/state_file.hpp"
#include "vmm_vmmd.hpp"

namespace vmmd_test {

namespace fs = std::filesystem;
using vmm_core::Name;
using vmm_core::Policy;
using vmm_core::Unikernel_config;
using vmm_vmmd::Vmmd_state;

inline Name name_of(const std::string& text) {
  auto name = Name::of_string(text);
  if (!name) throw std::invalid_argument(text + ": " + name.error());
  return *name;
}
inline vmm_core::Path path_of(const std::string& text) { return *vmm_core::Path::of_string(text); }

inline Policy policy(std::int64_t unikernels, std::int64_t memory, std::optional<std::int64_t> block = std::nullopt,
                     vmm_core::Int_set cpuids = {0, 1}, vmm_core::String_set bridges = {"service"}) {
  return Policy{unikernels, std::move(cpuids), memory, block, std::move(bridges)};
}

using test_support::solo5_config;

// Runs `task` on `io` until it completes; nothing when it has not
// completed within a generous time, as when it waits for what never comes
// (a pending timer or channel keeps the loop from running dry).
template <typename T>
std::optional<T> run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> value;
  asio::co_spawn(io, std::move(task), [&value](std::exception_ptr failure, T result) {
    if (failure) std::rethrow_exception(failure);
    value.emplace(std::move(result));
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!value && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  return value;
}

struct Log_line {
  logs::Level level;
  std::string text;
};

class VmmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tmpdir_ = vmm_core::tmpdir();
    old_dbdir_ = vmm_unix::dbdir();
    vmm_core::set_tmpdir(tmp_.str());
    vmm_unix::set_dbdir(db_.str());
    fs::create_directory(tmp_.file("fifo"));
    fs::create_directory(db_.file("block"));
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      log_.push_back({level, std::string(text)});
    });
  }
  void TearDown() override {
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    logs::set_reporter({});
    logs::set_level(logs::Level::Warning);
    vmm_core::set_tmpdir(old_tmpdir_);
    vmm_unix::set_dbdir(old_dbdir_);
  }

  bool logged(logs::Level level, const std::string& text) const {
    for (const auto& line : log_)
      if (line.level == level && line.text == text) return true;
    return false;
  }

  // A process that waits for a signal, held as a started tender is.
  pid_t sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    vmm_lwt::hold(pid);
    return pid;
  }

  // Records `config` as running under `name`, backed by a sleeping process.
  Vmmd_state running(const Vmmd_state& state, const std::string& name, const Unikernel_config& config) {
    vmm_core::Unikernel unikernel;
    unikernel.config = config;
    unikernel.pid = sleeper();
    for (const auto& net : config.bridges) unikernel.taps.push_back({"tap-" + net.name, name_of(name).mac(net.name)});
    Vmmd_state next = state;
    auto resources = vmm_resources::insert_unikernel(state.resources, name_of(name), unikernel);
    EXPECT_TRUE(resources.has_value()) << resources.error();
    next.resources = *resources;
    return next;
  }

  // Whether a signal ended the process (reaped here).
  bool ended_by(pid_t pid, int signal) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    std::erase(children_, pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
  }

  bool alive(pid_t pid) const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // The state file's tries; empty ones without a file.
  std::pair<vmm_asn::Unikernels, vmm_asn::Policies> state_file() const {
    const auto contents = vmm_unix::restore();
    if (!contents || !*contents) return {vmm_asn::Unikernels::empty(), vmm_asn::Policies::empty()};
    return *vmm_asn::state_of_str(**contents);
  }
  bool state_file_exists() const { return fs::exists(db_.file("state")); }

  // The reply of an outcome that ends the exchange; throws for any other
  // step.
  static vmm_commands::Success reply(const Result<vmm_vmmd::Outcome>& outcome) {
    return std::get<vmm_vmmd::End>(outcome->second).reply;
  }

  test_support::Temp_dir tmp_;
  test_support::Temp_dir db_;
  std::vector<Log_line> log_;
  std::vector<pid_t> children_;
  std::string old_tmpdir_;
  std::string old_dbdir_;
};

}  // namespace vmmd_test
