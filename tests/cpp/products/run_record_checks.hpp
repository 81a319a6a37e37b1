#pragma once
// A run record read as a script would read it, to trust it instead of opening every map: each map it
// calls complete is the file of its folder with that length and SHA-256, each input fetch a map names
// is listed, and (after a Ctrl-C) every other map failed with the stop.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/interrupt.hpp"
#include "products/publication/publication.hpp"

namespace run_record_checks {

// The keys of the maps `record` calls complete, each checked against its file in `folder`. With
// `stopped`, every other map must have failed with the stop.
inline std::set<std::string> complete_maps(const nlohmann::json& record, const std::filesystem::path& folder,
                                           bool stopped) {
  std::set<std::string> fetches;
  for (const auto& f : record.value("input_fetches", nlohmann::json::array())) fetches.insert(f["fetch_key"]);
  std::set<std::string> complete;
  for (const auto& a : record["artifacts"]) {
    const std::string key = a["artifact_key"];
    for (const auto& named : a.value("input_fetch_keys", nlohmann::json::array()))
      EXPECT_TRUE(fetches.contains(named)) << key << " names a fetch the record does not list: " << named;
    if (a["state"].get<std::string>() != "complete") {
      if (stopped) {
        EXPECT_EQ(a["state"].get<std::string>(), "failed") << key;
        EXPECT_EQ(a["detail"].get<std::string>(), std::string(corvane_core::kInterruptedReason)) << key;
        EXPECT_FALSE(a.contains("content_identity")) << key;
      }
      continue;
    }
    const auto on_disk =
        corvane_products::artifact_identity_from_path(folder / a["relative_path"].get<std::string>());
    EXPECT_TRUE(on_disk && on_disk->bytes_len == a["content_identity"]["bytes_len"].get<std::uint64_t>() &&
                on_disk->sha256 == a["content_identity"]["sha256"].get<std::string>())
        << key << " is called complete but its file is not the one named";
    complete.insert(key);
  }
  return complete;
}

}  // namespace run_record_checks
