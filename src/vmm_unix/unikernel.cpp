/*
 * Turns a unikernel's configuration into a running host process and cleans up afterwards. prepare
 * makes the lasting pieces (image file or bhyve guest, console fifo, taps) and undoes them when a
 * later step fails; exec builds the command line from that result and starts the process. exec
 * finds the image and the fifo by the unikernel's name, so it needs the name and configuration
 * that prepare succeeded with. Stopping is split too: destroy signals the process, while
 * free_system_resources and destroy_bhyve give back what prepare made. The remove_unused functions
 * sweep the temporary directory for entries that belong to no kept unikernel.
 */
#include "vmm_unix/unikernel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "timestamp.hpp"
#include "vmm_compress.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_lwt/process.hpp"
#include "vmm_unix/log.hpp"
#include "vmm_unix/solo5.hpp"
#include "vmm_unix/taps.hpp"

namespace vmm_unix {

using vmm_core::Name;
using vmm_core::Unikernel_config;

// The result is a view, not a copy: into config.image when the image is not compressed, otherwise
// into `storage`. Both must outlive the view, and `storage` must not be changed while it is in
// use. image_limit is handed to the decompressor, since a small compressed image can expand to a
// huge one.
Result<std::string_view> uncompressed(const Unikernel_config& config, std::string& storage) {
  if (!config.compressed) return config.image;
  auto image = vmm_compress::uncompress(config.image, image_limit);
  if (!image) return error("failed to uncompress: " + image.error());
  storage = std::move(*image);
  return storage;
}

namespace {

constexpr std::string_view image_extension = ".img";
// Added to an image file's name for the temporary it is written to.
constexpr std::string_view image_temporary_suffix = ".XXXXXX";

// A function-local static, so the setting is initialised on first use, whatever the order in which
// other files' globals are set up. Returning a reference lets the getter and the setter share it.
bool& drop_path_setting() {
  static bool drop = true;
  return drop;
}

// The result is the raw digest, 32 bytes that may include zeros, not hexadecimal text. It must be
// handled with its length, not as a C string.
std::string sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// What a prepare has made so far, removed again when a later step fails.
class Made {
 public:
  Made() = default;
  // Not copyable: a second copy could remove the same tap or file again.
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  // Each of these is called right after the thing was made and before the next step that can fail;
  // otherwise a failure in between would leave it on the host.
  void image(std::string path) { image_ = std::move(path); }
  void fifo(std::string path) { fifo_ = std::move(path); }
  void tap(std::string tap) { taps_.push_back(std::move(tap)); }
  void guest(std::string guest) { guest_ = std::move(guest); }

  // Undoes in reverse order of creation; failures are logged, since the
  // caller reports the failure that led here.
  void remove() {
    // Taps go last one first. With two bridges, when the second create_tap fails, the list holds
    // only the first tap: that one is destroyed, then a fifo made by this run, then the guest or
    // the image.
    for (auto tap = taps_.rbegin(); tap != taps_.rend(); ++tap)
      if (auto r = destroy_tap(*tap); !r) logs::warn(log_source(), "removing tap {}: {}", *tap, r.error());
    if (fifo_)
      if (auto r = remove_file(*fifo_); !r) logs::warn(log_source(), "removing fifo: {}", r.error());
    if (guest_)
      if (auto r = destroy_bhyve(*guest_); !r) logs::warn(log_source(), "removing guest: {}", r.error());
    if (image_)
      if (auto r = remove_file(*image_); !r) logs::warn(log_source(), "removing image: {}", r.error());
  }

