/*
 * Checks the core of the statistics daemon: reading process figures, handling commands and
 * gathering records for subscribers. A fixture replaces the host's facilities with fakes and
 * writes process directories into a temporary tree, so no VMM or network device is needed.
 * Commands go through handle, which returns a new state along with the reply; tick then takes a
 * state and returns the next one with the messages to send. Tests thread these states by hand and
 * also check the captured log lines.
 */
#include "quorvel_stats_pure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logs.hpp"
#include "quorvel_stats/connection.hpp"
#include "support/temp_dir.hpp"

namespace quorvel_stats_pure {
namespace {

namespace fs = std::filesystem;
using quorvel_stats_stubs::Failure;
using quorvel_stats_stubs::Not_found;
using quorvel_stats_stubs::System_error;
using vmm_commands::Wire;
using vmm_core::Name;

Name name_of(const std::string& text) { return Name::of_string(text).value(); }

// Opening the stream truncates the file, so a second call replaces the content.
void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The entries after the command of a stat line, 2 to 51 by default, each its
// own index unless given in `values`.
std::string stat_tail(const std::map<int, std::string>& values, int last = 51) {
  // With the pid and the command in front, the default gives 52 fields, and `last` = 50 gives 51.
  // An empty value leaves two spaces in a row, which is how the test for an empty entry is made.
  std::string tail;
  for (int entry = 2; entry <= last; ++entry) {
    if (!tail.empty()) tail += ' ';
    const auto given = values.find(entry);
    tail += given != values.end() ? given->second : std::to_string(entry);
  }
  return tail;
}

const std::map<int, std::string> figures = {{9, "11"},   {11, "2"},      {13, "250"}, {14, "50"},
                                            {22, "123456"}, {23, "77"}, {35, "5"}};
// The blanks around the 4 have to be trimmed before it is parsed as a number.
const std::string status_text =
    "Name:\tsolo5-hvt\nState:\tS (sleeping)\nvoluntary_ctxt_switches:\t31\nnonvoluntary_ctxt_switches:\t 4 \n";

// A fake /proc and fake host facilities, restored afterwards.
class StatsPureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // host() is shared by all tests of the program, and the fakes below capture this fixture. The
    // copy is needed to put the former functions back before the fixture is gone.
    saved_ = host();
    // Selects the reading of /proc, whatever system the tests run on.
    host().freebsd = false;
    host().proc_root = proc.str();
    host().clock_tick = [] { return Binding_result<std::int64_t>(100); };
    // The index is the number in the name, so tap3 has index 3; a name that does not begin with
    // tap is not found.
    host().ifindex_by_name = [](const std::string& tap) -> Binding_result<unsigned> {
      if (tap.starts_with("tap")) return static_cast<unsigned>(std::stoul(tap.substr(3)));
      return std::unexpected(Failure{Not_found{}});
    };
    // The result carries the index, so a test can tell which interface was read. The bridge is
    // filled with a tap name that the code under test has to replace.
    host().ifdata = [](unsigned index) -> Binding_result<vmm_core::Ifdata> {
      vmm_core::Ifdata data;
      data.bridge = "tap" + std::to_string(index);
      data.input_packets = index;
      return data;
    };
    // Attempts are counted before the outcome is decided, so refused ones count too. The pointers
    // in the handle only fill it; neither fake follows them.
    host().vmmapi_open = [this](const std::string&) -> Binding_result<Vmmapi_handle> {
      ++open_calls;
      if (!vmm_opens) return std::unexpected(Failure{System_error{EACCES, "vm_open"}});
      return Vmmapi_handle{&open_calls, &open_calls};
    };
    host().vmmapi_close = [this](Vmmapi_handle) { ++close_calls; };
    host().vmmapi_stats = [](Vmmapi_handle) { return vmm_core::Vmm_stats{{"exits", 7}}; };
    logs::set_level(logs::Level::Debug);
    // `log` and `levels` grow together, so the same index in both belongs to one line.
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      log.emplace_back(text);
      levels.push_back(level);
    });
  }
  void TearDown() override {
    // The reporter captures this fixture, so it is removed before the fixture is destroyed.
    logs::set_reporter(nullptr);
    logs::set_level(logs::Level::Warning);
    host() = saved_;
  }

  fs::path process(std::int64_t pid) const { return proc.path() / std::to_string(pid); }

  // A process directory with the figures above, changed by the arguments.
  void add_process(std::int64_t pid, const std::string& stat_line = "",
                   const std::string& statm = "1000 77 20 30 0 400 0", const std::string& status = status_text) {
    // An existing directory is no error, so tests call add_process again to bring back a file that
    // they removed.
    fs::create_directories(process(pid));
    // An empty argument stands for the default line, so an empty stat file has to be written
    // separately.
    write(process(pid) / "stat",
          stat_line.empty() ? std::to_string(pid) + " (solo5-hvt) " + stat_tail(figures) + "\n" : stat_line);
    write(process(pid) / "statm", statm + "\n");
    write(process(pid) / "status", status);
  }

  // A process's start is taken from the change time of its directory. Nanoseconds are cut to
  // microseconds, as in the figures compared with it.
  vmm_core::Timeval start_of(std::int64_t pid) const {
    struct ::stat info {};
    EXPECT_EQ(::stat(process(pid).c_str(), &info), 0);
    return {info.st_ctim.tv_sec, info.st_ctim.tv_nsec / 1000};
  }

  // Counts lines that contain the text at whatever level, while logged_at wants the whole line and
  // a given level.
  std::size_t logged(const std::string& part) const {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  std::size_t logged_at(logs::Level level, const std::string& line) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < log.size(); ++i) count += levels[i] == level && log[i] == line ? 1 : 0;
    return count;
  }

  // The socket is never connected: the tests only compare which connection a message or
  // subscription belongs to.
  std::shared_ptr<quorvel_stats::Connection> connection() {
    return std::make_shared<quorvel_stats::Connection>(vmm_lwt::Socket(io));
  }

  static Wire command(const std::string& name, vmm_commands::Stats_cmd cmd) {
    return {vmm_commands::header(name_of(name)), vmm_commands::Command{std::move(cmd)}};
  }

  Stats_state apply(const Stats_state& state, const std::shared_ptr<quorvel_stats::Connection>& from,
                    const Wire& wire) {
    // handle leaves the given state as it was and returns a new one, so tests can branch several
    // times from one state.
    Result<Handled> handled = handle(state, from, wire);
    EXPECT_TRUE(handled.has_value()) << handled.error();
    // After a failure, already recorded above, the old state is returned so that the test can go
    // on.
    return handled ? handled->state : state;
  }

  // The first field of Stats_add, the VMM device, is left empty, so unikernels added this way have
  // no device to open.
  Stats_state added(const Stats_state& state, const std::string& name, std::int64_t pid,
                    std::vector<std::pair<std::string, std::string>> taps = {}) {
    return apply(state, connection(), command(name, vmm_commands::Stats_add{"", pid, std::move(taps)}));
  }

  test_support::Temp_dir proc;
  asio::io_context io;
  std::vector<std::string> log;
  std::vector<logs::Level> levels;  // of each line of `log`
  bool vmm_opens = false;
  int open_calls = 0;
  int close_calls = 0;

 private:
  Host saved_;
};

