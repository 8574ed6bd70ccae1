/*
 * Reads the Solo5 ABI and manifest notes out of a unikernel's ELF image and uses them to choose a
 * tender and check the configured devices. find_note does the ELF work for both solo5_abi and
 * solo5_manifest, which decode its copied descriptor by fixed offsets after checking its length.
 * The ABI gives a target and version; find_solo5_tender looks for a program for that pair, and
 * check_solo5_tender also runs it to confirm the version. manifest_devices_match compares the
 * manifest's device names with the configuration. Each call parses the image afresh, and apart
 * from libelf's one-time set-up no state is kept between calls.
 */
#include "vmm_unix/solo5.hpp"

#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "text.hpp"
#include "vmm_unix.hpp"

namespace vmm_unix {
namespace {

constexpr std::uint32_t abi_note_type = 0x31494241;       // "ABI1"
constexpr std::uint32_t manifest_note_type = 0x3154464d;  // "MFT1"
// The explicit length keeps the NUL in the view, because the size in an ELF note header counts it
// and find_note compares the whole name.
constexpr std::string_view note_name{"Solo5", 6};         // with its NUL

// The least size accepted; solo5_abi reads only the first 8 bytes, target and version.
constexpr std::size_t abi_descriptor_size = 16;
// The manifest is 8-byte aligned: 4 bytes of padding follow the 20-byte
// note header and count towards the descriptor.
constexpr std::size_t manifest_padding = 4;
constexpr std::size_t manifest_header_size = 8;  // version, entries
// The name takes bytes 0 to 67 and the type bytes 68 to 71; the remaining 32 bytes are not read
// here.
constexpr std::size_t manifest_entry_size = 104;
constexpr std::size_t manifest_name_size = 68;
constexpr std::size_t manifest_type_offset = 68;
constexpr std::uint32_t manifest_version = 1;
// Checked before the entries are read, so the image can't make the loop longer than this.
constexpr std::uint32_t manifest_max_entries = 64;

constexpr std::uint32_t entry_block = 1;
constexpr std::uint32_t entry_net = 2;
constexpr std::uint32_t entry_reserved = 0x40000000;

// Bytes 4d 46 54 31 give 0x3154464d, on a host of either byte order. The cast to unsigned char
// stops a byte such as 0x80 from being sign-extended over the higher bits. The caller must make
// sure that offset + 4 lies within `bytes`.
std::uint32_t u32_le(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

// An argument of -1 asks libelf for the text of its latest error, so call this before any other
// libelf function.
std::string elf_error() { return fmt::format("ELF: {}", elf_errmsg(-1)); }

// Lets unique_ptr call elf_end on every way out. The image buffer is not freed by this and must
// outlive the handle.
struct Elf_closer {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using Elf_handle = std::unique_ptr<Elf, Elf_closer>;

[[nodiscard]] Result<Elf_handle> open_image(std::string_view image) {
  // Solo5 images are little-endian ELF64; anything else never reaches libelf.
  if (image.size() < EI_NIDENT || image.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG) ||
      image[EI_CLASS] != ELFCLASS64 || image[EI_DATA] != ELFDATA2LSB)
    return error("image is not a little-endian ELF64 file");
  // libelf requires elf_version before other calls; the static makes that happen once, and a
  // failure is remembered too.
  static const bool initialised = elf_version(EV_CURRENT) != EV_NONE;
  if (!initialised) return error(elf_error());
  // libelf only reads the buffer: it writes to it only when asked to update
  // the file, which we never do.
  Elf_handle elf(elf_memory(const_cast<char*>(image.data()), image.size()));
  if (!elf) return error(elf_error());
  if (elf_kind(elf.get()) != ELF_K_ELF) return error("image is not a little-endian ELF64 file");
  return elf;
}

// The descriptor of the first note named "Solo5" of type `type`, if any.
// A copy: libelf reads a note section at an offset that is not a multiple
// of 4 into a buffer of its own, which closing the image frees.
[[nodiscard]] Result<std::optional<std::string>> find_note(std::string_view image, std::uint32_t type) {
  // Holds the ELF handle until return, which keeps the note data below valid while it is examined.
  const auto elf = TRY(open_image(image));
  // A section header table outside the image fails here.
  std::size_t sections = 0;
  if (elf_getshdrnum(elf.get(), &sections) != 0) return error(elf_error());
  Elf_Scn* section = nullptr;
  // Starting from null gives the first section after the reserved index 0; null at the end means
  // there are no more.
  while ((section = elf_nextscn(elf.get(), section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) return error(elf_error());
    // A section of size 0 holds no note, so there is nothing to fetch.
    if (header.sh_type != SHT_NOTE || header.sh_size == 0) continue;
    // Subtracting instead of adding offset and size avoids overflow with huge header values. In an
    // image of 1000 bytes, offset 900 and size 200 leave 100 bytes, fewer than 200, and are
    // refused.
    if (header.sh_offset > image.size() || image.size() - header.sh_offset < header.sh_size)
      return error("ELF note section runs past the end of the image");
    // Solo5 notes keep the 4-byte layout whatever the section's alignment;
    // libelf would lay out an 8-aligned note section as 8-byte notes.
    Elf_Data* data = elf_getdata_rawchunk(elf.get(), static_cast<std::int64_t>(header.sh_offset),
                                          header.sh_size, ELF_T_NHDR);
    if (data == nullptr) return error(elf_error());
    const std::string_view bytes(static_cast<const char*>(data->d_buf), data->d_size);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      GElf_Nhdr note;
      std::size_t name_offset = 0;
      std::size_t desc_offset = 0;
      // Returns the offset just after this note, or 0 when no complete note can be read at
      // `offset`.
      const std::size_t next = gelf_getnote(data, offset, &note, &name_offset, &desc_offset);
      if (next == 0) {
        // Zero bytes after the last note are padding.
        if (bytes.find_first_not_of('\0', offset) == std::string_view::npos) break;
        return error("ELF note runs past the end of its section");
      }
      // Moved on before the test below, so that `continue` goes to the next note rather than the
      // same one.
      offset = next;
      if (note.n_type != type || bytes.substr(name_offset, note.n_namesz) != note_name) continue;
      return std::string(bytes.substr(desc_offset, note.n_descsz));
    }
  }
  // A missing note is kept apart from a malformed image, so the callers can word it themselves.
  return std::nullopt;
}

std::string target_name(std::uint32_t target) {
  switch (target) {
    case 1: return "hvt";
    case 2: return "spt";
    case 3: return "virtio";
    case 4: return "muen";
    case 5: return "genode";
    case 6: return "xen";
    default: return fmt::format("unknown ({})", target);
  }
}

// OCaml's %S: double quotes, backslash escapes, \ddd for other bytes.
std::string escaped(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= ' ' && c <= '~')
          out += c;
        else
          out += fmt::format("\\{:03d}", static_cast<unsigned char>(c));
    }
  }
  out += '"';
  return out;
}

