/*
 * Computes entraining CAPE over a grid in parallel, for three parcel kinds per column. Both public
 * entry points lead to run, which checks the input sizes, then builds a sounding for each column,
 * resolves its storm motion and lifts the three parcels with it. Arrays hold one whole level after
 * another, so point c of level k sits at c + k * nx * ny. Each thread reuses its own EcapeColumn
 * and writes only to the output slots of the columns it was given, so no lock is needed.
 */
#include "atmocalc/ecape_grid.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <cmath>

#include "atmocalc/wind.hpp"
#include "core/interrupt.hpp"
#include "plumekit/ecape.hpp"

namespace atmocalc::calc::severe::grid {

namespace {

// The defaults describe a failed parcel, so a record left untouched after an error can be stored
// as it is.
struct Record {
  double ecape = 0, ncape = 0, cape = 0, cin = 0, lfc = 0, el = 0;
  bool failed = true;
};

// Starts each point as failed with zeros, which lets run leave a column early without writing
// anything.
EcapeGridFieldsWithFailureMask make_fields(std::size_t n) {
  EcapeGridFieldsWithFailureMask f;
  for (auto* v : {&f.ecape, &f.ncape, &f.cape, &f.cin, &f.lfc, &f.el}) v->assign(n, 0.0);
  f.failure_mask.assign(n, 1);
  return f;
}

// Threads may call this at the same time for different c, since each call touches only the
// elements at c.
void store(EcapeGridFieldsWithFailureMask& f, std::size_t c, const Record& r) {
  f.ecape[c] = r.ecape;
  f.ncape[c] = r.ncape;
  f.cape[c] = r.cape;
  f.cin[c] = r.cin;
  f.lfc[c] = r.lfc;
  f.el[c] = r.el;
  f.failure_mask[c] = r.failed ? 1 : 0;
}

// `levels_variant` tells the layout of the pressure: nz values shared by all columns, or one value
// per grid point. Bad input is returned as text before any column is worked on.
std::expected<EcapeTriplet, std::string> run(const EcapeGridArgs& a, bool levels_variant) {
  const std::size_t n = a.nx * a.ny;
  const std::size_t cells = n * a.nz;
  if (levels_variant && a.pressure.size() != a.nz)
    return std::unexpected("ECAPE pressure levels input must have length nz");
  if ((!levels_variant && a.pressure.size() != cells) || a.temperature_c.size() != cells ||
      a.qvapor_kgkg.size() != cells || a.height_agl_m.size() != cells || a.u_ms.size() != cells ||
      a.v_ms.size() != cells) {
    return std::unexpected("ECAPE 3-D inputs must all have length nx*ny*nz");
  }
  if (a.psfc_pa.size() != n || a.t2_k.size() != n || a.q2_kgkg.size() != n || a.u10_ms.size() != n ||
      a.v10_ms.size() != n) {
    return std::unexpected("ECAPE surface inputs must all have length nx*ny");
  }
  // A single component would be ignored by resolve_grid_storm_motion, which would then compute a
  // motion of its own.
  if (a.storm_u.has_value() != a.storm_v.has_value()) {
    return std::unexpected("storm_u and storm_v must either both be provided or both be omitted");
  }
  const auto type = plumekit::StormMotionType::parse_normalized(a.storm_motion_type);
  if (!type) {
    return std::unexpected(fmt::format(
        "unsupported ECAPE storm_motion_type '{}'; expected 'right_moving', 'bunkers_rm', 'left_moving', "
        "'bunkers_lm', or 'mean_wind'",
        type.error().value));
  }
  const std::size_t nz = a.nz;
  const bool levels_bottom_up = levels_variant && nz > 0 && a.pressure[0] >= a.pressure[nz - 1];

  EcapeTriplet out{make_fields(n), make_fields(n), make_fields(n)};
  tbb::enumerable_thread_specific<EcapeColumn> scratch;
  // Columns differ a lot in cost (failed ones are cheap): small chunks balance the pool.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    EcapeColumn& col = scratch.local();
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      auto p_at = [&](std::size_t k) { return levels_variant ? a.pressure[k] : a.pressure[c + k * n]; };
      bool bottom_up = true;
      if (nz > 0) {
        if (levels_variant) {
          bottom_up = levels_bottom_up || a.height_agl_m[c + (nz - 1) * n] >= a.height_agl_m[c];
        } else {
          // Falling pressure or rising height is enough to call the column bottom-up. A comparison
          // with NaN is false, so a missing value in one of them leaves the decision to the other.
          bottom_up = p_at(0) >= p_at(nz - 1) || a.height_agl_m[c + (nz - 1) * n] >= a.height_agl_m[c];
        }
      }
      col.clear();
      // The surface goes in first, at height 0, because push_ecape_level compares each later level
      // with the last one kept. That is how levels under the ground drop out.
      col.push_ecape_level(a.psfc_pa[c], 0.0, a.t2_k[c],
                           ecape_dewpoint_from_mixing_ratio(a.q2_kgkg[c], a.psfc_pa[c]), a.u10_ms[c],
                           a.v10_ms[c]);
      // Without a usable surface nothing tells which levels lie above the ground: the column fails
      // (the fields start failed) instead of lifting a parcel through levels under the ground.
      if (col.p.empty()) continue;
      for (std::size_t kk = 0; kk < nz; ++kk) {
        // Top-down input is read backwards: with nz = 40, kk = 0 takes level 39.
        const std::size_t k = bottom_up ? kk : nz - 1 - kk;
        const std::size_t idx = c + k * n;
        const double p = p_at(k);
        col.push_ecape_level(p, a.height_agl_m[idx], a.temperature_c[idx] + 273.15,
                             ecape_dewpoint_from_mixing_ratio(a.qvapor_kgkg[idx], p), a.u_ms[idx],
                             a.v_ms[idx]);
      }
      if (col.p.size() < 2) continue;  // failed for all three kinds (the fields start failed)
      const auto motion = wind::resolve_grid_storm_motion(col.p, col.h, col.u, col.v, a.storm_u, a.storm_v,
                                                          *type, col.scratch);
      plumekit::EcapeParcelOptions opt;
      opt.mixed_layer_depth_pa = 10000.0;
      opt.inflow_bottom_m = 0.0;
      opt.inflow_top_m = 1000.0;
      opt.storm_motion_u_ms = motion.u;
      opt.storm_motion_v_ms = motion.v;
      // The motion is already resolved, so it is handed over as user-defined; the type named in
      // the arguments only steers the resolution above.
      opt.storm_motion_type = plumekit::StormMotionType::UserDefined;
      opt.entrainment_rate = a.entrainment_rate;
      opt.pseudoadiabatic = a.pseudoadiabatic;
      const plumekit::CapeType kinds[] = {plumekit::CapeType::SurfaceBased, plumekit::CapeType::MixedLayer,
                                          plumekit::CapeType::MostUnstable};
      EcapeGridFieldsWithFailureMask* fields[] = {&out.sb, &out.ml, &out.mu};
      for (int i = 0; i < 3; ++i) {
        opt.cape_type = kinds[i];
        const auto res =
            plumekit::calc_ecape_parcel(col.h, col.p, col.t, col.td, col.u, col.v, opt, col.parcel);
        Record rec;
        if (res) {
          // A parcel without an LFC or EL still succeeds and stores 0 for it, so a zero there has
          // to be read together with the mask.
          rec = Record{
              res->ecape, res->ncape, res->cape, res->cin, res->lfc.value_or(0.0), res->el.value_or(0.0),
              false};
        }
        store(*fields[i], c, rec);
      }
    }
    // Runs on the worker threads, possibly on several at once, so the callback must cope with
    // concurrent calls. Failed columns are counted too.
    if (a.columns_done) a.columns_done(r.size());
  });
  return out;
}

}  // namespace

