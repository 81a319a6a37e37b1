// Output names, the run label and the domain run manifest of the hour runner: the planned artifacts
// written before any lane runs, and the outcome of every artifact and input recorded afterwards.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

namespace {

std::string model_part(ModelId model) {
  std::string part(corvane_core::slug(model));
  std::replace(part.begin(), part.end(), '-', '_');
  return part;
}

PublishedArtifactRecord* find_artifact(RunPublicationManifest& manifest, std::string_view key) {
  for (auto& artifact : manifest.artifacts)
    if (artifact.artifact_key == key) return &artifact;
  return nullptr;
}

}  // namespace

std::string expected_output_relative_path(ModelId model, std::string_view date_yyyymmdd,
                                          std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                          std::string_view domain_slug, std::string_view product_slug) {
  return fmt::format("corvane_{}_{}_{}z_f{:03}_{}_{}.png", model_part(model), date_yyyymmdd, cycle_utc,
                     forecast_hour, domain_slug, product_slug);
}

std::string non_ecape_run_label(ModelId model, std::string_view date_yyyymmdd, std::uint8_t cycle_utc,
                                std::uint16_t forecast_hour, std::string_view domain_slug) {
  return fmt::format("corvane_{}_{}_{}z_f{:03}_{}_non_ecape_hour", model_part(model), date_yyyymmdd,
                     cycle_utc, forecast_hour, domain_slug);
}

std::string non_ecape_run_kind(ModelId model) {
  return model_part(model) + "_non_ecape_hour";
}

RunPublicationManifest planned_domain_manifest(const NonEcapeMultiDomainRequest& request,
                                               const PreparedNonEcapeHour& prepared, const LaneList& lanes,
                                               const DomainSpec& domain, const std::filesystem::path& domain_dir,
                                               std::uint64_t now_unix_ms) {
  const auto& cycle = prepared.run.cycle;
  RunPublicationManifest m;
  const auto add = [&](std::string_view lane, std::string_view product) {
    std::string key = fmt::format("{}:{}", lane, product);
    if (find_artifact(m, key)) return;
    PublishedArtifactRecord record;
    record.artifact_key = std::move(key);
    record.relative_path = expected_output_relative_path(request.model, cycle.date_yyyymmdd, cycle.hour_utc,
                                                         request.forecast_hour, domain.slug, product);
    m.artifacts.push_back(std::move(record));
  };
  for (const auto& lane : lanes)
    for (const auto& product : lane->products(prepared.requested)) add(lane->name(), product);

  m.schema_version = 4;
  m.run_kind = non_ecape_run_kind(request.model);
  m.run_label = non_ecape_run_label(request.model, cycle.date_yyyymmdd, cycle.hour_utc, request.forecast_hour,
                                    domain.slug);
  m.output_root = domain_dir;
  m.attempt_id = new_attempt_id();
  m.attempt_started_unix_ms = now_unix_ms;
  m.started_unix_ms = now_unix_ms;
  m.model = std::string(corvane_core::slug(request.model));
  m.date_yyyymmdd = cycle.date_yyyymmdd;
  m.cycle_utc = cycle.hour_utc;
  m.forecast_hour = request.forecast_hour;
  m.source = std::string(corvane_core::slug(prepared.run.source));
  m.domain_slug = domain.slug;
  m.state = RunState::Planned;
  return m;
}