TEST_F(StatsPureTest, LinuxRusageFillsBothRecords) {
  add_process(42);
  const auto read = linux_rusage(42);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Figures that the test does not set have to stay zero, since whole records are compared.
  vmm_core::Rusage usage;
  usage.utime = {2, 500000};
  usage.stime = {0, 500000};
  usage.maxrss = 77;
  usage.minflt = 11;
  usage.majflt = 2;
  usage.nswap = 5;
  usage.nvcsw = 31;
  usage.nivcsw = 4;
  vmm_core::Kinfo_mem mem;
  mem.vsize = 123456;
  mem.rss = 77;
  // From the statm line `1000 77 20 30 0 400 0`: entry 3 is the text size, and entry 5 fills both
  // the data and the stack size.
  mem.tsize = 30;
  mem.dsize = 400;
  mem.ssize = 400;
  // User and system time together: 300 ticks at 100 a second are 3 s, in microseconds.
  mem.runtime = 3000000;
  mem.start = start_of(42);
  EXPECT_EQ(read->first, usage);
  EXPECT_EQ(read->second, mem);
}

// A command may itself hold spaces and parentheses. Ending it at the first closing one would shift
// all later fields, so minflt would no longer be found at index 9.
TEST_F(StatsPureTest, LinuxRusageCutsAtTheFirstOpeningAndLastClosingParenthesis) {
  add_process(7, "7 (we) ird) (x) " + stat_tail(figures) + "\n");
  ASSERT_EQ(parse_proc_stat("7 (we) ird) (x) R 1").value(), (std::vector<std::string>{"7", "we) ird) (x", "R", "1"}));
  const auto read = linux_rusage(7);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->first.minflt, 11);
}

