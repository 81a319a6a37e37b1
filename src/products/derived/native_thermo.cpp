/*
 * Finds ready-made thermodynamic fields in model output and brings them into the grid layout used
 * by the derived maps. Recipes map to a kind, and a model and kind map to a row that says which
 * GRIB message to look for and how closely it matches the computed quantity. Extraction looks that
 * row up, takes the first fitting message, unpacks it and passes coordinates and values to the row
 * arrangement, which orders them and builds the grid. WRF diagnostics follow a separate path: a
 * dataset name test and a table keyed by recipe, giving variable names instead of GRIB codes.
 */
#include "products/derived/native_thermo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace corvane_products::derived {

using corvane_core::ModelId;

// Recipes outside these eight, such as shear and helicity, have no GRIB kind and so no candidate
// through candidate_spec.
std::optional<NativeThermoKind> native_thermo_kind(DerivedRecipe recipe) {
  switch (recipe) {
    case DerivedRecipe::Sbcape: return NativeThermoKind::SurfaceCape;
    case DerivedRecipe::Sbcin: return NativeThermoKind::SurfaceCin;
    case DerivedRecipe::Sblcl: return NativeThermoKind::SurfaceLclHeight;
    case DerivedRecipe::Mlcape: return NativeThermoKind::MixedLayerCape;
    case DerivedRecipe::Mlcin: return NativeThermoKind::MixedLayerCin;
    case DerivedRecipe::Mucape: return NativeThermoKind::MostUnstableCape;
    case DerivedRecipe::Mucin: return NativeThermoKind::MostUnstableCin;
    case DerivedRecipe::LiftedIndex: return NativeThermoKind::SurfaceLiftedIndex;
    default: return std::nullopt;
  }
}

