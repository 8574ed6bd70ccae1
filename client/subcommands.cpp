/*
 * Declares the client's command line with CLI11 and ties each subcommand to the action that
 * carries it out. Each subcommand function allocates a Values object, binds options and arguments
 * to its fields and captures it in the action, so parsing fills what the action later reads. For
 * commands meant for a daemon, a hook installed by daemon_options first turns the networking
 * options into a destination; the action then builds a vmm_commands value and run() passes it to
 * jump(). The other subcommands hand their values to functions for dumps, certificates, signing or
 * updates. Actions return the process exit code, or an error as a Result.
 */
#include "subcommands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/ranges.h>

#include "authority.hpp"
#include "builders.hpp"
#include "converters.hpp"
#include "dispatch.hpp"
#include "dump_tools.hpp"
#include "log.hpp"
#include "quorvel_cli.hpp"
#include "replies.hpp"
#include "update.hpp"
#include "upload.hpp"
#include "vmm_unix/block.hpp"

namespace quorvel_client {
namespace {

namespace vc = vmm_commands;

// Every setup_log call below passes this constant, so all subcommands and the program itself set
// up logging alike.
const bool no_syslog = false;
// The two section names are CLI11 group names; options given the same text are listed together in
// the help.
const std::string networking_section = "NETWORKING OPTIONS";
const std::string crypto_section = "CRYPTOGRAPHIC KEY OPTIONS";
// Used by destination_conv for a --destination value that gives a host without a port.
constexpr std::int64_t default_port = 1025;

// What the options common to the daemon subcommands are parsed into. CLI11 and the before_action
// hook keep references to these fields, so an object must stay at its address from
// daemon_options() until the action has run; the subcommands ensure this by holding it inside a
// shared Values.
struct Daemon_options {
  std::optional<Remote> remote;
  bool csr = false;
  std::optional<std::string> socket;
  Crypto_options crypto;
  std::string tmpdir;
  // Chosen from the networking options once the command line is parsed.
  Destination destination;
};

// Counts the networking options given and refuses more than one: --csr together with --socket
// gives 0 + 1 + 1 = 2, an error. With none given the result is Local with an empty socket, so a
// local daemon is the default.
Result<Destination> destination(const Daemon_options& options) {
  const int given = (options.remote ? 1 : 0) + (options.csr ? 1 : 0) + (options.socket ? 1 : 0);
  if (given > 1) return error("The options --csr, --destination, and --socket are mutually exclusive");
  if (options.remote) return *options.remote;
  if (options.csr) return Csr{};
  return Local{options.socket};
}

// Sends one command and waits for its outcome. An error from jump() is passed up as an error,
// while a run that ended with a status, good or bad, becomes an integer; callers that send a
// second command must therefore look at both. `options.destination` must already be set by the
// before_action hook.
Result<int> run(const Daemon_options& options, const vc::Command& command, const vmm_core::Name& name,
                const std::optional<Upload_source>& upload = std::nullopt) {
  return exit_status_to_int(TRY(jump(upload, command, name, options.destination, options.crypto, options.tmpdir)));
}

// Registers a subcommand whose manual lists the documented exit codes. sign and generate build
// their Info directly instead and leave that list empty.
manual::Command& subcommand(manual::Command& program, std::string name, std::string summary,
                            std::string description) {
  manual::Info info{std::move(name), std::move(summary), {std::move(description)}, {}};
  info.exits = documented_exits();
  return program.subcommand(std::move(info));
}

// A converter's error becomes the option's command-line error.
template <typename T>
T parse_or_throw(const Converter<T>& conv, const std::string& option, const std::string& text) {
  // CLI11 callbacks report bad input by throwing, so this is where a Result turns into an
  // exception; `option` names the culprit in the message.
  Result<T> value = conv.parse(text);
  if (!value) throw CLI::ValidationError(option, value.error());
  return std::move(*value);
}

// The target is a T or a std::optional<T>.
template <typename T, typename Target>
CLI::Option* conv_option(CLI::App& app, const std::string& names, Target& target, const Converter<T>& conv,
                         const std::string& doc, const std::string& docv) {
  // The callback runs during parsing, long after this function has returned. It therefore copies
  // the converter and the names, but refers to `target`, which must outlive the parse. If the
  // option is absent the callback doesn't run and `target` keeps its initial value, or stays empty
  // if it is an optional.
  return app
      .add_option_function<std::string>(
          names, [&target, conv, names](const std::string& text) { target = parse_or_throw(conv, names, text); },
          doc)
      ->type_name(docv);
}

// Converts both ways: the first function parses the option's text, the second prints a Remote.
const Converter<Remote> destination_conv{
    [](std::string_view text) { return remote_host(default_port, text); }, print_remote};

// Kept apart from daemon_options because the certificate subcommand takes a destination too, but
// not the other networking options.
void destination_option(CLI::App& app, std::optional<Remote>& remote) {
  conv_option(app, "-d,--destination", remote, destination_conv, "Remote destination to connect to.", "HOST[:PORT]")
      ->group(networking_section);
}

// The default shown in the help is the value `server_ca` holds at this moment, so it must be
// initialised before the call. The existence check applies to a path given on the command line,
// not to the default; its description is blanked to keep CLI11's own wording out of the help.
void server_ca_option(CLI::App& app, std::string& server_ca) {
  app.add_option("--server-ca", server_ca, "The certificate authority used to verify the remote server.")
      ->type_name("VAL")
      ->default_str(server_ca)
      ->check(CLI::ExistingPath.description(""))
      ->group(crypto_section);
}

// Options for verifying the server and for issuing the client's certificate. As in
// server_ca_option, the defaults shown are read from `crypto` when the options are declared.
void crypto_options(CLI::App& app, Crypto_options& crypto) {
  server_ca_option(app, crypto.server_ca);
  app.add_option("--ca", crypto.ca, "The certificate authority used for issuing the certificate.")
      ->type_name("VAL")
      ->default_str(crypto.ca)
      ->check(CLI::ExistingPath.description(""))
      ->group(crypto_section);
  app.add_option("--ca-key", crypto.ca_key,
                 "The private key of the certificate authority,used to sign the certificate.")
      ->type_name("VAL")
      ->default_str(crypto.ca_key)
      ->check(CLI::ExistingPath.description(""))
      ->group(crypto_section);
}

// An option whose value is one of `words`, which its error lists.
template <typename T>
CLI::Option* word_option(CLI::App& app, const std::string& names, T& target,
                         const std::vector<std::pair<std::string, T>>& words, const std::string& doc) {
  // The list is joined once for the error text. With the words solo5 and bhyve, `--typ xen` fails
  // with "invalid value 'xen', expected one of solo5, bhyve".
  std::vector<std::string> listed;
  for (const auto& word : words) listed.push_back(word.first);
  const std::string expected = fmt::format("expected one of {}", fmt::join(listed, ", "));
  return app
      .add_option_function<std::string>(
          names,
          [&target, words, names, expected](const std::string& text) {
            // The match is exact and case-sensitive. The words are captured by value, so a caller
            // may pass a local or temporary vector.
            for (const auto& [word, value] : words) {
              if (word == text) {
                target = value;
                return;
              }
            }
            throw CLI::ValidationError(names, fmt::format("invalid value '{}', {}", text, expected));
          },
          doc)
      ->type_name("VAL");
}

// The default shown is fixed text and isn't taken from `type`: a caller has to initialise its
// variable to the Ed25519 type for the help to be true.
CLI::Option* key_type_option(CLI::App& app, Key_type& type) {
  return word_option(app, "--key-type", type, key_types(),
                     "Asymmetric key type to generate, supported are rsa2048, rsa4096, ed25519, p256, p384, or p521.")
      ->default_str("ed25519");
}

// Adds the logging, temporary directory, networking and key options of a daemon subcommand, and
// the hook that picks the destination. The references taken here stay valid because the
// subcommand's action holds the Values object that contains `options`.
void daemon_options(manual::Command& command, Daemon_options& options) {
  quorvel_cli::setup_log(command, no_syslog);
  quorvel_cli::tmpdir(command, options.tmpdir);
  CLI::App& app = command.app();
  destination_option(app, options.remote);
  app.add_flag("--csr", options.csr, "Output a certificate signing request.")->group(networking_section);
  app.add_option("--socket", options.socket, "Local unix domain socket to connect to.")
      ->type_name("VAL")
      ->group(networking_section);
  crypto_options(app, options.crypto);
  key_type_option(app, options.crypto.key_type)->group(crypto_section);
  // The choice can't be made while options are still being parsed, as their order is free. It is
  // stored before the action, which reads the destination both to connect and to choose a default
  // compression level; a conflict between the options ends the command here.
  command.before_action([&options]() -> Result<void> {
    options.destination = TRY(destination(options));
    return {};
  });
}

// The repeatable counterpart of conv_option: each text is converted separately, and the first bad
// one fails the whole option.
template <typename T>
CLI::Option* conv_list(CLI::App& app, const std::string& names, std::vector<T>& target, const Converter<T>& conv,
                       const std::string& doc, const std::string& docv) {
  return app
      .add_option_function<std::vector<std::string>>(
          names,
          [&target, conv, names](const std::vector<std::string>& texts) {
            // The given values replace the defaults in `target` instead of being added to them.
            target.clear();
            for (const std::string& text : texts) target.push_back(parse_or_throw(conv, names, text));
          },
          doc)
      ->allow_extra_args(false)
      ->type_name(docv);
}

// The optional form: without -n the target keeps its initial name, which is also the default
// shown.
CLI::Option* name_option(CLI::App& app, vmm_core::Name& target, const std::string& doc) {
  return conv_option(app, "-n,--name", target, name_conv, doc, "VAL")->default_str(name_conv.print(target));
}

// The required, positional form. `argument` serves both as CLI11's option name and as the
// placeholder in the help.
CLI::Option* name_argument(CLI::App& app, const std::string& argument, vmm_core::Name& target,
                           const std::string& doc) {
  return conv_option(app, argument, target, name_conv, doc, argument)->required();
}

// Without -p the path keeps its initial value, which is printed as the default.
CLI::Option* path_option(CLI::App& app, vmm_core::Path& target) {
  return conv_option(app, "-p,--path", target, path_conv, "Path to unikernels.", "VAL")
      ->default_str(path_conv.print(target));
}

// An option of 64-bit integers: a single one, an optional one or a list.
template <typename Target>
CLI::Option* int_option(CLI::App& app, const std::string& names, Target& target, const std::string& doc) {
  // The bounds are those of the 64-bit type itself, so this adds no narrower limit; a caller that
  // needs one adds a check, as compression_level does. The option is returned so that callers can
  // chain their settings.
  return manual::in_range(app.add_option(names, target, doc), std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
}

// The level stays optional because its default depends on the destination, which isn't known until
// parsing is over; the actions resolve it with compress_default. Both ends of the range, 0 and 9,
// are accepted.
CLI::Option* compression_level(CLI::App& app, std::optional<std::int64_t>& level) {
  return int_option(app, "--compression-level", level,
                  "Compression level (0 - 9), a higher value results in smaller data, but uses more CPU "
                  "(defaults to 0 for local (--socket / --csr), 9 for remote (--destination))")
      ->type_name("VAL")
      ->check(CLI::Range(0, 9).description(""));
}

// The "0" is only the text shown in the help; the actual default is what `cpuids` holds
// beforehand. Repeated flags accumulate, so `--cpu 0 --cpu 2` gives the list 0, 2.
CLI::Option* cpu_option(CLI::App& app, std::vector<std::int64_t>& cpuids) {
  return int_option(app, "--cpu", cpuids, "CPUids to allow for this policy (argument may be repeated).")
      ->type_name("VAL")
      ->default_str("0")
      ->allow_extra_args(false);
}

// A command for the path as a name without label, or for a name.
template <typename Cmd>
void path_subcommand(manual::Command& program, std::string name, std::string summary, std::string description,
                     Cmd command) {
  struct Values {
    vmm_core::Path path;
    Daemon_options daemon;
  };
  // The subcommand functions share this pattern: the Values object is on the heap because CLI11
  // writes into it after this function has returned, and the action's copy of the pointer keeps it
  // alive until then.
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, std::move(name), std::move(summary), std::move(description));
  path_option(sub.app(), values->path);
  daemon_options(sub, values->daemon);
  // The command itself is fixed at definition time and copied into the action; only the path and
  // the daemon options come from the command line.
  sub.action([values, command]() -> Result<int> {
    return run(values->daemon, vc::Command{command}, vmm_core::Name::make_of_path(values->path));
  });
}

// Defines a subcommand whose command is fixed and whose name the user supplies. An empty
// `argument` makes the name the optional -n, as for info, which can then run without one; any
// other text makes it a required positional argument, as for destroy.
template <typename Cmd>
void name_subcommand(manual::Command& program, std::string name, std::string summary, std::string description,
                     std::string argument, std::string doc, Cmd command) {
  struct Values {
    vmm_core::Name name;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, std::move(name), std::move(summary), std::move(description));
  if (argument.empty())
    name_option(sub.app(), values->name, doc);
  else
    name_argument(sub.app(), argument, values->name, doc);
  daemon_options(sub, values->daemon);
  sub.action([values, command]() -> Result<int> { return run(values->daemon, vc::Command{command}, values->name); });
}

// Called once for add-policy and once for its alias replace-policy. Each call allocates its own
// Values, so the two subcommands share no parsed state.
void policy_subcommand(manual::Command& program, std::string name) {
  struct Values {
    // The initial values are what the action sees when an option is absent. The defaults for
    // memory and CPUs are repeated as help text below, so a change must be made in both places.
    std::int64_t unikernels = 0;
    std::int64_t memory = 512;
    std::vector<std::int64_t> cpuids{0};
    std::optional<std::int64_t> block;
    std::vector<std::string> bridges;
    vmm_core::Path path;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, std::move(name), "Add or replace a policy.",
                                    "Adds a policy. If a policy was already present it will be replaced\n"
                                    "     provided the existing resources are within the new policy. The\n"
                                    "     replace-policy sub-command is an alias of add-policy.");
  CLI::App& app = sub.app();
  conv_option(app, "PATH", values->path, path_conv, "Path to unikernels.", "PATH")->required();
  int_option(app, "UNIKERNELS", values->unikernels, "Number of unikernels to allow running at the same time.")
      ->type_name("UNIKERNELS")
      ->required();
  int_option(app, "--mem", values->memory, "Memory to allow (in MB).")->type_name("VAL")->default_str("512");
  cpu_option(app, values->cpuids);
  // Stays empty when the option is absent, which the policy can tell apart from an explicit 0.
  int_option(app, "--block,--size", values->block, "Block storage to allow (in MB).")->type_name("VAL");
  app.add_option("--network,--bridge", values->bridges, "Bridge names to allow (may be repeated).")
      ->type_name("VAL")
      ->allow_extra_args(false);
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> {
    // The call is qualified because the variable being declared has the same name and would hide
    // the function.
    const vmm_core::Policy policy = quorvel_client::policy(values->unikernels, values->memory,
                                                           values->cpuids, values->block,
                                                           values->bridges);
    // An unusable policy is refused before anything is sent. The reason is logged here and a
    // status returned, rather than an error.
    if (const Result<void> usable = policy.usable(); !usable) {
      logs::err(log_source(), "{}", usable.error());
      return exit_status_to_int(Exit_status::Cli_failed);
    }
    // Only a warning: a policy without bridges is valid and is still sent.
    if (policy.bridges.empty()) logs::warn(log_source(), "policy without any network access");
    return run(values->daemon, vc::Policy_cmd{vc::Policy_add{policy}}, vmm_core::Name::make_of_path(values->path));
  });
}

// The options that create and restart share.
void unikernel_options(CLI::App& app, Unikernel_options& options) {
  // Binds the options to the caller's struct. The defaults shown for --mem and --cpus are fixed
  // texts, so they have to agree with the initial values in Unikernel_options.
  int_option(app, "--startup", options.startup, "Startup priority (0 is highest, default is 50).")->type_name("VAL");
  app.add_flag("--no-add-name", options.no_add_name,
               "Do not add `--name=<UNIKERNEL-NAME>` to the unikernel arguments.");
  cpu_option(app, options.cpuids);
  int_option(app, "--mem", options.memory, "Memory to assign (in MB).")->type_name("VAL")->default_str("32");
  // Boot arguments often start with dashes themselves, hence the form with an equals sign in the
  // help: `--arg='--hello=Hi'` is one option with a value, whereas after a space CLI11 would take
  // `--hello=Hi` for an option of its own.
  app.add_option("--arg", options.args, "Unikernel boot arguments (can be repeated), e.g. --arg='--hello=Hi'")
      ->type_name("VAL")
      ->allow_extra_args(false);
  // block_conv and net_conv parse the colon and @ forms, so a malformed device is reported as a
  // command-line error before the action starts.
  conv_list(app, "--block", options.block_devices, block_conv,
            "Block device names (block[@sector-size] or name:block-device-name[@sector-size]).", "VAL");
  conv_list(app, "--net", options.bridges, net_conv, "Network device names ([name:]bridge[@mac]).", "VAL");
  app.add_flag("--restart-on-fail,--restart", options.restart_on_fail, "When the unikernel exits, restart it.");
  // The list collects one code per flag; the defaults named in the help aren't filled in here.
  int_option(app, "--exit-code", options.exit_codes,
                 "Exit codes to restart on (default: everything apart 1 (solo5 error), 60, 61, 62, 63, 64 "
                 "(argument parsing errors)). Can be repeated.")
      ->type_name("VAL")
      ->allow_extra_args(false);
  int_option(app, "--cpus", options.cpus, "How many CPUs to use.")->type_name("VAL")->default_str("1");
  app.add_option("--linux-boot", options.linux_boot, "Boot partition when booting a Linux system.")
      ->type_name("VAL");
}

void create_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    // Has to match the "solo5" shown as the default of --typ below.
    vmm_core::Typ typ = vmm_core::Typ::Solo5;
    bool force = false;
    std::string image;
    std::optional<std::int64_t> level;
    Unikernel_options options;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "create", "Creates a unikernel.", "Creates a unikernel.");
  CLI::App& app = sub.app();
  name_argument(app, "UNIKERNEL-NAME", values->name, "Name of unikernel.");
  app.add_option("UNIKERNEL-IMAGE", values->image, "Filename of unikernel image.")
      ->type_name("UNIKERNEL-IMAGE")
      ->check(CLI::ExistingPath.description(""))
      ->required();
  // Maps the words of --typ to types. The local vector may go out of scope, since word_option
  // copies it into its callback.
  const std::vector<std::pair<std::string, vmm_core::Typ>> types{{"solo5", vmm_core::Typ::Solo5},
                                                                  {"bhyve", vmm_core::Typ::BHyve}};
  word_option(app, "--typ", values->typ, types, "Virtual machine type")->default_str("solo5");
  app.add_flag("-f,--force", values->force,
               "Force unikernel creation (if one with the same name already exists, it is destroyed).");
  unikernel_options(app, values->options);
  compression_level(app, values->level);
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> {
    // Resolved first because create_unikernel needs a definite level, and only now is the
    // destination known.
    const std::int64_t level = compress_default(values->level, values->daemon.destination);
    // The command is built completely before run(), so a failure in building it ends the action
    // without a connection.
    vc::Unikernel_cmd command =
        TRY(create_unikernel(values->typ, values->force, values->image, values->options, level));
    return run(values->daemon, vc::Command{std::move(command)}, values->name);
  });
}

