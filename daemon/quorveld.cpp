/*
 * Describes the daemon's program and binds its command line to an Options object that the caller
 * owns. Registration only stores references into that object; parsing fills it afterwards, and the
 * action then starts the daemon from the same object.
 */
#include "quorveld.hpp"

#include <CLI/CLI.hpp>

#include "quorvel_cli.hpp"

namespace quorveld {

manual::Info info() {
  return {
      .name = "quorveld",
      .summary = "Quorvel daemon",
      .description =
          {"$(tname) orchestrates unikernels. It takes care of unikernel resources on the host system, such as "
           "creating tap devices and attaching these to bridges, creating and assigning block devices, "
           "redirecting the console output, restarting the unikernel upon failure. It persists the created "
           "unikernels on disk - a restart of quorvel will respawn all running unikernels.",
           "$(tname) design is to avoid resource leakage (file descriptors, memory, disk space), and ease "
           "unikernel deployments. The busywork to create tap devices and attach them to bridges is "
           "automatically done by $(tname). Host system resources (memory, bridge names, block device "
           "storage, CPUs, number of unikernels) can be limited by policies to allow multi-tenant that, when "
           "quorvel-tls-endpoint is deployed, do not need local system access. The daemons run under the least "
           "privilege in terms of user -- only $(tname) is run as root to allow unikernel creation and tap "
           "device creation and attaching tap devices to bridges."},
  };
}

void command_line(manual::Command& program, Options& options) {
  CLI::App& app = program.app();
  app.add_flag("--no-drop-path", options.no_drop_path,
               "Do not drop unikernel path for --name (use --name=path:hello instead of --name=hello)");
  // Without the option this callback does not run, and allow_zvol_for stays empty.
  app.add_option_function<std::string>(
         "--allow-zvol-for",
         [&options](const std::string& text) {
           Result<vmm_core::Path> path = vmm_core::Path::of_string(text);
           // ValidationError is CLI11's own parse error, so a malformed path is reported against
           // this option. The throw also skips the assignment below, so only a path that of_string
           // accepted reaches options.
           if (!path) throw CLI::ValidationError("--allow-zvol-for", path.error());
           options.allow_zvol_for = *path;
         },
         "Allow /dev/zvol access to a certain arc")
      ->type_name("PATH");
  quorveld_utils::syslog(program, options.syslog);
  quorveld_utils::systemd_socket_activation(program, options.systemd_socket_activation);
  quorveld_utils::influx(program, options.influx);
  quorvel_cli::tmpdir(program, options.tmpdir);
  quorvel_cli::dbdir(program, options.dbdir);
  quorvel_cli::setup_log(program, options.syslog);
  // The capture is by reference because the fields still hold their defaults here; a copy would
  // give jump those instead of the parsed values. The exit status of jump becomes a successful
  // Result, while a failure to start leaves as an exception.
  program.action([&options]() -> Result<int> { return jump(options); });
}

}  // namespace quorveld
