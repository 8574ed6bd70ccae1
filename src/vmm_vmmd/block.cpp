// Block-device commands: listing, adding, removing, filling and dumping the
// block files, the large ones through bounded streams.

#include <system_error>

#include <fmt/format.h>

#include "overloaded.hpp"
#include "vmm_compress.hpp"
#include "vmm_lwt/zlib_stream.hpp"
#include "vmm_unix/block.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd/common.hpp"
#include "vmm_vmmd/log.hpp"

namespace vmm_vmmd {

using vmm_commands::String;
using vmm_core::Name;

namespace {

// The entry of a device that is free to be changed or read: `not_found` and
// `in_use` are the command's texts.
[[nodiscard]] Result<vmm_resources::Block_entry> free_entry(const Vmmd_state& state, const Name& name,
                                                            const char* not_found, const char* in_use) {
  // The in-use flag covers a device whose upload is still running as well as one taken by a
  // unikernel, so callers refuse both with the same text.
  const auto entry = vmm_resources::find_block(state.resources, name);
  if (!entry) return error(not_found);
  if (entry->in_use) return error(in_use);
  return *entry;
}

// Data of a block device of `bytes` bytes, uncompressed when flagged.
[[nodiscard]] Result<std::string> block_data(bool compressed, const std::string& data, std::int64_t bytes) {
  const std::string too_large = "data exceeds block size";
  // The device size is handed to the decompression as its limit, so that a small compressed input
  // cannot grow in memory far beyond what the device holds.
  std::string plain =
      compressed ? TRY(vmm_compress::uncompress(data, static_cast<std::size_t>(bytes), too_large)) : data;
  // This check matters for data that came uncompressed, which has met no limit so far. Data
  // shorter than the device passes, and so does data of exactly its size.
  if (static_cast<std::int64_t>(plain.size()) > bytes) return error(too_large);
  return plain;
}

// A new block device of `size` MB, filled with `data` when given. A taken
// name, a size the policies forbid and a size of no bytes are refused before
// a file is made.
[[nodiscard]] Result<Outcome> add_block(const Vmmd_state& state, const Name& name, std::int64_t size,
                                        const std::optional<std::string>& data, bool compressed) {
  if (vmm_resources::find_block(state.resources, name)) return error("block device with same name already exists");
  TRY(vmm_resources::check_block(state.resources, name, size));
  const auto bytes = TRY(vmm_unix::bytes_of_mb(size));
  std::optional<std::string> plain;
  if (data) plain = TRY(block_data(compressed, *data, bytes));
  // The file is made before the device is recorded: when creating it fails, the command returns
  // the error and the caller's state knows nothing of the device.
  TRY(vmm_unix::create_block(plain, name, size));
  Vmmd_state next = state;
  next.resources = TRY(vmm_resources::insert_block(state.resources, name, size));
  return Outcome{std::move(next), End{String{"added block device"}}};
}

// Gives a changed copy of the device trie and leaves the state alone; the caller must put the
// result into its own copy for the mark to take effect.
[[nodiscard]] Result<vmm_trie::Trie<vmm_resources::Block_entry>> set_uploading(const Vmmd_state& state,
                                                                               const Name& name, bool uploading) {
  return vmm_resources::set_block_usage(state.resources.zvol_path, state.resources.block_devices, name, uploading);
}

// Sets up an upload and returns before its data arrives. Chunks pushed into `raw` pass through the
// items' task, which inflates them when flagged, and reach the writer. `whole` is shared by the
// writer and the returned step, so the writer learns whether the upload was complete. Everything
// that can return an error comes before the first task is started, so a refused command leaves no
// task behind.
[[nodiscard]] Result<Outcome> block_set(const asio::any_io_executor& executor, const Vmmd_state& state,
                                        const Name& name, bool compressed) {
  const auto entry = TRY(free_entry(state, name, "set block: not found", "set block: is in use"));
  const auto bytes = TRY(vmm_unix::bytes_of_mb(entry.size));
  // The device is in use until its upload ends: a remove, another upload
  // or a unikernel taking it meanwhile would lose the new contents, or see
  // a removed device come back when the upload is renamed into place.
  Vmmd_state next = state;
  next.resources.block_devices = TRY(set_uploading(state, name, true));
  auto raw = std::make_shared<vmm_lwt::Byte_stream>(executor, 2);
  // The items' task takes its input to the end whatever the writer does, so
  // it finishes with the upload.
  auto items = vmm_lwt::received_items(executor, raw, compressed).first;
  auto whole = std::make_shared<vmm_lwt::Promise<bool>>(executor);
  auto writer = Block_task::spawn(executor, vmm_unix::stream_to_block(entry.size, bytes, items, name, whole));
  // Runs after the upload, when other commands may have changed the state. It therefore works on
  // the state it is given and captures only the name, by value; reusing the state from the start
  // of the upload would undo those changes.
  State_update ended = [name](const Vmmd_state& current) -> Result<Vmmd_state> {
    Vmmd_state after = current;
    after.resources.block_devices = TRY(set_uploading(current, name, false));
    return after;
  };
  return Outcome{std::move(next), Recv_stream{std::move(writer), std::move(raw), std::move(whole),
                                              String{"set block device"}, std::move(ended)}};
}

// Starts a task that reads the file piece by piece into a bounded stream, so the device is never
// held in memory as a whole. The state is returned unchanged: unlike an upload, a dump does not
// mark the device as in use.
[[nodiscard]] Result<Outcome> block_dump(const asio::any_io_executor& executor, const Vmmd_state& state,
                                         const Name& name, std::int64_t level) {
  TRY(free_entry(state, name, "dump block: not found", "dump block: is in use"));
  TRY(detail::check_level(level));
  // Declared before the try block because it is used after it. The initial error is never
  // reported: either the call below overwrites it or the catch returns.
  Result<vmm_unix::Block_fd> file = error("");
  try {
    file = vmm_unix::open_block_fd(name);
  } catch (const std::system_error& e) {
    return error(fmt::format("{}: {}", vmm_unix::block_file(name), e.code().message()));
  }
  // Opening can fail in two ways, by an exception, which is turned into an error text above, or by
  // an error result, which is passed on as it is.
  if (!file) return error(file.error());
  auto pieces = std::make_shared<vmm_lwt::Byte_stream>(executor, 2);
  auto reader = Block_task::spawn(executor, vmm_unix::dump_file_stream(file->fd, file->size, pieces, file->path));
  // A failing reader still ends its stream, and with it the compressor.
  auto stream = level == 0 ? pieces : vmm_lwt::compress_stream(executor, static_cast<int>(level), pieces).first;
  // With level 0 the client gets the reader's own stream and a reply flagged false; with another
  // level it gets the compressor's output and the flag true. The flag and the choice of stream
  // must agree, or the client would misread the data.
  return Outcome{state, Send_stream{std::move(reader), std::move(stream), vmm_commands::Block_device_image{level != 0}}};
}

}  // namespace

Result<Outcome> handle_block_cmd(const asio::any_io_executor& executor, const Vmmd_state& state, const Name& name,
                                 const vmm_commands::Block_cmd& cmd) {
  // A listing is the one command that may name a mere path, so it skips the check; the handlers
  // below can rely on a full object name.
  if (!std::holds_alternative<vmm_commands::Block_info>(cmd)) TRY(detail::check_object_name(name));
  return std::visit(
      Overloaded{
          [&](const vmm_commands::Block_info&) -> Result<Outcome> {
            logs::debug(log_source(), "block {}", name);
            vmm_commands::Block_devices reply;
            // A full name lists at most that one device, and an unknown one gives an empty list
            // instead of an error. A path lists what is below it, with names relative to that
            // path.
            if (name.name()) {
              if (const auto entry = vmm_resources::find_block(state.resources, name))
                reply.devices.push_back({name, entry->size, entry->in_use});
            } else {
              for (const auto& [relative, entry] : detail::objects_below(state.resources.block_devices, name.path()))
                reply.devices.push_back({relative, entry.size, entry.in_use});
            }
            return Outcome{state, End{std::move(reply)}};
          },
          [&](const vmm_commands::Block_remove&) -> Result<Outcome> {
            logs::debug(log_source(), "removing block {}", name);
            TRY(free_entry(state, name, "remove block: not found", "remove block: is in use"));
            // The file goes first: if deleting it fails, the error returns before the entry is
            // touched, and the device stays registered with its space still counted.
            TRY(vmm_unix::destroy_block(name));
            Vmmd_state next = state;
            next.resources = TRY(vmm_resources::remove_block(state.resources, name));
            return Outcome{std::move(next), End{String{"removed block"}}};
          },
          [&](const vmm_commands::Block_add& add) -> Result<Outcome> {
            logs::debug(log_source(), "insert block {}: {}MB", name, add.size);
            return add_block(state, name, add.size, std::nullopt, false);
          },
          [&](const vmm_commands::Old_block_add& add) -> Result<Outcome> {
            // The logged length is that of the data as received, before any decompression.
            logs::debug(log_source(), "insert block {}: {}MB (data: {})", name, add.size,
                        add.data ? fmt::format("{}", add.data->size()) : std::string("none provided"));
            return add_block(state, name, add.size, add.data, add.compressed);
          },
          [&](const vmm_commands::Old_block_set& set) -> Result<Outcome> {
            // The whole content came with the message and is written before this handler returns,
            // so the device needs no in-use mark, and the state goes back unchanged.
            const auto entry = TRY(free_entry(state, name, "set block: not found", "set block: is in use"));
            const auto bytes = TRY(vmm_unix::bytes_of_mb(entry.size));
            const auto data = TRY(block_data(set.compressed, set.data, bytes));
            TRY(vmm_unix::replace_block(data, name, entry.size));
            return Outcome{state, End{String{"set block device"}}};
          },
          [&](const vmm_commands::Old_block_dump& dump) -> Result<Outcome> {
            TRY(free_entry(state, name, "dump block: not found", "dump block: is in use"));
            TRY(detail::check_level(dump.compression_level));
            // This older form reads the whole device into memory and compresses it there in one
            // go, so its cost grows with the device size; the stream form below avoids that.
            auto data = TRY(vmm_unix::dump_block(name));
            if (dump.compression_level == 0)
              return Outcome{state, End{vmm_commands::Old_block_device_image{false, std::move(data)}}};
            return Outcome{state, End{vmm_commands::Old_block_device_image{
                                      true, vmm_compress::compress(dump.compression_level, data)}}};
          },
          [&](const vmm_commands::Block_set& set) { return block_set(executor, state, name, set.compressed); },
          [&](const vmm_commands::Block_dump& dump) {
            return block_dump(executor, state, name, dump.compression_level);
          },
      },
      cmd);
}

}  // namespace vmm_vmmd