void restart_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    bool replace = false;
    Unikernel_options options;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "restart", "Restarts a unikernel.", "Restarts a unikernel.");
  CLI::App& app = sub.app();
  name_argument(app, "UNIKERNEL-NAME", values->name, "Name of unikernel.");
  app.add_flag("--replace-arguments", values->replace, "Replace the arguments with the provided ones.");
  unikernel_options(app, values->options);
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> {
    vc::Unikernel_restart restart;
    // The unikernel options take effect only with --replace-arguments. Without the flag
    // `arguments` is left as constructed, and options such as --mem are parsed but not sent.
    if (values->replace) restart.arguments = TRY(restart_arguments(values->options));
    return run(values->daemon, vc::Unikernel_cmd{std::move(restart)}, values->name);
  });
}

// A command for a name that carries the compression level of the reply.
template <typename Make>
void level_subcommand(manual::Command& program, std::string name, std::string summary, std::string description,
                      std::string argument, std::string doc, Make make_command) {
  // Differs from name_subcommand in that the command can't be built when the subcommand is
  // defined: it contains a level that may depend on the destination.
  struct Values {
    vmm_core::Name name;
    std::optional<std::int64_t> level;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, std::move(name), std::move(summary), std::move(description));
  name_argument(sub.app(), argument, values->name, doc);
  compression_level(sub.app(), values->level);
  daemon_options(sub, values->daemon);
  // `make_command` is a function from the level to the command, called once the level is resolved.
  // For get it wraps the level in Unikernel_get, for dump-block in Block_dump.
  sub.action([values, make_command]() -> Result<int> {
    const std::int64_t level = compress_default(values->level, values->daemon.destination);
    return run(values->daemon, vc::Command{make_command(level)}, values->name);
  });
}

