/*
 * Drives the command layer from argument lists to exit status, output, error text and the steps
 * that ran. Probe defines one program with a subcommand, binds its options to its own fields and
 * logs each action in steps_, so a test can tell what ran as well as what was printed. ManualTest
 * gives each test a new Probe, while the failure table builds one per case. Evaluation happens in
 * process on string streams, apart from the last test, which calls run with an argv and captures
 * standard error.
 */
#include "manual.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace manual {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The arguments come without the program name. The program is taken by reference and outlives the
// call, so a test can evaluate it again and look at the variables its options filled.
Outcome evaluate_args(Command& program, const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = evaluate(program, args, out, err);
  return {status, out.str(), err.str()};
}

// A program with an argument, options in two sections, its own exit status
// and a subcommand; it records the steps it runs.
struct Probe {
  // The options and lambdas set up here refer to this object's own fields, so a Probe has to stay
  // where it was built. Moving it would leave them pointing at the old object.
  Probe()
      : program_(Command::program({.name = "probe",
                                   .summary = "Probe $(tname)",
                                   .description = {"$(tname) checks\n      the manual layer.", "Second paragraph."},
                                   .exits = {{7, "on probing."}}},
                                  "version 1.2.3 protocol version 5")) {
    CLI::App& app = program_->app();
    app.add_option("TARGET", target_, "What $(tname) probes.");
    // The default is read from count_ at this moment. The field's initializer has already run, so
    // help shows "(absent=5)".
    app.add_option("--count", count_, "How often.")->capture_default_str();
    app.add_flag("-f,--force", force_, "Force it.");
    app.add_option("--peer", peer_, "Peer to greet.")->type_name("HOST")->group("NETWORKING OPTIONS");
    // Runs ahead of the program's own action. An error from here ends the evaluation, so "refused"
    // logs "program before" and nothing more. Selecting the subcommand does not run it.
    program_->before_action([this]() -> Result<void> {
      steps_.push_back("program before");
      if (target_ == "refused") return error("target refused");
      return {};
    });
    // The three ways an action can end: a returned error gives status 124 with the usage text, an
    // exception gives 125 without it, and a plain number becomes the exit status itself.
    program_->action([this]() -> Result<int> {
      steps_.push_back("program action");
      if (target_ == "bad") return error("bad target");
      if (target_ == "throw") throw std::runtime_error("boom");
      return count_;
    });

    Command& sub = program_->subcommand({.name = "sub", .summary = "Run $(tname)", .description = {"$(tname) runs."}});
    sub.app().add_option("NAME", name_, "Name of it.")->required();
    // CLI11 adds a validator's description to the type shown in help. Blanking it, on a copy of
    // the shared ExistingPath, keeps the check and leaves just "CERT" in the manual. Being
    // optional, the argument stands in brackets in the synopsis.
    sub.app()
        .add_option("CERT", cert_, "Certificate.")
        ->check(CLI::ExistingPath.description(""))
        ->group("CRYPTOGRAPHIC KEY OPTIONS");
    sub.action([this]() -> Result<int> {
      steps_.push_back("sub action " + name_);
      return 0;
    });
  }

  std::unique_ptr<Command> program_;
  std::string target_;
  int count_ = 5;
  bool force_ = false;
  std::string peer_;
  std::string name_;
  std::string cert_;
  // Steps in the order they ran. It stays empty when parsing fails or when help is asked for,
  // which is how tests prove that no action was reached.
  std::vector<std::string> steps_;
};

// googletest constructs the fixture anew for each test, so count_ is 5 and steps_ is empty at the
// start. Two evaluations within one test share the same fields.
class ManualTest : public testing::Test, protected Probe {};

