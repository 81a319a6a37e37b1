/*
 * Chooses how a weather map is projected and framed, and prepares the shapes drawn where a grid
 * has no data or lies below ground. plan_projected_map turns a domain, the grid's own projection
 * and the settings into builder options; build_projected_map_with_projection validates the input,
 * builds the map from that plan and attaches the record for inverse raster filling. That record is
 * chosen from the same domain as the map's projection, so the two must be kept in step. The fill
 * functions work afterwards on projected points, stored row by row, with index r * nx + c.
 */
#include "products/frame/presentation_frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/overloaded.hpp"
#include "products/frame/shared_context.hpp"
#include "render/layout.hpp"
#include "render/no_data.hpp"
#include "render/settings.hpp"
#include "products/places/domains.hpp"

namespace corvane_products {

namespace ps = corvane_render::projection_spec;

namespace {

// Compares the edges after normalising, so it does not matter whether the box is given in 0 to 360
// or in signed degrees: 170 to 190 becomes 170 to -170 and counts as crossing.
bool crosses_antimeridian(const BoundsBox& b) {
  return normalized_longitude(b.west) > normalized_longitude(b.east);
}

bool is_latlon(const std::optional<GridProjection>& native) {
  return native && std::holds_alternative<GridProjection::LatLon>(native->value);
}
// A grid with no known projection is neither lat-lon nor projected, so both tests return false for
// it. GridProjection::Other counts as projected here, although it has no drawable spec.
bool is_projected_native(const std::optional<GridProjection>& native) {
  return native && !is_latlon(native);
}

// Takes the classes that basemap_scale_class returns (0, 1 or 2); any other value is drawn with
// the Conus scope, like class 0.
corvane_render::BasemapScope scope_for_class(std::uint8_t scale_class) {
  switch (scale_class) {
    case 2:
      return corvane_render::BasemapScope::Global;
    case 1:
      return corvane_render::BasemapScope::Broad;
    default:
      return corvane_render::BasemapScope::Conus;
  }
}

// Leaves unsupported_template empty, which is how callers tell a real choice from the placeholder
// that projection_spec_for_native returns for GridProjection::Other.
PresentationProjection spec(corvane_render::ProjectionSpec::Value value) {
  return PresentationProjection{corvane_render::ProjectionSpec{std::move(value)}, std::nullopt};
}

// The true-scale latitude is the middle of the box, held within 85 degrees because Mercator's
// scale grows without limit towards the poles.
PresentationProjection mercator_for(const BoundsBox& b) {
  return spec(ps::Mercator{std::clamp((b.south + b.north) / 2.0, -85.0, 85.0), centre_longitude(b)});
}

}  // namespace

// An unsupported template also carries a PlateCarree value as a placeholder, so the variant alone
// is not enough: without the first test such a grid would pass as a real plate carree map.
bool PresentationProjection::is_plate_carree() const {
  return !unsupported_template && std::holds_alternative<ps::PlateCarree>(spec.value);
}
bool PresentationProjection::is_polar() const {
  return !unsupported_template && std::holds_alternative<ps::PolarStereographic>(spec.value);
}

// Maps a longitude into the half-open range above -180 up to and including 180: 350 gives -10, and
// -180 gives 180. Both ends of a box from -180 to 180 therefore come out equal, which callers have
// to handle before they compare edges.
double normalized_longitude(double lon) {
  double r = std::fmod(lon, 360.0);
  if (r > 180.0) r -= 360.0;
  if (r <= -180.0) r += 360.0;
  return r;
}

double latitude_span(const BoundsBox& b) {
  return std::fabs(b.north - b.south);
}

// Width going east from west to east, across the antimeridian if need be: 170 to -170 gives -170 +
// 360 - 170 = 20 degrees.
double longitude_span(const BoundsBox& b) {
  const double r = std::fabs(b.east - b.west);
  // Tested on the raw edges, since after normalising a full circle from -180 to 180 would have a
  // width of 0.
  if (r >= 359.0) return std::min(r, 360.0);
  const double w = normalized_longitude(b.west);
  const double e = normalized_longitude(b.east);
  return e >= w ? e - w : e + 360.0 - w;
}

// Middle of the box going east from its west edge: 170 to -170 is taken as 170 to 190 and gives
// 180, where a plain mean would give 0. A full circle has no middle of its own and is centred on
// 0.
double centre_longitude(const BoundsBox& b) {
  if (longitude_span(b) >= 359.0) return 0.0;
  const double w = normalized_longitude(b.west);
  double e = normalized_longitude(b.east);
  if (e < w) e += 360.0;
  return normalized_longitude(std::fmod((w + e) / 2.0, 360.0));
}

// Both spans must be large, so a full circle of longitudes over a narrow latitude band is not
// global and goes through the regional rules.
bool is_global_bounds(const BoundsBox& b) {
  return latitude_span(b) >= 100.0 && longitude_span(b) >= 300.0;
}

bool is_conus_lambert_candidate(const BoundsBox& b) {
  // The edge tests below treat west and east as plain ordered numbers, which holds only once a
  // crossing box has been turned away.
  if (crosses_antimeridian(b)) return false;
  const double lat_span = latitude_span(b);
  const double lon_span = longitude_span(b);
  // The box must lie within the limits and also have a moderate size. For example, -125 to -66 by
  // 24 to 50 spans 59 by 26 degrees and passes, while a box 3 degrees high fails and gets a
  // projection fitted to itself.
  return normalized_longitude(b.west) >= -132.0 && normalized_longitude(b.east) <= -60.0 && b.south >= 20.0 &&
         b.north <= 56.0 && lat_span >= 5.0 && lat_span <= 38.0 && lon_span >= 8.0 && lon_span <= 75.0;
}

// Callers test the tighter CONUS rule first, since the answer there takes precedence. There is no
// limit on the west edge itself; it follows from the east limit and the greatest width.
bool is_north_america_candidate(const BoundsBox& b) {
  if (crosses_antimeridian(b)) return false;
  const double lon_span = longitude_span(b);
  return b.south >= -5.0 && b.north <= 88.0 && normalized_longitude(b.east) <= -35.0 && lon_span >= 80.0 &&
         lon_span <= 155.0 && latitude_span(b) >= 45.0;
}

std::uint8_t basemap_scale_class(const BoundsBox& b) {
  return basemap_scale_class(b, is_global_bounds(b));
}

// The caller says whether the domain is global because the frame may already have been widened:
// judged by the frame alone, a regional domain could change class through its aspect ratio.
std::uint8_t basemap_scale_class(const BoundsBox& frame, bool near_global_domain) {
  if (near_global_domain) return 2;
  return latitude_span(frame) >= 45.0 || longitude_span(frame) >= 65.0 ? 1 : 0;
}

// The order of the tests matters. Boxes wholly poleward of 55 degrees go to a polar projection
// first, even when they are a full circle wide; large boxes then take plate carree, those reaching
// well to both sides of the equator Mercator, and the rest a Lambert cone fitted to their
// latitudes.
PresentationProjection regional_presentation_projection(const BoundsBox& b) {
  const double lc = centre_longitude(b);
  if (b.north <= -55.0) return spec(ps::PolarStereographic{true, -71.0, lc});
  if (b.south >= 55.0) return spec(ps::PolarStereographic{false, 71.0, lc});
  if (latitude_span(b) >= 50.0 || longitude_span(b) >= 90.0) return spec(ps::PlateCarree{});
  if (b.south < -25.0 && b.north > 25.0) return mercator_for(b);
  // The standard parallels sit a sixth of the height inside the box, but at least 2 and at most 12
  // degrees: a box from 30 to 48 north gives r = 3 and parallels at 33 and 45.
  const double r = std::clamp(latitude_span(b) / 6.0, 2.0, 12.0);
  auto parallel = [](double p) {
    p = std::clamp(p, -80.0, 80.0);
    // A parallel on the equator would flatten the cone towards a cylinder, so one within a degree
    // of it is moved to 10 degrees on its own side.
    if (std::fabs(p) < 1.0) p = p < 0.0 ? -10.0 : 10.0;
    return p;
  };
  const double p1 = parallel(b.south + r);
  const double p2 = parallel(b.north - r);
  // Parallels that nearly coincide are merged into one, because the two-parallel cone formula
  // tends to 0/0 as they meet. A box from 40 to 44 gives r = 2 and both parallels at 42.
  return spec(ps::LambertConformal{p1, std::fabs(p2 - p1) < 0.25 ? p1 : p2, lc});
}

// Carries the grid's own parameters over unchanged, so that the map is drawn in the projection the
// grid was made in.
PresentationProjection projection_spec_for_native(const GridProjection& native) {
  return std::visit(corvane_core::Overloaded{
                        [](const GridProjection::LatLon&) { return spec(ps::PlateCarree{}); },
                        [](const GridProjection::LambertConformal& l) {
                          return spec(ps::LambertConformal{
                              l.standard_parallel_1_deg, l.standard_parallel_2_deg, l.central_meridian_deg});
                        },
                        [](const GridProjection::PolarStereographic& p) {
                          return spec(ps::PolarStereographic{p.projection_centre_flag, p.true_latitude_deg,
                                                             p.central_meridian_deg});
                        },
                        [](const GridProjection::Mercator& m) {
                          return spec(ps::Mercator{m.true_scale_latitude_deg, m.central_longitude_deg});
                        },
                        [](const GridProjection::Other& o) {
                          // The plate carree spec is only a placeholder. The template number marks
                          // it as unsupported, and build_projected_map_with_projection turns that
                          // into an error before anything is drawn.
                          return PresentationProjection{corvane_render::ProjectionSpec{ps::PlateCarree{}},
                                                        o.template_number};
                        },
                    },
                    native.value);
}

// Precedence runs from global bounds, through the grid's own projection, to the requested variant.
// A global domain is thus drawn in Robinson even for a projected grid, and a variant has no effect
// on a projected grid.
PresentationProjection presentation_projection_for_bounds(const std::optional<GridProjection>& native,
                                                          const BoundsBox& b,
                                                          ProjectionPresentationVariant variant) {
  const double lc = centre_longitude(b);
  if (is_global_bounds(b)) return spec(ps::Robinson{lc});
  if (is_projected_native(native)) return projection_spec_for_native(*native);
  using V = ProjectionPresentationVariant;
  switch (variant) {
    case V::Albers:
      // Fixed parameters, whatever the box: two standard parallels, the central meridian and the
      // origin latitude.
      return spec(ps::AlbersEqualArea{29.5, 45.5, -96.0, 23.0});
    case V::PlateCarree:
      return spec(ps::PlateCarree{});
    case V::Mercator:
      // Near the poles Mercator stretches too far, so the request gives way to the polar
      // stereographic that the regional rule returns for these same limits.
      if (b.north <= -55.0 || b.south >= 55.0) return regional_presentation_projection(b);
      return mercator_for(b);
    case V::VellumLambert:
      // The two fixed cones keep maps of similar domains on one projection instead of fitting each
      // box separately; boxes that match neither candidate rule get a fitted one.
      if (is_conus_lambert_candidate(b)) return spec(ps::LambertConformal{33.0, 45.0, -96.0});
      if (is_north_america_candidate(b)) return spec(ps::LambertConformal{25.0, 60.0, -100.0});
      return regional_presentation_projection(b);
    case V::Robinson:
      return spec(ps::Robinson{lc});
    case V::Auto:
      break;
  }
  return regional_presentation_projection(b);
}

// Grows a plate carree box along one axis until its width over height matches the target aspect;
// the other axis keeps its size. Other projections, global boxes and an absent projection return
// the box as given.
BoundsBox presentation_frame_bounds_for_projection(const BoundsBox& b,
                                                   const std::optional<PresentationProjection>& projection,
                                                   double target_aspect) {
  if (!projection || !projection->is_plate_carree() || is_global_bounds(b)) return b;
  double lo = std::clamp(std::min(b.south, b.north), -89.5, 89.5);
  double hi = std::clamp(std::max(b.south, b.north), -89.5, 89.5);
  // A box with no height, or one that lay wholly beyond the clamp, is opened by up to half a
  // degree each way so that the division by its height below stays meaningful.
  if (lo >= hi) {
    lo = std::clamp(lo - 0.5, -89.5, 89.0);
    hi = std::clamp(hi + 0.5, -89.0, 89.5);
  }
  const double a = std::max(target_aspect, 1e-6);
  const double w = std::max(longitude_span(b), 1e-6);
  const double h = std::max(hi - lo, 1e-6);
  // The target is wider than the box, so longitudes are added evenly about the centre. A box 20 by
  // 20 degrees with a target of 2 becomes 40 wide.
  if (a > w / h) {
    const double width = std::min(a * h, 360.0);
    const double lc = centre_longitude(b);
    double east = lc + width / 2.0;
    // An east edge past 180 is kept as it is, so that it stays greater than the west edge: a
    // centre of 170 and a width of 40 give 150 to 190, not 150 to -170.
    if (east <= 180.0) east = normalized_longitude(east);
    return BoundsBox{normalized_longitude(lc - width / 2.0), east, lo, hi};
  }
  // The target is narrower or equal, so the height grows instead: a box 40 wide and 10 high with a
  // target of 2 becomes 20 high.
  const double height = w / a;
  const double centre = std::clamp((lo + hi) / 2.0, -89.0, 89.0);
  double lo2 = std::clamp(centre - height / 2.0, -89.5, 89.5);
  double hi2 = std::clamp(centre + height / 2.0, -89.5, 89.5);
  // When one edge was cut off at 89.5 degrees, the lost height is added at the opposite edge. A
  // centre of 70 and a height of 60 first give 40 to 89.5, then 29.5 to 89.5.
  if (height > hi2 - lo2) {
    if (lo2 <= -89.5) {
      hi2 = std::clamp(lo2 + height, -89.5, 89.5);
    } else if (hi2 >= 89.5) {
      lo2 = std::clamp(hi2 - height, -89.5, 89.5);
    }
  }
  return BoundsBox{b.west, b.east, lo2, hi2};
}

// Supplies an origin latitude for the two known regional domains; an empty result leaves the
// choice to the code that builds the projection. The CONUS test goes first because it decides the
// overlap.
std::optional<double> reference_latitude_for_projection_variant(const std::optional<GridProjection>& native,
                                                                const BoundsBox& frame) {
  if (is_projected_native(native) || is_global_bounds(frame)) return std::nullopt;
  if (is_conus_lambert_candidate(frame)) return 39.0;
  if (is_north_america_candidate(frame)) return 45.0;
  return std::nullopt;
}

double presentation_pad_fraction(const BoundsBox& frame, const FrameSettings& framing) {
  return presentation_pad_fraction(frame, is_global_bounds(frame), framing);
}

// An explicit setting wins over everything. Otherwise the padding grows with the domain, using the
// same spans that separate scale classes 0 and 1 in basemap_scale_class.
double presentation_pad_fraction(const BoundsBox& frame, bool near_global_domain, const FrameSettings& framing) {
  if (framing.presentation_pad_fraction) return *framing.presentation_pad_fraction;
  if (near_global_domain) return 0.06;
  if (latitude_span(frame) >= 45.0 || longitude_span(frame) >= 65.0) return 0.045;
  return 0.025;
}

// Unless the setting says otherwise, a projected grid is framed by its own extent and a lat-lon or
// unknown grid by the requested bounds.
bool use_native_frame(const std::optional<GridProjection>& native, const FrameSettings& framing) {
  return framing.native_frame.value_or(is_projected_native(native));
}

// Repeats the choice plan_projected_map makes between the native and the presentation projection,
// so that an overlay lines up with the map under it. The two must change together.
std::optional<corvane_render::ProjectionSpec> overlay_projection_for_frame(const std::optional<GridProjection>& native,
                                                                           const BoundsBox& domain,
                                                                           const FrameSettings& framing) {
  if (use_native_frame(native, framing)) {
    if (!native) return std::nullopt;
    return projection_spec_for_native(*native).spec;
  }
  return presentation_projection_for_bounds(native, domain, framing.projection_variant).spec;
}

// Finds the smallest projected rectangle that holds the grid points whose latitude and longitude
// lie in the bounds. Points that are not finite in position or coordinates are passed over, and
// the arrays are read up to the shortest length.
std::optional<corvane_render::ProjectedExtent> projected_extent_inside(std::span<const double> x,
                                                                       std::span<const double> y,
                                                                       std::span<const float> lat,
                                                                       std::span<const float> lon,
                                                                       const BoundsBox& bounds) {
  const std::size_t n = std::min({x.size(), y.size(), lat.size(), lon.size()});
  const double west = normalized_longitude(bounds.west), east = normalized_longitude(bounds.east);
  // A full circle needs its own answer: -180 and 180 both normalise to 180, and the interval test
  // below would then admit just that one meridian.
  const bool all_lon = longitude_span(bounds) >= 359.0;
  const double south = bounds.south, north = bounds.north;
  const auto inside = [&](double la, double lo) {
    if (!std::isfinite(la) || !std::isfinite(lo) || la < south || la > north) return false;
    if (all_lon) return true;
    // Longitudes already in range skip the fmod, which counts on grids with very many points.
    const double l = lo > -180.0 && lo <= 180.0 ? lo : normalized_longitude(lo);
    // When west is greater than east the box crosses the antimeridian, and a point is inside if it
    // lies beyond either edge: for 170 to -170, both 175 and -175 pass.
    return west <= east ? (l >= west && l <= east) : (l >= west || l <= east);
  };
  struct Box {
    // Inverted infinities make this the neutral start for min and max, so empty blocks change
    // nothing when partial boxes are joined in any grouping.
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  };
  const Box box = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n, 1 << 15), Box{},
      [&](const tbb::blocked_range<std::size_t>& r, Box b) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !inside(lat[i], lon[i])) continue;
          b.x0 = std::min(b.x0, x[i]);
          b.x1 = std::max(b.x1, x[i]);
          b.y0 = std::min(b.y0, y[i]);
          b.y1 = std::max(b.y1, y[i]);
        }
        return b;
      },
      [](const Box& a, const Box& b) {
        return Box{std::min(a.x0, b.x0), std::max(a.x1, b.x1), std::min(a.y0, b.y0), std::max(a.y1, b.y1)};
      });
  // No matching point leaves the box inverted, which this test catches. A single point passes, as
  // a box of zero size.
  if (!(box.x0 <= box.x1 && box.y0 <= box.y1)) return std::nullopt;
  return corvane_render::ProjectedExtent{box.x0, box.x1, box.y0, box.y1};
}

