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

// The lanes' input fetches, each key's first identity, in key order.
void record_input_fetches(RunPublicationManifest& manifest, std::span<const LaneDomainRun> runs) {
  std::map<std::string, PublishedFetchIdentity> fetches;
  for (const auto& run : runs)
    for (const auto& f : run.input_fetches) fetches.try_emplace(f.fetch_key, f);
  manifest.input_fetches.clear();
  for (auto& [key, identity] : fetches) manifest.input_fetches.push_back(std::move(identity));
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
  m.request_digest = non_ecape_request_digest(request, prepared, domain);
  m.state = RunState::Planned;
  return m;
}

void record_domain_outcomes(RunPublicationManifest& manifest, std::span<const LaneDomainRun> runs) {
  record_input_fetches(manifest, runs);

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

namespace {

void fail_as_stopped(PublishedArtifactRecord& artifact) {
  artifact.state = ArtifactState::Failed;
  artifact.detail = std::string(corvane_core::kInterruptedReason);
  artifact.content_identity.reset();
  artifact.input_fetch_keys.clear();
}

// Whether `path` is a file of the folder (not a link, a folder or a pipe) holding exactly the bytes
// `identity` names. The size is compared first: a file of another length is never read.
bool whole_in_folder(const std::filesystem::path& path, const ContentIdentity& identity) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size != identity.bytes_len) return false;
  const auto now = artifact_identity_from_path(path);
  return now && *now == identity;
}

// One map an earlier record calls finished, as it says.
struct EarlierArtifact {
  std::string relative_path;
  std::string state;  // "complete" or "cache_hit"
  std::optional<std::string> detail;
  ContentIdentity identity;
  std::vector<std::string> input_fetch_keys;
};

// What an earlier record of the folder says, read without trusting it: a record that is not a JSON
// object of our form, or whose finished maps are not described in full, tells nothing.
struct EarlierRecord {
  std::string run_label;
  std::string state;
  std::optional<std::string> request_digest;              // none in a record written before it was kept
  std::vector<std::string> keys;                          // every artifact key, in the record's order
  std::vector<std::string> paths;                         // and its relative path
  std::map<std::string, EarlierArtifact> finished;        // by artifact key
  std::map<std::string, nlohmann::ordered_json> fetches;  // the input fetches, by fetch key
};

