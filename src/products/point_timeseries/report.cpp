/*
 * Turns model fields into hourly records of weather variables at one point. A request is resolved
 * to a run, then each loaded hour is reduced to one number per selector. The requested hours are
 * built only after that walk has ended, because hourly precipitation also needs the samples of the
 * hour before. An hour that fails to load becomes a blocker and a record with every value absent,
 * while a bad request, an unresolved run or an invalid date fails the whole report. Derived
 * variables go through a per-hour state object, which shares one thermodynamics result among those
 * that need it.
 */
#include "products/point_timeseries/report.hpp"

#include "calc/derived.hpp"
#include "io/fetch.hpp"

#include <algorithm>
#include <cmath>

#include "models/latest_run.hpp"

namespace corvane_products::point_timeseries {

SurfaceThermoFn surface_thermo_from_calculations() {
  return [](double psfc_pa, double t2_k, double q2_kgkg, double u10,
            double v10) -> std::optional<SurfaceThermoPoint> {
    // The kernel works on arrays, so each scalar becomes an array of one element that lives until
    // this lambda returns.
    const double p[] = {psfc_pa}, t[] = {t2_k}, q[] = {q2_kgkg}, u[] = {u10}, v[] = {v10};
    auto out =
        corvane_calc::derived::compute_surface_thermo(1, 1, corvane_calc::SurfaceInputs{p, t, q, u, v});
    // A successful result is still checked for empty arrays, because element 0 of each is read
    // below.
    if (!out || out->wet_bulb_c.empty() || out->vpd_hpa.empty() || out->fire_weather.empty())
      return std::nullopt;
    return SurfaceThermoPoint{out->wet_bulb_c[0], out->vpd_hpa[0], out->fire_weather[0]};
  };
}
namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using V = PointVariable;

// These selectors are the lookup keys into HourSamples::values, so a sample is found only when
// both its field and its level match.
const FieldSelector kT2{CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}};
const FieldSelector kTd2{CanonicalField::Dewpoint, VerticalSelector::height_above_ground_meters(2), {}};
const FieldSelector kRh2{
    CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground_meters(2), {}};
const FieldSelector kU10{CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10), {}};
const FieldSelector kV10{CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10), {}};
const FieldSelector kPsfc{CanonicalField::Pressure, VerticalSelector::surface(), {}};
const FieldSelector kGust{CanonicalField::WindGust, VerticalSelector::height_above_ground_meters(10), {}};
const FieldSelector kApcp{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}};
const FieldSelector kLow{CanonicalField::LowCloudCover, VerticalSelector::entire_atmosphere(), {}};
const FieldSelector kMid{CanonicalField::MiddleCloudCover, VerticalSelector::entire_atmosphere(), {}};
const FieldSelector kHigh{CanonicalField::HighCloudCover, VerticalSelector::entire_atmosphere(), {}};
const FieldSelector kMslp{
    CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}};

using Opt = std::optional<double>;

double saturation_hpa(double c) {
  return 6.112 * std::exp(17.67 * c / (c + 243.5));
}

// The derivation context of one hour; the surface thermodynamics are computed at most once.
class DerivedPointState {
 public:
  // Both arguments are kept as references, so they must outlive this object; build_report_hour
  // uses it only within its own call.
  DerivedPointState(const HourSamples& samples, const SurfaceThermoFn& fn) : samples_(samples), fn_(fn) {}

  // An absent selector gives an empty optional, which callers pass on so that a missing input
  // never reads as zero.
  Opt get(const FieldSelector& s) const {
    const auto it = samples_.values.find(s);
    return it == samples_.values.end() ? Opt{} : Opt{it->second};
  }
  Opt temperature_k() const { return get(kT2); }
  Opt native_rh_pct() const { return get(kRh2); }
  Opt u10_ms() const { return get(kU10); }
  Opt v10_ms() const { return get(kV10); }
  // Dewpoint in Celsius: the model's own when it was sampled, otherwise derived from temperature
  // and relative humidity.
  Opt dewpoint_c() const {
    if (const Opt td = get(kTd2)) return *td - 273.15;
    const Opt t = temperature_k(), rh = native_rh_pct();
    if (!t || !rh) return {};
    const double tc = *t - 273.15;
    // At 20 C and 50 % this is 0.5 * 23.37 = 11.69 hPa; x is then 0.648 and the result 243.5 *
    // 0.648 / 17.022, about 9.3 C.
    const double e = *rh / 100.0 * saturation_hpa(tc);
    // The logarithm below needs a positive pressure, so a humidity of zero has no dewpoint.
    if (!std::isfinite(e) || e <= 0.0) return {};
    const double x = std::log(e / 6.112);
    return 243.5 * x / (17.67 - x);
  }
  // The flag is separate from the value because a failure is remembered too; testing the value
  // alone would call the kernel again for each variable that asks.
  const std::optional<SurfaceThermoPoint>& surface_thermo() {
    if (!thermo_done_) {
      thermo_done_ = true;
      thermo_ = compute_thermo();
    }
    return thermo_;
  }

