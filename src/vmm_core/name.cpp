/*
 * Parses, prints and rearranges the colon-separated texts that place things in the tree, and
 * derives file locations and MAC addresses from them. Parsing is layered: a name goes through a
 * path, and a path through labels, with failures handed back as a Result. The printed text of a
 * name also feeds image_file, fifo_file and mac, so changing that text moves files and alters
 * addresses.
 */
#include "vmm_core/name.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "vmm_core/paths.hpp"

namespace vmm_core {
namespace {

constexpr std::string_view label_error = "invalid label (only [a-zA-Z0-9-.] allowed, 1 to 63 chars)";

bool label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool Label::valid(std::string_view text) {
  if (text.empty() || text.size() >= 64 || text.front() == '-') return false;
  for (char c : text)
    if (!label_byte(c)) return false;
  return true;
}

Result<Label> Label::of_string(std::string_view text) {
  if (!valid(text)) return error(std::string(label_error));
  return Label(ascii_lower(text));
}

// Splits at each colon, then drops one empty leading piece. The empty text gives a single empty
// piece, which is dropped, leaving the root; "a:", ":" and "a::b" still hold an empty piece after
// that and fail as invalid labels.
Result<Path> Path::of_string(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The leading colon is optional: ":a" and "a" are the same path.
  if (pieces.front().empty()) pieces.erase(pieces.begin());
  std::vector<Label> labels;
  labels.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    auto label = Label::of_string(piece);
    if (!label) return error("invalid path: " + label.error());
    labels.push_back(std::move(*label));
  }
  return Path(std::move(labels));
}

Path Path::of_label(Label label) { return Path({std::move(label)}); }

std::string Path::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ':';
    out += labels_[i].to_string();
  }
  return out;
}

// The root is its own parent, so a loop walking upwards has to stop on is_root.
Path Path::parent() const {
  if (labels_.empty()) return *this;
  return Path(std::vector<Label>(labels_.begin(), labels_.end() - 1));
}

Path Path::append(Label label) const {
  std::vector<Label> labels = labels_;
  labels.push_back(std::move(label));
  return Path(std::move(labels));
}

// A trailing colon decides the form: "a:b:" is the path a:b without a final label, "a:b" is label
// b under path a, and ":" alone is the root.
Result<Name> Name::of_string(std::string_view text) {
  if (text.empty()) return error("empty name");
  if (text.back() == ':') return make_of_path(TRY(Path::of_string(text.substr(0, text.size() - 1))));
  auto path = Path::of_string(text);
  if (!path) return error("invalid name");
  // A text not ending in ":" always yields at least one label.
  std::vector<Label> labels = path->to_labels();
  Label last = std::move(labels.back());
  labels.pop_back();
  return make(Path::of_labels(std::move(labels)), std::move(last));
}

Result<Name> Name::of_list(const std::vector<std::string>& texts) {
  if (texts.empty()) return error("empty name");
  std::vector<Label> labels;
  labels.reserve(texts.size());
  for (const std::string& text : texts) {
    auto label = Label::of_string(text);
    if (!label) return error("invalid name");
    labels.push_back(std::move(*label));
  }
  Label last = std::move(labels.back());
  labels.pop_back();
  return make(Path::of_labels(std::move(labels)), std::move(last));
}

// The colon after the path is written even when path or label is missing: ":" for the root, ":a"
// for label a at the root, "a:" for a bare path. of_string tells these forms apart by that colon.
std::string Name::to_string() const {
  std::string out = path_.to_string();
  out += ':';
  if (name_) out += name_->to_string();
  return out;
}

// The names "a:b" and "a:b:" yield the same sequence, so it does not show whether the last label
// was the final one.
std::vector<Label> Name::to_labels() const {
  std::vector<Label> labels = path_.to_labels();
  if (name_) labels.push_back(*name_);
  return labels;
}

// Only the path is compared, not the final label: dropping a from a:b:c gives b:c, while dropping
// a:b from a:b throws, since that name's path is just a.
Name Name::drop_prefix_exn(const Path& prefix) const {
  const std::vector<Label>& own = path_.to_labels();
  const std::vector<Label>& pre = prefix.to_labels();
  for (std::size_t i = 0; i < pre.size(); ++i) {
    if (i == own.size()) throw std::invalid_argument("p is shorter than p'");
    if (own[i] != pre[i]) throw std::invalid_argument("p' is not a prefix of p");
  }
  // The loop has shown that the prefix is no longer than the path, so this iterator stays in
  // range.
  std::vector<Label> rest(own.begin() + static_cast<std::ptrdiff_t>(pre.size()), own.end());
  return Name(Path::of_labels(std::move(rest)), name_);
}

std::string Name::image_file() const { return tmpdir() + "/" + to_string() + ".img"; }

std::string Name::fifo_file() const { return tmpdir() + "/fifo/" + to_string(); }

// Depends on nothing but the two texts, so an interface keeps its address across runs: "eth0" of
// a:b hashes "eth0a:b".
Macaddr Name::mac(std::string_view interface) const {
  const std::string data = std::string(interface) + to_string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &digest_length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest unavailable");
  return Macaddr({0x00, 0x80, 0x41, digest[0], digest[1], digest[2]});
}

}  // namespace vmm_core
