#pragma once

// The folders a lane writes into, made before its first map: the output folder and, when the lane
// keeps a cache, the cache's root. The text of the first failure names the folder ("cannot create
// output folder {}: {}"). A refused call leaves no folder: the output folders made for a call whose
// cache folder then cannot be made go again.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/atomic_file.hpp"

namespace corvane_products {

inline std::expected<void, std::string> make_output_folders(const std::filesystem::path& out_dir, bool use_cache,
                                                            const std::filesystem::path& cache_root) {
  const auto refused = [](const char* what, const std::filesystem::path& folder,
                          const std::error_code& code) {
    return std::unexpected(corvane_core::cannot_create_folder_text(what, folder, code.message()));
  };
  // Dropped unkept on a failure, it takes back the folders made before it.
  corvane_core::MadeFolders made;
  if (const std::error_code failed = corvane_core::create_folders(out_dir, &made))
    return refused("output folder", out_dir, failed);
  if (use_cache) {
    if (const std::error_code failed = corvane_core::create_folders(cache_root, &made))
      return refused("cache folder", cache_root, failed);
  }
  made.keep();
  return {};
}

}  // namespace corvane_products
