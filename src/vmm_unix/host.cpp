#include "vmm_unix/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "vmm_stubs.hpp"
#include "vmm_unix/log.hpp"

extern char** environ;

namespace vmm_unix {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// What posix_spawnp searches: PATH, or the system's default when unset.
std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  std::string path(confstr(_CS_PATH, nullptr, 0), '\0');
  confstr(_CS_PATH, path.data(), path.size());
  path.pop_back();
  return path;
}

bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// As execvp searches: an empty entry is the current directory.
[[nodiscard]] Result<void> must_exist(const std::string& program) {
  const std::string path = search_path();
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (executable_file(fmt::format("{}/{}", dir.empty() ? "." : dir, program))) return {};
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return error(fmt::format("{}: no such command in {}", program, path));
}

Host_os detect_host_os() {
  auto name = run_out_string({"uname", "-s"});
  if (!name) throw std::runtime_error(name.error());
  return host_os_of_string(*name);
}

// Releases posix_spawn's attribute objects on every path.
struct Spawn_setup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  Spawn_setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  Spawn_setup(const Spawn_setup&) = delete;
  Spawn_setup& operator=(const Spawn_setup&) = delete;
  ~Spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Host_os host_os_of_string(std::string_view text) {
  if (text == "FreeBSD") return Host_os::FreeBSD;
  if (text == "Linux") return Host_os::Linux;
  throw std::invalid_argument(fmt::format("OS {} not supported", text));
}

Host_os host_os() {
  static const Host_os os = detect_host_os();
  return os;
}

std::vector<std::string> host_commands(Host_os os) {
  switch (os) {
    case Host_os::FreeBSD: return {"ifconfig", "cpuset"};
    case Host_os::Linux: return {"ip", "taskset"};
  }
  throw std::logic_error("unknown Host_os");
}

Result<void> check_commands() {
  TRY(must_exist("uname"));
  for (const auto& program : host_commands(host_os())) TRY(must_exist(program));
  return {};
}

std::string pp_unix_err(int code) { return std::generic_category().message(code); }

int openfile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "open");
  }
}

Result<int> fd_for_file(int flags, const std::string& path) {
  try {
    return openfile(path, flags | O_CLOEXEC, 0644);
  } catch (const std::system_error& e) {
    return error(fmt::format("{}: {}", path, pp_unix_err(e.code().value())));
  }
}

pid_t create_process(const std::string& program, const std::vector<std::string>& argv, int fd) {
  Spawn_setup setup;
  for (const int target : {0, 1, 2}) posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
  // The daemons ignore SIGPIPE, and an ignored signal stays ignored across
  // exec: the unikernel gets the usual dispositions and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  do {
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), environ);
  } while (rc == EINTR);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "create_process");
  return pid;
}

void close(int fd) {
  // Linux and FreeBSD release the descriptor even when close is interrupted;
  // closing again could only hit a descriptor opened since, so EINTR is done.
  if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "close");
}

void close_no_err(int fd) { ::close(fd); }

Cmd find_bridges_cmd(Host_os os) {
  switch (os) {
    case Host_os::FreeBSD: return {"ifconfig", "-g", "bridge"};
    case Host_os::Linux: return {"ip", "-o", "link", "show", "type", "bridge"};
  }
  throw std::logic_error("unknown Host_os");
}

std::vector<std::string> parse_bridges(Host_os os, const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    if (os == Host_os::FreeBSD) {
      names.emplace_back(trim(line));
      continue;
    }
    // "<index>: <name>: <flags> ..."
    const auto first = line.find(':');
    if (first == std::string::npos) {
      logs::err(log_source(), "couldn't find bridge name in {}", line);
      continue;
    }
    const std::string_view rest = std::string_view(line).substr(first + 1);
    names.emplace_back(trim(rest.substr(0, rest.find(':'))));
  }
  return names;
}

Result<std::vector<std::string>> find_bridges() {
  const Host_os os = host_os();
  const auto lines = TRY(run_out_lines(find_bridges_cmd(os)));
  return parse_bridges(os, lines);
}

Result<vmm_core::Policy> root_policy() {
  vmm_core::Policy policy;
  try {
    const int cpus = vmm_stubs::vmm_cpu_count();
    policy.block = vmm_stubs::vmm_disk_space(fmt::format("{}/block", dbdir()));
    policy.memory = vmm_stubs::vmm_memory();
    for (int id = cpus - 1; id >= 0; --id) policy.cpuids.insert(id);
  } catch (const std::system_error& e) {
    return error(fmt::format("root policy failed: {}", pp_unix_err(e.code().value())));
  }
  const auto bridges = TRY(find_bridges());
  policy.unikernels = (std::int64_t{1} << 62) - 1;
  policy.bridges.insert(bridges.begin(), bridges.end());
  return policy;
}

}  // namespace vmm_unix
