// Unikernel configurations, restart arguments and listings: the current
// grammars (written and read), the older revisions (read and upgraded with
// fixed defaults) and the two old listing forms some clients still ask for.

#include "vmm_asn/grammar.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vmm_asn {

namespace {

using vmm_core::Block_device;
using vmm_core::Int_set;
using vmm_core::Listed_block_device;
using vmm_core::Listed_interface;
using vmm_core::Network_interface;
using vmm_core::Unikernel_arguments;
using vmm_core::Unikernel_config;
using vmm_core::Unikernel_listing;

// Old revisions carry a single CPU id and leave out what did not exist yet.
constexpr std::int64_t kDefaultCpus = 1;
// Given to the configurations and arguments whose form has no add_name element.
constexpr bool kDefaultAddName = true;

// The value under an OPTIONAL EXPLICIT [n], read by `read` from the wrapper's contents.
template <typename F>
auto read_optional_tagged(der::Reader& r, std::uint32_t n, F read)
    -> Result<std::optional<typename decltype(read(r))::value_type>> {
  // Only peeks: when the tag is absent nothing is consumed, and the next field can test the same
  // element.
  if (!r.next_is(der::context(n))) return std::nullopt;
  der::Reader inner = TRY(r.explicit_tag(n));
  auto value = TRY(read(inner));
  // An explicit tag wraps exactly one value, so anything after it inside the wrapper is an error.
  TRY(inner.end());
  return std::optional(std::move(value));
}

// Every element of a list whose contents `list` reads, in wire order.
template <typename F>
auto read_elements(der::Reader& list, F read_element)
    -> Result<std::vector<typename decltype(read_element(list))::value_type>> {
  // The caller has already opened the SET or SEQUENCE, so the same loop serves both kinds. The
  // order of elements in a SET is not checked here.
  std::vector<typename decltype(read_element(list))::value_type> out;
  while (!list.at_end()) out.push_back(TRY(read_element(list)));
  return out;
}

// Chooses the tag that is expected around the elements of a list; the elements are read the same
// way for both.
enum class Collection { Set, Sequence };

// An OPTIONAL [n] SET OF (or SEQUENCE OF) element; absent gives the empty list.
template <typename F>
auto read_tagged_list(der::Reader& r, std::uint32_t n, Collection kind, F read_element)
    -> Result<std::vector<typename decltype(read_element(r))::value_type>> {
  // The lambda only opens the collection and returns a reader for its contents. The wrapper's end
  // check thus runs before the elements are read, and concerns only what follows the collection.
  auto list = TRY(read_optional_tagged(r, n, [&](der::Reader& tagged) {
    return kind == Collection::Set ? tagged.set_of() : tagged.sequence();
  }));
  // Absent and present but empty both end up as an empty vector, so the two cannot be told apart
  // afterwards.
  if (!list) return {};
  return read_elements(*list, read_element);
}

// A free function, so that it can be passed where the read helpers expect something callable with
// a reader.
Result<std::string> read_utf8(der::Reader& r) { return r.utf8(); }

Result<std::vector<std::string>> read_strings(der::Reader& r) {
  der::Reader list = TRY(r.sequence());
  return read_elements(list, read_utf8);
}

void write_strings(der::Writer& w, const std::vector<std::string>& texts) {
  w.sequence([&] {
    for (const auto& text : texts) w.utf8(text);
  });
}

// A number that occurs twice is kept once, so 1, 1, 2 on the wire becomes {1, 2} without an error.
Result<Int_set> read_int_set(der::Reader& r) {
  der::Reader set = TRY(r.set_of());
  Int_set out;
  while (!set.at_end()) out.insert(TRY(der_int::decode(set)));
  return out;
}

void write_int_set(der::Writer& w, const Int_set& values) {
  w.set_of([&] {
    for (std::int64_t v : values) der_int::encode(w, v);
  });
}

// block element: SEQUENCE { block-name, block-device-name OPTIONAL, block-sector-size OPTIONAL }
void write_block(der::Writer& w, const Block_device& b) {
  // The optional elements carry no tag number of their own and are told apart by type: text is the
  // host device, INTEGER the sector size. Another optional element of either type here would be
  // ambiguous.
  w.sequence([&] {
    w.utf8(b.name);
    if (b.host_device) w.utf8(*b.host_device);
    if (b.sector_size) der_int::encode(w, *b.sector_size);
  });
}

Result<Block_device> read_block(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Block_device b;
  b.name = TRY(s.utf8());
  // Given the name followed by 512, the text test fails, the INTEGER test succeeds, and 512
  // becomes the sector size with no host device. The tests must keep the order in which
  // write_block writes.
  if (s.next_is(der::kUtf8String)) b.host_device = TRY(s.utf8());
  if (s.next_is(der::kInteger)) b.sector_size = TRY(der_int::decode(s));
  TRY(s.end());
  return b;
}

// Revisions 1 and 2 name a block device only.
Result<Block_device> read_block_name(der::Reader& r) { return Block_device{TRY(r.utf8()), {}, {}}; }

// network element: SEQUENCE { netif, bridge OPTIONAL, mac OPTIONAL }
void write_network(der::Writer& w, const Network_interface& n) {
  // Works as write_block does: text after the name is the bridge and an OCTET STRING is the MAC
  // address.
  w.sequence([&] {
    w.utf8(n.name);
    if (n.bridge) w.utf8(*n.bridge);
    if (n.mac) der_mac::encode(w, *n.mac);
  });
}

Result<Network_interface> read_network(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Network_interface n;
  n.name = TRY(s.utf8());
  // Without a bridge, the next element is tried as the MAC address; one of any other type remains
  // unread and fails the end check.
  if (s.next_is(der::kUtf8String)) n.bridge = TRY(s.utf8());
  if (s.next_is(der::kOctetString)) n.mac = TRY(der_mac::decode(s));
  TRY(s.end());
  return n;
}

// Revisions 0 and 1 name a network interface only.
Result<Network_interface> read_network_name(der::Reader& r) {
  // Bridge and MAC address stay unset, as these revisions have no place for them.
  return Network_interface{TRY(r.utf8()), {}, {}};
}

// Revision 2: SEQUENCE { netif, bridge OPTIONAL }
Result<Network_interface> read_network_v2(der::Reader& r) {
  // A MAC address is not part of this form, so an element carrying one is refused by the end
  // check.
  der::Reader s = TRY(r.sequence());
  Network_interface n;
  n.name = TRY(s.utf8());
  if (s.next_is(der::kUtf8String)) n.bridge = TRY(s.utf8());
  TRY(s.end());
  return n;
}

// The elements that configurations and arguments share, from cpuids to the
// end: cpuids, memory, blocks [0], bridges [1], arguments [2], cpus [3],
// linux_boot_partition [4]. R is Unikernel_config or Unikernel_arguments.
template <typename R>
void write_resources(der::Writer& w, const R& c) {
  // All the CPU ids go out as a SET, where older revisions had one INTEGER. The same code serves
  // configurations and arguments, so a change here alters both formats, and read_resources must
  // follow.
  write_int_set(w, c.cpuids);
  der_int::encode(w, c.memory);
  // An empty list is left out altogether, which read_tagged_list turns back into an empty list.
  if (!c.block_devices.empty())
    w.explicit_tag(0, [&] {
      w.set_of([&] {
        for (const auto& b : c.block_devices) write_block(w, b);
      });
    });
  if (!c.bridges.empty())
    w.explicit_tag(1, [&] {
      w.set_of([&] {
        for (const auto& n : c.bridges) write_network(w, n);
      });
    });
  // Arguments that are set but empty are written as an empty SEQUENCE, so they remain distinct
  // from unset ones.
  if (c.argv) w.explicit_tag(2, [&] { write_strings(w, *c.argv); });
  // Written even when it equals the default, although read_resources accepts its absence.
  w.explicit_tag(3, [&] { der_int::encode(w, c.cpus); });
  if (c.linux_boot_partition) w.explicit_tag(4, [&] { w.utf8(*c.linux_boot_partition); });
}

template <typename R>
[[nodiscard]] Result<void> read_resources(der::Reader& s, R& c) {
  // Fills `c` in place and may leave it half filled on failure, so callers return the error and
  // drop the object. The end of `s` is left to the caller. The tags have to come in ascending
  // order, since a skipped tag is not tried again.
  c.cpuids = TRY(read_int_set(s));
  c.memory = TRY(der_int::decode(s));
  c.block_devices = TRY(read_tagged_list(s, 0, Collection::Set, read_block));
  c.bridges = TRY(read_tagged_list(s, 1, Collection::Set, read_network));
  c.argv = TRY(read_optional_tagged(s, 2, read_strings));
  c.cpus = TRY(read_optional_tagged(s, 3, der_int::decode)).value_or(kDefaultCpus);
  c.linux_boot_partition = TRY(read_optional_tagged(s, 4, read_utf8));
  return {};
}

// The tail of the older revisions: cpuid, memory, blocks [0], bridges [1],
// arguments [2], each list element read as that revision wrote it.
template <typename R, typename ReadBlock, typename ReadNetwork>
[[nodiscard]] Result<void> read_old_resources(der::Reader& s, R& c, ReadBlock read_block_element,
                                              Collection bridges_kind, ReadNetwork read_network_element) {
  // The single INTEGER becomes a set of one, for example 3 becomes {3}, so the rest of the program
  // sees one type for all revisions.
  c.cpuids = Int_set{TRY(der_int::decode(s))};
  c.memory = TRY(der_int::decode(s));
  c.block_devices = TRY(read_tagged_list(s, 0, Collection::Set, read_block_element));
  // The kind is a parameter because revision 2 of the configuration wrapped its bridges in a
  // SEQUENCE while the others used a SET.
  c.bridges = TRY(read_tagged_list(s, 1, bridges_kind, read_network_element));
  c.argv = TRY(read_optional_tagged(s, 2, read_strings));
  c.cpus = kDefaultCpus;
  c.linux_boot_partition = std::nullopt;
  return {};
}

// Revisions 1 to 3: typ, compressed, image, fail-behaviour, then the old tail.
template <typename ReadBlock, typename ReadNetwork>
Result<Unikernel_config> read_config_v1_to_v3(der::Reader& r, ReadBlock read_block_element,
                                              Collection bridges_kind, ReadNetwork read_network_element) {
  // The three revisions differ only in how a block device and a bridge are written, which the
  // parameters supply. They have no startup or add_name, so both are set here before the tail is
  // read.
  der::Reader s = TRY(r.sequence());
  Unikernel_config c;
  c.typ = TRY(der_typ::decode(s));
  c.compressed = TRY(s.boolean());
  c.image = TRY(der_image::decode(s));
  c.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  c.startup = std::nullopt;
  c.add_name = kDefaultAddName;
  TRY(read_old_resources(s, c, read_block_element, bridges_kind, read_network_element));
  TRY(s.end());
  return c;
}

// listed block: SEQUENCE { unikernel-device, host-device, sector-size, block-size }
void write_listed_block(der::Writer& w, const Listed_block_device& b) {
  // All four elements are mandatory, so the two texts and the two INTEGERs are told apart by
  // position alone, and the reader needs no peeking.
  w.sequence([&] {
    w.utf8(b.name);
    w.utf8(b.host_device);
    der_int::encode(w, b.sector_size);
    der_int::encode(w, b.size);
  });
}

Result<Listed_block_device> read_listed_block(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Listed_block_device b;
  b.name = TRY(s.utf8());
  b.host_device = TRY(s.utf8());
  b.sector_size = TRY(der_int::decode(s));
  b.size = TRY(der_int::decode(s));
  TRY(s.end());
  return b;
}

// listed interface: SEQUENCE { unikernel-device, host-device, mac }
void write_listed_interface(der::Writer& w, const Listed_interface& n) {
  // Bridge and MAC address are mandatory here, unlike in write_network.
  w.sequence([&] {
    w.utf8(n.name);
    w.utf8(n.bridge);
    der_mac::encode(w, n.mac);
  });
}

Result<Listed_interface> read_listed_interface(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  std::string name = TRY(s.utf8());
  std::string bridge = TRY(s.utf8());
  Macaddr mac = TRY(der_mac::decode(s));
  TRY(s.end());
  return Listed_interface{std::move(name), std::move(bridge), mac};
}

// What every listing form shares after the CPU ids: memory, digest, blocks
// [0], bridges [1], arguments [2], started [3] (always written).
void write_listing_body(der::Writer& w, const Unikernel_listing& l) {
  // Leaves out the CPU ids because the old forms write one INTEGER and der_info writes a SET. Tags
  // 0 to 3 are taken here, so der_info continues at 4.
  der_int::encode(w, l.memory);
  w.octet_string(l.digest);
  if (!l.block_devices.empty())
    w.explicit_tag(0, [&] {
      w.set_of([&] {
        for (const auto& b : l.block_devices) write_listed_block(w, b);
      });
    });
  if (!l.bridges.empty())
    w.explicit_tag(1, [&] {
      w.set_of([&] {
        for (const auto& n : l.bridges) write_listed_interface(w, n);
      });
    });
  if (l.argv) w.explicit_tag(2, [&] { write_strings(w, *l.argv); });
  w.explicit_tag(3, [&] { der_time::encode(w, l.started); });
}

// Does not check the end of `s`, because der_info::decode still has to read [4] and [5] from it.
// On failure `l` may be half filled.
[[nodiscard]] Result<void> read_listing_body(der::Reader& s, Unikernel_listing& l) {
  l.memory = TRY(der_int::decode(s));
  l.digest = TRY(s.octet_string());
  l.block_devices = TRY(read_tagged_list(s, 0, Collection::Set, read_listed_block));
  l.bridges = TRY(read_tagged_list(s, 1, Collection::Set, read_listed_interface));
  l.argv = TRY(read_optional_tagged(s, 2, read_strings));
  // A listing without start time is dated at the epoch.
  l.started = TRY(read_optional_tagged(s, 3, der_time::decode)).value_or(Timestamp{});
  return {};
}

// Writes the old listing forms, with or without startup.
// REQUIRES: exactly one CPU id (checked by `encodable`).
void write_old_listing(der::Writer& w, const Unikernel_listing& l, bool with_startup) {
  // Thrown before anything is written. Without a single id the form cannot be produced: with none,
  // *begin() would have nothing to read, and with several, all but one would be lost.
  if (l.cpuids.size() != 1) throw std::logic_error("old listing form written without a single CPU id");
  w.sequence([&] {
    der_typ::encode(w, l.typ);
    // Without with_startup a value that is set is dropped without notice, as that form has no
    // element for it.
    if (with_startup && l.startup) der_int::encode(w, *l.startup);
    der_fail_behaviour::encode(w, l.fail_behaviour);
    der_int::encode(w, *l.cpuids.begin());
    write_listing_body(w, l);
  });
}

// The two old forms differ only in the optional startup. When with_startup is false an INTEGER in
// that place is not taken, and reading the fail behaviour then meets it and fails.
Result<Unikernel_listing> read_old_listing(der::Reader& r, bool with_startup) {
  der::Reader s = TRY(r.sequence());
  Unikernel_listing l;
  l.typ = TRY(der_typ::decode(s));
  if (with_startup && s.next_is(der::kInteger)) l.startup = TRY(der_int::decode(s));
  l.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  l.cpuids = Int_set{TRY(der_int::decode(s))};
  TRY(read_listing_body(s, l));
  // The old forms carry neither value, so both are filled in as for old configurations.
  l.cpus = kDefaultCpus;
  l.linux_boot_partition = std::nullopt;
  TRY(s.end());
  return l;
}

// Refuses an empty set as well as one with several ids. `version` only goes into the message.
Result<void> single_cpuid(const Unikernel_listing& l, int version) {
  if (l.cpuids.size() != 1)
    return error("expected a single CPUid for v" + std::to_string(version) + " unikernel info");
  return {};
}

}  // namespace

