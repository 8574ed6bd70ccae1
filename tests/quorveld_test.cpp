// Runs the built quorveld beside the built quorvel-console, in private
// temporary and database directories and a private network namespace with
// the bridge "service", with the stand-in tender as the database
// directory's solo5-hvt, and drives it as clients and quorvel-stats would.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/solo5_config.hpp"
#include "vmm_asn.hpp"
#include "vmm_commands.hpp"
#include "vmm_compress.hpp"

namespace {

using namespace vmm_commands;
namespace fs = std::filesystem;
using test_support::eventually;
using test_support::framed;
using test_support::Process;
using test_support::read_file;
using test_support::Wire_client;

const std::string daemon_program = QUORVELD;
const std::string console_program = QUORVEL_CONSOLE;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";

const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace("service");

// "" is the root.
Name name_of(const std::string& text) { return text.empty() ? Name::root() : Name::of_string(text).value(); }

// Whether `pid` runs: a zombie, whose exit nobody has collected yet, does
// not.
bool process_alive(std::int64_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z' && stat[state + 2] != 'X';
}

// Whether `signal` waits to be delivered to the process `pid`.
bool signal_pending(pid_t pid, int signal) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  for (const std::string field : {"\nShdPnd:", "\nSigPnd:"}) {
    const auto at = status.find(field);
    if (at != std::string::npos && (std::stoull(status.substr(at + field.size()), nullptr, 16) >> (signal - 1) & 1))
      return true;
  }
  return false;
}

std::set<std::string> taps() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/class/net"))
    if (fs::exists(entry.path() / "tun_flags")) names.insert(entry.path().filename());
  return names;
}

std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

class QuorveldTest : public ::testing::Test, protected test_support::Daemon_pair {
 protected:
  QuorveldTest() : Daemon_pair(console_program, daemon_program, tender_program) {}

  void TearDown() override {
    daemon.reset();
    console.reset();
    if (HasFailure()) std::cerr << "daemon log:\n" << read_file(daemon_log()) << "console log:\n" << read_file(console_log());
  }

  void start_console() { ASSERT_TRUE(Daemon_pair::start_console()); }

  std::unique_ptr<Process> run_daemon(std::vector<std::string> options = {}) const {
    options.insert(options.begin(), {"-v", "-v"});
    return Daemon_pair::run_daemon(options);
  }

  // Starts both daemons; quorveld is ready once it accepts connections.
  void start(std::vector<std::string> options = {}) {
    if (!console) start_console();
    options.insert(options.begin(), {"-v", "-v"});
    ASSERT_TRUE(start_daemon(options));
    ASSERT_TRUE(daemon->running()) << "quorveld ended early";
  }

  Payload request(const std::string& name, Command command) {
    return Wire_client(vmmd_socket()).exchange(Wire{header(name_of(name)), std::move(command)});
  }

  static Payload text(const std::string& reply) { return Success(String{reply}); }

  static vmm_core::Unikernel_config config(std::vector<std::string> argv) {
    vmm_core::Unikernel_config c = test_support::solo5_config(32, {"service"});
    c.argv = std::move(argv);
    return c;
  }

  // A configuration whose image also has the block device "disk", given the
  // host device `device` (the device name when nothing).
  static vmm_core::Unikernel_config config_with_disk(std::optional<std::string> device,
                                                     std::vector<std::string> argv) {
    vmm_core::Unikernel_config c = test_support::solo5_config(32, {"service"}, {"disk"});
    c.block_devices[0].host_device = std::move(device);
    c.argv = std::move(argv);
    return c;
  }

  Payload create(const std::string& name, const vmm_core::Unikernel_config& c) {
    return request(name, Unikernel_cmd{Unikernel_create{c}});
  }
  Payload destroy(const std::string& name) { return request(name, Unikernel_cmd{Unikernel_destroy{}}); }
  // The destroy of a unikernel that ignores SIGTERM, ended by SIGKILL.
  Payload destroy_killing(const std::string& name) {
    const auto pid = pid_of(name);
    if (!pid) return Failure{"not running"};
    auto destroyer = decided(name, Unikernel_cmd{Unikernel_destroy{}}, "unikernel destroy");
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    return destroyer->expect_message().payload;
  }

  // The running unikernels at and below `path`: (name, listing).
  Listings info(const std::string& path) {
    const Payload reply = request(path, Unikernel_cmd{Unikernel_info{}});
    const auto* success = std::get_if<Success>(&reply);
    if (success == nullptr || !std::holds_alternative<Unikernel_info_reply>(*success)) {
      ADD_FAILURE() << "unexpected info reply";
      return {};
    }
    return std::get<Unikernel_info_reply>(*success).listings;
  }

  std::optional<std::int64_t> pid_of(const std::string& name) {
    if (info(name).empty()) return std::nullopt;
    // The listing has no process id; the command line (taskset's, which
    // becomes the tender's) names the image, whose file is unique. While
    // taskset executes the tender the command line reads empty for a moment.
    const std::string image = tmp.file(name + ".img");
    std::optional<std::int64_t> found;
    eventually([&] {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = read_file((entry.path() / "cmdline").string());
        if (cmdline.find(image) != std::string::npos) {
          found = std::stoll(entry.path().filename());
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The names in the state file.
  std::set<std::string> stored() {
    std::set<std::string> names;
    for (const auto& [name, c] : stored_configs()) names.insert(name.to_string());
    return names;
  }

  std::vector<std::pair<Name, vmm_core::Unikernel_config>> stored_configs() {
    const auto state = vmm_asn::state_of_str(read_file(db.file("state")));
    if (!state) return {};
    return state->first.all();
  }

  std::size_t times_logged(const std::string& text) const {
    return test_support::occurrences(read_file(daemon_log()), text);
  }

  // The first `count` console lines of the unikernel `name`, history first.
  std::vector<std::string> console_lines(const std::string& name, std::size_t count) {
    Wire_client subscriber(console_socket());
    subscriber.send(Wire{header(name_of(name)), Command(Console_cmd{Console_subscribe{Count{100}}})});
    EXPECT_TRUE(std::holds_alternative<Success>(subscriber.expect_message().payload));
    std::vector<std::string> lines;
    while (lines.size() < count)
      lines.push_back(std::get<Console_data>(std::get<Data>(subscriber.expect_message().payload)).line);
    return lines;
  }

  // Sends `command` on a connection of its own and returns it once the
  // daemon has read it, which it logs with `read_as` in: from then on the
  // command waits for the lock behind those read before it. The reply, if
  // any, is read later.
  std::unique_ptr<Wire_client> queued(const std::string& name, Command command, const std::string& read_as) {
    const std::size_t before = times_logged(read_as);
    auto client = std::make_unique<Wire_client>(vmmd_socket());
    client->send(Wire{header(name_of(name)), std::move(command)});
    EXPECT_TRUE(eventually([&] { return times_logged(read_as) > before; }));
    return client;
  }

  // queued, and returned once the daemon has decided the command.
  std::unique_ptr<Wire_client> decided(const std::string& name, Command command, const std::string& read_as) {
    auto client = queued(name, std::move(command), read_as);
    // Commands are decided in the order they were read: once a later one is
    // answered, this one has been decided.
    info("");
    return client;
  }

  // A statistics daemon registered on a connection of its own, which has
  // answered the Stats_add of each of the `running` unikernels. Every exit
  // is handled under the lock until it answers the exit's Stats_remove.
  std::unique_ptr<Wire_client> statistics_daemon(std::size_t running) {
    auto stats = std::make_unique<Wire_client>(vmmd_socket());
    stats->send(Wire{header(Name::root(), current_version, 41), Command(Stats_cmd{Stats_initial{}})});
    EXPECT_EQ(stats->expect_message().payload, Payload(Success(Empty{})));
    for (std::size_t i = 0; i < running; ++i) answer_stats_add(*stats);
    return stats;
  }
  static void answer_stats_add(Wire_client& stats) {
    const Wire add = stats.expect_message();
    EXPECT_TRUE(std::holds_alternative<Stats_add>(std::get<Stats_cmd>(std::get<Command>(add.payload))));
    stats.send(Wire{add.header, Success(String{"added"})});
  }
  static Wire expect_stats_remove(Wire_client& stats) {
    Wire remove = stats.expect_message();
    EXPECT_TRUE(std::holds_alternative<Stats_remove>(std::get<Stats_cmd>(std::get<Command>(remove.payload))));
    return remove;
  }

  bool logged(const std::string& text) const {
    return eventually([&] { return read_file(daemon_log()).find(text) != std::string::npos; });
  }
};

TEST_F(QuorveldTest, CreateInfoConsoleAndDestroy) {
  start();
  EXPECT_EQ(create(":hello", config({"lines=3", "run"})), text("created unikernel"));
  const Listings listed = info(":hello");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, name_of(":hello"));
  EXPECT_EQ(listed[0].second.memory, 32);
  ASSERT_EQ(listed[0].second.bridges.size(), 1u);
  EXPECT_EQ(listed[0].second.bridges[0].bridge, "service");
  EXPECT_EQ(info("").size(), 1u);
  EXPECT_EQ(stored(), (std::set<std::string>{":hello"}));
  EXPECT_EQ(taps().size(), 1u);

  const std::vector<std::string> lines = console_lines(":hello", 3 + 2);
  EXPECT_EQ(lines[0].rfind("Solo5: stand-in solo5-hvt, memory 32 MB", 0), 0u) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"line 1", "line 2", "line 3"}));

