#pragma once
// A small tmpfs that a test can fill up, to see what a full disk does. It is
// mounted in a private mount namespace, which the process enters on first
// use, so the host never sees it and it cannot outlive the process. Needs
// root.

#include <cstddef>
#include <string>

#include "support/temp_dir.hpp"

namespace test_support {

class Small_file_system {
 public:
  // A tmpfs of `bytes` on a fresh directory. Throws on failure.
  explicit Small_file_system(std::size_t bytes);
  ~Small_file_system();
  Small_file_system(const Small_file_system&) = delete;
  Small_file_system& operator=(const Small_file_system&) = delete;

  std::string str() const { return dir_.str(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Takes every free byte with the file "filler" (written until the file
  // system says it is full).
  void fill() const;
  // Removes "filler" again.
  void free_up() const;

 private:
  Temp_dir dir_;
};

}  // namespace test_support
