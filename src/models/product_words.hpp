/*
 * Holds compile-time tables that translate the product a user asks for into the word or file-name
 * template used in a model's file names. Each model has small token arrays, and a ProductWordRule
 * array pairs every token array with its result. Some token arrays are shared between models, so
 * an edit to one can change what another model accepts. The results come in two forms, plain words
 * and fmt templates, and a template's placeholders must agree with the arguments its model's URL
 * rule passes.
 */
#pragma once
// The product words of the catalogue entries: which request tokens name which file family, stream
// or file-name word of a model (whole-token matching after normalize_token).

#include <array>
#include <string_view>

#include "models/catalogue.hpp"

namespace corvane_models::product_words {

using sv = std::string_view;

// N has to equal the number of words listed. Too many words fail to compile, but too few leave
// empty views at the end of the array without an error.
template <std::size_t N>
using Tokens = std::array<sv, N>;

inline constexpr Tokens<2> kHrrrPrs = {"prs", "pressure"};
inline constexpr Tokens<2> kHrrrNat = {"nat", "native"};
inline constexpr Tokens<2> kHrrrSubh = {"subh", "subhourly"};
inline constexpr std::array<ProductWordRule, 3> kHrrrWords = {
    {{kHrrrPrs, "wrfprs"}, {kHrrrNat, "wrfnat"}, {kHrrrSubh, "wrfsubh"}}};
// Stands apart from kHrrrWords, so none of the tokens listed there leads to this word.
inline constexpr sv kHrrrDefaultWord = "wrfsfc";

inline constexpr sv kGfsSurfaceFlux = "sfluxgrbf";
// Both spellings of the grid spacing are listed, with "p" and with "_" as the decimal mark. The
// bare "pgrb2" and "hourly" also mean the 0.25 degree files.
inline constexpr Tokens<6> kGfs0p25 = {"0p25", "0_25", "pgrb2", "hourly", "pgrb2_0p25", "pgrb2_0_25"};
inline constexpr Tokens<4> kGfs0p50 = {"0p50", "0_50", "pgrb2_0p50", "pgrb2_0_50"};
inline constexpr Tokens<4> kGfs1p00 = {"1p00", "1_00", "pgrb2_1p00", "pgrb2_1_00"};
// Whole-token matching keeps this family apart from the main one: "pgrb2b_0p25" begins with
// "pgrb2" but is not equal to it, so it cannot fall into kGfs0p25.
inline constexpr Tokens<4> kGfsSecondary = {"secondary", "secondary_params", "pgrb2b_0p25", "pgrb2b_0_25"};
inline constexpr Tokens<3> kGfsSflux = {"sflux", "sfluxgrb", "sfluxgrbf"};
inline constexpr std::array<ProductWordRule, 5> kGfsWords = {{{kGfs0p25, "pgrb2.0p25"},
                                                              {kGfs0p50, "pgrb2.0p50"},
                                                              {kGfs1p00, "pgrb2.1p00"},
                                                              {kGfsSecondary, "pgrb2b.0p25"},
                                                              {kGfsSflux, kGfsSurfaceFlux}}};

// A list of its own rather than kGfs0p25, because "hourly" is not a GDAS token. The one-degree
// list is shared with GFS in the rule array below.
inline constexpr Tokens<5> kGdas0p25 = {"0p25", "0_25", "pgrb2", "pgrb2_0p25", "pgrb2_0_25"};
inline constexpr std::array<ProductWordRule, 2> kGdasWords = {
    {{kGdas0p25, "pgrb2.0p25"}, {kGfs1p00, "pgrb2.1p00"}}};

inline constexpr Tokens<2> kAigfsSfc = {"sfc", "surface"};
inline constexpr Tokens<4> kAigfsPres = {"pres", "pgrb", "pgrb2", "pressure"};
inline constexpr std::array<ProductWordRule, 2> kAigfsWords = {{{kAigfsSfc, "sfc"}, {kAigfsPres, "pres"}}};

inline constexpr Tokens<5> kEcmwfOper = {"ifs", "oper", "hres", "euro", "ecmwf"};
inline constexpr Tokens<3> kEcmwfEnfo = {"ens", "enfo", "ensemble"};
// Shared by the ECMWF and AIFS rules, so a token added here is accepted for both.
inline constexpr Tokens<2> kWave = {"wam", "wave"};
inline constexpr std::array<ProductWordRule, 3> kEcmwfWords = {
    {{kEcmwfOper, "oper"}, {kEcmwfEnfo, "enfo"}, {kWave, "wave"}}};

inline constexpr Tokens<7> kAifsOper = {"oper",    "hres",        "aifs",          "aifsv2",
                                        "aifs_v2", "aifs_single", "aifs_single_v2"};
inline constexpr std::array<ProductWordRule, 2> kAifsWords = {{{kAifsOper, "oper"}, {kWave, "wave"}}};

// "prs" and "pressure" select the awp130pgrb files here. The wrfprs files have to be asked for as
// "wrfprs" or "wrf_prs".
inline constexpr Tokens<5> kRapPgrb = {"prs", "pgrb", "conus", "pressure", "awp130pgrb"};
inline constexpr Tokens<3> kRapBgrb = {"bgrb", "secondary", "awp130bgrb"};
inline constexpr Tokens<3> kRapAwip32 = {"na32", "awip32", "north_america_32km"};
inline constexpr Tokens<2> kRapWrfprs = {"wrfprs", "wrf_prs"};
inline constexpr Tokens<3> kRapWrfsfc = {"sfc", "surface", "wrfsfc"};
inline constexpr Tokens<3> kRapWrfnat = {"nat", "native", "wrfnat"};
inline constexpr std::array<ProductWordRule, 6> kRapWords = {{{kRapPgrb, "awp130pgrb"},
                                                              {kRapBgrb, "awp130bgrb"},
                                                              {kRapAwip32, "awip32"},
                                                              {kRapWrfprs, "wrfprs"},
                                                              {kRapWrfsfc, "wrfsfc"},
                                                              {kRapWrfnat, "wrfnat"}}};

// NAM words are file-name templates with the arguments HH, fh.
inline constexpr Tokens<4> kNamConus = {"conus", "awip12", "conus12", "conus_12km"};
inline constexpr Tokens<4> kNamNa32 = {"na32", "awip32", "north_america", "north_america_32km"};
// The general pressure words lead to the awip3d files, so the awip12 files need one of the CONUS
// tokens.
inline constexpr Tokens<4> kNam3d = {"3d", "prs", "awip3d", "pressure"};
inline constexpr Tokens<3> kNamConusNest = {"conusnest", "nest_conus", "namnest_conus"};
inline constexpr Tokens<3> kNamAkNest = {"aknest", "alaskanest", "nest_alaska"};
inline constexpr Tokens<3> kNamHiNest = {"hinest", "hawaiinest", "nest_hawaii"};
inline constexpr Tokens<3> kNamPrNest = {"prnest", "nest_pr", "priconest"};
// Both arguments are padded to two digits. With HH = 6 and fh = 3 the first template gives
// "nam.t06z.awip1203.tm00.grib2", where "awip12" is fixed text and "03" is the forecast hour.
inline constexpr std::array<ProductWordRule, 7> kNamWords = {{
    {kNamConus, "nam.t{:02}z.awip12{:02}.tm00.grib2"},
    {kNamNa32, "nam.t{:02}z.awip32{:02}.tm00.grib2"},
    {kNam3d, "nam.t{:02}z.awip3d{:02}.tm00.grib2"},
    {kNamConusNest, "nam.t{:02}z.conusnest.hiresf{:02}.tm00.grib2"},
    {kNamAkNest, "nam.t{:02}z.alaskanest.hiresf{:02}.tm00.grib2"},
    {kNamHiNest, "nam.t{:02}z.hawaiinest.hiresf{:02}.tm00.grib2"},
    {kNamPrNest, "nam.t{:02}z.priconest.hiresf{:02}.tm00.grib2"},
}};

// The full file word is itself a token in this list and the next two, so a request may use either
// the short name or the word as it stands in the file name.
inline constexpr Tokens<3> kAnl = {"anl", "analysis", "2dvaranl_ndfd"};
inline constexpr Tokens<3> kGes = {"ges", "guess", "2dvarges_ndfd"};
inline constexpr Tokens<3> kErr = {"err", "error", "2dvarerr_ndfd"};
inline constexpr std::array<ProductWordRule, 3> kAnalysisWords = {
    {{kAnl, "2dvaranl_ndfd"}, {kGes, "2dvarges_ndfd"}, {kErr, "2dvarerr_ndfd"}}};

// RRFS words are file-name templates with the argument fh.
inline constexpr Tokens<3> kRrfsConus = {"conus", "prs_conus", "prslev_conus"};
// "na" matches only as a whole token, so "nat_na" goes to the natlev files through the next list.
inline constexpr Tokens<3> kRrfsNa = {"na", "prs_na", "prslev_na"};
inline constexpr Tokens<2> kRrfsNatNa = {"nat_na", "natlev_na"};
inline constexpr Tokens<3> kRrfsAk = {"ak", "prs_ak", "prslev_ak"};
inline constexpr Tokens<3> kRrfsHi = {"hi", "prs_hi", "prslev_hi"};
inline constexpr Tokens<3> kRrfsPr = {"pr", "prs_pr", "prslev_pr"};
inline constexpr Tokens<3> kRrfsSubhHi = {"subh_hi", "prs_subh_hi", "prslev_subh_hi"};
inline constexpr Tokens<3> kRrfsSubhPr = {"subh_pr", "prs_subh_pr", "prslev_subh_pr"};
// The forecast hour is padded to three digits: fh = 7 turns the first template into
// "prslev.3km.f007.conus.grib2". The Hawaii and Puerto Rico rows differ in the grid part as well,
// 2p5km in place of 3km.
inline constexpr std::array<ProductWordRule, 8> kRrfsAWords = {{
    {kRrfsConus, "prslev.3km.f{:03}.conus.grib2"},
    {kRrfsNa, "prslev.3km.f{:03}.na.grib2"},
    {kRrfsNatNa, "natlev.3km.f{:03}.na.grib2"},
    {kRrfsAk, "prslev.3km.f{:03}.ak.grib2"},
    {kRrfsHi, "prslev.2p5km.f{:03}.hi.grib2"},
    {kRrfsPr, "prslev.2p5km.f{:03}.pr.grib2"},
    {kRrfsSubhHi, "prslev.2p5km.subh.f{:03}.hi.grib2"},
    {kRrfsSubhPr, "prslev.2p5km.subh.f{:03}.pr.grib2"},
}};

// The bare "conus" is left out on purpose of uniqueness: it belongs to kRrfsConus, which the rule
// array below reuses for the pressure-level files.
inline constexpr Tokens<5> kRrfsPublicSfc = {"sfc", "surface", "sfc_conus", "2dfld_conus", "surface_conus"};
inline constexpr std::array<ProductWordRule, 2> kRrfsPublicWords = {{
    {kRrfsPublicSfc, "2dfld.3km.f{:03}.conus.grib2"},
    {kRrfsConus, "prslev.3km.f{:03}.conus.grib2"},
}};

// "firewx" without a further word means the surface files, so the pressure-level files need a
// token that says pressure.
inline constexpr Tokens<6> kFireWxSfc = {"sfc",        "firewx",       "surface",
                                         "firewx_sfc", "2dfld_firewx", "firewx_surface"};
inline constexpr Tokens<5> kFireWxPrs = {"pressure", "prs_firewx", "firewx_prs", "prslev_firewx",
                                         "firewx_pressure"};
inline constexpr std::array<ProductWordRule, 2> kFireWxWords = {{
    {kFireWxSfc, "2dfld.1p5km.f{:03}.firewx_lcc.grib2"},
    {kFireWxPrs, "prslev.1p5km.f{:03}.firewx_lcc.grib2"},
}};

}  // namespace corvane_models::product_words