  const auto pid = pid_of(":hello");
  ASSERT_TRUE(pid);
  EXPECT_EQ(destroy(":hello"), text("destroyed unikernel"));
  // The reply comes after the exit, and after the state file was rewritten.
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(info("").empty());
  EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }));
  EXPECT_TRUE(taps().empty());
  EXPECT_FALSE(fs::exists(tmp.file("fifo/:hello")));
  EXPECT_FALSE(fs::exists(tmp.file(":hello.img")));
  // The exit left the name among the pending re-creations, which a second
  // destroy clears.
  EXPECT_EQ(destroy(":hello"), text("destroyed: removed from restarting"));
  EXPECT_EQ(destroy(":hello"), Payload(Failure{"destroy: not found"}));
}

TEST_F(QuorveldTest, ConcurrentCreatesOfOneNameAreSerialised) {
  start();
  Wire_client first(vmmd_socket());
  Wire_client second(vmmd_socket());
  const Command create_cmd = Unikernel_cmd{Unikernel_create{config({"run"})}};
  first.send(Wire{header(name_of(":twin")), create_cmd});
  second.send(Wire{header(name_of(":twin")), create_cmd});
  std::multiset<std::string> replies;
  for (Wire_client* client : {&first, &second}) {
    const Payload reply = client->expect_message().payload;
    if (const auto* success = std::get_if<Success>(&reply))
      replies.insert(std::get<String>(*success).text);
    else
      replies.insert(std::get<Failure>(reply).message);
  }
  EXPECT_EQ(replies,
            (std::multiset<std::string>{"Unikernel with same name is already running", "created unikernel"}));
  EXPECT_EQ(info("").size(), 1u);
}

TEST_F(QuorveldTest, ForceCreateRepliesOnceTheOldInstanceIsReplaced) {
  start();
  ASSERT_EQ(create(":web", config({"run"})), text("created unikernel"));
  const auto old_pid = pid_of(":web");
  ASSERT_TRUE(old_pid);
  EXPECT_EQ(request(":web", Unikernel_cmd{Unikernel_force_create{config({"lines=1", "run"})}}),
            text("created unikernel"));
  EXPECT_FALSE(process_alive(*old_pid));
  const Listings listed = info(":web");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second.argv, (std::vector<std::string>{"lines=1", "run"}));
  EXPECT_NE(pid_of(":web"), old_pid);
}

TEST_F(QuorveldTest, CreatesGoOnAfterAPathOnlyNameAndAfterAConsoleRestart) {
  start();
  const Payload refusal = Failure{"path used instead of name"};
  EXPECT_EQ(create("zed:", config({"run"})), refusal);
  EXPECT_EQ(request("zed:", Unikernel_cmd{Unikernel_force_create{config({"run"})}}), refusal);
  EXPECT_EQ(request("zed:", Unikernel_cmd{Unikernel_restart{std::nullopt}}), refusal);
  EXPECT_EQ(create(":before", config({"run"})), text("created unikernel"));

  console.reset();
  start_console();
  EXPECT_EQ(create(":after", config({"run"})), text("created unikernel"));
  EXPECT_EQ(info(":after").size(), 1u);
}

// tenant: shares its trie node with :tenant: no command on it may reach
// :tenant, and every one is answered.
TEST_F(QuorveldTest, PathOnlyNamesLeaveTheObjectOneLevelUpAlone) {
  start();
  ASSERT_EQ(create(":tenant", config({"run"})), text("created unikernel"));
  ASSERT_EQ(request(":tenant", Block_cmd{Block_add{1}}), text("added block device"));
  const auto pid = pid_of(":tenant");
  ASSERT_TRUE(pid);

  const Payload refusal = Failure{"path used instead of name"};
  EXPECT_EQ(destroy("tenant:"), refusal);
  EXPECT_EQ(request("tenant:", Unikernel_cmd{Unikernel_get{0}}), refusal);
  EXPECT_EQ(request("tenant:", Block_cmd{Block_remove{}}), refusal);
  EXPECT_EQ(request("tenant:", Block_cmd{Block_add{1}}), refusal);
  EXPECT_EQ(request("other:", Block_cmd{Block_add{1}}), refusal);
  EXPECT_TRUE(info("tenant:").empty());
  EXPECT_EQ(request("tenant:", Block_cmd{Block_info{}}), Payload(Success(Block_devices{})));

  EXPECT_TRUE(process_alive(*pid));
  EXPECT_EQ(info(":tenant").size(), 1u);
  EXPECT_EQ(stored(), (std::set<std::string>{":tenant"}));
  EXPECT_EQ(request("", Block_cmd{Block_info{}}),
            Payload(Success(Block_devices{{Block_device_entry{name_of(":tenant"), 1, false}}})));
  EXPECT_TRUE(fs::exists(db.file("block/:tenant")));
  EXPECT_EQ(entries(db.file("block")), 1u);
}

TEST_F(QuorveldTest, DestroySupersedesAPendingForcedCreate) {
  start();
  ASSERT_EQ(create(":web", config({"hold-term", "run"})), text("created unikernel"));
  ASSERT_EQ(console_lines(":web", 3)[2], "ignoring SIGTERM");
  auto forcer = decided(":web", Unikernel_cmd{Unikernel_force_create{config({"run"})}}, "unikernel force create");
  EXPECT_EQ(destroy_killing(":web"), text("destroyed unikernel"));
  EXPECT_EQ(forcer->expect_message().payload, Payload(Failure{"cancelled"}));
  EXPECT_TRUE(info("").empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(QuorveldTest, FailingUnikernelIsRestartedAndQuitterForgotten) {
  start();
  auto restarting = config({"lines=1", "exit=2"});
  restarting.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{2}};
  ASSERT_EQ(create(":phoenix", restarting), text("created unikernel"));
  EXPECT_TRUE(logged("[unikernel: :phoenix] (PID"));
  // Each exit with 2 is followed by a new instance.
  EXPECT_TRUE(eventually([&] { return times_logged("created [unikernel: :phoenix]") >= 3; }));
  EXPECT_EQ(stored(), (std::set<std::string>{":phoenix"}));

  auto quitter = config({"exit=1"});
  quitter.fail_behaviour = vmm_core::Restart{std::nullopt};
  ASSERT_EQ(create(":quitter", quitter), text("created unikernel"));
  EXPECT_TRUE(eventually([&] { return !stored().contains(":quitter"); }));
  EXPECT_TRUE(eventually([&] { return info(":quitter").empty(); }));
}

// The exit of a restarting unikernel is handled while another client's
// create holds the lock (in a slow ip); a policy added behind the exit
// rewrites the state file before the restart: the file keeps the
// unikernel.
TEST_F(QuorveldTest, ARestartingUnikernelStaysStoredWhenOthersRewriteTheStateFile) {
  const std::string bin = tmp.file("bin");
  const std::string gate = tmp.file("tap-gate");
  const std::string hung = tmp.file("tap-hung");
  fs::create_directory(bin);
  test_support::write_image_file(bin + "/ip", "#!/bin/sh\n"
                                              "if [ \"$1 $2\" = 'tuntap add' ] && [ -e " + gate + " ]; then\n"
                                              "  touch " + hung + "\n"
                                              "  while [ -e " + gate + " ]; do sleep 0.05; done\n"
                                              "fi\n"
                                              "PATH=${PATH#*:} exec ip \"$@\"\n");
  fs::permissions(bin + "/ip", fs::perms::owner_all);
  start_console();
  daemon = std::make_unique<Process>(daemon_program,
                                     std::vector<std::string>{"-v", "-v", "--tmpdir", tmp.str(), "--dbdir", db.str()},
                                     daemon_log(), std::vector<std::string>{"PATH=" + bin + ":" + std::getenv("PATH")});
  ASSERT_TRUE(eventually([&] { return test_support::accepts(vmmd_socket()); }));

  // Without network interfaces its restarts need no ip.
  auto phoenix = test_support::solo5_config(32);
  phoenix.argv = std::vector<std::string>{"exit=2"};
  phoenix.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{2}};
  ASSERT_EQ(create(":phoenix", phoenix), text("created unikernel"));

  test_support::write_image_file(gate, "");
  Wire_client slow(vmmd_socket());
  slow.send(Wire{header(name_of(":slow")), Command(Unikernel_cmd{Unikernel_create{config({"run"})}})});
  ASSERT_TRUE(eventually([&] { return fs::exists(hung); }));
  // The instance started last exits at once; its exit waits for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Wire_client policy(vmmd_socket());
  policy.send(Wire{header(name_of("b:")), Command(Policy_cmd{Policy_add{vmm_core::Policy{1, {0}, 64, {}, {}}}})});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove(gate);
  EXPECT_EQ(slow.expect_message().payload, text("created unikernel"));
  EXPECT_EQ(policy.expect_message().payload, text("added policy"));

  // Restarts leave the file as it is.
  const std::size_t created = times_logged("created [unikernel: :phoenix]");
  ASSERT_TRUE(eventually([&] { return times_logged("created [unikernel: :phoenix]") >= created + 2; }));
  EXPECT_EQ(stored(), (std::set<std::string>{":phoenix", ":slow"}));
}