// Frames a native-projection map on the part of the grid inside the bounds, then pads that to the
// target aspect. It returns nothing when no grid point falls inside.
std::optional<corvane_render::ProjectedExtent> native_frame_domain_extent(const corvane_render::ProjectedMap& map,
                                                                          std::span<const float> lat,
                                                                          std::span<const float> lon,
                                                                          const BoundsBox& bounds,
                                                                          double target_aspect,
                                                                          const FrameSettings& framing) {
  BoundsBox ordered = bounds;
  // The latitude test in projected_extent_inside needs south below north, or it would reject every
  // point.
  ordered.south = std::min(bounds.south, bounds.north);
  ordered.north = std::max(bounds.south, bounds.north);
  const auto core = projected_extent_inside(map.x.values(), map.y.values(), lat, lon, ordered);
  if (!core) return std::nullopt;
  return corvane_render::pad_to_aspect(*core, framing.native_pad_fraction, target_aspect);
}

namespace {

// Even-odd test of a point against a closed ring.
bool inside_ring(const std::vector<corvane_render::XY>& ring, double x, double y) {
  bool in = false;
  // Starting j at the last point includes the edge that closes the ring. An empty ring does not
  // enter the loop, so the wrapped size() - 1 is not used as an index.
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const auto& a = ring[i];
    const auto& b = ring[j];
    // The first condition holds only when the two ends lie on different sides of y, so b.y - a.y
    // cannot be zero in the division; horizontal edges are skipped by the same test.
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

}  // namespace

// Grows the set cells by one in all eight directions, clipped at the grid's edge. It reads from
// mask and writes to out, since growing in place would let new cells spread further within the
// same pass.
std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::size_t nx, std::size_t ny) {
  std::vector<std::uint8_t> out(mask.size(), 0);
  // A mask that does not fit the grid is returned as a copy, unchanged.
  if (mask.size() != nx * ny) return std::vector<std::uint8_t>(mask.begin(), mask.end());
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t k = 0; k < nx; ++k) {
      if (!mask[r * nx + k]) continue;
      const std::size_t r0 = r > 0 ? r - 1 : 0, r1 = std::min(r + 1, ny - 1);
      const std::size_t k0 = k > 0 ? k - 1 : 0, k1 = std::min(k + 1, nx - 1);
      for (std::size_t rr = r0; rr <= r1; ++rr) {
        std::memset(out.data() + rr * nx + k0, 1, k1 - k0 + 1);
      }
    }
  }
  return out;
}