TEST_F(StatsPureTest, LinuxRusageFailures) {
  const std::string path_of_stat = (proc.path() / "1" / "stat").string();
  const struct {
    const char* what;
    std::string stat_line;
    std::string statm;
    std::string status;
    std::string expected;
  } cases[] = {
      {"no parenthesis", "1 solo5 R 1 2\n", "1 2 3 4 5 6 7", status_text, "unable to parse /proc/<pid>/stat"},
      {"nothing after )", "1 (solo5)", "1 2 3 4 5 6 7", status_text, "unable to parse /proc/<pid>/stat"},
      {"( first", "(solo5) R", "1 2 3 4 5 6 7", status_text, "unable to parse /proc/<pid>/stat"},
      {"51 fields", "1 (x) " + stat_tail(figures, 50) + "\n", "1 2 3 4 5 6 7", status_text,
       "couldn't read /proc/<pid>/stat"},
      {"6 statm fields", "", "1 2 3 4 5 6", status_text, "couldn't read /proc/<pid>/stat"},
      {"two spaces make an empty entry", "1 (x) " + stat_tail({{9, ""}}) + "\n", "1 2 3 4 5 6 7", status_text,
       "couldn't parse integer"},
      {"utime not a number", "1 (x) " + stat_tail({{13, "2.5"}}) + "\n", "1 2 3 4 5 6 7", status_text,
       "couldn't parse integer"},
      {"statm not a number", "", "1 2 3 x 5 6 7", status_text, "couldn't parse integer"},
      {"no nonvoluntary switches", "", "1 2 3 4 5 6 7", "voluntary_ctxt_switches: 3\n",
       "error parsing /proc/<pid>/status"},
      {"switches not a number", "", "1 2 3 4 5 6 7",
       "voluntary_ctxt_switches: many\nnonvoluntary_ctxt_switches: 1\n", "error parsing /proc/<pid>/status"},
      {"empty stat", "\n", "1 2 3 4 5 6 7", status_text, "unable to parse /proc/<pid>/stat"},
  };
  for (const auto& c : cases) {
    // Starting from an empty directory keeps files of the previous case from hiding a failure.
    fs::remove_all(process(1));
    add_process(1, c.stat_line, c.statm, c.status);
    // add_process turns an empty argument into the default line, so the case is marked by a lone
    // newline and the file is emptied here.
    if (c.stat_line == "\n") write(process(1) / "stat", "");
    const auto read = linux_rusage(1);
    ASSERT_FALSE(read.has_value()) << c.what;
    // For the empty file the message contains the full path, so it is compared with path_of_stat
    // and not with the text in the table.
    EXPECT_EQ(read.error(), c.stat_line == "\n" ? "Error reading file \"" + path_of_stat + "\"" : c.expected)
        << c.what;
  }
}

TEST_F(StatsPureTest, LinuxRusageMissingEntries) {
  // Without a directory for the pid, the first step already fails, before a file is opened.
  EXPECT_EQ(linux_rusage(3).error(), "failed to stat process");
  add_process(3);
  fs::remove(process(3) / "statm");
  EXPECT_EQ(linux_rusage(3).error(), "Error reading file \"" + (process(3) / "statm").string() + "\"");
  // Restores the file removed before, so that each check has a single cause of failure.
  add_process(3);
  fs::remove(process(3) / "status");
  EXPECT_EQ(linux_rusage(3).error(), "error reading file /proc/3/status");
  add_process(3);
  // All files are complete again; the failing conversion factor alone makes the reading fail.
  host().clock_tick = [] { return Binding_result<std::int64_t>(std::unexpected(Failure{System_error{EINVAL, "sysconf"}})); };
  EXPECT_EQ(linux_rusage(3).error(), "clock tick unavailable: sysconf: Invalid argument");
}

