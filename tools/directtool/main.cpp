// directtool prepare REQUEST.json
// directtool run REQUEST.json
//
// Plans the direct recipes of one model hour, loads their files (each once) through the fetch cache,
// prepares the batch and prints its fetches, blockers and ready recipes as JSON on standard output.
// The request holds the direct batch request's members plus the run:
//
//   {"model": "nam", "date_yyyymmdd": "20041208", "cycle_utc": 12, "forecast_hour": 24,
//    "source": "nomads", "use_cache": false, "recipe_slugs": ["2m_temperature"],
//    "out_dir": "out", "cache_root": "cache", "product_overrides": {"nat": "sfc"},
//    "domain": {"slug": "conus", "bounds": [-127, -66, 23, 51.5]}, "width": 1400, "height": 1100,
//    "output_suffix": null, "subtitle_left": null, "subtitle_right": null,
//    "earth2_ensemble": "mean" | "deterministic" | "m3"}
//
// `run` prepares the batch once, then draws it for the request's "domain" and every entry of an
// optional "domains" list (same form) into out_dir, and prints the domains' reports as a JSON array.
// "place_labels": true (or a density word: "major", "aux", "dense") puts city labels on the maps.
//
// Exit status: 0 when the batch was prepared (blockers included) and, for run, every domain drawn;
// 1 when a call failed, 2 on usage.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "io/earth2_selector.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_prepare.hpp"
#include "products/direct/direct_report.hpp"
#include "products/places/render_environment.hpp"
#include "products/runtime/plan_load.hpp"

namespace {

using corvane_products::direct::DirectBatchRequest;
namespace e2 = corvane_io::earth2_archive;

// What prepare works from: `batch` goes to the direct planning and drawing calls, while the other
// members are used by the tool itself to build the cycle, the fetch plan and the domain list.
struct ToolRequest {
  DirectBatchRequest batch;
  std::vector<corvane_products::DomainSpec> extra_domains;
  std::uint8_t cycle_utc = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
  bool use_cache = true;
};

// Thrown by the request readers below. It does not derive from std::exception, so main's handler
// would not catch it; prepare must keep its own clause for it.
struct UsageError {
  std::string text;
};

// Reads a required member. A missing key throws UsageError; a present key of the wrong JSON type
// throws nlohmann's own exception, which prepare catches as well. contains() is false on anything
// but an object, so a domain given as a number is reported as missing its `slug`.
template <class T>
T member(const nlohmann::json& obj, const char* key) {
  if (!obj.contains(key)) throw UsageError{std::string("missing field `") + key + "`"};
  return obj.at(key).get<T>();
}

// A missing key and an explicit null both mean unset. An empty string counts as set and is passed
// on.
std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  if (!obj.contains(key) || obj.at(key).is_null()) return std::nullopt;
  return obj.at(key).get<std::string>();
}

// The order of the tests matters: "mean" starts with 'm' too, so the statistic names are tried
// before the member form. "m3" is no statistic, so its "3" is parsed and gives member 3.
std::optional<e2::Earth2EnsembleSelector> ensemble_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "deterministic") return e2::Earth2EnsembleSelector::deterministic();
  if (const auto stat = e2::parse_earth2_ensemble_stat(*text))
    return e2::Earth2EnsembleSelector::statistic(*stat);
  // The length test keeps a bare "m" away from stoul, which throws on empty text; it ends in the
  // UsageError below instead.
  if (text->size() > 1 && (*text)[0] == 'm') {
    const unsigned long index = std::stoul(text->substr(1));
    // Bounded so that the cast to 16 bits keeps the number: "m65535" is accepted, while "m65536"
    // would wrap to member 0 and is refused.
    if (index <= 0xffff) return e2::Earth2EnsembleSelector::member(static_cast<std::uint16_t>(index));
  }
  throw UsageError{"invalid earth2_ensemble \"" + *text + "\""};
}

