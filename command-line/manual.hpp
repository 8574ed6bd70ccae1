#pragma once
// Command lines with manuals, shared by every program. A command (a program or
// one of its subcommands) has a name, a one-line summary, DESCRIPTION
// paragraphs, options grouped in sections and documented exit statuses.
// `--help` prints its manual as plain text, `--help=groff` as a man page and
// `--version` the version text. In every text "$(tname)" stands for the
// command's name.
//
// Options are declared on the command's CLI11 App (`app()`); an option's
// group is the manual section it is listed in ("OPTIONS" unless set; a
// positional argument left in "OPTIONS" is listed under "ARGUMENTS"), its
// type name is the name of its value and its default string the value used
// when the option is absent. Options bind to storage that must outlive the
// run. Loop thread only.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace CLI {
class App;
class Option;
}

namespace manual {

inline constexpr int exit_ok = 0;
inline constexpr int exit_some_error = 123;
inline constexpr int exit_cli_error = 124;
inline constexpr int exit_internal_error = 125;

struct Exit_info {
  int code;
  std::string text;
};

// 0, 123, 124 and 125 with their texts; every command documents them after
// its own statuses.
const std::vector<Exit_info>& default_exits();

struct Info {
  std::string name;
  std::string summary;
  // Paragraphs; line breaks and indentation inside them are reflowed.
  std::vector<std::string> description{};
  // The command's own statuses, documented before the default ones.
  std::vector<Exit_info> exits{};
};

class Command {
 public:
  // A program, answering `--version` with `version`.
  static std::unique_ptr<Command> program(Info info, std::string version);

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  CLI::App& app() { return *app_; }
  const CLI::App& app() const { return *app_; }
  const Info& info() const { return info_; }
  const std::string& name() const { return info_.name; }
  // The program's name followed by the names of the subcommands down to
  // this one, separated by spaces.
  std::string path() const;
  const std::string& version() const;
  // The program this command belongs to (itself for a program).
  const Command& program_command() const;

  Command& subcommand(Info info);
  const std::vector<std::unique_ptr<Command>>& subcommands() const { return subcommands_; }

  // Runs once the command line is parsed, in the order added, before the
  // action, when this command is the one selected (the program itself when
  // no subcommand is named). An error is a command-line error.
  void before_action(std::function<Result<void>()> step);
  // The command's work: the exit status, or an error text that is reported
  // as a command-line error. A command without action needs a subcommand.
  void action(std::function<Result<int>()> run);

 private:
  Command(Info info, std::unique_ptr<CLI::App> owned, CLI::App* app, const Command* parent,
          std::string version);
  void prepare();
  friend int evaluate(Command&, const std::vector<std::string>&, std::ostream&, std::ostream&);

  Info info_;
  std::unique_ptr<CLI::App> owned_app_;  // set for a program only
  CLI::App* app_;                        // owned by owned_app_ or by the parent's App
  const Command* parent_;                // outlives this command
  std::string version_;
  std::vector<std::unique_ptr<Command>> subcommands_;
  std::vector<std::function<Result<void>()>> before_;
  std::function<Result<int>()> action_;
};

// Makes a figure beyond [lowest, highest] given to `option` a command-line
// error that names the option and the figure; any other text is left to the
// option's own conversion. CLI11 reads a 64-bit integer beyond its range as
// the nearest limit without a word, so every option of 64-bit integers needs
// this.
CLI::Option* in_range(CLI::Option* option, std::int64_t lowest, std::int64_t highest);

enum class Format { Plain, Groff };

// The manual of `command`.
std::string render(const Command& command, Format format);

// Parses `args` (the arguments after the program's name) and runs the
// selected command; returns the exit status. Help and version texts go to
// `out`, errors to `err`: a command-line error gives 124, an escaped
// exception 125.
int evaluate(Command& program, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);

// The entry of every program: builds the program with `define` and
// evaluates the process's arguments on standard output and error. An
// exception escaping `define` also gives 125.
int run(int argc, const char* const argv[], Info info, std::string version,
        const std::function<void(Command&)>& define);

}  // namespace manual
