#include "io/earth2_selector.hpp"

#include <fmt/format.h>

namespace corvane_io::earth2_archive {

namespace {
constexpr std::array<std::string_view, 7> kStatSlugs = {"mean", "std", "min", "max", "p10", "p50", "p90"};
}  // namespace

std::string_view slug(Earth2EnsembleStat stat) {
  return kStatSlugs[static_cast<std::size_t>(stat)];
}

std::string label(Earth2EnsembleStat stat) {
  return fmt::format("ensemble {}", slug(stat));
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

std::string Earth2EnsembleSelector::filename_slug() const {
  if (const auto index = member_index()) return fmt::format("m{}", *index);
  if (const auto stat = statistic_kind()) return std::string(slug(*stat));
  return "deterministic";
}

std::string Earth2EnsembleSelector::label() const {
  if (const auto index = member_index()) return fmt::format("member {}", *index);
  if (const auto stat = statistic_kind()) return earth2_archive::label(*stat);
  return "deterministic";
}

nlohmann::ordered_json earth2_ensemble_to_json(const std::optional<Earth2EnsembleSelector>& selector) {
  if (!selector) return nullptr;
  if (const auto index = selector->member_index()) return nlohmann::ordered_json{{"member", *index}};
  if (const auto stat = selector->statistic_kind())
    return nlohmann::ordered_json{{"statistic", std::string(slug(*stat))}};
  return "deterministic";
}

std::expected<std::optional<Earth2EnsembleSelector>, std::string> earth2_ensemble_from_json(
    const nlohmann::ordered_json& value) {
  using Result = std::optional<Earth2EnsembleSelector>;
  if (value.is_null()) return Result{};
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == "deterministic") return Result{Earth2EnsembleSelector()};
    return std::unexpected(fmt::format("unknown ensemble selector {}", value.dump()));
  }
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(fmt::format("invalid ensemble selector {}", value.dump()));
  }
  const auto first = value.begin();
  const std::string& key = first.key();
  const auto& inner = first.value();
  if (key == "member") {
    if (inner.is_number_unsigned() && inner.get<std::uint64_t>() <= 65535)
      return Result{Earth2EnsembleSelector::member(static_cast<std::uint16_t>(inner.get<std::uint64_t>()))};
    return std::unexpected(fmt::format("invalid ensemble member {}", inner.dump()));
  }
  if (key == "statistic" && inner.is_string()) {
    if (const auto stat = parse_earth2_ensemble_stat(inner.get_ref<const std::string&>()))
      return Result{Earth2EnsembleSelector::statistic(*stat)};
  }
  return std::unexpected(fmt::format("invalid ensemble selector {}", value.dump()));
}

}  // namespace corvane_io::earth2_archive