// der_typ

void der_typ::encode(der::Writer& w, vmm_core::Typ t) {
  // Solo5 is alternative 0 and any other value is written as 1, so a further Typ value would need
  // a case here and in decode.
  w.explicit_tag(t == vmm_core::Typ::Solo5 ? 0 : 1, [&] { w.null(); });
}

Result<vmm_core::Typ> der_typ::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  // Tested before the contents are read, so an unknown number is reported as such and not as a
  // malformed NULL.
  if (n > 1) return der::unknown_alternative(n);
  TRY(alt.null());
  TRY(alt.end());
  return n == 0 ? vmm_core::Typ::Solo5 : vmm_core::Typ::BHyve;
}

// der_fail_behaviour

void der_fail_behaviour::encode(der::Writer& w, const vmm_core::Fail_behaviour& f) {
  // Quit is [0] with NULL; Restart is [1] with a SET of exit codes.
  if (std::holds_alternative<vmm_core::Quit>(f)) {
    w.explicit_tag(0, [&] { w.null(); });
    return;
  }
  // Restart without a set and with an empty set look the same on the wire.
  const auto& codes = std::get<vmm_core::Restart>(f).exit_codes;
  w.explicit_tag(1, [&] { write_int_set(w, codes.value_or(Int_set{})); });
}

