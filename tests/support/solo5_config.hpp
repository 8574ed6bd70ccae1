#pragma once
// Unikernel configurations whose images are test images (support/solo5_image.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "vmm_core.hpp"

namespace test_support {

// A Solo5 configuration on CPU 0 whose image expects exactly its devices:
// the networks `nets` on the bridges of the same names, then the block
// devices `blocks` on the host devices of the same names.
vmm_core::Unikernel_config solo5_config(std::int64_t memory, std::vector<std::string> nets = {},
                                        std::vector<std::string> blocks = {});

}  // namespace test_support
