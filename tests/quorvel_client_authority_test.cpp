// Keys, signing requests and the certificate authority tools, with
// `openssl` reading back what they write.

#include "authority.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>

#include "dispatch.hpp"
#include "keys.hpp"
#include "logs.hpp"
#include "minting.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/solo5_config.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"

namespace {

using namespace quorvel_client;
namespace fs = std::filesystem;
namespace vc = vmm_commands;
using test_support::outcome;
using test_support::read_file;

// An absolute path, so the tests run this one program and depend on it being installed there. It
// reads the written files with a parser separate from the code under test.
const std::string openssl = "/usr/bin/openssl";

// Builds a policy in which just the number of unikernels and the memory vary. CPU id 0, the bridge
// "service" and the empty optional stay the same, so a comparison of two of these policies can
// fail only on the two numbers.
vmm_core::Policy policy(std::int64_t unikernels, std::int64_t memory) {
  return vmm_core::Policy{unikernels, {0}, memory, std::nullopt, {"service"}};
}

// Uses lstat so that a symbolic link reports its own mode, not that of its target. The mask drops
// the file type bits and keeps the permission, set-id and sticky bits. A failed lstat marks the
// test as failed but does not stop it, and the zeroed struct then yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Takes the openssl subcommand, "req" or "x509", and returns its printed text. The exit status is
// not looked at here, so a failed run shows up as expected text that is missing.
std::string openssl_text(const std::string& what, const std::string& file) {
  return subprocess::run(openssl, {what, "-noout", "-text", "-in", file}).out;
}

// Runs in a fresh working directory and records the log.
class QuorvelClientAuthority : public ::testing::Test {
 protected:
  // The level must let Info lines through, since tests look for the message about a new key. The
  // reporter holds a pointer to this fixture, which is why TearDown takes it out again before the
  // fixture goes away.
  void SetUp() override {
    logs::set_level(logs::Level::Info);
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      // The text arrives as a view, so it is copied into an owned string before it is stored.
      logged_.push_back({level, std::string(text)});
    });
  }
  void TearDown() override { logs::set_reporter(nullptr); }

  // Matches a part of a line at exactly the given level. Lines pile up over a whole test, so a
  // message from an earlier step also counts unless logged_ is cleared in between.
  bool logged(logs::Level level, const std::string& text) const {
    for (const auto& [at, line] : logged_)
      if (at == level && line.find(text) != std::string::npos) return true;
    return false;
  }

  // A request named `cn` carrying `command` made by the CSR mode, read back.
  x509::Signing_request request_for(const std::string& cn, const vc::Command& command) {
    // Leaves `cn`.key and `cn`.req in the working directory as a side effect, and tests rely on
    // both. A second call with the same name reuses the key and rewrites the request.
    EXPECT_EQ(write_csr(Key_type::Ed25519, cn, command), Exit_status::Status_ok);
    return *x509::Signing_request::of_pem(read_file(cn + ".req"));
  }

  // The file must hold a readable certificate, because the result is dereferenced without a check.
  x509::Certificate certificate(const std::string& file) { return *x509::Certificate::of_pem(read_file(file)); }

  // The files in the test's directory with their contents.
  std::map<std::string, std::string> tree() const {
    // Directories are entered with empty contents, so a newly made directory changes the map just
    // as a new or altered file does. Comparing two snapshots therefore shows that a refused run
    // left nothing behind in the test's directory.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      files[entry.path()] = entry.is_regular_file() ? read_file(entry.path()) : "";
    return files;
  }

  // Declared before here_, whose initialiser uses its path. Members are destroyed in reverse
  // order, so here_ also ends before the directory object does.
  test_support::Temp_dir dir_;
  test_support::Working_directory here_{dir_.path()};
  std::vector<std::pair<logs::Level, std::string>> logged_;
};