// A create of a name whose unikernel has exited and waits for its restart
// (the exit handled behind a slow statistics daemon), refused by the policy
// or for a block device that does not exist, changes nothing: the state
// file keeps the unikernel, and the restart follows.
TEST_F(QuorveldTest, ARefusedCreateLeavesAPendingRestartStored) {
  start();
  const vmm_core::Policy policy{2, {0}, 64, 10, {"service"}};
  ASSERT_EQ(request("p:", Policy_cmd{Policy_add{policy}}), text("added policy"));
  auto stats = statistics_daemon(0);
  // Exits at once and is restarted each time; without network interfaces
  // its restarts need no ip.
  auto phoenix = test_support::solo5_config(32);
  phoenix.argv = std::vector<std::string>{"exit=2"};
  phoenix.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{2}};
  Wire_client creator(vmmd_socket());
  creator.send(Wire{header(name_of("p:x")), Command(Unikernel_cmd{Unikernel_create{phoenix}})});
  answer_stats_add(*stats);
  ASSERT_EQ(creator.expect_message().payload, text("created unikernel"));
  const Wire remove = expect_stats_remove(*stats);

  auto too_large = phoenix;
  too_large.memory = 100;
  std::vector<std::unique_ptr<Wire_client>> refused;
  for (const auto& c : {too_large, config_with_disk(std::nullopt, {"exit=2"})})
    refused.push_back(queued("p:x", Unikernel_cmd{Unikernel_create{c}}, "unikernel create"));
  // The exit wakes the restart task, which waits for the lock behind both.
  stats->send(Wire{remove.header, Failure{"no statistics from now on"}});
  EXPECT_EQ(refused[0]->expect_message().payload,
            Payload(Failure{"maximum allowed memory (64, used 0) would be exceeded (requesting 100)"}));
  EXPECT_EQ(refused[1]->expect_message().payload, Payload(Failure{"block device p:disk not found"}));
  EXPECT_TRUE(eventually([&] { return times_logged("created [unikernel: p:x]") >= 2; }));
  EXPECT_EQ(stored(), std::set<std::string>{"p:x"});
}

// A destroy waits for an exit that happens by itself; the exit is handled
// behind a slow statistics daemon, and SIGTERM comes meanwhile: the
// shutdown stops the state-file writes before the destroy is answered. Nor
// can a policy added after the SIGTERM be stored. A change is answered with
// success only once the state file holds it.
TEST_F(QuorveldTest, ChangesAnsweredDuringTheShutdownAreStoredOrFail) {
  start();
  ASSERT_EQ(create(":x", config({"hold-term", "run"})), text("created unikernel"));
  ASSERT_EQ(console_lines(":x", 3)[2], "ignoring SIGTERM");
  const auto pid = pid_of(":x");
  ASSERT_TRUE(pid);
  auto stats = statistics_daemon(1);
  auto destroyer = decided(":x", Unikernel_cmd{Unikernel_destroy{}}, "unikernel destroy");
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  const Wire remove = expect_stats_remove(*stats);
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !signal_pending(daemon->pid(), SIGTERM); }));
  const vmm_core::Policy policy{1, {0}, 64, std::nullopt, {"service"}};
  auto adder = queued("a:", Policy_cmd{Policy_add{policy}}, "policy add");
  stats->send(Wire{remove.header, Success(String{"removed"})});
  const Payload destroyed = destroyer->expect_message().payload;
  const Payload added = adder->expect_message().payload;
  ASSERT_EQ(daemon->wait_exit(), 0);

  const auto state = vmm_asn::state_of_str(read_file(db.file("state")));
  ASSERT_TRUE(state.has_value()) << state.error();
  if (destroyed != text("destroyed unikernel")) {
    EXPECT_EQ(destroyed, Payload(Failure{"unikernel stopped, but the state file cannot be written: "
                                         "daemon is shutting down"}));
    EXPECT_TRUE(state->first.find(name_of(":x")).has_value());
  } else {
    EXPECT_FALSE(state->first.find(name_of(":x")).has_value());
  }
  if (added != text("added policy")) {
    EXPECT_EQ(added, Payload(Failure{"policy not added, the state file cannot be written: daemon is shutting down"}));
    EXPECT_FALSE(state->second.find(name_of("a:")).has_value());
  } else {
    EXPECT_EQ(state->second.find(name_of("a:")), std::optional(policy));
  }
}

TEST_F(QuorveldTest, ExitsThatAreNeverRestarted) {
  start();
  // Exit 1 is a Solo5 failure and 64 an argument the unikernel did not
  // understand: neither is restarted, whatever the configuration asks.
  for (const int code : {1, 64}) {
    const std::string name = ":fails" + std::to_string(code);
    auto c = config({"exit=" + std::to_string(code)});
    c.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{code}};
    ASSERT_EQ(create(name, c), text("created unikernel")) << code;
    EXPECT_TRUE(eventually([&] { return !stored().contains(name); })) << code;
    EXPECT_TRUE(info(name).empty()) << code;
    EXPECT_EQ(times_logged("created [unikernel: " + name + "]"), 1u) << code;
  }
  EXPECT_TRUE(logged("unikernel [unikernel: :fails1] solo5 exit failure (1)"));
}

TEST_F(QuorveldTest, UnikernelRefusingItsNameIsStartedOnceMoreWithoutIt) {
  start();
  auto c = config({"no-name", "run"});
  c.add_name = true;
  ASSERT_EQ(create(":named", c), text("created unikernel"));
  // The first instance exits 64 on --name=named; the second runs without it.
  EXPECT_TRUE(eventually([&] {
    const auto configs = stored_configs();
    return configs.size() == 1 && !configs[0].second.add_name;
  }));
  const auto pid = pid_of(":named");
  ASSERT_TRUE(pid);
  EXPECT_EQ(read_file("/proc/" + std::to_string(*pid) + "/cmdline").find("--name="), std::string::npos);
  EXPECT_TRUE(eventually([&] { return times_logged("created [unikernel: :named]") == 2; }));
  // Both instances' lines go into the one ring of the name, each instance's
  // through a reader of its own fifo: the first instance's last line may be
  // read after the second's first ones.
  const std::vector<std::string> lines = console_lines(":named", 5);
  const auto count = [&lines](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(), [&start](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_EQ(count("unknown argument --name=named"), 1) << fmt::format("{}", fmt::join(lines, " | "));
  EXPECT_EQ(count("Solo5: stand-in solo5-hvt"), 2) << fmt::format("{}", fmt::join(lines, " | "));
  EXPECT_EQ(count("Solo5: net service"), 2) << fmt::format("{}", fmt::join(lines, " | "));
  EXPECT_TRUE(process_alive(*pid));
}

TEST_F(QuorveldTest, RestartWithNewArgumentsRepliesOnceTheOldInstanceIsReplaced) {
  start();
  ASSERT_EQ(create(":web", config({"run"})), text("created unikernel"));
  const auto old_pid = pid_of(":web");
  ASSERT_TRUE(old_pid);
  vmm_core::Unikernel_arguments arguments;
  arguments.cpuids = {0};
  arguments.memory = 64;  // the running configuration's memory stays
  arguments.bridges = {vmm_core::Network_interface{"service", std::nullopt, std::nullopt}};
  arguments.argv = std::vector<std::string>{"lines=2", "run"};
  EXPECT_EQ(request(":web", Unikernel_cmd{Unikernel_restart{arguments}}), text("created unikernel"));
  EXPECT_FALSE(process_alive(*old_pid));
  const Listings listed = info(":web");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second.argv, arguments.argv);
  EXPECT_EQ(listed[0].second.memory, 32);
  const auto configs = stored_configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].second.argv, arguments.argv);
}

