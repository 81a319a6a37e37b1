/*
 * Renders a ModelError as text in two forms: message() gives a sentence for people, debug() the
 * name of the alternative with its fields. Both visit the error with one handler per alternative
 * and no catch-all, so a new alternative needs a handler in each of them.
 */
#include "models/model_error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_models {

using corvane_core::Overloaded;

// A wrapped core error speaks for itself: its text is passed on with no model added. The other
// texts insert their strings as they are between single quotes, without the escaping step that
// debug() leaves to debug_quote.
std::string ModelError::message() const {
  return visit(Overloaded{
      [](const Core& e) { return e.error.message(); },
      [](const UnsupportedProduct& e) {
        return fmt::format("unsupported product '{}' for model '{}'", e.product, e.model);
      },
      [](const UnsupportedForecastHour& e) {
        // The cycle hour is padded to two digits and the forecast hour is not: cycle 6 and hour 3
        // read '06z' and '3'.
        return fmt::format("unsupported forecast hour '{}' for model '{}' cycle '{:02}z': {}",
                           e.forecast_hour, e.model, e.cycle_hour, e.reason);
      },
      [](const UnknownPlotRecipe& e) { return fmt::format("unknown plot recipe '{}'", e.slug); },
      [](const UnsupportedPlotRecipeModel& e) {
        // The reason goes last because it can be long: for a refused fetch plan it lists every
        // blocked field, grouped by reason.
        return fmt::format("plot recipe '{}' is not supported for model '{}': {}", e.recipe, e.model,
                           e.reason);
      },
      [](const NoAvailableRun& e) {
        // The search returns this for an unlisted source, for servers that gave no answer and for
        // a search that found nothing; the error holds only the model, so the text cannot tell
        // these apart.
        return fmt::format("no working source found for model '{}' while probing latest availability",
                           e.model);
      },
      [](const ProbeRateLimited& e) {
        // The source comes first in the text but second in the struct. Swapped arguments would
        // still compile and name the wrong thing.
        return fmt::format(
            "source '{}' rate-limited the probes for model '{}' while probing latest availability; an older "
            "run cannot be called the latest, try again later",
            e.source, e.model);
      },
      [](const ProbeTimedOut& e) {
        // The setting's name is plain text here, so renaming it elsewhere does not change this
        // message.
        return fmt::format(
            "source '{}' did not answer in time for model '{}' while probing latest availability "
            "(CORVANE_PROBE_TIMEOUT_SECONDS)",
            e.source, e.model);
      },
  });
}

std::string ModelError::debug() const {
  using corvane_core::debug_quote;
  using corvane_core::variant_name;
  return visit(Overloaded{
      [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
      [](const UnsupportedProduct& e) {
        // Doubled braces are fmt's escape for a literal brace, so the output has single ones
        // around the fields.
        return fmt::format("UnsupportedProduct {{ model: {}, product: {} }}", variant_name(e.model),
                           debug_quote(e.product));
      },
      [](const UnsupportedForecastHour& e) {
        // Unlike in message(), the cycle hour is not padded here: 6 stays 6.
        return fmt::format(
            "UnsupportedForecastHour {{ model: {}, cycle_hour: {}, forecast_hour: {}, reason: {} }}",
            variant_name(e.model), e.cycle_hour, e.forecast_hour, debug_quote(e.reason));
      },
      [](const UnknownPlotRecipe& e) {
        return fmt::format("UnknownPlotRecipe {{ slug: {} }}", debug_quote(e.slug));
      },
      [](const UnsupportedPlotRecipeModel& e) {
        return fmt::format("UnsupportedPlotRecipeModel {{ recipe: {}, model: {}, reason: {} }}",
                           debug_quote(e.recipe), variant_name(e.model), debug_quote(e.reason));
      },
      [](const NoAvailableRun& e) {
        return fmt::format("NoAvailableRun {{ model: {} }}", variant_name(e.model));
      },
      [](const ProbeRateLimited& e) {
        return fmt::format("ProbeRateLimited {{ model: {}, source: {} }}", variant_name(e.model),
                           variant_name(e.source));
      },
      [](const ProbeTimedOut& e) {
        return fmt::format("ProbeTimedOut {{ model: {}, source: {} }}", variant_name(e.model),
                           variant_name(e.source));
      },
  });
}

}  // namespace corvane_models