 private:
  std::optional<SurfaceThermoPoint> compute_thermo() const {
    Opt p = get(kPsfc);
    // Sea-level pressure is the fallback when surface pressure was not sampled. Over high ground
    // it is well above the real surface pressure, so the results are then approximate.
    if (!p) p = get(kMslp);
    const Opt t = temperature_k(), td = dewpoint_c(), u = u10_ms(), v = v10_ms();
    // An empty function counts as a missing input, since calling an empty std::function throws.
    if (!p || !t || !td || !u || !v || !fn_) return std::nullopt;
    // The vapour pressure is held above zero here and below the total pressure two lines down,
    // which keeps the denominator of the mixing ratio positive.
    double e = std::max(saturation_hpa(*td), 1e-10);
    const double p_hpa = *p / 100.0;
    e = std::min(e, std::max(p_hpa - 1e-6, 1e-6));
    // Mixing ratio in kg/kg: 11.69 hPa of vapour at 1000 hPa gives 0.622 * 11.69 / 988.31, about
    // 0.0074.
    const double q = 0.622 * e / std::max(p_hpa - e, 1e-6);
    return fn_(*p, *t, q, *u, *v);
  }

  const HourSamples& samples_;
  const SurfaceThermoFn& fn_;
  bool thermo_done_ = false;
  std::optional<SurfaceThermoPoint> thermo_;
};

// Gives one variable for the hour, or nothing when an input it needs is absent. Only hourly
// precipitation reads `samples` and `previous` directly; the other cases go through the shared
// state `d`.
Opt variable_value(V var, DerivedPointState& d, const HourSamples& samples, const HourSamples* previous) {
  switch (var) {
    case V::Temperature2mC: {
      const Opt t = d.temperature_k();
      return t ? Opt{*t - 273.15} : Opt{};
    }
    case V::Dewpoint2mC:
      return d.dewpoint_c();
    case V::Wetbulb2mC:
      return d.surface_thermo() ? Opt{d.surface_thermo()->wetbulb_c} : Opt{};
    case V::RelativeHumidity2mPct: {
      // The model's own humidity is returned as it stands; the cap of 100 below applies to the
      // derived value only.
      if (const Opt rh = d.native_rh_pct()) return rh;
      const Opt t = d.temperature_k(), td = d.dewpoint_c();
      if (!t || !td) return {};
      const double es = saturation_hpa(*t - 273.15);
      if (es <= 0.0) return {};
      // The ratio of vapour pressures at dewpoint and at temperature: 11.69 over 23.37 gives 50 %.
      // A dewpoint above the temperature would exceed 100, hence the cap.
      return std::min(100.0, 100.0 * saturation_hpa(*td) / es);
    }
    case V::WindU10mMs:
      return d.u10_ms();
    case V::WindV10mMs:
      return d.v10_ms();
    case V::WindSpeed10mMs: {
      const Opt u = d.u10_ms(), v = d.v10_ms();
      return u && v ? Opt{std::sqrt(*u * *u + *v * *v)} : Opt{};
    }
    case V::WindDirection10mDeg: {
      const Opt u = d.u10_ms(), v = d.v10_ms();
      if (!u || !v) return {};
      // Negating both components gives the direction the wind comes from, in degrees clockwise
      // from north. For u = 5, v = 0 the angle is -90, and adding 360 makes it 270, a west wind.
      double deg = std::atan2(-*u, -*v) * 57.29577951308232;
      if (deg < 0) deg += 360.0;
      return deg;
    }
    case V::WindGust10mMs:
      return d.get(kGust);
    case V::PrecipAccumMm:
      return d.get(kApcp);
    case V::PrecipHourlyMm: {
      const Opt a = d.get(kApcp);
      if (!a) return {};
      if (previous) {
        const auto it = previous->values.find(kApcp);
        // The hour's amount is the difference of two running totals: 5.2 after 3.0 gives 2.2 mm. A
        // total that drops counts as 0, and a previous hour without a total leaves the value
        // absent.
        return it == previous->values.end() ? Opt{} : Opt{std::max(*a - it->second, 0.0)};
      }
      // Without a previous hour only hour 0 can use its own total; a later hour's total may cover
      // more than one hour, so it stays absent.
      return samples.forecast_hour == 0 ? Opt{std::max(*a, 0.0)} : Opt{};
    }
    case V::CloudLowPct:
      return d.get(kLow);
    case V::CloudMiddlePct:
      return d.get(kMid);
    case V::CloudHighPct:
      return d.get(kHigh);
    case V::MslpHpa: {
      const Opt p = d.get(kMslp);
      return p ? Opt{*p / 100.0} : Opt{};
    }
    case V::Vpd2mHpa:
      return d.surface_thermo() ? Opt{d.surface_thermo()->vpd_hpa} : Opt{};
    case V::Hdw: {
      const Opt u = d.u10_ms(), v = d.v10_ms();
      if (!d.surface_thermo() || !u || !v) return {};
      // Vapour-pressure deficit times wind speed: 15 hPa with u = 3 and v = 4 gives 15 * 5 = 75.
      return d.surface_thermo()->vpd_hpa * std::sqrt(*u * *u + *v * *v);
    }
    case V::FireWeatherComposite:
      return d.surface_thermo() ? Opt{d.surface_thermo()->fire_weather_composite} : Opt{};
  }
  // Reached when no case matches. With no default label, a compiler that checks switches can point
  // out an enumerator that lacks a case.
  return {};
}