TEST_F(StatsPureTest, TickConversionsAndHelpers) {
  EXPECT_EQ(time_of_int64(250, 100), (vmm_core::Timeval{2, 500000}));
  // 7 ticks at 3 a second are 2 s and a third, and the microseconds are cut, not rounded.
  EXPECT_EQ(time_of_int64(7, 3), (vmm_core::Timeval{2, 333333}));
  EXPECT_EQ(time_of_int64(0, 100), (vmm_core::Timeval{0, 0}));
  EXPECT_EQ(i64("-9223372036854775808").value(), INT64_MIN);
  // The whole text must be a decimal number within 64 bits: one above the maximum, a trailing
  // letter, a leading blank and a hexadecimal prefix are all refused.
  for (const char* bad : {"", "9223372036854775808", "1x", " 1", "0x10"}) EXPECT_FALSE(i64(bad).has_value()) << bad;
  // A line is split at its first colon, so `b: c` stays whole as the value of `a`. A line without
  // a colon becomes a key with an empty value.
  add_process(5, "", "1 2 3 4 5 6 7", "a:b: c \t\nno colon\nvoluntary_ctxt_switches:\t9\n");
  EXPECT_EQ(read_proc_status(5).value(),
            (Status{{"a", "b: c"}, {"no colon", ""}, {"voluntary_ctxt_switches", "9"}}));
  EXPECT_EQ(assoc_i64(read_proc_status(5).value(), "voluntary_ctxt_switches").value(), 9);
}

TEST_F(StatsPureTest, LinuxRusageOfThisProcess) {
  // Uses the real /proc and clock tick, so the parser is tried on what the running kernel writes.
  // Only relations are checked, as the figures vary.
  host().proc_root = "/proc";
  host().clock_tick = quorvel_stats_stubs::vmherder_sysconf_clock_tick;
  const auto read = linux_rusage(::getpid());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_GT(read->second.vsize, 0);
  EXPECT_GT(read->second.rss, 0);
  EXPECT_EQ(read->first.maxrss, read->second.rss);
  EXPECT_EQ(read->second.ssize, read->second.dsize);
  EXPECT_GT(read->second.start.seconds, 0);
}

TEST_F(StatsPureTest, CommandsAndTheirReplies) {
  const auto first = connection();
  const auto second = connection();
  // The tap is resolved to its index when the unikernel is added, and the index is kept with the
  // entry.
  Stats_state state = added(empty(), "a:u", 10, {{"service", "tap3"}});
  ASSERT_NE(state.names.lookup(name_of("a:u")), nullptr);
  // A new entry starts with the full number of attempts to open its VMM device in place of a
  // handle.
  EXPECT_EQ(state.pids.at(10), (Monitored_unikernel{vmm_open_attempts, "", {{"service", 3, "tap3"}}}));

  // The name decides, not the pid: 11 is new, but the name is taken.
  const Result<Handled> again = handle(state, first, command("a:u", vmm_commands::Stats_add{"", 11, {}}));
  EXPECT_EQ(again, std::unexpected(std::string("already monitored")));

  Result<Handled> removed = handle(state, first, command("b:never", vmm_commands::Stats_remove{}));
  ASSERT_TRUE(removed.has_value());
  // Removing an unknown name still succeeds for the client; only the log tells that nothing was
  // found.
  EXPECT_EQ(removed->reply, "removed");
  EXPECT_EQ(logged("no pid found for [unikernel: b:never]"), 1U);

  Result<Handled> subscribed = handle(state, first, command("a:", vmm_commands::Stats_subscribe{}));
  ASSERT_TRUE(subscribed.has_value());
  EXPECT_EQ(subscribed->reply, "subscribed");
  EXPECT_FALSE(subscribed->replaced.has_value());
  // One name has at most one subscriber. A second connection takes its place, and the first is
  // handed back in `replaced` so that the caller learns of it.
  Result<Handled> replacing = handle(subscribed->state, second, command("a:", vmm_commands::Stats_subscribe{}));
  ASSERT_TRUE(replacing.has_value() && replacing->replaced.has_value());
  EXPECT_EQ(replacing->replaced->connection, first);
  EXPECT_EQ(subscriber(replacing->state, name_of("a:"))->connection, second);

  EXPECT_EQ(handle(state, first, command(":", vmm_commands::Stats_initial{})),
            std::unexpected(std::string("unexpected message initial")));
  // A payload that is no command at all is refused with another text than a command that is not
  // expected here.
  const Wire data{vmm_commands::header(Name::root()), vmm_commands::Failure{"x"}};
  EXPECT_EQ(handle(state, first, data), std::unexpected(std::string("unexpected command")));

  removed = handle(state, first, command("a:u", vmm_commands::Stats_remove{}));
  ASSERT_TRUE(removed.has_value());
  // Both the map by pid and the tree by name must lose the entry.
  EXPECT_TRUE(removed->state.pids.empty());
  EXPECT_EQ(removed->state.names.lookup(name_of("a:u")), nullptr);
}