Result<vmm_core::Fail_behaviour> der_fail_behaviour::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  vmm_core::Fail_behaviour out;
  switch (n) {
    case 0:
      TRY(alt.null());
      out = vmm_core::Quit{};
      break;
    case 1: {
      // An empty set is turned into no set, so a Restart holding an empty set does not come back
      // as it was. The emptiness test is done before the set is moved from.
      Int_set codes = TRY(read_int_set(alt));
      out = vmm_core::Restart{codes.empty() ? std::nullopt : std::optional(std::move(codes))};
      break;
    }
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return out;
}

// der_config

void der_config::encode(der::Writer& w, const Unikernel_config& c) {
  // startup can be optional without a tag because it is an INTEGER standing just before a BOOLEAN,
  // so the type of the next element shows whether it is there.
  w.sequence([&] {
    der_typ::encode(w, c.typ);
    w.boolean(c.compressed);
    der_image::encode(w, c.image);
    if (c.startup) der_int::encode(w, *c.startup);
    w.boolean(c.add_name);
    der_fail_behaviour::encode(w, c.fail_behaviour);
    write_resources(w, c);
  });
}

// Follows encode element by element. Apart from the optional elements, which are tested first,
// each read expects exactly one type, so any change of order must be made in both methods.
Result<Unikernel_config> der_config::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Unikernel_config c;
  c.typ = TRY(der_typ::decode(s));
  c.compressed = TRY(s.boolean());
  c.image = TRY(der_image::decode(s));
  if (s.next_is(der::kInteger)) c.startup = TRY(der_int::decode(s));
  c.add_name = TRY(s.boolean());
  c.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  TRY(read_resources(s, c));
  TRY(s.end());
  return c;
}

