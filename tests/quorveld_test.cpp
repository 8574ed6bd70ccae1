// Runs the built quorveld beside the built quorvel-console, in private
// temporary and database directories and a private network namespace with
// the bridge "service", with the stand-in tender as the database
// directory's solo5-hvt, and drives it as clients and quorvel-stats would.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/solo5_image.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"
#include "vmm_commands.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace vmm_commands;
namespace fs = std::filesystem;

const std::string daemon_program = QUORVELD;
const std::string console_program = QUORVEL_CONSOLE;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";
constexpr auto patience = 20s;

class Namespace_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    test_support::enter_private_network_namespace();
    if (std::system("ip link add service type bridge && ip link set service up") != 0)
      throw std::runtime_error("cannot create the bridge service");
  }
};
const auto* const namespace_environment = ::testing::AddGlobalTestEnvironment(new Namespace_environment);

// "" is the root.
Name name_of(const std::string& text) { return text.empty() ? Name::root() : Name::of_string(text).value(); }

template <typename Predicate>
bool eventually(Predicate predicate) {
  for (const auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    if (predicate()) return true;
  return predicate();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string framed(const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)} +
         payload;
}

// A blocking client of a daemon socket.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    }
    const timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  void send_raw(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send");
  }
  void send(const Wire& wire) { send_raw(framed(vmm_asn::wire_to_str(wire.header, wire.payload).value())); }

  // The next message, or nothing once the daemon has closed the connection.
  std::optional<Wire> receive() {
    std::string length_bytes;
    if (!read_exactly(4, length_bytes)) return std::nullopt;
    std::uint32_t length = 0;
    for (const char c : length_bytes) length = length << 8 | static_cast<unsigned char>(c);
    std::string payload;
    if (!read_exactly(length, payload)) return std::nullopt;
    return vmm_asn::wire_of_str(payload).value();
  }

  Wire expect_message() {
    std::optional<Wire> wire = receive();
    if (!wire) throw std::runtime_error("connection closed by the daemon");
    return *wire;
  }

  bool closed_by_daemon() { return !receive().has_value(); }

 private:
  bool read_exactly(std::size_t count, std::string& out) {
    out.resize(count);
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = ::read(fd_, out.data() + done, count - done);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return false;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
};

// A program started in the background with its output in a log file.
class Process {
 public:
  Process(const std::string& program, std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn " + program);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGTERM);
      wait_exit();
    }
  }

  pid_t pid() const { return pid_; }
  bool running() const { return !status_; }

  // The exit status, -1 after a signal; nothing if it runs on after the
  // patience.
  std::optional<int> wait_exit() {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool process_alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::set<std::string> taps() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/class/net"))
    if (fs::exists(entry.path() / "tun_flags")) names.insert(entry.path().filename());
  return names;
}

std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

class QuorveldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp.file("util"));
    fs::create_directory(tmp.file("fifo"));
    fs::create_directory(db.file("block"));
    fs::create_symlink(tender_program, db.file("solo5-hvt"));
  }

  void TearDown() override {
    daemon.reset();
    console.reset();
    if (HasFailure()) std::cerr << "daemon log:\n" << read_file(daemon_log()) << "console log:\n" << read_file(console_log());
  }

  std::string daemon_log() const { return tmp.file("quorveld.log"); }
  std::string console_log() const { return tmp.file("console.log"); }
  std::string vmmd_socket() const { return tmp.file("util/vmmd.sock"); }
  std::string console_socket() const { return tmp.file("util/console.sock"); }

  static bool accepts(const std::string& socket) {
    try {
      Client probe(socket);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  void start_console() {
    console = std::make_unique<Process>(console_program, std::vector<std::string>{"--tmpdir", tmp.str()}, console_log());
    ASSERT_TRUE(eventually([this] { return accepts(console_socket()); }));
  }

  std::unique_ptr<Process> run_daemon() {
    return std::make_unique<Process>(daemon_program,
                                     std::vector<std::string>{"--tmpdir", tmp.str(), "--dbdir", db.str(), "-v", "-v"},
                                     daemon_log());
  }

  // Starts both daemons; quorveld is ready once it accepts connections.
  void start() {
    if (!console) start_console();
    fs::remove(vmmd_socket());
    daemon = run_daemon();
    ASSERT_TRUE(eventually([this] { return !daemon->running() || accepts(vmmd_socket()); }));
    ASSERT_TRUE(daemon->running()) << "quorveld ended early";
  }

  Payload request(const std::string& name, Command command) {
    Client client(vmmd_socket());
    const Wire wire{header(name_of(name)), std::move(command)};
    client.send(wire);
    const Wire reply = client.expect_message();
    EXPECT_EQ(reply.header, wire.header);
    return reply.payload;
  }

  static Payload text(const std::string& reply) { return Success(String{reply}); }

  static vmm_core::Unikernel_config config(std::vector<std::string> argv) {
    vmm_core::Unikernel_config c;
    test_support::Solo5_image image;
    image.devices = {test_support::net("service")};
    c.image = test_support::solo5_image(image);
    c.cpuids = {0};
    c.memory = 32;
    c.bridges = {vmm_core::Network_interface{"service", std::nullopt, std::nullopt}};
    c.argv = std::move(argv);
    return c;
  }

  Payload create(const std::string& name, const vmm_core::Unikernel_config& c) {
    return request(name, Unikernel_cmd{Unikernel_create{c}});
  }
  Payload destroy(const std::string& name) { return request(name, Unikernel_cmd{Unikernel_destroy{}}); }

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
    const auto listed = info(name);
    if (listed.empty()) return std::nullopt;
    // The listing has no process id; the command line (taskset's, which
    // becomes the tender's) names the image, whose file is unique.
    const std::string image = tmp.file(name + ".img");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = read_file((entry.path() / "cmdline").string());
      if (cmdline.find(image) != std::string::npos)
        return std::stoll(entry.path().filename());
    }
    return std::nullopt;
  }

  // The names in the state file.
  std::set<std::string> stored() {
    const auto state = vmm_asn::state_of_str(read_file(db.file("state")));
    if (!state) return {};
    std::set<std::string> names;
    for (const auto& [name, c] : state->first.all()) names.insert(name.to_string());
    return names;
  }

  bool logged(const std::string& text) const {
    return eventually([&] { return read_file(daemon_log()).find(text) != std::string::npos; });
  }

  test_support::Temp_dir tmp;
  test_support::Temp_dir db;
  std::unique_ptr<Process> console;
  std::unique_ptr<Process> daemon;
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

  Client subscriber(console_socket());
  subscriber.send(Wire{header(name_of(":hello")), Command(Console_cmd{Console_subscribe{Count{10}}})});
  ASSERT_TRUE(std::holds_alternative<Success>(subscriber.expect_message().payload));
  std::vector<std::string> lines;
  while (lines.size() < 3 + 2) {
    const Wire line = subscriber.expect_message();
    lines.push_back(std::get<Console_data>(std::get<Data>(line.payload)).line);
  }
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
}