TEST_F(StatsPureTest, EverySubscriberReceivesTheNameRelativeToItsPath) {
  add_process(10);
  const auto root = connection();
  const auto at_a = connection();
  const auto full = connection();
  const auto elsewhere = connection();
  Stats_state state = added(empty(), "a:u", 10);
  state = apply(state, root, command(":", vmm_commands::Stats_subscribe{}));
  state = apply(state, at_a, command("a:", vmm_commands::Stats_subscribe{}));
  state = apply(state, full, command("a:u", vmm_commands::Stats_subscribe{}));
  state = apply(state, elsewhere, command("b:", vmm_commands::Stats_subscribe{}));

  // One reading is sent to each matching subscriber, from the root down to the full name. The
  // connection on `b:` is on another branch and gets nothing.
  const auto [after, outputs] = tick(false, state);
  const struct {
    std::shared_ptr<quorvel_stats::Connection> connection;
    std::string subscription;
    std::string named;
  } expected[] = {{root, ":", "a:u"}, {at_a, "a:", ":u"}, {full, "a:u", ":u"}};
  ASSERT_EQ(outputs.size(), std::size(expected));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].connection, expected[i].connection) << i;
    EXPECT_EQ(outputs[i].name, name_of(expected[i].subscription)) << i;
    EXPECT_EQ(outputs[i].message.header, vmm_commands::header(name_of(expected[i].named))) << i;
    // The process is read once for each gathering, not once for each subscriber.
    EXPECT_EQ(outputs[i].message.payload, outputs[0].message.payload) << "one reading for all";
  }
  EXPECT_NE(after.names.lookup(name_of("a:u")), nullptr);
}

TEST_F(StatsPureTest, ASubscriptionThatCannotNameTheUnikernelIsSkipped) {
  add_process(10);
  const auto path_only = connection();
  const auto root = connection();
  // Relative to the path `a:b:` the unikernel `a:b` would have no label left, so that subscriber
  // gets no message while the root one does.
  Stats_state state = added(empty(), "a:b", 10);
  state = apply(state, path_only, command("a:b:", vmm_commands::Stats_subscribe{}));
  state = apply(state, root, command(":", vmm_commands::Stats_subscribe{}));
  const auto [after, outputs] = tick(false, state);
  ASSERT_EQ(outputs.size(), 1U);
  EXPECT_EQ(outputs[0].connection, root);
}

