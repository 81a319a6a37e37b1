#pragma once

// Optional content cache of the download client: one file per body, named by the 64-bit FNV-1a
// hash of its key (the URL, "URL|start-end" for one range, "URL|ranges:..." for a range list).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fetch/notice.hpp"
#include "fetch/types.hpp"

namespace fetchcore {

std::uint64_t fnv1a64(std::string_view bytes);

class DiskCache {
 public:
  explicit DiskCache(std::filesystem::path dir, NoticeSink notices = stderr_notices())
      : dir_(std::move(dir)), notices_(std::move(notices)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // dir/<first two hex digits>/<16 hex digits>.grib2
  std::filesystem::path cache_path(std::string_view key) const;
  static std::string cache_key_ranges(std::string_view url, std::span<const ByteRange> ranges);
  // Key of one range read by the client's one-range operation.
  static std::string cache_key_range(std::string_view url, std::uint64_t start, std::uint64_t end);

  // The cached bytes; a missing or unreadable file is a miss.
  std::optional<Bytes> get(std::string_view key) const;
  // Stores the bytes; failures are only reported, as a notice.
  void put(std::string_view key, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path dir_;
  NoticeSink notices_;
};

}  // namespace fetchcore
