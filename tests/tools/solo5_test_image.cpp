// Writes a Solo5 image that runs on the stand-in tender, for trying quorvel
// on a host without Solo5:
//   solo5_test_image PATH [--spt] [net:NAME | block:NAME]...
// The image carries the ABI note (hvt, or spt with --spt) and a manifest
// with the given devices, and nothing to run.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/solo5_image.hpp"

namespace {

void usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s PATH [--spt] [net:NAME | block:NAME]...\n"
               "Writes to PATH an image for the stand-in Solo5 tender: an hvt one, or an spt one with\n"
               "--spt, whose manifest asks for the network interfaces net:NAME and block devices\n"
               "block:NAME. Write a PATH that begins with \"-\" as ./PATH.\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  test_support::Solo5_image image;
  std::optional<std::string> path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout, argv[0]);
      return 0;
    }
    if (arg == "--spt") {
      image.target = test_support::solo5_spt;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
      usage(stderr, argv[0]);
      return 2;
    } else if (!path) {
      path = arg;
    } else if (arg.starts_with("net:")) {
      image.devices.push_back(test_support::net(std::string(arg.substr(4))));
    } else if (arg.starts_with("block:")) {
      image.devices.push_back(test_support::block(std::string(arg.substr(6))));
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (!path) {
    usage(stderr, argv[0]);
    return 2;
  }
  try {
    test_support::write_image_file(*path, test_support::solo5_image(image));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