namespace {

using Spec = NativeThermoCandidateSpec;
// The semantics decide the route's label: exact rows become NativeExact, proxy rows NativeProxy.
// For GFS in canonical mode they also decide whether the field is read at all.
constexpr auto kExact = NativeSemantics::ExactEquivalent;
constexpr auto kProxy = NativeSemantics::ProxyEquivalent;

// The layer-average parcels (kinds 3 to 6) are published alike by hrrr, gfs and rrfs-a; only the
// file family differs.
std::optional<Spec> layer_candidate(NativeThermoKind kind, std::string_view product) {
  switch (kind) {
    case NativeThermoKind::MixedLayerCape:
      // The level value is in pascals, as GRIB2 stores pressure: 9000 Pa is the 90 mb of the
      // label, and 25500 Pa below is 255 mb. CAPE and CIN of one layer differ only in the
      // parameter number, 6 or 7.
      return Spec{9000.0, 0, 7, 6, 108, "90-0 mb CAPE", "native mixed-layer CAPE proxy", kProxy, false, product};
    case NativeThermoKind::MixedLayerCin:
      return Spec{9000.0, 0, 7, 7, 108, "90-0 mb CIN", "native mixed-layer CIN proxy", kProxy, false, product};
    case NativeThermoKind::MostUnstableCape:
      return Spec{25500.0, 0, 7, 6, 108, "255-0 mb CAPE", "native most-unstable CAPE proxy", kProxy, false,
                  product};
    case NativeThermoKind::MostUnstableCin:
      return Spec{25500.0, 0, 7, 7, 108, "255-0 mb CIN", "native most-unstable CIN proxy", kProxy, false,
                  product};
    default: return std::nullopt;
  }
}

// Surface CAPE here is the one GRIB row flagged auto-eligible; the remaining GRIB rows of every
// model carry false.
std::optional<Spec> hrrr_candidate(NativeThermoKind kind) {
  constexpr std::string_view p = "sfc";
  switch (kind) {
    case NativeThermoKind::SurfaceCape:
      return Spec{0.0, 0, 7, 6, 1, "surface CAPE",
                  "native surface CAPE validated against canonical-derived baseline", kExact, true, p};
    case NativeThermoKind::SurfaceCin:
      return Spec{0.0, 0, 7, 7, 1, "surface CIN", "HRRR surface CIN candidate; compare before promotion", kExact,
                  false, p};
    case NativeThermoKind::SurfaceLclHeight:
      return Spec{0.0, 0, 3, 5, 5, "surface LCL height",
                  "HRRR surface LCL-height candidate; compare before promotion", kExact, false, p};
    case NativeThermoKind::SurfaceLiftedIndex:
      // GRIB2 leaves parameter numbers from 192 up to local use, so this 198 and the 192 of the
      // GFS row are not interchangeable. Copying one row to the other model would look for a
      // different parameter.
      return Spec{0.0, 0, 7, 198, 1, "surface lifted index", "HRRR surface LI candidate; compare before promotion",
                  kExact, false, p};
    default: return layer_candidate(kind, p);
  }
}

std::optional<Spec> gfs_candidate(NativeThermoKind kind) {
  constexpr std::string_view p = "pgrb2.0p25";
  switch (kind) {
    case NativeThermoKind::SurfaceCape:
      return Spec{0.0, 0, 7, 6, 1, "surface CAPE", "GFS surface CAPE candidate; compare before promotion", kExact,
                  false, p};
    case NativeThermoKind::SurfaceCin:
      return Spec{0.0, 0, 7, 7, 1, "surface CIN", "GFS surface CIN candidate; compare before promotion", kExact,
                  false, p};
    // With no row, Sblcl from GFS is computed in canonical mode and blocked in fastest mode.
    case NativeThermoKind::SurfaceLclHeight: return std::nullopt;
    case NativeThermoKind::SurfaceLiftedIndex:
      return Spec{0.0, 0, 7, 192, 1, "surface lifted index", "GFS surface LI candidate; compare before promotion",
                  kExact, false, p};
    default: return layer_candidate(kind, p);
  }
}

std::optional<Spec> rrfs_candidate(NativeThermoKind kind) {
  constexpr std::string_view p = "nat-na";
  switch (kind) {
    case NativeThermoKind::SurfaceCape:
      return Spec{0.0, 0, 7, 6, 1, "surface CAPE", "RRFS surface CAPE candidate; compare before promotion", kExact,
                  false, p};
    case NativeThermoKind::SurfaceCin:
      return Spec{0.0, 0, 7, 7, 1, "surface CIN", "RRFS surface CIN candidate; compare before promotion", kExact,
                  false, p};
    case NativeThermoKind::SurfaceLclHeight:
      // Level type 2 is the cloud base, whereas the HRRR row uses type 5, the condensation level.
      // The two heights can differ, hence the proxy semantics.
      return Spec{0.0, 0, 3, 5, 2, "cloud-base height", "RRFS cloud-base height proxy for surface LCL height",
                  kProxy, false, p};
    case NativeThermoKind::SurfaceLiftedIndex:
      // 50000 Pa is the 500 mb end of the layer. Extraction compares the first surface only, so
      // the 1000 mb end appears just in the label.
      return Spec{50000.0, 0, 7, 10, 100, "500-1000 mb lifted index",
                  "RRFS 500-1000 mb lifted-index proxy; compare before promotion", kProxy, false, p};
    default: return layer_candidate(kind, p);
  }
}

// Keyed by recipe, not by NativeThermoKind, because shear and helicity have no kind. The source is
// either one variable or a pair of components with a unit factor.
struct WrfDiagnostic {
  DerivedRecipe recipe;
  std::string_view label;
  std::string_view description;
  NativeThermoSource source;
};

// Applied to the shear components, which are in m/s: a magnitude of 10 m/s becomes about 19.4 kt.
constexpr double kMsToKnots = 1.9438445;

// The table is built on the first call and shared by later ones; C++ makes that first construction
// happen once even with several threads. The array size is part of the type in two places, and
// both must grow with a new row. LiftedIndex has no row, so it gets no WRF candidate.
const std::array<WrfDiagnostic, 11>& wrf_diagnostics() {
  static const std::array<WrfDiagnostic, 11> table = {{
      {DerivedRecipe::Sbcape, "surface CAPE", "WRF native SBCAPE from model diagnostics",
       NativeWrfVariable{"SBCAPE"}},
      {DerivedRecipe::Sbcin, "surface CIN", "WRF native SBCINH from model diagnostics", NativeWrfVariable{"SBCINH"}},
      {DerivedRecipe::Sblcl, "surface LCL height", "WRF native SBLCL from model diagnostics",
       NativeWrfVariable{"SBLCL"}},
      {DerivedRecipe::Mlcape, "mixed-layer CAPE", "WRF native MLCAPE from model diagnostics",
       NativeWrfVariable{"MLCAPE"}},
      {DerivedRecipe::Mlcin, "mixed-layer CIN", "WRF native MLCINH from model diagnostics",
       NativeWrfVariable{"MLCINH"}},
      {DerivedRecipe::Mucape, "most-unstable CAPE", "WRF native MUCAPE from model diagnostics",
       NativeWrfVariable{"MUCAPE"}},
      {DerivedRecipe::Mucin, "most-unstable CIN", "WRF native MUCINH from model diagnostics",
       NativeWrfVariable{"MUCINH"}},
      {DerivedRecipe::BulkShear01km, "0-1 km bulk shear", "WRF native 0-1 km shear magnitude from model diagnostics",
       NativeWrfVectorMagnitude{"USHR1", "VSHR1", kMsToKnots}},
      {DerivedRecipe::BulkShear06km, "0-6 km bulk shear", "WRF native 0-6 km shear magnitude from model diagnostics",
       NativeWrfVectorMagnitude{"USHR6", "VSHR6", kMsToKnots}},
      {DerivedRecipe::Srh01km, "0-1 km SRH", "WRF native SRH01 from model diagnostics", NativeWrfVariable{"SRH01"}},
      {DerivedRecipe::Srh03km, "0-3 km SRH", "WRF native SRH03 from model diagnostics", NativeWrfVariable{"SRH03"}},
  }};
  return table;
}

// True for an empty text, so callers check the length first.
bool ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Absent when the model has no table or its table lacks the kind. Callers treat that as no native
// field, not as an error.
std::optional<NativeThermoCandidateSpec> candidate_spec(ModelId model, NativeThermoKind kind) {
  switch (model) {
    case ModelId::Hrrr: return hrrr_candidate(kind);
    case ModelId::Gfs: return gfs_candidate(kind);
    case ModelId::RrfsA: return rrfs_candidate(kind);
    case ModelId::EcmwfOpenData:
      if (kind != NativeThermoKind::MostUnstableCape) return std::nullopt;
      // The empty level value switches off the level comparison in extraction; the level type
      // alone picks out the surface.
      return Spec{std::nullopt, 0, 7, 6, 17, "most unstable CAPE",
                  "ECMWF open-data MUCAPE candidate; compare before promotion", kExact, false, "oper"};
    default: return std::nullopt;
  }
}

// Accepts "d", digits, a dash, then "hist2d", "future2d" or "d" with two digits. Case and
// underscores don't matter: "D612005_HIST2D" is read as "d612005-hist2d" and "d612005-d01" passes,
// while "d612005" fails for want of a dash.
bool is_wrf_native_diagnostic_dataset(std::string_view dataset) {
  std::string name(dataset);
  for (char& c : name) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos) return false;
  const std::string_view head = std::string_view(name).substr(0, dash);
  const std::string_view tail = std::string_view(name).substr(dash + 1);
  // The length test demands at least one digit after the "d"; ascii_digits alone would let a bare
  // "d" through.
  if (head.size() < 2 || head.front() != 'd' || !ascii_digits(head.substr(1))) return false;
  if (tail == "hist2d" || tail == "future2d") return true;
  return tail.size() == 3 && tail.front() == 'd' && ascii_digits(tail.substr(1));
}