// Turns the request text into a ToolRequest or throws: UsageError for what is checked here,
// nlohmann's exceptions for malformed JSON and wrong types.
ToolRequest read_request(const std::string& text) {
  const nlohmann::json doc = nlohmann::json::parse(text);
  if (!doc.is_object()) throw UsageError{"the request must be a JSON object"};
  ToolRequest r;
  DirectBatchRequest& b = r.batch;
  // No request member sets these two; they come from the process the tool runs in.
  b.render_settings = corvane_products::render_settings_from_environment();
  b.lane_settings = corvane_products::LaneSettings::from(corvane_core::process_settings());
  auto model = corvane_core::parse_model_id(member<std::string>(doc, "model"));
  if (!model) throw UsageError{model.error().message()};
  b.model = *model;
  b.date_yyyymmdd = member<std::string>(doc, "date_yyyymmdd");
  r.cycle_utc = member<std::uint8_t>(doc, "cycle_utc");
  b.forecast_hour = member<std::uint16_t>(doc, "forecast_hour");
  // value() falls back to the default for a missing key alone. A null here is a type error, unlike
  // the null that optional_text accepts for the suffix and subtitles.
  auto source = corvane_core::parse_source_id(doc.value("source", std::string("nomads")));
  if (!source) throw UsageError{source.error().message()};
  r.source = *source;
  r.use_cache = doc.value("use_cache", true);
  b.recipe_slugs = member<std::vector<std::string>>(doc, "recipe_slugs");
  b.out_dir = doc.value("out_dir", std::string("corvane_outputs/direct"));
  b.cache_root = doc.value("cache_root", std::string("corvane_outputs/cache"));
  if (doc.contains("product_overrides"))
    b.product_overrides = doc.at("product_overrides").get<std::map<std::string, std::string>>();
  // Shared by "domain" and the entries of "domains". The bounds go west, east, south, north, so
  // [-127, -66, 23, 51.5] spans 127 W to 66 W and 23 N to 51.5 N. The count is checked before the
  // indexing.
  const auto domain_of = [](const nlohmann::json& d) {
    corvane_products::DomainSpec domain;
    domain.slug = member<std::string>(d, "slug");
    const auto bounds = member<std::vector<double>>(d, "bounds");
    if (bounds.size() != 4) throw UsageError{"domain bounds must hold west, east, south, north"};
    domain.west = bounds[0];
    domain.east = bounds[1];
    domain.south = bounds[2];
    domain.north = bounds[3];
    return domain;
  };
  // Without "domain" the batch keeps the domain it was constructed with, and `run` still draws
  // that one first.
  if (doc.contains("domain")) b.domain = domain_of(doc.at("domain"));
  if (doc.contains("domains"))
    for (const auto& d : doc.at("domains")) r.extra_domains.push_back(domain_of(d));
  // Missing or null leaves the batch's own setting. A boolean switches labels on or off without
  // naming a density; text switches them on and passes the word along unchecked.
  if (doc.contains("place_labels") && !doc.at("place_labels").is_null()) {
    const auto& labels = doc.at("place_labels");
    if (labels.is_boolean()) {
      b.place_labels = corvane_products::direct::PlaceLabelSettings{labels.get<bool>(), std::nullopt};
    } else {
      b.place_labels = corvane_products::direct::PlaceLabelSettings{true, labels.get<std::string>()};
    }
  }
  // The typed default also sets the type that value() returns; a plain 1400 would read the member
  // as int.
  b.width = doc.value("width", std::uint32_t{1400});
  b.height = doc.value("height", std::uint32_t{1100});
  b.output_suffix = optional_text(doc, "output_suffix");
  b.subtitle_left = optional_text(doc, "subtitle_left");
  b.subtitle_right = optional_text(doc, "subtitle_right");
  b.earth2_ensemble = ensemble_of(optional_text(doc, "earth2_ensemble"));
  return r;
}

