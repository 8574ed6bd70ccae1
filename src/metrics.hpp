#pragma once
// Metric sources: named series of data points with text tags and typed
// fields. Reporting is off until a program switches it on; the reporter that
// ships the points is installed by the program. Loop thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace metrics {

using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
  std::string key;
  Value value;
};

struct Tag {
  std::string key;
  std::string value;
};

class Source {
 public:
  Source(std::string name, std::string description, std::vector<std::string> tag_keys)
      : name_(std::move(name)), description_(std::move(description)), tag_keys_(std::move(tag_keys)) {}
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<std::string>& tag_keys() const { return tag_keys_; }

 private:
  std::string name_;
  std::string description_;
  std::vector<std::string> tag_keys_;
};

// Switches reporting on (or off) for every source of the process.
void set_enabled(bool on);
bool enabled();

using Reporter = std::function<void(const Source&, const std::vector<Tag>&, const std::vector<Field>&)>;
void set_reporter(Reporter reporter);

// Hands one data point to the reporter when reporting is on.
void report(const Source& source, const std::vector<Tag>& tags, const std::vector<Field>& fields);

}  // namespace metrics
