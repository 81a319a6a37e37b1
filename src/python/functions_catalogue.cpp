// The catalogue and model-run queries: argument parsing in the order each query checks it, then
// the work, which answers with pretty JSON text.

#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "io/fetch.hpp"
#include "models/catalogue.hpp"
#include "models/latest_run.hpp"
#include "models/queries.hpp"
#include "python/functions.hpp"
#include "python/parsers.hpp"

namespace corvane_python {

namespace {

using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;

// ---------------------------------------------------------------------------------------------
// The work of each query, reached only with valid arguments.

PyResult<std::string> models_document() {
  // Returns plain text with no failure case of its own; PyResult keeps the signature in line with
  // the other queries.
  return corvane_models::list_models_json();
}

PyResult<std::string> resolved_urls_document(const ModelRunRequest& request) {
  auto document = corvane_models::resolve_urls_json(request);
  if (!document) {
    // The error here is already plain text, so it is moved straight into the message instead of
    // going through runtime_error_from like the errors of the fetching queries below.
    return std::unexpected(PyError::runtime_error(std::move(document.error())));
  }
  return std::move(*document);
}

PyResult<std::string> latest_run_document(ModelId model, const std::string& date,
                                          std::optional<SourceId> source) {
  // The date is passed as the caller wrote it, and a missing source stays an empty optional.
  // Failures reported by the lookup, whatever their cause, become RuntimeError.
  auto latest =
      corvane_io::latest_available_run(corvane_io::FetchContext::make_default(), model, source, date);
  if (!latest) {
    return std::unexpected(runtime_error_from(latest.error()));
  }
  // ordered_json keeps insertion order, so the text lists model, cycle, source. The default json
  // type would sort the keys and put cycle first.
  nlohmann::ordered_json out;
  out["model"] = latest->model;
  out["cycle"] = latest->cycle;
  out["source"] = latest->source;
  return corvane_core::to_pretty_json(out);
}

PyResult<std::string> available_hours_document(ModelId model, const std::string& date, std::uint8_t hour,
                                               const std::string& product, std::optional<SourceId> source) {
  auto hours = corvane_io::available_forecast_hours(corvane_io::FetchContext::make_default(), model, date,
                                                    hour, product, source);
  if (!hours) {
    return std::unexpected(runtime_error_from(hours.error()));
  }
  // The parentheses matter: with braces, nlohmann's initializer-list constructor could wrap the
  // list in a second array.
  return corvane_core::to_pretty_json(nlohmann::ordered_json(*hours));
}

PyResult<std::string> probe_document(const ModelRunRequest& request, std::optional<SourceId> source,
                                     const std::vector<std::string>& inventory_patterns) {
  // The request is already validated when it gets here. The source restriction and the patterns
  // travel next to it in the FetchRequest.
  auto probes =
      corvane_io::probe_sources(corvane_io::FetchContext::make_default(),
                                corvane_io::FetchRequest{request, source, inventory_patterns, std::nullopt});
  if (!probes) {
    return std::unexpected(runtime_error_from(probes.error()));
  }
  // Starting as an explicit array makes an empty probe list print as [] and not as null, which a
  // default-constructed value would give.
  auto out = nlohmann::ordered_json::array();
  for (const corvane_io::ProbeResult& probe : *probes) {
    nlohmann::ordered_json entry;
    entry["source"] = probe.source;
    entry["available"] = probe.available;
    entry["grib_url"] = probe.grib_url;
    // A probe without an index URL still gets the key, with null as its value, so each entry has
    // the same four keys. Both branches are spelled as ordered_json because the conditional needs
    // a common type.
    entry["idx_url"] =
        probe.idx_url ? nlohmann::ordered_json(*probe.idx_url) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(entry));
  }
  return corvane_core::to_pretty_json(out);
}

// ---------------------------------------------------------------------------------------------
// Shared argument steps

std::string product_or_default(ModelId model, const std::optional<std::string>& product) {
  // Only an absent product selects the model's catalogue default. Text that was given is used as
  // it stands, an empty string included.
  if (product) {
    return *product;
  }
  return std::string(corvane_models::model_catalog_entry(model).default_product);
}

// Date and hour are checked together by CycleSpec::create, and a refusal becomes ValueError
// because the caller's arguments are at fault.
PyResult<CycleSpec> build_cycle(const std::string& date, std::uint8_t hour) {
  return or_value_error(CycleSpec::create(date, hour));
}

// The forecast-hour limit of run requests (1000, or 43849 for aifs).
PyResult<ModelRunRequest> build_request(ModelId model, CycleSpec cycle, std::uint16_t forecast_hour,
                                        std::string product) {
  // The cycle and product are moved in, so the caller must not use its own cycle after this.
  return or_value_error(ModelRunRequest::create(model, std::move(cycle), forecast_hour, std::move(product)));
}

}  // namespace

