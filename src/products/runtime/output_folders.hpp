#pragma once

// The folders a lane writes into, made before its first map: the output folder and, when the lane
// keeps a cache, the cache's root. The text of the first failure, for the lane's error.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane_products {

inline std::expected<void, std::string> make_output_folders(const std::filesystem::path& out_dir, bool use_cache,
                                                            const std::filesystem::path& cache_root) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (use_cache) {
    std::filesystem::create_directories(cache_root, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace corvane_products