namespace {

// Whether the projection tears the cell with corners a, b, c, d (in order round it) apart at its
// seam: drawn, it would run across the whole frame. The renderer's torn-cell rule (an edge ten times
// the length of the other pair's), for cells longer than a tenth of the frame.
bool torn_cell(const corvane_render::ProjectedDomain& d, std::size_t a, std::size_t b, std::size_t c, std::size_t e) {
  const auto sq = [&](std::size_t i, std::size_t j) {
    const double dx = d.x[j] - d.x[i], dy = d.y[j] - d.y[i];
    return dx * dx + dy * dy;
  };
  // Edges are compared in opposite pairs, a-b with c-e and b-c with e-a, taking the longer of
  // each, so one stretched edge is enough to mark its pair.
  const double one = std::max(sq(a, b), sq(c, e)), other = std::max(sq(b, c), sq(e, a));
  const double longest = std::max(one, other);
  const double reach = 0.1 * std::max(d.extent.x_max - d.extent.x_min, d.extent.y_max - d.extent.y_min);
  // Small cells are let through first: near a pole a cell can be very narrow without being torn.
  if (!(longest > reach * reach)) return false;
  // Lengths are squared, so ten times as long is a factor of 100. In a frame 1000 across, a cell
  // with pairs of 900 and 10 has 810000 against 10000 and is torn. The tiny floor keeps the
  // comparison working when the other pair has no length.
  return longest > 100.0 * std::max(std::min(one, other), 1e-300);
}

// The outline of cells first..last - 1 of row r (points first..last on row r, back along row r + 1);
// none where a point has no projected position.
std::optional<std::vector<corvane_render::XY>> cell_run_ring(const corvane_render::ProjectedDomain& d, std::size_t nx,
                                                             std::size_t r, std::size_t first, std::size_t last) {
  std::vector<corvane_render::XY> ring;
  // A run of n cells has n + 1 points on each of its two rows: first 3 and last 5 describe two
  // cells and give six points.
  ring.reserve(2 * (last - first + 1));
  const auto add = [&](std::size_t i) {
    if (!std::isfinite(d.x[i]) || !std::isfinite(d.y[i])) return false;
    ring.push_back({d.x[i], d.y[i]});
    return true;
  };
  for (std::size_t c = first; c <= last; ++c)
    if (!add(r * nx + c)) return std::nullopt;
  // Walks back from last down to first. The decrement inside the test keeps the unsigned index
  // from wrapping when first is 0.
  for (std::size_t c = last + 1; c-- > first;)
    if (!add((r + 1) * nx + c)) return std::nullopt;
  return ring;
}

}  // namespace

