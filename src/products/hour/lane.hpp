#pragma once
// The one life every product lane of the hour runner lives, and what a lane hands back.
//
// On the calling thread, in the order of the runner's list and only for a lane given products:
// `plan` (before the hour's one execution plan is built: what the lane reads from it), then
// `prepare` (after it is loaded: what every domain shares). Then `run`, once per domain, on a
// thread of its own beside the other lanes or in sequence: it only reads the prepared hour. A run
// hands back every artifact it made (with the content identity of the bytes it wrote, never read
// back from disk) or blocked, the input fetches they came from, its output files, and its own
// report for the runner's caller. The runner records all of it into the domain's manifest without
// knowing which lane it came from. A run a Ctrl-C cut short hands back the same, `stopped`, for the
// maps it wrote whole before the stop.
//
// A lane is stateless: what it prepares lives in the prepared hour, what it needs from outside (its
// engine) it holds. Every member may be called from several threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interrupt.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/derived/derived_lane.hpp"
#include "products/hour/non_ecape_error.hpp"
#include "products/places/domains.hpp"
#include "products/publication/publication.hpp"

namespace corvane_products::non_ecape {

struct NonEcapeMultiDomainRequest;
struct HrrrNonEcapeHourRequestedProducts;
struct PreparedNonEcapeHour;
struct NonEcapeDomainReport;

using LaneClock = std::function<std::chrono::steady_clock::time_point()>;

// One artifact of a domain as its lane left it; `key` is "{lane}:{product}".
struct LaneArtifact {
  std::string key;
  ArtifactState state = ArtifactState::Complete;
  std::string detail;
  std::optional<ContentIdentity> content_identity;
  // Left as recorded when none.
  std::optional<std::vector<std::string>> input_fetch_keys;
};

struct LaneDomainRun {
  // In the lane's report order; a key seen again overwrites the earlier outcome.
  std::vector<LaneArtifact> artifacts;
  // The first identity of a fetch key, over the lanes in list order, is the one recorded.
  std::vector<PublishedFetchIdentity> input_fetches;
  std::vector<std::filesystem::path> output_paths;
  // Hands the lane's own report (and its counts) to the domain report.
  std::function<void(NonEcapeDomainReport&)> keep;
  // A Ctrl-C ended the run: `artifacts` holds only the maps written whole before it.
  bool stopped = false;
};

// What the lanes put into the hour's one execution plan: the direct lane's file groups, the derived
// lane's routes (and the engine that plans their severe bundles).
struct SharedPlanInputs {
  std::vector<direct::FetchGroup> groups;
  std::optional<derived::PlannedDerivedSourceRoutes> routes;
  std::shared_ptr<const derived::DerivedEngine> routes_engine;
  // The derived lane loaded its own cropped surface and pressure pair.
  bool cropped_pair = false;
};

class Lane {
 public:
  virtual ~Lane() = default;
  // "direct", "derived", "windowed": the artifact keys' prefix and the "{} lane failed" name.
  virtual std::string_view name() const = 0;
  // The lane's product slugs in request order (repeats kept); none means the lane sits out the hour.
  virtual std::vector<std::string> products(const HrrrNonEcapeHourRequestedProducts& requested) const = 0;
  virtual std::expected<void, HourError> plan(const NonEcapeMultiDomainRequest& request,
                                              PreparedNonEcapeHour& prepared, SharedPlanInputs& inputs,
                                              const LaneClock& now) const;
  virtual std::expected<void, HourError> prepare(const NonEcapeMultiDomainRequest& request,
                                                 PreparedNonEcapeHour& prepared, const SharedPlanInputs& inputs,
                                                 const LaneClock& now) const;
  virtual std::expected<LaneDomainRun, HourError> run(const NonEcapeMultiDomainRequest& request,
                                                      const PreparedNonEcapeHour& prepared,
                                                      const DomainSpec& domain,
                                                      const std::filesystem::path& domain_dir,
                                                      const LaneClock& now) const = 0;
};

using LaneList = std::vector<std::shared_ptr<const Lane>>;

// A lane's domain run as the runner records it: a run a Ctrl-C stopped (by throwing
// corvane_core::Interrupted, which a lane also does where it would turn an error into blockers once
// a stop was asked for, or by failing in its own words once the stop was asked for) is a `stopped`
// run, with the maps it reported whole and nothing else: never an error or blockers the stop left.
template <class Run>
std::expected<LaneDomainRun, HourError> run_stopping_on_interrupt(Run run) {
  const auto stopped = [] {
    LaneDomainRun none;
    none.stopped = true;
    return none;
  };
  try {
    auto outcome = run();
    if (!outcome && corvane_core::interrupt_requested()) return stopped();
    return outcome;
  } catch (const corvane_core::Interrupted&) {
    return stopped();
  }
}

}  // namespace corvane_products::non_ecape