// `:tenant` is a unikernel at the root and `tenant:` is a path below it. Treating both as the same
// place in the tree would let one client take over or end the other's subscription.
TEST_F(StatsPureTest, ANameAndAPathWithTheSameLabelsAreDifferentSubscriptions) {
  add_process(10);
  add_process(11);
  const auto operator_ = connection();
  const auto tenant = connection();
  Stats_state state = added(added(empty(), "tenant", 10), "tenant:x", 11);
  // Either order: neither subscription replaces or removes the other.
  for (const bool tenant_first : {false, true}) {
    SCOPED_TRACE(tenant_first ? "tenant first" : "operator first");
    const Wire by_operator = command(":tenant", vmm_commands::Stats_subscribe{});
    const Wire by_tenant = command("tenant:", vmm_commands::Stats_subscribe{});
    Result<Handled> first = handle(state, tenant_first ? tenant : operator_, tenant_first ? by_tenant : by_operator);
    ASSERT_TRUE(first.has_value());
    Result<Handled> second =
        handle(first->state, tenant_first ? operator_ : tenant, tenant_first ? by_operator : by_tenant);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->replaced.has_value());
    const Stats_state both = second->state;
    ASSERT_NE(subscriber(both, name_of(":tenant")), nullptr);
    EXPECT_EQ(subscriber(both, name_of(":tenant"))->connection, operator_);
    ASSERT_NE(subscriber(both, name_of("tenant:")), nullptr);
    EXPECT_EQ(subscriber(both, name_of("tenant:"))->connection, tenant);

    // The operator receives :tenant; the tenant's path receives tenant:x
    // but nothing of :tenant.
    const auto [after, outputs] = tick(false, both);
    std::vector<std::pair<std::string, std::string>> to_operator;
    std::vector<std::pair<std::string, std::string>> to_tenant;
    for (const Stats_output& output : outputs)
      (output.connection == operator_ ? to_operator : to_tenant)
          .emplace_back(output.name.to_string(), output.message.header.name.to_string());
    // The operator's list only has to contain this entry, while the tenant's must match exactly,
    // as a message about `:tenant` there would be a leak across subscriptions.
    EXPECT_NE(std::find(to_operator.begin(), to_operator.end(), std::pair<std::string, std::string>{":tenant", ":tenant"}),
              to_operator.end());
    EXPECT_EQ(to_tenant, (std::vector<std::pair<std::string, std::string>>{{"tenant:", ":x"}}));

    // Removing one leaves the other.
    EXPECT_EQ(subscriber(remove_entry(both, name_of("tenant:")), name_of(":tenant"))->connection, operator_);
    EXPECT_EQ(subscriber(remove_entry(both, name_of(":tenant")), name_of("tenant:"))->connection, tenant);
    // With both removed nothing remains, so the entries are independent but not permanent.
    EXPECT_EQ(subscriber(remove_entry(remove_entry(both, name_of(":tenant")), name_of("tenant:")), name_of(":tenant")),
              nullptr);
  }
}

TEST_F(StatsPureTest, InterfaceRecordsInReverseTapOrderWithoutTapsThatHadNoIndex) {
  add_process(10);
  const auto root = connection();
  // `gone` has no index in the fake and is dropped with a log line, but the unikernel is added all
  // the same. The other two come out reversed: backend with index 2, then service with index 1.
  Stats_state state = added(empty(), "u", 10, {{"service", "tap1"}, {"other", "gone"}, {"backend", "tap2"}});
  EXPECT_EQ(logged("failed to get ifindex for: \"gone\""), 1U);
  state = apply(state, root, command(":", vmm_commands::Stats_subscribe{}));
  const auto [after, outputs] = tick(false, state);
  ASSERT_EQ(outputs.size(), 1U);
  const auto& record = std::get<vmm_commands::Stats_data>(std::get<vmm_commands::Data>(outputs[0].message.payload)).stats;
  ASSERT_EQ(record.ifdata.size(), 2U);
  // The fake filled in tap2, so this shows that the name from the command is put in its place.
  EXPECT_EQ(record.ifdata[0].bridge, "backend");
  EXPECT_EQ(record.ifdata[0].input_packets, 2);
  EXPECT_EQ(record.ifdata[1].bridge, "service");
  EXPECT_FALSE(record.vmm.has_value());
}

