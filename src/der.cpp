/*
 * Encodes values as DER, the binary ASN.1 form with minimal tags and lengths, and decodes them
 * strictly. A Writer counts or writes depending on its mode, through the same header and primitive
 * code, so counted and written sizes agree when both runs make the same calls. Long octet strings
 * can stay outside the output as borrowed views with an offset, which Pieces weaves back in. A
 * Reader cuts elements off the front of a view, checking tag, then length; nested values get a
 * Reader over their content.
 */
#include "der.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace der {

namespace {

// An INTEGER longer than this is shown only by its first octets in the overflow text.
constexpr std::size_t kMaxShownIntegerOctets = 16;

// Identifier (a 32-bit number takes five base-128 octets) and length octets.
constexpr std::size_t kMaxHeaderSize = 1 + 5 + 1 + sizeof(std::size_t);

// Identifier and length octets; gives their count.
std::size_t encode_header(Tag tag, std::size_t length, std::array<char, kMaxHeaderSize>& out) {
  std::size_t n = 0;
  // The class value already sits in the top two bits, 0x20 marks constructed, and the low five
  // bits are left for the number or the 0x1F escape.
  const auto first = static_cast<std::uint8_t>(static_cast<std::uint8_t>(tag.cls) | (tag.constructed ? 0x20 : 0));
  if (tag.number < 31) {
    out[n++] = static_cast<char>(first | tag.number);
  } else {
    out[n++] = static_cast<char>(first | 0x1F);
    // Groups of 7 bits, highest first, with leading zero groups skipped. For 200 the shift drops
    // to 7, giving 0x81 (200 >> 7 is 1, plus the continuation bit) and then 0x48.
    int shift = 28;
    while (shift > 0 && (tag.number >> shift) == 0) shift -= 7;
    for (; shift > 0; shift -= 7) out[n++] = static_cast<char>(0x80 | ((tag.number >> shift) & 0x7F));
    out[n++] = static_cast<char>(tag.number & 0x7F);
  }
  if (length < 0x80) {
    out[n++] = static_cast<char>(length);
    return n;
  }
  // Length 300 has 9 significant bits, so (9 + 7) / 8 = 2 octets follow and the header ends in
  // 0x82 0x01 0x2C.
  const auto octets = static_cast<std::size_t>(std::bit_width(length) + 7) / 8;  // 1 to 8
  out[n++] = static_cast<char>(0x80 | octets);
  for (std::size_t i = octets; i-- > 0;) out[n++] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return n;
}

// char may be signed; the cast keeps octets from 0x80 up from turning negative in comparisons and
// shifts.
std::uint8_t octet(std::string_view in, std::size_t pos) { return static_cast<std::uint8_t>(in[pos]); }

// Reads identifier octets at pos (which is inside in) and advances pos.
[[nodiscard]] Result<Tag> parse_tag(std::string_view in, std::size_t& pos) {
  const std::uint8_t first = octet(in, pos++);
  Tag tag{static_cast<Class>(first & 0xC0), (first & 0x20) != 0, first & 0x1Fu};
  // 0x1F in the low bits is the escape for numbers from 31 up, which follow in base-128 octets.
  if (tag.number != 0x1F) return tag;
  tag.number = 0;
  for (int count = 0;; ++count) {
    if (pos >= in.size()) return error("truncated tag");
    const std::uint8_t b = octet(in, pos++);
    // A first octet of 0x80 is a leading zero group, which adds nothing to the number.
    if (count == 0 && b == 0x80) return error("non-minimal tag");
    // Checked before the shift, while the top 7 bits can still be seen; afterwards they would be
    // lost silently.
    if (tag.number > (std::numeric_limits<std::uint32_t>::max() >> 7)) return error("tag number too large");
    tag.number = (tag.number << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) break;
  }
  // Numbers below 31 fit in the identifier octet, so the long form is refused for them.
  if (tag.number < 31) return error("non-minimal tag");
  return tag;
}

// Reads length octets at pos and advances pos; the length must fit in what follows.
[[nodiscard]] Result<std::size_t> parse_length(std::string_view in, std::size_t& pos) {
  if (pos >= in.size()) return error("truncated length");
  const std::uint8_t first = octet(in, pos++);
  if (first < 0x80) {
    // `pos` never exceeds the size here, so the subtraction cannot wrap.
    if (first > in.size() - pos) return error("length beyond end of data");
    return first;
  }
  if (first == 0x80) return error("indefinite length");
  const std::size_t octets = first & 0x7F;
  if (octets > in.size() - pos) return error("truncated length");
  // There is at least one octet to look at: 0x80 was refused above and the count was checked
  // against the input. With a zero lead excluded, more octets than size_t holds really do mean a
  // larger value.
  if (octet(in, pos) == 0) return error("non-minimal length");
  // Any more octets give a value beyond every input we can hold.
  if (octets > sizeof(std::size_t)) return error("length beyond end of data");
  std::size_t length = 0;
  for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | octet(in, pos++);
  // A length below 128 has to use the one-octet form, so 0x81 0x05 is refused.
  if (length < 0x80) return error("non-minimal length");
  if (length > in.size() - pos) return error("length beyond end of data");
  return length;
}

std::string hex(std::string_view bytes) {
  const std::size_t shown = std::min(bytes.size(), kMaxShownIntegerOctets);
  std::string out = "0x";
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("{:02X}", octet(bytes, i));
  if (shown < bytes.size()) out += fmt::format("... ({} octets)", bytes.size());
  return out;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No overflow check: the callers pass at most four characters, already known to be digits.
int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

[[nodiscard]] Result<Timestamp> parse_generalized_time(std::string_view s) {
  using namespace std::chrono;
  const auto bad_format = [] { return error("GeneralizedTime: bad format"); };
  // 15 is the shortest form: 14 digits for date and time, then "Z".
  if (s.size() < 15 || s.back() != 'Z' || !all_digits(s.substr(0, 14))) return bad_format();
  // "20240102030405.5Z" has 17 characters, so the fraction is the 2 from index 14: ".5".
  const std::string_view fraction = s.substr(14, s.size() - 15);
  // The size test catches a lone ".", since all_digits accepts empty text.
  if (!fraction.empty() && (fraction.size() < 2 || fraction[0] != '.' || !all_digits(fraction.substr(1))))
    return bad_format();
  const year_month_day date{year{number(s.substr(0, 4))}, month{static_cast<unsigned>(number(s.substr(4, 2)))},
                            day{static_cast<unsigned>(number(s.substr(6, 2)))}};
  const int hour = number(s.substr(8, 2)), minute = number(s.substr(10, 2)), second = number(s.substr(12, 2));
  // ok() refuses dates such as 30 February. Second 60 is refused too, so leap seconds cannot be
  // read.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return error("GeneralizedTime: invalid date or time");
  // Digits below the millisecond are dropped, as the writer never produces them.
  std::int64_t millis = 0;
  // Index 0 is the dot; missing digits count as 0. ".5" runs through 5, 50 and 500 milliseconds,
  // while ".1239" gives 123.
  for (std::size_t i = 1; i <= 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return Timestamp{sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis}};
}

}  // namespace

std::string describe(Tag tag) {
  switch (tag.cls) {
    case Class::Universal:
      switch (tag.number) {
        case 1: return "BOOLEAN";
        case 2: return "INTEGER";
        case 4: return "OCTET STRING";
        case 5: return "NULL";
        case 12: return "UTF8String";
        case 16: return "SEQUENCE";
        case 17: return "SET";
        case 24: return "GeneralizedTime";
        default: return fmt::format("UNIVERSAL {}", tag.number);
      }
    case Class::Context: return fmt::format("[{}]", tag.number);
    case Class::Application: return fmt::format("[APPLICATION {}]", tag.number);
    case Class::Private: return fmt::format("[PRIVATE {}]", tag.number);
  }
  return "?";
}

// Returns the bare error, so that a decoder can return it whatever its own Result type holds.
std::unexpected<std::string> unknown_alternative(std::uint32_t n) {
  return error("CHOICE: unexpected " + describe(context(n)));
}

// Writer

void Writer::header(Tag tag, std::size_t length) {
  std::array<char, kMaxHeaderSize> bytes;
  // The header is encoded in both modes, because its size depends on the tag and the length.
  const std::size_t n = encode_header(tag, length, bytes);
  if (mode_ == Mode::Measure)
    measured_ += n;
  else
    out_.append(bytes.data(), n);
}

void Writer::primitive(Tag tag, std::string_view content) {
  header(tag, content.size());
  if (mode_ == Mode::Measure)
    measured_ += content.size();
  else
    out_.append(content);
}

// The explicit length of 1 matters for false: as a plain C string "\0" would be empty. DER allows
// only 0xFF for true.
void Writer::boolean(bool value) { primitive(kBoolean, value ? std::string_view("\xFF", 1) : std::string_view("\0", 1)); }

void Writer::integer(std::int64_t value) {
  std::array<char, 8> bytes;
  // Big-endian two's complement; going through unsigned keeps the shift free of sign extension.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (56 - 8 * i)) & 0xFF);
  std::size_t skip = 0;
  // A leading octet is redundant when it only repeats the sign bit of the next one.
  while (skip < 7) {
    const auto lead = static_cast<std::uint8_t>(bytes[skip]);
    const bool next_negative = (static_cast<std::uint8_t>(bytes[skip + 1]) & 0x80) != 0;
    if (!((lead == 0x00 && !next_negative) || (lead == 0xFF && next_negative))) break;
    ++skip;
  }
  // Stopping at 7 leaves at least one octet, so 0 is written as 00. For 128 the loop stops at 6
  // and writes 00 80, as 80 alone would mean -128.
  primitive(kInteger, std::string_view(bytes.data() + skip, 8 - skip));
}

void Writer::octet_string(std::string_view bytes) {
  // While sorting, the content has to be in the output itself, because sort_elements parses and
  // moves it there.
  if (bytes.size() < borrow_from_ || sorting_ > 0) {
    primitive(kOctetString, bytes);
    return;
  }
  header(kOctetString, bytes.size());
  if (mode_ == Mode::Measure) {
    measured_ += bytes.size();
    // Counted separately as well, since these octets belong to the encoded length but will not be
    // in `out_`.
    measured_borrowed_ += bytes.size();
    return;
  }
  // The header is already in `out_`, so its size is the place where the value belongs. Only a view
  // is stored: the caller's bytes must live until the result has been used.
  borrowed_.emplace_back(out_.size(), bytes);
  borrowed_bytes_ += bytes.size();
}

void Writer::null() { primitive(kNull, {}); }

void Writer::utf8(std::string_view text) { primitive(kUtf8String, text); }

void Writer::generalized_time(Timestamp time) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: 1 ms before the epoch becomes
  // 23:59:59 of the previous day plus 999 ms, not a negative remainder.
  const auto second = floor<seconds>(time);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  const auto millis = duration_cast<milliseconds>(time - second).count();
  std::array<char, 32> text;
  char* end = fmt::format_to(text.data(), "{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (millis != 0) end = fmt::format_to(end, ".{:03}", millis);
  *end++ = 'Z';
  primitive(kGeneralizedTime, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

// Puts the elements written from `start` to the end of the output in ascending order of their
// encodings, as DER demands for SET OF. The views compare as unsigned octets.
void Writer::sort_elements(std::size_t start) {
  const std::string_view region = std::string_view(out_).substr(start);
  std::vector<std::string_view> elements;
  for (std::size_t pos = 0; pos < region.size();) {
    // Our own output: well-formed by construction.
    std::size_t end = pos;
    (void)parse_tag(region, end);
    // parse_tag and parse_length have moved `end` to the content, so end + length - pos covers
    // header and content together.
    const std::size_t length = parse_length(region, end).value();
    elements.push_back(region.substr(pos, end + length - pos));
    pos = end + length;
  }
  // Elements already in order need no copy; this covers none and one as well.
  if (std::is_sorted(elements.begin(), elements.end())) return;
  std::sort(elements.begin(), elements.end());
  // Built apart because the views point into `out_` and would be overwritten. The size does not
  // change, so the enclosing lengths remain right.
  std::string sorted;
  sorted.reserve(region.size());
  for (std::string_view e : elements) sorted.append(e);
  out_.replace(start, sorted.size(), sorted);
}

// Enclosing lengths come from the measuring run, so a differing second run would not match them.
// That is an error in the program, not in data, hence an exception and not a Result.
void Writer::nondeterministic() {
  throw std::logic_error("der::Writer: an encoding function wrote differently on its two runs");
}

std::string Writer::finish() {
  // With borrowed values `out_` has gaps, so the pieces must be joined to get the complete
  // encoding.
  if (!borrowed_.empty()) return finish_pieces().joined();
  std::string out = std::move(out_);
  // A moved-from string has unspecified content; clearing makes it empty for certain.
  out_.clear();
  lengths_.clear();
  return out;
}

Pieces Writer::finish_pieces() {
  Pieces pieces{std::move(out_), std::move(borrowed_)};
  out_.clear();
  borrowed_.clear();
  borrowed_bytes_ = 0;
  lengths_.clear();
  return pieces;
}

// Cuts `own` at each offset and puts the borrowed value there: "ABCD" with "xy" at 2 gives "AB",
// "xy", "CD". Offsets must not decrease, which holds as the Writer records them while its output
// grows. The views are valid only as long as this object and the borrowed bytes.
std::vector<std::string_view> Pieces::parts() const {
  std::vector<std::string_view> parts;
  // n borrowed values leave n + 1 stretches of `own` around them, the last of which may be empty.
  parts.reserve(2 * borrowed.size() + 1);
  std::size_t at = 0;
  for (const auto& [offset, value] : borrowed) {
    parts.push_back(std::string_view(own).substr(at, offset - at));
    parts.push_back(value);
    at = offset;
  }
  parts.push_back(std::string_view(own).substr(at));
  return parts;
}

std::size_t Pieces::size() const {
  std::size_t size = own.size();
  for (const auto& piece : borrowed) size += piece.second.size();
  return size;
}

std::string Pieces::joined() const {
  std::string bytes;
  bytes.reserve(size());
  for (const std::string_view part : parts()) bytes.append(part);
  return bytes;
}

// Reader

Result<void> Reader::end() const {
  // Success means that everything was consumed. Otherwise the message names the container, if
  // there is one, and the first element left over.
  if (at_end()) return {};
  if (!container_) return error("trailing bytes");
  const Result<Tag> next = peek_tag();
  return error(describe(*container_) + ": unexpected " + (next ? describe(*next) : "data"));
}

Result<Tag> Reader::peek_tag() const {
  if (at_end()) return error("unexpected end of data");
  // A local position, so peeking leaves `rest_` as it was.
  std::size_t pos = 0;
  return parse_tag(rest_, pos);
}

bool Reader::next_is(Tag tag) const {
  // A missing or malformed tag simply counts as no match; its error appears when the element is
  // read or end() is called.
  const Result<Tag> next = peek_tag();
  return next && *next == tag;
}

// `rest_` moves only after every check has passed, so a failed call leaves the Reader at the same
// element.
Result<std::string_view> Reader::element(Tag expected) {
  if (at_end()) return error("expected " + describe(expected) + ", got end of data");
  std::size_t pos = 0;
  const Result<Tag> tag = parse_tag(rest_, pos);
  if (!tag) return error(describe(expected) + ": " + tag.error());
  // The form is compared separately below, so that the right tag in the wrong form gets its own
  // message.
  if (tag->cls != expected.cls || tag->number != expected.number)
    return error("expected " + describe(expected) + ", got " + describe(*tag));
  if (tag->constructed != expected.constructed)
    return error(describe(expected) + (expected.constructed ? ": must be constructed" : ": must be primitive"));
  const Result<std::size_t> length = parse_length(rest_, pos);
  if (!length) return error(describe(expected) + ": " + length.error());
  const std::string_view content = rest_.substr(pos, *length);
  rest_.remove_prefix(pos + *length);
  return content;
}

Result<bool> Reader::boolean() {
  const std::string_view c = TRY(element(kBoolean));
  if (c.size() != 1) return error("BOOLEAN: length must be 1");
  if (octet(c, 0) == 0x00) return false;
  if (octet(c, 0) == 0xFF) return true;
  return error("BOOLEAN: must be 0x00 or 0xFF");
}

Result<std::int64_t> Reader::integer() {
  const std::string_view c = TRY(element(kInteger));
  if (c.empty()) return error("INTEGER: empty");
  // The first octet is redundant if it only repeats the sign bit: 00 7F is refused, 00 80 is the
  // proper form of 128.
  if (c.size() > 1 && ((octet(c, 0) == 0x00 && (octet(c, 1) & 0x80) == 0) ||
                       (octet(c, 0) == 0xFF && (octet(c, 1) & 0x80) != 0)))
    return error("INTEGER: non-minimal encoding");
  // Coming after the minimality check, more than 8 octets means a value that really does not fit.
  if (c.size() > 8) return error("INTEGER: int overflow: " + hex(c));
  // Starting with all ones for a negative number extends the sign: the single octet 80 gives -128.
  std::uint64_t value = (octet(c, 0) & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < c.size(); ++i) value = (value << 8) | octet(c, i);
  return static_cast<std::int64_t>(value);
}

Result<std::string> Reader::octet_string() { return std::string(TRY(element(kOctetString))); }

// No copy is made: the view points into the input and must not outlive it.
Result<std::string_view> Reader::octet_string_view() { return element(kOctetString); }

Result<void> Reader::null() {
  if (!TRY(element(kNull)).empty()) return error("NULL: contents must be empty");
  return {};
}

Result<std::string> Reader::utf8() { return std::string(TRY(element(kUtf8String))); }

Result<Timestamp> Reader::generalized_time() { return parse_generalized_time(TRY(element(kGeneralizedTime))); }

// This Reader has already moved past the element, so data left unread inside is noticed only by
// calling end() on the returned one. The tag goes along for that message.
Result<Reader> Reader::constructed(Tag tag) { return Reader(TRY(element(tag)), tag, owner_); }

Result<Reader> Reader::sequence() { return constructed(kSequence); }

Result<Reader> Reader::set_of() { return constructed(kSet); }

Result<Reader> Reader::explicit_tag(std::uint32_t n) { return constructed(context(n)); }

// The same bytes are read as for explicit_tag, but here the context tag replaces the SEQUENCE tag,
// so the content is the fields themselves and not a complete inner element.
Result<Reader> Reader::implicit_sequence(std::uint32_t n) { return constructed(context(n)); }

Result<Reader::Alternative> Reader::any_explicit() {
  if (at_end()) return error("expected CHOICE, got end of data");
  // Peeking leaves the tag in place for explicit_tag, which reads it again and refuses a primitive
  // one.
  const Result<Tag> peeked = peek_tag();
  if (!peeked) return error("CHOICE: " + peeked.error());
  const Tag tag = *peeked;
  if (tag.cls != Class::Context) return error("CHOICE: unexpected " + describe(tag));
  return Alternative{tag.number, TRY(explicit_tag(tag.number))};
}

}  // namespace der
