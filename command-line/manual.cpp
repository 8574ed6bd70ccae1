/*
 * Builds a tree of commands over CLI11 Apps, parses a command line against it, runs the chosen
 * command and prints manuals. run creates the program, lets define add options, subcommands and
 * actions, then passes the arguments to evaluate. evaluate sets the subcommand limits with
 * prepare, parses, and finds the chosen command with selected. A help request goes through
 * document, which turns the App's options into Sections for render_plain or render_groff. Parser
 * and manual read the same CLI11 options, so the manual follows the declarations, which must be
 * complete before evaluate starts.
 */
#include "manual.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

namespace manual {
namespace {

constexpr std::string_view tname_placeholder = "$(tname)";
constexpr std::string_view options_section = "OPTIONS";
constexpr std::size_t plain_width = 80;
// Plain output sets section text at column 7 and item text 4 columns deeper, at 11. render_groff
// repeats that 4 in its .TP request, so a change here needs one there.
constexpr std::size_t section_indent = 7;
constexpr std::size_t item_indent = 11;

// Each pass copies the text before the next placeholder, then the name, and drops both from the
// view; when no placeholder is left, substr with npos copies the rest. Inserted names are not
// searched again, so a name holding the placeholder cannot loop. With the name "run", "$(tname)
// exits with:" becomes "run exits with:".
std::string substitute_tname(std::string_view text, std::string_view name) {
  std::string out;
  for (;;) {
    const auto at = text.find(tname_placeholder);
    out += text.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += name;
    text.remove_prefix(at + tname_placeholder.size());
  }
}

// Stream extraction splits at whitespace, so line breaks, indentation and repeated blanks vanish;
// blank text gives an empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A piece of text with the emphasis a man page gives it.
struct Span {
  enum class Style { Roman, Bold, Italic };
  std::string text;
  Style style = Style::Roman;
};
using Spans = std::vector<Span>;

Span bold(std::string text) { return {std::move(text), Span::Style::Bold}; }
Span italic(std::string text) { return {std::move(text), Span::Style::Italic}; }
Span roman(std::string text) { return {std::move(text), Span::Style::Roman}; }

// A paragraph, or a labelled item (an option, a command, an exit status).
struct Block {
  Spans label;  // empty for a paragraph
  // Empty when the label itself is to be set as a paragraph, as for the synopsis.
  std::string text;
  bool compact = false;  // a short label, followed by its text on the same line
};

struct Section {
  // Also the key by which document collects the options of one group.
  std::string title;
  std::vector<Block> blocks;
};

// render_plain measures labels by the length of this text, so it must hold only what is printed,
// without style marks.
std::string plain_of(const Spans& spans) {
  std::string out;
  for (const Span& span : spans) out += span.text;
  return out;
}

// Whether `opt` is one of the options every command gets from this layer.
bool is_common(const CLI::App& app, const CLI::Option* opt) {
  // Compared by pointer, not by name. document leaves these two out because it writes COMMON
  // OPTIONS by hand.
  return opt == app.get_help_ptr() || opt == app.get_version_ptr();
}

bool is_flag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

// A positional is labelled by its name alone; other options list short names, then long ones, then
// the value. For example "-v, --verbose" for a flag, and "--tmpdir=DIR (absent=/run/quorvel)" for
// an option with a value and a default string.
Spans option_label(const CLI::Option* opt) {
  Spans label;
  if (!opt->nonpositional()) {
    label.push_back(italic(opt->get_name()));
  } else {
    std::vector<std::string> names;
    for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) label.push_back(roman(", "));
      label.push_back(bold(names[i]));
    }
    if (!is_flag(opt)) {
      std::string docv = opt->get_type_name();
      if (docv.empty()) docv = "VAL";
      // One long name is enough for "="; an option with short names only reads "-x VAL".
      label.push_back(roman(opt->get_lnames().empty() ? " " : "="));
      label.push_back(italic(docv));
    }
  }
  if (!opt->get_default_str().empty()) label.push_back(roman(" (absent=" + opt->get_default_str() + ")"));
  return label;
}

// Serves both the SYNOPSIS section and the usage line of cli_error. A command "prog create" with a
// required NAME and an optional IMAGE gives "prog create [OPTION]... NAME [IMAGE]".
Spans synopsis(const Command& command) {
  Spans spans{bold(command.path()), roman(" [")};
  spans.push_back(italic("OPTION"));
  spans.push_back(roman("]..."));
  for (const CLI::Option* opt : command.app().get_options()) {
    if (opt->nonpositional()) continue;
    const bool optional = !opt->get_required();
    spans.push_back(roman(optional ? " [" : " "));
    spans.push_back(italic(opt->get_name()));
    if (optional) spans.push_back(roman("]"));
  }
  if (!command.subcommands().empty()) {
    spans.push_back(roman(" "));
    spans.push_back(italic("COMMAND"));
    spans.push_back(roman(" ..."));
  }
  return spans;
}

