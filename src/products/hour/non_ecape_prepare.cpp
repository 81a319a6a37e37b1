// Shared hour preparation: products sorted and checked, folders made, the run settled, one
// execution plan of every file the lanes read loaded once, and (with several domains) the lane
// inputs prepared once for all of them.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "models/catalogue.hpp"
#include "models/recipe.hpp"
#include "products/catalogue/product_catalogue.hpp"
#include "products/direct/direct_render.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/runtime/model_facts.hpp"

namespace corvane_products::non_ecape {

namespace {

using Clock = std::chrono::steady_clock;
using M = ModelId;

// Turns one multi-domain request into a PreparedNonEcapeHour that the lanes can draw from.
// prepare_non_ecape_hour drives the rest: it sorts the products, refuses what it cannot run,
// settles the run, then lets each lane that has products add to a shared SharedPlanInputs.
// build_shared_non_ecape_execution_plan merges those inputs into one plan, which is loaded into a
// bundle set held by shared pointer, and the lanes then prepare from it. Order matters: lanes plan
// against a settled run, and they prepare only after the load. Failures come back as HourError
// values, and timings gather in the result as the steps finish.
HourError load_error(const RuntimeError& e) {
  return HourError::text(e.message());
}

}  // namespace

// Adds to the totals instead of assigning them, so one timing record can take in several loaded
// sets. Only sets that loaded reach this point; a failed load adds nothing to the counts.
void add_load_totals(NonEcapeSharedTiming& t, const LoadedBundleSet& set) {
  t.shared_fetch_ms_total += set.fetch_ms_total;
  t.shared_decode_surface_ms_total += set.surface_decode_ms_total;
  t.shared_decode_pressure_ms_total += set.pressure_decode_ms_total;
  t.shared_fetched_bundle_count += set.fetched.size();
  t.shared_surface_decode_count += set.surface.size();
  t.shared_pressure_decode_count += set.pressure.size();
}

std::expected<void, HourError> validate_requested_domains(std::span<const DomainSpec> domains) {
  if (domains.empty())
    return std::unexpected(HourError::text("multi-domain non-ECAPE hour runner needs at least one domain"));
  // The views point into the caller's specs, which outlive this set, so no slug is copied.
  std::set<std::string_view> seen;
  // Runs over the whole list before any slug is checked as a folder name, so a list with both
  // problems is reported as a duplicate. Slugs a, b, a fail at the third entry, where insert finds
  // a already present.
  for (const auto& d : domains) {
    if (!seen.insert(d.slug).second)
      return std::unexpected(HourError::text(fmt::format("duplicate multi-domain slug '{}'", d.slug)));
  }
  // The slug becomes the domain's folder under out_dir; one that leaves it is refused before any
  // folder exists.
  for (const auto& d : domains) {
    if (!direct::is_safe_direct_domain_slug(d.slug))
      return std::unexpected(HourError::text(
          fmt::format("domain slug '{}' does not name a folder inside the output folder", d.slug)));
  }
  return {};
}

// Moves direct slugs that the catalogue assigns to the windowed lane out of the direct list, so
// that each product is handled by one lane. Explicitly requested windowed products keep their
// place at the front, and moved ones follow in request order.
HrrrNonEcapeHourRequestedProducts sort_requested_products(const NonEcapeMultiDomainRequest& request) {
  HrrrNonEcapeHourRequestedProducts out;
  out.windowed_products = request.windowed_products;
  out.derived_recipe_slugs = request.derived_recipe_slugs;
  for (const auto& slug : request.direct_recipe_slugs) {
    const catalogue::LanedProduct product = catalogue::direct_recipe_lane(request.model, slug);
    if (product.lane != catalogue::ProductLane::Windowed) {
      out.direct_recipe_slugs.push_back(slug);
      continue;
    }
    // A product may be asked for both by its windowed name and by a direct slug; it is added only
    // if not yet listed. With windowed list [P] and direct slugs [x, y], where x maps to P and y
    // is direct, the result is windowed [P] and direct [y]. Repeats within the direct list itself
    // are kept.
    if (std::find(out.windowed_products.begin(), out.windowed_products.end(), *product.windowed) ==
        out.windowed_products.end())
      out.windowed_products.push_back(*product.windowed);
  }
  return out;
}

// Bounds are given as west, east, south, north in degrees. For the three fixed areas the requested
// domains play no part, so the result is the same whatever their number or order.
DomainSpec shared_domain_for(ModelId model, std::span<const DomainSpec> domains) {
  switch (model_facts(model).shared_area) {
    case SharedSourceArea::Conus:
      return {"conus_source", -127.0, -66.0, 23.0, 51.5};
    case SharedSourceArea::Global:
      return {"global_source", -180.0, 179.999, -90.0, 90.0};
    case SharedSourceArea::Alaska:
      return {"alaska_source", -180.0, -100.0, 40.0, 75.0};
    case SharedSourceArea::FirstDomain:
      break;
  }
  // Reached for FirstDomain. An empty list yields a default DomainSpec instead of reading front()
  // of an empty span, which would be undefined behaviour.
  return domains.empty() ? DomainSpec{} : domains.front();
}

std::expected<LatestRun, HourError> resolve_hrrr_run(std::string_view date_yyyymmdd,
                                                     std::optional<std::uint8_t> cycle_utc,
                                                     std::uint16_t forecast_hour, SourceId source,
                                                     const HourRunnerServices& services) {
  // A given cycle is only validated and the service is not asked, so the run keeps the source as
  // requested. Without one, the latest-run search receives the forecast hour too and its answer is
  // returned as is.
  if (cycle_utc) {
    auto cycle = corvane_core::CycleSpec::create(std::string(date_yyyymmdd), *cycle_utc);
    if (!cycle) return std::unexpected(HourError::text(cycle.error().message()));
    return LatestRun{M::Hrrr, std::move(*cycle), source};
  }
  auto run = services.latest_run(M::Hrrr, source, date_yyyymmdd, forecast_hour);
  if (!run) return std::unexpected(HourError::text(run.error().message()));
  return std::move(*run);
}

// Merges the needs of the derived and direct lanes into one builder. Passing null routes with
// include_derived_compute false leaves only the direct groups, which is how the caller builds its
// reduced plan. The native routes depend on routes alone and not on that flag.
ExecutionPlan build_shared_non_ecape_execution_plan(
    const LatestRun& run, std::uint16_t forecast_hour, std::span<const direct::FetchGroup> groups,
    const derived::PlannedDerivedSourceRoutes* routes, bool include_derived_compute,
    const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override,
    const derived::DerivedEngine& derived_engine) {
  ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);
  if (routes && include_derived_compute) {
    if (derived_engine.derived_compute_recipes_need_pressure(routes->compute_recipes)) {
      const ExecutionPlan severe = derived_engine.build_severe_execution_plan(
          run, forecast_hour, surface_product_override, pressure_product_override);
      // The severe plan's bundles are taken apart into their aliases, and each is required again
      // under its own product and family. This keeps the family names the severe plan gave them
      // while letting them share this builder with the other requirements.
      for (const auto& bundle : severe.bundles) {
        for (const auto& alias : bundle.aliases) {
          builder.require_with_logical_family(
              BundleRequirement{alias.product, bundle.id.forecast_hour, alias.bundle}, alias.family);
        }
      }
    } else if (!routes->compute_recipes.empty()) {
      // Recipes that need no pressure data ask for the surface file alone: the override if one is
      // given, else the model's default product.
      const std::string product = surface_product_override.value_or(
          std::string(corvane_models::model_catalog_entry(run.model).default_product));
      builder.require_with_logical_family(
          BundleRequirement{product, forecast_hour, corvane_core::CanonicalBundleDescriptor::SurfaceAnalysis},
          std::string("sfc"));
    }
  }
  if (routes) {
    std::set<std::string> seen;
    for (const auto& route : routes->native_routes) {
      // Several routes can read the same native product, and one requirement covers them. Routes
      // with products A, B, A add two requirements, under the families thermo-native:A and
      // thermo-native:B.
      if (!seen.insert(route.native_product).second) continue;
      builder.require_with_logical_family(
          BundleRequirement{route.native_product, forecast_hour,
                            corvane_core::CanonicalBundleDescriptor::NativeAnalysis},
          "thermo-native:" + route.native_product);
    }
  }
  // Index patterns are handed to the builder for these two sources only; for any other source the
  // same requirement is made without them.
  const bool byte_ranges = run.source == SourceId::Aws || run.source == SourceId::Google;
  for (const auto& group : groups) {
    // Each planned product becomes a logical family on the same requirement, so a group with three
    // planned products names one file three times under three families.
    for (const auto& family : group.planned_products) {
      const BundleRequirement requirement{group.product, forecast_hour,
                                          corvane_core::CanonicalBundleDescriptor::NativeAnalysis};
      if (byte_ranges) {
        builder.require_with_logical_family_and_patterns(requirement, family, group.idx_patterns);
      } else {
        builder.require_with_logical_family(requirement, family);
      }
    }
  }
  return std::move(builder).build();
}

