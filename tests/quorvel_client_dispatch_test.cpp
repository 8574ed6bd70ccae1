/*
 * Runs client commands against a scripted daemon on a Unix socket and checks exit statuses, log
 * messages, the bytes the daemon got and the files left behind. Tests enter either through run,
 * which hands a typed command to jump, or through cli, which sends argument strings through the
 * whole command line. A Peer plays one Session per connection on its own thread, and its record
 * may be read only through received, which joins that thread first. The fixture gives each test a
 * fresh directory for TMPDIR and the socket, and collects log entries in logged_. A Peer leaves
 * its socket file behind, so a test that starts another one must remove the file first.
 */
#include "dispatch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "exit_status.hpp"
#include "logs.hpp"
#include "replies.hpp"
#include "subcommands.hpp"
#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/small_fs.hpp"
#include "support/temp_dir.hpp"
#include "upload.hpp"
#include "vmm_asn.hpp"
#include "vmm_compress.hpp"

namespace {

using namespace quorvel_client;
namespace vc = vmm_commands;
using vmm_core::Name;

// Dereferences without a check, so it must be given only texts that are valid names.
Name name_of(const std::string& text) { return *Name::of_string(text); }

// Builds the bytes of one message with the header for the given name. The result has no length
// prefix; send_chunk adds the framing.
std::string encode(const Name& name, const vc::Payload& payload) {
  return *vmm_asn::wire_to_str(vc::header(name), payload);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that would kill the test process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The client may close first; that must not end the test.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Succeeds only when all the bytes arrived: an end of the stream halfway gives false even though
// part of out is already filled. A size of zero succeeds without touching the socket.
bool read_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The result of write_all is dropped on purpose of the script: a client that hangs up early merely
// misses the remaining chunks.
void send_chunk(int fd, const std::string& payload) { write_all(fd, test_support::framed(payload)); }

// Reads a four-byte length in network order and then that many bytes. No value means the
// connection ended, while an empty string is a chunk of length zero, which serve takes as the end
// marker of an upload.
std::optional<std::string> receive_chunk(int fd) {
  std::uint32_t length = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&length), 4)) return std::nullopt;
  // A length with its top bit set is negative as a signed number and is treated as zero, so
  // 0xffffffff does not lead to a huge allocation.
  std::string payload(static_cast<std::int32_t>(ntohl(length)) > 0 ? ntohl(length) : 0, '\0');
  if (!read_all(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

// One connection as the daemon would serve it: read the command (and the
// upload after it), then write the scripted chunks and close.
struct Session {
  // When false, whatever the client sends after its command stays unread and the replies go out at
  // once, which is how a daemon refusing an upload is played.
  bool upload = false;
  std::vector<std::string> replies;
  // After the replies, wait for the client to close the connection.
  bool hold = false;
};

// What the peer received on one connection.
struct Received {
  // Stays empty when no complete chunk arrived or when its bytes did not decode.
  std::optional<vc::Wire> command;
  std::vector<std::string> upload;
  // Whether the upload ended with the end marker rather than with the
  // connection.
  bool upload_ended = false;
};

// A daemon stand-in speaking the wire protocol on a Unix socket; serves its
// sessions one connection each, on a thread of its own.
class Peer {
 public:
  // The socket is listening before the constructor returns, so a client may connect straight away
  // without waiting for the thread. Binding fails if the path already exists, which ends in the
  // exception.
  Peer(std::string path, std::vector<Session> sessions) : path_(std::move(path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("peer cannot listen on " + path_);
    // Sized before the thread starts, so that the vector never reallocates while serve writes to
    // its elements.
    received_.resize(sessions.size());
    // The sessions move into the closure and so live as long as the thread needs them.
    thread_ = std::thread([this, sessions = std::move(sessions)] { serve(sessions); });
  }
  ~Peer() {
    // The thread may still be waiting in accept4 if the client never connected. Shutting the
    // listener down makes that call fail, serve returns, and the join cannot hang on it.
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    ::close(listener_);
  }
  const std::string& path() const { return path_; }
  // Waits for the sessions to end.
  const std::vector<Received>& received() {
    // Waits until every session has had its connection, so a test that connects fewer times than
    // it has sessions would block here. The join also makes the thread's writes visible to the
    // caller, and later calls return at once.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Takes the connections strictly in the order of the sessions and stores what arrived at the
  // same index.
  void serve(const std::vector<Session>& sessions) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      if (const auto command = receive_chunk(connection)) {
        // Bytes that do not decode leave the command empty, and the session still goes on to send
        // its replies.
        if (auto wire = vmm_asn::wire_of_str(*command)) received_[i].command = std::move(*wire);
      }
      if (sessions[i].upload) {
        // The loop ends at the end marker or when the connection closes; only the first sets
        // upload_ended.
        while (auto chunk = receive_chunk(connection)) {
          if (chunk->empty()) {
            received_[i].upload_ended = true;
            break;
          }
          received_[i].upload.push_back(std::move(*chunk));
        }
      }
      for (const std::string& reply : sessions[i].replies) send_chunk(connection, reply);
      char byte = 0;
      if (sessions[i].hold)
        while (::read(connection, &byte, 1) > 0) {
        }
      ::close(connection);
    }
  }

  std::string path_;
  int listener_ = -1;
  // Written by the thread without a lock; received joins the thread before handing out a
  // reference.
  std::vector<Received> received_;
  std::thread thread_;
};

struct Logged {
  logs::Level level;
  std::string text;
};

class QuorvelClientDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", dir_.str().c_str(), 1);
    capture_logs();
  }
  // The reporter holds a pointer to this fixture, so it has to be gone before the fixture is
  // destroyed.
  void TearDown() override {
    logs::set_reporter(nullptr);
    ::unsetenv("TMPDIR");
  }

  // Also called at the end of cli, so that the logging set up by a command line does not stay in
  // force for the rest of the test.
  void capture_logs() {
    logs::set_level(logs::Level::Warning);
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      logged_.push_back({level, std::string(text)});
    });
  }

  // Matches a substring at exactly the given level. An empty text is found in every entry, so it
  // asks whether anything was logged at that level.
  bool logged(logs::Level level, const std::string& text) const {
    for (const Logged& entry : logged_)
      if (entry.level == level && entry.text.find(text) != std::string::npos) return true;
    return false;
  }

  std::string socket() const { return dir_.file("vmmd.sock"); }

  // Calls jump without the argument parser. A Result holding an error is recorded as a test
  // failure and then turned into Internal_error, so that the caller still has a status to compare.
  Exit_status run(const vc::Command& command, const Name& name,
                  const std::optional<Upload_source>& upload = std::nullopt) {
    const Result<Exit_status> status = jump(upload, command, name, Local{socket()}, {}, dir_.str());
    EXPECT_TRUE(status) << status.error();
    return status.value_or(Exit_status::Internal_error);
  }

  // The out field joins what went to the process's standard output with what went to the stream
  // given to evaluate, in that order, whatever the order of writing was.
  struct Cli_run {
    int status;
    std::string out;
    std::string err;
  };

  // Runs the client's command line in this process, with standard output
  // captured.
  Cli_run cli(const std::vector<std::string>& args) {
    auto program = manual::Command::program(program_info(), "test");
    define(*program);
    const std::string out_file = dir_.file("stdout");
    // Output buffered earlier must leave before the descriptor is switched, or it would end up in
    // the captured file.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output, from which it is restored after the
    // run.
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    std::ostringstream out;
    std::ostringstream err;
    const int status = manual::evaluate(*program, args, out, err);
    // Both the C++ and the C buffers are emptied while the descriptor still points at the file;
    // otherwise captured text would appear on the real output and be missing from the result.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    capture_logs();
    return {status, test_support::read_file(out_file) + out.str(), err.str()};
  }

  test_support::Temp_dir dir_;
  std::vector<Logged> logged_;
};

