// Commands of every group, with the old forms still read, and policies.

#include <variant>

#include "overloaded.hpp"
#include "vmm_asn/grammar.hpp"

namespace vmm_asn {

namespace {

using namespace vmm_commands;

// Command groups.
constexpr std::uint32_t kConsole = 0;
constexpr std::uint32_t kStats = 1;
constexpr std::uint32_t kLog = 2;  // dropped; only refused
constexpr std::uint32_t kUnikernel = 3;
constexpr std::uint32_t kPolicy = 4;
constexpr std::uint32_t kBlock = 5;

// Unikernel commands: one flat CHOICE over the current and the old forms.
constexpr std::uint32_t kDestroy = 3;
constexpr std::uint32_t kCreateV3 = 9;
constexpr std::uint32_t kForceCreateV3 = 10;
constexpr std::uint32_t kGet = 11;
constexpr std::uint32_t kRestart = 14;
constexpr std::uint32_t kOldInfo4 = 15;
constexpr std::uint32_t kCreateV4 = 16;
constexpr std::uint32_t kForceCreateV4 = 17;
constexpr std::uint32_t kOldInfo5 = 18;
constexpr std::uint32_t kInfo = 19;
constexpr std::uint32_t kCreate = 20;
constexpr std::uint32_t kForceCreate = 21;

// Restart arguments.
constexpr std::uint32_t kNoArguments = 0;
constexpr std::uint32_t kArgumentsV0 = 1;
constexpr std::uint32_t kArgumentsV1 = 2;
constexpr std::uint32_t kArguments = 3;

void null_alternative(der::Writer& w, std::uint32_t n) {
  w.explicit_tag(n, [&] { w.null(); });
}

template <typename T>
Result<T> after_null(der::Reader& r) {
  TRY(r.null());
  return T{};
}

void encode_console(der::Writer& w, const Console_cmd& c) {
  std::visit(Overloaded{
                 [&](const Console_add& a) { w.explicit_tag(0, [&] { der_int::encode(w, a.max_unikernels); }); },
                 [&](const Console_subscribe& s) {
                   w.explicit_tag(2, [&] {
                     std::visit(Overloaded{
                                    [&](const Since& t) { w.explicit_tag(0, [&] { der_time::encode(w, t.time); }); },
                                    [&](const Count& n) { w.explicit_tag(1, [&] { der_int::encode(w, n.lines); }); },
                                },
                                s.since_count);
                   });
                 },
                 [&](const Console_list_inactive&) { null_alternative(w, 3); },
             },
             c);
}

Result<Since_count> decode_since_count(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Since_count v;
  switch (n) {
    case 0: v = Since{TRY(der_time::decode(alt))}; break;
    case 1: v = Count{TRY(der_int::decode(alt))}; break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return v;
}

Result<Console_cmd> decode_console(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Console_cmd c;
  switch (n) {
    case 0: c = Console_add{TRY(der_int::decode(alt))}; break;
    case 2: c = Console_subscribe{TRY(decode_since_count(alt))}; break;
    case 3: c = TRY(after_null<Console_list_inactive>(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return c;
}

void encode_stats(der::Writer& w, const Stats_cmd& c) {
  std::visit(Overloaded{
                 [&](const Stats_add& a) {
                   w.explicit_tag(0, [&] {
                     w.sequence([&] {
                       w.utf8(a.vmm_device);
                       der_int::encode(w, a.pid);
                       w.sequence([&] {
                         for (const auto& [bridge, tap] : a.taps)
                           w.sequence([&] {
                             w.utf8(bridge);
                             w.utf8(tap);
                           });
                       });
                     });
                   });
                 },
                 [&](const Stats_remove&) { null_alternative(w, 1); },
                 [&](const Stats_subscribe&) { null_alternative(w, 2); },
                 [&](const Stats_initial&) { null_alternative(w, 3); },
             },
             c);
}

Result<Stats_add> decode_stats_add(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Stats_add a;
  a.vmm_device = TRY(s.utf8());
  a.pid = TRY(der_int::decode(s));
  der::Reader taps = TRY(s.sequence());
  while (!taps.at_end()) {
    der::Reader pair = TRY(taps.sequence());
    std::string bridge = TRY(pair.utf8());
    std::string tap = TRY(pair.utf8());
    TRY(pair.end());
    a.taps.emplace_back(std::move(bridge), std::move(tap));
  }
  TRY(s.end());
  return a;
}

Result<Stats_cmd> decode_stats(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Stats_cmd c;
  switch (n) {
    case 0: c = TRY(decode_stats_add(alt)); break;
    case 1: c = TRY(after_null<Stats_remove>(alt)); break;
    case 2: c = TRY(after_null<Stats_subscribe>(alt)); break;
    case 3: c = TRY(after_null<Stats_initial>(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return c;
}

void encode_unikernel(der::Writer& w, const Unikernel_cmd& c) {
  std::visit(Overloaded{
                 [&](const Unikernel_info&) { null_alternative(w, kInfo); },
                 [&](const Unikernel_create& u) { w.explicit_tag(kCreate, [&] { der_config::encode(w, u.config); }); },
                 [&](const Unikernel_force_create& u) {
                   w.explicit_tag(kForceCreate, [&] { der_config::encode(w, u.config); });
                 },
                 [&](const Unikernel_destroy&) { null_alternative(w, kDestroy); },
                 [&](const Unikernel_get& g) { w.explicit_tag(kGet, [&] { der_int::encode(w, g.compression_level); }); },
                 [&](const Unikernel_restart& u) {
                   w.explicit_tag(kRestart, [&] {
                     if (u.arguments)
                       w.explicit_tag(kArguments, [&] { der_arguments::encode(w, *u.arguments); });
                     else
                       null_alternative(w, kNoArguments);
                   });
                 },
                 [&](const Old_unikernel_info4&) { null_alternative(w, kOldInfo4); },
                 [&](const Old_unikernel_info5&) { null_alternative(w, kOldInfo5); },
             },
             c);
}

Result<Unikernel_restart> decode_restart(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Unikernel_restart u;
  switch (n) {
    case kNoArguments: TRY(alt.null()); break;
    case kArgumentsV0: u.arguments = TRY(der_arguments_v0::decode(alt)); break;
    case kArgumentsV1: u.arguments = TRY(der_arguments_v1::decode(alt)); break;
    case kArguments: u.arguments = TRY(der_arguments::decode(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return u;
}

Result<Unikernel_cmd> decode_unikernel(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Unikernel_cmd c;
  switch (n) {
    case kDestroy: c = TRY(after_null<Unikernel_destroy>(alt)); break;
    case kCreateV3: c = Unikernel_create{TRY(der_config_v3::decode(alt))}; break;
    case kForceCreateV3: c = Unikernel_force_create{TRY(der_config_v3::decode(alt))}; break;
    case kGet: c = Unikernel_get{TRY(der_int::decode(alt))}; break;
    case kRestart: c = TRY(decode_restart(alt)); break;
    case kOldInfo4: c = TRY(after_null<Old_unikernel_info4>(alt)); break;
    case kCreateV4: c = Unikernel_create{TRY(der_config_v4::decode(alt))}; break;
    case kForceCreateV4: c = Unikernel_force_create{TRY(der_config_v4::decode(alt))}; break;
    case kOldInfo5: c = TRY(after_null<Old_unikernel_info5>(alt)); break;
    case kInfo: c = TRY(after_null<Unikernel_info>(alt)); break;
    case kCreate: c = Unikernel_create{TRY(der_config::decode(alt))}; break;
    case kForceCreate: c = Unikernel_force_create{TRY(der_config::decode(alt))}; break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return c;
}

void encode_policy_cmd(der::Writer& w, const Policy_cmd& c) {
  std::visit(Overloaded{
                 [&](const Policy_info&) { null_alternative(w, 0); },
                 [&](const Policy_add& a) { w.explicit_tag(1, [&] { der_policy::encode(w, a.policy); }); },
                 [&](const Policy_remove&) { null_alternative(w, 2); },
             },
             c);
}

Result<Policy_cmd> decode_policy_cmd(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Policy_cmd c;
  switch (n) {
    case 0: c = TRY(after_null<Policy_info>(alt)); break;
    case 1: c = Policy_add{TRY(der_policy::decode(alt))}; break;
    case 2: c = TRY(after_null<Policy_remove>(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return c;
}

void encode_block(der::Writer& w, const Block_cmd& c) {
  std::visit(Overloaded{
                 [&](const Block_info&) { null_alternative(w, 0); },
                 [&](const Block_add& a) { w.explicit_tag(1, [&] { der_int::encode(w, a.size); }); },
                 [&](const Block_remove&) { null_alternative(w, 2); },
                 [&](const Old_block_add& a) {
                   w.explicit_tag(3, [&] {
                     w.sequence([&] {
                       der_int::encode(w, a.size);
                       w.boolean(a.compressed);
                       if (a.data) w.octet_string(*a.data);
                     });
                   });
                 },
                 [&](const Old_block_set& s) {
                   w.explicit_tag(4, [&] {
                     w.sequence([&] {
                       w.boolean(s.compressed);
                       w.octet_string(s.data);
                     });
                   });
                 },
                 [&](const Old_block_dump& d) { w.explicit_tag(5, [&] { der_int::encode(w, d.compression_level); }); },
                 [&](const Block_dump& d) { w.explicit_tag(6, [&] { der_int::encode(w, d.compression_level); }); },
                 [&](const Block_set& s) { w.explicit_tag(7, [&] { w.boolean(s.compressed); }); },
             },
             c);
}

Result<Old_block_add> decode_old_block_add(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Old_block_add a;
  a.size = TRY(der_int::decode(s));
  a.compressed = TRY(s.boolean());
  if (s.next_is(der::kOctetString)) a.data = TRY(s.octet_string());
  TRY(s.end());
  return a;
}

Result<Old_block_set> decode_old_block_set(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Old_block_set b;
  b.compressed = TRY(s.boolean());
  b.data = TRY(s.octet_string());
  TRY(s.end());
  return b;
}

Result<Block_cmd> decode_block(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Block_cmd c;
  switch (n) {
    case 0: c = TRY(after_null<Block_info>(alt)); break;
    case 1: c = Block_add{TRY(der_int::decode(alt))}; break;
    case 2: c = TRY(after_null<Block_remove>(alt)); break;
    case 3: c = TRY(decode_old_block_add(alt)); break;
    case 4: c = TRY(decode_old_block_set(alt)); break;
    case 5: c = Old_block_dump{TRY(der_int::decode(alt))}; break;
    case 6: c = Block_dump{TRY(der_int::decode(alt))}; break;
    case 7: c = Block_set{TRY(alt.boolean())}; break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return c;
}

}  // namespace

void der_command::encode(der::Writer& w, const Command& c) {
  std::visit(Overloaded{
                 [&](const Console_cmd& g) { w.explicit_tag(kConsole, [&] { encode_console(w, g); }); },
                 [&](const Stats_cmd& g) { w.explicit_tag(kStats, [&] { encode_stats(w, g); }); },
                 [&](const Unikernel_cmd& g) { w.explicit_tag(kUnikernel, [&] { encode_unikernel(w, g); }); },
                 [&](const Policy_cmd& g) { w.explicit_tag(kPolicy, [&] { encode_policy_cmd(w, g); }); },
                 [&](const Block_cmd& g) { w.explicit_tag(kBlock, [&] { encode_block(w, g); }); },
             },
             c);
}

Result<Command> der_command::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Command c;
  switch (n) {
    case kConsole: c = TRY(decode_console(alt)); break;
    case kStats: c = TRY(decode_stats(alt)); break;
    case kLog: return error("support for log dropped");
    case kUnikernel: c = TRY(decode_unikernel(alt)); break;
    case kPolicy: c = TRY(decode_policy_cmd(alt)); break;
    case kBlock: c = TRY(decode_block(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return c;
}

// The elements stand in an order of their own (cpuids first), not the
// order of the Policy fields.
void der_policy::encode(der::Writer& w, const vmm_core::Policy& p) {
  w.sequence([&] {
    w.sequence([&] {
      for (std::int64_t id : p.cpuids) der_int::encode(w, id);
    });
    der_int::encode(w, p.unikernels);
    der_int::encode(w, p.memory);
    if (p.block) der_int::encode(w, *p.block);
    w.sequence([&] {
      for (const std::string& bridge : p.bridges) w.utf8(bridge);
    });
  });
}

Result<vmm_core::Policy> der_policy::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_core::Policy p;
  der::Reader ids = TRY(s.sequence());
  while (!ids.at_end()) p.cpuids.insert(TRY(der_int::decode(ids)));
  p.unikernels = TRY(der_int::decode(s));
  p.memory = TRY(der_int::decode(s));
  if (s.next_is(der::kInteger)) p.block = TRY(der_int::decode(s));
  der::Reader bridges = TRY(s.sequence());
  while (!bridges.at_end()) p.bridges.insert(TRY(bridges.utf8()));
  TRY(s.end());
  return p;
}

}  // namespace vmm_asn
