// A small program made of the shared command-line pieces, which the tests run
// as a subprocess. Never installed.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>

#include "logs.hpp"
#include "quorvel_cli.hpp"
#include "quorveld_utils.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_unix.hpp"

namespace {

// Filled through references registered in main and read by probe. The initial values are what
// probe sees for options that are not given.
struct Options {
  std::string tmpdir;
  std::string dbdir;
  bool syslog = false;
  std::string syslog_socket = quorvel_cli::syslog_socket;
  bool systemd = false;
  std::optional<quorveld_utils::Influx_endpoint> influx;
  std::string peer;
  // One --log-error can take several values, and it can be repeated; each text becomes its own log
  // line.
  std::vector<std::string> errors;
  bool raise = false;
  int run_for = 0;
};

// The source is created on first use, and every log call here shares it.
const logs::Source& probe_source() {
  static const logs::Source source("cli_probe");
  return source;
}

// Runs the requested steps in a fixed order and returns 0 unless something throws.
Result<int> probe(const Options& options) {
  // Comes first, so a run with --raise sets no directories and logs nothing from here.
  if (options.raise) throw std::runtime_error("probe failure");
  quorvel_cli::set_tmpdir(options.tmpdir);
  quorvel_cli::set_dbdir(options.dbdir);
  // Reads the directories back through the library getters, not from the options, so the line
  // shows what the setters above left in effect.
  logs::app(probe_source(), "tmpdir {} dbdir {}", vmm_core::tmpdir(), vmm_unix::dbdir());
  // The text is passed as an argument, so braces in it are not taken as a format.
  for (const std::string& text : options.errors) logs::err(probe_source(), "{}", text);
  asio::io_context io;
  quorveld_utils::init_influx(io, "cli_probe", options.influx);
  vmm_core::Connection_counter connections = vmm_core::conn_metrics("unix");
  connections(vmm_core::Connection_counter::Event::Open);
  // Returns after this many milliseconds, or sooner if the loop runs out of work.
  io.run_for(std::chrono::milliseconds(options.run_for));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const manual::Info info{
      .name = "cli-probe",
      .summary = "Probe of the shared command line",
      .description = {"$(tname) logs what it is asked to and reports\n   its metrics when asked to."},
      .exits = {{7, "on probing."}},
  };
  // The callbacks hold `options` by reference, which works because it lives in main until run
  // returns. The action therefore sees the values present when it is called, not those at
  // registration.
  return quorvel_cli::run(argc, argv, info, [&options](manual::Command& program) {
    CLI::App& app = program.app();
    quorvel_cli::tmpdir(program, options.tmpdir);
    quorvel_cli::dbdir(program, options.dbdir);
    quorveld_utils::syslog(program, options.syslog);
    quorveld_utils::systemd_socket_activation(program, options.systemd);
    quorveld_utils::influx(program, options.influx);
    app.add_option("--peer", options.peer, "Peer to greet.")->type_name("HOST")->group("NETWORKING OPTIONS");
    app.add_option("--syslog-socket", options.syslog_socket, "The syslog socket.")->type_name("PATH");
    app.add_option("--log-error", options.errors, "Log TEXT at error level.")->type_name("TEXT");
    app.add_flag("--raise", options.raise, "Throw from the action.");
    app.add_option("--run-for", options.run_for, "Run the event loop for MS milliseconds.")->type_name("MS");
    quorvel_cli::setup_log(program, options.syslog, options.syslog_socket);
    program.action([&options] { return probe(options); });
  });
}
