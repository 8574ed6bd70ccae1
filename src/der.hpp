#pragma once
// A small DER (X.690 Distinguished Encoding Rules) layer. No I/O: a Writer
// builds one byte string, a Reader consumes a view of one and returns a
// Result for every read. Only the types the wire protocol uses are offered.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "timestamp.hpp"

namespace der {

enum class Class : std::uint8_t { Universal = 0x00, Application = 0x40, Context = 0x80, Private = 0xC0 };

// An identifier: class, primitive or constructed, number.
struct Tag {
  Class cls;
  bool constructed;
  std::uint32_t number;
  friend bool operator==(const Tag&, const Tag&) = default;
};

inline constexpr Tag kBoolean{Class::Universal, false, 1};
inline constexpr Tag kInteger{Class::Universal, false, 2};
inline constexpr Tag kOctetString{Class::Universal, false, 4};
inline constexpr Tag kNull{Class::Universal, false, 5};
inline constexpr Tag kUtf8String{Class::Universal, false, 12};
inline constexpr Tag kGeneralizedTime{Class::Universal, false, 24};
inline constexpr Tag kSequence{Class::Universal, true, 16};
inline constexpr Tag kSet{Class::Universal, true, 17};

// The tag of an EXPLICIT [n] wrapper, which is also that of an IMPLICIT [n] SEQUENCE.
constexpr Tag context(std::uint32_t n) { return Tag{Class::Context, true, n}; }

// "INTEGER", "SEQUENCE", "[3]", "UNIVERSAL 7", "[APPLICATION 2]": for error texts.
std::string describe(Tag tag);

// The error for a CHOICE alternative [n] that the grammar does not list: "CHOICE: unexpected [n]".
[[nodiscard]] std::unexpected<std::string> unknown_alternative(std::uint32_t n);

// An encoding whose large byte strings are referred to rather than copied:
// the writer's own bytes with, at given offsets, views of the caller's
// values, which must outlive it. An image of 1 GiB goes out without a copy.
struct Pieces {
  std::string own;
  // (offset in own, value), in ascending order of offset.
  std::vector<std::pair<std::size_t, std::string_view>> borrowed;

  // Every byte in order, as views of own and of the borrowed values.
  std::vector<std::string_view> parts() const;
  std::size_t size() const;
  // Every byte in one string: a copy.
  std::string joined() const;
};

// Builds one DER byte string. A constructed element's length is known only
// after its contents are written, so the outermost constructed call runs its
// function twice: once measuring every nested length, once writing straight
// into a buffer reserved to the final size. A value is thus copied exactly
// once whatever its nesting depth.
// REQUIRES: each function passed in makes the same calls every time it runs
// (it must not consume input or fail half-way; validate before writing).
class Writer {
 public:
  Writer() = default;
  // OCTET STRINGs of at least `borrow_from` bytes, outside a SET OF, are
  // referred to in finish_pieces() rather than copied.
  explicit Writer(std::size_t borrow_from) : borrow_from_(borrow_from) {}

  void boolean(bool value);                  // BOOLEAN (FF or 00)
  void integer(std::int64_t value);          // INTEGER, minimal two's complement
  void octet_string(std::string_view bytes); // OCTET STRING
  void null();                               // NULL
  void utf8(std::string_view text);          // UTF8String (bytes as given)
  void generalized_time(Timestamp time);     // YYYYMMDDHHMMSS[.mmm]Z, ".mmm" only when non-zero

  // SEQUENCE (and SEQUENCE OF): the elements fn writes, in order.
  template <typename F> void sequence(F&& fn) { constructed(kSequence, false, fn); }
  // SET OF: the elements fn writes, put in ascending order of their encodings.
  template <typename F> void set_of(F&& fn) { constructed(kSet, true, fn); }
  // EXPLICIT [n]: a context tag wrapped around the one element fn writes.
  template <typename F> void explicit_tag(std::uint32_t n, F&& fn) { constructed(context(n), false, fn); }
  // [n] IMPLICIT SEQUENCE: the elements fn writes, under tag [n] instead of SEQUENCE.
  template <typename F> void implicit_sequence(std::uint32_t n, F&& fn) { constructed(context(n), false, fn); }

  // The bytes written so far; the writer starts over empty.
  [[nodiscard]] std::string finish();
  // The same, with the borrowed values referred to.
  [[nodiscard]] Pieces finish_pieces();

 private:
  enum class Mode { Measure, Write };

  template <typename F> void constructed(Tag tag, bool sorted, F& fn);
  template <typename F> void nest(Tag tag, bool sorted, F& fn);
  void primitive(Tag tag, std::string_view content);
  void header(Tag tag, std::size_t length);
  void sort_elements(std::size_t start);
  // Bytes written so far, borrowed ones included.
  std::size_t written() const { return out_.size() + borrowed_bytes_; }
  [[noreturn]] static void nondeterministic();

