// Output names, the run label and the domain run manifest of the hour runner: the planned artifacts
// written before any lane runs, and the outcome of every artifact and input recorded afterwards.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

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

// Joins the distinct texts in order of first appearance with ",".
std::string join_distinct(const std::vector<std::string>& texts) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& t : texts) {
    if (!seen.insert(t).second) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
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
                                               const PreparedNonEcapeHour& prepared, const DomainSpec& domain,
                                               const std::filesystem::path& domain_dir,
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
  for (const auto& slug : prepared.requested.direct_recipe_slugs) add("direct", slug);
  for (const auto& slug : prepared.requested.derived_recipe_slugs) add("derived", slug);
  for (const auto product : prepared.requested.windowed_products) add("windowed", windowed::slug(product));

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

std::string windowed_artifact_detail(const windowed::HrrrWindowedRenderedProduct& product,
                                     const windowed::HrrrWindowedSharedTiming& timing) {
  const auto family = windowed::windowed_product_info(product.product).family;
  const auto& hours = product.metadata.contributing_forecast_hours;
  std::vector<const windowed::HrrrWindowedHourFetchInfo*> contributing;
  for (const auto& fetch : windowed::hour_fetches_for(timing, family))
    if (std::find(hours.begin(), hours.end(), fetch.hour) != hours.end()) contributing.push_back(&fetch);

  std::string planned = family == windowed::WindowedFamily::UpdraftHelicity ? "nat" : "sfc";
  if (!contributing.empty()) planned = contributing.front()->planned_product;
  std::vector<std::string> fetched;
  std::vector<std::string> sources;
  std::string fetch_hours;
  for (const auto* f : contributing) {
    fetched.push_back(f->fetched_product);
    sources.emplace_back(corvane_core::slug(f->resolved_source));
    if (!fetch_hours.empty()) fetch_hours += ',';
    fetch_hours += std::to_string(f->hour);
  }
  return fmt::format(
      "planned_family={} fetched_families={} resolved_sources={} contributing_fetch_hours=[{}]", planned,
      join_distinct(fetched), join_distinct(sources), fetch_hours);
}

void record_domain_outcomes(RunPublicationManifest& manifest, const direct::DirectBatchReport* direct,
                            const derived::HrrrDerivedBatchReport* derived,
                            const windowed::HrrrWindowedBatchReport* windowed) {
  std::map<std::string, PublishedFetchIdentity> fetches;
  if (direct)
    for (const auto& f : direct->fetches) fetches.try_emplace(f.input_fetch.fetch_key, f.input_fetch);
  if (derived)
    for (const auto& f : derived->input_fetches) fetches.try_emplace(f.fetch_key, f);
  if (windowed)
    for (auto& f : windowed::collect_windowed_input_fetches(*windowed))
      fetches.try_emplace(f.fetch_key, std::move(f));
  manifest.input_fetches.clear();
  for (auto& [key, identity] : fetches) manifest.input_fetches.push_back(std::move(identity));

  const auto set = [&](const std::string& key, ArtifactState state,
                       std::string detail) -> PublishedArtifactRecord* {
    PublishedArtifactRecord* artifact = find_artifact(manifest, key);
    if (!artifact) return nullptr;
    artifact->state = state;
    artifact->detail = std::move(detail);
    return artifact;
  };

  if (direct) {
    for (const auto& r : direct->recipes) {
      auto* a =
          set("direct:" + r.recipe_slug, ArtifactState::Complete,
              fmt::format(
                  "source_route={} planned_family={} fetched_family={} resolved_source={} resolved_url={}",
                  r.source_route, r.grib_product, r.fetched_grib_product,
                  corvane_core::slug(r.resolved_source), r.resolved_url));
      if (!a) continue;
      a->content_identity = r.content_identity;
      update_artifact_input_fetch_keys(manifest, a->artifact_key, r.input_fetch_keys);
    }
    for (const auto& b : direct->blockers) set("direct:" + b.recipe_slug, ArtifactState::Blocked, b.reason);
  }

  if (derived) {
    const std::string_view mode = derived::to_text(derived->source_mode);
    const auto& shared = derived->shared_timing;
    for (const auto& r : derived->recipes) {
      const std::string_view route = derived::to_text(r.source_route);
      std::string detail;
      if (!shared.fetch_decode) {
        detail = fmt::format(
            "source_mode={} source_route={} native_thermo_only native_extract_ms={} native_compare_ms={}",
            mode, route, shared.native_extract_ms, shared.native_compare_ms);
      } else {
        const auto& s = shared.fetch_decode->surface_fetch;
        const auto& p = shared.fetch_decode->pressure_fetch;
        detail = fmt::format(
            "source_mode={} source_route={} shared_surface planned_family={} fetched_family={} "
            "resolved_source={}; "
            "shared_pressure planned_family={} fetched_family={} resolved_source={}",
            mode, route, s.planned_product, s.fetched_product, corvane_core::slug(s.resolved_source),
            p.planned_product, p.fetched_product, corvane_core::slug(p.resolved_source));
      }
      auto* a = set("derived:" + r.recipe_slug, ArtifactState::Complete, std::move(detail));
      if (!a) continue;
      a->content_identity = r.content_identity;
      update_artifact_input_fetch_keys(manifest, a->artifact_key, r.input_fetch_keys);
    }
    for (const auto& b : derived->blockers)
      set("derived:" + b.recipe_slug, ArtifactState::Blocked,
          fmt::format("source_mode={} source_route={} {}", mode, derived::to_text(b.source_route), b.reason));
  }

  if (windowed) {
    for (const auto& p : windowed->products) {
      const std::string key = fmt::format("windowed:{}", windowed::slug(p.product));
      // A map the lane cannot vouch for by its bytes was not produced, whatever else it says.
      if (!p.content_identity) {
        set(key, ArtifactState::Failed, "rendered without a content identity");
        continue;
      }
      auto* a = set(key, ArtifactState::Complete, windowed_artifact_detail(p, windowed->shared_timing));
      if (!a) continue;
      a->content_identity = p.content_identity;
      auto keys = windowed::windowed_product_input_fetch_keys(p, windowed->shared_timing);
      if (!keys.empty()) update_artifact_input_fetch_keys(manifest, key, std::move(keys));
    }
    for (const auto& b : windowed->blockers)
      set(fmt::format("windowed:{}", windowed::slug(b.product)), ArtifactState::Blocked, b.reason);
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

}  // namespace corvane_products::non_ecape
