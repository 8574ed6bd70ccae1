#include "vmm_unix/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vmm_unix/host.hpp"

namespace vmm_unix {
namespace {

// Whether a regular file (links followed) is at `path`.
[[nodiscard]] Result<bool> regular_file_exists(const std::string& path) {
  const auto st = file_status(path);
  if (st) return S_ISREG(st->st_mode);
  if (st.error() == ENOENT) return false;
  return error(fmt::format("file {} exists: {}", path, pp_unix_err(st.error())));
}

// Appended to the state file's name for the temporary of a rewrite.
constexpr std::string_view temporary_suffix = "~XXXXXX";

// Makes <path>.bak another name of the file at `path`, replacing an older
// backup. Linking needs no room on the disk, unlike a copy.
[[nodiscard]] Result<void> keep_backup(const std::string& path) {
  const std::string bak = path + ".bak";
  if (::unlink(bak.c_str()) != 0 && errno != ENOENT)
    return error(fmt::format("remove {}: {}", bak, pp_unix_err(errno)));
  if (::link(path.c_str(), bak.c_str()) != 0)
    return error(fmt::format("link {} to {}: {}", path, bak, pp_unix_err(errno)));
  return {};
}

}  // namespace

std::string state_file(const std::optional<std::string>& name) {
  const std::string& text = name ? *name : std::string("state");
  if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) return text;
  return fmt::format("{}/{}", dbdir(), text);
}

Result<void> dump(const std::optional<std::string>& name, std::string_view data) {
  const std::array parts{data};
  return dump(name, parts);
}

Result<void> dump(const std::optional<std::string>& name, std::span<const std::string_view> parts) {
  const std::string path = state_file(name);
  const bool exists = TRY(regular_file_exists(path));
  // A complete state file stays in place at every moment, even when the
  // disk is full or the daemon dies half-way: the new one is written and
  // synced beside it, the old one gets its backup name as a second link,
  // and only then is the new one renamed over it.
  const std::string temporary = TRY(write_temporary(path, parts, 0644, {.temporary_suffix = temporary_suffix}));
  Result<void> kept = exists ? keep_backup(path) : Result<void>{};
  if (kept && ::rename(temporary.c_str(), path.c_str()) != 0)
    kept = error(fmt::format("rename {} to {}: {}", temporary, path, pp_unix_err(errno)));
  if (!kept) ::unlink(temporary.c_str());
  return kept;
}

void remove_state_temporaries(const std::optional<std::string>& name) {
  const std::filesystem::path path = state_file(name);
  const std::string file = path.filename().string();
  remove_files(path.parent_path().string(), "leftover state file", S_IFREG, [&file](std::string_view entry) {
    return entry.size() == file.size() + temporary_suffix.size() &&
           entry.starts_with(file + temporary_suffix.front());
  });
}

Result<std::optional<std::string>> restore(const std::optional<std::string>& name) {
  const std::string path = state_file(name);
  if (!TRY(regular_file_exists(path))) return std::nullopt;
  return TRY(read_file(path));
}

Result<Backup> backup(const std::optional<std::string>& name, const std::string& destination) {
  const auto contents = TRY(restore(name));
  if (!contents) return Backup::NoFile;
  // Written as the state file is: an earlier copy stays whole until the
  // new one is, even when the disk fills up half-way.
  TRY(write_file_atomically(state_file(destination), *contents, 0644, {.temporary_suffix = temporary_suffix}));
  return Backup::Copied;
}

}  // namespace vmm_unix
