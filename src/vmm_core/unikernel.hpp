#pragma once
// What a unikernel is at each stage: the configuration a client sends and
// the daemon persists, the arguments a restart may replace, the record of a
// running instance and the listing reported to clients.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "macaddr.hpp"
#include "result.hpp"
#include "timestamp.hpp"
#include "vmm_core/name.hpp"
#include "vmm_core/policy.hpp"

namespace vmm_core {

enum class Typ { Solo5, BHyve };

struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
struct Restart {
  std::optional<Int_set> exit_codes;  // absent: any exit code
  friend bool operator==(const Restart&, const Restart&) = default;
};
using Fail_behaviour = std::variant<Quit, Restart>;

struct Block_device {
  std::string name;
  std::optional<std::string> host_device;  // defaults to the name
  std::optional<std::int64_t> sector_size;
  friend bool operator==(const Block_device&, const Block_device&) = default;
};

struct Network_interface {
  std::string name;
  std::optional<std::string> bridge;  // defaults to the name
  std::optional<Macaddr> mac;
  friend bool operator==(const Network_interface&, const Network_interface&) = default;
};

// A unikernel image's bytes, which copies share: a configuration is copied
// into the daemon's state, its restart task and its replies, and an image
// may take 1 GiB.
class Image {
 public:
  Image() = default;
  // Implicit: an image is its bytes.
  Image(std::string bytes);  // NOLINT(google-explicit-constructor)
  Image(const char* bytes) : Image(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)
  // Bytes inside a buffer that `owner` keeps alive, such as the message they
  // were decoded from.
  Image(std::shared_ptr<const void> owner, std::string_view bytes) : owner_(std::move(owner)), bytes_(bytes) {}

  std::string_view view() const { return bytes_; }
  operator std::string_view() const { return bytes_; }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  friend bool operator==(const Image& a, const Image& b) { return a.bytes_ == b.bytes_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

struct Unikernel_config {
  Typ typ = Typ::Solo5;
  bool compressed = false;
  Image image;
  Fail_behaviour fail_behaviour = Quit{};
  std::optional<std::int64_t> startup;
  bool add_name = false;
  Int_set cpuids;
  std::int64_t memory = 0;  // MB
  std::vector<Block_device> block_devices;
  std::vector<Network_interface> bridges;
  std::optional<std::vector<std::string>> argv;
  std::int64_t cpus = 1;
  std::optional<std::string> linux_boot_partition;
  friend bool operator==(const Unikernel_config&, const Unikernel_config&) = default;
};

// The run-time fields of a configuration (all but typ, compressed, image).
struct Unikernel_arguments {
  Fail_behaviour fail_behaviour = Quit{};
  std::optional<std::int64_t> startup;
  bool add_name = false;
  Int_set cpuids;
  std::int64_t memory = 0;
  std::vector<Block_device> block_devices;
  std::vector<Network_interface> bridges;
  std::optional<std::vector<std::string>> argv;
  std::int64_t cpus = 1;
  std::optional<std::string> linux_boot_partition;
  friend bool operator==(const Unikernel_arguments&, const Unikernel_arguments&) = default;
};

struct Tap {
  std::string name;
  Macaddr mac;
  friend bool operator==(const Tap&, const Tap&) = default;
};

// Size in MB of a host block device, by its name.
using Block_size_lookup = std::function<std::optional<std::int64_t>(const std::string&)>;

struct Listed_block_device {
  std::string name;
  std::string host_device;
  std::int64_t sector_size = 512;
  std::int64_t size = 0;  // MB
  friend bool operator==(const Listed_block_device&, const Listed_block_device&) = default;
};

struct Listed_interface {
  std::string name;
  std::string bridge;
  Macaddr mac;
  friend bool operator==(const Listed_interface&, const Listed_interface&) = default;
};

struct Unikernel_listing {
  Typ typ = Typ::Solo5;
  Fail_behaviour fail_behaviour = Quit{};
  std::optional<std::int64_t> startup;
  Int_set cpuids;
  std::int64_t memory = 0;
  std::vector<Listed_block_device> block_devices;
  std::vector<Listed_interface> bridges;
  std::optional<std::vector<std::string>> argv;
  std::string digest;
  Timestamp started;
  std::int64_t cpus = 1;
  std::optional<std::string> linux_boot_partition;
  friend bool operator==(const Unikernel_listing&, const Unikernel_listing&) = default;
};

// A running instance.
struct Unikernel {
  Unikernel_config config;
  std::vector<std::string> cmd;
  std::int64_t pid = 0;
  std::vector<Tap> taps;  // one per network interface, in the same order
  std::string digest;     // Solo5: SHA-256 of the image; BHyve: the guest name
  Timestamp started;

  // For each network interface its bridge, or its name (duplicates kept).
  static std::vector<std::string> bridges(const Unikernel_config& config);
  [[nodiscard]] static Result<void> fine_with_policy(const Policy& policy,
                                                     const Unikernel_config& config);
  // False only for Quit.
  static bool restart_handler(const Unikernel_config& config);
  static Unikernel_listing info(const Block_size_lookup& lookup, const Unikernel& unikernel);

  // Printers. A break hint of the formats is one space.
  static std::string pp_typ(Typ typ);  // "solo5", "BHyve"
  static std::string pp_fail_behaviour(const Fail_behaviour& f);
  static std::string pp_config(const Unikernel_config& config);
  static std::string pp_config_with_argv(const Unikernel_config& config);
  static std::string pp_arguments(const Unikernel_arguments& arguments);
  static std::string pp_arguments_with_argv(const Unikernel_arguments& arguments);
  static std::string pp(const Unikernel& unikernel);
  static std::string pp_info(const Unikernel_listing& listing);
  static std::string pp_info_with_argv(const Unikernel_listing& listing);
};

}  // namespace vmm_core
