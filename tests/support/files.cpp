/*
 * Reads and writes whole files as raw bytes, and caps the size of files this process can write.
 * The cap lowers the soft RLIMIT_FSIZE after setting SIGXFSZ to be ignored. The destructor
 * restores the limit first and the signal action second, so the signal stays ignored while the cap
 * holds.
 */
#include "support/files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_image_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the check after it also catches a write that fails
  // late.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

File_size_limit::File_size_limit(std::uint64_t bytes) {
  // Going beyond the limit also sends SIGXFSZ, which would end the process.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &old_action_) != 0)
    throw std::system_error(errno, std::generic_category(), "sigaction SIGXFSZ");
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &old_limit_) == 0) {
    limit = old_limit_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) return;
  }
  // Saved before sigaction, which may overwrite errno.
  const int code = errno;
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
  throw std::system_error(code, std::generic_category(), "setrlimit RLIMIT_FSIZE");
}

File_size_limit::~File_size_limit() {
  ::setrlimit(RLIMIT_FSIZE, &old_limit_);
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace test_support
