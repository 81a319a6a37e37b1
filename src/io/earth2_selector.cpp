/*
 * Turns ensemble selectors and statistics into slugs, labels and JSON, and reads the JSON back.
 * Names in both directions come from one slug table, so what is written can be parsed again. The
 * reader works on the JsonValue tree, and its nlohmann overload goes through text to reach the
 * same rules. Failures are returned as reason strings.
 */
#include "io/earth2_selector.hpp"

#include <fmt/format.h>

namespace corvane_io::earth2_archive {

namespace {
// Indexed by the numeric value of Earth2EnsembleStat, so the order must match the enum. A changed
// spelling would also stop stored JSON from being read back.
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
  // The qualification is needed: inside the class, the member function label() hides the free
  // function.
  if (const auto stat = statistic_kind()) return earth2_archive::label(*stat);
  return "deterministic";
}

nlohmann::ordered_json earth2_ensemble_to_json(const std::optional<Earth2EnsembleSelector>& selector) {
  // No selector at all gives JSON null, which the reader keeps apart from "deterministic".
  if (!selector) return nullptr;
  if (const auto index = selector->member_index()) return nlohmann::ordered_json{{"member", *index}};
  if (const auto stat = selector->statistic_kind())
    return nlohmann::ordered_json{{"statistic", std::string(slug(*stat))}};
  return "deterministic";
}

std::expected<std::optional<Earth2EnsembleSelector>, std::string> earth2_ensemble_from_json(
    const corvane_core::JsonValue& value) {
  using Result = std::optional<Earth2EnsembleSelector>;
  using Type = corvane_core::JsonValue::Type;
  // Success with no selector inside, not an error.
  if (value.is_null()) return Result{};
  if (value.type == Type::String) {
    if (value.text == "deterministic") return Result{Earth2EnsembleSelector()};
    return std::unexpected(std::string("unknown ensemble selector"));
  }
  // Exactly one key is required, which also makes the front() calls below valid.
  if (value.type != Type::Object || value.members.size() != 1)
    return std::unexpected(std::string("invalid ensemble selector"));
  const auto& key = value.members.front().key;
  const auto& inner = value.members.front().value;
  if (key == "deterministic" && inner.is_null()) return Result{Earth2EnsembleSelector()};
  if (key == "member") {
    // The bound keeps the cast to 16 bits exact: 65535 is accepted, and 65536 would otherwise wrap
    // to member 0.
    if (inner.type == Type::Unsigned && inner.unsigned_value <= 65535)
      return Result{Earth2EnsembleSelector::member(static_cast<std::uint16_t>(inner.unsigned_value))};
    return std::unexpected(std::string("invalid ensemble member"));
  }
  // A statistic that is not a string falls through to the general error at the end.
  if (key == "statistic" && inner.type == Type::String) {
    if (const auto stat = parse_earth2_ensemble_stat(inner.text))
      return Result{Earth2EnsembleSelector::statistic(*stat)};
    return std::unexpected(std::string("unknown ensemble statistic"));
  }
  return std::unexpected(std::string("invalid ensemble selector"));
}

std::expected<std::optional<Earth2EnsembleSelector>, std::string> earth2_ensemble_from_json(
    const nlohmann::ordered_json& value) {
  auto tree = corvane_core::parse_json(value.dump());
  // Starts as an error, so text that does not parse is reported as an invalid selector.
  std::expected<std::optional<Earth2EnsembleSelector>, std::string> selector =
      std::unexpected(std::string("invalid ensemble selector"));
  if (tree) selector = earth2_ensemble_from_json(*tree);
  // The reason names the value read, as the document holds it.
  if (!selector) return std::unexpected(fmt::format("{} {}", selector.error(), value.dump()));
  return selector;
}

}  // namespace corvane_io::earth2_archive