// Uploads a file into an existing block device; used by set-block and by create-block with --data.
// Takes the level as given on the command line, possibly absent, and resolves it itself.
Result<int> set_block(const Daemon_options& daemon, std::optional<std::int64_t> level_option,
                      const std::string& file, const vmm_core::Name& name) {
  const std::int64_t level = compress_default(level_option, daemon.destination);
  Upload_source upload = file_upload(file, level);
  // The daemon is told whether the data are compressed, and the same level goes to file_upload, so
  // the two must stay in step: level 0 sends Block_set{false}, level 9 sends Block_set{true}.
  return run(daemon, vc::Block_cmd{vc::Block_set{level > 0}}, name, upload);
}

void set_block_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    std::string file;
    std::optional<std::int64_t> level;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "set-block", "Overwrite a block device with provided data.",
                                    "Set data to a block device.");
  CLI::App& app = sub.app();
  name_argument(app, "BLOCK-NAME", values->name, "Name of block device.");
  // ExistingPath rejects a missing file while parsing, before any connection is made.
  app.add_option("FILE", values->file, "Block device content (filename).")
      ->type_name("FILE")
      ->check(CLI::ExistingPath.description(""))
      ->required();
  compression_level(app, values->level);
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> { return set_block(values->daemon, values->level, values->file, values->name); });
}