TEST_F(QuorveldTest, FailedRestartLeavesInfoAndStateFileInAgreement) {
  start();
  ASSERT_EQ(create(":web", config({"run"})), text("created unikernel"));
  // The new instance cannot start without its tender.
  fs::remove(db.file("solo5-hvt"));
  const Payload restarted = request(":web", Unikernel_cmd{Unikernel_restart{std::nullopt}});
  ASSERT_TRUE(std::holds_alternative<Failure>(restarted));
  EXPECT_TRUE(info("").empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(QuorveldTest, AttachedBlockDeviceIsTheTendersAndCannotBeTaken) {
  start();
  ASSERT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  ASSERT_EQ(create(":vm", config_with_disk(std::nullopt, {"run"})), text("created unikernel"));
  EXPECT_EQ(console_lines(":vm", 3)[2], "Solo5: block disk file " + db.file("block/:disk"));
  EXPECT_EQ(request("", Block_cmd{Block_info{}}),
            Payload(Success(Block_devices{{Block_device_entry{name_of(":disk"), 1, true}}})));
  const std::vector<std::pair<Command, std::string>> refused{
      {Block_cmd{Block_remove{}}, "remove block: is in use"},
      {Block_cmd{Block_set{false}}, "set block: is in use"},
      {Block_cmd{Block_dump{0}}, "dump block: is in use"},
  };
  for (const auto& [command, failure] : refused) EXPECT_EQ(request(":disk", command), Payload(Failure{failure}));
  EXPECT_TRUE(fs::exists(db.file("block/:disk")));

  ASSERT_EQ(destroy(":vm"), text("destroyed unikernel"));
  EXPECT_EQ(request(":disk", Block_cmd{Block_remove{}}), text("removed block"));
}

TEST_F(QuorveldTest, ZvolDevicesOnlyAtTheAllowedPathAndOnlyWellFormed) {
  start({"--allow-zvol-for", "z"});
  const std::string expected =
      " is not a valid zvol device (expected /dev/zvol/ followed by '/'-separated components of [A-Za-z0-9._-], "
      "none of them . or ..)";
  for (const std::string device :
       {"/dev/zvol/../../etc/shadow", "/dev/zvolume", "/dev/zvol/", "/dev/zvol/pool//vm", "/dev/zvol/pool/v m"})
    EXPECT_EQ(create("z:vm", config_with_disk(device, {"run"})), Payload(Failure{"block device " + device + expected}));
  // Elsewhere the device is an ordinary block device, which must exist.
  EXPECT_EQ(create("y:vm", config_with_disk("/dev/zvol/pool/vm", {"run"})),
            Payload(Failure{"block device y:/dev/zvol/pool/vm not found"}));
  // At the allowed path a well-formed device needs no registration.
  EXPECT_EQ(create("z:vm", config_with_disk("/dev/zvol/pool/vm-1.a_b", {"run"})), text("created unikernel"));
}

TEST_F(QuorveldTest, PolicyLimitsRefuseCreatesWithTheirTexts) {
  start();
  const vmm_core::Policy policy{2, {0}, 64, std::nullopt, {"service"}};
  ASSERT_EQ(request("b:", Policy_cmd{Policy_add{policy}}), text("added policy"));
  ASSERT_EQ(create("b:first", config({"run"})), text("created unikernel"));

  auto hungry = config({"run"});
  hungry.memory = 33;
  auto spread = config({"run"});
  spread.cpuids = {0, 1, 2};
  auto elsewhere = config({"run"});
  elsewhere.bridges = {vmm_core::Network_interface{"service", "other", std::nullopt}};
  const std::vector<std::pair<vmm_core::Unikernel_config, std::string>> refused{
      {hungry, "maximum allowed memory (64, used 32) would be exceeded (requesting 33)"},
      {spread, "CPUids 1, 2 are not allowed by policy"},
      {elsewhere, "bridges other not allowed by policy"},
  };
  for (const auto& [c, failure] : refused) EXPECT_EQ(create("b:second", c), Payload(Failure{failure}));
  EXPECT_EQ(info("b:").size(), 1u);
  EXPECT_EQ(create("b:second", config({"run"})), text("created unikernel"));
  EXPECT_EQ(create("b:third", config({"run"})), Payload(Failure{"maximum amount of unikernels (2) reached"}));
}

// Negative memory would lower what a policy counts. A configuration stored
// with it before it was refused comes back as it was.
TEST_F(QuorveldTest, NegativeMemoryIsRefusedAndAStoredOneStillComesBack) {
  start();
  const vmm_core::Policy policy{2, {0}, 100, std::nullopt, {"service"}};
  ASSERT_EQ(request("q:", Policy_cmd{Policy_add{policy}}), text("added policy"));
  auto negative = config({"run"});
  negative.memory = -50;
  const Payload refused(Failure{"memory of -50 MB is not allowed: a unikernel's memory is 0 MB or more"});
  EXPECT_EQ(create("q:b", negative), refused);
  EXPECT_EQ(request("q:b", Unikernel_cmd{Unikernel_force_create{negative}}), refused);
  EXPECT_EQ(create("q:b", config({"run"})), text("created unikernel"));
  EXPECT_EQ(request("q:b", Unikernel_cmd{Unikernel_force_create{negative}}), refused);
  EXPECT_EQ(info("q:").size(), 1u);
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);

  auto stored_memory = config({"run"});
  stored_memory.memory = 60;
  const auto unikernels = vmm_trie::Trie<vmm_core::Unikernel_config>::empty()
                              .insert(name_of("q:a"), stored_memory)
                              .first.insert(name_of("q:b"), negative)
                              .first;
  const auto policies = vmm_trie::Trie<vmm_core::Policy>::empty().insert(name_of("q:"), policy).first;
  test_support::write_image_file(db.file("state"), vmm_asn::state_to_str(unikernels, policies));
  start();
  EXPECT_EQ(info("q:").size(), 2u);
  EXPECT_EQ(stored(), (std::set<std::string>{"q:a", "q:b"}));
}

// 2^62 MB twice is one more than 64 bits hold. A state file written before
// such sums were refused may hold them: what it lists comes back, and what
// cannot be counted with it is refused.
TEST_F(QuorveldTest, MemoryBeyond64BitsIsRefusedAndAStoredSumStillComesBack) {
  const std::int64_t huge = std::int64_t{1} << 62;
  auto big = config({"run"});
  big.memory = huge;
  start();
  ASSERT_EQ(create("z:a", big), text("created unikernel"));
  EXPECT_EQ(create("z:b", big), Payload(Failure{"memory of 4611686018427387904 MB cannot be counted with the "
                                                "4611686018427387904 MB in use at and below z: (the sum does not fit "
                                                "in 64 bits)"}));
  EXPECT_EQ(stored(), (std::set<std::string>{"z:a"}));
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);

  const auto unikernels = vmm_trie::Trie<vmm_core::Unikernel_config>::empty()
                              .insert(name_of("p:a"), big)
                              .first.insert(name_of("p:b"), big)
                              .first.insert(name_of("z:a"), big)
                              .first;
  test_support::write_image_file(db.file("state"),
                                 vmm_asn::state_to_str(unikernels, vmm_trie::Trie<vmm_core::Policy>::empty()));
  start();
  EXPECT_EQ(info("").size(), 3u);
  const vmm_core::Policy policy{2, {0}, 100, std::nullopt, {"service"}};
  EXPECT_EQ(request("p:", Policy_cmd{Policy_add{policy}}),
            Payload(Failure{"unikernel would exceed running memory limit set by policy to 100 MB, used "
                            "9223372036854775808 MB"}));
  auto top = config({"run"});
  top.memory = 100000;
  EXPECT_EQ(create("x", top), Payload(Failure{"memory of 100000 MB cannot be counted with the 13835058055282163712 MB "
                                              "in use at and below : (the sum does not fit in 64 bits)"}));
  EXPECT_EQ(info("").size(), 3u);
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);
  start();
  EXPECT_EQ(info("").size(), 3u);
  EXPECT_EQ(stored(), (std::set<std::string>{"p:a", "p:b", "z:a"}));
}