// Older configurations

Result<Unikernel_config> der_config_v0::decode(der::Reader& r) {
  // This form shares no tail with the later ones: the CPU id comes first, the image near the end,
  // and the optional elements are untagged. The fields it lacks get fixed values, Solo5 and Quit
  // among them.
  der::Reader s = TRY(r.sequence());
  Unikernel_config c;
  c.typ = vmm_core::Typ::Solo5;
  c.fail_behaviour = vmm_core::Quit{};
  c.startup = std::nullopt;
  c.add_name = kDefaultAddName;
  c.cpuids = Int_set{TRY(der_int::decode(s))};
  c.memory = TRY(der_int::decode(s));
  // There is room for at most one block device, given by name only.
  if (s.next_is(der::kUtf8String)) c.block_devices.push_back(Block_device{TRY(s.utf8()), {}, {}});
  // Two optional SEQUENCEs are told apart by their position around the mandatory image: the one
  // before it lists the bridges, the one after it holds the arguments.
  if (s.next_is(der::kSequence)) {
    der::Reader names = TRY(s.sequence());
    c.bridges = TRY(read_elements(names, read_network_name));
  }
  // The image alternatives name the target (hvt on amd64 or arm64); [2] is a compressed amd64 image.
  auto [n, alt] = TRY(s.any_explicit());
  if (n > 2) return der::unknown_alternative(n);
  // Alternatives 0 and 1 give an uncompressed image and 2 a compressed one. Which of 0 and 1 it
  // was is not kept.
  c.compressed = n == 2;
  c.image = TRY(der_image::decode(alt));
  TRY(alt.end());
  if (s.next_is(der::kSequence)) c.argv = TRY(read_strings(s));
  c.cpus = kDefaultCpus;
  c.linux_boot_partition = std::nullopt;
  TRY(s.end());
  return c;
}

