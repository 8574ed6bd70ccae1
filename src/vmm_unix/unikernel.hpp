#pragma once
// One unikernel's life on the host: preparing it (image or boot loader,
// console fifo, taps), starting its tender or bhyve with the fifo as
// standard input, output and error, stopping it and cleaning up after its
// exit. Loop thread only: the umask is changed briefly while a fifo is
// created, and the fifo is opened for writing on the calling thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macaddr.hpp"
#include "result.hpp"
#include "vmm_core/name.hpp"
#include "vmm_core/policy.hpp"
#include "vmm_core/unikernel.hpp"
#include "vmm_unix.hpp"
#include "vmm_unix/host.hpp"
#include "vmm_unix/solo5.hpp"

namespace vmm_unix {

// Images are uncompressed up to this size.
inline constexpr std::size_t image_limit = std::size_t{1} << 30;

// The image as the tender will run it; `storage` holds it when it had to be
// uncompressed, so that a plain image is not copied. Errors: "failed to
// uncompress: <reason>".
[[nodiscard]] Result<std::string_view> uncompressed(const vmm_core::Unikernel_config& config,
                                                    std::string& storage);

// Whether a Solo5 unikernel's --name= carries only its final label (true,
// the default) or the whole name text.
bool drop_path();
void set_drop_path(bool drop);

// A tap made for a network interface, in the order of the configuration.
struct Prepared_tap {
  std::string interface;
  std::string tap;
  std::optional<Macaddr> mac;  // the configured one
  friend bool operator==(const Prepared_tap&, const Prepared_tap&) = default;
};

struct Prepared {
  std::vector<Prepared_tap> taps;
  // Solo5: the SHA-256 digest (32 bytes) of the uncompressed image;
  // bhyve: the guest name.
  std::string identifier;
  // Solo5: the image's target, whose tender exec finds again without
  // uncompressing and reading the image once more.
  Image_target target{};
};

// Checks the image (Solo5) or runs the boot loader (bhyve), creates the
// console fifo unless one is there and a tap per network interface. On
// failure, what this call created is removed again: the image file, the
// fifo, the taps and a loaded bhyve guest.
[[nodiscard]] Result<Prepared> prepare(const vmm_core::Name& name, const vmm_core::Unikernel_config& config);

// A block device as the tender is to see it.
struct Block_argument {
  std::string device;   // its name in the tender
  vmm_core::Name name;  // the block device: its file is <dbdir>/block/<name text>
  std::optional<std::int64_t> sector_size;
};

// Builds the command line and starts it with the console fifo, opened for
// writing, as standard input, output and error. Opening the fifo waits
// until a reader has it open.
[[nodiscard]] Result<vmm_core::Unikernel> exec(const vmm_core::Name& name,
                                               const vmm_core::Unikernel_config& config,
                                               const Prepared& prepared,
                                               const std::vector<Block_argument>& blocks);

// Sends SIGTERM to the unikernel's process through its process descriptor
// (vmm_lwt::send_signal); throws std::system_error when that fails (a
// process whose exit has been collected, for example: whatever took over its
// number is left alone) and for a process id that names no single process
// (0, negative, beyond pid_t).
void destroy(const vmm_core::Unikernel& unikernel);

[[nodiscard]] Result<void> destroy_bhyve(const std::string& guest);

// Deletes the image file and the console fifo (missing ones are fine), then
// destroys the taps in order; stops at the first error.
[[nodiscard]] Result<void> free_system_resources(const vmm_core::Name& name,
                                                 const std::vector<std::string>& taps);

// Deletes the image files in the temporary directory (<name text>.img, and
// the temporaries <name text>.img.XXXXXX of a write cut off by a crash)
// except those of the unikernels in `kept`. Logs what it removes and what it
// cannot.
void remove_unused_images(const std::vector<vmm_core::Name>& kept);

// Deletes the console fifos (<tmpdir>/fifo/<name text>) except those of the
// unikernels in `kept`, logging as remove_unused_images does.
void remove_unused_fifos(const std::vector<vmm_core::Name>& kept);

// FreeBSD: "solo5-<pid>"; Linux has no such device. The first form asks
// host_os().
[[nodiscard]] Result<std::string> unikernel_device(const vmm_core::Unikernel& unikernel);
[[nodiscard]] Result<std::string> unikernel_device(Host_os os, const vmm_core::Unikernel& unikernel);

// A fifo with mode 0640 (less what the umask masks); failures read
// "file <path> error in mkfifo: <message>".
[[nodiscard]] Result<void> mkfifo(const std::string& path);

// Whether the file at `path` is a fifo; "noent" when there is none,
// "file <path> exists: <message>" on another error.
[[nodiscard]] Result<bool> fifo_exists(const std::string& path);

// The command lines, built without touching the host.

// "cpuset -l <ids>" or "taskset -c <ids>", the ids ascending, joined by ",".
Cmd cpu_pinning(Host_os os, const vmm_core::Int_set& cpuids);

struct Solo5_net {
  std::string interface;
  std::string tap;
  Macaddr mac;
};
struct Solo5_block {
  std::string device;
  std::string file;
  std::optional<std::int64_t> sector_size;
};
// The pinning prefix, the tender and its options, "--", the image file,
// "--name=" (with the add-name flag; see drop_path) and the boot arguments.
Cmd solo5_cmd(Host_os os, const std::string& tender, const vmm_core::Name& name,
              const vmm_core::Unikernel_config& config, const std::vector<Solo5_net>& nets,
              const std::vector<Solo5_block>& blocks);

// That the network interfaces and then the block devices of a bhyve guest
// are named "0", "1", ... in order.
[[nodiscard]] Result<void> check_bhyve_order(const vmm_core::Unikernel_config& config);

// Slots from 2 up: the network devices, then the block devices, which need
// a host device.
[[nodiscard]] Result<Cmd> bhyve_cmd(const vmm_core::Unikernel_config& config,
                                    const std::vector<vmm_core::Tap>& taps, const std::string& guest);

// The boot loader without a Linux boot partition: bhyveload, within 1s.
Cmd bhyveload_cmd(std::int64_t memory, const std::string& device, const std::string& guest);
// With one: grub-bhyve with a device map file, within 1s.
Cmd grub_bhyve_cmd(const std::string& map_file, const std::string& partition, std::int64_t memory,
                   const std::string& guest);
Cmd bhyvectl_destroy_cmd(const std::string& guest);

// Runs the boot loader of a bhyve guest, its output discarded.
[[nodiscard]] Result<void> prepare_bhyve(const vmm_core::Unikernel_config& config, const std::string& guest);

}  // namespace vmm_unix