  std::string out_;
  const std::size_t borrow_from_ = std::numeric_limits<std::size_t>::max();
  std::vector<std::pair<std::size_t, std::string_view>> borrowed_;
  std::size_t borrowed_bytes_ = 0;
  std::size_t measured_borrowed_ = 0;  // of measured_, what will be borrowed
  int sorting_ = 0;                    // SET OFs open: their elements are sorted as bytes, so nothing is borrowed
  Mode mode_ = Mode::Write;
  int depth_ = 0;
  std::size_t measured_ = 0;           // bytes counted so far in Measure mode
  std::vector<std::size_t> lengths_;   // content lengths of constructed elements, in order of their start
  std::size_t next_length_ = 0;        // next entry of lengths_ to use in Write mode
};

// Reads DER elements one after another from a view. Strict: definite and
// minimal lengths, minimal INTEGERs, BOOLEAN only 00 or FF, primitive and
// constructed forms as DER fixes them, no length past the end of the input.
// A Reader never allocates except to return a string's bytes (bounded by the
// input). The viewed bytes must outlive the Reader and its sub-readers.
class Reader {
 public:
  explicit Reader(std::string_view input) : rest_(input) {}
  // Over bytes that `owner` keeps alive: byte strings may then be kept as
  // views that share it (see owner()).
  Reader(std::string_view input, const std::shared_ptr<const void>& owner) : rest_(input), owner_(&owner) {}
  // A temporary string would die before the Reader is done with its bytes.
  explicit Reader(std::string&&) = delete;

  bool at_end() const { return rest_.empty(); }
  // Succeeds when nothing is left; else "trailing bytes" at the top level,
  // "SEQUENCE: unexpected INTEGER" and the like inside a constructed element.
  [[nodiscard]] Result<void> end() const;
  // The tag of the next element, without consuming it (for CHOICE).
  [[nodiscard]] Result<Tag> peek_tag() const;
  // Whether the next element has this tag; false at the end (for OPTIONAL).
  bool next_is(Tag tag) const;

  [[nodiscard]] Result<bool> boolean();
  // Contents of more than 8 bytes fail with "INTEGER: int overflow: 0x...".
  [[nodiscard]] Result<std::int64_t> integer();
  [[nodiscard]] Result<std::string> octet_string();
  // The contents as a view of the input.
  [[nodiscard]] Result<std::string_view> octet_string_view();
  [[nodiscard]] Result<void> null();
  [[nodiscard]] Result<std::string> utf8();
  // YYYYMMDDHHMMSS, optionally "." and fraction digits of any length (kept to
  // the millisecond), then "Z".
  [[nodiscard]] Result<Timestamp> generalized_time();

  // Sub-readers over a constructed element's contents; check end() on them.
  [[nodiscard]] Result<Reader> sequence();                           // SEQUENCE or SEQUENCE OF
  [[nodiscard]] Result<Reader> set_of();                             // SET OF, in any order
  [[nodiscard]] Result<Reader> explicit_tag(std::uint32_t n);        // EXPLICIT [n]: one element inside
  [[nodiscard]] Result<Reader> implicit_sequence(std::uint32_t n);   // [n] IMPLICIT SEQUENCE

  // What keeps the input alive, when the Reader was given it; else null.
  const std::shared_ptr<const void>* owner() const { return owner_; }

  struct Alternative;
  // The next EXPLICIT [n] wrapper whatever n: for a CHOICE whose alternatives are all tagged.
  [[nodiscard]] Result<Alternative> any_explicit();

 private:
  Reader(std::string_view input, Tag container, const std::shared_ptr<const void>* owner)
      : rest_(input), container_(container), owner_(owner) {}
  // Consumes the next element, which must have tag expected; gives its contents.
  [[nodiscard]] Result<std::string_view> element(Tag expected);
  [[nodiscard]] Result<Reader> constructed(Tag tag);

  std::string_view rest_;
  std::optional<Tag> container_;  // none at the top level
  const std::shared_ptr<const void>* owner_ = nullptr;
};

struct Reader::Alternative {
  std::uint32_t number;
  Reader content;
};

template <typename F>
void Writer::constructed(Tag tag, bool sorted, F& fn) {
  if (depth_ > 0) {
    nest(tag, sorted, fn);
    return;
  }
  mode_ = Mode::Measure;
  measured_ = 0;
  measured_borrowed_ = 0;
  lengths_.clear();
  nest(tag, sorted, fn);
  out_.reserve(out_.size() + measured_ - measured_borrowed_);
  mode_ = Mode::Write;
  next_length_ = 0;
  nest(tag, sorted, fn);
}

template <typename F>
void Writer::nest(Tag tag, bool sorted, F& fn) {
  if (mode_ == Mode::Measure) {
    const std::size_t index = lengths_.size();
    lengths_.push_back(0);
    const std::size_t before = measured_;
    ++depth_;
    sorting_ += sorted ? 1 : 0;
    fn();
    sorting_ -= sorted ? 1 : 0;
    --depth_;
    lengths_[index] = measured_ - before;
    header(tag, lengths_[index]);
    return;
  }
  if (next_length_ >= lengths_.size()) nondeterministic();
  const std::size_t length = lengths_[next_length_++];
  header(tag, length);
  const std::size_t start = out_.size();
  const std::size_t start_written = written();
  ++depth_;
  sorting_ += sorted ? 1 : 0;
  fn();
  sorting_ -= sorted ? 1 : 0;
  --depth_;
  if (written() - start_written != length) nondeterministic();
  if (sorted) sort_elements(start);
}

}  // namespace der