TEST_F(ManualTest, PlainHelpIsTheWholeManual) {
  const Outcome outcome = evaluate_args(*program_, {"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  // The whole text is compared, so a change of section order, indent or wording shows up here. The
  // line break and spaces inside the first description paragraph shrink to one space, $(tname)
  // becomes "probe", and the program's own status 7 is listed before the common ones, padded to
  // the width of "123".
  EXPECT_EQ(outcome.out,
            "NAME\n"
            "       probe - Probe probe\n"
            "\n"
            "SYNOPSIS\n"
            "       probe [OPTION]... [TARGET] COMMAND ...\n"
            "\n"
            "DESCRIPTION\n"
            "       probe checks the manual layer.\n"
            "\n"
            "       Second paragraph.\n"
            "\n"
            "COMMANDS\n"
            "       sub\n"
            "           Run sub\n"
            "\n"
            "ARGUMENTS\n"
            "       TARGET\n"
            "           What probe probes.\n"
            "\n"
            "OPTIONS\n"
            "       --count=INT (absent=5)\n"
            "           How often.\n"
            "\n"
            "       -f, --force\n"
            "           Force it.\n"
            "\n"
            "COMMON OPTIONS\n"
            "       --help[=FMT]\n"
            "           Show this help in format FMT. The value FMT must be one of plain (the\n"
            "           default) or groff.\n"
            "\n"
            "       --version\n"
            "           Show version information.\n"
            "\n"
            "NETWORKING OPTIONS\n"
            "       --peer=HOST\n"
            "           Peer to greet.\n"
            "\n"
            "EXIT STATUS\n"
            "       probe exits with:\n"
            "\n"
            "       7   on probing.\n"
            "\n"
            "       0   on success.\n"
            "\n"
            "       123 on indiscriminate errors reported on standard error.\n"
            "\n"
            "       124 on command line parsing errors.\n"
            "\n"
            "       125 on unexpected internal errors (bugs).\n");
}

TEST_F(ManualTest, SubcommandHelpIsItsOwnManual) {
  // The help request wins over the missing required argument.
  const Outcome outcome = evaluate_args(*program_, {"sub", "--help=plain"});
  EXPECT_EQ(outcome.status, 0);
  // The subcommand's name appears in three forms: "probe-sub" in NAME, "probe sub" in the
  // synopsis, and plain "sub" where $(tname) stood.
  EXPECT_TRUE(outcome.out.starts_with("NAME\n       probe-sub - Run sub\n\nSYNOPSIS\n"
                                      "       probe sub [OPTION]... NAME [CERT]\n\n"
                                      "DESCRIPTION\n       sub runs.\n"))
      << outcome.out;
  EXPECT_NE(outcome.out.find("CRYPTOGRAPHIC KEY OPTIONS\n       CERT\n           Certificate.\n"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("--count"), std::string::npos);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(ManualTest, GroffHelpIsAManPage) {
  // The text is chosen for the characters that roff treats specially: a dot at the start of a
  // line, a dash and a backslash. It borrows target_ simply to have a variable to bind.
  program_->app().add_option("--dots", target_, ".starts with a dot - and has a \\ backslash");
  const Outcome outcome = evaluate_args(*program_, {"--help=groff"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.out.starts_with(".TH \"PROBE\" 1 \"\" \"probe version 1.2.3 protocol version 5\" "
                                      "\"probe Manual\"\n.SH \"NAME\"\n.PP\nprobe \\- Probe probe\n"))
      << outcome.out;
  EXPECT_NE(outcome.out.find(".TP 4\n\\fB\\-\\-count\\fR=\\fIINT\\fR (absent=5)\nHow often.\n"), std::string::npos)
      << outcome.out;
  // A leading dot would be read as a roff request, so "\&" is put before it. The dash turns into
  // "\-" and the backslash into "\e".
  EXPECT_NE(outcome.out.find("\n\\&.starts with a dot \\- and has a \\e backslash\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find(".SH \"EXIT STATUS\"\n.PP\nprobe exits with:\n.TP 4\n7\non probing.\n"),
            std::string::npos);
}

TEST_F(ManualTest, LongParagraphsAreFilledToEightyColumns) {
  // With the indent of 7, the first two words take 7 + 30 + 1 + 30 = 68 columns, and a third would
  // reach 99, so the line breaks there. The word of 90 letters cannot fit at all and is left whole
  // on a line of its own.
  Command& sub = program_->subcommand(
      {.name = "long", .summary = "Long", .description = {std::string(30, 'a') + " " + std::string(30, 'b') + " " +
                                                          std::string(30, 'c') + " " + std::string(90, 'd')}});
  sub.action([] { return Result<int>(0); });
  const Outcome outcome = evaluate_args(*program_, {"long", "--help"});
  EXPECT_NE(outcome.out.find("       " + std::string(30, 'a') + " " + std::string(30, 'b') + "\n       " +
                             std::string(30, 'c') + "\n       " + std::string(90, 'd') + "\n"),
            std::string::npos)
      << outcome.out;
}

TEST_F(ManualTest, VersionPrintsTheVersionText) {
  // Asking the subcommand gives the program's version text too, and the request wins although NAME
  // is missing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"sub", "--version"}}) {
    const Outcome outcome = evaluate_args(*program_, args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "version 1.2.3 protocol version 5\n");
  }
}

TEST_F(ManualTest, ActionGivesTheExitStatus) {
  // "fine" is none of the words Probe reacts to, so the action returns count_, here 3 in place of
  // the default 5.
  const Outcome outcome = evaluate_args(*program_, {"--count", "3", "fine"});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(steps_, (std::vector<std::string>{"program before", "program action"}));
}

TEST_F(ManualTest, SelectedSubcommandRunsAlone) {
  const Outcome outcome = evaluate_args(*program_, {"sub", "x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(steps_, (std::vector<std::string>{"sub action x"}));
}

// A subcommand is named by the first argument only; behind an option of
// the program its name is one of the program's own arguments.
TEST_F(ManualTest, SubcommandNamedAfterAProgramOptionIsAnArgument) {
  const Outcome outcome = evaluate_args(*program_, {"--count", "4", "sub"});
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(target_, "sub");
  EXPECT_EQ(steps_, (std::vector<std::string>{"program before", "program action"}));
  // Here "sub" fills TARGET and "x" has no place left, hence the parsing error. The next
  // evaluation on the same program selects the subcommand again, so a failed parse must leave
  // nothing behind.
  EXPECT_EQ(evaluate_args(*program_, {"-f", "sub", "x"}).status, 124);
  EXPECT_EQ(evaluate_args(*program_, {"sub", "y"}).status, 0);
  EXPECT_EQ(name_, "y");
}

TEST(ManualFailureTest, FailuresGiveTheirStatusAndReport) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> steps;
  };
  const std::string usage = "Usage: probe [OPTION]... [TARGET] COMMAND ...\nTry 'probe --help' for more information.\n";
  const std::string sub_usage =
      "Usage: probe sub [OPTION]... NAME [CERT]\nTry 'probe sub --help' for more information.\n";
  // Empty steps mean the fault was found before an action ran. In the first --memory row, 64 lands
  // in NAME and "nosuch" in CERT, whose path check would fail, yet the option is what gets
  // reported. In the last row "/" is a valid CERT, so the surplus "more" is listed along with
  // --nosuch.
  const std::vector<Case> cases{
      {{"bad"}, 124, "probe: bad target\n" + usage, {"program before", "program action"}},
      {{"refused"}, 124, "probe: target refused\n" + usage, {"program before"}},
      {{"throw"}, 125, "probe: internal error, uncaught exception:\n  boom\n", {"program before", "program action"}},
      {{"--nosuch"}, 124, "probe: The following argument was not expected: --nosuch\n" + usage, {}},
      {{"--count", "many"}, 124, "probe: Could not convert: --count = many\n" + usage, {}},
      {{"--help=html"}, 124, "probe: invalid value 'html' for option '--help', expected plain or groff\n" + usage, {}},
      {{"sub"}, 124, "probe sub: NAME is required\n" + sub_usage, {}},
      {{"sub", "x", "nosuch"}, 124, "probe sub: CERT: Path does not exist: nosuch\n" + sub_usage, {}},
      // An unknown option's value takes a positional's place: the option is
      // the fault, not the argument pushed into the next place.
      {{"sub", "--memory", "64", "nosuch"}, 124,
       "probe sub: The following argument was not expected: --memory\n" + sub_usage, {}},
      {{"sub", "--memory", "64", "--mem", "x", "nosuch"}, 124,
       "probe sub: The following arguments were not expected: --memory --mem\n" + sub_usage, {}},
      {{"sub", "x", "/", "more", "--nosuch"}, 124,
       "probe sub: The following arguments were not expected: more --nosuch\n" + sub_usage, {}},
  };
  for (const Case& c : cases) {
    // A new Probe per case keeps the steps and bound values of one row out of the next.
    Probe probe;
    const Outcome outcome = evaluate_args(*probe.program_, c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args.back();
    EXPECT_EQ(outcome.err, c.err) << c.args.back();
    EXPECT_EQ(probe.steps_, c.steps) << c.args.back();
  }
}

TEST(ManualGroupTest, GroupWithoutActionNeedsASubcommand) {
  auto program = Command::program({.name = "group", .summary = "Group"}, "v");
  // The subcommand has an action but the program has none, so an empty argument list leaves
  // nothing to run and counts as a command line error.
  program->subcommand({.name = "one", .summary = "One"}).action([] { return Result<int>(0); });
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(evaluate(*program, {}, out, err), 124);
  EXPECT_TRUE(err.str().starts_with("group: A subcommand is required\n")) << err.str();
}

TEST(ManualRunTest, ExceptionWhileDefiningIsAnInternalError) {
  const char* argv[] = {"prog", nullptr};
  testing::internal::CaptureStderr();
  // The callback that defines the program throws before there is anything to evaluate. The run
  // function must still turn this into status 125 with the same report as an exception from an
  // action, written to the real standard error.
  const int status = run(1, argv, {.name = "prog", .summary = "Prog"}, "v",
                         [](Command&) { throw std::invalid_argument("OS Plan9 not supported"); });
  EXPECT_EQ(status, 125);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: internal error, uncaught exception:\n  OS Plan9 not supported\n");
}

}  // namespace
}  // namespace manual