TEST(QuorvelClientHexDump, HasTheLayoutOfHexdumpC) {
  std::string bytes = "0123456789abcdef";
  // The explicit length of 5 is needed because the text starts with a zero byte, at which a plain
  // C string would end.
  bytes += std::string("\x00\x7f\x80 ~", 5);
  // Sixteen bytes fill a row and the short row is padded so that the text column lines up. The
  // last line is the total length: 16 + 5 = 21, or 0x15. Bytes outside printable ASCII show as
  // dots.
  EXPECT_EQ(hex_dump(bytes),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  00 7f 80 20 7e                                    |... ~|\n"
            "00000015");
  EXPECT_EQ(hex_dump(""), "00000000");
}

TEST_F(QuorvelClientDispatch, SocketDashPrintsTheEncodedCommandAndExits121) {
  // No Peer is started: with "-" as the socket the message is printed as a dump instead of being
  // sent.
  const Cli_run run = cli({"destroy", "--socket", "-", ":web"});
  EXPECT_EQ(run.status, 121) << run.err;
  const std::string message = encode(name_of(":web"), vc::Command{vc::Unikernel_cmd{vc::Unikernel_destroy{}}});
  EXPECT_EQ(run.out, "out:\n" + hex_dump(message) + "\n");
}

TEST_F(QuorvelClientDispatch, CommandLineErrorsExit124BeforeConnecting) {
  const std::string image = dir_.file("image");
  std::ofstream(image) << "x";
  // One byte more than the 1048576 that a block of size 1 can hold, which the create-block rows
  // below rely on.
  std::ofstream(dir_.file("big")) << std::string(1048577, 'b');
  // Each row has one fault that must be found before any connection. "--net a" with "--net a:br1"
  // and "--block d" with "--block d:x" are refused because the same name is given twice. The
  // numbers given to --key-type and --typ check that the position of a word in its list is not
  // accepted in its place.
  const std::vector<std::vector<std::string>> cases{
      {"get", "--compression-level", "10", "web"},
      {"dump-block", "--compression-level", "-1", "disk"},
      {"set-block", "--compression-level", "10", "disk", image},
      {"create-block", "--compression-level", "12", "disk", "1"},
      {"create", "--compression-level", "10", "--typ", "bhyve", "web", image},
      {"info", "--bogus"},
      {"destroy"},
      {"info", "--name", "a b"},
      {"create", "--block", "disk@1000", "web", image},
      {"create", "--typ", "bhyve", "--net", "a", "--net", "a:br1", "web", image},
      {"restart", "--replace-arguments", "--block", "d", "--block", "d:x", "web"},
      {"console", "--since", "yesterday", "web"},
      {"stats-add", "--bridge", "br0", "1"},
      {"create-block", "--data", dir_.file("big"), "disk", "1"},
      {"add-policy", "a", "0"},
      {"info", "--tmpdir", image},
      {"info", "--csr", "--socket", "x"},
      {"info", "-d", "host", "--csr"},
      {"info", "-d", "host", "--socket", "-"},
      {"info", "-d", "host:https"},
      {"info", "--key-type", "rsa1024"},
      {"info", "--key-type", "2"},
      {"create", "--typ", "1", "web", image},
  };
  for (const auto& args : cases) {
    const Cli_run run = cli(args);
    EXPECT_EQ(run.status, 124) << args[0] << " " << args[1] << run.err << run.out;
    EXPECT_FALSE(logged(logs::Level::Error, "couldn't connect")) << args[0] << " " << args[1];
  }
  EXPECT_NE(cli({"create-block", "--data", dir_.file("big"), "disk", "1"}).err.find("data exceeds size"),
            std::string::npos);
  EXPECT_NE(cli({"certificate", image, image}).err.find("no destination provided"), std::string::npos);
  // Only the words are taken, and the error names them.
  const Cli_run key_type = cli({"info", "--key-type", "dsa"});
  EXPECT_NE(key_type.err.find("invalid value 'dsa', expected one of rsa2048, rsa4096, ed25519, p256, p384, p521"),
            std::string::npos)
      << key_type.err;
  // The unknown option is named, not the image its value pushed aside.
  const Cli_run unknown = cli({"create", "--memory", "64", "web", image});
  EXPECT_EQ(unknown.status, 124);
  EXPECT_NE(unknown.err.find("The following argument was not expected: --memory\n"), std::string::npos)
      << unknown.err;
  const Cli_run typ = cli({"create", "--typ", "xen", "web", image});
  EXPECT_NE(typ.err.find("invalid value 'xen', expected one of solo5, bhyve"), std::string::npos) << typ.err;
  EXPECT_NE(cli({"destroy", "--csr", "--destination", "h", "web"})
                .err.find("The options --csr, --destination, and --socket are mutually exclusive"),
            std::string::npos);
}