// Creates a device and, with --data, fills it. This takes two commands sent one after the other,
// not one combined request, so an upload that fails leaves the new device in place.
void create_block_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    std::int64_t size = 0;
    std::optional<std::string> data;
    std::optional<std::int64_t> level;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub =
      subcommand(program, "create-block", "Create a block device.", "Create of a block device.");
  CLI::App& app = sub.app();
  name_argument(app, "BLOCK-NAME", values->name, "Name of block device.");
  int_option(app, "BLOCK-SIZE", values->size, "Block storage (in MB).")->type_name("BLOCK-SIZE")->required();
  compression_level(app, values->level);
  app.add_option("--data", values->data, "Block device content (filename).")
      ->type_name("FILE")
      ->check(CLI::ExistingPath.description(""));
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> {
    // The size is compared before the device is created, so data that are too large leave nothing
    // behind on the daemon.
    if (values->data) {
      // The size in MB is converted with a checked function; a value it refuses ends the command
      // with its error.
      const std::int64_t bytes = TRY(vmm_unix::bytes_of_mb(values->size));
      struct stat info {};
      // The path existed when the command line was parsed but may have vanished or become
      // inaccessible since. That failure is thrown as a system_error that carries errno, not
      // returned as a Result.
      if (::stat(values->data->c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + *values->data);
      // Data of exactly the device's size are accepted; smaller data are too.
      if (info.st_size > bytes) return error("data exceeds size");
    }
    // TRY stops on an error, but a refusal by the daemon arrives as an ordinary integer, which the
    // next line has to test.
    const int created = TRY(run(values->daemon, vc::Block_cmd{vc::Block_add{values->size}}, values->name));
    // The upload follows only a successful creation. Otherwise the first command's exit code is
    // the result, as it is without --data.
    if (!values->data || created != exit_status_to_int(Exit_status::Status_ok)) return created;
    return set_block(values->daemon, values->level, *values->data, values->name);
  });
}

