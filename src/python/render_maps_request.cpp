#include "python/render_maps_request.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/free_memory.hpp"
#include "core/json.hpp"
#include "io/fetch_cache.hpp"
#include "models/catalogue.hpp"
#include "products/derived/derived_batch.hpp"
#include "products/derived/derived_render.hpp"
#include "products/direct/direct_render.hpp"
#include "products/frame/render_settings.hpp"
#include "products/publication/publication.hpp"
#include "products/publication/publication_provenance.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_catalogue.hpp"

namespace corvane_python {

namespace {

// The folders the run writes into, judged before anything is fetched or made: the output folder,
// the cache folder and each domain's folder in the output folder. One that cannot be made refuses
// the request at once and leaves no folder; the lanes make a domain's folder (and the heavy batches
// every folder) only once the run's files are fetched. A slug that leaves the output folder is the
// hour runner's to refuse, in its own words. The lanes name what only the making can find.
PyResult<void> check_run_folders(const RenderMapsPlan& plan) {
  const auto refused = [](std::string_view what, const std::filesystem::path& folder,
                          const std::error_code& code) {
    return std::unexpected(
        PyError::runtime_error(corvane_core::cannot_create_folder_text(what, folder, code)));
  };
  if (const std::error_code seen = corvane_core::folder_refusal(plan.out_dir))
    return refused("output folder", plan.out_dir, seen);
  if (plan.use_cache) {
    if (const std::error_code seen = corvane_core::folder_refusal(plan.cache_root))
      return refused("cache folder", plan.cache_root, seen);
  }
  for (const corvane_products::DomainSpec& domain : plan.domains) {
    if (!corvane_products::is_safe_domain_slug(domain.slug)) continue;
    const std::filesystem::path folder = plan.out_dir / domain.slug;
    if (const std::error_code seen = corvane_core::folder_refusal(folder))
      return refused("output folder", folder, seen);
  }
  return {};
}

// The names the run gives its files in one domain's folder: every map of the request, and with a
// light lane the folder's record and this attempt's copy of it. The run's cycle when it is given, else
// the model's latest cycle hour (the widest the names can be once the run is found).
std::vector<std::string> domain_file_names(const RenderMapsPlan& plan,
                                           const corvane_products::DomainSpec& domain) {
  namespace non_ecape = corvane_products::non_ecape;
  std::uint8_t cycle = 0;
  if (plan.cycle_utc) {
    cycle = *plan.cycle_utc;
  } else {
    for (const std::uint8_t hour : corvane_models::model_catalog_entry(plan.model).cycle_hours_utc)
      cycle = std::max(cycle, hour);
  }
  // The ensemble slice's mark, the longer of the two lanes' forms.
  const std::string suffix =
      std::max(corvane_products::direct::direct_ensemble_name_suffix(plan.earth2_ensemble),
               corvane_products::derived::derived_output_suffix(plan.earth2_ensemble, std::nullopt),
               [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> names;
  const auto map = [&](std::string_view product) {
    std::string name = non_ecape::expected_output_relative_path(plan.model, plan.date_yyyymmdd, cycle,
                                                                plan.forecast_hour, domain.slug, product);
    names.push_back(name.insert(name.size() - std::string_view(".png").size(), suffix));
  };
  for (const auto* slugs :
       {&plan.direct_recipe_slugs, &plan.derived_recipe_slugs, &plan.heavy_derived_recipe_slugs})
    for (const std::string& product : *slugs) map(product);
  for (const auto product : plan.windowed_products) map(corvane_products::windowed::slug(product));
  if (!plan.direct_recipe_slugs.empty() || !plan.derived_recipe_slugs.empty() ||
      !plan.windowed_products.empty()) {
    const std::string label = non_ecape::non_ecape_run_label(plan.model, plan.date_yyyymmdd, cycle,
                                                             plan.forecast_hour, domain.slug);
    names.push_back(label + "_run_manifest.json");
    names.push_back(
        corvane_products::attempt_manifest_path({}, label, corvane_products::new_attempt_id()).native());
  }
  return names;
}

// The files the run writes, judged before anything is fetched or made: the longest path in each
// domain's folder (with the temporary it is first written under) and the longest the caches can
// write under the cache folder. A cache folder too deep for its entries is named as too long.
PyResult<void> check_run_files(const RenderMapsPlan& plan) {
  for (const corvane_products::DomainSpec& domain : plan.domains) {
    if (!corvane_products::is_safe_domain_slug(domain.slug)) continue;
    const std::vector<std::string> names = domain_file_names(plan, domain);
    const auto longest = std::ranges::max_element(names, {}, &std::string::size);
    if (longest == names.end()) continue;
    const std::filesystem::path path = plan.out_dir / domain.slug / *longest;
    if (const std::error_code seen = corvane_core::file_name_refusal(path))
      return std::unexpected(PyError::runtime_error(corvane_core::cannot_write_file_text(path, seen)));
  }
  if (plan.use_cache) {
    corvane_io::FetchRequest like;
    like.request.model = plan.model;
    like.request.cycle.date_yyyymmdd = plan.date_yyyymmdd;
    like.request.forecast_hour = plan.forecast_hour;
    like.source_override = plan.source;
    like.earth2_ensemble = plan.earth2_ensemble;
    const std::filesystem::path entry =
        corvane_io::cache::longest_cache_entry(plan.cache_root, std::move(like));
    // The longest names an entry holds: the fetch's metadata, and a decoded record of a domain's crop
    // (grid indices of five digits).
    const corvane_products::GridCropWindow widest{99999, 99999, 99999, 99999};
    const std::filesystem::path longest[] = {
        entry / corvane_io::cache::kFetchMetaName,
        corvane_products::derived::cropped_decode_cache_path_from(
            corvane_products::decode_cache_path_in(entry, "pressure"), "pressure", widest)};
    for (const std::filesystem::path& path : longest) {
      if (const std::error_code seen = corvane_core::file_name_refusal(path))
        return std::unexpected(PyError::runtime_error(
            corvane_core::cannot_create_folder_text("cache folder", plan.cache_root, seen)));
    }
  }
  return {};
}

}  // namespace

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request) {
  return render_maps_json_impl(std::move(request), default_plan_runner_engines());
}

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request, const PlanRunnerEngines& engines) {
  auto plan = normalize_render_maps_request(std::move(request));
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto folders = check_run_folders(*plan); !folders) return std::unexpected(std::move(folders.error()));
  if (auto files = check_run_files(*plan); !files) return std::unexpected(std::move(files.error()));
  auto report = run_render_maps_plan(std::move(*plan), engines);
  // The run's working memory (decoded fields, map buffers of every render thread) is freed by now;
  // what the allocator kept of it goes back, so that a process making call after call does not hold
  // each call's high-water mark as its own.
  corvane_core::release_free_memory();
  if (!report) return std::unexpected(std::move(report.error()));
  try {
    return corvane_core::to_pretty_json(*report);
  } catch (const std::exception& error) {  // the writer refuses text that is not UTF-8
    return std::unexpected(PyError::runtime_error(error.what()));
  }
}

}  // namespace corvane_python