std::vector<Section> document(const Command& command) {
  const std::string& tname = command.name();
  const auto subst = [&tname](std::string_view text) { return substitute_tname(text, tname); };
  std::string dashed = command.path();
  // The page name joins the path with hyphens: "prog create" gives "prog-create".
  std::replace(dashed.begin(), dashed.end(), ' ', '-');

  std::vector<Section> sections;
  sections.push_back({"NAME", {{{}, dashed + " - " + subst(command.info().summary)}}});
  // A label with empty text is set as a paragraph, which lets the synopsis keep its emphasis in
  // groff.
  sections.push_back({"SYNOPSIS", {{synopsis(command), ""}}});
  if (!command.info().description.empty()) {
    Section description{"DESCRIPTION", {}};
    for (const std::string& paragraph : command.info().description)
      description.blocks.push_back({{}, subst(paragraph)});
    sections.push_back(std::move(description));
  }
  if (!command.subcommands().empty()) {
    Section commands{"COMMANDS", {}};
    // Here the placeholder stands for the subcommand's own name, so subst, which is bound to the
    // documented command, does not fit.
    for (const auto& sub : command.subcommands())
      commands.blocks.push_back({{bold(sub->name())}, substitute_tname(sub->info().summary, sub->name())});
    sections.push_back(std::move(commands));
  }

  Section arguments{"ARGUMENTS", {}};
  Section options{std::string(options_section), {}};
  std::vector<Section> groups;
  // Options come in declaration order, which becomes the order inside each section.
  for (const CLI::Option* opt : command.app().get_options()) {
    if (is_common(command.app(), opt)) continue;
    Block item{option_label(opt), subst(opt->get_description())};
    const std::string& group = opt->get_group();
    if (group == options_section) {
      (opt->nonpositional() ? options : arguments).blocks.push_back(std::move(item));
      continue;
    }
    // The linear search keeps groups in the order in which their first option was declared; a
    // sorted map would lose it.
    auto it = std::find_if(groups.begin(), groups.end(), [&group](const Section& s) { return s.title == group; });
    if (it == groups.end()) it = groups.insert(groups.end(), Section{group, {}});
    it->blocks.push_back(std::move(item));
  }
  if (!arguments.blocks.empty()) sections.push_back(std::move(arguments));
  if (!options.blocks.empty()) sections.push_back(std::move(options));
  // Written by hand because option_label would show --help as a bare flag, without its [=FMT].
  sections.push_back(
      {"COMMON OPTIONS",
       {{{bold("--help"), roman("[="), italic("FMT"), roman("]")},
         "Show this help in format FMT. The value FMT must be one of plain (the default) or groff."},
        {{bold("--version")}, "Show version information."}}});
  for (Section& group : groups) sections.push_back(std::move(group));

  Section exits{"EXIT STATUS", {{{}, tname + " exits with:"}}};
  std::vector<Exit_info> statuses = command.info().exits;
  // The defaults go onto a copy, so the command's own list stays as declared and comes first.
  // default_exits returns the same static vector each time, so begin and end belong together.
  statuses.insert(statuses.end(), default_exits().begin(), default_exits().end());
  for (const Exit_info& status : statuses)
    exits.blocks.push_back({{roman(std::to_string(status.code))}, subst(status.text), true});
  sections.push_back(std::move(exits));
  return sections;
}

// Fills `text` into lines of at most plain_width columns (a longer word
// stands alone), the first line after `lead`, the others indented by
// `indent`.
void fill(std::ostream& out, std::string lead, std::string_view text, std::size_t indent) {
  std::string line = std::move(lead);
  // True while the line holds only the lead or the indent. The next word then goes in without a
  // space or a width test, so an overlong word gets its line instead of leaving an empty one
  // before it.
  bool fresh = true;
  for (const std::string& word : words(text)) {
    // The 1 is the space before the word: a line of 74 takes a word of 5 (74 + 1 + 5 = 80), while
    // a word of 6 would make 81 and starts a new line.
    if (!fresh && line.size() + 1 + word.size() > plain_width) {
      out << line << '\n';
      line = std::string(indent, ' ');
      fresh = true;
    }
    if (!fresh) line += ' ';
    line += word;
    fresh = false;
  }
  // The last line is still pending here; with empty text this writes the lead alone.
  out << line << '\n';
}