void record_domain_outcomes(RunPublicationManifest& manifest, std::span<const LaneDomainRun> runs) {
  std::map<std::string, PublishedFetchIdentity> fetches;
  for (const auto& run : runs)
    for (const auto& f : run.input_fetches) fetches.try_emplace(f.fetch_key, f);
  manifest.input_fetches.clear();
  for (auto& [key, identity] : fetches) manifest.input_fetches.push_back(std::move(identity));

  for (const auto& run : runs) {
    for (const auto& outcome : run.artifacts) {
      PublishedArtifactRecord* artifact = find_artifact(manifest, outcome.key);
      if (!artifact) continue;
      artifact->state = outcome.state;
      artifact->detail = outcome.detail;
      if (outcome.content_identity) artifact->content_identity = outcome.content_identity;
      if (outcome.input_fetch_keys) artifact->input_fetch_keys = *outcome.input_fetch_keys;
    }
  }

  // A requested output that its lane neither produced nor blocked must not leave the run looking
  // unfinished ("running") after it has ended.
  for (auto& artifact : manifest.artifacts) {
    if (artifact.state == ArtifactState::Planned || artifact.state == ArtifactState::Running) {
      artifact.state = ArtifactState::Failed;
      artifact.detail = "not produced by lane";
    }
  }
}

bool finished_artifact(ArtifactState state) {
  return state == ArtifactState::Complete || state == ArtifactState::CacheHit;
}

bool record_interrupted(RunPublicationManifest& manifest, std::uint64_t now_unix_ms) {
  const bool unfinished = std::ranges::any_of(
      manifest.artifacts, [](const PublishedArtifactRecord& a) { return !finished_artifact(a.state); });
  if (!unfinished) return false;
  // What a lane made of the stop (a fetch cut short reads to it as a missing field or a source that
  // failed) is not what happened: every map it did not finish was stopped by the user.
  for (auto& artifact : manifest.artifacts) {
    if (finished_artifact(artifact.state)) continue;
    artifact.state = ArtifactState::Failed;
    artifact.detail = std::string(corvane_core::kInterruptedReason);
  }
  manifest.state = RunState::Failed;
  manifest.detail = std::string(corvane_core::kInterruptedReason);
  manifest.finished_unix_ms = now_unix_ms;
  return true;
}

std::optional<std::string> read_earlier_record(const std::filesystem::path& path) {
  // A record is a few kilobytes; anything far larger is not one of ours and is not kept.
  constexpr std::uintmax_t kLargestRecord = std::uintmax_t{16} << 20;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kLargestRecord) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::nullopt;
  return bytes;
}

bool earlier_record_still_holds(std::string_view earlier, const RunPublicationManifest& interrupted,
                                const std::filesystem::path& folder) {
  corvane_core::JsonReader reader(earlier);
  const corvane_core::JsonValue* root = reader.root();
  if (root == nullptr || !reader.finish() || root->type != corvane_core::JsonValue::Type::Object)
    return false;
  const nlohmann::json record = root->to_json();
  const auto text_at = [](const nlohmann::json& object, const char* key) -> std::string {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text_at(record, "run_label") != interrupted.run_label) return false;
  const std::string state = text_at(record, "state");
  if (state != "complete" && state != "partial" && state != "failed") return false;
  const auto artifacts = record.find("artifacts");
  if (artifacts == record.end() || !artifacts->is_array()) return false;

  // Every map the record calls finished is still the file it names, byte for byte.
  std::set<std::string> finished_before;
  for (const auto& artifact : *artifacts) {
    if (!artifact.is_object()) return false;
    const std::string artifact_state = text_at(artifact, "state");
    if (artifact_state != "complete" && artifact_state != "cache_hit") continue;
    const auto identity = artifact.find("content_identity");
    const std::string relative = text_at(artifact, "relative_path");
    if (identity == artifact.end() || !identity->is_object() || relative.empty()) return false;
    const auto len = identity->find("bytes_len");
    if (len == identity->end() || !len->is_number_unsigned()) return false;
    auto now = artifact_identity_from_path(folder / relative);
    if (!now || now->bytes_len != len->get<std::uint64_t>() || now->sha256 != text_at(*identity, "sha256"))
      return false;
    finished_before.insert(text_at(artifact, "artifact_key"));
  }
  // And a map this attempt finished is not one the record says was never made.
  return std::ranges::all_of(interrupted.artifacts, [&](const PublishedArtifactRecord& a) {
    return !finished_artifact(a.state) || finished_before.contains(a.artifact_key);
  });
}

}  // namespace corvane_products::non_ecape