// Returns polygons covering the cells with at least one missing corner value, joined along each
// row to keep their number down. Arrays that do not match the grid give an empty list.
std::vector<corvane_render::ProjectedPolygonFill> no_data_polygon_fills(std::span<const float> values, std::size_t nx,
                                                                        std::size_t ny,
                                                                        const corvane_render::ProjectedDomain& domain) {
  std::vector<corvane_render::ProjectedPolygonFill> out;
  const std::size_t n = nx * ny;
  if (nx < 2 || ny < 2 || values.size() != n || domain.x.size() != n || domain.y.size() != n) return out;
  const auto blank = [&](std::size_t i) { return !std::isfinite(values[i]); };
  // A cell is a hole only where one of its two rows holds a blank, and most maps have none at all:
  // one pass that the compiler vectorises finds those rows, and only they are walked cell by cell.
  std::vector<std::uint8_t> row_blank(ny);
  for (std::size_t r = 0; r < ny; ++r) {
    std::uint32_t any = 0;
    // An exponent field of all ones marks infinity and NaN alike, the same values that blank finds
    // through isfinite. Or-ing the results avoids a branch and an early exit in the loop.
    for (const float v : values.subspan(r * nx, nx))
      any |= std::uint32_t((std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0x7f800000u);
    row_blank[r] = std::uint8_t(any);
  }
  // Runs of cells along each row, one quadrilateral per run.
  for (std::size_t r = 0; r + 1 < ny; ++r) {
    if (!row_blank[r] && !row_blank[r + 1]) continue;
    std::size_t k = 0;
    // One missing corner is enough to make a cell a hole. Torn cells are left out, because their
    // outline would cover valid parts of the frame.
    const auto hole = [&](std::size_t c) {
      return (blank(r * nx + c) || blank(r * nx + c + 1) || blank((r + 1) * nx + c) || blank((r + 1) * nx + c + 1)) &&
             !torn_cell(domain, r * nx + c, r * nx + c + 1, (r + 1) * nx + c + 1, (r + 1) * nx + c);
    };
    while (k + 1 < nx) {
      if (!hole(k)) {
        ++k;
        continue;
      }
      // The cell at k0 is known to be a hole, so the inner loop advances at least once. It stops
      // at the first cell past the run, whose index is also the run's last point: holes at cells 3
      // and 4 end with k = 5.
      const std::size_t k0 = k;
      while (k + 1 < nx && hole(k)) ++k;
      // If a point of the run has no projected position, the run as a whole is left out.
      if (auto ring = cell_run_ring(domain, nx, r, k0, k))
        out.push_back({{std::move(*ring)}, corvane_render::kNoDataGround, corvane_render::PolygonFillRole::NoData});
    }
  }
  return out;
}

namespace {

// The points of a grid's edge, all round, as `at(index)` places them.
template <class At>
std::vector<corvane_render::XY> grid_edge(std::size_t nx, std::size_t ny, At at) {
  // Goes along the first row, down the last column, back along the last row and up the first
  // column, taking each corner once: a 3 by 3 grid gives 3 + 2 + 2 + 1 = 8 points. Both dimensions
  // must be at least 2, which the callers check.
  std::vector<corvane_render::XY> edge;
  edge.reserve(2 * (nx + ny));
  for (std::size_t c = 0; c < nx; ++c) edge.push_back(at(c));
  for (std::size_t r = 1; r < ny; ++r) edge.push_back(at(r * nx + nx - 1));
  for (std::size_t c = nx - 1; c-- > 0;) edge.push_back(at((ny - 1) * nx + c));
  for (std::size_t r = ny - 1; r-- > 1;) edge.push_back(at(r * nx));
  return edge;
}

// The frame beyond a grid's edge, when a corner of the frame lies there.
std::optional<corvane_render::ProjectedPolygonFill> frame_beyond_edge(
    std::vector<corvane_render::XY> edge, const corvane_render::ProjectedExtent& e) {
  // One unprojected point leaves the outline open to doubt, so no polygon is made at all.
  for (const auto& p : edge)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  const std::vector<corvane_render::XY> frame{
      {e.x_min, e.y_min}, {e.x_max, e.y_min}, {e.x_max, e.y_max}, {e.x_min, e.y_max}};
  // With all four corners of the frame inside the grid's edge, nothing is drawn; otherwise the
  // polygon gets two rings, the frame's rectangle and the grid's edge.
  if (std::ranges::all_of(frame, [&](const corvane_render::XY& p) { return inside_ring(edge, p.x, p.y); }))
    return std::nullopt;
  return corvane_render::ProjectedPolygonFill{{frame, std::move(edge)}, corvane_render::kNoDataGround,
                                              corvane_render::PolygonFillRole::NoData};
}

}  // namespace

// Projects the edge itself from latitudes and longitudes, so it needs a projector and a regular
// mesh. A grid that closes the circle is skipped, because its first and last columns meet and are
// not an edge.
std::optional<corvane_render::ProjectedPolygonFill> off_latlon_grid_polygon_fill(
    const corvane_core::LatLonGrid& grid, const corvane_render::ProjectedDomain& domain) {
  const auto& lat = grid.lat_deg();
  const auto& lon = grid.lon_deg();
  if (!domain.projector || grid.nx() < 2 || grid.ny() < 2 || !rectilinear_latlon_mesh_for_inverse(lat, lon) ||
      latlon_grid_closes_circle(grid))
    return std::nullopt;
  // Longitudes taken about the projection's central meridian, as the map builder places the points
  // (a grid from 350 to 19 degrees east lies on both sides of a map centred near Greenwich).
  const auto& p = *domain.projector;
  return frame_beyond_edge(grid_edge(grid.nx(), grid.ny(),
                                     [&](std::size_t k) {
                                       // With a central meridian of 0, a longitude of 350 becomes
                                       // -10 and 19 stays 19, so the edge remains one connected
                                       // ring.
                                       const double l =
                                           p.lambda0 + corvane_render::wrap_longitude(lon[k] - p.lambda0);
                                       const auto [x, y] = p.project(lat[k], l);
                                       return corvane_render::XY{x, y};
                                     }),
                           domain.extent);
}

// The same fill for grids whose points have already been projected; it reuses the stored positions
// and asks nothing of the grid's shape beyond matching sizes.
std::optional<corvane_render::ProjectedPolygonFill> off_grid_polygon_fill(
    std::size_t nx, std::size_t ny, const corvane_render::ProjectedDomain& domain) {
  const std::size_t n = nx * ny;
  if (nx < 2 || ny < 2 || domain.x.size() != n || domain.y.size() != n) return std::nullopt;
  return frame_beyond_edge(grid_edge(nx, ny,
                                     [&](std::size_t k) {
                                       return corvane_render::XY{domain.x[k], domain.y[k]};
                                     }),
                           domain.extent);
}

namespace {

// A corner or centre of a cell in the below-ground cut: its projected point, its surface pressure
// and an identity, so that an edge shared by two triangles (or two cells) is cut at one point,
// computed from its ends in one order.
struct GroundVertex {
  double x, y, p;
  std::size_t id;
};

// The part of triangle (a, b, c) where the surface pressure, linear on it, is below `level`: the
// triangle clipped against one half-plane (none, three or four points).
void below_part(const GroundVertex& a, const GroundVertex& b, const GroundVertex& c, double level,
                std::vector<corvane_render::XY>& ring) {
  ring.clear();
  const GroundVertex* t[3] = {&a, &b, &c};
  for (int k = 0; k < 3; ++k) {
    const GroundVertex* u = t[k];
    const GroundVertex* w = t[(k + 1) % 3];
    // A pressure equal to the level counts as above ground, as in the mask of apply_below_ground.
    const bool u_below = u->p < level, w_below = w->p < level;
    if (u_below) ring.push_back({u->x, u->y});
    if (u_below != w_below) {
      // Ordering the ends by identity makes neighbouring triangles compute the cut with the same
      // operands, so the rounded results agree and no sliver opens between them.
      if (u->id > w->id) std::swap(u, w);
      // One end is below the level and the other is not, so the divisor is not zero. For a level
      // of 85000 between 84000 and 88000, s is 0.25, a quarter of the way from the first end.
      const double s = (level - u->p) / (w->p - u->p);
      ring.push_back({u->x + s * (w->x - u->x), u->y + s * (w->y - u->y)});
    }
  }
  if (ring.size() < 3) ring.clear();
}

}  // namespace

// Changes the request in place: replaces the filled values below ground, blanks contours, barbs
// and streamlines there, and adds the ground's polygons as a cover. It returns the number of
// points below ground; whenever that is 0 the request has not been touched.
std::size_t apply_below_ground(corvane_render::MapRenderRequest& request, std::span<const float> surface_pa,
                               std::size_t nx, std::size_t ny, float level_pa) {
  if (!request.projected_domain || nx < 2 || ny < 2) return 0;
  const auto& dom = *request.projected_domain;
  const std::size_t n = nx * ny;
  if (surface_pa.size() != n || dom.x.size() != n || dom.y.size() != n) return 0;
  std::vector<std::uint8_t> below(n, 0);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float p = surface_pa[i];
    // A missing surface pressure is treated as above ground, so a gap in that field hides no data.
    below[i] = std::isfinite(p) && p < level_pa;
    count += below[i];
  }
  if (count == 0) return 0;

  // The fill: a point below ground next to one above it takes the mean of its neighbours above
  // ground, so the cells between them reach the ground's edge under the cover in the air's own
  // values (the model's numbers below the ground, extrapolated, would colour the cells beside the
  // terrain); points below ground with every neighbour below ground too draw nothing anyone sees.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // A field of another size is left alone, while the steps after this one still run.
  if (auto& values = request.field.values; values.size() == n) {
    for (std::size_t r = 0; r < ny; ++r) {
      for (std::size_t c = 0; c < nx; ++c) {
        const std::size_t i = r * nx + c;
        if (!below[i]) continue;
        double sum = 0.0;
        // Counts the neighbours used in this mean, apart from the outer count of points below
        // ground that is returned at the end.
        std::size_t count = 0;
        for (std::size_t rr = r == 0 ? 0 : r - 1; rr <= std::min(r + 1, ny - 1); ++rr) {
          for (std::size_t cc = c == 0 ? 0 : c - 1; cc <= std::min(c + 1, nx - 1); ++cc) {
            const std::size_t k = rr * nx + cc;
            // Points above ground keep their values in this pass: each mean reads the air's alone.
            if (below[k] || !std::isfinite(values[k])) continue;
            sum += values[k];
            ++count;
          }
        }
        // Neighbours of 280 and 284 above ground give 282. With none to average, the point becomes
        // missing rather than keeping its extrapolated value.
        values[i] = count == 0 ? kNaN : static_cast<float>(sum / double(count));
      }
    }
  }
  const auto blank = [&](std::vector<float>& values) {
    if (values.size() != n) return;
    for (std::size_t i = 0; i < n; ++i)
      if (below[i]) values[i] = kNaN;
  };
  for (auto& layer : request.contours) blank(layer.values);
  for (auto& layer : request.wind_barbs) {
    // Both components must fit the grid before either is blanked, so that u and v lose the same
    // points.
    if (layer.u.size() == n && layer.v.size() == n) blank(layer.u), blank(layer.v);
  }
  // A streamline's trace stops where the wind is missing.
  for (auto& layer : request.streamlines) {
    if (layer.u.size() == n && layer.v.size() == n) blank(layer.u), blank(layer.v);
  }

  // The ground: runs of cells wholly below ground as one polygon each, the cells the ground's edge
  // crosses cut along it.
  const double level = level_pa;
  const auto vertex = [&](std::size_t i) {
    // A missing pressure takes the level itself, which is not below it. On an edge to a point
    // below ground the cut then falls exactly on the missing point, so the interpolation stays
    // finite.
    const double p = std::isfinite(surface_pa[i]) ? double(surface_pa[i]) : level;
    return GroundVertex{dom.x[i], dom.y[i], p, i};
  };
  const auto finite_point = [&](std::size_t i) { return std::isfinite(dom.x[i]) && std::isfinite(dom.y[i]); };
  const corvane_render::Rgba tone = kBelowGroundTone;
  auto& out = request.cover_polygon_fills;
  std::vector<corvane_render::XY> piece;
  for (std::size_t r = 0; r + 1 < ny; ++r) {
    const auto corners = [&](std::size_t c) {
      // The corners are listed in order round the cell, which torn_cell needs to pair opposite
      // edges and the triangles below need to share sides.
      return std::array<std::size_t, 4>{r * nx + c, r * nx + c + 1, (r + 1) * nx + c + 1, (r + 1) * nx + c};
    };
    const auto torn = [&](std::size_t c) {
      const auto q = corners(c);
      return torn_cell(dom, q[0], q[1], q[2], q[3]);
    };
    const auto whole = [&](std::size_t c) {
      return std::ranges::all_of(corners(c), [&](std::size_t i) { return below[i] != 0; }) && !torn(c);
    };
    std::size_t c = 0;
    while (c + 1 < nx) {
      if (whole(c)) {
        // Joining whole cells saves polygons and avoids seams between them. After the run, c
        // already points at the next cell to examine, hence the continue without a further step.
        const std::size_t c0 = c;
        while (c + 1 < nx && whole(c)) ++c;
        if (auto ring = cell_run_ring(dom, nx, r, c0, c))
          out.push_back({{std::move(*ring)}, tone, corvane_render::PolygonFillRole::Generic});
        continue;
      }
      const auto q = corners(c);
      const bool partial = std::ranges::any_of(q, [&](std::size_t i) { return below[i] != 0; });
      // The cut needs all four positions. A cell with all its corners below ground reaches this
      // test only if it is torn, and is then dropped here.
      if (partial && std::ranges::all_of(q, finite_point) && !torn(c)) {
        // Splitting the cell into four triangles about its centre settles the case of opposite
        // corners below ground. With corners 84000, 88000, 84000, 88000 and a level of 85000, the
        // centre is 86000, so the ground becomes two separate corner pieces.
        const GroundVertex v[4] = {vertex(q[0]), vertex(q[1]), vertex(q[2]), vertex(q[3])};
        // The centre's identity lies past every point's.
        const GroundVertex centre{(v[0].x + v[1].x + v[2].x + v[3].x) / 4, (v[0].y + v[1].y + v[2].y + v[3].y) / 4,
                                  (v[0].p + v[1].p + v[2].p + v[3].p) / 4, n + r * nx + c};
        corvane_render::ProjectedPolygonFill cell{{}, tone, corvane_render::PolygonFillRole::Generic};
        for (int k = 0; k < 4; ++k) {
          below_part(v[k], v[(k + 1) % 4], centre, level, piece);
          // The piece is copied, since below_part reuses the same buffer for the next triangle.
          if (!piece.empty()) cell.rings.push_back(piece);
        }
        if (!cell.rings.empty()) out.push_back(std::move(cell));
      }
      ++c;
    }
  }
  return count;
}

