/*
 * Checks how the client finds the build of a running unikernel in an HTTP repository, fetches the
 * latest binary and turns a listing reply into an update. The path goes from the image's digest to
 * its build, from there to the job's latest build, and then to that build's binary. A local
 * repository gives set answers by target and records what was requested, while a log reporter
 * collects messages, so tests can judge both. Answers stay in force until replaced and requests
 * accumulate, so the order of steps within a test matters.
 */
#include "update.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logs.hpp"
#include "support/hex.hpp"
#include "support/http_repository.hpp"
#include "support/solo5_image.hpp"
#include "vmm_compress.hpp"

namespace {

using namespace quorvel_client;
namespace vc = vmm_commands;
using test_support::Http_answer;
using test_support::redirect;

struct Logged {
  logs::Level level;
  // An owned copy, since the reporter is handed just a view of the text.
  std::string text;
};

class QuorvelClientUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages at level App still arrive with this setting; the tests of prepare_update look for
    // them.
    logs::set_level(logs::Level::Warning);
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      logged.push_back({level, std::string(text)});
    });
  }
  // The reporter captures `this`, so it has to be gone before the fixture is destroyed, or a later
  // message would write into a dead object.
  void TearDown() override { logs::set_reporter(nullptr); }

  // The level must match exactly, the text just as a part of the message, so callers can give a
  // prefix such as the status line without its reason.
  bool was_logged(logs::Level level, const std::string& text) const {
    for (const Logged& entry : logged)
      if (entry.level == level && entry.text.find(text) != std::string::npos) return true;
    return false;
  }

  // Looks through all requests since the fixture was made, so a false result also covers the
  // earlier steps of the same test.
  bool requested(const std::string& target) const {
    for (const std::string& request : repository.requests())
      if (request == target) return true;
    return false;
  }

  // Uses the default limits; tests that wait for a timeout create a connector of their own with
  // limits of one second.
  Http_connector connector = *Http_connector::create();
  test_support::Http_repository repository;
  std::vector<Logged> logged;
};

TEST_F(QuorvelClientUpdate, JobAndBuild) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(job_and_build("/job/web/build/1234"), (Pair{"web", "1234"}));
  EXPECT_EQ(job_and_build("/job/web/build/1234/"), (Pair{"web", "1234"}));
  // Empty names are accepted as long as the separators are there: the last slash here is the one
  // before the build, not an optional trailing one. Without it, as in "/job/web/build" below, the
  // path is refused.
  EXPECT_EQ(job_and_build("/job//build/"), (Pair{"", ""}));
  for (const std::string bad : {"/job/web/builds/1234", "/job/web/build/1234//", "job/web/build/1234",
                                "/job/web/build", "/job/web/build/1234/x", "http://h/job/web/build/1"})
    EXPECT_EQ(job_and_build(bad).error(), "expected '/job/<jobname>/build/<uuid>', got: " + bad);
}

// The lookups take the Location of a redirection without following it.
TEST_F(QuorvelClientUpdate, Redirections) {
  struct Case {
    Http_answer answer;
    Result<std::string> expected;
    // Whether the reply's status is logged as a warning. Replies that have an error of their own,
    // a 404 or a missing Location, are not.
    bool warned;
  };
  // 301, 302 and 307 yield their Location as it stands, trailing slash included. 304 gets as far
  // as the search for a Location and fails there, while 306 and 308 are refused although they
  // carry one.
  const std::vector<Case> cases{
      {redirect(302, "/job/web/build/1"), "/job/web/build/1", false},
      {redirect(301, "/elsewhere"), "/elsewhere", false},
      {redirect(307, "/job/web/build/2/"), "/job/web/build/2/", false},
      {Http_answer{304, {}, ""}, error("no Location header received in HTTP reply"), false},
      {Http_answer{404, {}, "no such build"}, error("couldn't find the unikernel in the repository"), false},
      {redirect(306, "/job/web/build/1"), error("unexpected HTTP reply"), true},
      {redirect(308, "/job/web/build/1"), error("unexpected HTTP reply"), true},
      {Http_answer{200, {}, "found"}, error("unexpected HTTP reply"), true},
  };
  for (const Case& c : cases) {
    logged.clear();
    repository.answer("/hash?sha256=ab", c.answer);
    EXPECT_EQ(http_get_redirect(connector, repository.url() + "/hash?sha256=ab"), c.expected) << c.answer.status;
    EXPECT_EQ(was_logged(logs::Level::Warning, "received HTTP reply: HTTP/1.1 " + std::to_string(c.answer.status)),
              c.warned)
        << c.answer.status;
  }
  // Had a Location been followed, its path would be among the recorded targets.
  for (const std::string& target : repository.requests()) EXPECT_EQ(target, "/hash?sha256=ab");
}