// stat follows links, so a link to an executable counts. Directories are ruled out first because
// they can pass access(X_OK) too.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Only answers whether the program can be found, not where. A PATH of "/opt/bin:" tries /opt/bin
// and then, for the empty last entry, the current directory.
bool in_search_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    if (executable_file((std::filesystem::path(dir) / program).string())) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool announces_version(std::string_view line, std::uint32_t version) {
  const auto words = text::split(line, ' ');
  if (words.size() != 3 || words[0] != "ABI" || words[1] != "version") return false;
  std::uint32_t number = 0;
  // The number must fill the third word: for "ABI version 2x" parsing stops before the x, so `end`
  // is not the end of the word and the line is refused. A value too large for 32 bits sets `ec`.
  const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), number);
  return ec == std::errc() && end == words[2].data() + words[2].size() && number == version;
}

// Picks the names of one kind of entry. As a set they lose order and duplicates, which suits the
// comparison in manifest_devices_match.
template <typename Entry>
std::set<std::string> names_of(const std::vector<Manifest_entry>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries)
    if (const auto* e = std::get_if<Entry>(&entry)) names.insert(e->name);
  return names;
}

}  // namespace

Result<Solo5_abi> solo5_abi(std::string_view image) {
  const auto note = TRY(find_note(image, abi_note_type));
  if (!note) return error("no Solo5 ABI note in image");
  // Guards the two reads below, which do no bounds checks of their own.
  if (note->size() < abi_descriptor_size)
    return error(fmt::format("Solo5 ABI note too short ({} bytes)", note->size()));
  return Solo5_abi{u32_le(*note, 0), u32_le(*note, 4)};
}

Result<std::vector<Manifest_entry>> solo5_manifest(std::string_view image) {
  const auto note = TRY(find_note(image, manifest_note_type));
  if (!note) return error("no Solo5 manifest note in image");
  // At least 12 bytes: 4 of padding and the 8-byte header. This also keeps the subtraction in the
  // later size check from going below zero.
  if (note->size() < manifest_padding + manifest_header_size)
    return error(fmt::format("Solo5 manifest note too short ({} bytes)", note->size()));
  const std::string_view manifest = std::string_view(*note).substr(manifest_padding);
  const std::uint32_t version = u32_le(manifest, 0);
  if (version != manifest_version)
    return error(fmt::format("Solo5 manifest version {} not supported", version));
  const std::uint32_t count = u32_le(manifest, 4);
  if (count > manifest_max_entries)
    return error(fmt::format("Solo5 manifest has {} entries, at most {} allowed", count,
                             manifest_max_entries));
  // Two entries need 2 * 104 = 208 bytes after the header. Longer notes are accepted and the extra
  // bytes ignored.
  if (manifest.size() - manifest_header_size < count * manifest_entry_size)
    return error(fmt::format("Solo5 manifest note too short for {} entries", count));
  std::vector<Manifest_entry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view entry =
        manifest.substr(manifest_header_size + i * manifest_entry_size, manifest_entry_size);
    // Searches only the 68-byte name field, so a name has at most 67 bytes and can't run on into
    // the type.
    const auto nul = entry.substr(0, manifest_name_size).find('\0');
    if (nul == std::string_view::npos)
      return error(fmt::format("Solo5 manifest entry {}: name without NUL", i));
    std::string name(entry.substr(0, nul));
    switch (const std::uint32_t type = u32_le(entry, manifest_type_offset)) {
      case entry_block: entries.push_back(Block_entry{std::move(name)}); break;
      case entry_net: entries.push_back(Net_entry{std::move(name)}); break;
      // Left out of the result, so reserved entries play no part in the device comparison; their
      // name field must still hold a NUL.
      case entry_reserved: break;
      default: return error(fmt::format("Solo5 manifest entry {}: unknown type 0x{:x}", i, type));
    }
  }
  return entries;
}