// One blank line separates sections, and blocks within a section. Each block gets one of four
// layouts: a paragraph, a label set as a paragraph, a short label with its text beside it, or a
// label with its text below.
std::string render_plain(const std::vector<Section>& sections) {
  std::ostringstream out;
  const std::string margin(section_indent, ' ');
  for (std::size_t s = 0; s < sections.size(); ++s) {
    if (s > 0) out << '\n';
    out << sections[s].title << '\n';
    const auto& blocks = sections[s].blocks;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const Block& block = blocks[b];
      if (b > 0) out << '\n';
      if (block.label.empty()) {
        fill(out, margin, block.text, section_indent);
      } else if (block.text.empty()) {
        fill(out, margin, plain_of(block.label), item_indent);
      } else if (block.compact && section_indent + plain_of(block.label).size() < item_indent) {
        // Exit codes come this way: 7 + 3 = 10 is below 11, so "123" is padded by one blank. A
        // label of four characters would reach 11 and leave no gap, so it goes on a line of its
        // own.
        std::string lead = margin + plain_of(block.label);
        lead.resize(item_indent, ' ');
        fill(out, std::move(lead), block.text, item_indent);
      } else {
        out << margin << plain_of(block.label) << '\n';
        fill(out, std::string(item_indent, ' '), block.text, item_indent);
      }
    }
  }
  return out.str();
}

// Works character by character, so the backslashes it adds are not escaped again. Text must pass
// through here before font escapes are put round it; escaping afterwards would print them. "a-b"
// becomes "a\-b".
std::string groff_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// A text line that groff must not take for a request.
std::string groff_line(std::string text) {
  // \& has no width but stops the line from starting with a control character. It must be added
  // after groff_escape, which would otherwise print it. Only the first character is tested, so the
  // text must be a single line.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) text.insert(0, "\\&");
  return text;
}

// Each bold or italic span switches back to roman at its end, because a roman span sets no font
// itself.
std::string groff_of(const Spans& spans) {
  std::string out;
  for (const Span& span : spans) {
    switch (span.style) {
      case Span::Style::Roman: out += groff_escape(span.text); break;
      case Span::Style::Bold: out += "\\fB" + groff_escape(span.text) + "\\fR"; break;
      case Span::Style::Italic: out += "\\fI" + groff_escape(span.text) + "\\fR"; break;
    }
  }
  return out;
}

// Puts the text on one line: a line break kept inside a paragraph could leave a '.' at the start
// of a line, where groff reads a request.
std::string joined_words(std::string_view text) {
  std::string out;
  for (const std::string& word : words(text)) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::string render_groff(const Command& command, const std::vector<Section>& sections) {
  const auto unquoted = [](std::string text) {
    // The header arguments stand between double quotes, and a quote inside one would end it early.
    std::erase(text, '"');
    return text;
  };
  std::string program = command.program_command().name();
  std::string title = command.path();
  std::replace(title.begin(), title.end(), ' ', '-');
  // The unsigned char parameter matters: toupper is undefined for a negative char. "prog create"
  // ends up as "PROG-CREATE".
  std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) { return std::toupper(c); });
  std::ostringstream out;
  // After the section number come the date, left empty, then the footer and header texts.
  out << ".TH \"" << unquoted(title) << "\" 1 \"\" \"" << unquoted(program + " " + command.version())
      << "\" \"" << unquoted(program) << " Manual\"\n";
  for (const Section& section : sections) {
    out << ".SH \"" << unquoted(section.title) << "\"\n";
    for (const Block& block : section.blocks) {
      if (block.label.empty()) {
        out << ".PP\n" << groff_line(groff_escape(joined_words(block.text))) << '\n';
      } else if (block.text.empty()) {
        out << ".PP\n" << groff_line(groff_of(block.label)) << '\n';
      } else {
        // groff takes the first line after .TP as the label and what follows as its text, so the
        // label must not be split over lines.
        out << ".TP 4\n"
            << groff_line(groff_of(block.label)) << '\n'
            << groff_line(groff_escape(joined_words(block.text))) << '\n';
      }
    }
  }
  return out.str();
}