// The index runs row by row, so with nx = 1000 cell 2005 is i = 5, j = 2. The cell must have been
// found on this same grid, as the index is not checked.
PointTimeseriesGridPoint grid_point_of(const corvane_core::LatLonGrid& grid, const NearestCell& cell) {
  return PointTimeseriesGridPoint{cell.index,
                                  cell.index % grid.nx(),
                                  cell.index / grid.nx(),
                                  static_cast<double>(grid.lat_deg()[cell.index]),
                                  static_cast<double>(grid.lon_deg()[cell.index]),
                                  cell.distance};
}

}  // namespace

std::expected<PointTimeseriesRun, PointTimeseriesError> resolve_run(corvane_core::ModelId model,
                                                                    const std::string& date,
                                                                    std::optional<std::uint8_t> cycle_utc,
                                                                    corvane_core::SourceId source,
                                                                    std::uint16_t probe_hour) {
  const std::string product(surface_product_for_model(model));
  // An explicit cycle is checked by CycleSpec::create but not looked up at the source, so a run
  // that is not there shows up later as hours that fail to load.
  if (cycle_utc) {
    auto cycle = corvane_core::CycleSpec::create(date, *cycle_utc);
    if (!cycle) return std::unexpected(PointTimeseriesError(Core{cycle.error()}));
    return PointTimeseriesRun{model, cycle->date_yyyymmdd, cycle->hour_utc, source, product};
  }
  auto latest = corvane_io::latest_available_run(corvane_io::FetchContext::make_default(), model, source,
                                                 date, probe_hour, {product});
  if (!latest) return std::unexpected(PointTimeseriesError(Model{latest.error()}));
  // The source is the one the lookup reports, and the later fetches take theirs from the run.
  return PointTimeseriesRun{latest->model, latest->cycle.date_yyyymmdd, latest->cycle.hour_utc,
                            latest->source, product};
}

PointTimeseriesHour build_report_hour(const HourSamples& samples, const HourSamples* previous,
                                      std::span<const PointVariable> variables,
                                      const SurfaceThermoFn& surface_thermo) {
  PointTimeseriesHour out{samples.forecast_hour, samples.valid_time_utc, samples.grid_point, {}, {}};
  DerivedPointState d(samples, surface_thermo);
  // The order of `variables` decides the order of `missing`; `values` is a map and sorts by key.
  for (const V var : variables) {
    Opt value = variable_value(var, d, samples, previous);
    // A derived value that is not a number is as unusable as a missing one.
    if (value && !std::isfinite(*value)) value.reset();
    out.values[std::string(key(var))] = value;
    if (!value) out.missing.emplace_back(key(var));
  }
  return out;
}

std::expected<PointTimeseriesHour, PointTimeseriesError> empty_report_hour(
    const PointTimeseriesRun& run, std::uint16_t hour, std::span<const PointVariable> variables) {
  // The valid time needs no data, so an hour without samples still gets one; only an invalid date
  // or cycle fails here.
  auto valid = valid_time_parts(run.date_yyyymmdd, run.cycle_utc, hour);
  if (!valid) return std::unexpected(valid.error());
  PointTimeseriesHour out{hour, std::move(*valid), std::nullopt, {}, {}};
  for (const V var : variables) {
    out.values[std::string(key(var))] = std::nullopt;
    out.missing.emplace_back(key(var));
  }
  return out;
}