 private:
  std::optional<std::string> image_;
  // Empty when the fifo was there already, so a failed prepare does not remove a fifo it did not
  // create.
  std::optional<std::string> fifo_;
  std::optional<std::string> guest_;
  std::vector<std::string> taps_;
};

// Fills the identifier (the image's digest) and the target.
[[nodiscard]] Result<void> prepare_solo5(const Name& name, const Unikernel_config& config, Prepared& prepared,
                                        Made& made) {
  // Holds the uncompressed bytes that `image` points into, so it has to live until the image file
  // is written.
  std::string storage;
  const std::string_view image = TRY(uncompressed(config, storage));
  // Taken over the uncompressed image, so the identifier does not depend on whether the
  // configuration carries the image compressed.
  prepared.identifier = sha256(image);
  // The checks of target, tender and devices come before the write, so an image that cannot run
  // here never reaches the disk.
  prepared.target = TRY(solo5_image_target(image));
  TRY(check_solo5_tender(prepared.target.target, prepared.target.abi_version));
  TRY(manifest_devices_match(config.bridges, config.block_devices, image));
  const std::string image_file = name.image_file();
  // The image lives in the temporary directory: it need not survive a crash.
  TRY(write_file_atomically(image_file, image, 0644, {.temporary_suffix = image_temporary_suffix, .sync = false}));
  made.image(image_file);
  // Checked before the fifo and the taps are made: a missing bridge is then reported by name, with
  // only the image file to take back.
  TRY(bridges_exist(config.bridges));
  return {};
}

[[nodiscard]] Result<std::string> prepare_bhyve_guest(const Unikernel_config& config, Made& made) {
  TRY(check_bhyve_order(config));
  // Seeded once and kept across calls, so successive guests get successive draws: 4711 gives
  // "quor-4711", without padding. The name becomes the identifier that bhyve_cmd later passes as
  // the guest to run.
  static std::mt19937 random{std::random_device{}()};
  std::string guest = fmt::format("quor-{}", std::uniform_int_distribution<int>(0, 99999)(random));
  TRY(prepare_bhyve(config, guest));
  made.guest(guest);
  return guest;
}

// Reuses a fifo that is there; creates one with mode 0640 otherwise.
[[nodiscard]] Result<void> console_fifo(const std::string& path, Made& made) {
  auto exists = fifo_exists(path);
  if (exists) {
    // The fifo is not recorded in `made`, because this run did not create it.
    if (*exists) return {};
    return error(fmt::format("file {} exists and is not a fifo", path));
  }
  // "noent" is how fifo_exists says that nothing is at the path. That is the one error that leads
  // on to creating the fifo; the two texts must stay the same.
  if (exists.error() != "noent") return error(exists.error());
  // Only the "other" bits of the umask may stay: the console daemon reads
  // the fifo through its group, and the owner must be able to open it.
  const mode_t old = ::umask(0);
  ::umask(old & 0007);
  // Example: a umask of 0077 becomes 0007 here, so mode 0640 keeps its group read bit. The umask
  // belongs to the whole process, so it is put back before TRY may return with an error.
  auto created = mkfifo(path);
  ::umask(old);
  TRY(std::move(created));
  made.fifo(path);
  return {};
}

[[nodiscard]] Result<Prepared> prepare_all(const Name& name, const Unikernel_config& config, Made& made) {
  Prepared prepared;
  switch (config.typ) {
    case vmm_core::Typ::Solo5: TRY(prepare_solo5(name, config, prepared, made)); break;
    case vmm_core::Typ::BHyve: prepared.identifier = TRY(prepare_bhyve_guest(config, made)); break;
  }
  TRY(console_fifo(name.fifo_file(), made));
  for (const auto& interface : config.bridges) {
    std::string tap = TRY(create_tap(device_name(interface)));
    // Recorded by copy before the name is moved into the result, so a failure at the next
    // interface still finds this tap.
    made.tap(tap);
    prepared.taps.push_back(Prepared_tap{interface.name, std::move(tap), interface.mac});
  }
  // The taps stand in the order of config.bridges; command_line and bhyve_cmd rely on that order.
  return prepared;
}

// The file of the block device `name`: <dbdir>/block/<name text>.
std::string block_file_of(const Name& name) {
  return (std::filesystem::path(dbdir()) / "block" / name.to_string()).string();
}

// `taps` must run parallel to prepared.taps, one entry for each at the same index, as exec builds
// it. prepared.taps gives the interface's name, `taps` the final MAC address.
[[nodiscard]] Result<Cmd> command_line(const Name& name, const Unikernel_config& config, const Prepared& prepared,
                                       const std::vector<vmm_core::Tap>& taps,
                                       const std::vector<Block_argument>& blocks) {
  // bhyve takes its disks from the configuration's host devices, so `blocks` is used for Solo5
  // alone.
  if (config.typ == vmm_core::Typ::BHyve) return bhyve_cmd(config, taps, prepared.identifier);
  // Checked by prepare just before: found again, without starting it once
  // more to ask its version.
  const std::string tender = TRY(find_solo5_tender(prepared.target.target, prepared.target.abi_version));
  std::vector<Solo5_net> nets;
  for (std::size_t i = 0; i < prepared.taps.size(); ++i)
    nets.push_back(Solo5_net{prepared.taps[i].interface, taps[i].name, taps[i].mac});
  std::vector<Solo5_block> files;
  for (const auto& block : blocks)
    files.push_back(Solo5_block{block.device, block_file_of(block.name), block.sector_size});
  return solo5_cmd(host_os(), tender, name, config, nets, files);
}

std::string joined_ids(const vmm_core::Int_set& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

}  // namespace

bool drop_path() { return drop_path_setting(); }
void set_drop_path(bool drop) { drop_path_setting() = drop; }

Result<Prepared> prepare(const Name& name, const Unikernel_config& config) {
  // Made has no destructor that cleans up: after a success everything stays for exec, and only the
  // explicit remove takes it back.
  Made made;
  auto prepared = prepare_all(name, config, made);
  if (!prepared) made.remove();
  return prepared;
}

Result<vmm_core::Unikernel> exec(const Name& name, const Unikernel_config& config, const Prepared& prepared,
                                 const std::vector<Block_argument>& blocks) {
  // A configured MAC address wins; otherwise the name supplies one for the interface. The same
  // list goes into the command line and into the returned record, so both show the same addresses.
  std::vector<vmm_core::Tap> with_macs;
  for (const auto& tap : prepared.taps)
    with_macs.push_back(vmm_core::Tap{tap.tap, tap.mac.value_or(name.mac(tap.interface))});
  const Cmd cmd = TRY(command_line(name, config, prepared, with_macs, blocks));

  const std::string fifo = name.fifo_file();
  logs::debug(log_source(), "write fd for fifo {}", fifo);
  // Opened before the process is created, so a fifo that cannot be opened leaves no process
  // behind. O_CREAT is not passed: the fifo has to be there from prepare.
  const int fd = TRY(fd_for_file(O_WRONLY | O_APPEND, fifo));
  logs::debug(log_source(), "opened file descriptor!");
  logs::debug(log_source(), "creating process");
  pid_t pid = 0;
  try {
    pid = create_process(cmd.front(), cmd, fd);
  } catch (const std::system_error& e) {
    close_no_err(fd);
    return error(fmt::format("cmd {} exits: {}", pp_cmd(cmd), pp_unix_err(e.code().value())));
  }
  logs::debug(log_source(), "created process {}: {}", pid, pp_cmd(cmd));
  // The parent's descriptor is closed on success as on failure. If it stayed open, the fifo's
  // reader would see no end of file when the unikernel exits.
  close_no_err(fd);
  return vmm_core::Unikernel{config, cmd, pid, std::move(with_macs), prepared.identifier,
                             timestamp_now()};
}

// Only asks the process to end; it neither waits for it nor frees its files, taps or guest. Zero
// and negative numbers are refused as well, with the error of a process that does not exist.
void destroy(const vmm_core::Unikernel& unikernel) {
  // A number too large for pid_t would be cut to another process.
  if (unikernel.pid <= 0 || unikernel.pid > std::numeric_limits<pid_t>::max())
    throw std::system_error(ESRCH, std::generic_category(), "pidfd_send_signal");
  vmm_lwt::send_signal(static_cast<pid_t>(unikernel.pid), SIGTERM);
}

Result<void> destroy_bhyve(const std::string& guest) { return run(bhyvectl_destroy_cmd(guest)); }

namespace {

// The unikernel whose image file, or image temporary, `entry` of the
// temporary directory is; nothing for anything else.
std::optional<Name> image_owner(std::string_view entry, bool& temporary) {
  temporary = false;
  // The last ".img" counts, so a name that contains ".img" itself is still split at the extension.
  auto extension = entry.rfind(image_extension);
  if (extension == std::string_view::npos) return std::nullopt;
  const std::string_view rest = entry.substr(extension + image_extension.size());
  if (!rest.empty()) {
    // Seven characters starting with a dot: "x.img.Ab12Cd" leaves ".Ab12Cd" and is a temporary,
    // "x.img.bak" leaves four characters and is not ours.
    if (rest.size() != image_temporary_suffix.size() || rest[0] != '.') return std::nullopt;
    temporary = true;
  }
  auto name = Name::of_string(std::string(entry.substr(0, extension)));
  if (!name || !name->name()) return std::nullopt;
  return *name;
}

bool kept_one(const std::vector<Name>& kept, const Name& name) {
  return std::find(kept.begin(), kept.end(), name) != kept.end();
}

}  // namespace

void remove_unused_images(const std::vector<Name>& kept) {
  remove_files(vmm_core::tmpdir(), "unused image", S_IFREG, [&kept](std::string_view entry) {
    bool temporary = false;
    const auto owner = image_owner(entry, temporary);
    // A temporary goes even when its owner is kept, since a finished write has renamed it. This
    // must therefore not run while prepare is writing an image.
    return owner && (temporary || !kept_one(kept, *owner));
  });
}

void remove_unused_fifos(const std::vector<Name>& kept) {
  remove_files(vmm_core::tmpdir() + "/fifo", "unused console fifo", S_IFIFO, [&kept](std::string_view entry) {
    const auto owner = Name::of_string(std::string(entry));
    // An entry that does not parse as a name, or is a path without a name, is left alone.
    return owner && owner->name() && !kept_one(kept, *owner);
  });
}

// Stops at the first failure and returns it; the steps after it are not run.
Result<void> free_system_resources(const Name& name, const std::vector<std::string>& taps) {
  TRY(remove_file(name.image_file()));
  TRY(remove_file(name.fifo_file()));
  for (const auto& tap : taps) TRY(destroy_tap(tap));
  return {};
}

Result<std::string> unikernel_device(const vmm_core::Unikernel& unikernel) {
  return unikernel_device(host_os(), unikernel);
}

Result<std::string> unikernel_device(Host_os os, const vmm_core::Unikernel& unikernel) {
  switch (os) {
    // Pid 1234 gives "solo5-1234". This relies on the recorded pid being the tender's own: cpuset
    // and taskset replace themselves with the program they start, so the pid stays the same.
    case Host_os::FreeBSD: return fmt::format("solo5-{}", unikernel.pid);
    case Host_os::Linux: break;
  }
  return error("don't know what you mean (trying to find unikernel device)");
}

Result<void> mkfifo(const std::string& path) {
  // The umask still cuts the mode, which is why console_fifo adjusts it around this call. A path
  // already taken is an error here (EEXIST).
  while (::mkfifo(path.c_str(), 0640) != 0) {
    if (errno != EINTR) return error(fmt::format("file {} error in mkfifo: {}", path, pp_unix_err(errno)));
  }
  return {};
}

Result<bool> fifo_exists(const std::string& path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return error("noent");
    if (errno != EINTR) return error(fmt::format("file {} exists: {}", path, pp_unix_err(errno)));
  }
  return S_ISFIFO(st.st_mode);
}

// The front part of a command: the program to pin is appended after it. CPUs 0 and 2 give "taskset
// -c 0,2" on Linux.
Cmd cpu_pinning(Host_os os, const vmm_core::Int_set& cpuids) {
  switch (os) {
    case Host_os::FreeBSD: return {"cpuset", "-l", joined_ids(cpuids)};
    case Host_os::Linux: return {"taskset", "-c", joined_ids(cpuids)};
  }
  throw std::logic_error("unknown Host_os");
}

Cmd solo5_cmd(Host_os os, const std::string& tender, const Name& name, const Unikernel_config& config,
              const std::vector<Solo5_net>& nets, const std::vector<Solo5_block>& blocks) {
  Cmd cmd = cpu_pinning(os, config.cpuids);
  cmd.push_back(tender);
  cmd.push_back(fmt::format("--mem={}", config.memory));
  for (const auto& net : nets) cmd.push_back(fmt::format("--net:{}={}", net.interface, net.tap));
  for (const auto& net : nets) cmd.push_back(fmt::format("--net-mac:{}={}", net.interface, net.mac.to_string()));
  for (const auto& block : blocks) cmd.push_back(fmt::format("--block:{}={}", block.device, block.file));
  for (const auto& block : blocks)
    if (block.sector_size)
      cmd.push_back(fmt::format("--block-sector-size:{}={}", block.device, *block.sector_size));
  // Ends the tender's options. The image comes next, and what follows it goes to the unikernel, so
  // an argument there that starts with "--" is not taken as a tender option.
  cmd.push_back("--");
  cmd.push_back(name.image_file());
  if (config.add_name) {
    // The label alone is passed only when the setting asks for it and the name has one; otherwise
    // the full name with its path is.
    const bool label_only = drop_path() && name.name().has_value();
    cmd.push_back("--name=" + (label_only ? name.name()->to_string() : name.to_string()));
  }
  if (config.argv) cmd.insert(cmd.end(), config.argv->begin(), config.argv->end());
  return cmd;
}

Result<void> check_bhyve_order(const Unikernel_config& config) {
  for (std::size_t i = 0; i < config.bridges.size(); ++i) {
    const auto& net = config.bridges[i];
    // Compared as text, so "00" is refused where "0" is expected. bhyve is given devices by
    // position alone, so names must equal positions for the guest to see the devices it was
    // configured with.
    if (net.name != std::to_string(i))
      return error(fmt::format("network device on {} with name {} not in ascending order (expected {})",
                               device_name(net), net.name, i));
  }
  for (std::size_t i = 0; i < config.block_devices.size(); ++i) {
    const auto& block = config.block_devices[i];
    if (block.name != std::to_string(i))
      return error(fmt::format("block device {} with name {} not in ascending order (expected {})",
                               block.host_device.value_or(block.name), block.name, i));
  }
  return {};
}

Result<Cmd> bhyve_cmd(const Unikernel_config& config, const std::vector<vmm_core::Tap>& taps,
                      const std::string& guest) {
  Cmd cmd = {"bhyve", "-A", "-H", "-P", "-s0,hostbridge", "-s1,lpc"};
  // Slots 0 and 1 are taken by the host bridge and the LPC bridge above. Networks come first, then
  // disks: two taps and one disk get slots 2, 3 and 4.
  int slot = 2;
  for (const auto& tap : taps)
    cmd.push_back(fmt::format("-s{},virtio-net,{},mac={}", slot++, tap.name, tap.mac.to_string()));
  for (const auto& block : config.block_devices) {
    if (!block.host_device) return error(fmt::format("no host device for block device {}", block.name));
    cmd.push_back(fmt::format("-s{},virtio-blk,{}", slot++, *block.host_device));
  }
  cmd.push_back("-lcom1,stdio");
  cmd.push_back(fmt::format("-c{}", config.cpus));
  cmd.push_back(fmt::format("-m{}M", config.memory));
  cmd.push_back(guest);
  return cmd;
}

Cmd bhyveload_cmd(std::int64_t memory, const std::string& device, const std::string& guest) {
  // timeout kills a loader that still runs after one second, for instance one waiting at a prompt,
  // and then exits with a failure itself, so the loop thread is not held up for long.
  return {"timeout", "1s", "bhyveload", fmt::format("-m{}m", memory), "-d" + device, guest};
}

Cmd grub_bhyve_cmd(const std::string& map_file, const std::string& partition, std::int64_t memory,
                   const std::string& guest) {
  // The root "hd0" is the name that the map file written by prepare_bhyve gives to the disk.
  return {"timeout", "1s", "grub-bhyve", "-m" + map_file, "-rhd0," + partition, fmt::format("-M{}", memory),
          guest};
}

Cmd bhyvectl_destroy_cmd(const std::string& guest) { return {"bhyvectl", "--destroy", "--vm=" + guest}; }

Result<void> prepare_bhyve(const Unikernel_config& config, const std::string& guest) {
  // The guest boots from the device named "0"; the loader puts its kernel into the guest's memory
  // before bhyve itself is started.
  const auto first = std::ranges::find(config.block_devices, "0", &vmm_core::Block_device::name);
  if (first == config.block_devices.end()) return error("couldn't find initial block device");
  if (!first->host_device) return error("no name for initial disk");
  const std::string& device = *first->host_device;
  // The loader's output is of no use; run_out_err keeps it off our streams.
  if (!config.linux_boot_partition) {
    TRY(run_out_err(bhyveload_cmd(config.memory, device, guest)));
    return {};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string map_file = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                          "quorvel-XXXXXX.tmp").string();
  // The 4 is the length of ".tmp", which stays behind the replaced X's. The call writes the chosen
  // name into map_file, so the loader and the unlink below use the real path.
  const int fd = ::mkostemps(map_file.data(), 4, O_CLOEXEC);  // mode 0600
  if (fd < 0) return error(fmt::format("{}: {}", map_file, pp_unix_err(errno)));
  const int written = write_all(fd, "(hd0) " + device + "\n");
  ::close(fd);
  // Failures are collected here instead of returned at once, so the map file is deleted on every
  // outcome, and not before the loader has finished with it.
  Result<void> loaded = {};
  if (written != 0)
    loaded = file_error(map_file, written);
  else if (auto ran = run_out_err(grub_bhyve_cmd(map_file, *config.linux_boot_partition, config.memory, guest)); !ran)
    loaded = error(ran.error());
  ::unlink(map_file.c_str());
  return loaded;
}

}  // namespace vmm_unix