std::optional<EarlierRecord> parse_earlier_record(std::string_view bytes) {
  corvane_core::JsonReader reader(bytes);
  const corvane_core::JsonValue* root = reader.root();
  if (root == nullptr || !reader.finish() || root->type != corvane_core::JsonValue::Type::Object)
    return std::nullopt;
  const nlohmann::ordered_json record = root->to_ordered_json();
  const auto text_at = [](const nlohmann::ordered_json& object,
                          const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  EarlierRecord out;
  auto label = text_at(record, "run_label");
  auto state = text_at(record, "state");
  const auto artifacts = record.find("artifacts");
  if (!label || !state || artifacts == record.end() || !artifacts->is_array()) return std::nullopt;
  out.run_label = std::move(*label);
  out.state = std::move(*state);
  out.request_digest = text_at(record, "request_digest");
  if (const auto fetches = record.find("input_fetches"); fetches != record.end()) {
    if (!fetches->is_array()) return std::nullopt;
    for (const auto& fetch : *fetches) {
      const auto key = fetch.is_object() ? text_at(fetch, "fetch_key") : std::nullopt;
      if (!key) return std::nullopt;
      out.fetches.try_emplace(*key, fetch);
    }
  }
  for (const auto& artifact : *artifacts) {
    if (!artifact.is_object()) return std::nullopt;
    auto key = text_at(artifact, "artifact_key");
    auto relative = text_at(artifact, "relative_path");
    auto artifact_state = text_at(artifact, "state");
    if (!key || !relative || !artifact_state) return std::nullopt;
    out.keys.push_back(*key);
    out.paths.push_back(*relative);
    if (*artifact_state != "complete" && *artifact_state != "cache_hit") continue;
    // A map called finished without the digest of its file cannot be checked: the record is not ours.
    const auto identity = artifact.find("content_identity");
    if (identity == artifact.end() || !identity->is_object()) return std::nullopt;
    const auto len = identity->find("bytes_len");
    auto sha = text_at(*identity, "sha256");
    if (len == identity->end() || !len->is_number_unsigned() || !sha) return std::nullopt;
    EarlierArtifact kept{std::move(*relative),
                         std::move(*artifact_state),
                         text_at(artifact, "detail"),
                         ContentIdentity{len->get<std::uint64_t>(), std::move(*sha)},
                         {}};
    if (const auto keys = artifact.find("input_fetch_keys"); keys != artifact.end()) {
      if (!keys->is_array()) return std::nullopt;
      for (const auto& k : *keys) {
        if (!k.is_string()) return std::nullopt;
        kept.input_fetch_keys.push_back(k.get<std::string>());
      }
    }
    out.finished.insert_or_assign(std::move(*key), std::move(kept));
  }
  return out;
}

// Whether an earlier record speaks of the files this request would draw: the same run label, and a
// request that decides every byte of them alike. A record that does not say what its request was
// (one written before records kept it) speaks for nothing.
bool same_request(const EarlierRecord& earlier, const RunPublicationManifest& now) {
  return earlier.run_label == now.run_label && earlier.request_digest && now.request_digest &&
         *earlier.request_digest == *now.request_digest;
}

// A stopped run's state by the rule every run's record follows: complete once every map is; else
// failed, with `detail` (the stop, or the error of a lane that had failed before it).
void finish_stopped_record(RunPublicationManifest& manifest, std::string detail, std::uint64_t now_unix_ms) {
  manifest.finished_unix_ms = now_unix_ms;
  if (std::ranges::all_of(manifest.artifacts,
                          [](const PublishedArtifactRecord& a) { return finished_artifact(a.state); })) {
    manifest.state = RunState::Complete;
    manifest.detail.reset();
    return;
  }
  manifest.state = RunState::Failed;
  manifest.detail = std::move(detail);
}

}  // namespace

void record_stopped_run(RunPublicationManifest& manifest, std::span<const LaneDomainRun> runs,
                        std::span<const LaneFailure> failures, std::uint64_t now_unix_ms) {
  record_input_fetches(manifest, runs);
  // What a lane made of the stop (a fetch cut short reads to it as a missing field or a source that
  // failed) is not what happened: every map it did not write whole was stopped by the user.
  for (auto& artifact : manifest.artifacts) fail_as_stopped(artifact);
  // A lane that had failed on its own before the stop keeps its error for its maps.
  for (const LaneFailure& failure : failures) {
    const std::string prefix = failure.lane + ":";
    for (auto& artifact : manifest.artifacts)
      if (artifact.artifact_key.starts_with(prefix)) artifact.detail = failure.text;
  }
  for (const auto& run : runs) {
    for (const auto& outcome : run.artifacts) {
      PublishedArtifactRecord* artifact = find_artifact(manifest, outcome.key);
      if (!artifact) continue;
      if (outcome.state != ArtifactState::Complete || !outcome.content_identity) {
        fail_as_stopped(*artifact);
        continue;
      }
      artifact->state = ArtifactState::Complete;
      artifact->detail = outcome.detail;
      artifact->content_identity = outcome.content_identity;
      artifact->input_fetch_keys = outcome.input_fetch_keys.value_or(std::vector<std::string>{});
    }
  }
  finish_stopped_record(
      manifest, failures.empty() ? std::string(corvane_core::kInterruptedReason) : failures.front().text,
      now_unix_ms);
}

bool every_artifact_finished(const RunPublicationManifest& manifest) {
  return std::ranges::all_of(manifest.artifacts,
                             [](const PublishedArtifactRecord& a) { return finished_artifact(a.state); });
}

std::optional<std::string> read_earlier_record(const std::filesystem::path& path) {
  // A record is a few kilobytes; anything far larger is not one of ours and is not kept.
  constexpr std::uintmax_t kLargestRecord = std::uintmax_t{16} << 20;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kLargestRecord) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::nullopt;
  return bytes;
}