// Cheap refusals come first, then folders, run, plans, load and lane preparation. An error at any
// step drops the partly filled result.
std::expected<PreparedNonEcapeHour, HourError> prepare_non_ecape_hour(
    const NonEcapeMultiDomainRequest& request, const HourRunnerServices& services) {
  const Clock::time_point start = services.now();
  const auto since = [&](Clock::time_point from) { return elapsed_ms(from, services.now()); };
  PreparedNonEcapeHour out;
  // Refers into the result, so each duration is stored where the caller will read it without a
  // copy at the end.
  NonEcapeSharedTiming& timing = out.shared_timing;

  out.requested = sort_requested_products(request);
  const auto& requested = out.requested;
  if (requested.direct_recipe_slugs.empty() && requested.derived_recipe_slugs.empty() &&
      requested.windowed_products.empty())
    return std::unexpected(
        HourError::text("unified non-ECAPE hour runner needs at least one direct recipe, derived recipe, or "
                        "windowed product"));

  if (!std::all_of(requested.windowed_products.begin(), requested.windowed_products.end(),
                   [&](auto p) { return catalogue::windowed_offered(request.model, p); })) {
    return std::unexpected(
        HourError::text(fmt::format("requested windowed products are not supported by model {}; HRRR "
                                    "supports the full windowed family, "
                                    "while the v0.5 cross-model GRIB path supports qpf_total only",
                                    corvane_core::slug(request.model))));
  }

  for (const auto& slug : requested.derived_recipe_slugs) {
    // Only a slug that parses to a heavy recipe is refused here; one that does not parse passes
    // this loop without an error.
    auto recipe = derived::parse_derived_recipe(slug);
    if (recipe && derived::is_heavy(*recipe))
      return std::unexpected(
          HourError::text(fmt::format("derived recipe '{}' is a heavy ECAPE product; use derived_batch or a "
                                      "heavy runner instead of non_ecape_hour",
                                      slug)));
  }

  // A cycle given is checked before any folder is made, so a refused request leaves nothing on disk;
  // the folders come before a search for the latest run, so an unusable one is named at once.
  if (request.cycle_utc) {
    // The parsed cycle is thrown away, as only its validity matters here; it is built again when
    // the run is settled.
    if (auto cycle = corvane_core::CycleSpec::create(request.date_yyyymmdd, *request.cycle_utc); !cycle)
      return std::unexpected(HourError::text(cycle.error().message()));
  }

  // Made whole or not at all, so a request refused for one leaves no folder; once made they stay,
  // whatever the run meets later.
  std::vector<std::filesystem::path> folders = {request.out_dir};
  if (request.use_cache) folders.push_back(request.cache_root);
  // The index returned on failure follows the order of the folder list: 0 is the output folder,
  // and 1 can only be the cache root, present when caching is on.
  if (const auto refused = corvane_core::create_all_folders(folders))
    return std::unexpected(HourError::folder(refused->index == 0 ? "output folder" : "cache folder",
                                             folders[refused->index], refused->code));

  const Clock::time_point resolve_start = services.now();
  if (request.model == M::Hrrr) {
    auto run = resolve_hrrr_run(request.date_yyyymmdd, request.cycle_utc, request.forecast_hour,
                                request.source, services);
    if (!run) return std::unexpected(std::move(run.error()));
    out.run = std::move(*run);
  } else if (request.cycle_utc) {
    auto cycle = corvane_core::CycleSpec::create(request.date_yyyymmdd, *request.cycle_utc);
    if (!cycle) return std::unexpected(HourError::text(cycle.error().message()));
    out.run = LatestRun{request.model, std::move(*cycle), request.source};
  } else {
    auto run =
        services.latest_run(request.model, request.source, request.date_yyyymmdd, request.forecast_hour);
    if (!run) return std::unexpected(HourError::text(run.error().message()));
    out.run = std::move(*run);
  }
  timing.resolve_run_ms = since(resolve_start);

  // The lanes given products, in list order: the derived lane's plan reads the direct lane's groups.
  std::vector<const Lane*> lanes;
  // A lane with no products is left out of both planning and preparation below.
  for (const auto& lane : services.lanes)
    if (!lane->products(requested).empty()) lanes.push_back(lane.get());
  // Filled by the lanes' plan calls and passed again to prepare. It lives only for this call, so
  // nothing in the result may keep a pointer into it.
  SharedPlanInputs inputs;
  for (const Lane* lane : lanes) {
    if (auto planned = lane->plan(request, out, inputs, services.now); !planned)
      return std::unexpected(std::move(planned.error()));
  }
  const auto& groups = inputs.groups;
  const auto* routes = inputs.routes ? &*inputs.routes : nullptr;
  // A plan without routes never asks the derived engine.
  static const derived::DerivedEngine no_routes;
  const derived::DerivedEngine& routes_engine = inputs.routes_engine ? *inputs.routes_engine : no_routes;

  PlanLoadOptions options;
  options.cache_root = request.cache_root;
  options.earth2_ensemble = request.earth2_ensemble;
  options.use_cache = request.use_cache;
  options.pressure_optional_fields = request.lane_settings.pressure_optional_fields;
  // The direct lane reads its files by selector: each keeps only the messages of its fields (a
  // file the derived lane decodes too is kept whole by the loader).
  for (const auto& group : groups) options.kept_fields.emplace(group.product, group.selectors);
  const auto load =
      [&](ExecutionPlan plan) -> std::expected<std::shared_ptr<const LoadedBundleSet>, RuntimeError> {
    // An empty plan is a success with a null pointer, so out.loaded can be null after a good
    // preparation.
    if (plan.bundles.empty()) return nullptr;
    auto loaded = services.load_plan(std::move(plan), options);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    add_load_totals(timing, *loaded);
    return std::make_shared<const LoadedBundleSet>(std::move(*loaded));
  };
  const auto plan_of = [&](const derived::PlannedDerivedSourceRoutes* r, bool include) {
    return build_shared_non_ecape_execution_plan(out.run, request.forecast_hour, groups, r, include,
                                                 request.surface_product_override,
                                                 request.pressure_product_override, routes_engine);
  };
  // HRRR tries the combined plan whatever the lanes left behind. Another model does so only if
  // planning set neither a derived note nor a cropped pair; otherwise just the direct groups are
  // loaded here, if there are any.
  if (request.model == M::Hrrr || (!out.derived_shared_note && !inputs.cropped_pair)) {
    ExecutionPlan plan = plan_of(routes, true);
    const Clock::time_point load_start = services.now();
    auto loaded = load(std::move(plan));
    // A failure while routes are in the plan must not cost the direct maps, so the message is kept
    // as a note and the load is tried again without the derived needs. Only a failure of that
    // second load ends the hour. With no direct groups the second plan asks for nothing, and the
    // hour continues without a loaded set.
    if (!loaded && routes) {
      out.derived_shared_note = "derived/shared execution plan failed: " + loaded.error().message();
      loaded = load(plan_of(nullptr, false));
    }
    // Covers both attempts when the first one failed, including the building of the second plan;
    // the first plan was built before the clock started.
    timing.shared_load_decode_ms += since(load_start);
    if (!loaded) return std::unexpected(load_error(loaded.error()));
    out.loaded = std::move(*loaded);
  } else if (!groups.empty()) {
    ExecutionPlan plan = plan_of(nullptr, false);
    const Clock::time_point load_start = services.now();
    auto loaded = load(std::move(plan));
    timing.shared_load_decode_ms += since(load_start);
    if (!loaded) return std::unexpected(load_error(loaded.error()));
    out.loaded = std::move(*loaded);
  }

  // Runs after the load because the lanes receive the result with its loaded set and any derived
  // note already in place.
  for (const Lane* lane : lanes) {
    if (auto ready = lane->prepare(request, out, inputs, services.now); !ready)
      return std::unexpected(std::move(ready.error()));
  }

  timing.total_prepare_ms = since(start);
  return out;
}

}  // namespace corvane_products::non_ecape
