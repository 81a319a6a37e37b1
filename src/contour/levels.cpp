/*
 * Validates lists of doubles and builds either plain levels or value bins from them. Both
 * factories pass their list through the same check and hand back its error, so they succeed only
 * on finite, strictly ascending values. Neighbouring bins share a threshold, and a value equal to
 * it belongs to the upper one.
 */
#include "contour/levels.hpp"

#include <cmath>

namespace corvane_contour {

namespace {

std::expected<void, ContourError> check_levels(const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return std::unexpected(ContourError(LevelNotFinite{i, values[i]}));
    }
  }
  // Runs after the finiteness pass because a NaN compares false with everything and would pass as
  // ascending.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] >= values[i + 1]) {
      return std::unexpected(ContourError(LevelsNotAscending{i, values[i], values[i + 1]}));
    }
  }
  return {};
}

}  // namespace

std::expected<ContourLevels, ContourError> ContourLevels::create(std::vector<double> values) {
  if (values.empty()) {
    return std::unexpected(ContourError(NoLevels{}));
  }
  if (auto ok = check_levels(values); !ok) {
    return std::unexpected(ok.error());
  }
  return ContourLevels(std::move(values));
}

bool LevelBin::contains(double v) const {
  if (!std::isfinite(v)) {
    return false;
  }
  switch (lower.kind) {
    case BinBound::Kind::NegInfinity:
      break;
    case BinBound::Kind::Finite:
      if (!(v >= lower.value)) {
        return false;
      }
      break;
    case BinBound::Kind::PosInfinity:
      return false;
  }
  switch (upper.kind) {
    case BinBound::Kind::PosInfinity:
      return true;
    case BinBound::Kind::Finite:
      return include_upper ? v <= upper.value : v < upper.value;
    case BinBound::Kind::NegInfinity:
      return false;
  }
  return false;
}

std::expected<LevelBins, ContourError> LevelBins::with_extend(std::vector<double> thresholds,
                                                              ExtendMode extend) {
  if (thresholds.size() < 2) {
    return std::unexpected(ContourError(TooFewThresholds{}));
  }
  if (auto ok = check_levels(thresholds); !ok) {
    return std::unexpected(ok.error());
  }
  const bool open_below = extend == ExtendMode::Min || extend == ExtendMode::Both;
  const bool open_above = extend == ExtendMode::Max || extend == ExtendMode::Both;
  std::vector<LevelBin> bins;
  // n thresholds give n - 1 finite bins and at most two open ones.
  bins.reserve(thresholds.size() + 1);
  if (open_below) {
    bins.push_back({BinBound::neg_infinity(), BinBound::finite(thresholds.front()), 0, false});
  }
  for (std::size_t k = 0; k + 1 < thresholds.size(); ++k) {
    // The last finite bin includes its upper threshold only when no open bin follows, else that
    // value would lie in two bins. Thresholds 0, 1, 2 give [0, 1), [1, 2] with Neither, but [1, 2)
    // and then 2 upwards with Max.
    const bool top = k + 2 == thresholds.size();
    bins.push_back(
        {BinBound::finite(thresholds[k]), BinBound::finite(thresholds[k + 1]), 0, top && !open_above});
  }
  if (open_above) {
    bins.push_back({BinBound::finite(thresholds.back()), BinBound::pos_infinity(), 0, true});
  }
  // Numbered last, since an open bin below shifts finite bin k to index k + 1.
  for (std::size_t i = 0; i < bins.size(); ++i) {
    bins[i].index = i;
  }
  return LevelBins(std::move(thresholds), extend, std::move(bins));
}

}  // namespace corvane_contour
