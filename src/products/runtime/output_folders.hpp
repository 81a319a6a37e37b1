#pragma once

// The folders a lane writes into, made before its first map: the output folder and, when the lane
// keeps a cache, the cache's root. The text of the first failure names the folder ("cannot create
// output folder {}: {}"). They are made whole or not at all, so a call refused for one leaves no
// folder; once made, they stay (another call may be writing into them).

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"

namespace corvane_products {

inline std::expected<void, std::string> make_output_folders(const std::filesystem::path& out_dir, bool use_cache,
                                                            const std::filesystem::path& cache_root) {
  std::vector<std::filesystem::path> folders = {out_dir};
  if (use_cache) folders.push_back(cache_root);
  if (const auto refused = corvane_core::create_all_folders(folders))
    return std::unexpected(corvane_core::cannot_create_folder_text(
        refused->index == 0 ? "output folder" : "cache folder", folders[refused->index], refused->code));
  return {};
}

}  // namespace corvane_products