void console_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    std::optional<Timestamp> since;
    // Used when --count is absent and repeated as help text below. `since` has no default, so an
    // empty value means that the option was not given.
    std::int64_t count = 20;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "console", "Displays the console output of a unikernel.",
                                    "Shows console output of a unikernel.");
  CLI::App& app = sub.app();
  name_argument(app, "UNIKERNEL-NAME", values->name, "Name of unikernel.");
  conv_option(app, "--since", values->since, timestamp_conv,
              "Receive all lines since timestamp (RFC 3339 encoded, example: '--since=2023-03-12T23:42:15Z')",
              "VAL");
  int_option(app, "--count", values->count, "Receive the specified amount of lines.")
      ->type_name("VAL")
      ->default_str("20");
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> {
    // since_count merges the two options into the single value that the subscription carries. The
    // count is never absent, so it can't be used to tell whether the user asked for a number of
    // lines.
    const vc::Console_subscribe subscribe{since_count(values->since, values->count)};
    return run(values->daemon, vc::Console_cmd{subscribe}, values->name);
  });
}

void stats_add_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    std::optional<std::string> vmmdev;
    std::int64_t pid = 0;
    // Filled by --bridge, one bridge and tap pair per flag; bridge_tap_conv rejects text that
    // isn't in its format.
    std::vector<Bridge_tap> taps;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "stats-add", "Add unikernel to statistics gathering.",
                                    "Add unikernel to statistics gathering.");
  CLI::App& app = sub.app();
  int_option(app, "PID", values->pid, "Process ID of the process to monitor.")->type_name("PID")->required();
  app.add_option("--vmmdev", values->vmmdev, "VMM device name for gathering VMM statistics (/dev/vmm/<YYY>).")
      ->type_name("VAL");
  conv_list(app, "--bridge", values->taps, bridge_tap_conv, "Bridge and tap device names (format is 'bridge:tap').",
            "VAL");
  // The name is optional here, unlike in the console or create subcommands; the PID is the
  // required argument.
  name_option(app, values->name, "Name of unikernel.");
  daemon_options(sub, values->daemon);
  sub.action([values]() -> Result<int> {
    // The command holds a plain string, so an absent --vmmdev is sent as an empty one.
    const vc::Stats_add add{values->vmmdev.value_or(""), values->pid, values->taps};
    return run(values->daemon, vc::Stats_cmd{add}, values->name);
  });
}