// Works out the builder's options without building anything. A native frame takes its extent from
// the grid's points; otherwise the extent comes from the bounds, widened to the target aspect.
// Both branches must set the scale class, the padding and the inverse bounds, which the code after
// them relies on.
ProjectedMapPlan plan_projected_map(std::span<const float> lat, std::span<const float> lon,
                                    const std::optional<GridProjection>& native, double target_aspect,
                                    const BoundsBox& bounds, const corvane_render::RenderSettings& settings,
                                    const FrameSettings& framing) {
  ProjectedMapPlan plan;
  auto& o = plan.options;
  o.graticule = settings.basemap_graticule;
  o.basemap_folders = settings.basemap_folders;
  o.frame_aspect_ratio = target_aspect;
  o.polygon_margin_fraction = 0.5;
  o.line_margin_fraction = 0.1;
  o.basemap_style = corvane_render::BasemapStyle::Filled;
  o.local_frame = is_local_domain(DomainSpec{"", bounds.west, bounds.east, bounds.south, bounds.north});
  plan.native_frame = use_native_frame(native, framing);
  if (plan.native_frame) {
    // A native frame can be forced for a grid of unknown projection; no projection is then set
    // here.
    if (native) {
      const auto choice = projection_spec_for_native(*native);
      o.projection = choice.spec;
      plan.unsupported_template = choice.unsupported_template;
    }
    // The grid's extent (millions of points on a 3 km grid): a minimum and maximum, on the worker pool.
    // The latitudes alone too (a point with a latitude and no longitude counts there): the Lambert
    // cone's origin, which the projector would otherwise find in a pass of its own.
    struct Extent {
      double w = INFINITY, e = -INFINITY, s = INFINITY, n = -INFINITY;
      double lat_lo = INFINITY, lat_hi = -INFINITY;
    };
    const std::size_t count = std::min(lat.size(), lon.size());
    const Extent found = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, count, 1 << 15), Extent{},
        [&](const tbb::blocked_range<std::size_t>& r, Extent x) {
          // Each array's finite range at once; a block with a point that is not finite (rare) is
          // gone through again point by point for the extent, which counts only points finite in both.
          const auto lat_range = corvane_core::finite_range(lat.subspan(r.begin(), r.size()));
          const auto lon_range = corvane_core::finite_range(lon.subspan(r.begin(), r.size()));
          // Kept apart from the extent: the latitude range takes in points with no longitude,
          // while w, e, s and n need both coordinates.
          if (lat_range) {
            x.lat_lo = std::min(x.lat_lo, lat_range->lo);
            x.lat_hi = std::max(x.lat_hi, lat_range->hi);
          }
          if (lat_range && lon_range && lat_range->count == r.size() && lon_range->count == r.size()) {
            x.w = std::min(x.w, lon_range->lo);
            x.e = std::max(x.e, lon_range->hi);
            x.s = std::min(x.s, lat_range->lo);
            x.n = std::max(x.n, lat_range->hi);
            return x;
          }
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (!std::isfinite(lat[i]) || !std::isfinite(lon[i])) continue;
            x.w = std::min(x.w, static_cast<double>(lon[i]));
            x.e = std::max(x.e, static_cast<double>(lon[i]));
            x.s = std::min(x.s, static_cast<double>(lat[i]));
            x.n = std::max(x.n, static_cast<double>(lat[i]));
          }
          return x;
        },
        [](const Extent& a, const Extent& b) {
          return Extent{std::min(a.w, b.w),           std::max(a.e, b.e),          std::min(a.s, b.s),
                        std::max(a.n, b.n),           std::min(a.lat_lo, b.lat_lo), std::max(a.lat_hi, b.lat_hi)};
        });
    // The projector's own rule (the middle of the finite latitudes), when the grid has latitudes of
    // its own: the whole latitude array when it is the shorter one.
    if (o.projection && std::holds_alternative<corvane_render::projection_spec::LambertConformal>(o.projection->value) &&
        lat.size() <= lon.size() && found.lat_lo <= found.lat_hi)
      o.origin_latitude = (found.lat_lo + found.lat_hi) / 2.0;
    const double w = found.w, e = found.e, s = found.s, n = found.n;
    // If no point has both coordinates finite, the infinities are still in place and the requested
    // bounds stand in for the extent.
    const BoundsBox extent = std::isfinite(w) && std::isfinite(e) && std::isfinite(s) && std::isfinite(n)
                                 ? BoundsBox{w, e, s, n}
                                 : bounds;
    plan.scale_class = basemap_scale_class(extent);
    o.pad_fraction = framing.native_pad_fraction;
    // plan.domain stays empty in this branch, which later tells
    // build_projected_map_with_projection to use the extent as both domain and frame.
    plan.inverse_bounds = extent;
  } else {
    // The domain is classified once, here; the frame widened from it keeps its class.
    const bool near_global = is_global_bounds(bounds);
    const auto projection = presentation_projection_for_bounds(native, bounds, framing.projection_variant);
    const auto frame = presentation_frame_bounds_for_projection(bounds, projection, target_aspect);
    o.projection = projection.spec;
    plan.unsupported_template = projection.unsupported_template;
    o.bounds = corvane_render::GeographicBounds{frame.west, frame.east, std::min(frame.south, frame.north),
                                                std::max(frame.south, frame.north)};
    // Judged on the widened frame, as inverse_raster_projection_for_frame does with the same box,
    // so that map and raster fill get the same origin latitude.
    o.origin_latitude = reference_latitude_for_projection_variant(native, frame);
    plan.scale_class = basemap_scale_class(frame, near_global);
    o.pad_fraction = presentation_pad_fraction(frame, near_global, framing);
    plan.inverse_bounds = frame;
    // The domain as requested is kept next to the widened frame, because the projection has to be
    // chosen again from it for the inverse fill.
    plan.domain = bounds;
  }
  o.basemap_scope = scope_for_class(plan.scale_class);
  return plan;
}

