/*
 * Draws one satellite product of a scan as a PNG and describes it in an artifact record.
 * render_product takes one of three paths: composites go through the RGB recipe, single bands of a
 * full disk or mesoscale sector with automatic bounds are painted straight from the fixed grid,
 * and other bands are drawn as a map. The fixed-grid image and its overlay corners are computed
 * separately but rely on the same centred square, so their layout has to change together. Bounds
 * arrays run west, east, south, north throughout, and the first error ends the call.
 */
#include "products/satellite/render_product.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "products/goes/netcdf.hpp"
#include "products/satellite/band_request.hpp"
#include "products/satellite/composite.hpp"
#include "render/presentation.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::batch {

namespace {

using Clock = std::chrono::steady_clock;
using corvane_render::Rgba;

// The answer also steers render_product: a recipe means the composite path, nothing means the
// single-band path. GLM FED GeoColor shares the GeoColor recipe and differs only by the lightning
// directory handed over with the request.
std::optional<rgb::GoesAbiRgbRecipe> recipe_for(GoesSatelliteProduct::Kind kind) {
  using K = GoesSatelliteProduct::Kind;
  using R = rgb::GoesAbiRgbRecipe;
  switch (kind) {
    case K::GeoColor:
    case K::GlmFedGeoColor: return R::GeoColor;
    case K::AirMass: return R::AirMass;
    case K::Sandwich: return R::Sandwich;
    case K::DayNightCloudMicroCombo: return R::DayNightCloudMicroCombo;
    case K::FireTemperature: return R::FireTemperature;
    case K::Dust: return R::Dust;
    case K::Band: return std::nullopt;
  }
  return std::nullopt;
}

BoxedError missing_download(std::uint8_t channel) {
  return boxed_error(fmt::format("missing downloaded ABI C{:02}", channel));
}

// Full disk or a mesoscale sector, from the key's file name.
bool fixed_grid_sector(const std::string& key) {
  const std::string_view name = std::string_view(key).substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  auto parsed = goes::parse_goes_abi_filename(name);
  // A name that cannot be parsed counts as no fixed-grid sector, so its band is drawn as a map.
  if (!parsed) return false;
  std::string product = parsed->product;
  for (char& c : product) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return product.ends_with("F") || product.ends_with("M") || product.ends_with("M1") || product.ends_with("M2");
}

// One point of the brightness-temperature ramp; colours between two points are blended linearly.
struct BtStop {
  float kelvin;
  std::uint8_t r, g, b;
};
// The stops must stay in strictly rising order: fixed_grid_color takes the first stop at or above
// a value and divides by the distance to the one before it.
constexpr BtStop kBtStops[] = {{188, 255, 255, 255}, {202, 218, 239, 254}, {216, 143, 204, 235},
                               {230, 83, 146, 202},  {244, 67, 91, 154},   {258, 87, 76, 122},
                               {272, 99, 95, 102},   {288, 72, 72, 72},    {306, 36, 36, 36},
                               {328, 4, 4, 4}};

// The difference is formed in double, so a channel that falls from a to b works as well as one
// that rises.
std::uint8_t lerp_byte(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(std::clamp(std::round(a + (static_cast<double>(b) - a) * t), 0.0, 255.0));
}

std::expected<void, BoxedError> write_png(const corvane_render::MapRenderRequest& map,
                                          const std::filesystem::path& png,
                                          corvane_render::PngCompression compression,
                                          const corvane_render::RenderSettings& settings) {
  corvane_render::PngWriteOptions options;
  options.compression = compression;
  auto saved =
      corvane_render::NativeRenderer{}.save_png_profile_with_options_and_style(map, png, options, settings);
  if (!saved) return std::unexpected(boxed_error(saved.error().message()));
  return {};
}

}  // namespace

