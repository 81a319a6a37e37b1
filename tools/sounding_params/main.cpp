// sounding_params COLUMN.json
//
// Reads a sounding column document (as written by gribcolumn), analyses it and prints the parameter
// set and the three entraining-CAPE summaries as JSON (missing values as null).

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"

namespace {

using nlohmann::ordered_json;
using soundkit::params::cape::ParcelResult;
using soundkit::render::compositor::EcapeParcelSummary;

// Only an absent value turns into null; a value that is present is handed on as it is.
ordered_json opt(const std::optional<double>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
// Components are written by position, u first and then v, with no keys to tell them apart.
ordered_json vec(const soundkit::winds::Vector& v) {
  return ordered_json::array({v.u, v.v});
}

// Takes the parcel by reference rather than as an optional, so the surface, mixed-layer and
// most-unstable entries are always objects with the same sixteen keys.
ordered_json parcel(const ParcelResult& r) {
  return {
      {"pres", r.pres},         {"tmpc", r.tmpc},         {"dwpc", r.dwpc},         {"cape", r.cape},
      {"cinh", r.cinh},         {"lcl_pres", r.lcl_pres}, {"lcl_hght", r.lcl_hght}, {"lfc_pres", r.lfc_pres},
      {"lfc_hght", r.lfc_hght}, {"el_pres", r.el_pres},   {"el_hght", r.el_hght},   {"mpl_hght", r.mpl_hght},
      {"cape_3km", r.cape_3km}, {"cape_6km", r.cape_6km}, {"li_500", r.li_500},     {"cap", r.cap}};
}

// Gives the three entraining-CAPE results one common set of keys, so a reader can handle "sb",
// "ml" and "mu" alike.
ordered_json summary(const EcapeParcelSummary& s) {
  return {{"ecape_jkg", s.ecape_jkg},
          {"ncape", s.ncape},
          {"cape_jkg", s.cape_jkg},
          {"cin_jkg", s.cin_jkg},
          {"cape_0_3km_jkg", s.cape_0_3km_jkg},
          {"cape_0_6km_jkg", s.cape_0_6km_jkg},
          {"lfc_m_agl", s.lfc_m_agl},
          {"el_m_agl", s.el_m_agl}};
}

}  // namespace

int main(int argc, char** argv) {
  // The program name counts as an argument, so 2 means exactly one path. Wrong usage exits with 2,
  // while a file that cannot be opened, parsed or analysed exits with 1.
  if (argc != 2) {
    std::fputs("usage: sounding_params COLUMN.json\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "sounding_params: cannot open %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Failure can come at two separate stages: here, when the text is not a valid column document,
  // and in from_column below, when the column cannot be turned into a sounding. Each stage prints
  // its own message to standard error.
  auto column = corvane_python::parse_sounding_column_json(text.str());
  if (!column) {
    std::fprintf(stderr, "%s\n", corvane_python::sounding_column_error_text(column.error()).c_str());
    return 1;
  }
  // All the computing happens in this call. It yields both the parameter set and the
  // entraining-CAPE summaries, and the rest of main only copies them into the document.
  auto sounding = corvane_sounding::bridge::NativeSounding::from_column(*column);
  if (!sounding) {
    std::fprintf(stderr, "%s\n", sounding.error().message().c_str());
    return 1;
  }
  const auto& p = sounding->params;
  // An ordered_json keeps its keys in the order of insertion, so moving an assignment below also
  // moves that key in the printed text.
  ordered_json doc;
  doc["sfcpcl"] = parcel(p.sfcpcl);
  doc["mlpcl"] = parcel(p.mlpcl);
  doc["mupcl"] = parcel(p.mupcl);
  doc["dcape"] = p.dcape.dcape;
  // The layer is written as bottom first, then top.
  doc["eff_inflow"] = ordered_json::array({p.eff_inflow.bottom, p.eff_inflow.top});
  doc["esrh"] = opt(p.esrh);
  doc["ebwd"] = opt(p.ebwd);
  doc["bunkers_right"] = vec(p.bunkers_right);
  doc["bunkers_left"] = vec(p.bunkers_left);
  doc["corfidi_upshear"] = vec(p.corfidi_upshear);
  doc["corfidi_downshear"] = vec(p.corfidi_downshear);
  doc["srh_0_1km"] = p.srh_0_1km;
  doc["srh_0_3km"] = p.srh_0_3km;
  doc["shear_0_1km"] = vec(p.shear_0_1km);
  doc["shear_0_3km"] = vec(p.shear_0_3km);
  doc["shear_0_6km"] = vec(p.shear_0_6km);
  doc["shear_0_8km"] = vec(p.shear_0_8km);
  doc["mean_wind_0_6km"] = vec(p.mean_wind_0_6km);
  doc["critical_angle"] = p.critical_angle;
  // These two arrays hold direction and speed, unlike the wind vectors above, which hold u and v.
  // The key alone does not show the difference to a reader of the JSON.
  doc["wind_1km"] = ordered_json::array({p.wind_1km.direction, p.wind_1km.speed});
  doc["wind_6km"] = ordered_json::array({p.wind_6km.direction, p.wind_6km.speed});
  // The explicit std::pair in the first entry fixes the element type for the whole list, and the
  // braced entries after it convert to it. Adding a parameter takes one more line here; its name
  // becomes the key, and opt writes null when the value is absent.
  for (const auto& [name, value] : {std::pair{"k_index", p.k_index},
                                    {"t_totals", p.t_totals},
                                    {"vertical_totals", p.vertical_totals},
                                    {"cross_totals", p.cross_totals},
                                    {"precip_water", p.precip_water},
                                    {"conv_t", p.conv_t},
                                    {"max_temp", p.max_temp},
                                    {"lapse_rate_0_3km", p.lapse_rate_0_3km},
                                    {"lapse_rate_3_6km", p.lapse_rate_3_6km},
                                    {"lapse_rate_700_500", p.lapse_rate_700_500},
                                    {"lapse_rate_850_500", p.lapse_rate_850_500},
                                    {"frz_level_agl", p.frz_level_agl},
                                    {"wbz_agl", p.wbz_agl},
                                    {"tei", p.tei},
                                    {"mean_mixratio", p.mean_mixratio},
                                    {"low_rh", p.low_rh},
                                    {"mid_rh", p.mid_rh},
                                    {"stp_fixed", p.stp_fixed},
                                    {"stp_cin", p.stp_cin},
                                    {"scp", p.scp},
                                    {"ship", p.ship},
                                    {"tehi", p.tehi},
                                    {"tts", p.tts},
                                    {"vtp_mod", p.vtp_mod},
                                    {"ehi_0_1km", p.ehi_0_1km},
                                    {"ehi_0_3km", p.ehi_0_3km}}) {
    doc[name] = opt(value);
  }
  // Written as a number, so whoever reads the JSON depends on the numbering of the type's values.
  doc["watch_type"] = static_cast<int>(p.watch_type);
  // The summaries are labelled purely by their position: 0 is the surface-based parcel, 1 the
  // mixed-layer one and 2 the most unstable one. A change of that order in the sounding would swap
  // the labels without any error.
  doc["ecape_parcels"] = {{"sb", summary(sounding->ecape_parcels[0])},
                          {"ml", summary(sounding->ecape_parcels[1])},
                          {"mu", summary(sounding->ecape_parcels[2])}};
  // Standard output is written only here, after every step that can return early, so a run that
  // exits with 1 or 2 leaves it empty.
  std::puts(corvane_core::to_pretty_json(doc).c_str());
  return 0;
}