// Checks the input, plans, builds, and then attaches the inverse projection record. Failures come
// back as text and no partial map is returned.
std::expected<corvane_render::ProjectedMap, std::string> build_projected_map_with_projection(
    std::span<const float> lat, std::span<const float> lon, const std::optional<GridProjection>& native,
    double target_aspect, const BoundsBox& bounds, const corvane_render::RenderSettings& settings,
    const FrameSettings& framing, bool county_lines) {
  if (lat.empty() || lon.empty()) return std::unexpected(std::string("lat/lon arrays must not be empty"));
  if (lat.size() != lon.size())
    return std::unexpected(std::string("lat/lon arrays must have the same length"));
  auto plan = plan_projected_map(lat, lon, native, target_aspect, bounds, settings, framing);
  // Has to come before the build, as the plan's projection is then just the plate carree
  // placeholder.
  if (plan.unsupported_template) return std::unexpected(std::string(kUnsupportedProjectionText));
  plan.options.county_lines = county_lines;
  auto map = corvane_render::build_projected_map_with_options(lat, lon, plan.options);
  if (!map) return std::unexpected(std::string(map.error()));
  map->projection =
      plan.domain ? inverse_raster_projection_for_frame(native, *plan.domain, plan.inverse_bounds, lat, lon, framing)
                  : inverse_raster_projection_for_latlon_mesh(native, plan.inverse_bounds, lat, lon, framing);
  // Runs last, once map->projection has been set.
  corvane_render::clip_inverse_fill_to_frame(*map);
  return std::move(*map);
}