BoundsArray widen_scene_bounds(const BoundsArray& b) {
  // Each side grows by 2% of the span but at least 0.1 degree. A box from -100 to -90 and 30 to 32
  // becomes -100.2 to -89.8 and 29.9 to 32.1, since 2% of 2 degrees is only 0.04. An east below
  // west gives a negative span and so also the 0.1 minimum.
  const double dlon = std::max(0.02 * (b[1] - b[0]), 0.1);
  const double dlat = std::max(0.02 * (b[3] - b[2]), 0.1);
  // The margin may not push the box past the poles or the 180th meridian.
  return {std::clamp(b[0] - dlon, -180.0, 180.0), std::clamp(b[1] + dlon, -180.0, 180.0),
          std::clamp(b[2] - dlat, -90.0, 90.0), std::clamp(b[3] + dlat, -90.0, 90.0)};
}

std::expected<BoundsArray, BoxedError> render_bounds_for_path(const ProductRenderSettings& settings,
                                                              const std::filesystem::path& path) {
  // Fixed bounds are returned as they are, without opening the file and without widening.
  if (!settings.auto_bounds) return settings.bounds;
  auto scene = abi::read_goes_abi_scene(path.string());
  if (!scene) return std::unexpected(boxed_error(scene.error().message()));
  const auto b = scene->approximate_lat_lon_bounds(96);
  if (!b) return std::unexpected(boxed_error(fmt::format("could not infer GOES scene bounds from {}", path.string())));
  return widen_scene_bounds({b->west, b->east, b->south, b->north});
}

std::string product_resolution(const GoesSatelliteProduct& product) {
  // The channel is asked for only once the product is known to be a band.
  if (product.kind() != GoesSatelliteProduct::Kind::Band) return "mixed ABI native channels";
  switch (product.channel()) {
    case 1:
    case 3:
    case 5: return "1 km ABI native";
    case 2: return "0.5 km ABI native";
    case 4: return "2 km ABI native";
    default: return "2 km ABI native";
  }
}

std::array<std::array<double, 2>, 4> overlay_corners(const BoundsArray& b) {
  // Longitude before latitude, clockwise from the north-west corner. fixed_grid_overlay_corners
  // returns the same order, so either result can fill the overlay.
  return {{{b[0], b[3]}, {b[1], b[3]}, {b[1], b[2]}, {b[0], b[2]}}};
}

std::array<OverlayCorner, 4> fixed_grid_overlay_corners(const abi::GoesAbiScene& scene, std::uint32_t width,
                                                        std::uint32_t height) {
  // As fixed_grid_image places the scene: stretched over the centred square.
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  // These sizes must match those in fixed_grid_image, or the corners would no longer belong to the
  // painted picture.
  const std::uint32_t side = std::min(w, h);
  // The scan angles at the canvas's two edges along one axis (scene cells of equal size, the margin
  // `before` pixels ahead of the square).
  const auto edges = [side](const std::vector<double>& axis, double before, double extent) -> std::vector<double> {
    if (axis.empty()) return {};
    const std::size_t n = axis.size();
    // Mean spacing of the cell centres, negative on a descending axis. A single entry has no
    // spacing and gets 0.
    const double step = n > 1 ? (axis.back() - axis.front()) / double(n - 1) : 0.0;
    const double per_pixel = step * double(n) / double(side);
    // The axis holds cell centres, so the picture starts half a step before the first one. For
    // centres 0..3, a square of 8 pixels and a canvas of 12, per_pixel is 0.5 and the margin 2
    // pixels, so the canvas runs from -1.5 to 4.5.
    const double start = axis.front() - step / 2.0;
    return {start - before * per_pixel, start + (extent - before) * per_pixel};
  };
  // A copy of the scene reduced to two columns and two rows keeps the projection constants, so the
  // mesh navigates just the canvas corners.
  abi::GoesAbiScene corners = scene;
  corners.x = edges(scene.x, double((w - side) / 2), double(w));
  corners.y = edges(scene.y, double((h - side) / 2), double(h));
  std::array<OverlayCorner, 4> out{};
  if (corners.x.size() != 2 || corners.y.size() != 2) return out;
  // The dimensions have to follow the shortened axes, because the copy still carries those of the
  // full scene.
  corners.width = corners.height = 2;
  const auto mesh = corners.lat_lon_mesh();  // rows top, bottom; columns left, right
  // The mesh is stored by rows, as top left, top right, bottom left, bottom right; swapping the
  // last two makes the walk clockwise.
  const std::size_t order[4] = {0, 1, 3, 2};
  for (std::size_t k = 0; k < 4; ++k) {
    const double lon = mesh.lon[order[k]], lat = mesh.lat[order[k]];
    // A corner whose line of sight misses the Earth has no coordinates and stays empty, as can
    // happen around a full disk.
    if (std::isfinite(lon) && std::isfinite(lat)) out[k] = std::array<double, 2>{lon, lat};
  }
  return out;
}