TEST_F(StatsPureTest, AnInterfaceFailureIsLoggedAtItsLevelOnlyWhenItsCauseIsNew) {
  add_process(10);
  int errno_of_tap7 = ENOSYS;
  // The error number is captured by reference, so the loop below changes the outcome of the next
  // gathering without installing another fake.
  host().ifdata = [&errno_of_tap7](unsigned index) -> Binding_result<vmm_core::Ifdata> {
    if (index == 7 && errno_of_tap7 != 0) return std::unexpected(Failure{System_error{errno_of_tap7, "sysctl"}});
    return vmm_core::Ifdata{};
  };
  Stats_state state = added(empty(), "u", 10, {{"service", "tap7"}, {"backend", "tap8"}});
  state = apply(state, connection(), command(":", vmm_commands::Stats_subscribe{}));
  const std::string enosys = "exception sysctl: Function not implemented";
  const std::string eio = "exception sysctl: Input/output error";
  const std::string tap7 = "failed to get ifdata for tap7";
  // Counts are totals since the start of the test. The fourth row has a new cause and raises eio
  // to 1 and tap7 to 2 at their levels; the fifth repeats it and adds only a debug line.
  const struct {
    int error_number;  // of tap7's figures in this gathering, 0: readable
    std::size_t enosys_at_level, eio_at_level, tap7_at_level, tap7_at_debug;
  } gatherings[] = {
      {ENOSYS, 1, 0, 1, 0}, {ENOSYS, 1, 0, 1, 1}, {ENOSYS, 1, 0, 1, 2},  // repeated: debug only
      {EIO, 1, 1, 2, 2},    {EIO, 1, 1, 2, 3},                           // a new cause
      {0, 1, 1, 2, 3},      {EIO, 1, 2, 3, 3},                           // failing again after a success
  };
  for (std::size_t i = 0; i < std::size(gatherings); ++i) {
    errno_of_tap7 = gatherings[i].error_number;
    // The same state goes into every pass and `after` is dropped, so the last cause has to be
    // remembered outside the returned state.
    const auto [after, outputs] = tick(false, state);
    // One unreadable interface does not keep the rest of the record from being sent.
    ASSERT_EQ(outputs.size(), 1U) << i;
    EXPECT_EQ(logged_at(logs::Level::Error, enosys), gatherings[i].enosys_at_level) << i;
    EXPECT_EQ(logged_at(logs::Level::Error, eio), gatherings[i].eio_at_level) << i;
    EXPECT_EQ(logged_at(logs::Level::Warning, tap7), gatherings[i].tap7_at_level) << i;
    EXPECT_EQ(logged_at(logs::Level::Debug, tap7), gatherings[i].tap7_at_debug) << i;
  }
  EXPECT_EQ(logged("failed to get ifdata for tap8"), 0U);
}

TEST_F(StatsPureTest, AVanishedProcessIsDroppedOnlyWhileSubscribed) {
  add_process(10);
  const auto root = connection();
  // No directory exists for pid 99, so reading it is bound to fail as soon as it is tried.
  Stats_state state = added(added(empty(), "u", 10), "gone", 99);
  auto [unwatched, none] = tick(false, state);
  EXPECT_TRUE(none.empty());
  EXPECT_NE(unwatched.names.lookup(name_of("gone")), nullptr) << "not read without subscribers";

  // With a subscriber at the root both processes are read: `u` is sent, and `gone` is removed from
  // names and pids after its failure.
  state = apply(unwatched, root, command(":", vmm_commands::Stats_subscribe{}));
  const auto [after, outputs] = tick(false, state);
  ASSERT_EQ(outputs.size(), 1U);
  EXPECT_EQ(outputs[0].message.header.name, name_of("u"));
  EXPECT_EQ(after.names.lookup(name_of("gone")), nullptr);
  EXPECT_EQ(after.pids.count(99), 0U);
  EXPECT_EQ(logged("failed to get rusage for 99"), 1U);
}

TEST_F(StatsPureTest, VmmDevicesAreTriedFourTimesThenOnlyLogged) {
  add_process(10);
  Stats_state state = apply(empty(), connection(), command("u", vmm_commands::Stats_add{"solo5-10", 10, {}}));
  // Ticks without the flag must not try to open a device or use up an attempt.
  tick(false, state);
  EXPECT_EQ(open_calls, 0) << "never without the flag";
  // Four attempts count down to 0. The last two passes leave it there and open nothing, which
  // gives 4 calls, one line with 0 attempts left and two of the other form.
  for (const int left : {3, 2, 1, 0, 0, 0}) {
    state = tick(true, state).first;
    EXPECT_EQ(state.pids.at(10).vmm, Vmm(left));
  }
  EXPECT_EQ(open_calls, 4);
  EXPECT_EQ(logged("(ignored, 0 attempts left) vmmapi_open failed for solo5-10"), 1U);
  EXPECT_EQ(logged("(ignored 0) vmmapi_open failed for solo5-10"), 2U);
  // At most once however many attempts fail, so the hint does not flood the log.
  EXPECT_LE(logged("HINT: are the VMM devices readable"), 1U);
}