void update_subcommand(manual::Command& program) {
  struct Values {
    vmm_core::Name name;
    // The default also appears in the help: it is read from this field when the option is
    // declared.
    std::string http_host{default_http_host};
    bool dryrun = false;
    std::optional<std::int64_t> level;
    Daemon_options daemon;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "update", "Update a unikernel from the binary repository.",
                                    "Check and update a unikernel from the binary repository.");
  CLI::App& app = sub.app();
  conv_option(app, "--http-host", values->http_host, http_host_conv,
              "URL of binary unikernel repository running pressling. The default is a placeholder: replace it "
              "with the URL of your repository.",
              "VAL")
      ->default_str(values->http_host);
  app.add_flag("--dryrun,--dry-run", values->dryrun, "Run dry, do not make any changes.");
  compression_level(app, values->level);
  name_argument(app, "UNIKERNEL-NAME", values->name, "Name of unikernel.");
  daemon_options(sub, values->daemon);
  // Bypasses run(): update() receives the destination and the credentials and does its own
  // exchanges. The compression level is passed on unresolved, still empty if it was not given.
  sub.action([values]() -> Result<int> {
    return exit_status_to_int(update(values->daemon.destination, values->daemon.crypto, values->daemon.tmpdir,
                                     values->http_host, values->dryrun, values->level, values->name));
  });
}

// Two subcommands that read a dump file on disk. They take no daemon options, so no destination is
// chosen and no connection settings are offered.
void dump_subcommands(manual::Command& program) {
  struct Values {
    std::optional<std::string> file;
    std::string dbdir;
    vmm_core::Name name;
  };
  const std::string file_doc = "File to read the dump from (prefixed by dbdir if relative)";

  // Both subcommands use the same Values type but separate objects, so --file of one doesn't
  // affect the other.
  auto inspect = std::make_shared<Values>();
  manual::Command& inspect_sub =
      subcommand(program, "inspect-dump", "Inspects a quorvel dump file.", "Inspects a quorvel dump file.");
  quorvel_cli::setup_log(inspect_sub, no_syslog);
  inspect_sub.app().add_option("--file", inspect->file, file_doc)->type_name("VAL");
  quorvel_cli::dbdir(inspect_sub, inspect->dbdir);
  // `file` may be empty and is handed on that way together with dbdir; inspect_dump decides what
  // to read then.
  inspect_sub.action([inspect]() -> Result<int> {
    return exit_status_to_int(inspect_dump(inspect->file, inspect->dbdir));
  });

  auto extract = std::make_shared<Values>();
  manual::Command& extract_sub = subcommand(
      program, "extract-dump", "Extracts a unikernel from a quorvel dump file.",
      "Extracts a unikernel from a quorvel dump file. The unikernel configuration is printed to stdout and the "
      "image is dumped to disk.");
  quorvel_cli::setup_log(extract_sub, no_syslog);
  name_argument(extract_sub.app(), "UNIKERNEL-NAME", extract->name, "Name of unikernel.");
  extract_sub.app().add_option("--file", extract->file, file_doc)->type_name("VAL");
  quorvel_cli::dbdir(extract_sub, extract->dbdir);
  // Unlike inspect-dump, this one needs a name, which picks the unikernel to extract.
  extract_sub.action([extract]() -> Result<int> {
    return exit_status_to_int(extract_dump(extract->file, extract->dbdir, extract->name));
  });
}

