// Corrupted input never crashes a decoder: every corruption of a valid
// encoding gives a value or an error. A value that does come out is written
// in normal form, which must read back to the same bytes.

#include "vmm_asn.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vmm_asn_fixtures.hpp"

namespace vmm_asn {
namespace {

using namespace vmm_asn_fixtures;
using vmm_core::Unikernel_listing;

// Random changes per input on top of the systematic ones, each applying several edits at once.
constexpr int kRandomVariants = 30;

// Every prefix; at every position a flipped top bit (class of a tag, form
// of a length), the value one up and one down (tag numbers, lengths), the
// byte removed, and in turn a zero, a one-octet long-form length marker or
// an inserted zero; then some inputs with several changes at once.
std::vector<std::string> corruptions(const std::string& valid) {
  // For n octets this gives n prefixes, five variants for every position and the random ones, so
  // an input of 100 octets yields 630. A variant may equal the valid input, for example when a
  // zero is written over a zero; that does no harm because the checks accept valid input.
  std::vector<std::string> out;
  const std::size_t n = valid.size();
  // Stops one short of the full length, so the prefixes run from the empty string to the input
  // without its last octet.
  for (std::size_t length = 0; length < n; ++length) out.push_back(valid.substr(0, length));
  const auto with = [&](std::size_t i, unsigned char value) {
    std::string s = valid;
    s[i] = static_cast<char>(value);
    out.push_back(std::move(s));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    with(i, byte ^ 0x80);
    // The arithmetic is done in int, and the cast brings it back to one octet: FF plus one becomes
    // 00, and below, 00 minus one becomes FF.
    with(i, static_cast<unsigned char>(byte + 1));
    with(i, static_cast<unsigned char>(byte - 1));
    out.push_back(valid.substr(0, i) + valid.substr(i + 1));
    // The position picks one of three changes, which keeps the number of variants down. The
    // inserted zero is a char; a "\0" literal in its place would add nothing, since it counts as
    // an empty string.
    switch (i % 3) {
      case 0: with(i, 0x00); break;
      case 1: with(i, 0x81); break;
      default: out.push_back(valid.substr(0, i) + '\0' + valid.substr(i)); break;
    }
  }
  // The seed is the input length, so a failing variant comes up again in the next run. Taking
  // remainders of the raw generator output, instead of using a standard distribution, keeps the
  // sequence the same across library implementations.
  std::mt19937 rng(static_cast<std::uint32_t>(n));
  for (int k = 0; k < kRandomVariants && n > 0; ++k) {
    std::string s = valid;
    // Makes two to four edits. Erasing can use up a short input, and the test for empty prevents a
    // remainder by zero when the next position is drawn.
    for (int edits = 2 + static_cast<int>(rng() % 3); edits > 0 && !s.empty(); --edits) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.insert(at, 1, static_cast<char>(rng())); break;
        default: s.erase(at, 1); break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Decodes every corruption of every input with `check`, which gives a
// description of what went wrong, if anything.
void fuzz(const std::vector<std::string>& inputs,
          const std::function<std::optional<std::string>(const std::string&)>& check) {
  // The ASSERT below needs a function that returns void, which is why the checks report through an
  // optional string and the counters stay local.
  std::size_t decoded = 0, failures = 0;
  for (const auto& valid : inputs) {
    // The unchanged input has to pass first. Otherwise the loop would report failures that come
    // from the sample and not from a corruption.
    ASSERT_EQ(check(valid), std::nullopt) << tohex(valid);
    for (const auto& bytes : corruptions(valid)) {
      ++decoded;
      // The counter goes up when there is a problem and at no other time, because && skips its
      // right side for nullopt. Five failures are printed in full, the rest are just counted for
      // the summary.
      if (auto problem = check(bytes); problem && ++failures <= 5) ADD_FAILURE() << *problem << "\n  input: " << tohex(bytes);
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << decoded << " corrupted inputs";
  // Guards against a run that tests next to nothing, such as one with an empty list of inputs.
  EXPECT_GT(decoded, 1000u);
}

// Returns nullopt when the behaviour is right, which includes refusing the input, provided that
// the error has a text. The rewritten bytes are not compared with the input, since a decoder may
// accept more than the normal form: a sequence number of nine octets is read, but written back
// with eight.
std::optional<std::string> check_wire(const std::string& bytes) {
  const auto wire = wire_of_str(bytes);
  if (!wire) return wire.error().empty() ? std::optional<std::string>("empty error text") : std::nullopt;
  // Old listings decode with exactly one CPU id, so every decoded message can be written.
  const auto again = wire_to_str(wire->header, wire->payload);
  if (!again) return "decoded message not encodable: " + again.error();
  const auto reread = wire_of_str(*again);
  if (!reread) return "normal form does not decode: " + reread.error();
  // The second writing must match the first. This finds values that change on their way through
  // the decoder even though they decode without an error.
  if (wire_to_str(reread->header, reread->payload) != again) return "normal form not stable";
  return std::nullopt;
}

// Follows the same steps as check_wire, but state_to_str gives a plain string, so there is no case
// of a state that cannot be written. An old revision is rewritten as the current one, so here too
// the input is no basis for comparison.
std::optional<std::string> check_state(const std::string& bytes) {
  const auto state = state_of_str(bytes);
  if (!state) return state.error().empty() ? std::optional<std::string>("empty error text") : std::nullopt;
  const std::string again = state_to_str(state->first, state->second);
  const auto reread = state_of_str(again);
  if (!reread) return "normal form does not decode: " + reread.error();
  if (state_to_str(reread->first, reread->second) != again) return "normal form not stable";
  return std::nullopt;
}

std::optional<std::string> check_extension(const std::string& bytes) {
  const auto extension = of_cert_extension(bytes);
  if (!extension) return extension.error().empty() ? std::optional<std::string>("empty error text") : std::nullopt;
  // The writer takes the command alone, so the version that was read is not passed on.
  const std::string again = to_cert_extension(extension->second);
  const auto reread = of_cert_extension(again);
  if (!reread) return "normal form does not decode: " + reread.error();
  if (to_cert_extension(reread->second) != again) return "normal form not stable";
  return std::nullopt;
}

Unikernel_listing sample_listing() {
  // One CPU id is required here, because wire_inputs puts this listing into the two old replies as
  // well, and their encoders refuse more than one.
  return Unikernel_listing{.typ = vmm_core::Typ::Solo5,
                           .fail_behaviour = Restart{vmm_core::Int_set{0}},
                           .startup = 3,
                           .cpuids = {1},
                           .memory = 64,
                           .block_devices = {vmm_core::Listed_block_device{"data", "a:data", 512, 100}},
                           .bridges = {vmm_core::Listed_interface{"service", "br0", kMac}},
                           .argv = std::vector<std::string>{"-v"},
                           .digest = "\x01\x02\x03",
                           .started = kTime + 250ms,
                           .cpus = 1,
                           .linux_boot_partition = "/dev/vda1"};
}

// Fills both optional parts. wire_inputs adds a default record without them, so that corruption
// reaches both shapes.
vmm_core::Stats_record sample_stats() {
  vmm_core::Stats_record record;
  record.rusage.utime = {12, 500};
  record.rusage.maxrss = 2048;
  record.rusage.nvcsw = -1;
  record.kinfo_mem = vmm_core::Kinfo_mem{.vsize = 1 << 20, .rss = 4096, .tsize = 1, .dsize = 2, .ssize = 3, .runtime = 99, .cow = 4, .start = {7, 8}};
  record.vmm = vmm_core::Vmm_stats{{"exits", 5}, {"io", 1LL << 40}};
  vmm_core::Ifdata ifdata;
  ifdata.bridge = "service";
  ifdata.mtu = 1500;
  ifdata.flags = -2;
  ifdata.input_bytes = 123456789;
  record.ifdata = {ifdata};
  return record;
}

std::vector<std::string> wire_inputs() {
  const Header h = header(name("tenant:vm"), current_version, 17);
  std::vector<Payload> payloads;
  // The loop variable is a plain reference because the commands are moved out of the list; the
  // replies further down are const and get copied.
  for (auto& command : every_command()) payloads.emplace_back(std::move(command));
  const std::vector<Success> replies = {
      Empty{},
      String{"created"},
      vmm_commands::Policies{{{Name::root(), sample_policy()}, {name("a:"), Policy{.unikernels = 1, .cpuids = {}, .memory = 8, .block = 10, .bridges = {}}}}},
      Block_devices{{{name("a:disk"), 100, true}, {name("b"), 1, false}}},
      Unikernel_image{true, "image"},
      Old_block_device_image{false, "blocks"},
      Block_device_image{true},
      Consoles{{name("a:b"), name("c")}},
      Unikernel_info_reply{{{name("a:b"), sample_listing()}}},
      Old_unikernel_info4_reply{{{name("a:b"), sample_listing()}}},
      Old_unikernel_info5_reply{{{name("a:b"), sample_listing()}}},
  };
  for (const auto& reply : replies) payloads.emplace_back(reply);
  const std::vector<Data> data = {
      Console_data{kTime + 7ms, "hello\tworld"},
      Stats_data{sample_stats()},
      Stats_data{vmm_core::Stats_record{}},
      Block_data{"chunk"},
      Block_data{std::nullopt},
  };
  for (const auto& item : data) payloads.emplace_back(item);
  payloads.emplace_back(Failure{"no such unikernel"});

  std::vector<std::string> inputs;
  // The unchecked value() requires that every sample can be encoded, so a sample that breaks a
  // rule fails here and not in a check.
  for (const auto& payload : payloads) inputs.push_back(wire_to_str(h, payload).value());
  return inputs;
}

TEST(VmmAsnRobustness, WireMessages) { fuzz(wire_inputs(), check_wire); }

TEST(VmmAsnRobustness, StateDumps) {
  // The number of a dump tag is not that of its configuration: tag 0 carries config_v1 and tag 1
  // carries config_v0. Tags 3 and 4 share config_v3 and differ in the policies that 4 adds.
  std::vector<std::string> inputs = {
      old_dump(0, config_v1), old_dump(1, config_v0), old_dump(2, config_v2),
      old_dump(3, config_v3), old_dump(4, config_v3), old_dump(5, config_v4),
  };
  // insert gives a pair, and its first member is the trie with the new entry, hence the chain of
  // .first calls.
  const auto unikernels = Unikernels::empty()
                              .insert(name("a:b:c"), sample_config())
                              .first.insert(name("d"), config_v4_upgraded())
                              .first;
  const auto policies = Policies::empty().insert(Name::root(), sample_policy()).first.insert(name("a:"), sample_policy()).first;
  inputs.push_back(state_to_str(unikernels, policies));
  fuzz(inputs, check_state);
}

TEST(VmmAsnRobustness, CertificateExtensions) {
  const std::vector<Command> commands = {
      Policy_cmd{Policy_add{sample_policy()}},
      unikernel(Unikernel_create{sample_config()}),
      unikernel(Unikernel_restart{sample_arguments()}),
      Console_cmd{Console_subscribe{Since{kTime}}},
      Block_cmd{Old_block_add{10, false, "d"}},
  };
  std::vector<std::string> inputs;
  // to_cert_extension returns the bytes directly, with no result to unwrap as for wire messages.
  for (const auto& command : commands) inputs.push_back(to_cert_extension(command));
  fuzz(inputs, check_extension);
}

}  // namespace
}  // namespace vmm_asn