// A forced create is created once its old instance has stopped (a moment
// late here); what runs then decides whether its memory can be counted.
// Another client's create came in between and took the room: the forced
// create is refused, and the old instance, which has stopped, is gone.
TEST_F(QuorveldTest, AForcedCreateIsCountedWithWhatRunsWhenItIsCreated) {
  start();
  auto nothing = config({"hold-term", "run"});
  nothing.memory = 0;
  ASSERT_EQ(create("x:a", nothing), text("created unikernel"));
  ASSERT_EQ(console_lines("x:a", 3)[2], "ignoring SIGTERM");
  const auto old_pid = pid_of("x:a");
  ASSERT_TRUE(old_pid);
  auto largest = config({"run"});
  largest.memory = std::numeric_limits<std::int64_t>::max();
  auto forcer = decided("x:a", Unikernel_cmd{Unikernel_force_create{largest}}, "unikernel force create");
  auto one = config({"run"});
  one.memory = 1;
  EXPECT_EQ(create("y:b", one), text("created unikernel"));
  ::kill(static_cast<pid_t>(*old_pid), SIGKILL);
  EXPECT_EQ(forcer->expect_message().payload,
            Payload(Failure{"memory of 9223372036854775807 MB cannot be counted with the 1 MB in use at and below : "
                            "(the sum does not fit in 64 bits)"}));
  const Listings running = info("");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].first, name_of("y:b"));
  EXPECT_EQ(stored(), std::set<std::string>{"y:b"});
  EXPECT_EQ(create("z:c", nothing), text("created unikernel"));
}

// The same for a restart after an exit: the exit is handled behind a slow
// statistics daemon, and a create that waits meanwhile comes before the
// restart. The refused restart is gone from the state file.
TEST_F(QuorveldTest, ARestartIsCountedWithWhatRunsWhenItIsCreated) {
  start();
  auto stats = statistics_daemon(0);
  // Without network interfaces its restarts need no ip.
  auto phoenix = test_support::solo5_config(std::numeric_limits<std::int64_t>::max());
  phoenix.argv = std::vector<std::string>{"exit=2"};
  phoenix.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{2}};
  Wire_client creator(vmmd_socket());
  creator.send(Wire{header(name_of("x:a")), Command(Unikernel_cmd{Unikernel_create{phoenix}})});
  answer_stats_add(*stats);
  ASSERT_EQ(creator.expect_message().payload, text("created unikernel"));
  const Wire remove = expect_stats_remove(*stats);

  auto one = config({"run"});
  one.memory = 1;
  auto taker = queued("y:b", Unikernel_cmd{Unikernel_create{one}}, "unikernel create");
  // The exit wakes the restart task, which waits for the lock behind the
  // create.
  stats->send(Wire{remove.header, Failure{"no statistics from now on"}});
  EXPECT_EQ(taker->expect_message().payload, text("created unikernel"));
  EXPECT_TRUE(logged("failed to create [unikernel: x:a]: memory of 9223372036854775807 MB cannot be counted with the "
                     "1 MB in use at and below : (the sum does not fit in 64 bits)"));
  EXPECT_TRUE(eventually([&] { return stored() == std::set<std::string>{"y:b"}; }));
  EXPECT_EQ(info("").size(), 1u);
}

// A restart that cannot be counted with what runs (three unikernels of 2^62
// MB under one path, from an older state file) is refused before its
// unikernel is stopped, as the forced create of its configuration is: it
// runs on, stays in the state file and comes back with the next start.
TEST_F(QuorveldTest, ARestartThatCannotBeCountedLeavesTheUnikernelRunning) {
  auto big = config({"run"});
  big.memory = std::int64_t{1} << 62;
  const auto unikernels = vmm_trie::Trie<vmm_core::Unikernel_config>::empty()
                              .insert(name_of("p:a"), big)
                              .first.insert(name_of("p:b"), big)
                              .first.insert(name_of("p:c"), big)
                              .first;
  test_support::write_image_file(db.file("state"),
                                 vmm_asn::state_to_str(unikernels, vmm_trie::Trie<vmm_core::Policy>::empty()));
  const std::set<std::string> all{"p:a", "p:b", "p:c"};
  start();
  ASSERT_EQ(info("p:").size(), 3u);
  const auto pid = pid_of("p:a");
  ASSERT_TRUE(pid);

  const Payload refused(Failure{"memory of 4611686018427387904 MB cannot be counted with the 9223372036854775808 MB "
                                "in use at and below p: (the sum does not fit in 64 bits)"});
  EXPECT_EQ(request("p:a", Unikernel_cmd{Unikernel_force_create{big}}), refused);
  EXPECT_EQ(request("p:a", Unikernel_cmd{Unikernel_restart{}}), refused);
  EXPECT_TRUE(process_alive(*pid));
  EXPECT_EQ(pid_of("p:a"), pid);
  EXPECT_EQ(stored(), all);

  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);
  start();
  EXPECT_EQ(info("p:").size(), 3u);
  EXPECT_EQ(stored(), all);
}

TEST_F(QuorveldTest, PoliciesLimitCreates) {
  start();
  const vmm_core::Policy policy{1, {0}, 64, std::nullopt, {"service"}};
  {
    // A policy addition keeps the connection for further commands.
    Wire_client client(vmmd_socket());
    const Wire add{header(name_of("a:")), Command(Policy_cmd{Policy_add{policy}})};
    client.send(add);
    EXPECT_EQ(client.expect_message().payload, text("added policy"));
    client.send(add);
    EXPECT_EQ(client.expect_message().payload, text("no modification of policy"));
    // Any other command is the connection's last.
    client.send(Wire{header(name_of("a:")), Command(Policy_cmd{Policy_info{}})});
    EXPECT_EQ(client.expect_message().payload, Payload(Success(Policies{{{Name::root(), policy}}})));
    EXPECT_TRUE(client.closed_by_daemon());
  }
  EXPECT_EQ(create("a:one", config({"run"})), text("created unikernel"));
  const Payload refused = create("a:two", config({"run"}));
  ASSERT_TRUE(std::holds_alternative<Failure>(refused));
  EXPECT_NE(std::get<Failure>(refused).message.find("maximum amount of unikernels (1) reached"), std::string::npos)
      << std::get<Failure>(refused).message;
  EXPECT_EQ(info("a:").size(), 1u);
}

TEST_F(QuorveldTest, BlockDeviceAddSetDumpRemove) {
  start();
  EXPECT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  EXPECT_TRUE(fs::exists(db.file("block/:disk")));

  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  {
    Wire_client client(vmmd_socket());
    const Wire set{header(name_of(":disk")), Command(Block_cmd{Block_set{false}})};
    client.send(set);
    client.send_raw(framed(data.substr(0, 3000)) + framed(data.substr(3000)) + framed(""));
    EXPECT_EQ(client.expect_message().payload, text("set block device"));
  }
  {
    Wire_client client(vmmd_socket());
    client.send(Wire{header(name_of(":disk")), Command(Block_cmd{Block_dump{0}})});
    EXPECT_EQ(client.expect_message().payload, Payload(Success(Block_device_image{false})));
    std::string dumped;
    for (;;) {
      const Wire piece = client.expect_message();
      const auto& block = std::get<Block_data>(std::get<Data>(piece.payload));
      if (!block.chunk) break;
      EXPECT_LE(block.chunk->size(), 65536u);
      dumped += *block.chunk;
    }
    EXPECT_EQ(dumped.size(), 1u << 20);
    EXPECT_EQ(dumped.substr(0, data.size()), data);
    EXPECT_EQ(dumped.find_first_not_of('\0', data.size()), std::string::npos);
    EXPECT_TRUE(client.closed_by_daemon());
  }
  const Payload listed = request("", Block_cmd{Block_info{}});
  EXPECT_EQ(listed, Payload(Success(Block_devices{{Block_device_entry{name_of(":disk"), 1, false}}})));
  EXPECT_EQ(request(":disk", Block_cmd{Block_remove{}}), text("removed block"));
  EXPECT_FALSE(fs::exists(db.file("block/:disk")));
}