TEST_F(QuorvelClientUpdate, CanUpdateLooksUpTheBuildThenTheLatest) {
  repository.answer("/hash?sha256=00ff", redirect(302, "/job/web/build/1234"));
  repository.answer("/job/web/build/latest", redirect(302, "/job/web/build/1234/"));
  // The latest build was given as "1234/" and comes back as "1234", so it compares equal to the
  // running build despite the slash.
  EXPECT_EQ(can_update(connector, repository.url(), "00ff"), (Builds{"web", "1234", "1234"}));
  EXPECT_EQ(repository.requests(), (std::vector<std::string>{"/hash?sha256=00ff", "/job/web/build/latest"}));

  repository.answer("/job/web/build/latest", redirect(302, "/job/web/builds/5678"));
  EXPECT_EQ(can_update(connector, repository.url(), "00ff").error(),
            "expected '/job/<jobname>/build/<uuid>', got: /job/web/builds/5678");
  // No answer was set for this digest; the repository then replies 404, which the lookup reports
  // as an unknown unikernel.
  EXPECT_EQ(can_update(connector, repository.url(), "0000").error(), "couldn't find the unikernel in the repository");
  EXPECT_FALSE(can_update(connector, "http://127.0.0.1:1", "00ff").has_value());
}

TEST_F(QuorvelClientUpdate, DownloadFollowsAtMostFiveRedirections) {
  const std::string binary = "/job/web/build/2/main-binary";
  // binary -> /r1 -> ... -> /r<hops> -> /image
  const auto chain = [&](int hops) {
    repository.answer(binary, redirect(302, "/r1"));
    // For 5 hops the loop links /r1 to /r5, then the line after it points /r4 at the image
    // instead. The redirections are binary to /r1, /r1 to /r2, /r2 to /r3, /r3 to /r4 and /r4 to
    // /image: five. The statuses vary, and the last target is a full URL where the others are
    // paths.
    for (int i = 1; i <= hops - 1; ++i)
      repository.answer("/r" + std::to_string(i), redirect(i % 2 == 0 ? 301 : 307, "/r" + std::to_string(i + 1)));
    repository.answer("/r" + std::to_string(hops - 1), redirect(303, repository.url() + "/image"));
  };
  repository.answer("/image", Http_answer{200, {}, "the image"});
  repository.answer(binary, Http_answer{200, {}, "direct"});
  EXPECT_EQ(http_get_binary(connector, repository.url(), "web", "2"), "direct");
  chain(5);
  EXPECT_EQ(http_get_binary(connector, repository.url(), "web", "2"), "the image");
  // Sets /r4 to lead to /r5 again and /r5 to the image, one redirection more than is followed.
  chain(6);
  const Result<std::string> too_many = http_get_binary(connector, repository.url(), "web", "2");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().find("redirects"), std::string::npos) << too_many.error();

  // An empty body is no image, so even a 200 is refused and logged. The 404 below gets the same
  // general error, unlike in the lookup by digest.
  repository.answer(binary, Http_answer{200, {}, ""});
  EXPECT_EQ(http_get_binary(connector, repository.url(), "web", "2").error(), "unexpected HTTP reply");
  EXPECT_TRUE(was_logged(logs::Level::Warning, "received HTTP reply: HTTP/1.1 200"));
  repository.answer(binary, Http_answer{404, {}, "gone"});
  EXPECT_EQ(http_get_binary(connector, repository.url(), "web", "2").error(), "unexpected HTTP reply");
  // More than the daemon would take is refused before it is received.
  repository.answer(binary, Http_answer{200, {{"Content-Length", "2147483648"}}, "short"});
  // The reply announces 2 GiB and sends five bytes, so the refusal has to come from the announced
  // length, which is above the limit of 1 GiB.
  EXPECT_EQ(http_get_binary(connector, repository.url(), "web", "2").error(),
            "the body of " + repository.url() + binary + " exceeds 1073741824 bytes");
}