// Walks down from the program, asking each App which subcommand it parsed and matching that App's
// address to its Command. Following only the first is enough, as prepare allows at most one. Also
// used after a failed parse, so the deepest command reached reports the error.
Command& selected(Command& program) {
  Command* command = &program;
  for (;;) {
    const std::vector<CLI::App*> parsed = command->app().get_subcommands();
    if (parsed.empty()) return *command;
    const auto& subs = command->subcommands();
    const auto it = std::find_if(subs.begin(), subs.end(),
                                 [&parsed](const auto& sub) { return &sub->app() == parsed.front(); });
    if (it == subs.end()) return *command;
    command = it->get();
  }
}

// CLI11's error for arguments `command` did not take, listed in
// command-line order (CLI11 lists them reversed); nothing when there are
// none. Only options when `options_only`.
std::optional<std::string> not_expected(const Command& command, bool options_only) {
  std::vector<std::string> args;
  // A lone "-" has length 1 and does not count as an option.
  for (const std::string& arg : command.app().remaining())
    if (!options_only || (arg.size() > 1 && arg.front() == '-')) args.push_back(arg);
  if (args.empty()) return std::nullopt;
  // ExtrasError joins its list from back to front, so reversing it first brings the message into
  // command-line order.
  std::reverse(args.begin(), args.end());
  return CLI::ExtrasError(args).what();
}

int cli_error(const Command& command, std::string_view message, std::ostream& err) {
  err << command.path() << ": " << message << '\n'
      << "Usage: " << plain_of(synopsis(command)) << '\n'
      << "Try '" << command.path() << " --help' for more information.\n";
  return exit_cli_error;
}

int internal_error(std::string_view program, std::string_view what, std::ostream& err) {
  err << program << ": internal error, uncaught exception:\n  " << what << '\n';
  return exit_internal_error;
}

[[nodiscard]] Result<Format> help_format(const Command& command) {
  // CLI11 records a bare --help as "true" and --help=FMT as FMT. The last one given wins:
  // "--help=plain --help=groff" yields Groff.
  const std::vector<std::string>& values = command.app().get_help_ptr()->results();
  const std::string value = values.empty() ? "true" : values.back();
  if (value == "true" || value == "plain") return Format::Plain;
  if (value == "groff") return Format::Groff;
  return error("invalid value '" + value + "' for option '--help', expected plain or groff");
}

}  // namespace

const std::vector<Exit_info>& default_exits() {
  static const std::vector<Exit_info> exits{
      {exit_ok, "on success."},
      {exit_some_error, "on indiscriminate errors reported on standard error."},
      {exit_cli_error, "on command line parsing errors."},
      {exit_internal_error, "on unexpected internal errors (bugs)."},
  };
  return exits;
}

// A program hands over its App in `owned`; a subcommand passes null there, since its App belongs
// to the parent's App. `app` must be set in both cases.
Command::Command(Info info, std::unique_ptr<CLI::App> owned, CLI::App* app, const Command* parent,
                 std::string version)
    : info_(std::move(info)),
      owned_app_(std::move(owned)),
      app_(app),
      parent_(parent),
      version_(std::move(version)) {
  // CLI11 copies the help flag and option defaults into a subcommand's App when it is created, so
  // setting them on the program, before it has subcommands, covers the tree. This also replaces
  // CLI11's default "-h,--help", leaving -h free.
  if (parent_ == nullptr) {
    app_->set_help_flag("--help", "Show this help.");
    app_->option_defaults()->group(std::string(options_section));
  }
  // The version flag is not copied down, so each command sets its own.
  app_->set_version_flag("--version", version_, "Show version information.");
}

// Defined here because destroying the unique_ptr needs the complete CLI::App, which the header
// only declares.
Command::~Command() = default;

std::unique_ptr<Command> Command::program(Info info, std::string version) {
  auto app = std::make_unique<CLI::App>(info.summary, info.name);
  // Taken before the unique_ptr is moved; the App itself stays where it is, so the pointer remains
  // valid.
  CLI::App* raw = app.get();
  return std::unique_ptr<Command>(new Command(std::move(info), std::move(app), raw, nullptr, std::move(version)));
}

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

const std::string& Command::version() const { return version_; }

const Command& Command::program_command() const { return parent_ ? parent_->program_command() : *this; }

Command& Command::subcommand(Info info) {
  CLI::App* app = app_->add_subcommand(info.name, info.summary);
  // The vector holds pointers, so returned references and the children's parent_ stay valid as
  // more subcommands are added.
  subcommands_.push_back(std::unique_ptr<Command>(new Command(std::move(info), nullptr, app, this, version_)));
  return *subcommands_.back();
}

void Command::before_action(std::function<Result<void>()> step) { before_.push_back(std::move(step)); }