TEST_F(QuorveldTest, UploadIsCompleteExactlyWhenItsEndMarkerCameAndNothingElseChangesTheDevice) {
  start();
  ASSERT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  const std::string disk = db.file("block/:disk");
  // Each client sends its bytes, then shuts down its sending half and waits
  // for the reply.
  const struct Case {
    std::string what;
    std::string bytes;
    Payload reply;
    std::string contents;  // at the device's start afterwards
  } cases[] = {
      {"complete", framed(std::string(3000, 'a')) + framed(""), text("set block device"), std::string(3000, 'a')},
      {"cut off inside a chunk", framed(std::string(3000, 'b')) + framed(std::string(3000, 'c')).substr(0, 1000),
       Payload(Failure{"error while reading stream"}), std::string(3000, 'a')},
      {"larger than the device", framed(std::string((1 << 20) + 1, 'd')) + framed(""),
       Payload(Failure{"stream exceeds size"}), std::string(3000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire_client client(vmmd_socket());
    client.send(Wire{header(name_of(":disk")), Command(Block_cmd{Block_set{false}})});
    client.send_raw(c.bytes);
    ASSERT_NO_THROW(client.shutdown_sending());
    const std::optional<Wire> reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, c.reply);
    const std::string stored_bytes = read_file(disk);
    EXPECT_EQ(stored_bytes.size(), 1u << 20);
    EXPECT_EQ(stored_bytes.substr(0, c.contents.size()), c.contents);
    EXPECT_EQ(stored_bytes.find_first_not_of('\0', c.contents.size()), std::string::npos);
    EXPECT_EQ(entries(db.file("block")), 1u);
  }
}

// An upload renames its data over the block file when it ends: until then
// the device can neither be removed nor given to a unikernel.
TEST_F(QuorveldTest, DeviceBeingUploadedIsInUseUntilTheUploadEnds) {
  start();
  ASSERT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  Wire_client uploader(vmmd_socket());
  uploader.send(Wire{header(name_of(":disk")), Command(Block_cmd{Block_set{false}})});
  uploader.send_raw(framed(std::string(3000, 'u')));
  // Under way once its temporary is beside the block file.
  ASSERT_TRUE(eventually([&] { return entries(db.file("block")) == 2; }));
  EXPECT_EQ(request(":disk", Block_cmd{Block_remove{}}), Payload(Failure{"remove block: is in use"}));
  EXPECT_EQ(create(":vm", config_with_disk(std::nullopt, {"run"})),
            Payload(Failure{"block device :disk already in use"}));
  EXPECT_EQ(request("", Block_cmd{Block_info{}}),
            Payload(Success(Block_devices{{Block_device_entry{name_of(":disk"), 1, true}}})));
  uploader.send_raw(framed(""));
  EXPECT_EQ(uploader.expect_message().payload, text("set block device"));

  // Once it has ended, the device is free and holds what was uploaded, now
  // and after a restart.
  ASSERT_EQ(create(":vm", config_with_disk(std::nullopt, {"run"})), text("created unikernel"));
  ASSERT_EQ(destroy(":vm"), text("destroyed unikernel"));
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);
  start();
  EXPECT_EQ(request("", Block_cmd{Block_info{}}),
            Payload(Success(Block_devices{{Block_device_entry{name_of(":disk"), 1, false}}})));
  EXPECT_EQ(read_file(db.file("block/:disk")).substr(0, 3000), std::string(3000, 'u'));
  EXPECT_EQ(request(":disk", Block_cmd{Block_remove{}}), text("removed block"));
  EXPECT_EQ(entries(db.file("block")), 0u);
}

TEST_F(QuorveldTest, StatisticsChannelGetsAddAndRemove) {
  start();
  ASSERT_EQ(create(":early", config({"run"})), text("created unikernel"));
  Wire_client stats(vmmd_socket());
  stats.send(Wire{header(Name::root(), current_version, 41), Command(Stats_cmd{Stats_initial{}})});
  EXPECT_EQ(stats.expect_message().payload, Payload(Success(Empty{})));
  const Wire replay = stats.expect_message();
  EXPECT_EQ(replay.header.sequence, 42);
  EXPECT_EQ(replay.header.name, name_of(":early"));
  const auto& add = std::get<Stats_add>(std::get<Stats_cmd>(std::get<Command>(replay.payload)));
  ASSERT_EQ(add.taps.size(), 1u);
  EXPECT_EQ(add.taps[0].first, "service");
  stats.send(Wire{replay.header, Success(String{"added"})});

  // The exit is handled, and the destroy answered, once the statistics
  // daemon has replied.
  Wire_client destroyer(vmmd_socket());
  destroyer.send(Wire{header(name_of(":early")), Command(Unikernel_cmd{Unikernel_destroy{}})});
  const Wire remove = stats.expect_message();
  EXPECT_EQ(remove.header.sequence, 43);
  EXPECT_TRUE(std::holds_alternative<Stats_remove>(std::get<Stats_cmd>(std::get<Command>(remove.payload))));
  // A failure drops the channel; creations go on without it.
  stats.send(Wire{remove.header, Failure{"no"}});
  EXPECT_TRUE(stats.closed_by_daemon());
  EXPECT_EQ(destroyer.expect_message().payload, text("destroyed unikernel"));
  EXPECT_EQ(create(":late", config({"run"})), text("created unikernel"));
  EXPECT_TRUE(logged("ignoring stat setting up stat"));
}

TEST_F(QuorveldTest, SigtermStopsAllAndTheNextStartRecreatesThem) {
  start();
  ASSERT_EQ(create(":one", config({"run"})), text("created unikernel"));
  ASSERT_EQ(create("a:two", config({"run"})), text("created unikernel"));
  const auto one = pid_of(":one");
  const auto two = pid_of("a:two");
  ASSERT_TRUE(one && two);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_FALSE(process_alive(*one));
  EXPECT_FALSE(process_alive(*two));
  EXPECT_EQ(stored(), (std::set<std::string>{":one", "a:two"}));
  EXPECT_TRUE(taps().empty());

  start();
  EXPECT_EQ(info("").size(), 2u);
  EXPECT_EQ(stored(), (std::set<std::string>{":one", "a:two"}));
  EXPECT_EQ(read_file(db.file("state.started")), read_file(db.file("state")));
}

TEST_F(QuorveldTest, SigtermWithPendingDestroyAndForcedCreateKeepsEveryUnikernel) {
  start();
  for (const std::string name : {":a", ":b"}) {
    ASSERT_EQ(create(name, config({"hold-term", "run"})), text("created unikernel")) << name;
    ASSERT_EQ(console_lines(name, 3)[2], "ignoring SIGTERM") << name;
  }
  ASSERT_EQ(create(":c", config({"run"})), text("created unikernel"));
  const auto a = pid_of(":a");
  const auto b = pid_of(":b");
  ASSERT_TRUE(a && b);
  auto destroyer = decided(":a", Unikernel_cmd{Unikernel_destroy{}}, "unikernel destroy");
  auto forcer = decided(":b", Unikernel_cmd{Unikernel_force_create{config({"run"})}}, "unikernel force create");
  ::kill(daemon->pid(), SIGTERM);
  // The shutdown takes both waits over.
  EXPECT_EQ(destroyer->expect_message().payload, Payload(Failure{"cancelled"}));
  EXPECT_EQ(forcer->expect_message().payload, Payload(Failure{"cancelled"}));
  for (const auto pid : {*a, *b}) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(times_logged("created [unikernel: :b]"), 1u);
  const std::set<std::string> all{":a", ":b", ":c"};
  EXPECT_EQ(stored(), all);
  EXPECT_TRUE(taps().empty());

  start();
  EXPECT_EQ(info("").size(), 3u);
  EXPECT_EQ(stored(), all);
  // The daemon's end must not wait for the tenders that ignore SIGTERM.
  for (const std::string name : {":a", ":b"}) {
    ASSERT_EQ(console_lines(name, 3)[2], "ignoring SIGTERM") << name;
    ASSERT_EQ(destroy_killing(name), text("destroyed unikernel")) << name;
  }
}

