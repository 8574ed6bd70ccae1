/*
 * Gives the programs their common settings: the host system, the version text, the directory
 * options with per-system defaults, and logging. run wraps manual::run and settles the host system
 * before define declares anything, because the directory defaults depend on it. The option
 * functions bind caller storage that the parser fills later; logging is therefore configured in a
 * step that setup_log registers to run between parsing and the action.
 */
#include "quorvel_cli.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "log_reporters.hpp"
#include "vmm_commands.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_unix.hpp"

namespace quorvel_cli {
namespace {

constexpr std::string_view directory_section = "DIRECTORY OPTIONS";
constexpr std::string_view logging_section = "LOGGING OPTIONS";

// A path as the directory settings hold it: without trailing slashes, so
// that the file names built below it are the same either way.
std::string checked_path(std::string_view text) {
  // An embedded NUL would cut the path short in system calls that take C strings. The loop below
  // stops at one character, so the root survives: "/run/quorvel//" becomes "/run/quorvel" and
  // "///" becomes "/".
  if (text.empty() || text.find('\0') != std::string_view::npos)
    throw std::invalid_argument(fmt::format("{:?}: invalid path", text));
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

void directory_option(manual::Command& command, std::string& dir, const std::string& name,
                      const std::string& doc, std::string default_dir) {
  // The assignment is what makes the default take effect; default_str only supplies the text shown
  // in the manual. The directory check runs on a value given on the command line, so the default
  // need not exist.
  dir = std::move(default_dir);
  command.app()
      .add_option(name, dir, doc)
      ->type_name("DIR")
      ->default_str(dir)
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
      ->group(std::string(directory_section));
}

bool use_color(Color color) {
  switch (color) {
    case Color::Always: return true;
    case Color::Never: return false;
    case Color::Auto: break;
  }
  // Auto ends up here: colour needs a terminal on standard output and a TERM that is set and is
  // not "dumb".
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

void add_log_options(manual::Command& command, Log_options& options) {
  const std::string group(logging_section);
  CLI::App& app = command.app();
  // The range check reads figures only, so a bare -v passes, while --verbose=99999999999 is
  // refused where int has 32 bits.
  manual::in_range(app.add_flag("-v,--verbose", options.verbose,
                                "Increase verbosity: info level once, debug level twice or more."),
                   std::numeric_limits<int>::min(), std::numeric_limits<int>::max())
      ->group(group);
  // The default string is for the manual and does not set options.verbosity. log_level can fall
  // back to the -v count only if that field starts as none of the level names.
  app.add_option("--verbosity", options.verbosity,
                 "Set the verbosity. LEVEL must be one of quiet, error, warning, info or debug. "
                 "Takes over -v.")
      ->type_name("LEVEL")
      ->default_str("warning")
      ->check(CLI::IsMember({"quiet", "error", "warning", "info", "debug"}).description(""))
      ->group(group);
  app.add_flag("-q,--quiet", options.quiet, "Be quiet. Takes over -v and --verbosity.")->group(group);
  const std::map<std::string, Color> colors{{"auto", Color::Auto}, {"always", Color::Always}, {"never", Color::Never}};
  app.add_option("--color", options.color, "Colorize the output. WHEN must be one of auto, always or never.")
      ->type_name("WHEN")
      ->default_str("auto")
      ->transform(CLI::CheckedTransformer(colors).description(""))
      ->group(group);
}

}  // namespace

// host_os_of_string compares against these names, so they must match the output of `uname -s`
// exactly.
std::string_view to_string(Host_os os) {
  switch (os) {
    case Host_os::FreeBSD: return "FreeBSD";
    case Host_os::Linux: return "Linux";
    case Host_os::Darwin: return "Darwin";
  }
  return "?";
}

Result<Host_os> host_os_of_string(std::string_view text) {
  for (Host_os os : {Host_os::FreeBSD, Host_os::Linux, Host_os::Darwin})
    if (text == to_string(os)) return os;
  return error(fmt::format("OS {} not supported", text));
}

// Both failures throw, which inside run ends the program with the internal error status. The
// comparison is exact, so the output must arrive without a newline.
Host_os detect_host_os() {
  const Result<std::string> uname = vmm_unix::run_out_string({"uname", "-s"});
  if (!uname) throw std::runtime_error(uname.error());
  const Result<Host_os> os = host_os_of_string(*uname);
  if (!os) throw std::invalid_argument(os.error());
  return *os;
}

Host_os host_os() {
  // uname runs once per process; if detection throws, the static stays unset and the next call
  // tries again.
  static const Host_os os = detect_host_os();
  return os;
}

const std::string& version() {
  static const std::string text = fmt::format("version {} protocol version {}", QUORVEL_RELEASE,
                                              vmm_commands::pp_version(vmm_commands::current_version));
  return text;
}

std::string default_tmpdir(Host_os os) { return os == Host_os::Linux ? "/run/quorvel" : "/var/run/quorvel"; }

std::string default_dbdir(Host_os os) { return os == Host_os::Linux ? "/var/lib/quorvel" : "/var/db/quorvel"; }

void tmpdir(manual::Command& command, std::string& dir) {
  directory_option(command, dir, "--tmpdir", "Quorvel temporary directory", default_tmpdir(host_os()));
}

void dbdir(manual::Command& command, std::string& dir) {
  directory_option(command, dir, "--dbdir", "Quorvel database directory", default_dbdir(host_os()));
}

void set_tmpdir(std::string_view path) { vmm_core::set_tmpdir(checked_path(path)); }

void set_dbdir(std::string_view path) { vmm_unix::set_dbdir(checked_path(path)); }

// Quiet comes first, then a named verbosity, then the -v count: "-vv --verbosity error" gives
// Error, "-v" alone Info, "-vv" Debug. nullopt stands for quiet.
std::optional<logs::Level> log_level(const Log_options& options) {
  if (options.quiet || options.verbosity == "quiet") return std::nullopt;
  if (options.verbosity == "error") return logs::Level::Error;
  if (options.verbosity == "warning") return logs::Level::Warning;
  if (options.verbosity == "info") return logs::Level::Info;
  if (options.verbosity == "debug") return logs::Level::Debug;
  if (options.verbose == 0) return logs::Level::Warning;
  return options.verbose == 1 ? logs::Level::Info : logs::Level::Debug;
}

void configure_log(const Log_options& options, bool syslog, const std::string& program,
                   const std::string& socket_path) {
  logs::set_level(log_level(options));
  if (!syslog) {
    logs::set_reporter(stdout_reporter(use_color(options.color)));
    return;
  }
  Result<logs::Reporter> reporter = syslog_reporter(socket_path, program);
  if (!reporter) {
    // Logging has no working reporter at this point, so the message goes straight to standard
    // output. std::exit ends the process here, past the statuses that evaluate returns.
    std::fprintf(stdout, "ERROR: couldn't install syslog reporter: %s\n", reporter.error().c_str());
    std::fflush(stdout);
    std::exit(2);
  }
  logs::set_reporter(std::move(*reporter));
}

void setup_log(manual::Command& command, const bool& syslog, const std::string& socket_path) {
  // Shared because the CLI11 options write into this object after setup_log has returned; the copy
  // held by the step keeps it alive as long as the command.
  auto options = std::make_shared<Log_options>();
  add_log_options(command, *options);
  // syslog and socket_path are captured by reference so that the step sees their values after
  // parsing; both must outlive the run. The syslog tag is the program's name, even when a
  // subcommand was chosen.
  command.before_action([options, &syslog, &socket_path, &command]() -> Result<void> {
    configure_log(*options, syslog, command.program_command().name(), socket_path);
    return {};
  });
}

int run(int argc, const char* const argv[], manual::Info info,
        const std::function<void(manual::Command&)>& define) {
  return manual::run(argc, argv, std::move(info), version(), [&define](manual::Command& program) {
    // Detecting first makes an unsupported system fail before the arguments are looked at, --help
    // included.
    host_os();
    define(program);
  });
}

}  // namespace quorvel_cli