void Command::action(std::function<Result<int>()> run) { action_ = std::move(run); }

// Must run after all declarations, as the limits depend on them: a command with subcommands and an
// action accepts 0 or 1 of them, one without an action needs exactly 1.
void Command::prepare() {
  if (!subcommands_.empty()) app_->require_subcommand(action_ ? 0 : 1, 1);
  for (auto& sub : subcommands_) sub->prepare();
}

CLI::Option* in_range(CLI::Option* option, std::int64_t lowest, std::int64_t highest) {
  // The validator sees the text before conversion, and an empty answer means accepted. With the
  // range 1 to 10, "12" is answered by "12 is out of range (1 to 10)".
  const auto check = [lowest, highest](const std::string& text) -> std::string {
    // Read as CLI11 reads integers, to see what its reading would hide.
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good figure.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    const bool figure = !text.empty() && end == text.c_str() + text.size();
    // Beyond 64 bits strtoll returns the nearest limit, which can equal `highest` or `lowest` and
    // pass the comparison; ERANGE tells the two apart.
    if (!figure || (errno != ERANGE && value >= lowest && value <= highest)) return {};
    return text + " is out of range (" + std::to_string(lowest) + " to " + std::to_string(highest) + ")";
  };
  // CLI11 appends a validator's description to the type name, which option_label prints; an empty
  // one adds nothing.
  return option->check(CLI::Validator(check, "").description(""));
}

std::string render(const Command& command, Format format) {
  const std::vector<Section> sections = document(command);
  return format == Format::Plain ? render_plain(sections) : render_groff(command, sections);
}

int evaluate(Command& program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  program.prepare();
  // Only the first argument selects a subcommand: in `prog -q sub x` the
  // option belongs to the program's own command line, which then gets every
  // argument, so `sub` is not taken as a subcommand behind the option.
  const bool names_subcommand =
      !args.empty() && std::any_of(program.subcommands().begin(), program.subcommands().end(),
                                   [&args](const auto& sub) { return sub->name() == args.front(); });
  // CLI11 does not match a disabled subcommand. The flag is set both ways, so evaluating the same
  // program again does not inherit the previous choice.
  for (const auto& sub : program.subcommands()) sub->app().disabled(!names_subcommand);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 consumes from the back
  // The order of the handlers matters: the help and version exceptions derive from ParseError, and
  // that from std::exception, so a wider handler placed first would take them.
  try {
    program.app().parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const Command& command = selected(program);
    // A wrong FMT shows up only here, and gives a command-line error in place of the manual.
    const Result<Format> format = help_format(command);
    if (!format) return cli_error(command, format.error(), err);
    out << render(command, *format);
    return exit_ok;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    return exit_ok;
  } catch (const CLI::ParseError& e) {
    // CLI11 reports the arguments a command does not take only after it has
    // checked the values given, so a value that an unknown option pushed
    // into a positional's place is blamed first: in `create --memory 64
    // NAME IMAGE`, 64 becomes the name and NAME the image. The unknown
    // option is the fault to report.
    const Command& command = selected(program);
    // When leftover arguments are the error itself, all are listed; otherwise only leftover
    // options are, and without those CLI11's own message stands.
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    return cli_error(command, not_expected(command, !extras).value_or(e.what()), err);
  } catch (const std::exception& e) {
    return internal_error(program.name(), e.what(), err);
  }

  Command& command = selected(program);
  try {
    // The first failing step ends the run, so later steps and the action can rely on the earlier
    // ones.
    for (const auto& step : command.before_) {
      const Result<void> ready = step();
      if (!ready) return cli_error(command, ready.error(), err);
    }
    // Reached by a command with neither action nor subcommands.
    if (!command.action_) return exit_ok;
    const Result<int> status = command.action_();
    if (!status) return cli_error(command, status.error(), err);
    return *status;
  } catch (const std::exception& e) {
    return internal_error(program.name(), e.what(), err);
  } catch (...) {
    return internal_error(program.name(), "unknown exception", err);
  }
}

int run(int argc, const char* const argv[], Info info, std::string version,
        const std::function<void(Command&)>& define) {
  // Copied before info is moved from, as the handlers below still need it.
  const std::string name = info.name;
  try {
    const std::unique_ptr<Command> program = Command::program(std::move(info), std::move(version));
    define(*program);
    // argv[0] is skipped, so argc must be at least 1.
    return evaluate(*program, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    return internal_error(name, e.what(), std::cerr);
  } catch (...) {
    return internal_error(name, "unknown exception", std::cerr);
  }
}

}  // namespace manual
