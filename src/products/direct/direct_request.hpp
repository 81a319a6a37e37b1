#pragma once
// The direct lane's input for one domain of one model run and forecast hour. The hour runner
// builds one per domain; planning, preparation and rendering only read it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "io/earth2_selector.hpp"
#include "products/places/custom_poi.hpp"
#include "products/places/domains.hpp"
#include "products/frame/render_settings.hpp"
#include "products/runtime/render_pool.hpp"
#include "render/png.hpp"

namespace corvane_products::direct {

// Place-label settings of a request: whether labels are drawn and the request's density word
// (unparsed; the label plan of the domain decides which places that density shows).
struct PlaceLabelSettings {
  bool enabled = false;
  std::optional<std::string> density;  // the request's density word, unparsed
};

// A plain list of points a request may carry; nothing draws it. The points drawn on the maps are
// those of `custom_poi_overlay`.
struct CustomPoiSettings {
  struct Point {
    std::string id;
    std::string label;
    double lat = 0.0;
    double lon = 0.0;
  };
  std::vector<Point> points;
};

struct DirectBatchRequest {
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
  std::string date_yyyymmdd;
  std::uint16_t forecast_hour = 0;
  DomainSpec domain;
  std::uint32_t width = 1400;
  std::uint32_t height = 1100;
  std::filesystem::path out_dir;
  std::filesystem::path cache_root;
  std::vector<std::string> recipe_slugs;
  std::map<std::string, std::string> product_overrides;  // plan product -> product fetched instead
  std::optional<std::string> output_suffix;
  std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
  std::optional<std::string> subtitle_left;
  std::optional<std::string> subtitle_right;
  std::optional<CustomPoiSettings> custom_pois;
  // Camera crosses, view arrows and (on the overview map) cluster boxes drawn on every map.
  std::optional<CustomPoiOverlay> custom_poi_overlay;
  std::optional<PlaceLabelSettings> place_labels;
  corvane_render::PngWriteOptions png_options;
  std::uint8_t fill_geometry_mode = 0;  // 3: vector bands
  std::uint32_t band_density = 0;
  // How the maps are framed and drawn, and the lanes' own settings: made once where the request
  // is made (the entry, from the process's settings) and handed down; the defaults read nothing.
  corvane_render::RenderSettings render_settings;
  LaneSettings lane_settings;
  // The batch's turn among the domains of an hour drawn on the same render threads (none when it
  // draws alone). Its before_drawing is called on the batch's thread once the maps are framed (fields
  // cut, projected maps built): the hour runner waits there until the domain before has handed out
  // its last map. The argument says whether the next domain may be framed while this one draws: not
  // on a grid too large for the batch's maps to fit in flight at once, whose frames would then be
  // held side by side. An error ends the batch with it, nothing drawn.
  std::shared_ptr<RenderTurn> render_turn;
};

}  // namespace corvane_products::direct
