#pragma once
// Which slice of an AIFS ensemble archive a request reads: the deterministic forecast, one member,
// or one statistic across members. Travels inside fetch requests and names fetch-cache folders.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace corvane_io::earth2_archive {

enum class Earth2EnsembleStat : std::uint8_t { Mean, Std, Min, Max, P10, P50, P90 };

inline constexpr std::array<Earth2EnsembleStat, 7> kEarth2EnsembleStats = {
    Earth2EnsembleStat::Mean, Earth2EnsembleStat::Std, Earth2EnsembleStat::Min, Earth2EnsembleStat::Max,
    Earth2EnsembleStat::P10,  Earth2EnsembleStat::P50, Earth2EnsembleStat::P90};

// "mean", "std", "min", "max", "p10", "p50", "p90".
std::string_view slug(Earth2EnsembleStat stat);
// "ensemble mean", "ensemble std", ... "ensemble p90": how map titles name the statistic.
std::string label(Earth2EnsembleStat stat);
// Exactly one of the seven slugs, case-sensitive; anything else is none.
std::optional<Earth2EnsembleStat> parse_earth2_ensemble_stat(std::string_view text);

class Earth2EnsembleSelector {
 public:
  struct Deterministic {
    friend bool operator==(const Deterministic&, const Deterministic&) = default;
  };
  struct Member {
    std::uint16_t index = 0;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct Statistic {
    Earth2EnsembleStat stat = Earth2EnsembleStat::Mean;
    friend bool operator==(const Statistic&, const Statistic&) = default;
  };
  using Value = std::variant<Deterministic, Member, Statistic>;

  Earth2EnsembleSelector() = default;                     // Deterministic
  Earth2EnsembleSelector(Value value) : value_(value) {}  // NOLINT: implicit by design

  static Earth2EnsembleSelector deterministic() { return Earth2EnsembleSelector(Value(Deterministic{})); }
  static Earth2EnsembleSelector member(std::uint16_t index) {
    return Earth2EnsembleSelector(Value(Member{index}));
  }
  static Earth2EnsembleSelector statistic(Earth2EnsembleStat stat) {
    return Earth2EnsembleSelector(Value(Statistic{stat}));
  }

  const Value& value() const { return value_; }
  bool is_deterministic() const { return std::holds_alternative<Deterministic>(value_); }
  std::optional<std::uint16_t> member_index() const {
    if (const auto* m = std::get_if<Member>(&value_)) return m->index;
    return std::nullopt;
  }
  std::optional<Earth2EnsembleStat> statistic_kind() const {
    if (const auto* s = std::get_if<Statistic>(&value_)) return s->stat;
    return std::nullopt;
  }

  // Fetch-cache folder component: "deterministic", "member{:03}" (member007, member1234), or the
  // statistic's slug.
  std::string cache_slug() const;
  // Output file names: "deterministic", "m{}" (m7, no padding), or the statistic's slug.
  std::string filename_slug() const;
  // Map titles: "deterministic", "member {}", or the statistic's label ("ensemble p90").
  std::string label() const;

  // Equal kinds, and for Member equal numbers, for Statistic equal statistics.
  friend bool operator==(const Earth2EnsembleSelector&, const Earth2EnsembleSelector&) = default;

 private:
  Value value_;
};

// JSON form, as fetch-cache metadata stores it under "earth2_ensemble": "deterministic",
// {"member": N}, {"statistic": "<slug>"}, or null when absent.
nlohmann::ordered_json earth2_ensemble_to_json(const std::optional<Earth2EnsembleSelector>& selector);
// The reverse; anything else (an unknown or upper-case slug, a member outside 0..65535, extra keys)
// is a read error, given as its reason.
// The unit-variant object form {"deterministic": null} that other records use is read as well.
std::expected<std::optional<Earth2EnsembleSelector>, std::string> earth2_ensemble_from_json(
    const corvane_core::JsonValue& value);
// The same reader over a document held as nlohmann JSON.
std::expected<std::optional<Earth2EnsembleSelector>, std::string> earth2_ensemble_from_json(
    const nlohmann::ordered_json& value);

}  // namespace corvane_io::earth2_archive
