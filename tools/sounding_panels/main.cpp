// sounding_panels COLUMN.json [--skewt A.png] [--hodograph B.png] [--slinky C.png] [--params]
//
// Reads a sounding column document (as written by gribcolumn), analyses it and draws the chart's
// panels: the Skew-T log-p at 1680 x 1120, the hodograph at 720 x 600 and the storm slinky at
// 720 x 520. --params prints the Skew-T's own summary values as JSON (missing values as null).

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "python/sounding_request.hpp"
#include "render/font.hpp"
#include "render/png.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/hodograph.hpp"
#include "soundkit/render/panels.hpp"
#include "soundkit/render/skewt.hpp"

namespace {

using nlohmann::ordered_json;
namespace sk = soundkit::render;

// NaN and the infinities have no JSON notation, so they become null here; finite values pass
// unchanged. The values printed by --params go through this one function, directly or by way of
// pair and parcel.
ordered_json num(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }
ordered_json pair(std::pair<double, double> v) { return ordered_json::array({num(v.first), num(v.second)}); }

// An absent parcel becomes a single null, while a parcel that exists but lacks, say, a level of
// free convection keeps its object and has null only in the fields that are not finite. A reader
// of the JSON has to expect both forms.
ordered_json parcel(const std::optional<soundkit::params::cape::ParcelResult>& r) {
  if (!r) return nullptr;
  return {{"pres", num(r->pres)},         {"tmpc", num(r->tmpc)},         {"dwpc", num(r->dwpc)},
          {"cape", num(r->cape)},         {"cinh", num(r->cinh)},         {"lcl_pres", num(r->lcl_pres)},
          {"lcl_hght", num(r->lcl_hght)}, {"lfc_pres", num(r->lfc_pres)}, {"lfc_hght", num(r->lfc_hght)},
          {"el_pres", num(r->el_pres)},   {"el_hght", num(r->el_hght)}};
}

// The width and height have to be those the pixels were drawn at, which is why the callers repeat
// the same numbers for drawing and saving. A failed save is reported here and returned as false,
// so the caller only has to set its exit status.
bool write_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h, const char* path) {
  corvane_render::RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels = rgba;
  auto saved = corvane_render::save_rgba_png_profile_with_options(image, path, {});
  if (!saved) {
    std::fprintf(stderr, "sounding_panels: %s\n", saved.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool is the entry: the map text fonts come from the environment here, once.
  corvane_render::text::use_fonts(corvane_render::text::FontSettings::from(corvane_core::process_settings()));
  const char* column_path = nullptr;
  const char* skewt_path = nullptr;
  const char* hodo_path = nullptr;
  const char* slinky_path = nullptr;
  bool print_params = false;
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its file name, matches none of the value branches. It then
    // starts with '-' and so cannot pass as the column path either: "col.json --skewt" ends in the
    // usage text.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--skewt") == 0 && has_value) {
      skewt_path = argv[++i];
    } else if (std::strcmp(argv[i], "--hodograph") == 0 && has_value) {
      hodo_path = argv[++i];
    } else if (std::strcmp(argv[i], "--slinky") == 0 && has_value) {
      slinky_path = argv[++i];
    } else if (std::strcmp(argv[i], "--params") == 0) {
      print_params = true;
    } else if (column_path == nullptr && argv[i][0] != '-') {
      column_path = argv[i];
    } else {
      // Clearing the path, even one already accepted, sends unknown options and a second
      // positional argument to the single usage check below the loop.
      column_path = nullptr;
      break;
    }
  }
  if (column_path == nullptr) {
    std::fputs("usage: sounding_panels COLUMN.json [--skewt A.png] [--hodograph B.png] [--slinky C.png] [--params]\n",
               stderr);
    return 2;
  }
  std::ifstream in(column_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "sounding_panels: cannot open %s\n", column_path);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto column = corvane_python::parse_sounding_column_json(text.str());
  if (!column) {
    std::fprintf(stderr, "%s\n", corvane_python::sounding_column_error_text(column.error()).c_str());
    return 1;
  }
  auto sounding = corvane_sounding::bridge::NativeSounding::from_column(*column);
  if (!sounding) {
    std::fprintf(stderr, "%s\n", sounding.error().message().c_str());
    return 1;
  }
  // A reference into the sounding, which therefore has to outlive all the drawing below.
  const auto& prof = sounding->profile;
  int status = 0;
  // The && keeps the chart from being rendered when no path was asked for. A failure is only
  // recorded in status, so the remaining panels and the parameters are still produced.
  if (skewt_path != nullptr && !write_png(sk::skewt::render_skewt(prof, 1680, 1120), 1680, 1120, skewt_path)) {
    status = 1;
  }
  if (hodo_path != nullptr) {
    // Hodograph data may be unobtainable for a profile that is otherwise usable. In that case no
    // file is written for this panel and the run goes on with status 1.
    auto data = sk::hodograph::hodograph_data_from_profile(prof);
    if (!data) {
      std::fprintf(stderr, "sounding_panels: no hodograph: %s\n", data.error().message().c_str());
      status = 1;
    } else {
      auto c = sk::canvas::Canvas::create(720, 600);
      sk::hodograph::draw_hodograph(c, *data, 0, 0, 720, 600);
      if (!write_png(c.pixels(), 720, 600, hodo_path)) status = 1;
    }
  }
  if (slinky_path != nullptr) {
    // The chart's points: the surface parcel's trace levels, storm-relative to the right mover.
    std::vector<sk::panels::SlinkyPoint> points;
    const auto& rm = sounding->params.bunkers_right;
    const auto& trace = sounding->params.sfcpcl.trace_pres;
    // Without a finite right-mover motion nothing can be made storm-relative. The list then stays
    // empty and the panel is still drawn and saved, without points.
    if (std::isfinite(rm.u) && std::isfinite(rm.v)) {
      for (double p : trace) {
        // Written as !(p > 0.0) so that NaN is rejected along with zero and negative pressures;
        // the second test removes infinity.
        if (!(p > 0.0) || !std::isfinite(p)) continue;
        const double h = prof.interp_by_pressure(prof.hght, p);
        if (!std::isfinite(h)) continue;
        // Heights in the profile share the datum of the surface level, so subtracting that level's
        // height gives height above ground: 1500 at the trace level over a surface at 350 gives
        // 1150. Levels that come out below ground are dropped next.
        const double agl = h - prof.hght[prof.sfc_index];
        if (agl < 0.0) continue;
        const double u = prof.interp_by_pressure(prof.u, p), v = prof.interp_by_pressure(prof.v, p);
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        // Subtracting the storm motion per component gives the wind the storm feels: u = 20 with
        // rm.u = 12 is stored as 8.
        points.push_back({agl, u - rm.u, v - rm.v});
      }
    }
    auto c = sk::canvas::Canvas::create(720, 520);
    sk::panels::draw_storm_slinky(c, points, std::nullopt, 0, 0, 720, 520);
    if (!write_png(c.pixels(), 720, 520, slinky_path)) status = 1;
  }
  if (print_params) {
    const auto view = sk::skewt::parcel_view(prof);
    const auto sp = sk::skewt::compute_skewt_params(prof, view);
    ordered_json doc;
    doc["sb_parcel"] = parcel(sp.sb_parcel);
    doc["ml_parcel"] = parcel(sp.ml_parcel);
    doc["mu_parcel"] = parcel(sp.mu_parcel);
    // The first entry names std::pair so that the list's element type can be deduced; the bare
    // braces after it convert to that type. The names become the JSON keys, in this order.
    for (const auto& [name, v] :
         {std::pair{"sbcape", sp.sbcape}, {"sbcin", sp.sbcin}, {"mlcape", sp.mlcape}, {"mlcin", sp.mlcin},
          {"mucape", sp.mucape}, {"mucin", sp.mucin}, {"lcl_hgt", sp.lcl_hgt}, {"lfc_hgt", sp.lfc_hgt},
          {"el_hgt", sp.el_hgt}, {"lapse_0_3km", sp.lapse_0_3km}, {"lapse_3_6km", sp.lapse_3_6km},
          {"lapse_700_500", sp.lapse_700_500}, {"shear_0_1km", sp.shear_0_1km}, {"shear_0_3km", sp.shear_0_3km},
          {"shear_0_6km", sp.shear_0_6km}, {"pwat", sp.pwat}, {"kindex", sp.kindex},
          {"total_totals", sp.total_totals}, {"dcape_value", sp.dcape_value}}) {
      doc[name] = num(v);
    }
    doc["bunkers_right"] = pair(sp.bunkers_right);
    doc["bunkers_left"] = pair(sp.bunkers_left);
    doc["mean_wind_0_6km"] = pair(sp.mean_wind_0_6km);
    doc["eff_inflow_bottom"] = num(sp.eff_inflow_bottom);
    doc["eff_inflow_top"] = num(sp.eff_inflow_top);
    std::puts(corvane_core::to_pretty_json(doc).c_str());
  }
  // Becomes 1 when any requested panel failed, even if the others were written and the parameters
  // printed.
  return status;
}
