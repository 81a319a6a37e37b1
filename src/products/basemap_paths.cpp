#include "products/basemap_paths.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#ifndef CORVANE_WORKSPACE_ROOT
#define CORVANE_WORKSPACE_ROOT ""
#endif

namespace corvane_products {

namespace {

namespace fs = std::filesystem;

// The folder of the shared object (or executable) this code was linked into: in a wheel that is
// site-packages, beside which the basemap data is installed.
std::optional<fs::path> loaded_module_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&loaded_module_folder), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  fs::path file(info.dli_fname);
  if (!file.has_parent_path()) {
    return std::nullopt;
  }
  return file.parent_path();
}

}  // namespace

std::vector<fs::path> basemap_search_candidates(std::string_view name) {
  std::vector<fs::path> candidates;
  if (const char* dir = std::getenv("CORVANE_BASEMAP_DIR")) {
    candidates.push_back(fs::path(dir) / name);
  }
  if (const char* dir = std::getenv("CORVANE_ASSETS_DIR")) {
    candidates.push_back(fs::path(dir) / "basemap" / name);
  }
  const fs::path root(CORVANE_WORKSPACE_ROOT);
  if (!root.empty()) {
    candidates.push_back(root / "assets" / "basemap" / name);
    candidates.push_back(root / "corvane" / "assets" / "basemap" / name);
  }
  if (auto folder = loaded_module_folder()) {
    candidates.push_back(*folder / "corvane_assets" / "basemap" / name);
  }
  return candidates;
}

std::optional<fs::path> workspace_basemap_subdir(std::string_view name) {
  for (fs::path& candidate : basemap_search_candidates(name)) {
    std::error_code error;
    // Metadata for the path, following links; a plain file counts as existing too.
    if (fs::exists(fs::status(candidate, error))) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace corvane_products
