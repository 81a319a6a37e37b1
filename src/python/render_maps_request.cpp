#include "python/render_maps_request.hpp"

#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/free_memory.hpp"
#include "core/json.hpp"
#include "products/frame/render_settings.hpp"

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
        PyError::runtime_error(corvane_core::cannot_create_folder_text(what, folder, code.message())));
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

}  // namespace

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request) {
  return render_maps_json_impl(std::move(request), default_plan_runner_engines());
}

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request, const PlanRunnerEngines& engines) {
  auto plan = normalize_render_maps_request(std::move(request));
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto folders = check_run_folders(*plan); !folders) return std::unexpected(std::move(folders.error()));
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