// Builds one map per distinct canvas size, since the frame depends on the aspect. The first
// failure ends the work and discards the maps already made.
std::expected<PreparedProjectedContext, std::string> build_projected_maps_for_sizes(
    std::span<const double> lat, std::span<const double> lon, const std::optional<GridProjection>& native,
    const BoundsBox& bounds, std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes,
    const corvane_render::RenderSettings& settings, const FrameSettings& framing, bool county_lines) {
  PreparedProjectedContext context;
  std::vector<float> lat32, lon32;
  bool converted = false;
  for (const auto& [width, height] : sizes) {
    // Sizes with a zero side and repeated sizes are passed over without an error, so the result
    // can hold fewer maps than were asked for.
    if (width == 0 || height == 0 || context.contains(width, height)) continue;
    // The coordinates are narrowed to float once, and not at all if no size needs a map.
    if (!converted) {
      lat32.assign(lat.begin(), lat.end());
      lon32.assign(lon.begin(), lon.end());
      converted = true;
    }
    const double aspect = filled_map_frame_aspect(width, height, settings);
    auto map =
        build_projected_map_with_projection(lat32, lon32, native, aspect, bounds, settings, framing, county_lines);
    if (!map) return std::unexpected(std::move(map.error()));
    context.insert(width, height, std::move(*map));
  }
  return context;
}

