/*
 * Checks the dump inspection and extraction functions in-process against small state files in a
 * temporary directory. The fixture builds two unikernel configurations, serialises them on request
 * and collects log messages through a reporter. Each test then calls a dump function and compares
 * its exit status, the captured messages and, for extraction, the written file. A test that alters
 * a configuration has to do so before the state is written.
 */
#include "dump_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logs.hpp"
#include "replies.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"
#include "vmm_compress.hpp"

namespace {

using namespace quorvel_client;
using vmm_core::Name;

class QuorvelClientDumpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", dir_.str().c_str(), 1);
    logs::set_level(logs::Level::Warning);
    // The reporter captures `this`, so TearDown has to unset it before the fixture goes; a later
    // log message would otherwise write into a destroyed vector.
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      logged_.emplace_back(level, std::string(text));
    });
    web_.image = vmm_compress::compress(9, "the image");
    web_.compressed = true;
    web_.cpuids = {0};
    web_.argv = std::vector<std::string>{"--hello"};
    bhyve_.typ = vmm_core::Typ::BHyve;
    bhyve_.cpuids = {1};
  }
  void TearDown() override {
    logs::set_reporter(nullptr);
    ::unsetenv("TMPDIR");
  }

  // Serialises `web_` and `bhyve_` as they stand at the call. `insert` returns a pair whose first
  // part is the extended collection, hence the chained `.first`.
  void write_state() {
    auto unikernels = vmm_asn::Unikernels::empty().insert(*Name::of_string("a:web"), web_).first;
    unikernels = unikernels.insert(*Name::of_string("vm"), bhyve_).first;
    const auto policies =
        vmm_asn::Policies::empty().insert(Name::make_of_path(*vmm_core::Path::of_string("a")),
                                          vmm_core::Policy{2, {0}, 64, std::nullopt, {}})
            .first;
    // The unnamed stream closes at the end of the statement, so the file is complete before a test
    // reads it.
    std::ofstream(dir_.file("state"), std::ios::binary) << vmm_asn::state_to_str(unikernels, policies);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& entry : logged_) out.push_back(entry.second);
    return out;
  }

  test_support::Temp_dir dir_;
  vmm_core::Unikernel_config web_;
  vmm_core::Unikernel_config bhyve_;
  std::vector<std::pair<logs::Level, std::string>> logged_;
};

TEST_F(QuorvelClientDumpTools, MissingOrBrokenDumpIsACommandLineFailure) {
  // Without a file name the functions look for "state" in the given directory, which is why the
  // junk written there next is found.
  EXPECT_EQ(inspect_dump(std::nullopt, dir_.str()), Exit_status::Cli_failed);
  EXPECT_EQ(texts(), (std::vector<std::string>{"dump file not found"}));
  std::ofstream(dir_.file("state")) << "junk";
  logged_.clear();
  EXPECT_EQ(inspect_dump(std::nullopt, dir_.str()), Exit_status::Cli_failed);
  ASSERT_EQ(logged_.size(), 1u);
  // `rfind(prefix, 0)` can match at position 0 alone, which makes this a prefix test that leaves
  // the parser's own wording open.
  EXPECT_EQ(logged_[0].second.rfind("couldn't parse dump file: ", 0), 0u);
}

TEST_F(QuorvelClientDumpTools, InspectListsUnikernelsAndPolicies) {
  write_state();
  EXPECT_EQ(inspect_dump("state", dir_.str()), Exit_status::Status_ok);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "parsed 2 unikernels:",
                         "[unikernel: a:web]: " + vmm_core::Unikernel::pp_config(web_),
                         "[unikernel: :vm]: " + vmm_core::Unikernel::pp_config(bhyve_),
                         "parsed 1 policies:",
                         "[unikernel: a:]: " + vmm_core::Policy::pp(vmm_core::Policy{2, {0}, 64, std::nullopt, {}}),
                     }));
}

TEST_F(QuorvelClientDumpTools, ExtractWritesTheUncompressedImageAndPrintsTheConfiguration) {
  write_state();
  const Name web = *Name::of_string("a:web");
  EXPECT_EQ(extract_dump(std::nullopt, dir_.str(), web), Exit_status::Status_ok);
  EXPECT_EQ(test_support::read_file(output_file_name(web)), "the image");
  EXPECT_EQ(texts(), (std::vector<std::string>{"dumped image to " + output_file_name(web),
                                               vmm_core::Unikernel::pp_config_with_argv(web_)}));

  // A second extraction refuses to overwrite and fails, and still prints the
  // configuration.
  logged_.clear();
  EXPECT_EQ(extract_dump(std::nullopt, dir_.str(), web), Exit_status::Cli_failed);
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[0].first, logs::Level::Error);
  EXPECT_EQ(logged_[0].second.rfind("failed to write image: ", 0), 0u);

  const Name vm = *Name::of_string("vm");
  // `bhyve_` has no image, yet extraction succeeds and creates an empty file.
  EXPECT_EQ(extract_dump(std::nullopt, dir_.str(), vm), Exit_status::Status_ok);
  EXPECT_TRUE(std::filesystem::exists(output_file_name(vm)));
  EXPECT_EQ(test_support::read_file(output_file_name(vm)), "");

  logged_.clear();
  EXPECT_EQ(extract_dump(std::nullopt, dir_.str(), *Name::of_string("nope")), Exit_status::Cli_failed);
  EXPECT_EQ(texts(), (std::vector<std::string>{"unikernel not found"}));
}

TEST_F(QuorvelClientDumpTools, ImageThatDoesNotInflateIsAnInternalError) {
  // The bytes are not zlib data while `compressed` stays true, so inflating fails. No output file
  // may remain, and the single logged error shows that the configuration is not printed.
  web_.image = "not zlib";
  write_state();
  EXPECT_EQ(extract_dump(std::nullopt, dir_.str(), *Name::of_string("a:web")), Exit_status::Internal_error);
  EXPECT_FALSE(std::filesystem::exists(output_file_name(*Name::of_string("a:web"))));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].first, logs::Level::Error);
}

}  // namespace