// A repository that answers nothing for longer than the limit, or sends the
// body of a redirection without end, does not hold the run.
TEST_F(QuorvelClientUpdate, EveryRequestIsLimitedAndNoRedirectionBodyIsRead) {
  // The first limit is for connecting and the second for silence; the expected errors name which
  // one ran out.
  Http_connector limited = *Http_connector::create({std::chrono::seconds(1), std::chrono::seconds(1)});
  const std::string base = repository.url();
  const std::string hash = "/hash?sha256=00ff";
  const std::string latest = "/job/web/build/latest";
  const std::string binary = "/job/web/build/2/main-binary";
  const auto endless = [](std::string location) {
    // A client that read this body before acting on the Location would not come to an end, and
    // since data keeps arriving the limit on silence would not stop it either.
    return Http_answer{302, {{"Location", std::move(location)}, {"Content-Length", "1000000000000"}}, "",
                       Http_answer::Then::Endless};
  };
  const Http_answer stalled{200, {}, "", Http_answer::Then::Stall};
  const auto silence = [](const std::string& url) {
    return error("timed out: nothing received from " + url + " for 1s");
  };

  repository.answer(hash, endless("/job/web/build/1"));
  repository.answer(latest, endless("/job/web/build/2"));
  EXPECT_EQ(can_update(limited, base, "00ff"), (Builds{"web", "1", "2"}));
  repository.answer(binary, endless("/image"));
  repository.answer("/image", Http_answer{200, {}, "the image"});
  EXPECT_EQ(http_get_binary(limited, base, "web", "2"), "the image");

  repository.answer(latest, stalled);
  // The digest lookup still answers, so the error names the second request. Once the digest lookup
  // stalls too, the first request fails and its URL is named instead.
  EXPECT_EQ(can_update(limited, base, "00ff"), silence(base + latest));
  repository.answer(hash, stalled);
  EXPECT_EQ(can_update(limited, base, "00ff"), silence(base + hash));
  // The head arrives, the body never does.
  repository.answer("/image", Http_answer{200, {{"Content-Length", "1000"}}, "", Http_answer::Then::Stop});
  // The binary's path still redirects, and the error names the URL that fell silent, not the one
  // first asked for.
  EXPECT_EQ(http_get_binary(limited, base, "web", "2"), silence(base + "/image"));
}

// A listener whose queue is full drops further connection requests.
TEST_F(QuorvelClientUpdate, ARepositoryThatCannotBeReachedFailsTheRequest) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog of 0 Linux still queues one connection, which `queued` takes up below without
  // being accepted. Further attempts then hang, where a closed port would refuse them at once.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The bind left the port at 0 for the kernel to choose; this fills in the real one, which both
  // the connect and the URL need.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Http_connector limited = *Http_connector::create({std::chrono::seconds(1), std::chrono::seconds(1)});
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hash?sha256=00ff";
  EXPECT_EQ(http_get_redirect(limited, url), error("timed out: no connection to " + url + " within 1s"));
  ::close(queued);
  ::close(listener);
}

// The listing replies, the repository and the image decide what happens.
class QuorvelClientPrepare : public QuorvelClientUpdate {
 protected:
  void SetUp() override {
    // This override replaces the base's SetUp, so without the call no log reporter would be
    // installed and each was_logged check would find nothing.
    QuorvelClientUpdate::SetUp();
    test_support::Solo5_image image;
    image.devices = {test_support::net("service"), test_support::block("disk")};
    running_image = test_support::solo5_image(image);
    // The added bytes give the latest image other contents than the running one, while both
    // declare the devices that the listing has.
    latest_image = running_image + "build 2";
    // Without the block device the image no longer fits the listing, which has both a disk and a
    // bridge.
    image.devices = {test_support::net("service")};
    other_devices = test_support::solo5_image(image);

    listing.typ = vmm_core::Typ::Solo5;
    listing.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{3}};
    listing.startup = 7;
    listing.cpuids = {0};
    listing.memory = 24;
    listing.block_devices = {vmm_core::Listed_block_device{"disk", "a:disk", 4096, 10}};
    listing.bridges = {vmm_core::Listed_interface{"service", "br0", *Macaddr::of_string("00:11:22:33:44:55")}};
    listing.argv = std::vector<std::string>{"run"};
    // The listing holds the digest as raw bytes, whereas the repository is asked for it in hex, as
    // in the first answer below.
    listing.digest = test_support::unhex(test_support::sha256_hex(running_image));
    listing.cpus = 2;