TEST_F(QuorveldTest, ACrashDuringTheRestoreLosesNoStoredUnikernel) {
  start();
  const std::set<std::string> all{":a", ":b", ":c"};
  for (const auto& name : all) ASSERT_EQ(create(name, config({"run"})), text("created unikernel")) << name;
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);

  // An ip that makes the first tap and hangs at the second.
  const std::string bin = tmp.file("bin");
  const std::string made = tmp.file("tap-made");
  const std::string hung = tmp.file("tap-hung");
  fs::create_directory(bin);
  test_support::write_image_file(bin + "/ip", "#!/bin/sh\n"
                                              "if [ \"$1 $2\" = 'tuntap add' ]; then\n"
                                              "  [ -e " + made + " ] && { touch " + hung + "; exec sleep 60; }\n"
                                              "  touch " + made + "\n"
                                              "fi\n"
                                              "PATH=${PATH#*:} exec ip \"$@\"\n");
  fs::permissions(bin + "/ip", fs::perms::owner_all);
  daemon = std::make_unique<Process>(daemon_program,
                                     std::vector<std::string>{"-v", "-v", "--tmpdir", tmp.str(), "--dbdir", db.str()},
                                     daemon_log(), std::vector<std::string>{"PATH=" + bin + ":" + std::getenv("PATH")});
  ASSERT_TRUE(eventually([&] { return fs::exists(hung); }));
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit();
  EXPECT_EQ(stored(), all);

  start();
  EXPECT_EQ(info("").size(), all.size());
  EXPECT_EQ(stored(), all);
}

TEST_F(QuorveldTest, AStoredUnikernelThatCannotComeBackStaysStoredUntilTheNextRewrite) {
  start();
  ASSERT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  ASSERT_EQ(create(":vm", config_with_disk(std::nullopt, {"run"})), text("created unikernel"));
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);
  fs::remove(db.file("block/:disk"));
  struct stat before{};
  ASSERT_EQ(::stat(db.file("state").c_str(), &before), 0);

  start();
  EXPECT_TRUE(logged("failed to create [unikernel: :vm]: block device :disk not found"));
  EXPECT_TRUE(info("").empty());
  // Not rewritten.
  struct stat after{};
  ASSERT_EQ(::stat(db.file("state").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(stored(), (std::set<std::string>{":vm"}));
  // The next rewrite lists what runs.
  ASSERT_EQ(create(":web", config({"run"})), text("created unikernel"));
  EXPECT_EQ(stored(), (std::set<std::string>{":web"}));
}

TEST_F(QuorveldTest, BlockDeviceBelowAPolicyAtAPathWithoutOneComesBack) {
  start();
  const vmm_core::Policy policy{2, {0}, 64, 10, {"service"}};
  ASSERT_EQ(request("a:", Policy_cmd{Policy_add{policy}}), text("added policy"));
  // Checked against the policy at its own path only, and a:b: has none.
  ASSERT_EQ(request("a:b:d", Block_cmd{Block_add{20}}), text("added block device"));
  ASSERT_EQ(request("a:e", Block_cmd{Block_add{1}}),
            Payload(Failure{"block device policy limit of 10 MB (used 20 MB) would be exceeded by the request (1 MB)"}));
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0);

  start();
  EXPECT_EQ(request("", Block_cmd{Block_info{}}),
            Payload(Success(Block_devices{{Block_device_entry{name_of("a:b:d"), 20, false}}})));
  const Payload policies = request("a:", Policy_cmd{Policy_info{}});
  EXPECT_EQ(policies, Payload(Success(Policies{{{Name::root(), policy}}})));
}

TEST_F(QuorveldTest, TendersOutliveAConsoleRestart) {
  // A tender that keeps writing to its console, and marks each write done.
  const std::string marker = tmp.file("written");
  const std::string tender = db.file("solo5-hvt");
  fs::remove(tender);
  test_support::write_image_file(tender, "#!/bin/sh\n"
                                         "[ \"$1\" = --version ] && { echo 'ABI version 2' >&2; exit 0; }\n"
                                         "while :; do echo tick; touch " + marker + "; sleep 0.05; done\n");
  fs::permissions(tender, fs::perms::owner_all);
  start();
  ASSERT_EQ(create(":chatty", config({})), text("created unikernel"));
  const auto pid = pid_of(":chatty");
  ASSERT_TRUE(pid);

  console.reset();
  // The second mark after the console daemon went follows a write into the
  // console that nobody reads any more.
  for (int i = 0; i < 2; ++i) {
    fs::remove(marker);
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << i;
  }
  EXPECT_TRUE(process_alive(*pid));
  start_console();
  EXPECT_EQ(info(":chatty").size(), 1u);
  EXPECT_EQ(destroy(":chatty"), text("destroyed unikernel"));
}

TEST_F(QuorveldTest, TendersEndWithAKilledDaemon) {
  start();
  ASSERT_EQ(create(":orphan", config({"run"})), text("created unikernel"));
  const auto pid = pid_of(":orphan");
  ASSERT_TRUE(pid);
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit();
  EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }));
  // Nobody is left to remove the tap; the later tests count taps.
  for (const std::string& tap : taps()) EXPECT_EQ(std::system(("ip link del " + tap).c_str()), 0) << tap;
}

TEST_F(QuorveldTest, LeftoversOfAKilledDaemonAreRemovedAtTheNextStart) {
  start();
  ASSERT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  ASSERT_EQ(create(":kept", config({"run"})), text("created unikernel"));
  const auto kept = pid_of(":kept");
  ASSERT_TRUE(kept);
  // An upload cut off by the kill: its temporary is beside the block file.
  Wire_client uploader(vmmd_socket());
  uploader.send(Wire{header(name_of(":disk")), Command(Block_cmd{Block_set{false}})});
  uploader.send_raw(framed(std::string(3000, 'u')));
  ASSERT_TRUE(eventually([&] { return entries(db.file("block")) == 2; }));
  // A create cut off by the kill: with the console daemon stopped it waits,
  // image written and tap made, for the console's answer.
  ::kill(console->pid(), SIGSTOP);
  Wire_client creator(vmmd_socket());
  creator.send(Wire{header(name_of(":cut")), Command(Unikernel_cmd{Unikernel_create{config({"run"})}})});
  EXPECT_TRUE(eventually([&] { return fs::exists(tmp.file(":cut.img")) && taps().size() == 2; }));
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit();
  ::kill(console->pid(), SIGCONT);
  EXPECT_TRUE(eventually([&] { return !process_alive(*kept); }));
  // A state rewrite cut off by a kill; files that are not ours stay.
  ASSERT_TRUE(fs::exists(tmp.file("fifo/:cut")));
  test_support::write_image_file(db.file("state~Ab12Cd"), read_file(db.file("state")));
  test_support::write_image_file(db.file("state.started~Ab12Cd"), read_file(db.file("state")));
  test_support::write_image_file(db.file("state~notes"), "");
  test_support::write_image_file(tmp.file("fifo/:plain"), "");

  start();
  ASSERT_EQ(info("").size(), 1u);
  EXPECT_EQ(info("")[0].first, name_of(":kept"));
  EXPECT_EQ(entries(db.file("block")), 1u);
  EXPECT_FALSE(fs::exists(tmp.file(":cut.img")));
  EXPECT_TRUE(fs::exists(tmp.file(":kept.img")));
  EXPECT_FALSE(fs::exists(db.file("state~Ab12Cd")));
  EXPECT_FALSE(fs::exists(db.file("state.started~Ab12Cd")));
  EXPECT_TRUE(fs::exists(db.file("state~notes")));
  EXPECT_FALSE(fs::exists(tmp.file("fifo/:cut")));
  EXPECT_TRUE(fs::exists(tmp.file("fifo/:kept")));
  EXPECT_TRUE(fs::exists(tmp.file("fifo/:plain")));
  // The re-created unikernel's tap is the only one.
  EXPECT_EQ(taps().size(), 1u);
}

