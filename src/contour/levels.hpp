#pragma once
// Validated contour levels and the bins between thresholds that filled bands are built from.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "contour/error.hpp"

namespace corvane_contour {

// Which open bins a colour scale extends into: none, below the first threshold, above the last, or both.
enum class ExtendMode : std::uint8_t { Neither, Min, Max, Both };

class ContourLevels {
 public:
  // Fails on an empty list, at the first non-finite value, then at the first pair not strictly ascending.
  static std::expected<ContourLevels, ContourError> create(std::vector<double> values);
  const std::vector<double>& values() const { return values_; }

 private:
  explicit ContourLevels(std::vector<double> values) : values_(std::move(values)) {}
  std::vector<double> values_;
};

struct BinBound {
  enum class Kind : std::uint8_t { NegInfinity, Finite, PosInfinity };
  Kind kind = Kind::Finite;
  double value = 0.0;  // meaningful for Finite only

  static BinBound neg_infinity() { return {Kind::NegInfinity, 0.0}; }
  static BinBound finite(double v) { return {Kind::Finite, v}; }
  static BinBound pos_infinity() { return {Kind::PosInfinity, 0.0}; }
  bool is_finite() const { return kind == Kind::Finite; }
  friend bool operator==(const BinBound&, const BinBound&) = default;
};

struct LevelBin {
  BinBound lower;
  BinBound upper;
  std::size_t index = 0;
  bool include_upper = false;

  // A finite value above the lower bound (inclusive) and below the upper one (inclusive only when
  // include_upper is set).
  bool contains(double v) const;
  friend bool operator==(const LevelBin&, const LevelBin&) = default;
};

class LevelBins {
 public:
  // Fails with fewer than two thresholds, then with the level checks of ContourLevels.
  static std::expected<LevelBins, ContourError> with_extend(std::vector<double> thresholds,
                                                            ExtendMode extend);

  const std::vector<double>& thresholds() const { return thresholds_; }
  ExtendMode extend() const { return extend_; }
  const std::vector<LevelBin>& bins() const { return bins_; }

 private:
  LevelBins(std::vector<double> thresholds, ExtendMode extend, std::vector<LevelBin> bins)
      : thresholds_(std::move(thresholds)), extend_(extend), bins_(std::move(bins)) {}
  std::vector<double> thresholds_;
  ExtendMode extend_;
  std::vector<LevelBin> bins_;
};

}  // namespace corvane_contour