// A policy command is named after its whole path, while a unikernel command takes just the name
// and accepts no path in front of it. The second half checks that jump in CSR mode reports the
// same errors.
TEST_F(QuorvelClientAuthority, CommonNames) {
  const vc::Command add = test_support::policy_add(policy(1, 1));
  const vc::Command destroy = vc::Unikernel_cmd{vc::Unikernel_destroy{}};
  const auto name = [](const char* text) { return *vmm_core::Name::of_string(text); };
  // The outcome helper gives "ok" for a success and the error text otherwise, so both can be
  // compared as strings. The trailing colon in "a:b:" leaves the name empty and makes a:b the
  // path.
  EXPECT_EQ(outcome(common_name(add, name("a:b:"))), "ok");
  EXPECT_EQ(common_name(add, name("a:b:")), "a:b");
  EXPECT_EQ(outcome(common_name(add, name(":"))), "the root path has no common name");
  EXPECT_EQ(common_name(vc::Policy_cmd{vc::Policy_info{}}, name("a:")), "a");
  EXPECT_EQ(common_name(destroy, name(":web")), "web");
  // With neither path nor name a unikernel command still gets a common name, a single dot, whereas
  // a policy command at the root is an error.
  EXPECT_EQ(common_name(destroy, name(":")), ".");
  EXPECT_EQ(outcome(common_name(destroy, name("a:web"))), "non-empty path");

  EXPECT_EQ(jump(std::nullopt, destroy, name("a:web"), Csr{}, {}, ""), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while creating CSR: non-empty path"));
  // The directory is still empty, so the name is refused without a key file staying behind.
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
  EXPECT_EQ(jump(std::nullopt, vc::Policy_cmd{vc::Policy_info{}}, name(":"), Csr{}, {}, ""), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while creating CSR: the root path has no common name"));
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
  // The same call with an acceptable name writes both files, which shows that the refusals above
  // came from the name alone.
  EXPECT_EQ(jump(std::nullopt, destroy, name(":web"), Csr{}, {}, ""), Exit_status::Status_ok);
  EXPECT_TRUE(fs::exists("web.key") && fs::exists("web.req"));
}

// A run that fails leaves neither a new key nor a request behind; a key
// that was there stays.
TEST_F(QuorvelClientAuthority, FailedCsrRunLeavesNoKey) {
  // The command itself is valid throughout this test, so each failure comes from the name or from
  // the place where the request should go.
  const vc::Command destroy = vc::Unikernel_cmd{vc::Unikernel_destroy{}};
  const std::string too_long(65, 'a');  // a common name holds at most 64 characters
  EXPECT_EQ(write_csr(Key_type::Ed25519, too_long, destroy), Exit_status::Cli_failed);
  EXPECT_TRUE(fs::is_empty(fs::current_path()));

  // The request cannot replace a directory.
  fs::create_directory("web.req");
  EXPECT_EQ(write_csr(Key_type::Ed25519, "web", destroy), Exit_status::Cli_failed);
  // This run had no earlier key to use, so a web.key found here would be one that the failed run
  // created and left.
  EXPECT_FALSE(fs::exists("web.key"));
  ASSERT_EQ(write_csr(Key_type::Ed25519, "kept", destroy), Exit_status::Status_ok);
  // Read before the failing run, so the comparison at the end catches a key that was deleted or
  // generated anew.
  const std::string key = read_file("kept.key");
  // The request from the successful run has to go first, because a directory cannot be made while
  // a file has that name.
  fs::remove("kept.req");
  fs::create_directory("kept.req");
  EXPECT_EQ(write_csr(Key_type::Ed25519, "kept", destroy), Exit_status::Cli_failed);
  EXPECT_EQ(read_file("kept.key"), key);
}

// Runs the CSR mode twice under one name with different key types. The first run fixes the key,
// and the second may change only the request.
TEST_F(QuorvelClientAuthority, CsrModeWritesAKeyOnceAndTheRequestEachTime) {
  const vc::Command destroy = vc::Unikernel_cmd{vc::Unikernel_destroy{}};
  ASSERT_EQ(write_csr(Key_type::P256, "web", destroy), Exit_status::Status_ok);
  // Only the owner may read the key, and nobody has write permission, not even the owner.
  EXPECT_EQ(mode_of("web.key"), 0400);
  EXPECT_TRUE(logged(logs::Level::Info, "creating new P256 key web.key"));
  const std::string key = read_file("web.key");
  const std::string first = read_file("web.req");

  // Another key type does not replace the key; the request is rewritten,
  // also over a symbolic link, which is replaced rather than followed.
  test_support::write_image_file("elsewhere", "kept");
  // A symbolic link cannot be created over an existing name, so the first request is removed
  // beforehand.
  fs::remove("web.req");
  fs::create_symlink("elsewhere", "web.req");
  ASSERT_EQ(write_csr(Key_type::Rsa2048, "web", destroy), Exit_status::Status_ok);
  EXPECT_EQ(read_file("web.key"), key);
  EXPECT_FALSE(fs::is_symlink("web.req"));
  // Had the write gone through the link, this file would now hold the request instead of its old
  // contents.
  EXPECT_EQ(read_file("elsewhere"), "kept");
  // The two requests differ although name, command and key are the same.
  EXPECT_NE(read_file("web.req"), first);

  const std::string text = openssl_text("req", "web.req");
  // The spacing around the equals sign is that of openssl's own output, so this check depends on
  // how the installed program prints names.
  EXPECT_NE(text.find("Subject: CN = web"), std::string::npos) << text;
  EXPECT_NE(text.find("1.3.6.1.4.1.32473.42"), std::string::npos) << text;
  // The name openssl prints for the P-256 curve. The second run asked for RSA, so finding the
  // curve here proves that the request was made with the key already on disk.
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  // Checks the request's signature against the public key inside it, which fails if the request
  // was signed with any other key.
  EXPECT_EQ(subprocess::run(openssl, {"req", "-verify", "-noout", "-in", "web.req"}).status, 0);

  // The extension holds version 5 and the command.
  const auto request = request_for("info", vc::Policy_cmd{vc::Policy_info{}});
  // The length 11 is needed because the last byte is zero. Without it the string would end at that
  // byte and hold only 10.
  EXPECT_EQ(quorvel_extension(request), std::string("\x30\x09\x02\x01\x05\xa4\x04\xa0\x02\x05\x00", 11));
  // A policy command's common name joins the path's labels.
  EXPECT_EQ(write_csr(Key_type::Ed25519, "a:b", test_support::policy_add(policy(1, 1))), Exit_status::Status_ok);
  EXPECT_EQ(mode_of("a:b.key"), 0400);
  // This call writes the request a second time with the a:b.key made above, then reads the name
  // back from the file.
  EXPECT_EQ(request_for("a:b", test_support::policy_add(policy(1, 1))).common_name(), "a:b");
}

// Covers three things that may sit at the key's path without being a usable key: a symbolic link,
// a file with other contents and a directory. Each is an error, and none is replaced by a new key.
TEST_F(QuorvelClientAuthority, KeyFilesAreNeverFollowedNorTakenOver) {
  const vc::Command destroy = vc::Unikernel_cmd{vc::Unikernel_destroy{}};
  // The target does not exist, so a plain open for creation would follow the link and make
  // target.key. The checks below show that this does not happen and that no request is written
  // either.
  fs::create_symlink("target.key", "web.key");
  EXPECT_EQ(write_csr(Key_type::Ed25519, "web", destroy), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while creating CSR: web.key is a symbolic link, refusing to use it"));
  EXPECT_FALSE(fs::exists("target.key"));
  EXPECT_FALSE(fs::exists("web.req"));

  // A regular file passes the file type check, so the failure comes later, from parsing, and the
  // message names the file.
  test_support::write_image_file("planted.key", "not a key");
  EXPECT_EQ(write_csr(Key_type::Ed25519, "planted", destroy), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while creating CSR: planted.key: reading a PEM private key"));
  fs::create_directory("dir.key");
  // Calls priv_key directly, so the text comes without the "error while creating CSR" prefix that
  // write_csr puts in front when it logs.
  EXPECT_EQ(outcome(priv_key(Key_type::Ed25519, "dir")), "dir.key is not a regular file, refusing to use it");
}

// A request with no extensions and one with an unrelated extension give the same error, so having
// some extension is not enough: the lookup goes by which one it is.
TEST_F(QuorvelClientAuthority, RequestsWithoutTheCommandExtension) {
  const auto key = x509::Private_key::generate(x509::Key_type::Ed25519);
  const auto bare = x509::Signing_request::create("host", {}, *key);
  EXPECT_EQ(outcome(quorvel_extension(*bare)), "couldn't find quorvel extension in CSR");
  const auto other = x509::Signing_request::create("host", {x509::basic_constraints(false, false)}, *key);
  EXPECT_EQ(outcome(quorvel_extension(*other)), "couldn't find quorvel extension in CSR");
}

// The first generate call creates keys, certificates and the database. The second finds the keys
// in place, keeps them and issues certificates again.
TEST_F(QuorvelClientAuthority, GenerateMakesACaAndAServerCertificateOnceKeysExist) {
  ASSERT_EQ(generate("ca", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  EXPECT_EQ(mode_of("ca.key"), 0400);
  EXPECT_EQ(mode_of("server.key"), 0400);
  // The CA certificate goes to cacert.pem whatever the CA is called, while its key is named after
  // it, here ca.key.
  const x509::Certificate ca = certificate("cacert.pem");
  const x509::Certificate server = certificate("server.pem");
  EXPECT_TRUE(ca.self_signed());
  EXPECT_EQ(ca.subject(), "CN=ca");
  // A certificate spans the requested days plus 10 seconds. For 3650 days that is 87600 hours and
  // 10 seconds.
  EXPECT_EQ(ca.not_after() - ca.not_before(), std::chrono::hours(24 * 3650) + std::chrono::seconds(10));
  EXPECT_EQ(server.issuer(), "CN=ca");
  EXPECT_EQ(server.not_after() - server.not_before(), std::chrono::hours(24 * 365) + std::chrono::seconds(10));
  // Each file holds one certificate.
  EXPECT_EQ(x509::Certificate::list_of_pem(read_file("server.pem"))->size(), 1U);
  // The whole database is this one line, so the self-signed CA certificate is not recorded, just
  // the server's.
  EXPECT_EQ(read_file("db"), server.serial_hex() + " server\n");
  // The serial is written as exactly 32 lowercase hex digits, which is 16 bytes.
  EXPECT_TRUE(std::regex_match(read_file("db"), std::regex("[0-9a-f]{32} server\n")));

  const std::string ca_text = openssl_text("x509", "cacert.pem");
  // The line break and the indentation belong to openssl's layout. They tie the value to the
  // heading above it, so a CA:TRUE elsewhere in the text would not match.
  EXPECT_NE(ca_text.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos) << ca_text;
  EXPECT_NE(ca_text.find("Certificate Sign, CRL Sign"), std::string::npos) << ca_text;
  // Proves something only because the checks before it found their text, as an empty output would
  // pass this one too. The CA carries no key identifier, unlike the server certificate below.
  EXPECT_EQ(ca_text.find("Key Identifier"), std::string::npos) << ca_text;
  const std::string server_text = openssl_text("x509", "server.pem");
  EXPECT_NE(server_text.find("X509v3 Extended Key Usage: critical\n                TLS Web Server Authentication"),
            std::string::npos)
      << server_text;
  EXPECT_NE(server_text.find("X509v3 Subject Key Identifier"), std::string::npos) << server_text;
  // Checks the chain up to the CA and also that the certificate may be used by a TLS server.
  EXPECT_EQ(subprocess::run(openssl, {"verify", "-purpose", "sslserver", "-CAfile", "cacert.pem", "server.pem"}).status,
            0);

  const std::string ca_key = read_file("ca.key");
  const std::string server_key = read_file("server.key");
  // Asks for RSA although the keys on disk are Ed25519. The keys must stay byte for byte the same,
  // so the key type counts only when a key is created.
  ASSERT_EQ(generate("ca", "db", 3650, "server", 365, Key_type::Rsa2048), Exit_status::Status_ok);
  EXPECT_EQ(read_file("ca.key"), ca_key);
  EXPECT_EQ(read_file("server.key"), server_key);
  const std::string lines = read_file("db");
  // One line from each run: the second run appends to the database and does not start it over.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  // The umask can be read only by setting it, so the next line puts the old value straight back.
  const mode_t umask = ::umask(022);
  ::umask(umask);
  // The database is created with 0644 less the umask. A umask of 022 gives 0644, and one of 077
  // gives 0600.
  EXPECT_EQ(mode_of("db"), 0644 & ~umask);
}

// Builds a chain of root, tenant and client to show how the command in a request selects the
// extensions, the default validity and the checks against the issuer. The order matters, as later
// steps sign with the tenant's key and the last one counts the database lines of all steps.
TEST_F(QuorvelClientAuthority, SignChoosesByTheCommand) {
  ASSERT_EQ(generate("root", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  const x509::Certificate root = certificate("cacert.pem");
  const x509::Private_key root_key = *x509::Private_key::of_pem(read_file("root.key"));
  // Takes off the extra 10 seconds before counting. A span of 365 days and 10 seconds becomes 8760
  // hours, and divided by 24 that is 365.
  const auto days_of = [](const x509::Certificate& c) {
    return std::chrono::duration_cast<std::chrono::hours>(c.not_after() - c.not_before() - std::chrono::seconds(10))
               .count() /
           24;
  };

  // A tenant's CA, carrying its policy.
  const auto tenant_request = request_for("tenant", test_support::policy_add(policy(2, 1024)));
  // No validity is given here, so the default for the kind of certificate applies, which is 365
  // days for a policy.
  const auto tenant = sign_csr("db", root, root_key, tenant_request, std::nullopt);
  ASSERT_TRUE(tenant) << tenant.error();
  EXPECT_TRUE(logged(logs::Level::App, "signing certificate with subject CN=tenant"));
  EXPECT_EQ(days_of(*tenant), 365);
  EXPECT_EQ(extract_policy(*tenant), policy(2, 1024));
  for (const x509::Extension& extension : d_exts()) EXPECT_EQ(tenant->extension(extension.oid), extension);
  // The root signed this one, and its own certificate is not added to the file. Compare web.pem
  // below, where the issuer is the tenant.
  EXPECT_EQ(x509::Certificate::list_of_pem(read_file("tenant.pem"))->size(), 1U);
  EXPECT_EQ(subprocess::run(openssl, {"verify", "-CAfile", "cacert.pem", "tenant.pem"}).status, 0);
  // This key was written by request_for above. It matches the tenant certificate, so the two
  // together can act as the issuer from here on.
  const x509::Private_key tenant_key = *x509::Private_key::of_pem(read_file("tenant.key"));

  // Under the tenant: the policy is checked, the issued file holds the
  // tenant's certificate after the new one.
  EXPECT_EQ(outcome(sign_csr("db", *tenant, tenant_key, request_for("zero", test_support::policy_add(policy(0, 1))),
                             std::nullopt)),
            outcome(policy(0, 1).usable()));
  // Asks for 3 unikernels under a tenant that may have 2, with equal memory, so the number of
  // unikernels alone is at fault.
  EXPECT_EQ(outcome(sign_csr("db", *tenant, tenant_key, request_for("big", test_support::policy_add(policy(3, 1024))),
                             std::nullopt)),
            outcome(vmm_core::Policy::is_smaller(policy(2, 1024), policy(3, 1024))));
  // Made with 2048, against the 1024 in the tenant's policy, so that creating this unikernel does
  // not fit.
  const auto config = test_support::solo5_config(2048);
  EXPECT_EQ(outcome(sign_csr("db", *tenant, tenant_key,
                             request_for("web", vc::Unikernel_cmd{vc::Unikernel_create{config}}), std::nullopt)),
            outcome(vmm_core::Unikernel::fine_with_policy(policy(2, 1024), config)));
  const vc::Command subscribe = vc::Console_cmd{vc::Console_subscribe{vc::Count{20}}};
  // Reuses the name "web" and so the key from the refused create request. The refusal left that
  // name free to be signed for another command.
  const auto console = sign_csr("db", *tenant, tenant_key, request_for("web", subscribe), std::nullopt);
  ASSERT_TRUE(console) << console.error();
  EXPECT_TRUE(logged(logs::Level::App, "signing " + vc::pp(subscribe)));
  // A certificate for a command lasts one day by default, against 365 for a policy or a host.
  EXPECT_EQ(days_of(*console), 1);
  for (const x509::Extension& extension : client_extensions()) EXPECT_EQ(console->extension(extension.oid), extension);
  // The command reaches the certificate unchanged, in the same extension that the request carried
  // it in.
  EXPECT_EQ(console->extension(vmm_asn::oid), command_extension(subscribe));
  const auto issued = x509::Certificate::list_of_pem(read_file("web.pem"));
  ASSERT_EQ(issued->size(), 2U);
  EXPECT_EQ((*issued)[1].to_der(), tenant->to_der());
  // openssl takes only the first certificate of web.pem as the one to check, so the tenant's is
  // handed over separately as an intermediate.
  EXPECT_EQ(subprocess::run(openssl, {"verify", "-CAfile", "cacert.pem", "-untrusted", "tenant.pem", "web.pem"}).status,
            0);

  // Without the extension: a server certificate; --days overrides.
  const auto key = x509::Private_key::generate(x509::Key_type::Ed25519);
  const auto host = x509::Signing_request::create("host", {}, *key);
  const auto server = sign_csr("db", root, root_key, *host, std::nullopt);
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(logged(logs::Level::Warning, "signing certificate without quorvel extension (e.g. host certificate)"));
  EXPECT_EQ(days_of(*server), 365);
  for (const x509::Extension& extension : server_extensions()) EXPECT_EQ(server->extension(extension.oid), extension);
  // Seven days replace the default of 365 here and the default of one day in the next line. Both
  // calls issue a certificate again and so each add a line to the database.
  EXPECT_EQ(days_of(*sign_csr("db", root, root_key, *host, 7)), 7);
  EXPECT_EQ(days_of(*sign_csr("db", *tenant, tenant_key, request_for("web", subscribe), 7)), 7);

  // No common name: nothing is issued nor recorded.
  const std::string recorded = read_file("db");
  // Six lines: the server from generate, the tenant, the console certificate, the host twice and
  // "web" with seven days. The three refused requests added none.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 6);
  const auto nameless = x509::Signing_request::create(std::nullopt, {}, *key);
  EXPECT_EQ(outcome(sign_csr("db", root, root_key, *nameless, std::nullopt)),
            "couldn't find name (no common name in CSR subject)");
  EXPECT_EQ(read_file("db"), recorded);
}

// Goes through sign_main, which takes file names, where the test before called sign_csr with
// parsed values. It checks that a failure to read or open any of the four files ends in
// Cli_failed.
TEST_F(QuorvelClientAuthority, SignMainReadsItsFilesAndEndsWith124OnErrors) {
  ASSERT_EQ(generate("root", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  // Called only for the files it leaves; the returned request is not needed.
  request_for("web", vc::Unikernel_cmd{vc::Unikernel_info{}});
  EXPECT_EQ(sign_main("cacert.pem", "db", "root.key", "web.req", std::nullopt), Exit_status::Status_ok);
  EXPECT_EQ(certificate("web.pem").common_name(), "web");

  test_support::write_image_file("garbage.req", "not PEM");
  EXPECT_EQ(sign_main("cacert.pem", "db", "root.key", "garbage.req", std::nullopt), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while signing: reading a PEM certificate signing request"));
  // The key stands in for the certificate here, and in the next call the certificate for the key.
  // Both files are valid PEM but of the wrong kind.
  EXPECT_EQ(sign_main("root.key", "db", "root.key", "web.req", std::nullopt), Exit_status::Cli_failed);
  EXPECT_EQ(sign_main("cacert.pem", "db", "cacert.pem", "web.req", std::nullopt), Exit_status::Cli_failed);
  // The missing directories are not created on the way; the open fails and the message names the
  // path as given.
  EXPECT_EQ(sign_main("cacert.pem", "no/such/dir/db", "root.key", "web.req", std::nullopt), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while signing: open no/such/dir/db"));
}

// A request's common name becomes a file name and a line of the database:
// one that would leave the directory, forge a line or replace the CA's own
// files is refused, and nothing is written.
TEST_F(QuorvelClientAuthority, SignRefusesCommonNamesThatAreNoPlainFileNames) {
  // The run takes place one level below the test's directory. tree() still starts at the top, so
  // it also sees what is written just outside "ca".
  fs::create_directory("ca");
  fs::current_path("ca");
  ASSERT_EQ(generate("root", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  // Gives the CA key a name ending in .pem, so that a request for "rootkey" would have its
  // certificate written over the key.
  fs::copy_file("root.key", "rootkey.pem");
  const auto key = x509::Private_key::generate(x509::Key_type::Ed25519);
  // One call of sign_main: the common name, the two arguments that vary and the error expected
  // after the "error while signing: " prefix.
  struct Case {
    std::string cn;
    std::string key_file;
    std::string database;
    std::string error;
  };
  // The first six names are refused for their form, the last four because the certificate would
  // land on a file in use by the same call. The raw strings hold a backslash and a letter, so a
  // line break or tab in a name must appear escaped in the log. The last case spells the database
  // path differently, so comparing the paths as text would miss it.
  const std::vector<Case> cases{
      {"../../escaped", "root.key", "db", R"(the common name "../../escaped" is not a plain file name)"},
      {"a/b", "root.key", "db", R"(the common name "a/b" is not a plain file name)"},
      {"web\n0123 forged", "root.key", "db", R"(the common name "web\n0123 forged" is not a plain file name)"},
      {"tab\there", "root.key", "db", R"(the common name "tab\there" is not a plain file name)"},
      {"..", "root.key", "db", R"(the common name ".." is not a plain file name)"},
      {".", "root.key", "db", R"(the common name "." is not a plain file name)"},
      {"cacert", "root.key", "db", "the certificate cacert.pem would replace cacert.pem"},
      {"rootkey", "rootkey.pem", "db", "the certificate rootkey.pem would replace rootkey.pem"},
      {"records", "root.key", "records.pem", "the certificate records.pem would replace records.pem"},
      {"records", "root.key", "./sub/../records.pem", "the certificate records.pem would replace ./sub/../records.pem"},
  };
  // Makes the path ./sub/../records.pem lead somewhere, since it passes through this directory.
  fs::create_directory("sub");
  for (const Case& c : cases) {
    // Built directly, not through write_csr, because that would use the common name in file names
    // of its own.
    const auto request = x509::Signing_request::create(c.cn, {}, *key);
    ASSERT_TRUE(request) << request.error();
    // Written before the snapshot, so the comparison covers only what sign_main does.
    test_support::write_image_file("request.csr", request->to_pem());
    const auto before = tree();
    // Drops the messages of earlier cases, so the check below sees this case's error alone.
    logged_.clear();
    EXPECT_EQ(sign_main("cacert.pem", c.database, c.key_file, "request.csr", std::nullopt), Exit_status::Cli_failed)
        << c.cn;
    EXPECT_TRUE(logged(logs::Level::Error, "error while signing: " + c.error)) << c.cn;
    EXPECT_EQ(tree(), before) << c.cn;
  }
}

// Signs with the server's key, which is a valid key but not the one in the CA certificate. Without
// this check the result would be a certificate that does not verify under the CA.
TEST_F(QuorvelClientAuthority, SignChecksTheKeyAgainstTheCaCertificate) {
  ASSERT_EQ(generate("root", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  request_for("web", vc::Unikernel_cmd{vc::Unikernel_info{}});
  const auto before = tree();
  EXPECT_EQ(sign_main("cacert.pem", "db", "server.key", "web.req", std::nullopt), Exit_status::Cli_failed);
  EXPECT_TRUE(logged(logs::Level::Error, "error while signing: Public key of certificate doesn't match private key"));
  EXPECT_EQ(tree(), before);
}

TEST_F(QuorvelClientAuthority, SignNamesACaCertificateWhoseKeyCannotBeRead) {
  ASSERT_EQ(generate("root", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  request_for("web", vc::Unikernel_cmd{vc::Unikernel_info{}});
  // A copy of the CA certificate with its key algorithm changed to an unknown one, so it still
  // parses as a certificate and fails only when its public key is needed.
  test_support::write_pem("odd.pem", {test_support::with_unknown_key_algorithm(certificate("cacert.pem"))});
  const auto before = tree();
  EXPECT_EQ(sign_main("odd.pem", "db", "root.key", "web.req", std::nullopt), Exit_status::Cli_failed);
  // The match stops after the colon and leaves the detail that follows open. What matters is that
  // the message names the file at fault.
  EXPECT_TRUE(logged(logs::Level::Error, "error while signing: odd.pem: the certificate's public key: "));
  EXPECT_EQ(tree(), before);
}

// A validity of at least a day that ends by the last day that a
// certificate can hold, for sign and generate alike.
TEST_F(QuorvelClientAuthority, ValidityIsAtLeastADayAndEndsBy9999) {
  ASSERT_EQ(generate("root", "db", 3650, "server", 365, Key_type::Ed25519), Exit_status::Status_ok);
  request_for("web", vc::Unikernel_cmd{vc::Unikernel_info{}});
  const auto before = tree();
  using std::chrono::days;
  // Rounded down to midnight UTC, so the difference to the end date is a whole number of days. If
  // today were 9999-12-29, last_day would be 2.
  const auto now = std::chrono::floor<days>(std::chrono::system_clock::now());
  const auto end = std::chrono::sys_days(std::chrono::year(9999) / std::chrono::December / 31);
  const std::int64_t last_day = (end - now).count();
  // Covers both sides of the range: zero and a negative number below it, the first day too many
  // above it, and the largest 64-bit number, which has to be refused before it is added to a date,
  // as the sum would overflow.
  const std::vector<std::pair<std::int64_t, std::string>> refused{
      {0, "invalid validity of 0 days, it must be at least one day"},
      {-1, "invalid validity of -1 days, it must be at least one day"},
      {std::numeric_limits<std::int64_t>::max(),
       "invalid validity of 9223372036854775807 days, it would end after 9999-12-31"},
      {last_day + 1, fmt::format("invalid validity of {} days, it would end after 9999-12-31", last_day + 1)},
  };
  // The name days hides the chrono type of the same name inside the loop; here it is a plain
  // number.
  for (const auto& [days, text] : refused) {
    EXPECT_EQ(sign_main("cacert.pem", "db", "root.key", "web.req", days), Exit_status::Cli_failed) << days;
    EXPECT_TRUE(logged(logs::Level::Error, "error while signing: " + text)) << days;
    // Only the CA's validity is out of range. The server's 365 days are fine, so the error must
    // come from the first one.
    EXPECT_EQ(generate("other", "db2", days, "server", 365, Key_type::Ed25519), Exit_status::Cli_failed) << days;
    EXPECT_TRUE(logged(logs::Level::Error, "error while generating: " + text)) << days;
    // Clears away a key that the refused run may have made, so the snapshot comparison after the
    // loop is about the other files. Removing a file that is not there is no error.
    fs::remove("other.key");
  }
  EXPECT_EQ(tree(), before);

  // Past 2262, where a count of nanoseconds since 1970 ends.
  ASSERT_EQ(sign_main("cacert.pem", "db", "root.key", "web.req", last_day - 1), Exit_status::Status_ok);
  const std::string until = subprocess::run(openssl, {"x509", "-noout", "-enddate", "-in", "web.pem"}).out;
  // Normally the end is 30 December. If midnight passes between computing last_day and signing, it
  // is the 31st, so both are accepted.
  EXPECT_TRUE(std::regex_search(until, std::regex("Dec (30|31) .* 9999 GMT"))) << until;
}

}  // namespace
