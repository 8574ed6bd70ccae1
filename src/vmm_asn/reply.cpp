// Success replies and data items (console lines, statistics records and
// block-data chunks).

#include "vmm_asn/grammar.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "overloaded.hpp"

namespace vmm_asn {

namespace {

using namespace vmm_commands;

// Every element of a SEQUENCE OF, read by `read_element`, in wire order.
template <typename F>
auto read_sequence_of(der::Reader& r, F read_element)
    -> Result<std::vector<typename decltype(read_element(r))::value_type>> {
  // The nested reader ends where the SEQUENCE ends, so an empty SEQUENCE gives an empty vector.
  // The first element that fails to read drops the whole list and returns that element's error.
  der::Reader list = TRY(r.sequence());
  std::vector<typename decltype(read_element(r))::value_type> out;
  while (!list.at_end()) out.push_back(TRY(read_element(list)));
  return out;
}

// SEQUENCE OF SEQUENCE { name, info } for the three listing replies.
template <typename Info>
void write_listings(der::Writer& w, const Listings& listings) {
  // Info supplies the grammar of the second element: der_info, der_info_v4 or der_info_v5. The old
  // two can throw while writing, so listings_encodable has to pass before this runs with them.
  w.sequence([&] {
    for (const auto& [name, listing] : listings)
      w.sequence([&] {
        der_name::encode(w, name);
        Info::encode(w, listing);
      });
  });
}

// Must be given the same Info that write_listings used. The bytes do not say which form they hold;
// only the alternative number around them does, 9, 11 or 13.
template <typename Info>
Result<Listings> read_listings(der::Reader& r) {
  return read_sequence_of(r, [](der::Reader& list) -> Result<std::pair<Name, vmm_core::Unikernel_listing>> {
    der::Reader s = TRY(list.sequence());
    Name name = TRY(der_name::decode(s));
    vmm_core::Unikernel_listing listing = TRY(Info::decode(s));
    // Checked for each entry, so an element left over after the listing is an error and is not
    // skipped.
    TRY(s.end());
    return std::pair(std::move(name), std::move(listing));
  });
}

// Encoders return void and cannot report a refusal, so the check runs over all listings
// beforehand. One bad entry refuses the whole reply: with CPU ids {0} in the first listing and {0,
// 1} in the second, the second one's error is returned.
template <typename Info>
Result<void> listings_encodable(const Listings& listings) {
  for (const auto& entry : listings) TRY(Info::encodable(entry.second));
  return {};
}

// SEQUENCE { compressed, bytes } of the image replies.
void write_flagged_bytes(der::Writer& w, bool compressed, std::string_view bytes) {
  // Used for alternatives 6 and 7, which look alike on the wire and differ only in their tag.
  w.sequence([&] {
    w.boolean(compressed);
    w.octet_string(bytes);
  });
}

// Used for alternative 7 only. The bytes come back as an owned string, while alternative 6 goes
// through der_image so that the image can stay in the input buffer.
Result<std::pair<bool, std::string>> read_flagged_bytes(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  const bool compressed = TRY(s.boolean());
  std::string bytes = TRY(s.octet_string());
  TRY(s.end());
  return std::pair(compressed, std::move(bytes));
}

// Reads one element of alternative 2, in the order der_success::encode writes it: name, then
// policy.
Result<std::pair<Name, vmm_core::Policy>> read_policy_entry(der::Reader& list) {
  der::Reader s = TRY(list.sequence());
  Name name = TRY(der_name::decode(s));
  vmm_core::Policy policy = TRY(der_policy::decode(s));
  TRY(s.end());
  return std::pair(std::move(name), std::move(policy));
}

// The size is a plain INTEGER read by der_int, not the eight-octet form that the statistics use
// for their counters.
Result<Block_device_entry> read_block_entry(der::Reader& list) {
  der::Reader s = TRY(list.sequence());
  Block_device_entry entry;
  entry.name = TRY(der_name::decode(s));
  entry.size = TRY(der_int::decode(s));
  entry.active = TRY(s.boolean());
  TRY(s.end());
  return entry;
}

// `n` is the number of the explicit tag and `alt` reads what is inside it. Each case has to agree
// with the tag der_success::encode writes for the same type. Numbers 3, 5 and 8 have no case and
// are refused as unknown. The caller checks that `alt` is used up.
Result<Success> read_success_alternative(std::uint32_t n, der::Reader& alt) {
  switch (n) {
    case 0: TRY(alt.null()); return Empty{};
    case 1: return String{TRY(alt.utf8())};
    case 2: return Policies{TRY(read_sequence_of(alt, read_policy_entry))};
    case 4: return Block_devices{TRY(read_sequence_of(alt, read_block_entry))};
    // Has the layout of read_flagged_bytes but is read in place, because der_image::decode can
    // refer to the reader's buffer where octet_string would give a separate string.
    case 6: {
      der::Reader s = TRY(alt.sequence());
      const bool compressed = TRY(s.boolean());
      vmm_core::Image image = TRY(der_image::decode(s));
      TRY(s.end());
      return Unikernel_image{compressed, std::move(image)};
    }
    case 7: {
      auto [compressed, data] = TRY(read_flagged_bytes(alt));
      return Old_block_device_image{compressed, std::move(data)};
    }
    // Cases 9, 11 and 13 all yield Listings; the wrapping type records which form was received, so
    // that encoding the value again picks the same form.
    case 9: return Old_unikernel_info4_reply{TRY(read_listings<der_info_v4>(alt))};
    case 10: return Block_device_image{TRY(alt.boolean())};
    case 11: return Old_unikernel_info5_reply{TRY(read_listings<der_info_v5>(alt))};
    case 12: return Consoles{TRY(read_sequence_of(alt, der_name::decode))};
    case 13: return Unikernel_info_reply{TRY(read_listings<der_info>(alt))};
    default: return der::unknown_alternative(n);
  }
}

// The elements of der_kinfo_mem, shared by its SEQUENCE form and by the
// [1] IMPLICIT form inside a statistics record.
void write_kinfo_mem_fields(der::Writer& w, const vmm_core::Kinfo_mem& m) {
  // The order here is the format. The first six values share one encoding and carry no labels, so
  // swapping two of them would still decode without an error and put the numbers in the wrong
  // fields. Any change must be mirrored in read_kinfo_mem_fields.
  der_int64::encode(w, m.vsize);  // labelled bsize on the wire
  der_int64::encode(w, m.rss);
  der_int64::encode(w, m.tsize);
  der_int64::encode(w, m.dsize);
  der_int64::encode(w, m.ssize);
  der_int64::encode(w, m.runtime);
  der_int::encode(w, m.cow);
  der_timeval::encode(w, m.start);
}

// Takes a reader already placed inside the SEQUENCE, whichever tag opened it, and checks the end
// itself. Callers therefore need no end check of their own.
Result<vmm_core::Kinfo_mem> read_kinfo_mem_fields(der::Reader& s) {
  vmm_core::Kinfo_mem m;
  m.vsize = TRY(der_int64::decode(s));
  m.rss = TRY(der_int64::decode(s));
  m.tsize = TRY(der_int64::decode(s));
  m.dsize = TRY(der_int64::decode(s));
  m.ssize = TRY(der_int64::decode(s));
  m.runtime = TRY(der_int64::decode(s));
  m.cow = TRY(der_int::decode(s));
  m.start = TRY(der_timeval::decode(s));
  TRY(s.end());
  return m;
}

// Two mandatory parts come first, then the optional [0] and [1]. The interface list is written
// even when it is empty, because read_stats expects it.
void write_stats(der::Writer& w, const vmm_core::Stats_record& stats) {
  w.sequence([&] {
    der_rusage::encode(w, stats.rusage);
    w.sequence([&] {
      for (const auto& i : stats.ifdata) der_ifdata::encode(w, i);
    });
    // A counter list that is present but empty is still written, as [0] around an empty SEQUENCE,
    // and so stays distinct from an absent one.
    if (stats.vmm)
      w.explicit_tag(0, [&] {
        w.sequence([&] {
          for (const auto& [key, value] : *stats.vmm)
            w.sequence([&] {
              w.utf8(key);
              der_int64::encode(w, value);
            });
        });
      });
    // Implicit tagging puts [1] in place of the SEQUENCE tag, so the fields sit directly under it.
    // That is why the field writer is called here and not der_kinfo_mem::encode, which would add a
    // second SEQUENCE.
    if (stats.kinfo_mem) w.implicit_sequence(1, [&] { write_kinfo_mem_fields(w, *stats.kinfo_mem); });
  });
}

// Reads one key and value pair of the [0] list; the value is in the eight-octet form.
Result<std::pair<std::string, std::int64_t>> read_vmm_counter(der::Reader& list) {
  der::Reader s = TRY(list.sequence());
  std::string key = TRY(s.utf8());
  const std::int64_t value = TRY(der_int64::decode(s));
  TRY(s.end());
  return std::pair(std::move(key), value);
}

// Optional parts are recognised by peeking at the next tag, and one that is missing leaves its
// field unset. The order is fixed: if [1] came before [0], the [0] would still be unread at the
// final end check and the record would be refused.
Result<vmm_core::Stats_record> read_stats(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_core::Stats_record stats;
  stats.rusage = TRY(der_rusage::decode(s));
  stats.ifdata = TRY(read_sequence_of(s, der_ifdata::decode));
  if (s.next_is(der::context(0))) {
    der::Reader tagged = TRY(s.explicit_tag(0));
    stats.vmm = TRY(read_sequence_of(tagged, read_vmm_counter));
    TRY(tagged.end());
  }
  if (s.next_is(der::context(1))) {
    // The reader for [1] already stands among the fields, and read_kinfo_mem_fields checks its
    // end. The explicit [0] above has a wrapper of its own and needs a separate check.
    der::Reader fields = TRY(s.implicit_sequence(1));
    stats.kinfo_mem = TRY(read_kinfo_mem_fields(fields));
  }
  TRY(s.end());
  return stats;
}

// The time comes before the line, as der_data::encode writes them; both are mandatory.
Result<Console_data> read_console_data(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  Console_data d;
  d.time = TRY(der_time::decode(s));
  d.line = TRY(s.utf8());
  TRY(s.end());
  return d;
}

// A second choice nested in alternative 4 of der_data. [0] carries a chunk; [1] carries NULL and
// leaves `chunk` unset. A zero-length octet string under [0] is still a chunk, so the two cases
// stay apart.
Result<Block_data> read_block_data(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Block_data d;
  switch (n) {
    case 0: d.chunk = TRY(alt.octet_string()); break;
    case 1: TRY(alt.null()); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return d;
}

}  // namespace

// der_success

Result<void> der_success::encodable(const Success& s) {
  // Only the two old listing forms are checked, since they have room for just one CPU id.
  if (const auto* old4 = std::get_if<Old_unikernel_info4_reply>(&s))
    return listings_encodable<der_info_v4>(old4->listings);
  if (const auto* old5 = std::get_if<Old_unikernel_info5_reply>(&s))
    return listings_encodable<der_info_v5>(old5->listings);
  return {};
}

// REQUIRES: encodable(s) succeeded; otherwise the old listing forms throw. The visitor names each
// reply type, so a type added to Success without a handler does not compile. The tag numbers must
// match read_success_alternative.
void der_success::encode(der::Writer& w, const Success& s) {
  std::visit(
      Overloaded{
          [&](const Empty&) { w.explicit_tag(0, [&] { w.null(); }); },
          [&](const String& r) { w.explicit_tag(1, [&] { w.utf8(r.text); }); },
          [&](const Policies& r) {
            w.explicit_tag(2, [&] {
              w.sequence([&] {
                for (const auto& [name, policy] : r.policies)
                  w.sequence([&] {
                    der_name::encode(w, name);
                    der_policy::encode(w, policy);
                  });
              });
            });
          },
          [&](const Block_devices& r) {
            w.explicit_tag(4, [&] {
              w.sequence([&] {
                for (const auto& d : r.devices)
                  w.sequence([&] {
                    der_name::encode(w, d.name);
                    der_int::encode(w, d.size);
                    w.boolean(d.active);
                  });
              });
            });
          },
          [&](const Unikernel_image& r) { w.explicit_tag(6, [&] { write_flagged_bytes(w, r.compressed, r.image); }); },
          [&](const Old_block_device_image& r) {
            w.explicit_tag(7, [&] { write_flagged_bytes(w, r.compressed, r.data); });
          },
          [&](const Old_unikernel_info4_reply& r) {
            w.explicit_tag(9, [&] { write_listings<der_info_v4>(w, r.listings); });
          },
          [&](const Block_device_image& r) { w.explicit_tag(10, [&] { w.boolean(r.compressed); }); },
          [&](const Old_unikernel_info5_reply& r) {
            w.explicit_tag(11, [&] { write_listings<der_info_v5>(w, r.listings); });
          },
          [&](const Consoles& r) {
            w.explicit_tag(12, [&] {
              w.sequence([&] {
                for (const auto& name : r.names) der_name::encode(w, name);
              });
            });
          },
          [&](const Unikernel_info_reply& r) {
            w.explicit_tag(13, [&] { write_listings<der_info>(w, r.listings); });
          },
      },
      s);
}

// The tag is opened first, its number selects the reader, and the end check then covers every
// alternative at once. Whatever follows the reply in `r` is left to the caller.
Result<Success> der_success::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Success s = TRY(read_success_alternative(n, alt));
  TRY(alt.end());
  return s;
}

// der_data

void der_data::encode(der::Writer& w, const Data& d) {
  // The lambdas given to the writer may run more than once, so they only read from `d` and change
  // nothing.
  std::visit(Overloaded{
                 [&](const Stats_data& s) { w.explicit_tag(1, [&] { write_stats(w, s.stats); }); },
                 [&](const Console_data& c) {
                   w.explicit_tag(3, [&] {
                     w.sequence([&] {
                       der_time::encode(w, c.time);
                       w.utf8(c.line);
                     });
                   });
                 },
                 [&](const Block_data& b) {
                   // Gives two explicit tags in a row: the outer [4] selects block data, the inner
                   // [0] or [1] says whether there is a chunk.
                   w.explicit_tag(4, [&] {
                     if (b.chunk)
                       w.explicit_tag(0, [&] { w.octet_string(*b.chunk); });
                     else
                       w.explicit_tag(1, [&] { w.null(); });
                   });
                 },
             },
             d);
}

// Alternatives 1, 3 and 4 fill `d` and share the end check below; the other numbers return an
// error at once.
Result<Data> der_data::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  Data d;
  switch (n) {
    case 1: d = Stats_data{TRY(read_stats(alt))}; break;
    // Number 2 has its own case so that a peer still sending it gets a specific message and not
    // the general unknown-alternative error.
    case 2: return error("support for log was dropped");
    case 3: d = TRY(read_console_data(alt)); break;
    case 4: d = TRY(read_block_data(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return d;
}

// der_rusage

void der_rusage::encode(der::Writer& w, const vmm_core::Rusage& u) {
  // Two time values followed by fourteen counters, each in the eight-octet form. Only the position
  // tells the counters apart.
  w.sequence([&] {
    der_timeval::encode(w, u.utime);
    der_timeval::encode(w, u.stime);
    for (std::int64_t v : {u.maxrss, u.ixrss, u.idrss, u.isrss, u.minflt, u.majflt, u.nswap, u.inblock,
                           u.outblock, u.msgsnd, u.msgrcv, u.nsignals, u.nvcsw, u.nivcsw})
      der_int64::encode(w, v);
  });
}

Result<vmm_core::Rusage> der_rusage::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_core::Rusage u;
  u.utime = TRY(der_timeval::decode(s));
  u.stime = TRY(der_timeval::decode(s));
  // Walks pointers to the fields so that one loop can fill them. The list must name the same
  // fields in the same order as the one in encode; a mismatch would go unnoticed, as all of them
  // have the same type and length.
  for (std::int64_t* field : {&u.maxrss, &u.ixrss, &u.idrss, &u.isrss, &u.minflt, &u.majflt, &u.nswap,
                              &u.inblock, &u.outblock, &u.msgsnd, &u.msgrcv, &u.nsignals, &u.nvcsw, &u.nivcsw})
    *field = TRY(der_int64::decode(s));
  TRY(s.end());
  return u;
}

// der_kinfo_mem

void der_kinfo_mem::encode(der::Writer& w, const vmm_core::Kinfo_mem& m) {
  // The standalone form with an ordinary SEQUENCE tag; write_stats puts the same fields under [1].
  w.sequence([&] { write_kinfo_mem_fields(w, m); });
}

Result<vmm_core::Kinfo_mem> der_kinfo_mem::decode(der::Reader& r) {
  // No end check is needed here, because read_kinfo_mem_fields finishes with one.
  der::Reader s = TRY(r.sequence());
  return read_kinfo_mem_fields(s);
}

// der_ifdata

void der_ifdata::encode(der::Writer& w, const vmm_core::Ifdata& i) {
  // The bridge name is followed by five INTEGERs and then twelve eight-octet values. A field moved
  // from one loop to the other changes its encoding, so decode has to move it as well.
  w.sequence([&] {
    w.utf8(i.bridge);
    for (std::int32_t v : {i.flags, i.send_length, i.max_send_length, i.send_drops, i.mtu}) der_int32::encode(w, v);
    for (std::int64_t v : {i.baudrate, i.input_packets, i.input_errors, i.output_packets, i.output_errors,
                           i.collisions, i.input_bytes, i.output_bytes, i.input_mcast, i.output_mcast,
                           i.input_dropped, i.output_dropped})
      der_int64::encode(w, v);
  });
}

Result<vmm_core::Ifdata> der_ifdata::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_core::Ifdata i;
  i.bridge = TRY(s.utf8());
  // der_int32::decode keeps only the low 32 bits, so an oversized number here gives a wrapped
  // value and no error.
  for (std::int32_t* field : {&i.flags, &i.send_length, &i.max_send_length, &i.send_drops, &i.mtu})
    *field = TRY(der_int32::decode(s));
  for (std::int64_t* field : {&i.baudrate, &i.input_packets, &i.input_errors, &i.output_packets, &i.output_errors,
                              &i.collisions, &i.input_bytes, &i.output_bytes, &i.input_mcast, &i.output_mcast,
                              &i.input_dropped, &i.output_dropped})
    *field = TRY(der_int64::decode(s));
  // A record with more values than the two loops read is refused here.
  TRY(s.end());
  return i;
}

}  // namespace vmm_asn