    repository.answer("/hash?sha256=" + test_support::sha256_hex(running_image), redirect(302, "/job/web/build/1"));
    repository.answer("/job/web/build/latest", redirect(302, "/job/web/build/2/"));
    repository.answer("/job/web/build/2/main-binary", Http_answer{200, {}, latest_image});
  }

  static vc::Wire listing_reply(const vc::Listings& listings) {
    return vc::Wire{vc::header(*vmm_core::Name::of_string(":web")), vc::Success{vc::Unikernel_info_reply{listings}}};
  }
  // Built from `listing` at the time of the call, so a test can change that member and see the
  // change in its next reply.
  vc::Wire one_listing() const { return listing_reply({{*vmm_core::Name::of_string(":web"), listing}}); }

  // Gives either the command to send or the status to exit with, so tests first have to check or
  // name the alternative they expect.
  std::variant<vc::Unikernel_force_create, Exit_status> prepare(const Jump_reply& reply, std::int64_t level = 0,
                                                                bool dryrun = false) {
    return prepare_update(connector, level, repository.url(), dryrun, reply);
  }

  std::string running_image;
  std::string latest_image;
  std::string other_devices;
  vmm_core::Unikernel_listing listing;
};

TEST_F(QuorvelClientPrepare, TheNewConfigurationKeepsTheListedOne) {
  // Level 0 leaves the image as it is; 9 compresses it, and the config has to say so for the
  // receiver to unpack it.
  for (const std::int64_t level : {0, 9}) {
    const auto prepared = prepare(one_listing(), level);
    ASSERT_TRUE(std::holds_alternative<vc::Unikernel_force_create>(prepared)) << level;
    const vmm_core::Unikernel_config& config = std::get<vc::Unikernel_force_create>(prepared).config;
    EXPECT_EQ(config.typ, vmm_core::Typ::Solo5);
    EXPECT_EQ(config.fail_behaviour, listing.fail_behaviour);
    EXPECT_EQ(config.startup, 7);
    EXPECT_TRUE(config.add_name);
    EXPECT_EQ(config.cpuids, listing.cpuids);
    EXPECT_EQ(config.memory, 24);
    // The listed device has a fourth value, 10, that has no place in the configuration; the first
    // three carry over.
    EXPECT_EQ(config.block_devices, (std::vector<vmm_core::Block_device>{{"disk", "a:disk", 4096}}));
    EXPECT_EQ(config.bridges, (std::vector<vmm_core::Network_interface>{
                                  {"service", "br0", *Macaddr::of_string("00:11:22:33:44:55")}}));
    EXPECT_EQ(config.argv, listing.argv);
    EXPECT_EQ(config.cpus, 2);
    EXPECT_EQ(config.compressed, level != 0);
    const std::string image =
        level == 0 ? std::string(config.image.view()) : *vmm_compress::uncompress(config.image, 1 << 20);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binary images.
    EXPECT_TRUE(image == latest_image) << level;
  }
  EXPECT_TRUE(was_logged(logs::Level::App, "compare at " + repository.url() + "/compare/1/2"));
}

