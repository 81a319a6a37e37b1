#pragma once
// The one way this system writes a file: the bytes go to a hidden temporary beside the target
// (created exclusively, never through a planted link), are flushed (and fsynced on request) and the
// temporary is renamed over the target. A reader therefore sees the old file or the new one, never a
// half-written one, and the old file is never removed before the new one is complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>

namespace corvane_core {

struct AtomicWriteOptions {
  bool fsync = true;            // flush the data (and the folder entry) to the device
  bool create_parents = false;  // create missing parent folders first
  unsigned mode = 0644;         // permission bits of the new file (before the umask)
  // The hidden temporary's file name for the given attempt (0 first; a name that already exists
  // is never opened, the next attempt is tried). Empty: ".{target name}.tmp-{pid}-{counter}".
  std::function<std::string(unsigned attempt)> temp_name;
};

// Returns an empty error_code on success. On failure the temporary is removed and the target is as
// it was before the call.
std::error_code write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  const AtomicWriteOptions& options = {});
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                  const AtomicWriteOptions& options = {});
// The file's bytes given as consecutive pieces (a record's header and the arrays it holds, written
// from where they lie).
std::error_code write_file_atomic(const std::filesystem::path& target,
                                  std::span<const std::span<const std::uint8_t>> pieces,
                                  const AtomicWriteOptions& options = {});

}  // namespace corvane_core
