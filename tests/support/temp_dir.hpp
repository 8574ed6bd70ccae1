#pragma once
// A fresh directory below $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.

#include <filesystem>
#include <string>

namespace test_support {

class Temp_dir {
 public:
  Temp_dir();
  ~Temp_dir();
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / name
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Makes a directory the working directory until destroyed, for code that
// writes files where it runs.
class Working_directory {
 public:
  explicit Working_directory(const std::filesystem::path& dir);
  ~Working_directory();
  Working_directory(const Working_directory&) = delete;
  Working_directory& operator=(const Working_directory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace test_support