TEST_F(QuorveldTest, ConcurrentCreatesOfOneNameAreSerialised) {
  start();
  Client first(vmmd_socket());
  Client second(vmmd_socket());
  const Command create_cmd = Unikernel_cmd{Unikernel_create{config({"run"})}};
  first.send(Wire{header(name_of(":twin")), create_cmd});
  second.send(Wire{header(name_of(":twin")), create_cmd});
  std::multiset<std::string> replies;
  for (Client* client : {&first, &second}) {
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

TEST_F(QuorveldTest, FailingUnikernelIsRestartedAndQuitterForgotten) {
  start();
  auto restarting = config({"lines=1", "exit=2"});
  restarting.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{2}};
  ASSERT_EQ(create(":phoenix", restarting), text("created unikernel"));
  EXPECT_TRUE(logged("[unikernel: :phoenix] (PID"));
  // Each exit with 2 is followed by a new instance.
  EXPECT_TRUE(eventually([&] {
    const std::string log = read_file(daemon_log());
    std::size_t created = 0;
    for (auto at = log.find("created [unikernel: :phoenix]"); at != std::string::npos;
         at = log.find("created [unikernel: :phoenix]", at + 1))
      ++created;
    return created >= 3;
  }));
  EXPECT_EQ(stored(), (std::set<std::string>{":phoenix"}));

  auto quitter = config({"exit=1"});
  quitter.fail_behaviour = vmm_core::Restart{std::nullopt};
  ASSERT_EQ(create(":quitter", quitter), text("created unikernel"));
  EXPECT_TRUE(eventually([&] { return !stored().contains(":quitter"); }));
  EXPECT_TRUE(eventually([&] { return info(":quitter").empty(); }));
}

TEST_F(QuorveldTest, PoliciesLimitCreates) {
  start();
  const vmm_core::Policy policy{1, {0}, 64, std::nullopt, {"service"}};
  {
    // A policy addition keeps the connection for further commands.
    Client client(vmmd_socket());
    const Wire add{header(name_of("a:")), Command(Policy_cmd{Policy_add{policy}})};
    client.send(add);
    EXPECT_EQ(client.expect_message().payload, text("added policy"));
    client.send(add);
    EXPECT_EQ(client.expect_message().payload, text("no modification of policy"));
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
    Client client(vmmd_socket());
    const Wire set{header(name_of(":disk")), Command(Block_cmd{Block_set{false}})};
    client.send(set);
    client.send_raw(framed(data.substr(0, 3000)) + framed(data.substr(3000)) + framed(""));
    EXPECT_EQ(client.expect_message().payload, text("set block device"));
  }
  {
    Client client(vmmd_socket());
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

TEST_F(QuorveldTest, StatisticsChannelGetsAddAndRemove) {
  start();
  ASSERT_EQ(create(":early", config({"run"})), text("created unikernel"));
  Client stats(vmmd_socket());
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
  Client destroyer(vmmd_socket());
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

TEST_F(QuorveldTest, TendersEndWithAKilledDaemon) {
  start();
  ASSERT_EQ(create(":orphan", config({"run"})), text("created unikernel"));
  const auto pid = pid_of(":orphan");
  ASSERT_TRUE(pid);
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit();
  EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }));
}

TEST_F(QuorveldTest, CorruptStateFileBailsOut) {
  {
    std::ofstream out(db.file("state"), std::ios::binary);
    out << "not a state dump";
  }
  start_console();
  daemon = run_daemon();
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_NE(read_file(daemon_log()).find("bailing out: couldn't parse state: "), std::string::npos);
  EXPECT_FALSE(fs::exists(vmmd_socket()));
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
  EXPECT_FALSE(fs::exists(vmmd_socket()));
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