// The dataset is stored as the caller spelled it, not in the lower-case form used by the name
// test, and becomes the route's fetch product.
std::optional<NativeCandidate> wrf_native_candidate(DerivedRecipe recipe, std::string_view dataset) {
  for (const WrfDiagnostic& row : wrf_diagnostics()) {
    if (row.recipe != recipe) continue;
    return NativeCandidate{
        PlannedNativeDerivedCandidate{std::string(row.label), std::string(row.description), std::string(dataset),
                                      NativeSemantics::ExactEquivalent, true},
        row.source};
  }
  return std::nullopt;
}

// The lambda is instantiated for each error alternative, so a new one must also offer message().
std::string NativeExtractError::message() const {
  return visit([](const auto& error) { return error.message(); });
}

// Puts rows north to south and longitudes ascending within -180 to 180, then builds the grid.
// Every move is made on latitudes, longitudes and values alike; skipping one list would attach
// values to the wrong points.
std::expected<NativeThermoField, corvane_core::CorvaneError> arrange_native_rows(
    std::size_t nx, std::size_t ny, bool south_to_north, std::vector<double> lat, std::vector<double> lon,
    std::vector<double> values) {
  const auto shape_error = [&] { return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(nx, ny)); };
  if (nx == 0 || ny == 0) return shape_error();
  // Decoded lists come from downloaded bytes: the row work below indexes nx * ny entries of each,
  // so a list of any other length is refused before it is touched.
  const std::size_t points = nx * ny;
  // Dividing back detects a product that wrapped around, which could otherwise match short lists.
  // The zero test above has to come first, as it also guards this division.
  if (points / nx != ny || lat.size() != points || lon.size() != points || values.size() != points) {
    return shape_error();
  }
  if (south_to_north) {
    fieldcodec::grib2::unpack::flip_rows(lat, nx, ny);
    fieldcodec::grib2::unpack::flip_rows(lon, nx, ny);
    fieldcodec::grib2::unpack::flip_rows(values, nx, ny);
  }
  for (std::size_t row = 0; row < ny; ++row) {
    const std::size_t start = row * nx;
    const auto row_lon = lon.begin() + static_cast<std::ptrdiff_t>(start);
    for (std::size_t i = 0; i < nx; ++i) {
      // Maps 0 to 360 onto -180 to 180: 270 becomes -90, while 180 stays. It must run before the
      // search below, because the drop searched for appears only after this change.
      if (row_lon[static_cast<std::ptrdiff_t>(i)] > 180.0) row_lon[static_cast<std::ptrdiff_t>(i)] -= 360.0;
    }
    // Finds the first place where the longitude falls. A row of 0, 90, 180, 270 has become 0, 90,
    // 180, -90, so k is 3 and the rotation gives -90, 0, 90, 180. One rotation mends a single drop
    // per row.
    std::size_t k = 1;
    while (k < nx && !(row_lon[static_cast<std::ptrdiff_t>(k)] < row_lon[static_cast<std::ptrdiff_t>(k - 1)])) ++k;
    // No drop was found, so the row is already in order; a row of one point also ends here.
    if (k >= nx) continue;
    const auto shift = static_cast<std::ptrdiff_t>(k);
    const auto begin = static_cast<std::ptrdiff_t>(start);
    const auto end = static_cast<std::ptrdiff_t>(start + nx);
    std::rotate(lat.begin() + begin, lat.begin() + begin + shift, lat.begin() + end);
    std::rotate(lon.begin() + begin, lon.begin() + begin + shift, lon.begin() + end);
    std::rotate(values.begin() + begin, values.begin() + begin + shift, values.begin() + end);
  }
  // Only the coordinates are narrowed to float for the grid; the values keep double precision.
  std::vector<float> lat32(lat.begin(), lat.end());
  std::vector<float> lon32(lon.begin(), lon.end());
  auto grid = corvane_core::LatLonGrid::create(nx, ny, std::move(lat32), std::move(lon32));
  if (!grid) return std::unexpected(std::move(grid.error()));
  return NativeThermoField{std::move(*grid), std::move(values)};
}