Result<Unikernel_config> der_config_v1::decode(der::Reader& r) {
  // Block devices and bridges are both bare names in this revision.
  return read_config_v1_to_v3(r, read_block_name, Collection::Set, read_network_name);
}

Result<Unikernel_config> der_config_v2::decode(der::Reader& r) {
  // Bridges gain an optional host bridge and are wrapped in a SEQUENCE; block devices are still
  // bare names.
  return read_config_v1_to_v3(r, read_block_name, Collection::Sequence, read_network_v2);
}

Result<Unikernel_config> der_config_v3::decode(der::Reader& r) {
  // Both element kinds have their present form here, and the bridges are in a SET again.
  return read_config_v1_to_v3(r, read_block, Collection::Set, read_network);
}

// Has the head of the current form, with startup and add_name, but the older tail with a single
// CPU id, no cpus and no boot partition.
Result<Unikernel_config> der_config_v4::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Unikernel_config c;
  c.typ = TRY(der_typ::decode(s));
  c.compressed = TRY(s.boolean());
  c.image = TRY(der_image::decode(s));
  if (s.next_is(der::kInteger)) c.startup = TRY(der_int::decode(s));
  c.add_name = TRY(s.boolean());
  c.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  TRY(read_old_resources(s, c, read_block, Collection::Set, read_network));
  TRY(s.end());
  return c;
}