PyResult<std::string> list_models_json() {
  return models_document();
}

// Checks model, date, hour, forecast hour.
PyResult<std::string> resolve_urls_json(const std::string& model, const std::string& date, std::uint8_t hour,
                                        std::uint16_t forecast_hour,
                                        const std::optional<std::string>& product) {
  // Each step returns at its first failure, so with both an unknown model and a bad date the model
  // is the one reported.
  auto model_id = parse_model(model);
  if (!model_id) {
    return std::unexpected(model_id.error());
  }
  auto cycle = build_cycle(date, hour);
  if (!cycle) {
    return std::unexpected(cycle.error());
  }
  // The model comes first for a second reason: the default product depends on it. cycle is moved
  // from here and not read again.
  auto request =
      build_request(*model_id, std::move(*cycle), forecast_hour, product_or_default(*model_id, product));
  if (!request) {
    return std::unexpected(request.error());
  }
  return resolved_urls_document(*request);
}

// Checks model then source; the date text goes to the probing unchecked.
PyResult<std::string> latest_run_json(const std::string& model, const std::string& date,
                                      const std::optional<std::string>& source) {
  auto model_id = parse_model(model);
  if (!model_id) {
    return std::unexpected(model_id.error());
  }
  // Two layers come back: the outer result fails on a source that does not parse, while the inner
  // optional is empty when none was given. Dereferencing once below therefore passes on an
  // optional, not a source.
  auto source_id = parse_optional_source(source);
  if (!source_id) {
    return std::unexpected(source_id.error());
  }
  return latest_run_document(*model_id, date, *source_id);
}

// Checks model then source; an invalid date or hour is not an error here (no hour is available).
PyResult<std::string> available_forecast_hours_json(const std::string& model, const std::string& date,
                                                    std::uint8_t hour,
                                                    const std::optional<std::string>& product,
                                                    const std::optional<std::string>& source) {
  auto model_id = parse_model(model);
  if (!model_id) {
    return std::unexpected(model_id.error());
  }
  auto source_id = parse_optional_source(source);
  if (!source_id) {
    return std::unexpected(source_id.error());
  }
  // Date and hour skip build_cycle and go to the lookup as given, which is what keeps a bad date
  // from turning into a ValueError here.
  return available_hours_document(*model_id, date, hour, product_or_default(*model_id, product), *source_id);
}

// Checks model, source, date, hour, forecast hour.
PyResult<std::string> probe_sources_json(const std::string& model, const std::string& date, std::uint8_t hour,
                                         std::uint16_t forecast_hour,
                                         const std::optional<std::string>& product,
                                         const std::optional<std::string>& source,
                                         const std::optional<std::vector<std::string>>& variable_patterns) {
  auto model_id = parse_model(model);
  if (!model_id) {
    return std::unexpected(model_id.error());
  }
  // The source is checked before the cycle, so a call with both a bad source and a bad date
  // reports the source.
  auto source_id = parse_optional_source(source);
  if (!source_id) {
    return std::unexpected(source_id.error());
  }
  // Unlike in available_forecast_hours_json, the date and hour must form a valid cycle here, since
  // the probe takes a full ModelRunRequest.
  auto cycle = build_cycle(date, hour);
  if (!cycle) {
    return std::unexpected(cycle.error());
  }
  auto request =
      build_request(*model_id, std::move(*cycle), forecast_hour, product_or_default(*model_id, product));
  if (!request) {
    return std::unexpected(request.error());
  }
  // Absent patterns and an empty list both mean the whole file.
  static const std::vector<std::string> kWholeFile;
  // Both operands are const lvalues, so the patterns are passed by reference without a copy. A
  // temporary empty vector in place of the static one would make the conditional copy the caller's
  // list.
  return probe_document(*request, *source_id, variable_patterns ? *variable_patterns : kWholeFile);
}

}  // namespace corvane_python
