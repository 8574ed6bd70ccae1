#pragma once
// Solo5 images for tests: little-endian ELF64 files carrying the ABI and
// manifest notes, and nothing to run. Fields below the device list break the
// image on purpose.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// write_image_file, for those who write the images to files.
#include "support/files.hpp"

namespace test_support {

inline constexpr std::uint32_t solo5_hvt = 1;
inline constexpr std::uint32_t solo5_spt = 2;
inline constexpr std::uint32_t solo5_virtio = 3;

inline constexpr std::uint32_t solo5_block = 1;
inline constexpr std::uint32_t solo5_net = 2;
inline constexpr std::uint32_t solo5_reserved = 0x40000000;

struct Solo5_device {
  std::uint32_t type = solo5_block;
  // Written into the 68-byte name field; 68 bytes or more leave no NUL.
  std::string name;
};

struct Solo5_image {
  std::uint32_t target = solo5_hvt;
  std::uint32_t abi_version = 2;
  // Written after the reserved entry 0 that every real manifest starts with.
  std::vector<Solo5_device> devices;

  bool abi_note = true;
  bool manifest_note = true;
  // Written as the entry count instead of the number of entries.
  std::optional<std::uint32_t> entry_count;
  // Bytes cut off the end of the manifest section, so that its note runs
  // past the section.
  std::size_t cut_manifest = 0;
  // 1 (Solo5's) unless set otherwise.
  std::uint32_t manifest_version = 1;
  // Both note sections start this many bytes (0 to 7) past a multiple of 8
  // in the file; libelf copies a note section whose offset is not a multiple
  // of 4 into a buffer of its own.
  std::size_t note_misalignment = 0;
  // Zero bytes added to the end of the manifest's descriptor, to make the
  // image large.
  std::size_t manifest_filler = 0;
};

Solo5_device block(std::string name);
Solo5_device net(std::string name);

// The image's bytes.
std::string solo5_image(const Solo5_image& image);

}  // namespace test_support