// Does the work of both commands and returns the exit status: 2 while the request is being read, 1
// once a later call fails. It prints its JSON as the last step, so a failure reported here leaves
// no partial document on standard output.
int prepare(const std::string& path, bool render) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "directtool: cannot read " << path << "\n";
    return 2;
  }
  // An empty file gives empty text, which the JSON parser rejects, so it ends as an invalid
  // request.
  std::ostringstream text;
  text << in.rdbuf();
  ToolRequest request;
  try {
    request = read_request(text.str());
  } catch (const UsageError& e) {
    std::cerr << "directtool: invalid request: " << e.text << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "directtool: invalid request: " << e.what() << "\n";
    return 2;
  }
  const DirectBatchRequest& batch = request.batch;
  // The date and hour are judged here, after parsing, so a refused cycle returns 1 and not 2.
  auto cycle = corvane_core::CycleSpec::create(batch.date_yyyymmdd, request.cycle_utc);
  if (!cycle) {
    std::cerr << "directtool: " << cycle.error().message() << "\n";
    return 1;
  }
  auto groups = corvane_products::direct::plan_direct_fetch_groups(batch);
  if (!groups) {
    std::cerr << "directtool: " << groups.error().message() << "\n";
    return 1;
  }
  corvane_products::ExecutionPlan plan = corvane_products::direct::direct_fetch_execution_plan(
      batch.model, *cycle, batch.forecast_hour, request.source, *groups);
  corvane_products::PlanLoadOptions options;
  // The cache settings and ensemble choice repeat the request's, so that the load and the
  // preparation below work from the same cache and the same selection.
  options.cache_root = batch.cache_root;
  options.use_cache = request.use_cache;
  options.earth2_ensemble = batch.earth2_ensemble;
  // The plan is moved from here and must not be used afterwards.
  auto loaded = corvane_products::load_execution_plan(std::move(plan), options);
  if (!loaded) {
    std::cerr << "directtool: " << loaded.error().message() << "\n";
    return 1;
  }
  auto prepared = corvane_products::direct::prepare_direct_batch_from_loaded(batch, *loaded, batch.cache_root,
                                                                             request.use_cache);
  if (!prepared) {
    std::cerr << "directtool: " << prepared.error().message() << "\n";
    return 1;
  }

  if (render) {
    // The request's own domain comes first, then "domains" in the order given, and the reports
    // follow that order. Duplicates are kept, so a domain listed twice is drawn twice.
    std::vector<corvane_products::DomainSpec> domains{batch.domain};
    domains.insert(domains.end(), request.extra_domains.begin(), request.extra_domains.end());
    nlohmann::json reports = nlohmann::json::array();
    for (const auto& domain : domains) {
      // Each domain gets its own copy of the request with just the domain replaced. The prepared
      // batch is shared, so loading is not repeated per map area.
      DirectBatchRequest one = batch;
      one.domain = domain;
      // The start time is taken anew for each domain, so the loading and the domains drawn before
      // lie outside it.
      auto report = corvane_products::direct::run_direct_batch_from_prepared_with_total_start(
          one, *prepared, std::chrono::steady_clock::now());
      // The first domain to fail ends the run. Reports already collected for earlier domains are
      // then not printed.
      if (!report) {
        std::cerr << "directtool: " << domain.slug << ": " << report.error() << "\n";
        return 1;
      }
      reports.push_back(corvane_products::direct::to_json(*report));
    }
    std::cout << reports.dump(2) << "\n";
    return 0;
  }

  nlohmann::json out = nlohmann::json::object();
  // The lists are made arrays before they are filled, so that an empty one prints as [] instead of
  // null or a missing key.
  out["blockers"] = nlohmann::json::array();
  for (const auto& b : prepared->blockers) out["blockers"].push_back(corvane_products::direct::to_json(b));
  out["cache_store_failures"] = prepared->cache_store_failures;
  out["cycle_utc"] = prepared->cycle_utc;
  out["date_yyyymmdd"] = prepared->date_yyyymmdd;
  out["fetches"] = nlohmann::json::array();
  for (const auto& f : prepared->fetches) out["fetches"].push_back(corvane_products::direct::to_json(f));
  out["fields"] = nlohmann::json::array();
  // A summary of each decoded field: its key, grid size and units, without the values.
  for (const auto& [selector, field] : prepared->fields) {
    out["fields"].push_back(
        {{"key", selector.key()}, {"nx", field.grid.nx()}, {"ny", field.grid.ny()}, {"units", field.units}});
  }
  out["forecast_hour"] = batch.forecast_hour;
  out["model"] = prepared->model;
  out["recipes"] = nlohmann::json::array();
  for (const auto& r : prepared->recipes) out["recipes"].push_back(std::string(r.recipe->slug));
  out["source"] = prepared->source;
  std::cout << corvane_core::to_pretty_json(out) << "\n";
  // Blockers do not change the status: a batch with blocked recipes still returns 0, so a caller
  // has to look at "blockers".
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument count but two leaves the command empty, which leads to the usage text without
  // reading a missing argv entry.
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "prepare" && command != "run") {
    std::cerr << "usage: directtool prepare|run REQUEST.json\n";
    return 2;
  }
  // Catches what the stages after request reading throw; prepare has already turned request errors
  // into status 2.
  try {
    return prepare(argv[2], command == "run");
  } catch (const std::exception& e) {
    std::cerr << "directtool: " << e.what() << "\n";
    return 1;
  }
}