// der_arguments

void der_arguments::encode(der::Writer& w, const Unikernel_arguments& a) {
  // The fail behaviour comes first here, whereas der_config puts it after startup and add_name.
  // The two heads therefore cannot share code, while the tail does.
  w.sequence([&] {
    der_fail_behaviour::encode(w, a.fail_behaviour);
    if (a.startup) der_int::encode(w, *a.startup);
    w.boolean(a.add_name);
    write_resources(w, a);
  });
}

Result<Unikernel_arguments> der_arguments::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Unikernel_arguments a;
  a.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  // If the next element is not an INTEGER, startup stays unset and the element is read as
  // add_name.
  if (s.next_is(der::kInteger)) a.startup = TRY(der_int::decode(s));
  a.add_name = TRY(s.boolean());
  TRY(read_resources(s, a));
  TRY(s.end());
  return a;
}

// Ends with the same tail as der_config_v3, and like it has no startup or add_name.
Result<Unikernel_arguments> der_arguments_v0::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Unikernel_arguments a;
  a.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  a.startup = std::nullopt;
  a.add_name = kDefaultAddName;
  TRY(read_old_resources(s, a, read_block, Collection::Set, read_network));
  TRY(s.end());
  return a;
}

// Adds startup and add_name to the previous form but keeps the single CPU id, as der_config_v4
// does.
Result<Unikernel_arguments> der_arguments_v1::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Unikernel_arguments a;
  a.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  if (s.next_is(der::kInteger)) a.startup = TRY(der_int::decode(s));
  a.add_name = TRY(s.boolean());
  TRY(read_old_resources(s, a, read_block, Collection::Set, read_network));
  TRY(s.end());
  return a;
}

// der_info

void der_info::encode(der::Writer& w, const Unikernel_listing& l) {
  // cpus and the boot partition are [4] and [5] here but [3] and [4] in write_resources, because
  // [3] of a listing holds the start time.
  w.sequence([&] {
    der_typ::encode(w, l.typ);
    if (l.startup) der_int::encode(w, *l.startup);
    der_fail_behaviour::encode(w, l.fail_behaviour);
    write_int_set(w, l.cpuids);
    write_listing_body(w, l);
    w.explicit_tag(4, [&] { der_int::encode(w, l.cpus); });
    if (l.linux_boot_partition) w.explicit_tag(5, [&] { w.utf8(*l.linux_boot_partition); });
  });
}

// The shared body is read between the CPU ids and the two last tags, so `s` must still be open
// when read_listing_body returns.
Result<Unikernel_listing> der_info::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Unikernel_listing l;
  l.typ = TRY(der_typ::decode(s));
  if (s.next_is(der::kInteger)) l.startup = TRY(der_int::decode(s));
  l.fail_behaviour = TRY(der_fail_behaviour::decode(s));
  l.cpuids = TRY(read_int_set(s));
  TRY(read_listing_body(s, l));
  // A listing without [4] is taken to have one CPU.
  l.cpus = TRY(read_optional_tagged(s, 4, der_int::decode)).value_or(kDefaultCpus);
  l.linux_boot_partition = TRY(read_optional_tagged(s, 5, read_utf8));
  TRY(s.end());
  return l;
}

// Old listing forms

Result<void> der_info_v4::encodable(const Unikernel_listing& l) { return single_cpuid(l, 4); }

// This form cannot carry startup, so a listing written and read back here loses it.
void der_info_v4::encode(der::Writer& w, const Unikernel_listing& l) { write_old_listing(w, l, false); }

Result<Unikernel_listing> der_info_v4::decode(der::Reader& r) { return read_old_listing(r, false); }

Result<void> der_info_v5::encodable(const Unikernel_listing& l) { return single_cpuid(l, 5); }

// Differs from the v4 form only in keeping startup; it needs a successful encodable call
// beforehand in the same way.
void der_info_v5::encode(der::Writer& w, const Unikernel_listing& l) { write_old_listing(w, l, true); }

Result<Unikernel_listing> der_info_v5::decode(der::Reader& r) { return read_old_listing(r, true); }

}  // namespace vmm_asn
