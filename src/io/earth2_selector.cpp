#include "io/earth2_selector.hpp"

#include <fmt/format.h>

namespace corvane_io::earth2_archive {

namespace {
constexpr std::array<std::string_view, 7> kStatSlugs = {"mean", "std", "min", "max", "p10", "p50", "p90"};
}  // namespace

std::string_view slug(Earth2EnsembleStat stat) {
  return kStatSlugs[static_cast<std::size_t>(stat)];
}

std::optional<Earth2EnsembleStat> parse_earth2_ensemble_stat(std::string_view text) {
  for (const auto stat : kEarth2EnsembleStats) {
    if (slug(stat) == text) return stat;
  }
  return std::nullopt;
}

std::string Earth2EnsembleSelector::cache_slug() const {
  if (const auto index = member_index()) return fmt::format("member{:03}", *index);
  if (const auto stat = statistic_kind()) return std::string(slug(*stat));
  return "deterministic";
}

}  // namespace corvane_io::earth2_archive