// Doesn't use daemon_options: the command to execute is already in the certificate, so neither the
// issuing options nor --csr and --socket apply.
void certificate_subcommand(manual::Command& program) {
  struct Values {
    std::optional<Remote> remote;
    // Taken from a default-constructed Crypto_options so that --server-ca has the same default
    // here as in the daemon subcommands.
    std::string server_ca = Crypto_options{}.server_ca;
    std::string certificate;
    std::string key;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = subcommand(program, "certificate", "Executes the command of the client certificate.",
                                    "Establishes a TLS handshake to a remote quorvel server, executes the command "
                                    "of the client certificate, and outputs the result. ");
  quorvel_cli::setup_log(sub, no_syslog);
  CLI::App& app = sub.app();
  destination_option(app, values->remote);
  server_ca_option(app, values->server_ca);
  app.add_option("CERT", values->certificate, "Use this client certificate chain.")
      ->type_name("CERT")
      ->check(CLI::ExistingPath.description(""))
      ->required()
      ->group(crypto_section);
  app.add_option("KEY", values->key, "Use this client key.")
      ->type_name("KEY")
      ->check(CLI::ExistingPath.description(""))
      ->required()
      ->group(crypto_section);
  // The destination may still be empty here; cert() receives it as an optional. Its errors are
  // passed up by TRY, its status becomes the exit code.
  sub.action([values]() -> Result<int> {
    return exit_status_to_int(TRY(cert(values->remote, values->server_ca, values->certificate, values->key)));
  });
}

void sign_subcommand(manual::Command& program) {
  struct Values {
    std::string ca;
    std::string database;
    std::string key;
    std::string request;
    // Stays empty without --days, leaving the validity to sign_main.
    std::optional<std::int64_t> days;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = program.subcommand(
      manual::Info{"sign", "Sign a certificate signing request.", {"Signs the certificate signing request."}, {}});
  quorvel_cli::setup_log(sub, no_syslog);
  CLI::App& app = sub.app();
  app.add_option("CACERT", values->ca, "File name of CA certificate.")
      ->type_name("CACERT")
      ->check(CLI::ExistingPath.description(""))
      ->required();
  // The database has no existence check, unlike the certificate, key and request, so a path to a
  // missing file gets through parsing.
  app.add_option("DB", values->database, "Database file.")->type_name("DB")->required();
  app.add_option("KEY", values->key, "Private key.")
      ->type_name("KEY")
      ->check(CLI::ExistingPath.description(""))
      ->required();
  app.add_option("CSR", values->request, "Signing request.")
      ->type_name("CSR")
      ->check(CLI::ExistingPath.description(""))
      ->required();
  int_option(app, "--days", values->days, "Validity of certificate (in days).")->type_name("VAL");
  sub.action([values]() -> Result<int> {
    return exit_status_to_int(sign_main(values->ca, values->database, values->key, values->request, values->days));
  });
}

void generate_subcommand(manual::Command& program) {
  struct Values {
    std::string name;
    std::string database;
    // The defaults for the days, the server name and the server's days are repeated as help text
    // below; change both together.
    std::int64_t days = 3650;
    std::string server = "server";
    std::int64_t server_days = 365;
    // Must remain Ed25519 as long as key_type_option shows ed25519 as the default.
    Key_type key_type = Key_type::Ed25519;
  };
  auto values = std::make_shared<Values>();
  manual::Command& sub = program.subcommand(
      manual::Info{"generate", "Generates a certificate authority.", {"Generates a certificate authority."}, {}});
  quorvel_cli::setup_log(sub, no_syslog);
  CLI::App& app = sub.app();
  app.add_option("VM", values->name, "Name to provision.")->type_name("VM")->required();
  app.add_option("DB", values->database, "Database file.")->type_name("DB")->required();
  int_option(app, "--days", values->days, "Number of days.")->type_name("VAL")->default_str("3650");
  app.add_option("--server", values->server, "Server name.")->type_name("VAL")->default_str("server");
  int_option(app, "--server-days", values->server_days, "Validity for server certificate in days.")
      ->type_name("VAL")
      ->default_str("365");
  key_type_option(app, values->key_type);
  // Everything stays local to the machine's files as far as the options go: there is no
  // destination, only the database, the names, the validities and the key type.
  sub.action([values]() -> Result<int> {
    return exit_status_to_int(generate(values->name, values->database, values->days, values->server,
                                       values->server_days, values->key_type));
  });
}

// Without a topic the program's manual; with a subcommand's name its
// manual; otherwise the list of subcommands.
int help(const manual::Command& program, const std::optional<std::string>& topic) {
  if (!topic) {
    std::cout << manual::render(program, manual::Format::Plain);
    return exit_status_to_int(Exit_status::Status_ok);
  }
  for (const auto& sub : program.subcommands()) {
    // Topics are compared with the full subcommand name; abbreviations don't match.
    if (sub->name() != *topic) continue;
    std::cout << manual::render(*sub, manual::Format::Plain);
    return exit_status_to_int(Exit_status::Status_ok);
  }
  std::cout << "unknown command '" << *topic << "', available commands:\n";
  for (const auto& sub : program.subcommands()) std::cout << sub->name() << '\n';
  std::cout.flush();
  // An unknown topic counts as a usage failure, so scripts can detect it although the list was
  // printed to standard output.
  return exit_status_to_int(Exit_status::Cli_failed);
}

}  // namespace

// Describes the program as a whole. define() must be called on the command made from it, or there
// are no subcommands.
manual::Info program_info() {
  return manual::Info{
      "quorvel-client",
      "Quorvel client",
      {"$(tname) interacts with the quorvel daemons. It executes a unikernel\n"
       "      command (such as create, console, ...) by connecting to a local (--socket,\n"
       "      default) or remote (--destination with --ca, --ca-key, --server-ca, and\n"
       "      --key-type) quorvel daemon, or by creating a CSR (--csr and the above\n"
       "      certificate options) for future use (once quorvel-client sign'ed)."},
      documented_exits()};
}

// Adds all subcommands and the program's own action. The action keeps a reference to `program`,
// which must therefore outlive the parse and the run.
void define(manual::Command& program) {
  // Called for its side effect: it fixes the timestamp used in output file names now, before
  // parsing or network traffic can delay it.
  start_time();
  path_subcommand(program, "policy", "Show active policies.", "Shows information about active policies.",
                  vc::Policy_cmd{vc::Policy_info{}});
  path_subcommand(program, "remove-policy", "Removes a policy.", "Removes a policy.",
                  vc::Policy_cmd{vc::Policy_remove{}});
  // Both names lead to the same command, Policy_add; the subcommands differ in name only.
  policy_subcommand(program, "add-policy");
  policy_subcommand(program, "replace-policy");
  // The empty argument text selects the optional -n form, as it does for block, stats and
  // stats-remove below.
  name_subcommand(program, "info", "Retrieve information about unikernels.", "Shows information about unikernels.",
                  "", "Name of unikernel.", vc::Unikernel_cmd{vc::Unikernel_info{}});
  level_subcommand(program, "get", "Download a running unikernel image to disk.",
                   "Downloads a unikernel image from quorvel to disk.", "UNIKERNEL-NAME", "Name of unikernel.",
                   [](std::int64_t level) { return vc::Unikernel_cmd{vc::Unikernel_get{level}}; });
  name_subcommand(program, "destroy", "Destroys a unikernel.", "Destroy a unikernel.", "UNIKERNEL-NAME",
                  "Name of unikernel.", vc::Unikernel_cmd{vc::Unikernel_destroy{}});
  create_subcommand(program);
  restart_subcommand(program);
  name_subcommand(program, "block", "Displays information about block devices.", "Block device information.", "",
                  "Name of block device.", vc::Block_cmd{vc::Block_info{}});
  create_block_subcommand(program);
  name_subcommand(program, "destroy-block", "Destroy a block device.", "Destroy a block device.", "BLOCK-NAME",
                  "Name of block device.", vc::Block_cmd{vc::Block_remove{}});
  set_block_subcommand(program);
  level_subcommand(program, "dump-block", "Dump data of a block device.", "Dump data of a block device.",
                   "BLOCK-NAME", "Name of block device.",
                   [](std::int64_t level) { return vc::Block_cmd{vc::Block_dump{level}}; });
  console_subcommand(program);
  path_subcommand(program, "inactive-consoles", "Displays the inactive consoles.",
                  "Shows the inactive but available consoles.", vc::Console_cmd{vc::Console_list_inactive{}});
  name_subcommand(program, "stats", "Statistics of unikernel.", "Shows statistics of unikernel.", "",
                  "Name of unikernel.", vc::Stats_cmd{vc::Stats_subscribe{}});
  stats_add_subcommand(program);
  name_subcommand(program, "stats-remove", "Remove statistics of unikernel.", "Removes statistics of unikernel.", "",
                  "Name of unikernel.", vc::Stats_cmd{vc::Stats_remove{}});
  update_subcommand(program);
  dump_subcommands(program);
  certificate_subcommand(program);
  sign_subcommand(program);
  generate_subcommand(program);

  // Shared for the same reason as the Values objects: CLI11 writes the topic through a reference
  // after define() has returned, and the action's copy keeps it alive.
  auto topic = std::make_shared<std::optional<std::string>>();
  quorvel_cli::setup_log(program, no_syslog);
  program.app()
      .add_option("TOPIC", *topic, "The topic to get help on. `topics' lists the topics.")
      ->type_name("TOPIC");
  // The program's own action prints help; without a topic this is the program's manual.
  program.action([topic, &program]() -> Result<int> { return help(program, *topic); });
}

}  // namespace quorvel_client
