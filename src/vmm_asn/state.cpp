// The daemon's state dump, every revision of it, and the value of the
// certificate extension.

#include "vmm_asn/grammar.hpp"

namespace vmm_asn {

namespace {

using vmm_core::Policy;
using vmm_core::Unikernel_config;
using vmm_trie::Trie;

// Revisions of the dump; only the last is written.
constexpr std::uint32_t kConfigsV1 = 0;
// The tag numbers do not follow the revision numbers: tag 0 holds revision 1 and tag 1 holds
// revision 0.
constexpr std::uint32_t kConfigsV0 = 1;
constexpr std::uint32_t kConfigsV2 = 2;
constexpr std::uint32_t kConfigsV3 = 3;
// From this tag up to kCurrent a dump holds two tries, configurations and policies; the lower tags
// hold configurations only.
constexpr std::uint32_t kWithPoliciesV3 = 4;
constexpr std::uint32_t kWithPoliciesV4 = 5;
constexpr std::uint32_t kCurrent = 6;
// Recognised so that it gets its own error message, but not read.
constexpr std::uint32_t kUnsupported = 7;

// Every (name, value) in the order of Trie::all. REQUIRES: bindings is
// computed once, outside the writer's functions, which run twice.
template <typename G, typename T>
void encode_trie(der::Writer& w, const std::vector<typename Trie<T>::Binding>& bindings) {
  // An empty trie gives an empty SEQUENCE, which decode_trie reads back as an empty trie.
  w.sequence([&] {
    for (const auto& [name, value] : bindings)
      w.sequence([&] {
        der_name::encode(w, name);
        G::encode(w, value);
      });
  });
}

// A dump written by us never holds a key twice: one that does is corrupt,
// and keeping either value would silently drop the other.
template <typename G, typename T>
Result<Trie<T>> decode_trie(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Trie<T> trie = Trie<T>::empty();
  while (!s.at_end()) {
    der::Reader element = TRY(s.sequence());
    vmm_core::Name name = TRY(der_name::decode(element));
    T value = TRY(G::decode(element));
    TRY(element.end());
    // insert returns a new trie and a flag saying whether the name was already there. The new trie
    // has to be assigned back, or the entry is lost.
    auto [next, replaced] = trie.insert(name, std::move(value));
    if (replaced) return error("duplicate name " + name.to_string() + " in state dump");
    trie = std::move(next);
  }
  return trie;
}

// These revisions hold a bare trie with no SEQUENCE around it, so the policies are filled in as
// empty.
template <typename G>
Result<der_state::Value> configs_only(der::Reader& r) {
  // The inner parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments.
  return der_state::Value{TRY((decode_trie<G, Unikernel_config>(r))), Trie<Policy>::empty()};
}

// Here an outer SEQUENCE holds the two tries, configurations first. Only G differs between these
// revisions; policies are read by der_policy in each of them.
template <typename G>
Result<der_state::Value> configs_and_policies(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Trie<Unikernel_config> unikernels = TRY((decode_trie<G, Unikernel_config>(s)));
  Trie<Policy> policies = TRY((decode_trie<der_policy, Policy>(s)));
  TRY(s.end());
  return der_state::Value{std::move(unikernels), std::move(policies)};
}

// Whatever the revision, the result is the same pair in today's types; the der_config_v* readers
// fill in what their form lacks.
Result<der_state::Value> decode_revision(std::uint32_t n, der::Reader& r) {
  switch (n) {
    case kConfigsV1: return configs_only<der_config_v1>(r);
    case kConfigsV0: return configs_only<der_config_v0>(r);
    case kConfigsV2: return configs_only<der_config_v2>(r);
    case kConfigsV3: return configs_only<der_config_v3>(r);
    case kWithPoliciesV3: return configs_and_policies<der_config_v3>(r);
    case kWithPoliciesV4: return configs_and_policies<der_config_v4>(r);
    case kCurrent: return configs_and_policies<der_config>(r);
    case kUnsupported: return error("not yet implemented");
    default: return der::unknown_alternative(n);
  }
}

}  // namespace

void der_state::encode(der::Writer& w, const Value& s) {
  // The bindings must outlive both runs of the writer's functions, so they are held in locals of
  // this method.
  const auto unikernels = s.first.all();
  const auto policies = s.second.all();
  // Only this tag is written, so a dump read from an older revision moves to the current form when
  // it is next encoded.
  w.explicit_tag(kCurrent, [&] {
    w.sequence([&] {
      encode_trie<der_config, Unikernel_config>(w, unikernels);
      encode_trie<der_policy, Policy>(w, policies);
    });
  });
}

Result<der_state::Value> der_state::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Value v = TRY(decode_revision(n, alt));
  // Rejects anything that follows the dump inside its tag, for every revision.
  TRY(alt.end());
  return v;
}

void der_cert_extension::encode(der::Writer& w, const Value& e) { encode(w, e.first, e.second); }

// Takes the parts separately, so a caller need not build a pair; the overload for Value forwards
// here.
void der_cert_extension::encode(der::Writer& w, vmm_commands::Version v, const vmm_commands::Command& c) {
  w.sequence([&] {
    der_version::encode(w, v);
    der_command::encode(w, c);
  });
}

// The version is read first, so an unknown one fails before the command, whose grammar could
// differ, is looked at.
Result<der_cert_extension::Value> der_cert_extension::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_commands::Version version = TRY(der_version::decode(s));
  vmm_commands::Command command = TRY(der_command::decode(s));
  TRY(s.end());
  return Value{version, std::move(command)};
}

}  // namespace vmm_asn
