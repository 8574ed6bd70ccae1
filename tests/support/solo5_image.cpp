/*
 * Assembles an ELF64 file in one string, front to back: 64 placeholder bytes, the requested note
 * sections, the section name table and the section headers. Each section's offset and size are
 * noted as its bytes are appended, so the headers can follow them. The ELF header needs the
 * table's offset and the section count, so it replaces the placeholder last. Fields are shifted
 * out byte by byte, which gives little-endian order on any host.
 */
#include "support/solo5_image.hpp"

namespace test_support {
namespace {

void put_u16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Pads with zeros until the size is `past` beyond a multiple of `to`: with 8 and 3, 64 bytes grow
// to 67. `past` must be below `to`, or the loop never ends.
void align(std::string& out, std::size_t to, std::size_t past = 0) {
  while (out.size() % to != past) out += '\0';
}

// Header, name "Solo5" padded to 8 bytes; the descriptor follows at 20.
std::string note(std::uint32_t type, const std::string& descriptor) {
  std::string out;
  // The name size counts "Solo5" and one NUL, not the padding; the name still takes 8 bytes after
  // the 12-byte header.
  put_u32(out, 6);
  put_u32(out, static_cast<std::uint32_t>(descriptor.size()));
  put_u32(out, type);
  out += std::string("Solo5\0\0\0", 8);
  out += descriptor;
  align(out, 4);
  return out;
}

std::string abi_note(const Solo5_image& image) {
  std::string descriptor;
  put_u32(descriptor, image.target);
  put_u32(descriptor, image.abi_version);
  put_u32(descriptor, 0);
  put_u32(descriptor, 0);
  return note(0x31494241, descriptor);
}

std::string manifest_entry(const Solo5_device& device) {
  std::string entry = device.name.substr(0, 68);
  entry.resize(68, '\0');
  put_u32(entry, device.type);
  // Name and type take 72 bytes, so this adds 32 zero bytes.
  entry.resize(104, '\0');  // device data, host binding, attached, padding
  return entry;
}

std::string manifest_note(const Solo5_image& image) {
  std::vector<Solo5_device> entries = {Solo5_device{solo5_reserved, ""}};
  entries.insert(entries.end(), image.devices.begin(), image.devices.end());
  // The descriptor starts 20 bytes into the note, so 4 more bytes put the manifest at 24, a
  // multiple of 8 if the note starts on one.
  std::string descriptor(4, '\0');  // the manifest itself is 8-byte aligned
  put_u32(descriptor, image.manifest_version);
  // The default count includes the reserved entry: two devices give 3.
  put_u32(descriptor, image.entry_count.value_or(static_cast<std::uint32_t>(entries.size())));
  for (const auto& entry : entries) descriptor += manifest_entry(entry);
  descriptor.append(image.manifest_filler, '\0');
  return note(0x3154464d, descriptor);
}

struct Section {
  std::uint32_t name;  // offset in .shstrtab
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t align;
};

void put_section_header(std::string& out, const Section& s) {
  put_u32(out, s.name);
  put_u32(out, s.type);
  put_u64(out, s.type == 7 ? 2 : 0);  // SHF_ALLOC for notes
  put_u64(out, 0);                    // address
  put_u64(out, s.offset);
  put_u64(out, s.size);
  put_u32(out, 0);  // link
  put_u32(out, 0);  // info
  put_u64(out, s.align);
  put_u64(out, 0);  // entry size
}

}  // namespace

Solo5_device block(std::string name) { return Solo5_device{solo5_block, std::move(name)}; }
Solo5_device net(std::string name) { return Solo5_device{solo5_net, std::move(name)}; }

std::string solo5_image(const Solo5_image& image) {
  constexpr std::uint32_t sht_note = 7;
  constexpr std::uint32_t sht_strtab = 3;
  // The names start at 1, 17 and 38, the offsets used in the sections below; changing a name moves
  // those after it. The explicit length keeps the embedded NULs.
  const std::string names = std::string("\0.note.solo5.abi\0.note.solo5.manifest\0.shstrtab\0", 48);
  std::string body(64, '\0');  // the ELF header, filled in below
  std::vector<Section> sections = {Section{0, 0, 0, 0, 0}};
  if (image.abi_note) {
    align(body, 8, image.note_misalignment);
    const std::string n = abi_note(image);
    sections.push_back(Section{1, sht_note, body.size(), n.size(), 4});
    body += n;
  }
  if (image.manifest_note) {
    align(body, 8, image.note_misalignment);
    const std::string n = manifest_note(image);
    // Only the declared size shrinks; the whole note is still written. The cut must not exceed the
    // note's size, since the subtraction is unsigned.
    sections.push_back(Section{17, sht_note, body.size(), n.size() - image.cut_manifest, 8});
    body += n;
  }
  sections.push_back(Section{38, sht_strtab, body.size(), names.size(), 1});
  body += names;
  align(body, 8);
  const std::uint64_t section_headers = body.size();
  for (const auto& s : sections) put_section_header(body, s);

  // The literal is split because "E" and "F" would otherwise be read as more digits of the
  // hexadecimal escape.
  std::string header = std::string("\x7f" "ELF", 4);
  header += '\2';  // ELFCLASS64
  header += '\1';  // ELFDATA2LSB
  header += '\1';  // EV_CURRENT
  header.resize(16, '\0');
  put_u16(header, 2);   // ET_EXEC
  put_u16(header, 62);  // EM_X86_64
  put_u32(header, 1);
  put_u64(header, 0);  // entry
  put_u64(header, 0);  // no program headers
  put_u64(header, section_headers);
  put_u32(header, 0);  // flags
  put_u16(header, 64);
  put_u16(header, 0);
  put_u16(header, 0);
  put_u16(header, 64);
  put_u16(header, static_cast<std::uint16_t>(sections.size()));
  // Index of the section name table, which must stay the last section: 3 when both notes are
  // present.
  put_u16(header, static_cast<std::uint16_t>(sections.size() - 1));
  body.replace(0, header.size(), header);
  return body;
}

}  // namespace test_support
