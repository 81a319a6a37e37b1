// cli_main: the agent command line run on sys.argv, with the module's own functions behind
// its commands. Output goes straight to file descriptors 1 and 2, not through sys.stdout.

#include <fmt/format.h>

#include "agent/cli.hpp"
#include "core/interrupt.hpp"
#include "python/agent_bridge.hpp"
#include "python/functions.hpp"

namespace corvane_python {

namespace {

// A command's Python outcome as the command line sees it. An internal fault is not a command
// failure: it is kept aside and raised once the command line returns.
struct Bridge {
  std::optional<PyError> internal;

  corvane_agent::CommandResult answer(PyResult<std::string> result, const char* function) {
    if (result) {
      return std::move(*result);
    }
    if (result.error().kind() == PyErrorKind::Internal) {
      internal = result.error();
      return std::unexpected(std::string());
    }
    return std::unexpected(exception_display_text(result.error(), function));
  }
};

}  // namespace

PyResult<int> cli_main(const std::vector<std::string>& argv) {
  Bridge bridge;
  corvane_agent::AgentCommands commands;
  commands.capabilities = [&] {
    return bridge.answer(agent_capabilities_json_impl(), "agent_capabilities_json");
  };
  commands.list_domains = [&](const std::optional<std::string>& kind, std::optional<std::uint64_t> limit) {
    return bridge.answer(list_domains_json(kind, limit), "list_domains_json");
  };
  commands.render_maps = [&](corvane_agent::RenderMapsRequestJson request) {
    return bridge.answer(render_maps_json_impl(std::move(request)), "render_maps_json");
  };
  commands.render_lightning = [&](corvane_agent::RenderGlmLightningRequestJson request) {
    return bridge.answer(render_glm_lightning_json_impl(std::move(request)), "render_glm_lightning_json");
  };
  commands.render_satellite = [&](corvane_agent::RenderGoesSatelliteRequestJson request) {
    return bridge.answer(render_goes_satellite_json_impl(std::move(request)), "render_goes_satellite_json");
  };
  commands.sample_point_timeseries = [&](corvane_agent::SamplePointTimeseriesRequestJson request) {
    return bridge.answer(sample_point_timeseries_json_impl(std::move(request)),
                         "sample_point_timeseries_json");
  };

  // A command the user interrupted prints neither its answer nor an error line: the call ends with
  // the interrupt (KeyboardInterrupt), as an interrupted Python program does.
  auto outcome = corvane_agent::run_agent_cli(argv, commands, [](std::string_view text) {
    if (corvane_core::interrupt_requested()) return std::error_code();
    return corvane_agent::write_fd(1, text);
  });
  if (bridge.internal) {
    return std::unexpected(*bridge.internal);
  }
  if (outcome) {
    return *outcome;
  }
  if (outcome.error().output_fault) {
    return std::unexpected(PyError::internal_fault(outcome.error().message));
  }
  // The one error line; if standard error is gone too there is nobody left to tell.
  if (!corvane_core::interrupt_requested())
    (void)corvane_agent::write_fd(2, fmt::format("corvane: {}\n", outcome.error().message));
  return 2;
}

}  // namespace corvane_python
