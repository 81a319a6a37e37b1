/*
 * Reads the JSON request of the native satellite sequence call and turns it into the engine's
 * request. The first step fills a struct of optionals, so a member left out stays distinct from
 * one given as zero, false or an empty string. The second step works on that struct alone: it
 * settles the bounds, fills in defaults and adapts types. A malformed document therefore fails as
 * a JsonError from the first step, and an unusable set of bounds as a ValueError from the second.
 */
#include "python/native_sequence_request.hpp"

#include <chrono>
#include <utility>

#include "core/path_text.hpp"
#include "products/places/domains.hpp"
#include "python/render_maps_plan.hpp"

namespace corvane_python {

namespace {

namespace native = corvane_products::satellite::native_sequence;
using corvane_core::JsonKeys;
using corvane_core::JsonReader;
using corvane_core::ObjectReader;
using corvane_core::json_kind::PathText;

// Must equal the number of optional() calls in read_members, now 29, and the number of struct
// members; a member added to one has to be added to the others.
constexpr std::size_t kMembers = 29;

// The calls stand in the struct's declared order, because the array form assigns values by
// position: swapping two lines would swap their meaning there while the named form kept working.
// Where two keys are given, the second is the accepted alias.
void read_members(ObjectReader& o, RenderGoesNativeSequenceRequestJson& r) {
  o.optional(JsonKeys("satellite"), r.satellite);
  o.optional(JsonKeys("abi_product"), r.abi_product);
  o.optional(JsonKeys{std::string_view("abi_sector"), std::string_view("sector")}, r.abi_sector);
  o.optional(JsonKeys("product"), r.product);
  o.optional(JsonKeys{std::string_view("domain_slug"), std::string_view("domain")}, r.domain_slug);
  o.optional(JsonKeys{std::string_view("domain_label"), std::string_view("label")}, r.domain_label);
  o.optional(JsonKeys("bounds"), r.bounds);
  o.optional(JsonKeys("west"), r.west);
  o.optional(JsonKeys("east"), r.east);
  o.optional(JsonKeys("south"), r.south);
  o.optional(JsonKeys("north"), r.north);
  o.optional<PathText>(JsonKeys{std::string_view("out_dir"), std::string_view("out")}, r.out_dir);
  o.optional<PathText>(JsonKeys("cache_dir"), r.cache_dir);
  o.optional(JsonKeys{std::string_view("start_time_utc"), std::string_view("start")}, r.start_time_utc);
  o.optional(JsonKeys{std::string_view("end_time_utc"), std::string_view("end")}, r.end_time_utc);
  o.optional(JsonKeys("latest_count"), r.latest_count);
  o.optional(JsonKeys("scan_lookback_hours"), r.scan_lookback_hours);
  o.optional(JsonKeys("min_step_minutes"), r.min_step_minutes);
  o.optional(JsonKeys("use_cache"), r.use_cache);
  o.optional(JsonKeys("no_cache"), r.no_cache);
  o.optional(JsonKeys("downsample"), r.downsample);
  o.optional(JsonKeys("max_width"), r.max_width);
  o.optional(JsonKeys("max_height"), r.max_height);
  o.optional(JsonKeys("download_workers"), r.download_workers);
  o.optional(JsonKeys("render_workers"), r.render_workers);
  o.optional(JsonKeys("discovery_retries"), r.discovery_retries);
  o.optional(JsonKeys("retry_sleep_ms"), r.retry_sleep_ms);
  o.optional(JsonKeys("high_speed_png"), r.high_speed_png);
  o.optional(JsonKeys("png_compression"), r.png_compression);
}

// Adds the two parts as durations, so the fraction survives: 1 second and 500,000,000 nanoseconds
// become 1.5 seconds after the epoch.
corvane_products::satellite::goes::UtcTime to_goes_time(const corvane_core::UtcTime& t) {
  return corvane_products::satellite::goes::UtcTime(std::chrono::seconds(t.unix_seconds) +
                                                    std::chrono::nanoseconds(t.nanoseconds));
}

}  // namespace

std::expected<RenderGoesNativeSequenceRequestJson, corvane_core::JsonError> read_render_goes_native_sequence_request(
    std::string_view text) {
  JsonReader reader(text);
  RenderGoesNativeSequenceRequestJson request;
  if (reader.root() != nullptr) {
    ObjectReader object(reader, reader.root(), "struct RenderGoesNativeSequenceRequestJson", kMembers);
    if (object.valid()) {
      read_members(object, request);
      object.finish();
    }
  }
  // Problems met while reading are not tested one by one above; this is the single place where
  // they surface, so the request must not be used before it has passed.
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return request;
}

PyResult<native::GoesNativeSequenceRequest> native_sequence_request(const RenderGoesNativeSequenceRequestJson& d) {
  native::GoesNativeSequenceRequest r;
  if (d.bounds) {
    // The size is tested before indexing. An empty list counts as given and is refused; it does
    // not fall back to the four edges.
    if (d.bounds->size() != 4) return std::unexpected(PyError::value_error("bounds must be [west, east, south, north]"));
    r.bounds = {(*d.bounds)[0], (*d.bounds)[1], (*d.bounds)[2], (*d.bounds)[3]};
  } else {
    // Reached only without bounds; when bounds is present the separate edges are ignored. The
    // order west, east, south, north is both the layout of r.bounds and the order of checking, so
    // a document with just west and north is refused for east.
    const std::pair<const char*, const std::optional<double>*> edges[] = {
        {"west", &d.west}, {"east", &d.east}, {"south", &d.south}, {"north", &d.north}};
    for (std::size_t i = 0; i < 4; ++i) {
      // Tests presence, not value: an edge of 0.0 is accepted.
      if (!*edges[i].second) {
        return std::unexpected(PyError::value_error(std::string(edges[i].first) + " is required when bounds is omitted"));
      }
      r.bounds[i] = **edges[i].second;
    }
  }
  r.domain_slug = d.domain_slug.value_or("native_crop");
  r.satellite = d.satellite.value_or("goes18");
  r.abi_product = d.abi_product.value_or("ABI-L2-CMIPC");
  r.product = d.product.value_or("geocolor");
  r.sector = d.abi_sector;
  // Needs r.domain_slug with its default already applied, so it must stay below that assignment.
  // Without slug and label, the label is derived from "native_crop".
  r.domain_label = d.domain_label ? *d.domain_label : corvane_products::domain_label_for_slug(r.domain_slug);
  r.out_dir = d.out_dir.value_or("corvane_outputs");
  r.cache_dir = d.cache_dir ? std::filesystem::path(*d.cache_dir) : default_render_maps_cache_dir();
  // An explicit 0 is raised to 1, here and for the lookback hours; a missing lookback gives 6.
  r.latest_count = std::max<std::uint64_t>(d.latest_count.value_or(1), 1);
  r.scan_lookback_hours = std::max<std::uint32_t>(d.scan_lookback_hours.value_or(6), 1);
  r.downsample = d.downsample.value_or(1.0);
  r.download_workers = d.download_workers.value_or(8);
  r.render_workers = d.render_workers.value_or(0);
  r.discovery_retries = d.discovery_retries.value_or(1);
  r.retry_sleep_ms = d.retry_sleep_ms.value_or(10'000);
  // No default is chosen for these three: absence is passed on to the engine.
  r.min_step_minutes = d.min_step_minutes;
  r.max_width = d.max_width;
  r.max_height = d.max_height;
  if (d.start_time_utc) r.start_time_utc = to_goes_time(*d.start_time_utc);
  if (d.end_time_utc) r.end_time_utc = to_goes_time(*d.end_time_utc);
  // Comparing an optional with a bool is false when it is empty, so leaving out both members keeps
  // the cache on. Either one can turn it off: use_cache true with no_cache true gives false.
  r.use_cache = !(d.use_cache == false || d.no_cache == true);
  // high_speed_png set to true wins over an explicit png_compression; false or absent lets that
  // member decide.
  r.png_compression = d.high_speed_png.value_or(false)
                          ? corvane_render::PngCompression::Fast
                          : d.png_compression.value_or(corvane_render::PngCompression::Default);
  return r;
}

}  // namespace corvane_python
