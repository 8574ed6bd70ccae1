#pragma once
// What every program's command line shares: the host system, the version
// text, the directory options and the logging set-up, and the entry that
// every program's main calls. Loop thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logs.hpp"
#include "manual.hpp"
#include "result.hpp"

namespace quorvel_cli {

enum class Host_os { FreeBSD, Linux, Darwin };

std::string_view to_string(Host_os os);

// "FreeBSD", "Linux" or "Darwin"; anything else is "OS %s not supported".
[[nodiscard]] Result<Host_os> host_os_of_string(std::string_view text);

// Runs `uname -s`. Throws std::invalid_argument for a system we do not run
// on, std::runtime_error with the command runner's text when uname fails.
Host_os detect_host_os();

// The host detected by the first call, for the rest of the process.
Host_os host_os();

// "version <release> protocol version 5".
const std::string& version();

std::string default_tmpdir(Host_os os);
std::string default_dbdir(Host_os os);

// `--tmpdir DIR` and `--dbdir DIR` under "DIRECTORY OPTIONS": `dir` holds
// the host's default unless the option names an existing directory.
void tmpdir(manual::Command& command, std::string& dir);
void dbdir(manual::Command& command, std::string& dir);

// Make `path` the temporary or the database directory; throw
// std::invalid_argument when it is not a valid path.
void set_tmpdir(std::string_view path);
void set_dbdir(std::string_view path);

enum class Color { Auto, Always, Never };

// The values of the logging options.
struct Log_options {
  int verbose = 0;        // occurrences of -v
  std::string verbosity;  // empty when not given
  bool quiet = false;
  Color color = Color::Auto;
};

// quiet, else --verbosity, else warning, info or debug by the number of -v;
// nullopt means no output.
std::optional<logs::Level> log_level(const Log_options& options);

inline const std::string syslog_socket = "/dev/log";

// Configures logging for the whole process: the level, then either the
// syslog reporter on `socket_path` (tagged with `program`) or the
// standard-output reporter in the colours `options` ask for. When the syslog
// reporter cannot be installed, prints "ERROR: couldn't install syslog
// reporter: " and the reason on standard output and exits with code 2.
void configure_log(const Log_options& options, bool syslog, const std::string& program,
                   const std::string& socket_path);

// Adds the logging options under "LOGGING OPTIONS" and configures logging
// before the command's action, with the syslog reporter when `syslog` is set
// by then. `syslog` and `socket_path` must outlive the run; programs without
// a --syslog option pass a constant false.
void setup_log(manual::Command& command, const bool& syslog,
               const std::string& socket_path = syslog_socket);

// The entry of every program's main: detects the host, then runs
// manual::run with the version text.
int run(int argc, const char* const argv[], manual::Info info,
        const std::function<void(manual::Command&)>& define);

}  // namespace quorvel_cli
