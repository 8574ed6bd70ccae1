#pragma once
// Solo5 images and tenders: the ABI and manifest notes of an image held in
// memory, the tender program that runs it, and whether the image's devices
// are the configured ones. Loop thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"
#include "vmm_core/unikernel.hpp"

namespace vmm_unix {

// The ABI note: which tender runs the image, at which interface version.
// Targets are the platform's numbers: 1 hvt, 2 spt, 3 virtio, 4 muen,
// 5 genode, 6 xen.
struct Solo5_abi {
  std::uint32_t target = 0;
  std::uint32_t version = 0;
  friend bool operator==(const Solo5_abi&, const Solo5_abi&) = default;
};

// The devices an image expects, from its manifest. The reserved entry is
// not a device and is left out.
struct Block_entry {
  std::string name;
  friend bool operator==(const Block_entry&, const Block_entry&) = default;
};
struct Net_entry {
  std::string name;
  friend bool operator==(const Net_entry&, const Net_entry&) = default;
};
using Manifest_entry = std::variant<Block_entry, Net_entry>;

// The note readers. Anything malformed is an error, never undefined
// behaviour: the image may come from anyone who may create a unikernel.
[[nodiscard]] Result<Solo5_abi> solo5_abi(std::string_view image);
[[nodiscard]] Result<std::vector<Manifest_entry>> solo5_manifest(std::string_view image);

// "block \"a\", net \"service\"": names quoted with the usual escapes.
std::string pp_manifest(const std::vector<Manifest_entry>& entries);

enum class Solo5_target { Hvt, Spt };

struct Image_target {
  Solo5_target target;
  std::uint32_t abi_version;
  friend bool operator==(const Image_target&, const Image_target&) = default;
};

// The target and ABI version of an image; targets other than hvt and spt
// are refused with "unsupported solo5 target <name>".
[[nodiscard]] Result<Image_target> solo5_image_target(std::string_view image);

// "solo5-hvt" or "solo5-spt".
std::string solo5_tender(Solo5_target target);

// The tender for `target` at `abi_version`: "<tender>.<version>", then
// "<tender>", each first as an executable file in the database directory,
// then in PATH. The result is the path in the database directory or the
// bare program name.
[[nodiscard]] Result<std::string> find_solo5_tender(Solo5_target target, std::uint32_t abi_version);

// find_solo5_tender, and the tender must answer --version with a line
// "ABI version <abi_version>", on either output stream.
[[nodiscard]] Result<std::string> check_solo5_tender(Solo5_target target, std::uint32_t abi_version);

// Whether the manifest's block and network devices are, as sets, the
// configured block devices and network interfaces (by their names).
[[nodiscard]] Result<void> manifest_devices_match(
    const std::vector<vmm_core::Network_interface>& bridges,
    const std::vector<vmm_core::Block_device>& block_devices, std::string_view image);

}  // namespace vmm_unix