// Uses the default chrome scale, so the aspect depends on the canvas size and the plot style
// alone.
double filled_map_frame_aspect(std::uint32_t width, std::uint32_t height, const corvane_render::RenderSettings& settings) {
  return corvane_render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      corvane_render::ProductVisualMode::FilledMeteorology, width, height, true, true, corvane_render::ChromeScale{},
      settings.plot_style);
}

// Decides from the flat arrays whether latitude depends on the row and longitude on the column. It
// samples nine points, three rows by three columns, and does not test for even spacing.
bool rectilinear_latlon_mesh_for_inverse(std::span<const float> lat, std::span<const float> lon) {
  const std::size_t n = lat.size();
  if (n != lon.size() || n < 9) return false;
  std::size_t nx = 0;
  // The row length is where the latitude first changes: 40, 40, 40, 40, 41 gives nx = 4. If it
  // does not change, nx stays 0 and the mesh is refused.
  for (std::size_t k = 1; k < n; ++k) {
    if (std::fabs(lat[k] - lat[0]) > 1e-4f) {
      nx = k;
      break;
    }
  }
  if (nx < 2) return false;
  if (n % nx != 0) return false;
  const std::size_t ny = n / nx;
  if (ny < 2) return false;
  const std::size_t rows[3] = {0, (ny / 2) * nx, (ny - 1) * nx};
  const std::size_t offsets[3] = {0, nx / 2, nx - 1};
  for (const std::size_t start : rows) {
    const float first = lat[start];
    if (std::isnan(first)) return false;
    for (const std::size_t off : offsets) {
      // Written as a negated comparison so that a NaN, which fails every comparison, is refused
      // too.
      if (!(std::fabs(lat[start + off] - first) <= 0.001f)) return false;
    }
  }
  for (const std::size_t col : offsets) {
    const float first = lon[col];
    if (std::isnan(first)) return false;
    for (const std::size_t start : rows) {
      // Longitudes a full turn apart count as equal: 190 and -170 differ by 360, which folds to 0.
      float d = std::fabs(lon[start + col] - first);
      // Bounded: each pass brings d closer to [0, 180].
      for (int guard = 0; d > 180.0f && guard < 8; ++guard) d = std::fabs(d - 360.0f);
      if (!(d <= 0.001f)) return false;
    }
  }
  return true;
}

// A known projection settles whether the axes are geographic; the sampled mesh test is used only
// when there is none. The grid must then also close the circle.
bool direct_field_has_periodic_geographic_axis(const corvane_core::SelectedField2D& field) {
  const auto& lat = field.grid.lat_deg();
  const auto& lon = field.grid.lon_deg();
  if (field.native_projection) {
    if (!is_latlon(field.native_projection)) return false;
  } else if (!rectilinear_latlon_mesh_for_inverse(lat, lon)) {
    return false;
  }
  return latlon_grid_closes_circle(field.grid);
}

bool latlon_grid_closes_circle(const corvane_core::LatLonGrid& grid) {
  const auto& lon = grid.lon_deg();
  const std::size_t nx = grid.nx();
  if (nx < 2 || grid.ny() < 1 || lon.size() < nx) return false;
  // The spacing is taken from the first two longitudes and assumed to hold for the whole row.
  double step = static_cast<double>(lon[1]) - static_cast<double>(lon[0]);
  // Folds a first step that crosses the antimeridian: 179.5 to -179.5 is -359, which becomes 1.
  if (step > 180.0) step -= 360.0;
  if (step < -180.0) step += 360.0;
  step = std::fabs(step);
  if (!std::isfinite(step) || step < 1e-9) return false;
  const double t = std::max(1.5 * step, 1e-6);
  const double cols = static_cast<double>(nx);
  // Accepts a row with or without a repeated end meridian: at 1 degree, 360 columns pass by the
  // first test and 361 by the second. The tolerance is one and a half steps, so 358 columns, 2
  // degrees short, fail.
  return std::fabs(cols * step - 360.0) <= t || std::fabs((cols - 1.0) * step - 360.0) <= t;
}

std::optional<InverseRasterProjection> inverse_raster_projection_for_latlon_mesh(
    const std::optional<GridProjection>& native, const BoundsBox& bounds, std::span<const float> lat,
    std::span<const float> lon, const FrameSettings& framing) {
  return inverse_raster_projection_for_frame(native, bounds, bounds, lat, lon, framing);
}

// The domain selects the projection, while the frame in bounds supplies the central longitude, the
// clip and the origin latitude. Projected grids, and unknown grids that are not a regular mesh,
// get no record.
std::optional<InverseRasterProjection> inverse_raster_projection_for_frame(
    const std::optional<GridProjection>& native, const BoundsBox& domain, const BoundsBox& bounds,
    std::span<const float> lat, std::span<const float> lon, const FrameSettings& framing) {
  if (is_projected_native(native)) return std::nullopt;
  if (!native && !rectilinear_latlon_mesh_for_inverse(lat, lon)) return std::nullopt;
  // Chosen for the domain, as the map's own projection was: chosen again for a widened frame, a
  // 300-degree band's 300 by 179 degree frame would come out near-global (Robinson) under a plate
  // carree map, and the fill would be sampled in the wrong projection (one colour over the canvas).
  const auto projection =
      presentation_projection_for_bounds(std::nullopt, domain, framing.projection_variant);
  // A polar frame is filled by inverse projection too: the triangle fill draws only cells whose
  // four corners lie in the frame, so a small polar frame on a coarse grid (Iceland on a 2.5 degree
  // grid holds no whole cell) came out blank, and larger ones ragged along the frame and at the
  // grid's seam.
  if (projection.unsupported_template) return std::nullopt;
  InverseRasterProjection record;
  record.spec = projection.spec;
  if (projection.is_plate_carree()) {
    // The plate carree spec has no centre of its own, so it is recorded separately, from the frame
    // that will be drawn.
    record.central_longitude = centre_longitude(bounds);
    if (framing.inverse_raster_geo_clip) {
      record.clip_bounds =
          corvane_render::GeographicClipBounds{bounds.west, bounds.east, std::min(bounds.south, bounds.north),
                                               std::max(bounds.south, bounds.north)};
    }
  }
  // Projected grids have already returned, so passing a lat-lon projection makes the result depend
  // on the box alone.
  record.origin_latitude =
      reference_latitude_for_projection_variant(GridProjection{GridProjection::LatLon{}}, bounds);
  return record;
}

}  // namespace corvane_products