Rgba fixed_grid_color(std::uint8_t channel, float v) {
  // Missing values become opaque black, the same colour as the margins around the square.
  if (!std::isfinite(v)) return Rgba{0, 0, 0, 255};
  // Channels 1 to 6 carry reflectance, shown as grey from 0 to 1 with values outside held at the
  // ends; 0.5 gives 127.5, rounded to 128. The higher channels carry brightness temperature in
  // kelvin.
  if (channel <= 6) {
    const auto g = static_cast<std::uint8_t>(
        std::clamp(std::round(std::min(std::max(static_cast<double>(v), 0.0), 1.0) * 255.0), 0.0, 255.0));
    return Rgba{g, g, g, 255};
  }
  if (v <= kBtStops[0].kelvin) return Rgba{255, 255, 255, 255};
  for (std::size_t k = 1; k < std::size(kBtStops); ++k) {
    // The first stop at or above v closes the interval. At 195 K that is the 202 K stop, t is 7 /
    // 14 = 0.5, and the colour comes out as 237, 247, 255.
    if (v <= kBtStops[k].kelvin) {
      const BtStop& a = kBtStops[k - 1];
      const BtStop& b = kBtStops[k];
      const double t = (static_cast<double>(v) - a.kelvin) / (static_cast<double>(b.kelvin) - a.kelvin);
      return Rgba{lerp_byte(a.r, b.r, t), lerp_byte(a.g, b.g, t), lerp_byte(a.b, b.b, t), 255};
    }
  }
  // Anything warmer than the last stop keeps that stop's colour.
  return Rgba{4, 4, 4, 255};
}

std::expected<corvane_render::RgbaImage, BoxedError> fixed_grid_image(std::span<const float> values,
                                                                     std::size_t nx, std::size_t ny,
                                                                     std::uint8_t channel, std::uint32_t width,
                                                                     std::uint32_t height) {
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  // Checked in 64 bits against a fixed budget, so 4 x W x H can neither wrap nor abort an allocation.
  if (std::uint64_t{w} * h > kFixedGridPixelBudget)
    return std::unexpected(boxed_error(fmt::format("GOES ABI native fixed grid image is too large: {}x{}", w, h)));
  // The shape is compared by division because nx * ny could wrap; nx is tested for zero first so
  // the division is defined.
  if (nx == 0 || ny == 0 || values.size() / nx != ny || values.size() % nx != 0)
    return std::unexpected(boxed_error("GOES ABI native fixed grid shape is invalid"));
  // The whole canvas starts opaque black, and what lies outside the square stays so.
  corvane_render::RgbaImage image(w, h, Rgba{0, 0, 0, 255});
  const std::uint32_t side = std::min(w, h);
  // The grid is drawn into the largest centred square: on a 1200 x 800 canvas side is 800, x0 is
  // 200 and y0 is 0.
  const std::uint32_t x0 = (w - side) / 2, y0 = (h - side) / 2;
  // The source column of each output column is the same for every row, so it is worked out once.
  // Each pixel takes the cell under its centre: 10 cells over 4 pixels give columns 1, 3, 6 and 8.
  std::vector<std::size_t> columns(side);
  for (std::uint32_t j = 0; j < side; ++j)
    columns[j] = std::min(static_cast<std::size_t>(std::floor((j + 0.5) * static_cast<double>(nx) / side)), nx - 1);
  for (std::uint32_t i = 0; i < side; ++i) {
    const std::size_t r =
        std::min(static_cast<std::size_t>(std::floor((i + 0.5) * static_cast<double>(ny) / side)), ny - 1);
    // The row offset is widened to size_t before it is multiplied, so the arithmetic is not done
    // in 32 bits.
    std::uint8_t* row = image.pixels.data() + (std::size_t{y0 + i} * w + x0) * 4;
    for (std::uint32_t j = 0; j < side; ++j) {
      const Rgba c = fixed_grid_color(channel, values[r * nx + columns[j]]);
      row[j * 4 + 0] = c.r;
      row[j * 4 + 1] = c.g;
      row[j * 4 + 2] = c.b;
      row[j * 4 + 3] = c.a;
    }
  }
  return image;
}

