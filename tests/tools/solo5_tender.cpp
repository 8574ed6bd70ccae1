// A stand-in for the Solo5 tenders solo5-hvt and solo5-spt, for hosts
// without Solo5. It takes the tender's command line, checks the devices the
// way a tender does, writes console lines to standard output and then does
// what the unikernel's arguments ask:
//   lines=N  print "line 1" to "line N"
//   exit=C   exit with code C
//   run      wait for a signal (SIGTERM ends it)
//   hold-term ignore SIGTERM from then on, as a unikernel slow to stop,
//            and print "ignoring SIGTERM"
//   --name=X print "name X"
//   no-name  take --name=X as an argument it does not understand, as
//            unikernels built without it do
// and exits 0 after the last argument. Any other argument makes it exit with
// 64, as a unikernel does with an argument it does not understand.
//
// `--version` writes "<program> tender, version <release>" and
// "ABI version <n>" to standard error; n is QUORVEL_TEST_TENDER_ABI, else 2.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vmm_unix/solo5.hpp"

namespace {

std::string program;

void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail(int code, const std::string& why) {
  say(2, program + ": " + why);
  std::exit(code);
}

std::optional<long> number(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t abi_version() {
  const char* text = std::getenv("QUORVEL_TEST_TENDER_ABI");
  const auto v = number(text != nullptr ? text : "2");
  return v ? static_cast<std::uint32_t>(*v) : 2;
}

// "--net:NAME=VALUE" and the like: NAME and VALUE after `prefix`.
bool device_option(std::string_view arg, std::string_view prefix,
                   std::map<std::string, std::string>& into) {
  if (!arg.starts_with(prefix)) return false;
  arg.remove_prefix(prefix.size());
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) fail(1, "malformed option " + std::string(prefix));
  if (!into.emplace(arg.substr(0, eq), arg.substr(eq + 1)).second)
    fail(1, "device " + std::string(arg.substr(0, eq)) + " given twice");
  return true;
}

template <typename Entry>
std::set<std::string> manifest_names(const std::vector<vmm_unix::Manifest_entry>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries)
    if (const auto* e = std::get_if<Entry>(&entry)) names.insert(e->name);
  return names;
}

std::set<std::string> keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> names;
  for (const auto& [name, value] : m) names.insert(name);
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view invoked = argc > 0 ? argv[0] : "solo5-tender";
  program = std::string(invoked.substr(invoked.rfind('/') + 1));
  std::vector<std::string_view> args(argv + 1, argv + argc);

  if (args.size() == 1 && args[0] == "--version") {
    say(2, program + " tender, version v0.0.0-stand-in");
    say(2, "ABI version " + std::to_string(abi_version()));
    return 0;
  }

  std::string memory = "512";
  std::map<std::string, std::string> nets, macs, blocks, sector_sizes;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.starts_with("--mem=")) {
      memory = arg.substr(6);
      continue;
    }
    if (device_option(arg, "--net:", nets) || device_option(arg, "--net-mac:", macs) ||
        device_option(arg, "--block:", blocks) ||
        device_option(arg, "--block-sector-size:", sector_sizes))
      continue;
    if (arg.starts_with("-")) fail(1, "unknown option " + std::string(arg));
    break;
  }
  if (i >= args.size()) fail(1, "missing KERNEL operand");
  const std::string image_path(args[i++]);

  std::ifstream in(image_path, std::ios::binary);
  if (!in) fail(1, image_path + ": cannot open");
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto abi = vmm_unix::solo5_abi(image);
  if (!abi) fail(1, image_path + ": " + abi.error());
  if (abi->version != abi_version())
    fail(1, image_path + ": ABI version " + std::to_string(abi->version) + " not supported");
  const auto manifest = vmm_unix::solo5_manifest(image);
  if (!manifest) fail(1, image_path + ": " + manifest.error());
  if (keys(nets) != manifest_names<vmm_unix::Net_entry>(*manifest))
    fail(1, "network devices " + joined(keys(nets)) + " do not match the manifest");
  if (keys(blocks) != manifest_names<vmm_unix::Block_entry>(*manifest))
    fail(1, "block devices " + joined(keys(blocks)) + " do not match the manifest");
  for (const auto& [name, mac] : macs)
    if (!nets.contains(name)) fail(1, "MAC for unknown network device " + name);
  for (const auto& [name, size] : sector_sizes)
    if (!blocks.contains(name)) fail(1, "sector size for unknown block device " + name);

  struct stat st {};
  for (const auto& [name, tap] : nets)
    if (::stat(("/sys/class/net/" + tap).c_str(), &st) != 0) fail(1, "tap " + tap + " does not exist");
  for (const auto& [name, file] : blocks) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(1, file + ": cannot open");
    ::close(fd);
  }

  say(1, "Solo5: stand-in " + program + ", memory " + memory + " MB");
  for (const auto& [name, tap] : nets) {
    const auto mac = macs.find(name);
    say(1, "Solo5: net " + name + " tap " + tap + " mac " + (mac == macs.end() ? "-" : mac->second));
  }
  for (const auto& [name, file] : blocks) say(1, "Solo5: block " + name + " file " + file);

  const bool knows_name = std::find(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), "no-name") == args.end();
  for (; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "no-name") continue;
    if (arg.starts_with("--name=") && knows_name) {
      say(1, "name " + std::string(arg.substr(7)));
    } else if (arg.starts_with("lines=") && number(arg.substr(6))) {
      for (long n = 1; n <= *number(arg.substr(6)); ++n) say(1, "line " + std::to_string(n));
    } else if (arg.starts_with("exit=") && number(arg.substr(5))) {
      return static_cast<int>(*number(arg.substr(5)));
    } else if (arg == "hold-term") {
      ::signal(SIGTERM, SIG_IGN);
      say(1, "ignoring SIGTERM");
    } else if (arg == "run") {
      for (;;) ::pause();
    } else {
      say(1, "unknown argument " + std::string(arg));
      return 64;
    }
  }
  return 0;
}