bool earlier_record_still_holds(std::string_view earlier, const RunPublicationManifest& stopped,
                                const std::filesystem::path& folder) {
  const auto record = parse_earlier_record(earlier);
  // A finished run of this very request, every map of it finished.
  if (!record || !same_request(*record, stopped) || record->state != "complete" ||
      record->keys.size() != stopped.artifacts.size() || record->finished.size() != stopped.artifacts.size())
    return false;
  for (std::size_t i = 0; i < stopped.artifacts.size(); ++i) {
    const PublishedArtifactRecord& now = stopped.artifacts[i];
    if (record->keys[i] != now.artifact_key || record->paths[i] != now.relative_path.string()) return false;
    const auto kept = record->finished.find(now.artifact_key);
    if (kept == record->finished.end()) return false;
    // Each map still the file it names, and one this attempt wrote the same bytes again.
    if (!whole_in_folder(folder / kept->second.relative_path, kept->second.identity)) return false;
    if (finished_artifact(now.state) && now.content_identity != kept->second.identity) return false;
  }
  return true;
}

PublicationResult<nlohmann::ordered_json> folder_record_after_stop(const RunPublicationManifest& stopped,
                                                                   const std::optional<std::string>& earlier,
                                                                   const std::filesystem::path& folder) {
  std::optional<EarlierRecord> record;
  if (earlier) record = parse_earlier_record(*earlier);
  // Only a finished run of the same request vouches for the maps it names.
  if (record && (!same_request(*record, stopped) ||
                 (record->state != "complete" && record->state != "partial" && record->state != "failed")))
    record.reset();

  RunPublicationManifest folder_record = stopped;
  std::set<std::string> have;
  for (const auto& fetch : folder_record.input_fetches) have.insert(fetch.fetch_key);
  std::map<std::string, nlohmann::ordered_json> added;  // the earlier fetches a kept map came from
  for (auto& artifact : folder_record.artifacts) {
    const std::filesystem::path path = folder / artifact.relative_path;
    if (finished_artifact(artifact.state) && artifact.content_identity &&
        whole_in_folder(path, *artifact.content_identity))
      continue;
    // Drawn by this attempt but no longer as it was drawn: the stop kept it from being recorded.
    if (finished_artifact(artifact.state)) fail_as_stopped(artifact);
    if (!record) continue;
    const auto kept = record->finished.find(artifact.artifact_key);
    if (kept == record->finished.end() || kept->second.relative_path != artifact.relative_path.string() ||
        !whole_in_folder(path, kept->second.identity))
      continue;
    artifact.state = kept->second.state == "cache_hit" ? ArtifactState::CacheHit : ArtifactState::Complete;
    artifact.detail = kept->second.detail;
    artifact.content_identity = kept->second.identity;
    // Only the fetches the record describes are named: a name without its fetch would point nowhere.
    for (const auto& key : kept->second.input_fetch_keys) {
      const auto fetch = record->fetches.find(key);
      if (fetch == record->fetches.end()) continue;
      artifact.input_fetch_keys.push_back(key);
      if (!have.contains(key)) added.try_emplace(key, fetch->second);
    }
  }
  finish_stopped_record(folder_record, stopped.detail.value_or(std::string(corvane_core::kInterruptedReason)),
                        stopped.finished_unix_ms.value_or(0));

  auto json = to_json(folder_record);
  if (!json || added.empty()) return json;
  // The earlier fetches join this attempt's, all in fetch key order, as a record lists them.
  std::map<std::string, nlohmann::ordered_json> fetches = std::move(added);
  if (const auto it = json->find("input_fetches"); it != json->end())
    for (const auto& fetch : *it) fetches.try_emplace(fetch.at("fetch_key").get<std::string>(), fetch);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& [key, fetch] : fetches) list.push_back(std::move(fetch));
  // The member stands before "artifacts", where the record's form puts it.
  nlohmann::ordered_json artifacts = std::move((*json)["artifacts"]);
  json->erase("artifacts");
  (*json)["input_fetches"] = std::move(list);
  (*json)["artifacts"] = std::move(artifacts);
  return json;
}

}  // namespace corvane_products::non_ecape