// The console exchange of a create holds the global lock; a stopped console
// daemon fails the create in time, and the daemon serves the others.
TEST_F(QuorveldTest, StoppedConsoleDaemonFailsTheCreateAndHoldsNobodyElse) {
  start();
  ::kill(console->pid(), SIGSTOP);
  Wire_client creator(vmmd_socket());
  creator.send(Wire{header(name_of(":vm")), Command(Unikernel_cmd{Unikernel_create{config({"run"})}})});
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.file(":vm.img")); }));
  // A client that gives up while its command waits: the command never runs.
  {
    Wire_client leaver(vmmd_socket());
    leaver.send(Wire{header(name_of(":late")), Command(Block_cmd{Block_add{1}})});
    EXPECT_TRUE(logged("read host [unikernel: :late]: block add 1"));
  }
  Wire_client waiter(vmmd_socket());
  waiter.send(Wire{header(name_of("")), Command(Block_cmd{Block_info{}})});

  EXPECT_EQ(creator.expect_message().payload, Payload(Failure{"could not create unikernel: console failed"}));
  EXPECT_EQ(waiter.expect_message().payload, Payload(Success(Block_devices{})));
  EXPECT_TRUE(logged("create: quorvel-console did not answer within 10 s"));
  EXPECT_TRUE(logged("client left, not running host [unikernel: :late]: block add 1"));
  EXPECT_FALSE(fs::exists(db.file("block/:late")));
  EXPECT_TRUE(info("").empty());
  EXPECT_FALSE(fs::exists(tmp.file(":vm.img")));
  EXPECT_TRUE(taps().empty());

  ::kill(console->pid(), SIGCONT);
  EXPECT_EQ(create(":other", config({"run"})), text("created unikernel"));
}

// What a client sends that memory cannot hold (a message that could be read
// but not also decoded, an image that expands beyond what is left) ends only
// that client's connection: the lock is free again and the daemon goes on.
TEST_F(QuorveldTest, WhatMemoryCannotHoldEndsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the program when memory runs out";
#endif
  start();
  auto expanding = config({"run"});
  expanding.compressed = true;
  expanding.image = vmm_compress::compress(1, std::string(std::size_t{256} << 20, '\0'));
  const struct {
    std::string what;
    vmm_core::Unikernel_config config;
    std::string logged;
  } cases[] = {
      {"a boot argument of 64 MiB", config({std::string(std::size_t{64} << 20, 'a')}),
       "vmm_lwt: [ERROR] error memory ran out decoding a message of "},
      {"an image of 256 MiB compressed", expanding,
       "vmm_lwt: [ERROR] memory ran out, closing the connection from unix domain socket"},
  };
  // Room for the message as read, not for a copy of it as well.
  test_support::limit_address_space(daemon->pid(), std::size_t{96} << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire_client greedy(vmmd_socket());
    greedy.send(Wire{header(name_of("g:a")), Command(Unikernel_cmd{Unikernel_create{c.config}})});
    EXPECT_TRUE(greedy.closed_by_daemon());
    EXPECT_TRUE(logged(c.logged));
    EXPECT_TRUE(info("").empty());
  }
  EXPECT_TRUE(daemon->running());
}

TEST_F(QuorveldTest, CorruptStateFileBailsOut) {
  test_support::write_image_file(db.file("state"), "not a state dump");
  start_console();
  daemon = run_daemon();
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_NE(read_file(daemon_log()).find("bailing out: couldn't parse state: "), std::string::npos);
  EXPECT_FALSE(fs::exists(vmmd_socket()));
}

// No rule limits the labels of a name: a state holding names of a hundred
// thousand labels is restored, and such a name is taken from a client.
TEST_F(QuorveldTest, NamesOfVeryManyLabels) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "a:";
  const vmm_core::Policy policy{1, {0}, 64, std::nullopt, {"service"}};
  const auto unikernels =
      vmm_trie::Trie<vmm_core::Unikernel_config>::empty().insert(name_of(deep + "u"), config({"run"})).first;
  const auto policies = vmm_trie::Trie<vmm_core::Policy>::empty().insert(name_of(deep), policy).first;
  test_support::write_image_file(db.file("state"), vmm_asn::state_to_str(unikernels, policies));
  start();
  EXPECT_EQ(request(deep, Policy_cmd{Policy_info{}}), Payload(Success(Policies{{{Name::root(), policy}}})));

  EXPECT_EQ(request(deep + "b:", Policy_cmd{Policy_add{policy}}), text("added policy"));
  EXPECT_EQ(request(deep + "b:", Policy_cmd{Policy_info{}}), Payload(Success(Policies{{{Name::root(), policy}}})));
  EXPECT_TRUE(daemon->running());
}

TEST_F(QuorveldTest, StartupRefusals) {
  // No console daemon.
  daemon = run_daemon();
  EXPECT_EQ(daemon->wait_exit(), 125);
  EXPECT_NE(read_file(daemon_log()).find("Failed to connect to " + console_socket() + ", is quorvel-console started?"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(vmmd_socket()));

  // No block directory.
  start_console();
  fs::remove(db.file("block"));
  daemon = run_daemon();
  EXPECT_EQ(daemon->wait_exit(), 125);
  EXPECT_NE(read_file(daemon_log()).find("root policy failed: " + db.file("block") + ": No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(vmmd_socket()));
}

TEST_F(QuorveldTest, SecondDaemonsOfTheSameDirectoriesEndAndLeaveTheFirstInCharge) {
  start();
  ASSERT_EQ(create(":web", config({"lines=1", "run"})), text("created unikernel"));
  const auto pid = pid_of(":web");
  ASSERT_TRUE(pid);
  ASSERT_EQ(request(":disk", Block_cmd{Block_add{1}}), text("added block device"));
  // An upload in flight: its temporary is beside the block file.
  Wire_client uploader(vmmd_socket());
  uploader.send(Wire{header(name_of(":disk")), Command(Block_cmd{Block_set{false}})});
  uploader.send_raw(framed(std::string(3000, 'u')));
  ASSERT_TRUE(eventually([&] { return entries(db.file("block")) == 2; }));
  const std::string state = read_file(db.file("state"));
  const std::string started = read_file(db.file("state.started"));

  const std::string second_console_log = tmp.file("console.2.log");
  Process second_console(console_program, {"--tmpdir", tmp.str()}, second_console_log);
  EXPECT_EQ(second_console.wait_exit(), 125);
  EXPECT_NE(read_file(second_console_log).find("another daemon listens on " + console_socket()), std::string::npos)
      << read_file(second_console_log);

  // A daemon of the same directories, and one of another temporary
  // directory but the same database directory.
  test_support::Temp_dir other_tmp;
  fs::create_directory(other_tmp.file("util"));
  const struct Case {
    std::string tmpdir;
    std::string message;
  } cases[] = {
      {tmp.str(), "another daemon uses the temporary directory " + tmp.str()},
      {other_tmp.str(), "another daemon uses the database directory " + db.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    const std::string log = tmp.file("quorveld.2.log");
    fs::remove(log);
    Process second_daemon(daemon_program, {"--tmpdir", c.tmpdir, "--dbdir", db.str()}, log);
    EXPECT_EQ(second_daemon.wait_exit(), 125);
    EXPECT_NE(read_file(log).find(c.message), std::string::npos) << read_file(log);
    EXPECT_EQ(entries(db.file("block")), 2u);
    EXPECT_EQ(read_file(db.file("state")), state);
    EXPECT_EQ(read_file(db.file("state.started")), started);
  }

  // The first daemons still answer on their sockets, the upload completes
  // and the unikernel runs once.
  uploader.send_raw(framed(""));
  EXPECT_EQ(uploader.expect_message().payload, text("set block device"));
  EXPECT_EQ(info("").size(), 1u);
  EXPECT_EQ(console_lines(":web", 3)[2], "line 1");
  EXPECT_EQ(pid_of(":web"), pid);
  EXPECT_EQ(times_logged("created [unikernel: :web]"), 1u);
  EXPECT_EQ(destroy(":web"), text("destroyed unikernel"));
}

TEST_F(QuorveldTest, CreateDestroyCyclesLeakNothing) {
  start();
  const auto fds = [this] { return entries("/proc/" + std::to_string(daemon->pid()) + "/fd"); };
  ASSERT_EQ(create(":warmup", config({"run"})), text("created unikernel"));
  ASSERT_EQ(destroy(":warmup"), text("destroyed unikernel"));
  const std::size_t fds_before = fds();
  const std::size_t files_before = entries(tmp.str());
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(create(":cycle", config({"lines=2", "run"})), text("created unikernel")) << i;
    ASSERT_EQ(destroy(":cycle"), text("destroyed unikernel")) << i;
  }
  // The baseline may still count the warm-up's connection; a leak grows with
  // every cycle.
  EXPECT_TRUE(eventually([&] { return fds() <= fds_before; })) << fds() << " descriptors, " << fds_before << " before";
  EXPECT_EQ(entries(tmp.str()), files_before);
  EXPECT_EQ(entries(tmp.file("fifo")), 0u);
  EXPECT_TRUE(taps().empty());
}

}  // namespace
