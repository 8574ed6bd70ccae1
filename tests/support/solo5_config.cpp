/*
 * Adds each name to the image's devices and to the matching host binding in the same loop, then
 * renders the image, so the manifest and the configuration list the same devices in the same
 * order.
 */
#include "support/solo5_config.hpp"

#include <optional>

#include "support/solo5_image.hpp"

namespace test_support {

vmm_core::Unikernel_config solo5_config(std::int64_t memory, std::vector<std::string> nets,
                                        std::vector<std::string> blocks) {
  Solo5_image image;
  vmm_core::Unikernel_config config;
  for (const auto& n : nets) {
    image.devices.push_back(net(n));
    config.bridges.push_back({n, std::nullopt, std::nullopt});
  }
  for (const auto& b : blocks) {
    image.devices.push_back(block(b));
    config.block_devices.push_back({b, std::nullopt, std::nullopt});
  }
  config.image = solo5_image(image);
  config.cpuids = {0};
  config.memory = memory;
  return config;
}

}  // namespace test_support
