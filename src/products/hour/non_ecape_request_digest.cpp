// The digest of what a request decides of a domain's map files beyond their names.
//
// Every record the request reaches is taken apart member by member with a structured binding, so a
// member added to any of them stops the build here until it is fed to the digest or set aside with
// its reason: no setting can start changing maps unseen by the record that vouches for them.
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "products/hour/non_ecape.hpp"
#include "products/publication/publication.hpp"

namespace corvane_products::non_ecape {

namespace {

// Values written as an unambiguous byte stream: fixed-width numbers, texts and lists after their
// length, optional values after a presence byte, so no two different values give the same bytes.
class RequestDigest {
 public:
  void raw(const void* data, std::size_t size) {
    stream_.update({static_cast<const std::uint8_t*>(data), size});
  }
  template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
  void number(T value) {
    // Floats by their bits: a value that prints the same but differs is another value.
    if constexpr (std::is_same_v<T, double>) {
      number(std::bit_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, float>) {
      number(std::bit_cast<std::uint32_t>(value));
    } else if constexpr (std::is_enum_v<T>) {
      number(static_cast<std::uint64_t>(value));
    } else {
      const auto wide = static_cast<std::uint64_t>(value);
      std::uint8_t bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(wide >> (8 * i));
      raw(bytes, sizeof bytes);
    }
  }
  void text(std::string_view value) {
    number(value.size());
    raw(value.data(), value.size());
  }
  std::string hex() { return stream_.hex(); }

 private:
  Sha256Stream stream_;
};

// The records a request holds, each fed whole (declared first: the containers below feed them).
void digest_into(RequestDigest& d, const corvane_render::RenderSettings& s);
void digest_into(RequestDigest& d, const corvane_render::LineworkSettings& s);
void digest_into(RequestDigest& d, const corvane_render::BasemapFolders& s);
void digest_into(RequestDigest& d, const corvane_render::text::FontSettings& s);
void digest_into(RequestDigest& d, const LaneSettings& s);
void digest_into(RequestDigest& d, const WindLayerSettings& s);
void digest_into(RequestDigest& d, const PresentationSettings& s);
void digest_into(RequestDigest& d, const FrameSettings& s);
void digest_into(RequestDigest& d, const PlaceLabelOverlay& s);
void digest_into(RequestDigest& d, const CustomPoiOverlay& s);
void digest_into(RequestDigest& d, const CustomPoiCatalog& s);
void digest_into(RequestDigest& d, const CustomPoi& s);
void digest_into(RequestDigest& d, const PoiCluster& s);
void digest_into(RequestDigest& d, const GeoBox& s);
void digest_into(RequestDigest& d, const corvane_io::earth2_archive::Earth2EnsembleSelector& s);
void digest_into(RequestDigest& d, const DomainSpec& s);

template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void digest_into(RequestDigest& d, T value) {
  d.number(value);
}
void digest_into(RequestDigest& d, const std::string& value) {
  d.text(value);
}
void digest_into(RequestDigest& d, const std::filesystem::path& value) {
  d.text(value.native());
}
template <class T>
void digest_into(RequestDigest& d, const std::optional<T>& value) {
  d.number(value.has_value());
  if (value) digest_into(d, *value);
}
template <class T>
void digest_into(RequestDigest& d, const std::vector<T>& values) {
  d.number(values.size());
  for (const auto& value : values) digest_into(d, value);
}
template <class K, class V>
void digest_into(RequestDigest& d, const std::map<K, V>& values) {
  d.number(values.size());
  for (const auto& [key, value] : values) {
    digest_into(d, key);
    digest_into(d, value);
  }
}
template <class... Ts>
void digest_all(RequestDigest& d, const Ts&... values) {
  (digest_into(d, values), ...);
}

void digest_into(RequestDigest& d, const corvane_render::RenderSettings& s) {
  const auto& [plot_style, linework, trim_vertical_whitespace, basemap_graticule, basemap_folders, fonts] = s;
  digest_all(d, plot_style, linework, trim_vertical_whitespace, basemap_graticule, basemap_folders, fonts);
}
void digest_into(RequestDigest& d, const corvane_render::LineworkSettings& s) {
  const auto& [alpha_scale, width_boost, show_counties] = s;
  digest_all(d, alpha_scale, width_boost, show_counties);
}
void digest_into(RequestDigest& d, const corvane_render::BasemapFolders& s) {
  const auto& [basemap_dir, assets_dir, home] = s;
  digest_all(d, basemap_dir, assets_dir, home);
}
void digest_into(RequestDigest& d, const corvane_render::text::FontSettings& s) {
  const auto& [regular_file, bold_file, xdg_data_home, home, user_profile] = s;
  digest_all(d, regular_file, bold_file, xdg_data_home, home, user_profile);
}
void digest_into(RequestDigest& d, const LaneSettings& s) {
  const auto& [render_threads, inverse_raster_crop_pad_cells, domain_crop_pad_cells,
               geographic_crop_pad_degrees, pressure_optional_fields, max_heavy_cells, wind, presentation] =
      s;
  // The threads a batch draws on share out the maps, each drawn as it would be alone.
  (void)render_threads;
  digest_all(d, inverse_raster_crop_pad_cells, domain_crop_pad_cells, geographic_crop_pad_degrees,
             pressure_optional_fields, max_heavy_cells, wind, presentation);
}
void digest_into(RequestDigest& d, const WindLayerSettings& s) {
  const auto& [barb_density, streamline_density, barb_width, barb_length_px, streamlines] = s;
  digest_all(d, barb_density, streamline_density, barb_width, barb_length_px, streamlines);
}
void digest_into(RequestDigest& d, const PresentationSettings& s) {
  const auto& [title_suffix, chrome_scale, supersample_factor, supersample_sharpen, frame] = s;
  digest_all(d, title_suffix, chrome_scale, supersample_factor, supersample_sharpen, frame);
}
void digest_into(RequestDigest& d, const FrameSettings& s) {
  const auto& [projection_variant, presentation_pad_fraction, native_pad_fraction, native_frame,
               inverse_raster_geo_clip] = s;
  digest_all(d, projection_variant, presentation_pad_fraction, native_pad_fraction, native_frame,
             inverse_raster_geo_clip);
}
void digest_into(RequestDigest& d, const PlaceLabelOverlay& s) {
  const auto& [place_slugs, density] = s;
  digest_all(d, place_slugs, density);
}
void digest_into(RequestDigest& d, const CustomPoiOverlay& s) {
  const auto& [overview_bounds, catalog, clusters] = s;
  digest_all(d, overview_bounds, catalog, clusters);
}
void digest_into(RequestDigest& d, const CustomPoiCatalog& s) {
  const auto& [name, pois, source, updated] = s;
  digest_all(d, name, pois, source, updated);
}
void digest_into(RequestDigest& d, const CustomPoi& s) {
  // The members carried unchanged are fed too: none costs more than a missed one would.
  const auto& [id, name, short_name, latitude, longitude, heading_deg, kind, source, url, image_url,
               stream_url, description, owner, updated, elevation_m, view_distance_km] = s;
  digest_all(d, id, name, short_name, latitude, longitude, heading_deg, kind, source, url, image_url,
             stream_url, description, owner, updated, elevation_m, view_distance_km);
}
void digest_into(RequestDigest& d, const PoiCluster& s) {
  const auto& [name, member_count, center_latitude, center_longitude, west, east, south, north, id, label,
               description, member_ids, radius_km, mean_latitude, mean_longitude, spread_km, min_spacing_km,
               max_spacing_km] = s;
  digest_all(d, name, member_count, center_latitude, center_longitude, west, east, south, north, id, label,
             description, member_ids, radius_km, mean_latitude, mean_longitude, spread_km, min_spacing_km,
             max_spacing_km);
}
void digest_into(RequestDigest& d, const GeoBox& s) {
  const auto& [west, east, south, north] = s;
  digest_all(d, west, east, south, north);
}
void digest_into(RequestDigest& d, const corvane_io::earth2_archive::Earth2EnsembleSelector& s) {
  using Selector = corvane_io::earth2_archive::Earth2EnsembleSelector;
  const Selector::Value& value = s.value();
  d.number(value.index());
  if (const auto* member = std::get_if<Selector::Member>(&value)) {
    const auto& [index] = *member;
    digest_into(d, index);
  } else if (const auto* statistic = std::get_if<Selector::Statistic>(&value)) {
    const auto& [stat] = *statistic;
    digest_into(d, stat);
  }
  static_assert(std::variant_size_v<Selector::Value> == 3, "a new selector kind: feed its members");
}
void digest_into(RequestDigest& d, const DomainSpec& s) {
  const auto& [slug, west, east, south, north] = s;
  digest_all(d, slug, west, east, south, north);
}

}  // namespace

std::string non_ecape_request_digest(const NonEcapeMultiDomainRequest& request,
                                     const PreparedNonEcapeHour& prepared, const DomainSpec& domain) {
  const auto& [model, date_yyyymmdd, cycle_utc, forecast_hour, source, source_mode, domains, domain_jobs,
               out_dir, cache_root, use_cache, render_settings, lane_settings, direct_recipe_slugs,
               derived_recipe_slugs, windowed_products, surface_product_override, pressure_product_override,
               direct_product_overrides, place_label_overlay, custom_poi_overlay, earth2_ensemble,
               output_width, output_height, allow_large_heavy_domain, png_compression, render_turn] = request;
  // The run as it was settled, not as it was asked for: a latest cycle or a source named by a word
  // ("fastest") is known only then.
  (void)date_yyyymmdd, (void)cycle_utc, (void)source;
  // Of the domains, only the one whose maps these are.
  (void)domains;
  // Where the files go, whether the caches are read (a cached field is the field fetched), and how the
  // work is shared out (domain workers, the render turn of overlapping domains).
  (void)out_dir, (void)cache_root, (void)use_cache, (void)domain_jobs, (void)render_turn;
  // Which maps are drawn: each map is keyed and named by its own product.
  (void)direct_recipe_slugs, (void)derived_recipe_slugs, (void)windowed_products;

  RequestDigest d;
  d.text("corvane non-ECAPE hour request 1");
  digest_all(d, model, prepared.run.model, prepared.run.cycle.date_yyyymmdd, prepared.run.cycle.hour_utc,
             prepared.run.source, forecast_hour, domain, source_mode, render_settings, lane_settings,
             surface_product_override, pressure_product_override, direct_product_overrides,
             place_label_overlay, custom_poi_overlay, earth2_ensemble, output_width, output_height,
             allow_large_heavy_domain, png_compression);
  return d.hex();
}

}  // namespace corvane_products::non_ecape