std::expected<PointTimeseriesReport, PointTimeseriesError> sample_point_timeseries(
    const PointTimeseriesRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  // This must come before max_element below, whose result could not be dereferenced for an empty
  // list.
  if (req.forecast_hours.empty()) return std::unexpected(PointTimeseriesError(NoForecastHours{}));
  auto variables = resolve_variables(req.variables);
  if (!variables) return std::unexpected(variables.error());
  // The largest hour is the probe because a run still being published can have its early hours and
  // lack the later ones.
  const std::uint16_t largest = *std::max_element(req.forecast_hours.begin(), req.forecast_hours.end());
  auto run = resolve_run(req.model, req.date_yyyymmdd, req.cycle_utc, req.source, largest);
  if (!run) return std::unexpected(run.error());
  const auto selectors = selectors_for_variables(*variables);
  // The loaded hours can go beyond the requested ones: hourly precipitation at hour 6 needs the
  // total of hour 5, which the request may not name.
  const auto fetch_hours = fetch_hours_for_variables(req.forecast_hours, *variables);
  const double scale = longitude_scale(req.lat_deg);

  PointTimeseriesReport report;
  report.run = *run;
  report.lat_deg = req.lat_deg;
  report.lon_deg = req.lon_deg;
  report.method = req.method;
  std::map<std::uint16_t, HourSamples> sampled;
  std::optional<PointTimeseriesError> failure;
  // The callback runs on this thread, one hour at a time, so it fills `report` and `sampled`
  // without a lock. Returning true goes on to the next hour, even after a failed one.
  load_hours_in_order(
      *run, fetch_hours, run->surface_product, selectors, req.cache_dir, req.use_cache,
      [&](std::uint16_t h, std::expected<LoadedHourFields, PointTimeseriesError> loaded) {
        if (!loaded) {
          report.blockers.push_back({h, std::nullopt, loaded.error().message()});
          return true;
        }
        HourSamples samples;
        samples.forecast_hour = h;
        // Points into `loaded`, which lives as long as this callback's call.
        const corvane_core::LatLonGrid* first_grid = nullptr;
        std::optional<NearestCell> first_cell;
        if (!loaded->fields.empty()) {
          first_grid = &loaded->fields.front().grid;
          first_cell = nearest_grid_point(*first_grid, req.lat_deg, req.lon_deg, scale);
          // The reported grid point is the nearest cell of the first field's grid under either
          // method, although inverse-distance values do not come from that cell alone.
          if (first_cell) samples.grid_point = grid_point_of(*first_grid, *first_cell);
        }
        for (const auto& field : loaded->fields) {
          std::optional<float> value;
          if (req.method == PointSampleMethod::Nearest) {
            // The first field's cell serves the fields on its grid; a field on another grid gets the
            // nearest cell of its own.
            std::optional<NearestCell> cell = first_cell;
            if (first_grid && !(field.grid == *first_grid))
              cell = nearest_grid_point(field.grid, req.lat_deg, req.lon_deg, scale);
            // A field with fewer values than its grid has cells gives no sample rather than a read
            // past the end.
            if (cell && cell->index < field.values.size()) value = field.values[cell->index];
          } else {
            value = corvane_core::sample_field_point(field.grid, field.values, PointSampleMethod::InverseDistance4,
                                                     req.lat_deg, req.lon_deg)
                        .value;
          }
          if (value && std::isfinite(*value)) samples.values[field.selector] = static_cast<double>(*value);
        }
        auto valid = valid_time_parts(run->date_yyyymmdd, run->cycle_utc, h);
        if (!valid) {
          // The callback can only ask the walk to stop, so the error leaves through `failure` and
          // is returned once the walk is over.
          failure = std::move(valid.error());
          return false;
        }
        samples.valid_time_utc = std::move(*valid);
        report.fetches.push_back(loaded->fetch);
        sampled[h] = std::move(samples);
        for (auto& b : loaded->blockers) report.blockers.push_back(std::move(b));
        return true;
      });
  if (failure) return std::unexpected(std::move(*failure));
  // Follows the request's own list, so its order and repeats are kept, and hours loaded only for
  // precipitation get no record.
  for (const std::uint16_t h : req.forecast_hours) {
    const auto it = sampled.find(h);
    if (it == sampled.end()) {
      auto empty = empty_report_hour(*run, h, *variables);
      if (!empty) return std::unexpected(empty.error());
      report.hours.push_back(std::move(*empty));
      continue;
    }
    const HourSamples* previous = nullptr;
    // For hour 0 the cast of h - 1 would wrap to 65535, so it is left without a previous hour.
    if (h > 0) {
      const auto p = sampled.find(static_cast<std::uint16_t>(h - 1));
      if (p != sampled.end()) previous = &p->second;
    }
    report.hours.push_back(build_report_hour(it->second, previous, *variables, req.surface_thermo));
  }
  report.variables = variable_descriptors(*variables);
  report.total_ms = elapsed_ms(start);
  return report;
}

}  // namespace corvane_products::point_timeseries