// Three outcomes: a field, an empty optional when the model has no row or the file no fitting
// message, and an error when parsing, unpacking or arranging fails. A caller must test both the
// expected and the optional inside it.
std::expected<std::optional<NativeThermoField>, NativeExtractError> extract_native_thermo_field(
    ModelId model, NativeThermoKind kind, std::span<const std::uint8_t> grib_bytes) {
  const auto spec = candidate_spec(model, kind);
  if (!spec) return std::optional<NativeThermoField>{};
  auto file = fieldcodec::grib2::Grib2File::from_bytes_borrowed(grib_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  // Points into the parsed file's message list, so that file object has to stay alive until the
  // values are unpacked.
  const fieldcodec::grib2::Grib2Message* match = nullptr;
  for (const auto& message : file->messages) {
    const auto& product = message.product;
    if (message.discipline != spec->discipline || product.parameter_category != spec->parameter_category ||
        product.parameter_number != spec->parameter_number || product.first_surface_type != spec->level_type) {
      continue;
    }
    // Written as a negated "less than" so that a NaN level is rejected too. With 9000 wanted,
    // 9000.1 passes and 18000 does not. The first message that fits wins, in file order.
    if (spec->level_value && !(std::abs(product.first_surface_value - *spec->level_value) < 0.25)) continue;
    match = &message;
    break;
  }
  if (!match) return std::optional<NativeThermoField>{};
  const std::size_t nx = match->grid.ni;
  const std::size_t ny = match->grid.nj;
  if (nx == 0 || ny == 0) return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(nx, ny));
  auto coordinates = fieldcodec::grib2::grid::grid_latlon(match->grid);
  auto values = fieldcodec::grib2::unpack::unpack_message(*match);
  if (!values) return std::unexpected(std::move(values.error()));
  // Bit 0x40 of the GRIB2 scanning mode means rows run from south to north, which is the case the
  // arrangement has to flip.
  auto field = arrange_native_rows(nx, ny, (match->grid.scanning_mode & 0x40) != 0, std::move(coordinates.lat),
                                   std::move(coordinates.lon), std::move(*values));
  if (!field) return std::unexpected(std::move(field.error()));
  return std::optional<NativeThermoField>(std::move(*field));
}

}  // namespace corvane_products::derived
