#pragma once
// Labels, paths and names: where every unikernel, block device, policy and
// console sits in the one tree shared by all programs.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "macaddr.hpp"
#include "result.hpp"

namespace vmm_core {

// 1 to 63 bytes of [a-zA-Z0-9-.], not starting with "-", stored lower-cased.
class Label {
 public:
  [[nodiscard]] static Result<Label> of_string(std::string_view text);
  static bool valid(std::string_view text);
  // The text as given, neither checked nor lower-cased: a unikernel's block
  // device may be named by its host device text, such as a /dev/zvol path.
  static Label unchecked(std::string text) { return Label(std::move(text)); }

  const std::string& to_string() const { return text_; }

  // Byte order of the texts.
  friend bool operator==(const Label&, const Label&) = default;
  friend std::strong_ordering operator<=>(const Label&, const Label&) = default;

 private:
  explicit Label(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Labels outermost first; the empty list is the root.
class Path {
 public:
  Path() = default;

  [[nodiscard]] static Result<Path> of_string(std::string_view text);
  static Path of_label(Label label);
  static Path of_labels(std::vector<Label> labels) { return Path(std::move(labels)); }
  static Path root() { return Path(); }

  std::string to_string() const;
  const std::vector<Label>& to_labels() const { return labels_; }
  bool is_root() const { return labels_.empty(); }
  Path parent() const;
  Path append(Label label) const;

  // Label by label; a proper prefix orders first.
  friend bool operator==(const Path&, const Path&) = default;
  friend std::strong_ordering operator<=>(const Path&, const Path&) = default;

 private:
  explicit Path(std::vector<Label> labels) : labels_(std::move(labels)) {}
  std::vector<Label> labels_;
};

// A path plus an optional final label. Formatted (the printer used in every
// log line) as "[unikernel: <text>]".
class Name {
 public:
  Name() = default;

  [[nodiscard]] static Result<Name> of_string(std::string_view text);
  [[nodiscard]] static Result<Name> of_list(const std::vector<std::string>& texts);
  static Name make(Path path, Label label) { return Name(std::move(path), std::move(label)); }
  static Name make_of_path(Path path) { return Name(std::move(path), std::nullopt); }
  static Name root() { return Name(); }

  const Path& path() const { return path_; }
  const std::optional<Label>& name() const { return name_; }
  bool is_root() const { return path_.is_root() && !name_; }

  std::string to_string() const;
  // The key sequence: the path's labels, then the final label if any.
  std::vector<Label> to_labels() const;
  std::vector<Label> to_list() const { return to_labels(); }

  Name drop_path() const { return Name(Path::root(), name_); }
  Name drop_label() const { return make_of_path(path_); }
  // The name relative to `prefix`. Throws std::invalid_argument unless
  // `prefix` is a prefix of the name's path.
  Name drop_prefix_exn(const Path& prefix) const;

  // <tmpdir>/<text>.img
  std::string image_file() const;
  // <tmpdir>/fifo/<text>
  std::string fifo_file() const;
  // Device `device` of this unikernel: the same path, the device's label.
  Name block_name(const Label& device) const { return make(path_, device); }
  // The default MAC of interface `interface`: 00:80:41 and the first three
  // bytes of MD5(interface ++ text).
  Macaddr mac(std::string_view interface) const;

  friend bool operator==(const Name&, const Name&) = default;

 private:
  Name(Path path, std::optional<Label> name) : path_(std::move(path)), name_(std::move(name)) {}
  Path path_;
  std::optional<Label> name_;
};

}  // namespace vmm_core

template <>
struct fmt::formatter<vmm_core::Name> : fmt::formatter<std::string_view> {
  auto format(const vmm_core::Name& n, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "[unikernel: {}]", n.to_string());
  }
};
