#pragma once
// Moves the calling process into private network and mount namespaces, so
// that taps and bridges made by a test are real but invisible to the host
// and vanish with the process. Needs root.

#include <string>

#include <gtest/gtest.h>

namespace test_support {

// Whether this process may make namespaces (it runs as root).
bool can_make_namespaces();

// unshare(CLONE_NEWNET | CLONE_NEWNS), private mounts, a fresh sysfs on /sys
// (so that `ip tuntap show` sees this namespace) and loopback up. Throws on
// failure. Call once per process, before any thread is started.
void enter_private_network_namespace();

// enter_private_network_namespace() and, there, the bridge `bridge`, up.
void enter_private_network_namespace_with_bridge(const std::string& bridge);

// Has every test of the program run in a private network namespace, with
// the bridge `bridge` there unless it is empty, entered once before the
// first test. Call it to initialise a namespace-scope variable.
const ::testing::Environment* run_tests_in_private_network_namespace(const std::string& bridge = "");

}  // namespace test_support