TEST_F(StatsPureTest, AnOpenedHandleCountsFromTheNextGatheringAndIsClosedOnRemoval) {
  add_process(10);
  vmm_opens = true;
  // The counter is shared by the whole program, so changes are measured against its value at this
  // point.
  const auto active = vmmapi_counter().active();
  Stats_state state = apply(empty(), connection(), command("u", vmm_commands::Stats_add{"solo5-10", 10, {}}));
  state = apply(state, connection(), command(":", vmm_commands::Stats_subscribe{}));
  // at() and get() throw when the message or its kind is missing, so a wrong result ends the test
  // instead of reading invalid data.
  const auto stats_of = [](const std::vector<Stats_output>& outputs) {
    return std::get<vmm_commands::Stats_data>(std::get<vmm_commands::Data>(outputs.at(0).message.payload)).stats.vmm;
  };
  // Opening comes too late for this pass: the handle is in the new state, but the record sent
  // still has no VMM counters.
  auto [opened, first] = tick(true, state);
  EXPECT_TRUE(std::holds_alternative<Vmmapi_handle>(opened.pids.at(10).vmm));
  EXPECT_FALSE(stats_of(first).has_value());
  EXPECT_EQ(vmmapi_counter().active(), active + 1);
  // The handle kept in `opened` is used again, so no second open is counted.
  auto [kept, second] = tick(true, opened);
  EXPECT_EQ(stats_of(second), (vmm_core::Vmm_stats{{"exits", 7}}));
  EXPECT_EQ(open_calls, 1);

  // The returned state is not needed; what counts is that removal closes the handle, or it would
  // stay open with no entry leading to it.
  remove_vmid(kept, name_of("u"));
  EXPECT_EQ(close_calls, 1);
  EXPECT_EQ(vmmapi_counter().active(), active);
}

TEST_F(StatsPureTest, FreebsdFiguresComeFromTheProcessBinding) {
  // Switches rusage to the binding below, so no process directory is created in this test.
  host().freebsd = true;
  vmm_core::Rusage usage;
  usage.nvcsw = 12;
  host().kinfo_proc = [&usage](std::int64_t pid) -> Binding_result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> {
    if (pid == 10) return std::pair{usage, vmm_core::Kinfo_mem{}};
    return std::unexpected(Failure{System_error{ESRCH, "sysctl ctl_kern.kern_proc.kern_proc_pid"}});
  };
  EXPECT_EQ(rusage(10)->first, usage);
  EXPECT_FALSE(rusage(11).has_value());
  // The log line joins the name of the failed call with the system's text for its error number;
  // the caller merely finds no value.
  EXPECT_EQ(logged("exception sysctl ctl_kern.kern_proc.kern_proc_pid: No such process"), 1U);
}

TEST_F(StatsPureTest, WrapRepeatsInterruptedCalls) {
  int calls = 0;
  // Fails on calls 1 and 2 and succeeds on the third. An interruption is no real failure, so wrap
  // repeats the call and logs nothing.
  const auto interrupted_twice = [&calls]() -> Binding_result<int> {
    if (++calls < 3) return std::unexpected(Failure{System_error{EINTR, "sysctl"}});
    return 5;
  };
  EXPECT_EQ(wrap(interrupted_twice), 5);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log.size(), 0U);
}

TEST(PpNics, PairsSeparatedByCommas) {
  // Pairs keep the given order, with no comma after the last; an empty list gives an empty text.
  EXPECT_EQ(pp_nics({{"service", "tap0"}, {"backend", "tap1"}}), "service: tap0, backend: tap1");
  EXPECT_EQ(pp_nics({}), "");
}

}  // namespace
}  // namespace quorvel_stats_pure