// Gives text such as: block "data", net "service". No entries give an empty string. An entry that
// is not a block is taken to be a net.
std::string pp_manifest(const std::vector<Manifest_entry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ", ";
    if (const auto* block = std::get_if<Block_entry>(&entry))
      out += "block " + escaped(block->name);
    else
      out += "net " + escaped(std::get<Net_entry>(entry).name);
  }
  return out;
}

// Only the hvt and spt numbers map to a target; other images are refused here, before a tender is
// looked for.
Result<Image_target> solo5_image_target(std::string_view image) {
  const auto abi = TRY(solo5_abi(image));
  switch (abi.target) {
    case 1: return Image_target{Solo5_target::Hvt, abi.version};
    case 2: return Image_target{Solo5_target::Spt, abi.version};
    default: return error(fmt::format("unsupported solo5 target {}", target_name(abi.target)));
  }
}

std::string solo5_tender(Solo5_target target) {
  return target == Solo5_target::Hvt ? "solo5-hvt" : "solo5-spt";
}

Result<std::string> find_solo5_tender(Solo5_target target, std::uint32_t abi_version) {
  const std::string program = solo5_tender(target);
  // The versioned name goes first. For hvt and ABI 2 the order is solo5-hvt.2 in dbdir,
  // solo5-hvt.2 in PATH, solo5-hvt in dbdir, solo5-hvt in PATH.
  const std::vector<std::string> candidates = {fmt::format("{}.{}", program, abi_version), program};
  std::optional<std::string> tender;
  std::vector<std::string> looked;
  for (const auto& candidate : candidates) {
    const std::string in_dbdir = (std::filesystem::path(dbdir()) / candidate).string();
    // Both places are noted before they are tested, so the error can list every one that was
    // tried.
    looked.push_back(in_dbdir);
    looked.push_back(candidate);
    if (executable_file(in_dbdir)) {
      tender = in_dbdir;
      break;
    }
    if (in_search_path(candidate)) {
      // A hit in PATH is returned as the bare name, so whoever starts it has to search PATH again;
      // a hit in dbdir comes with its directory.
      tender = candidate;
      break;
    }
  }
  if (!tender) return error(fmt::format("tender does not exist, looked for {}", fmt::join(looked, ", ")));
  return *tender;
}

// Finding a file is not enough, since an unversioned tender may speak another ABI. A mismatch is
// an error; the remaining candidates are not tried.
Result<std::string> check_solo5_tender(Solo5_target target, std::uint32_t abi_version) {
  const std::string tender = TRY(find_solo5_tender(target, abi_version));
  // Tenders print their version on standard error.
  const auto output = TRY(run_out_err({tender, "--version"}));
  // Views into `output`, which must therefore stay alive until the message below has been
  // formatted.
  std::vector<std::string_view> lines;
  for (const std::string* stream : {&output.out, &output.err})
    if (!stream->empty())
      for (const auto line : text::split(*stream, '\n')) lines.push_back(line);
  // One matching line on either stream is enough, so other lines around it do no harm.
  if (std::ranges::any_of(lines, [abi_version](auto line) { return announces_version(line, abi_version); }))
    return tender;
  return error(fmt::format(
      "unexpected solo5 tender --version output, expected one line with 'ABI version {}', got {}",
      abi_version, fmt::join(lines, "\n")));
}

// The names must agree both ways: a device missing from the configuration fails just like one the
// manifest lacks. Blocks are compared before nets, so when both differ only the block error is
// reported.
Result<void> manifest_devices_match(const std::vector<vmm_core::Network_interface>& bridges,
                                    const std::vector<vmm_core::Block_device>& block_devices,
                                    std::string_view image) {
  const auto entries = TRY(solo5_manifest(image));
  // A name configured twice counts once here, as it does on the manifest's side.
  std::set<std::string> configured_blocks;
  for (const auto& block : block_devices) configured_blocks.insert(block.name);
  if (names_of<Block_entry>(entries) != configured_blocks)
    return error(
        "specified block device(s) does not match with manifest. Devices present in manifest: " +
        pp_manifest(entries));
  std::set<std::string> configured_nets;
  for (const auto& bridge : bridges) configured_nets.insert(bridge.name);
  if (names_of<Net_entry>(entries) != configured_nets)
    return error(
        "specified bridge(s) does not match with the manifest. Devices present in manifest: " +
        pp_manifest(entries));
  return {};
}

}  // namespace vmm_unix