void EcapeColumn::clear() {
  // Empties the sounding but keeps its capacity for the next column. The two scratch members are
  // left alone.
  for (auto* v : {&p, &h, &t, &td, &u, &v}) v->clear();
}

void EcapeColumn::push_ecape_level(double pp, double hh, double tt, double dd, double uu, double vv) {
  // The dewpoint is capped at the temperature, and a NaN dewpoint becomes the temperature: 295 K
  // with air at 290 K is kept as 290 K.
  const double dew = std::isnan(dd) ? tt : std::min(tt, dd);
  if (!(std::isfinite(pp) && std::isfinite(hh) && std::isfinite(tt) && std::isfinite(dew) &&
        std::isfinite(uu) && std::isfinite(vv))) {
    return;
  }
  // Keeps pressure strictly falling and height strictly rising. Above a surface of 95000 Pa at 0
  // m, a level at 100000 Pa is dropped, and so is a duplicate of the last level.
  if (!p.empty() && !(pp < p.back() && hh > h.back())) return;
  p.push_back(pp);
  h.push_back(hh);
  t.push_back(tt);
  td.push_back(dew);
  u.push_back(uu);
  v.push_back(vv);
}

// Takes kg/kg and Pa and returns kelvin. The floors keep the logarithm finite for zero or negative
// moisture, and std::fmax also turns a NaN mixing ratio into the floor. For w = 0.01 at 100000 Pa,
// e is about 15.8 hPa and the result about 287 K.
double ecape_dewpoint_from_mixing_ratio(double w, double p_pa) {
  const double ww = std::fmax(w, 1e-10);
  const double e = (p_pa / 100.0) * ww / (ww + 0.622);
  const double l = std::log(std::fmax(e, 1e-10) / 6.112);
  return 243.5 * l / (17.67 - l) + 273.15;
}

std::expected<EcapeTriplet, std::string> compute_ecape_triplet_with_failure_mask(const EcapeGridArgs& args) {
  return run(args, false);
}

std::expected<EcapeTriplet, std::string> compute_ecape_triplet_with_failure_mask_levels(
    const EcapeGridArgs& args) {
  return run(args, true);
}

}  // namespace atmocalc::calc::severe::grid