TEST_F(QuorvelClientPrepare, WhatEndsTheRunEarly) {
  EXPECT_EQ(std::get<Exit_status>(prepare(std::unexpected(One_jump_error{vmm_lwt::Eof{}}))),
            Exit_status::Communication_failed);
  // For a failed connection prepare_update returns the status without a message of its own.
  EXPECT_TRUE(logged.empty());

  vmm_core::Unikernel_listing bhyve = listing;
  bhyve.typ = vmm_core::Typ::BHyve;
  const vmm_core::Name web = *vmm_core::Name::of_string(":web");
  // An update needs exactly one listing, of type Solo5. These are none, two, one of another type,
  // a failure, and a success that holds no listing.
  const std::vector<vc::Wire> unexpected{
      listing_reply({}),
      listing_reply({{web, listing}, {*vmm_core::Name::of_string(":other"), listing}}),
      listing_reply({{web, bhyve}}),
      vc::Wire{vc::header(web), vc::Failure{"not found"}},
      vc::Wire{vc::header(web), vc::Success{vc::String{"hello"}}},
  };
  for (const vc::Wire& reply : unexpected) {
    logged.clear();
    EXPECT_EQ(std::get<Exit_status>(prepare(reply)), Exit_status::Communication_failed) << vc::pp_wire(reply);
    EXPECT_TRUE(was_logged(logs::Level::Error, "unexpected reply: " + vc::pp_wire(reply))) << vc::pp_wire(reply);
  }
  // Checked before the first valid reply below: a bad reply must end the run before the repository
  // is contacted.
  EXPECT_TRUE(repository.requests().empty());

  logged.clear();
  // A dry run still does both lookups, as the compare link needs the two builds, and stops short
  // of the download.
  EXPECT_EQ(std::get<Exit_status>(prepare(one_listing(), 0, true)), Exit_status::Status_ok);
  EXPECT_TRUE(was_logged(logs::Level::App, "compare at " + repository.url() + "/compare/1/2"));
  EXPECT_FALSE(requested("/job/web/build/2/main-binary"));

  // The latest build is now the running one, so there is nothing to fetch and the run ends well.
  repository.answer("/job/web/build/latest", redirect(302, "/job/web/build/1"));
  EXPECT_EQ(std::get<Exit_status>(prepare(one_listing())), Exit_status::Status_ok);
  EXPECT_TRUE(was_logged(logs::Level::App, "already up to date"));
  EXPECT_FALSE(requested("/job/web/build/2/main-binary"));

  // Build 3 is found by the lookup but has no binary set, so the failure comes at the download.
  repository.answer("/job/web/build/latest", redirect(302, "/job/web/build/3"));
  EXPECT_EQ(std::get<Exit_status>(prepare(one_listing())), Exit_status::Http_failed);
  EXPECT_TRUE(was_logged(logs::Level::Warning, "received HTTP reply: HTTP/1.1 404"));
  EXPECT_TRUE(was_logged(logs::Level::Error, "error in HTTP interaction: unexpected HTTP reply"));

  repository.answer("/job/web/build/3/main-binary", Http_answer{200, {}, other_devices});
  // The download now succeeds, but the image lacks the disk that the listing has, which counts as
  // an internal error and not an HTTP one.
  EXPECT_EQ(std::get<Exit_status>(prepare(one_listing())), Exit_status::Internal_error);
  EXPECT_TRUE(was_logged(logs::Level::Error, "manifest failed: "));

  repository.answer("/job/web/build/3/main-binary", Http_answer{200, {}, "", Http_answer::Then::Stall});
  Http_connector limited = *Http_connector::create({std::chrono::seconds(1), std::chrono::seconds(1)});
  // Called directly because the helper uses the fixture's connector, whose default limits would
  // apply to the stalled reply.
  EXPECT_EQ(std::get<Exit_status>(prepare_update(limited, 0, repository.url(), false, one_listing())),
            Exit_status::Http_failed);
  EXPECT_TRUE(was_logged(logs::Level::Error, "error in HTTP interaction: timed out: nothing received from " +
                                                 repository.url() + "/job/web/build/3/main-binary for 1s"));

  // The changed digest leads to a target that has no answer, so the first lookup already fails and
  // the answers for build 3 play no part.
  listing.digest = "unknown";
  EXPECT_EQ(std::get<Exit_status>(prepare(one_listing())), Exit_status::Http_failed);
  EXPECT_TRUE(was_logged(logs::Level::Error,
                         "error in HTTP interaction: couldn't find the unikernel in the repository"));
}

}  // namespace