// A figure beyond what its option holds is that option's error before
// anything is sent, never the nearest figure the option can hold.
TEST_F(QuorvelClientDispatch, FiguresBeyondTheirOptionAreCommandLineErrors) {
  // Twenty digits are beyond both signed and unsigned 64-bit integers. The rows also use the first
  // values past each limit: 9223372036854775808 is 2^63, while 18446744073709551616 and
  // 0x10000000000000000 are 2^64.
  const std::string big = "99999999999999999999";
  const std::string low = "-" + big;
  const std::string file = dir_.file("file");
  std::ofstream(file) << "x";
  // The option field is the name the error uses, which may differ from the one typed: --size is
  // reported as --block, and a positional argument by its placeholder, such as UNIKERNELS. In the
  // row with two --cpu options only the second value is at fault.
  const struct {
    std::vector<std::string> args;
    std::string option;
    std::string figure;
  } cases[] = {
      {{"add-policy", "p", big}, "UNIKERNELS", big},
      {{"add-policy", "--mem", big, "p", "1"}, "--mem", big},
      {{"add-policy", "--cpu", "0", "--cpu", low, "p", "1"}, "--cpu", low},
      {{"add-policy", "--size", "18446744073709551616", "p", "1"}, "--block", "18446744073709551616"},
      {{"restart", "--replace-arguments", "--mem", big, "web"}, "--mem", big},
      {{"restart", "--replace-arguments", "--startup", "9223372036854775808", "web"}, "--startup",
       "9223372036854775808"},
      {{"restart", "--replace-arguments", "--exit-code", low, "web"}, "--exit-code", low},
      {{"restart", "--replace-arguments", "--cpus", "0x10000000000000000", "web"}, "--cpus", "0x10000000000000000"},
      {{"create-block", "disk", big}, "BLOCK-SIZE", big},
      {{"dump-block", "--compression-level", big, "disk"}, "--compression-level", big},
      {{"console", "--count", big, "web"}, "--count", big},
      {{"stats-add", big}, "PID", big},
      {{"sign", file, "db", file, file, "--days", big}, "--days", big},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // With this socket, a command that got past the checks would print its encoded form, so the
    // empty output checked below shows that none was built.
    if (args[0] != "sign") args.insert(args.end(), {"--socket", "-"});
    const Cli_run run = cli(args);
    EXPECT_EQ(run.status, 124) << run.err << run.out;
    EXPECT_NE(run.err.find(c.option + ": " + c.figure + " is out of range"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.option;
  }
}

// Only the first argument names a subcommand: behind a logging option the
// subcommand's name is the help topic, and a further argument is an error.
TEST_F(QuorvelClientDispatch, LoggingOptionBeforeTheSubcommandBelongsToTheHelpTerm) {
  const Cli_run run = cli({"-q", "destroy", "x", "--socket", socket()});
  EXPECT_EQ(run.status, 124) << run.out;
  EXPECT_NE(run.err.find("not expected"), std::string::npos) << run.err;
  EXPECT_FALSE(logged(logs::Level::Error, "couldn't connect"));
  const Cli_run help = cli({"-q", "destroy"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Destroy a unikernel."), std::string::npos) << help.out;
}

TEST_F(QuorvelClientDispatch, UnknownHelpTopicListsTheSubcommands) {
  const Cli_run run = cli({"nosuch"});
  EXPECT_EQ(run.status, 124);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(run.out.rfind("unknown command 'nosuch', available commands:\npolicy\nremove-policy\n", 0), 0u);
  // One heading line and 25 names, so the number changes along with the list of subcommands.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 26);
  const Cli_run help = cli({});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("quorvel-client - Quorvel client"), std::string::npos);
}

TEST_F(QuorvelClientDispatch, SubcommandsBuildTheirCommands) {
  using namespace std::chrono;
  // The target is the name expected in the header, which can differ from the argument: the policy
  // "a:b" is addressed as the path "a:b:".
  struct Case {
    std::vector<std::string> args;
    std::string target;
    vc::Command expected;
  };
  // Several rows pin defaults: console asks for 20 lines, get uses level 0, and a policy gets 512
  // for the figure that is not given. Repeated --cpu values collapse to one entry. Giving --mem to
  // restart without --replace-arguments still sends a plain restart.
  const std::vector<Case> cases{
      {{"stats-add", "1234", "--bridge", "br0:tap7", "--bridge", "br1:tap8", "--name", "web"},
       "web",
       vc::Stats_cmd{vc::Stats_add{"", 1234, {{"br0", "tap7"}, {"br1", "tap8"}}}}},
      {{"console", "web"}, "web", vc::Console_cmd{vc::Console_subscribe{vc::Count{20}}}},
      {{"console", "--since", "2023-03-12", "web"},
       "web",
       vc::Console_cmd{vc::Console_subscribe{vc::Since{sys_days(year(2023) / 3 / 12)}}}},
      {{"console", "--since", "2023-03-12T23:42:15.123Z", "web"},
       "web",
       vc::Console_cmd{vc::Console_subscribe{
           vc::Since{sys_days(year(2023) / 3 / 12) + hours(23) + minutes(42) + seconds(15) + milliseconds(123)}}}},
      {{"get", "web"}, "web", vc::Unikernel_cmd{vc::Unikernel_get{0}}},
      {{"dump-block", "--compression-level", "4", "disk"}, "disk", vc::Block_cmd{vc::Block_dump{4}}},
      {{"restart", "--mem", "64", "web"}, "web", vc::Unikernel_cmd{vc::Unikernel_restart{}}},
      {{"replace-policy", "--cpu", "1", "--cpu", "1", "--bridge", "br0", "a:b", "3"},
       "a:b:",
       vc::Policy_cmd{vc::Policy_add{vmm_core::Policy{3, {1}, 512, std::nullopt, {"br0"}}}}},
      {{"inactive-consoles", "--path", "a"}, "a:", vc::Console_cmd{vc::Console_list_inactive{}}},
      {{"destroy-block", "disk"}, "disk", vc::Block_cmd{vc::Block_remove{}}},
  };
  for (const Case& c : cases) {
    Peer peer(socket(), {Session{false, {encode(name_of(c.target), vc::Success{vc::Empty{}})}}});
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--socket", socket()});
    const Cli_run run = cli(args);
    // Subscriptions and dumps expect more than the one reply.
    const bool single = vc::endpoint(c.expected).second == vc::Reply_kind::Single;
    EXPECT_EQ(run.status, single ? 0 : 121) << args[0] << run.err;
    const auto& received = peer.received();
    ASSERT_TRUE(received[0].command) << args[0];
    EXPECT_EQ(received[0].command->header, vc::header(name_of(c.target))) << args[0];
    EXPECT_EQ(received[0].command->payload, vc::Payload{c.expected}) << args[0];
    // Frees the path for the Peer of the next row, whose bind would fail on an existing file.
    std::filesystem::remove(socket());
  }
}

TEST_F(QuorvelClientDispatch, WithoutSocketTheServiceSocketInTmpdirIsUsed) {
  // The service's socket lies in a subdirectory of the given directory, which Peer creates. Only
  // --tmpdir is passed, so the command arrives here only if the client works out this path itself.
  Peer peer(dir_.file("util/stat.sock"), {Session{false, {encode(Name::root(), vc::Success{vc::String{"subscribed"}})}}});
  const Cli_run run = cli({"stats", "--tmpdir", dir_.str()});
  EXPECT_EQ(run.status, 121) << run.err;
  ASSERT_TRUE(peer.received()[0].command);
  EXPECT_EQ(peer.received()[0].command->payload, vc::Payload{vc::Command{vc::Stats_cmd{vc::Stats_subscribe{}}}});
}

TEST_F(QuorvelClientDispatch, ConnectFailureExits122) {
  // No Peer is listening, so the socket file does not exist and the connection attempt itself
  // fails.
  EXPECT_EQ(run(vc::Unikernel_cmd{vc::Unikernel_info{}}, Name::root()), Exit_status::Connect_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "couldn't connect to unix domain socket " + socket()));
}

TEST_F(QuorvelClientDispatch, RepliesAndTheirExitStatuses) {
  const Name web = name_of(":web");
  const vc::Command info = vc::Unikernel_cmd{vc::Unikernel_info{}};
  const vc::Command console = vc::Console_cmd{vc::Console_subscribe{vc::Count{20}}};
  const std::string line = encode(web, vc::Data{vc::Console_data{Timestamp{}, "hello"}});
  const std::string no_reply = "the connection closed without a reply";
  // One scripted conversation with the status and the log entry it must produce. An empty text
  // leaves the log unchecked, as in the row where the reply does not decode.
  struct Case {
    std::string what;
    vc::Command command;
    std::vector<std::string> replies;
    Exit_status expected;
    logs::Level level;
    std::string text;
  };
  // Block and console data are valid messages but do not answer an info command, so they count as
  // communication failures. A daemon that closes without any reply gives the same error for single
  // commands, subscriptions and dumps, whereas a subscription that has received something reports
  // its end instead.
  const std::vector<Case> cases{
      {"success", info, {encode(web, vc::Success{vc::String{"fine"}})}, Exit_status::Status_ok, logs::Level::App,
       "fine"},
      {"failure", info, {encode(web, vc::Failure{"no such"})}, Exit_status::Remote_command_failed,
       logs::Level::Warning, "host [unikernel: :web]: command failed no such"},
      {"command", info, {encode(web, info)}, Exit_status::Internal_error, logs::Level::Error,
       "received unexpected command"},
      {"block data", info, {encode(web, vc::Data{vc::Block_data{"x"}})}, Exit_status::Communication_failed,
       logs::Level::Warning, "Unexpected block dump data received"},
      {"block end", info, {encode(web, vc::Data{vc::Block_data{}})}, Exit_status::Communication_failed,
       logs::Level::Warning, "Unexpected block dump EOF received"},
      {"console line", info, {line}, Exit_status::Communication_failed, logs::Level::Warning,
       "Unexpected console data received"},
      {"garbage", info, {"garbage"}, Exit_status::Communication_failed, logs::Level::App, ""},
      {"subscription", console, {encode(web, vc::Success{vc::Empty{}}), line, line},
       Exit_status::Communication_failed, logs::Level::Error, "the daemon ended the subscription"},
      {"closed", info, {}, Exit_status::Communication_failed, logs::Level::Error, no_reply},
      {"subscription closed", console, {}, Exit_status::Communication_failed, logs::Level::Error, no_reply},
      {"dump closed", vc::Block_cmd{vc::Block_dump{0}}, {}, Exit_status::Communication_failed, logs::Level::Error,
       no_reply},
  };
  for (const Case& c : cases) {
    // An entry from an earlier row could otherwise satisfy the check for this one.
    logged_.clear();
    Peer peer(socket(), {Session{false, c.replies}});
    EXPECT_EQ(run(c.command, web), c.expected) << c.what;
    if (!c.text.empty()) {
      EXPECT_TRUE(logged(c.level, c.text)) << c.what;
    }
    std::filesystem::remove(socket());
  }
}

// The daemon ends a subscription only when it drops the subscriber.
TEST_F(QuorvelClientDispatch, SubscriptionPrintsEveryItemUntilTheDaemonEndsIt) {
  const Name web = name_of(":web");
  const std::string line = encode(web, vc::Data{vc::Console_data{Timestamp{}, "hello"}});
  // The success stands between two lines on purpose: it must be reported like any other item and
  // not end the subscription.
  Peer peer(socket(), {Session{false, {line, encode(web, vc::Success{vc::Empty{}}), line}}});
  EXPECT_EQ(run(vc::Console_cmd{vc::Console_subscribe{vc::Count{20}}}, web), Exit_status::Communication_failed);
  // Two console lines, the success between them and the closing error make four entries. The
  // assertion also guards the indexing below.
  ASSERT_EQ(logged_.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(logged_[i].level, logs::Level::App);
  EXPECT_NE(logged_[0].text.find("hello"), std::string::npos);
  EXPECT_NE(logged_[2].text.find("hello"), std::string::npos);
  EXPECT_EQ(logged_[3].level, logs::Level::Error);
  EXPECT_EQ(logged_[3].text, "the daemon ended the subscription");
}

TEST_F(QuorvelClientDispatch, ImageDownloadCreatesAFreshFileOnly) {
  const Name web = name_of(":web");
  const std::string image(100000, 'i');
  // All three downloads below aim at this one path, so the test depends on start_time() giving the
  // same text throughout.
  const std::string path = output_file_name(web);
  EXPECT_EQ(path, dir_.str() + "/:web." + start_time());
  // The image travels compressed, while the file must hold the 100000 original bytes.
  const std::string reply = encode(web, vc::Success{vc::Unikernel_image{true, vmm_compress::compress(9, image)}});
  const vc::Command get = vc::Unikernel_cmd{vc::Unikernel_get{9}};
  {
    Peer peer(socket(), {Session{false, {reply}}});
    EXPECT_EQ(run(get, web), Exit_status::Status_ok);
  }
  EXPECT_EQ(test_support::read_file(path), image);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);
  EXPECT_TRUE(logged(logs::Level::App, "dumped image to " + path));

  // A file already there (from a download in the same second) is left
  // alone, and the download fails.
  std::filesystem::remove(socket());
  // Replaces the good image from the first run, so that any write by the second run would show.
  std::ofstream(path, std::ios::trunc) << "planted";
  {
    Peer peer(socket(), {Session{false, {reply}}});
    EXPECT_EQ(run(get, web), Exit_status::Cli_failed);
  }
  EXPECT_EQ(test_support::read_file(path), "planted");
  EXPECT_TRUE(logged(logs::Level::Error, "failed to write image: create " + path + ": File exists"));

  // So is a symbolic link, and its target is not created.
  std::filesystem::remove(socket());
  std::filesystem::remove(path);
  // The link points at nothing. Opening it for creation in the ordinary way would create the
  // target, and its absence afterwards shows that the link was not followed.
  std::filesystem::create_symlink(dir_.file("target"), path);
  {
    Peer peer(socket(), {Session{false, {reply}}});
    EXPECT_EQ(run(get, web), Exit_status::Cli_failed);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("target")));
}

TEST_F(QuorvelClientDispatch, CorruptImageWritesNothing) {
  const Name web = name_of(":web");
  // The flag announces compressed data but the bytes are not, so inflating fails before a file is
  // created.
  Peer peer(socket(), {Session{false, {encode(web, vc::Success{vc::Unikernel_image{true, "not zlib"}})}}});
  EXPECT_EQ(run(vc::Unikernel_cmd{vc::Unikernel_get{9}}, web), Exit_status::Internal_error);
  EXPECT_TRUE(logged(logs::Level::Error, "failed to uncompress image: "));
  EXPECT_FALSE(std::filesystem::exists(output_file_name(web)));
}

// Builds the replies of a dump: a success telling whether the data are compressed, one message for
// each chunk, and a message without a chunk as the end. Leaving that last one out plays a dump
// that is cut short.
std::vector<std::string> block_dump(const Name& name, bool compressed, const std::vector<std::string>& chunks,
                                    bool with_end) {
  std::vector<std::string> replies{encode(name, vc::Success{vc::Block_device_image{compressed}})};
  for (const std::string& chunk : chunks) replies.push_back(encode(name, vc::Data{vc::Block_data{chunk}}));
  if (with_end) replies.push_back(encode(name, vc::Data{vc::Block_data{}}));
  return replies;
}

TEST_F(QuorvelClientDispatch, BlockDumpsAreWrittenAsTheyArrive) {
  const Name disk = name_of(":disk");
  const vc::Command dump = vc::Block_cmd{vc::Block_dump{0}};
  // Chunks of different sizes and letters, so that a lost, doubled or swapped chunk changes the
  // file.
  const std::vector<std::string> chunks{std::string(5000, 'a'), std::string(3000, 'b'), "c"};
  {
    Peer peer(socket(), {Session{false, block_dump(disk, false, chunks, true)}});
    EXPECT_EQ(run(dump, disk), Exit_status::Status_ok);
  }
  EXPECT_EQ(test_support::read_file(output_file_name(disk)), chunks[0] + chunks[1] + chunks[2]);
  EXPECT_TRUE(logged(logs::Level::App, "dumped to " + output_file_name(disk)));
}

TEST_F(QuorvelClientDispatch, CompressedBlockDumpIsInflated) {
  const Name disk = name_of(":disk");
  std::string data;
  // The numbers 0 to 19999 written one after another come to 88890 characters.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i);
  const std::string deflated = vmm_compress::compress(6, data);
  std::vector<std::string> chunks;
  // Slices of 1000 bytes cut the compressed stream at arbitrary places, so the client has to carry
  // its inflating state from one chunk to the next.
  for (std::size_t at = 0; at < deflated.size(); at += 1000) chunks.push_back(deflated.substr(at, 1000));
  Peer peer(socket(), {Session{false, block_dump(disk, true, chunks, true)}});
  EXPECT_EQ(run(vc::Block_cmd{vc::Block_dump{6}}, disk), Exit_status::Status_ok);
  EXPECT_EQ(test_support::read_file(output_file_name(disk)), data);
}

// Only the daemon's end of the dump completes it: a dump whose connection
// ends first, or that ends with a failure, fails and leaves no file.
TEST_F(QuorvelClientDispatch, DumpCutShortFailsAndLeavesNothing) {
  const Name disk = name_of(":disk");
  std::vector<std::string> failed = block_dump(disk, false, {"first", "second"}, false);
  // The failure takes the place of the end message, after data have already been received.
  failed.push_back(encode(disk, vc::Failure{"error while reading block device"}));
  // Compressed data cut short do not inflate; that is the cut, not a fault
  // of the file.
  const std::string compressed = vmm_compress::compress(9, std::string(1 << 20, 'c') + "end");
  const std::string closed = "the connection closed before the end of the dump: the dump to " +
                             output_file_name(disk) + " is incomplete, nothing is written";
  const struct {
    std::string what;
    std::vector<std::string> replies;
    Exit_status status;
    logs::Level level;
    std::string logged;
  } cases[] = {
      {"connection closed", block_dump(disk, false, {"first", "second"}, false), Exit_status::Communication_failed,
       logs::Level::Error, closed},
      {"compressed, connection closed", block_dump(disk, true, {compressed.substr(0, compressed.size() / 2)}, false),
       Exit_status::Communication_failed, logs::Level::Error, closed},
      {"failure", failed, Exit_status::Remote_command_failed, logs::Level::Warning, "error while reading block device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logged_.clear();
    {
      std::filesystem::remove(socket());
      Peer peer(socket(), {Session{false, c.replies}});
      EXPECT_EQ(run(vc::Block_cmd{vc::Block_dump{0}}, disk), c.status);
    }
    EXPECT_TRUE(logged(c.level, c.logged));
    EXPECT_FALSE(logged(logs::Level::App, "dumped to " + output_file_name(disk)));
    EXPECT_FALSE(logged(logs::Level::Error, "cannot write the block dump"));
    // Looks for any name starting with ":disk" and not just the final one, so a leftover temporary
    // file is caught as well.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.str()))
      EXPECT_NE(entry.path().filename().string().rfind(":disk", 0), 0u) << entry.path();
  }
}

// Ctrl-C, a SIGTERM or a closed terminal while a dump is being written:
// the client removes what it wrote and ends by that signal.
TEST_F(QuorvelClientDispatch, InterruptedDumpLeavesNothing) {
  const Name disk = name_of(":disk");
  // Two chunks of 65536 bytes make 131072, the same number as 2u << 16 in the size check below.
  const std::vector<std::string> chunks(2, std::string(1 << 16, 'd'));
  // The client's temporary beside the dump's name, once it holds both chunks.
  const auto written = [this] {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.str())) {
      const std::string name = entry.path().filename().string();
      std::error_code gone;
      // The error code keeps a file that vanishes between listing and measuring from throwing; the
      // size returned then does not match, and the search goes on.
      if (name.starts_with(":disk.") && name.find('~') != std::string::npos && entry.file_size(gone) == 2u << 16)
        return true;
    }
    return false;
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::filesystem::remove(socket());
    // Sends both chunks without the end and then holds the connection open, so the client is in
    // the middle of its dump when the signal arrives.
    Peer peer(socket(), {Session{false, block_dump(disk, false, chunks, false), true}});
    // The client runs as a process of its own because the signal has to end it and not the test.
    // It inherits TMPDIR from the fixture, so its files land in dir_.
    const std::vector<std::string> args{QUORVEL_CLIENT, "dump-block", "--socket", socket(), ":disk"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t client = 0;
    ASSERT_EQ(::posix_spawn(&client, QUORVEL_CLIENT, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Generous: the client may start slowly on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Signalling before the data are on disk would prove nothing about removing them, so the loop
    // waits for the complete temporary file.
    while (!written() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(written()) << signal;
    ::kill(client, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    // The client must die by the signal itself. Cleaning up and then exiting with an ordinary
    // status would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.str()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(":disk")) << entry.path();
  }
}

TEST_F(QuorvelClientDispatch, DumpRefusesAPlantedFile) {
  const Name disk = name_of(":disk");
  std::filesystem::create_symlink(dir_.file("target"), output_file_name(disk));
  // The dump is complete and valid, so the failure can come only from the link at the output path.
  Peer peer(socket(), {Session{false, block_dump(disk, false, {"data"}, true)}});
  EXPECT_EQ(run(vc::Block_cmd{vc::Block_dump{0}}, disk), Exit_status::Cli_failed);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("target")));
  EXPECT_TRUE(logged(logs::Level::Error, output_file_name(disk)));
}

// A download or a dump that cannot be written whole fails, names its file
// and leaves nothing at the file's name or beside it.
TEST_F(QuorvelClientDispatch, FilesNotWrittenWholeFailAndLeaveNothing) {
  const Name web = name_of(":web");
  const std::string image(1 << 20, 'i');
  const std::vector<std::string> image_reply{
      encode(web, vc::Success{vc::Unikernel_image{true, vmm_compress::compress(9, image)}})};
  // Sixteen chunks of 64 KiB make 1 MiB, the same as the image, which is four times what the
  // larger of the two small file systems holds.
  const std::vector<std::string> dump_replies = block_dump(web, false, std::vector(16, std::string(1 << 16, 'd')), true);
  const vc::Command get = vc::Unikernel_cmd{vc::Unikernel_get{9}};
  const vc::Command dump = vc::Block_cmd{vc::Block_dump{0}};
  // The 256 KiB system has room to begin the file and runs out partway. The other one is filled
  // beforehand, so creating the file still works and the write is what fails, as the expected
  // messages show.
  const test_support::Small_file_system small(256 << 10);
  const test_support::Small_file_system full(64 << 10);
  full.fill();
  struct Case {
    std::string what;
    std::string tmpdir;
    vc::Command command;
    std::vector<std::string> replies;
    std::string error;  // followed by the file's name
  };
  const std::vector<Case> cases{
      {"get, no TMPDIR", dir_.file("missing"), get, image_reply, "failed to write image: create "},
      {"get, full", full.str(), get, image_reply, "failed to write image: write "},
      {"get, too large", small.str(), get, image_reply, "failed to write image: write "},
      {"dump, no TMPDIR", dir_.file("missing"), dump, dump_replies, "cannot write the block dump: create "},
      {"dump, full", full.str(), dump, dump_replies, "cannot write the block dump: write "},
      {"dump, too large", small.str(), dump, dump_replies, "cannot write the block dump: write "},
  };
  // A directory that does not exist gives an empty list, so the rows with a missing TMPDIR also
  // check that it is not created.
  const auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    if (std::filesystem::exists(dir))
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
  };
  for (const Case& c : cases) {
    logged_.clear();
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    // Taken after TMPDIR is switched and before the run. The full file system already has
    // contents, so the comparison is with this list rather than with an empty one.
    const std::vector<std::string> before = entries(c.tmpdir);
    {
      Peer peer(socket(), {Session{false, c.replies}});
      EXPECT_EQ(run(c.command, web), Exit_status::Cli_failed) << c.what;
    }
    std::filesystem::remove(socket());
    EXPECT_TRUE(logged(logs::Level::Error, c.error + output_file_name(web))) << c.what;
    // symlink_status does not follow links, so even a dangling link at the output path would be
    // noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(output_file_name(web)))) << c.what;
    EXPECT_EQ(entries(c.tmpdir), before) << c.what;
  }
}

TEST_F(QuorvelClientDispatch, CorruptCompressedDumpEndsWithInternalError) {
  const Name disk = name_of(":disk");
  // The end message is present, so the dump counts as complete and the fault lies in the data:
  // Internal_error instead of the communication failure of a cut dump.
  Peer peer(socket(), {Session{false, block_dump(disk, true, {"not zlib at all"}, true)}});
  EXPECT_EQ(run(vc::Block_cmd{vc::Block_dump{6}}, disk), Exit_status::Internal_error);
  EXPECT_TRUE(logged(logs::Level::Error, "the block dump does not inflate: "));
  EXPECT_TRUE(logged(logs::Level::Error, "nothing is written to " + output_file_name(disk)));
  EXPECT_FALSE(std::filesystem::exists(output_file_name(disk)));
}

// Strings together scrambled numbers, beginning 0, 7919, 15838, and trims the result to the exact
// size. The same size always gives the same text, and its variety makes misplaced chunks show up
// in a comparison.
std::string pattern(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; data.size() < size; ++i) data += std::to_string(i * 7919 % 100003);
  data.resize(size);
  return data;
}

TEST_F(QuorvelClientDispatch, SetBlockStreamsTheFileThenReadsTheReply) {
  const Name disk = name_of(":disk");
  const std::string data = pattern(300000);
  std::ofstream(dir_.file("data"), std::ios::binary) << data;
  // Level 0 sends the file as it is and level 6 compresses it. The flag in the command has to
  // agree with the level, since it is what tells the daemon which form to expect.
  for (const std::int64_t level : {0, 6}) {
    Peer peer(socket(), {Session{true, {encode(disk, vc::Success{vc::String{"set"}})}}});
    EXPECT_EQ(run(vc::Block_cmd{vc::Block_set{level > 0}}, disk, file_upload(dir_.file("data"), level)),
              Exit_status::Status_ok);
    const Received& received = peer.received()[0];
    std::string uploaded;
    for (const std::string& chunk : received.upload) uploaded += chunk;
    // The second argument caps the inflated size at 16 MiB, well above the 300000 bytes expected.
    EXPECT_EQ(level > 0 ? *vmm_compress::uncompress(uploaded, 1 << 24) : uploaded, data) << level;
    // More than two chunks show that the file was streamed in pieces at both levels.
    EXPECT_GT(received.upload.size(), 2u);
    EXPECT_TRUE(received.upload_ended) << level;
    std::filesystem::remove(socket());
  }
}

// A daemon that refuses an upload answers and closes without reading it;
// the client stops sending and still reports the answer. Without an answer
// the cut upload is a communication failure.
TEST_F(QuorvelClientDispatch, RefusedUploadEndsWithTheDaemonsAnswer) {
  const Name disk = name_of(":disk");
  // 16 MiB is meant to exceed what the socket buffers take in, so the client is still sending when
  // the peer closes.
  std::ofstream(dir_.file("data"), std::ios::binary) << pattern(16 << 20);
  struct Case {
    std::vector<std::string> replies;
    Exit_status status;
  };
  const std::vector<Case> cases{
      {{encode(disk, vc::Failure{"set block: not found"})}, Exit_status::Remote_command_failed},
      {{}, Exit_status::Communication_failed},
  };
  for (const Case& c : cases) {
    logged_.clear();
    {
      Peer peer(socket(), {Session{false, c.replies}});
      EXPECT_EQ(run(vc::Block_cmd{vc::Block_set{false}}, disk, file_upload(dir_.file("data"), 0)), c.status);
    }
    std::filesystem::remove(socket());
    if (!c.replies.empty()) {
      EXPECT_TRUE(logged(logs::Level::Warning, "set block: not found"));
      // The empty text matches any entry, so this demands that no error at all was logged: a
      // refusal is reported as the daemon's warning only.
      EXPECT_FALSE(logged(logs::Level::Error, ""));
    }
  }
}

// The daemon has stopped reading: the client stops reading the file at once
// instead of going through the rest of it (here a terabyte of zeros).
TEST_F(QuorvelClientDispatch, RefusedUploadStopsReadingTheFile) {
  const Name disk = name_of(":disk");
  const std::string huge = dir_.file("huge");
  std::ofstream(huge).close();
  // Growing the file this way leaves a hole, so the terabyte takes up next to no disk space.
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  // Both ways of sending are tried because zeros shrink to very little at level 9: far more of the
  // file is read for each byte sent, and a closed connection is harder to notice.
  for (const std::int64_t level : {0, 9}) {
    {
      Peer peer(socket(), {Session{false, {encode(disk, vc::Failure{"set block: not found"})}}});
      EXPECT_EQ(run(vc::Block_cmd{vc::Block_set{level > 0}}, disk, file_upload(huge, level)),
                Exit_status::Remote_command_failed)
          << level;
    }
    std::filesystem::remove(socket());
  }
}

// A file that cannot be read to its end: the daemon commits an upload at its
// end marker, so the upload is cut off without one (and never with a valid
// end of a compressed stream) and the run fails with the reader's error.
TEST_F(QuorvelClientDispatch, UnreadableUploadIsCutOffWithoutEndMarker) {
  const Name disk = name_of(":disk");
  const std::string unreadable = dir_.file("a-directory");
  // A directory can be opened for reading, but reading from it fails, which gives a read error
  // without special permissions.
  std::filesystem::create_directory(unreadable);
  for (const std::int64_t level : {0, 9}) {
    logged_.clear();
    Peer peer(socket(), {Session{true, {encode(disk, vc::Success{vc::String{"set"}})}}});
    // The peer answers with success, yet the run must fail: the client's own read error outweighs
    // the daemon's reply.
    EXPECT_EQ(run(vc::Block_cmd{vc::Block_set{level > 0}}, disk, file_upload(unreadable, level)),
              Exit_status::Internal_error)
        << level;
    const Received& received = peer.received()[0];
    EXPECT_FALSE(received.upload_ended) << level;
    std::string uploaded;
    for (const std::string& chunk : received.upload) uploaded += chunk;
    if (level > 0) {
      // Inflating has to fail, since a properly finished stream would let the daemon take the
      // partial data for a whole file.
      EXPECT_FALSE(vmm_compress::uncompress(uploaded, 1 << 20).has_value());
    }
    EXPECT_TRUE(logged(logs::Level::Error, "error streaming " + unreadable));
    EXPECT_TRUE(logged(logs::Level::Error, "upload incomplete: streaming block device"));
    std::filesystem::remove(socket());
  }
}

TEST_F(QuorvelClientDispatch, CreateBlockUploadsOnlyAfterTheDeviceWasCreated) {
  // Exactly the 1048576 bytes that the size argument 1 stands for, the largest file that fits.
  std::ofstream(dir_.file("data"), std::ios::binary) << std::string(1048576, 'd');
  const Name disk = name_of("disk");
  {
    // The only session refuses the creation. The status 117 must come from that refusal, with no
    // upload attempted afterwards.
    Peer peer(socket(), {Session{false, {encode(disk, vc::Failure{"no"})}}});
    EXPECT_EQ(cli({"create-block", "--data", dir_.file("data"), "--socket", socket(), "disk", "1"}).status, 117);
  }
  std::filesystem::remove(socket());
  // Creating and uploading use a connection each, so the peer needs two sessions, and only the
  // second one reads an upload.
  Peer peer(socket(), {Session{false, {encode(disk, vc::Success{vc::Empty{}})}},
                       Session{true, {encode(disk, vc::Success{vc::Empty{}})}}});
  EXPECT_EQ(cli({"create-block", "--data", dir_.file("data"), "--socket", socket(), "disk", "1"}).status, 0);
  const auto& received = peer.received();
  EXPECT_EQ(received[0].command->payload, vc::Payload{vc::Command{vc::Block_cmd{vc::Block_add{1}}}});
  // Without a compression level on the command line the data are sent uncompressed, so the sizes
  // of the chunks add up to the size of the file.
  EXPECT_EQ(received[1].command->payload, vc::Payload{vc::Command{vc::Block_cmd{vc::Block_set{false}}}});
  std::size_t uploaded = 0;
  for (const std::string& chunk : received[1].upload) uploaded += chunk.size();
  EXPECT_EQ(uploaded, 1048576u);
}

}  // namespace