std::expected<GoesSatelliteArtifact, BoxedError> render_product(
    const GoesSatelliteProduct& product, const ProductRenderSettings& settings,
    const std::filesystem::path& output_dir, const std::map<std::uint8_t, ChannelFile>& downloads,
    const std::optional<std::filesystem::path>& glm_dir, const goes::GoesSatellite& satellite,
    goes::UtcTime scan_start) {
  const auto started = Clock::now();
  const std::string slug = product.slug();
  const std::filesystem::path png = output_dir / fmt::format("{}.png", slug);
  std::vector<std::string> source_keys;
  // Keys follow the order of the product's required channels. A channel without a download is
  // passed over here; the drawing paths below report it as an error.
  for (const std::uint8_t channel : product.required_channels())
    if (const auto it = downloads.find(channel); it != downloads.end()) source_keys.push_back(it->second.key);

  std::string kind;
  BoundsArray bounds{};
  std::optional<std::uint8_t> band;
  std::optional<std::array<OverlayCorner, 4>> image_corners;  // an image that is no lat/lon rectangle
  if (const auto recipe = recipe_for(product.kind())) {
    kind = product.kind() == GoesSatelliteProduct::Kind::GlmFedGeoColor ? "glm_overlay_rgb" : "abi_rgb_composite";
    std::map<std::uint8_t, std::string> paths;
    for (const std::uint8_t channel : product.required_channels()) {
      const auto it = downloads.find(channel);
      if (it == downloads.end()) return std::unexpected(missing_download(channel));
      paths.emplace(channel, it->second.local_path.string());
    }
    // The recipe's base channel decides the box when the bounds are automatic, so its file has to
    // be among the paths.
    const std::uint8_t base = rgb::recipe_base_channel(*recipe);
    const auto base_it = paths.find(base);
    if (base_it == paths.end())
      return std::unexpected(boxed_error(fmt::format("missing GOES ABI base channel C{:02} for {}", base, slug)));
    auto map_bounds = render_bounds_for_path(settings, base_it->second);
    if (!map_bounds) return std::unexpected(map_bounds.error());
    rgb::GoesAbiRgbCompositeRequest request;
    request.domain_label = settings.domain_label;
    // Plain GeoColor uses the same recipe, so a lightning directory is passed on only for the GLM
    // product.
    if (product.kind() == GoesSatelliteProduct::Kind::GlmFedGeoColor) request.glm_dir = glm_dir;
    request.channel_paths = std::move(paths);
    request.bounds = {(*map_bounds)[0], (*map_bounds)[1], (*map_bounds)[2], (*map_bounds)[3]};
    request.glm_max_age_min = settings.glm_max_age_min;
    request.width = settings.width;
    request.height = settings.height;
    request.recipe = *recipe;
    request.render_settings = settings.render_settings;
    auto map = rgb::build_goes_abi_rgb_composite_render_request(request);
    if (!map) return std::unexpected(map.error());
    if (auto written = write_png(*map, png, settings.png_compression, settings.render_settings); !written)
      return std::unexpected(written.error());
    // The paths were moved into the request above, so the base file is looked up among the
    // downloads again. The reported box follows the same rule as the one that was drawn.
    if (settings.auto_bounds) {
      const auto it = downloads.find(base);
      if (it == downloads.end()) return std::unexpected(missing_download(base));
      auto b = render_bounds_for_path(settings, it->second.local_path);
      if (!b) return std::unexpected(b.error());
      bounds = *b;
    } else {
      bounds = settings.bounds;
    }
  } else {
    const std::uint8_t channel = product.channel();
    band = channel;
    const auto it = downloads.find(channel);
    if (it == downloads.end()) return std::unexpected(missing_download(channel));
    const std::filesystem::path& path = it->second.local_path;
    // Both conditions are needed: with fixed bounds even a full-disk band is drawn as a map of the
    // requested box.
    if (settings.auto_bounds && fixed_grid_sector(it->second.key)) {
      kind = "abi_native_fixed_grid";
      auto field = abi::read_goes_abi_field(path.string(), "CMI");
      if (!field) return std::unexpected(boxed_error(field.error().message()));
      const std::size_t nx = field->scene.width, ny = field->scene.height;
      // fixed_grid_image makes the same test; doing it here lets the message name the file.
      if (nx == 0 || ny == 0 || field->values.size() / nx != ny || field->values.size() % nx != 0)
        return std::unexpected(
            boxed_error(fmt::format("GOES ABI native fixed grid shape is invalid for {}", path.string())));
      auto image = fixed_grid_image(field->values, nx, ny, channel, settings.width, settings.height);
      if (!image) return std::unexpected(image.error());
      corvane_render::PngWriteOptions options;
      options.compression = settings.png_compression;
      auto saved = corvane_render::save_rgba_png_profile_with_options(*image, png, options);
      if (!saved) return std::unexpected(boxed_error(saved.error().message()));
      // The picture is in scan-angle space, so its corners are navigated from the scene, with the
      // width and height the image was given.
      image_corners = fixed_grid_overlay_corners(field->scene, settings.width, settings.height);
    } else {
      kind = "abi_single_band";
      auto map_bounds = render_bounds_for_path(settings, path);
      if (!map_bounds) return std::unexpected(map_bounds.error());
      render::GoesAbiBandMapRequest request;
      request.path = path;
      request.variable = "CMI";
      request.domain_label = settings.domain_label;
      request.bounds = {(*map_bounds)[0], (*map_bounds)[1], (*map_bounds)[2], (*map_bounds)[3]};
      request.width = settings.width;
      request.height = settings.height;
      request.band = channel;
      request.render_settings = settings.render_settings;
      auto map = render::build_goes_abi_band_render_request(request);
      if (!map) return std::unexpected(map.error());
      if (auto written = write_png(*map, png, settings.png_compression, settings.render_settings); !written)
        return std::unexpected(written.error());
    }
    // Both band paths arrive here. For a fixed-grid image this box is only the enclosing
    // rectangle, and the true corners are in image_corners.
    auto b = render_bounds_for_path(settings, path);
    if (!b) return std::unexpected(b.error());
    bounds = *b;
  }

  // The record is filled only after the PNG has been saved, so a returned artifact names a file
  // that was written.
  GoesSatelliteArtifact artifact;
  artifact.product = slug;
  artifact.title = product.title();
  artifact.kind = kind;
  artifact.band = band;
  artifact.satellite = satellite.as_str();
  artifact.scan_time_utc = scan_start;
  artifact.product_time_utc = scan_start;
  artifact.domain = settings.domain;
  artifact.domain_label = settings.domain_label;
  artifact.bounds = bounds;
  artifact.resolution = product_resolution(product);
  artifact.png_path = png;
  artifact.source_keys = std::move(source_keys);
  artifact.mapbox_overlay.overlay_type = "image";
  artifact.mapbox_overlay.bounds = bounds;
  if (image_corners) {
    artifact.mapbox_overlay.coordinates = *image_corners;
  } else {
    const auto corners = overlay_corners(bounds);
    // Copied one by one because the overlay's corners are optional values, while a rectangle has
    // all four.
    for (std::size_t k = 0; k < 4; ++k) artifact.mapbox_overlay.coordinates[k] = corners[k];
  }
  artifact.mapbox_overlay.opacity = 0.78;
  artifact.mapbox_overlay.timestamp = scan_start;
  artifact.generated_at_utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The duration comes from the steady clock, which changes to the system time cannot disturb. It
  // covers drawing and saving but not the downloads, which were complete before the call.
  artifact.timing_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return artifact;
}

}  // namespace corvane_products::satellite::batch
