/*
 * Builds a complete satellite batch request from a document whose fields may be absent. The domain
 * is chosen first, because its slug and bounds feed the request and its slug supplies the label
 * when none is given. The other fields are then copied or given defaults, with paired switches
 * merged into one value. A refused domain is the one failure reported here, as a ValueError.
 */
#include "python/satellite_request.hpp"

#include "products/places/domains.hpp"
#include "products/places/render_environment.hpp"
#include "python/render_maps_plan.hpp"

namespace corvane_python {

namespace {

namespace batch = corvane_products::satellite::batch;

constexpr std::string_view kFallbackDomain = "pacific_southwest";
// The order is west, east, south, north, the same as in `from_spec` below: longitudes -127 to
// -111, latitudes 30 to 44.5.
constexpr batch::BoundsArray kFallbackBounds{-127.0, -111.0, 30.0, 44.5};

struct ChosenDomain {
  std::string slug;
  batch::BoundsArray bounds{};
};

// The first match wins: explicit bounds, then the sector's automatic domain, then the fallback,
// then a named domain. Changing the order changes which area a document with several of these
// fields gets.
PyResult<ChosenDomain> choose_domain(const corvane_agent::RenderGoesSatelliteRequestJson& document) {
  auto from_spec = [](const corvane_products::DomainSpec& d) {
    return ChosenDomain{d.slug, {d.west, d.east, d.south, d.north}};
  };
  // With bounds present, a domain name only labels the box; its own built-in extent is not looked
  // up.
  if (document.bounds) {
    auto domain = corvane_products::bounds_domain(document.domain.value_or("custom"), *document.bounds);
    if (!domain) return std::unexpected(PyError::value_error(domain.error().message()));
    return from_spec(*domain);
  }
  // A named domain switches the automatic choice off. A sector without an automatic domain falls
  // through to the fallback below.
  if (!document.domain && document.sector) {
    if (auto automatic = batch::auto_bounds_sector_domain(*document.sector))
      return ChosenDomain{std::move(*automatic), batch::kAutoSectorBounds};
  }
  const std::string name = document.domain.value_or(std::string(kFallbackDomain));
  // The fallback keeps the name as written (capitals and blanks included) as its slug.
  if (corvane_products::normalize_slug(name) == kFallbackDomain) return ChosenDomain{name, kFallbackBounds};
  auto domain = corvane_products::resolve_named_domain(name);
  if (!domain) return std::unexpected(PyError::value_error(domain.error().message()));
  return from_spec(*domain);
}

// The document keeps the name (the request reader checked it is one of the encoder's three).
corvane_render::PngCompression png_compression(const std::string& name) {
  return corvane_render::parse_png_compression(name).value_or(corvane_render::PngCompression::Fast);
}

}  // namespace

PyResult<batch::GoesSatelliteBatchRequest> goes_satellite_batch_request(
    const corvane_agent::RenderGoesSatelliteRequestJson& document) {
  auto domain = choose_domain(document);
  if (!domain) return std::unexpected(domain.error());
  batch::GoesSatelliteBatchRequest r;
  r.satellite = document.satellite.value_or("goes18");
  r.abi_product = document.abi_product.value_or("ABI-L2-CMIPC");
  r.sector = document.sector;
  r.products = document.products ? *document.products : batch::default_satellite_products();
  r.domain = domain->slug;
  // A given label is used even when it is empty; only an absent one is derived from the slug.
  r.domain_label = document.label ? *document.label : corvane_products::domain_label_for_slug(domain->slug);
  r.bounds = domain->bounds;
  r.out_dir = document.out_dir.value_or("corvane_outputs");
  r.cache_dir = document.cache_dir ? std::filesystem::path(*document.cache_dir) : default_render_maps_cache_dir();
  r.skip_scan_id = document.skip_scan_id;
  r.width = document.width.value_or(1400);
  r.height = document.height.value_or(1100);
  r.scan_lookback_hours = document.scan_lookback_hours.value_or(6);
  r.discovery_retries = document.discovery_retries.value_or(2);
  r.retry_sleep_ms = document.retry_sleep_ms.value_or(20'000);
  // Absent and 0 both become 1, and 5 stays 5, so the batch is never asked for an empty sequence.
  r.sequence_count = std::max<std::uint64_t>(document.sequence_count.value_or(1), 1);
  r.sequence_gif = document.sequence_gif.value_or(false);
  r.sequence_gif_delay_ms = document.sequence_gif_delay_ms.value_or(180);
  // Either switch can turn the cache off, and neither overrides the other: `use_cache` true with
  // `no_cache` true gives false, as does `use_cache` false with `no_cache` false. The lightning
  // download below combines its pair the same way.
  r.use_cache = document.use_cache.value_or(true) && !document.no_cache.value_or(false);
  r.download_glm = document.download_glm.value_or(true) && !document.no_glm.value_or(false);
  r.glm_lookback_hours = document.glm_lookback_hours.value_or(3);
  r.glm_fetch_count = document.glm_fetch_count.value_or(90);
  r.glm_max_age_min = document.glm_max_age_min.value_or(30.0);
  r.render_settings = corvane_products::render_settings_from_environment();
  r.allow_high_resolution_full_disk = document.allow_high_resolution_full_disk.value_or(false);
  // An explicit value wins, including false. Otherwise the sector decides, and no sector means
  // false.
  r.auto_bounds = document.auto_bounds ? *document.auto_bounds
                                       : document.sector && batch::is_auto_bounds_satellite_sector(*document.sector);
  r.png_compression = document.png_compression ? png_compression(*document.png_compression)
                                               : corvane_render::PngCompression::Fast;
  // Must come after the named compression is applied, since it replaces that choice. False or
  // absent leaves the choice alone.
  if (document.high_speed_png.value_or(false)) r.png_compression = corvane_render::PngCompression::Fast;
  return r;
}

}  // namespace corvane_python
