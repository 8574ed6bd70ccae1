#pragma once
// The file in which quorveld keeps its state: rewritten atomically, the
// previous version kept as <path>.bak. A complete file is at the path at
// every moment, whatever fails. The contents are opaque here.
// Loop thread only.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"
#include "vmm_unix.hpp"

namespace vmm_unix {

// <dbdir>/<name> for a plain name (default "state"); a name containing "/"
// or a zero byte is taken as the path itself.
std::string state_file(const std::optional<std::string>& name = std::nullopt);

// Writes and syncs `data` (mode 0644) to a temporary file beside the path,
// makes an existing regular file at the path also <path>.bak (a hard link,
// replacing an older backup), then renames the temporary over the path: a
// reader, also one after a crash, sees the whole old or the whole new file.
// On failure the temporary is removed and the path keeps the old file.
[[nodiscard]] Result<void> dump(const std::optional<std::string>& name, std::span<const std::string_view> parts);
// As above, the data being one string.
[[nodiscard]] Result<void> dump(const std::optional<std::string>& name, std::string_view data);

// Deletes the temporaries (<path>~XXXXXX) of writes of state_file(name) cut
// off by a crash.
void remove_state_temporaries(const std::optional<std::string>& name = std::nullopt);

// The contents; nullopt when no regular file is at the path (NoFile).
[[nodiscard]] Result<std::optional<std::string>> restore(const std::optional<std::string>& name = std::nullopt);

enum class Backup { Copied, NoFile };

// Copies the state file to state_file(destination) through a synced
// temporary beside it (mode 0644), renamed into place once whole: on failure
// the destination keeps what it held and the temporary is removed. NoFile
// when there is no regular file to copy.
[[nodiscard]] Result<Backup> backup(const std::optional<std::string>& name, const std::string& destination);

}  // namespace vmm_unix
