/*
 * Isolates the test process's network and mounts by leaving the host's namespaces, then brings up
 * loopback and, on request, a bridge. For a whole test program, a GoogleTest environment does this
 * in SetUp, before the first test. The steps build on each other, and a failed one throws.
 */
#include "support/netns.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace test_support {
namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(errno, std::generic_category(), what);
}

class Namespace_environment : public ::testing::Environment {
 public:
  explicit Namespace_environment(std::string bridge) : bridge_(std::move(bridge)) {}
  void SetUp() override {
    if (bridge_.empty())
      enter_private_network_namespace();
    else
      enter_private_network_namespace_with_bridge(bridge_);
  }

 private:
  std::string bridge_;
};

}  // namespace

bool can_make_namespaces() { return geteuid() == 0; }

void enter_private_network_namespace() {
  check(unshare(CLONE_NEWNET | CLONE_NEWNS), "unshare");
  // Keep our mounts from propagating back to the host.
  check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "mount --make-rprivate /");
  // Must follow unshare: a sysfs mount shows the network namespace it was mounted from.
  check(mount("sysfs", "/sys", "sysfs", 0, nullptr), "mount sysfs");
  check(std::system("ip link set dev lo up"), "ip link set dev lo up");
}

void enter_private_network_namespace_with_bridge(const std::string& bridge) {
  enter_private_network_namespace();
  const std::string command = "ip link add " + bridge + " type bridge && ip link set " + bridge + " up";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot create the bridge " + bridge);
}

const ::testing::Environment* run_tests_in_private_network_namespace(const std::string& bridge) {
  // GoogleTest takes ownership of the environment and deletes it, so callers must not.
  return ::testing::AddGlobalTestEnvironment(new Namespace_environment(bridge));
}

}  // namespace test_support
