// Writes a Solo5 image that runs on the stand-in tender, for trying quorvel
// on a host without Solo5:
//   solo5_test_image PATH [--spt] [net:NAME | block:NAME]...
// The image carries the ABI note (hvt, or spt with --spt) and a manifest
// with the given devices, and nothing to run.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "support/solo5_image.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH [--spt] [net:NAME | block:NAME]...\n", argv[0]);
    return 2;
  }
  test_support::Solo5_image image;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--spt") {
      image.target = test_support::solo5_spt;
    } else if (arg.starts_with("net:")) {
      image.devices.push_back(test_support::net(std::string(arg.substr(4))));
    } else if (arg.starts_with("block:")) {
      image.devices.push_back(test_support::block(std::string(arg.substr(6))));
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  try {
    test_support::write_image_file(argv[1], test_support::solo5_image(image));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
