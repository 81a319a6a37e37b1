// The entry of the hour runner and the fan-out over domains: domain workers take indices from one
// queue, outcomes are collected by index, and the failure that ends a parallel run is the
// lowest-index domain's after every domain has run.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "core/thread_wave.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/hour/orchestrator.hpp"
#include "products/runtime/render_pool.hpp"
#include "render/features.hpp"

namespace corvane_products::non_ecape {

namespace {

using Clock = std::chrono::steady_clock;

using DomainOutcome = std::expected<NonEcapeDomainReport, std::string>;

NonEcapeMultiDomainReport assemble(const NonEcapeMultiDomainRequest& request,
                                   const PreparedNonEcapeHour& prepared,
                                   std::vector<NonEcapeDomainReport> domains, std::uint64_t fanout_wall_ms,
                                   Clock::time_point start, const HourRunnerServices& services) {
  NonEcapeMultiDomainReport report;
  report.fanout_timing = fanout_timing_of(domains, fanout_wall_ms);
  report.requested = prepared.requested;
  report.date_yyyymmdd = prepared.run.cycle.date_yyyymmdd;
  report.out_dir = request.out_dir;
  report.cache_root = request.cache_root;
  report.shared_timing = prepared.shared_timing;
  report.domains = std::move(domains);
  report.total_ms = elapsed_ms(start, services.now());
  report.model = request.model;
  report.cycle_utc = prepared.run.cycle.hour_utc;
  report.forecast_hour = request.forecast_hour;
  report.source = prepared.run.source;
  report.use_cache = request.use_cache;
  report.source_mode = request.source_mode;
  return report;
}

// The turns of overlapping domains (run_prepared_model_non_ecape_hour_multi_domain): domain k may
// start once domain k-1 has started drawing or has finished, and may draw once every domain before
// it has handed out its last map; its render workers then start one by one as those of the domain
// before leave, on tokens shared by all domains, so no more maps draw at once than one domain has
// render threads. A failed domain stops the ones after it from starting, drawing or taking a
// further map, as a run in sequence would never have reached them; the ones before it go on.
class DomainRelay {
 public:
  DomainRelay(std::size_t n, std::size_t tokens)
      : handed_(n, false), finished_(n, false), first_failed_(n), tokens_(tokens) {}

  // Blocks until domain k may start, asking for Ctrl-C (the calling thread waits here); false when
  // an earlier domain failed or the user asked to stop.
  bool wait_start(std::size_t k) {
    std::unique_lock lock(mutex_);
    if (!corvane_core::wait_asking(lock, changed_, [&] { return stopping(k) || may_start_ > k; })) stop_all();
    return !stopping(k);
  }

  // Blocks, asking, until domains 0..k-1 have finished; a Ctrl-C seen meanwhile stops every domain
  // from taking a further step, and the wait goes on for the ones running.
  void wait_finished(std::size_t k) {
    std::unique_lock lock(mutex_);
    const auto done = [&] {
      return std::all_of(finished_.begin(), finished_.begin() + static_cast<std::ptrdiff_t>(k), [](bool f) { return f; });
    };
    while (!corvane_core::wait_asking(lock, changed_, done)) stop_all();
  }

  // Domain k has framed its maps: the next domain may start unless `next_overlaps` is false (it then
  // starts once k has finished); k draws once the ones before it have handed out their maps.
  std::expected<void, std::string> before_drawing(std::size_t k, bool next_overlaps) {
    std::unique_lock lock(mutex_);
    if (next_overlaps) {
      may_start_ = std::max(may_start_, k + 2);
      changed_.notify_all();
    }
    // On a domain's own thread the ask only learns of a stop the calling thread has seen; a domain
    // that has its turn with the stop already asked for draws nothing either.
    const bool turn =
        corvane_core::wait_asking(lock, changed_, [&] { return stopping(k) || handed_through_ >= k; });
    if (interrupted_ || !turn || corvane_core::interrupt_requested())
      return std::unexpected(std::string(corvane_core::kInterruptedReason));
    if (first_failed_ < k) return std::unexpected(std::string(kRenderTurnStoppedText));
    return {};
  }

  bool acquire_worker(std::size_t k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping(k) || tokens_ > 0; });
    if (stopping(k)) return false;
    --tokens_;
    return true;
  }

  bool try_acquire_worker(std::size_t k) {
    std::lock_guard lock(mutex_);
    if (stopping(k) || tokens_ == 0) return false;
    --tokens_;
    return true;
  }

  void release_worker() noexcept {
    std::lock_guard lock(mutex_);
    ++tokens_;
    changed_.notify_all();
  }

  bool stopped(std::size_t k) noexcept {
    std::lock_guard lock(mutex_);
    return stopping(k);
  }

  void handed_out(std::size_t k) noexcept {
    std::lock_guard lock(mutex_);
    mark_handed(k);
  }

  void finished(std::size_t k, bool ok) {
    std::lock_guard lock(mutex_);
    mark_handed(k);
    finished_[k] = true;
    may_start_ = std::max(may_start_, k + 2);
    if (!ok) first_failed_ = std::min(first_failed_, k);
    changed_.notify_all();
  }

 private:
  bool stopping(std::size_t k) const noexcept { return interrupted_ || first_failed_ < k; }
  // A domain's wait for a render token does not ask: it ends here once the calling thread has seen a
  // Ctrl-C (a domain's thread cannot see one itself).
  void stop_all() noexcept {
    interrupted_ = true;
    changed_.notify_all();
  }

  void mark_handed(std::size_t k) noexcept {
    handed_[k] = true;
    while (handed_through_ < handed_.size() && handed_[handed_through_]) ++handed_through_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> handed_;
  std::vector<bool> finished_;
  bool interrupted_ = false;
  std::size_t handed_through_ = 0;  // domains 0..handed_through_-1 have all handed out their maps
  std::size_t may_start_ = 1;       // domains 0..may_start_-1 may start
  std::size_t first_failed_;        // the lowest failed domain, or the count of domains
  std::size_t tokens_;              // render workers that may still start, across domains
};

// Domain k's side of the relay, handed to its direct batch.
class DomainTurn final : public RenderTurn {
 public:
  DomainTurn(DomainRelay& relay, std::size_t k) : relay_(relay), k_(k) {}
  std::expected<void, std::string> before_drawing(bool next_overlaps) override {
    return relay_.before_drawing(k_, next_overlaps);
  }
  bool acquire_worker() override { return relay_.acquire_worker(k_); }
  bool try_acquire_worker() override { return relay_.try_acquire_worker(k_); }
  void release_worker() noexcept override { relay_.release_worker(); }
  bool stopped() noexcept override { return relay_.stopped(k_); }
  void handed_out() noexcept override { relay_.handed_out(k_); }

 private:
  DomainRelay& relay_;
  std::size_t k_;
};

// Domains in request order, each on a thread of its own with at most two at once (one drawing, the
// next preparing, or drawing on the workers the first one's last maps leave); outcomes by index.
// What a domain throws is caught on its thread and thrown again here once every domain thread has
// been joined.
using DomainResult = std::expected<NonEcapeDomainReport, HourError>;

std::expected<std::vector<std::optional<DomainResult>>, HourError> run_overlapping_domains(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
    std::size_t render_threads, const HourRunnerServices& services) {
  const std::size_t n = request.domains.size();
  DomainRelay relay(n, render_threads);
  std::vector<std::optional<DomainResult>> slots(n);
  std::vector<std::exception_ptr> faults(n);
  std::optional<std::string> refused;
  {
    std::deque<std::jthread> running;
    std::size_t started = 0;
    for (std::size_t k = 0; k < n && relay.wait_start(k); ++k) {
      // At most two domains at once: the one two back is joined first (it may still be drawing while
      // the one before k waits for its turn), and k does not start if it failed.
      if (k >= 2) relay.wait_finished(k - 1);
      while (running.size() >= 2) running.pop_front();
      // A turn that came with the stop already asked for starts nothing either.
      if (!relay.wait_start(k) || corvane_core::interrupt_requested()) break;
      try {
        running.emplace_back(corvane_core::for_this_call([&, k] {
          bool ok = false;
          try {
            NonEcapeMultiDomainRequest own = request;
            own.render_turn = std::make_shared<DomainTurn>(relay, k);
            slots[k] = services.run_domain(own, prepared, request.domains[k], services);
            ok = slots[k]->has_value();
          } catch (...) {
            faults[k] = std::current_exception();
          }
          relay.finished(k, ok);
        }));
        ++started;
      } catch (const std::system_error& e) {
        refused = e.what();
        relay.finished(k, false);  // stops the domain waiting to draw; later ones never start
        break;
      }
    }
    relay.wait_finished(started);
  }
  // A Ctrl-C ends the hour with the interrupt, whatever the stop left the domains with.
  if (corvane_core::interrupt_requested()) return std::unexpected(HourError::interrupted());
  // A fault goes on from the calling thread, as it would from a domain run there in sequence.
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  if (refused)
    return std::unexpected(HourError::internal(fmt::format("domain worker could not be started: {}", *refused)));
  return slots;
}

}  // namespace

bool domains_overlap(const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
                     std::size_t jobs) {
  // On one render thread there are no idle cores for the next domain to fill: it would only hold
  // its fields and frames beside the drawing domain's.
  return jobs == 1 && request.domains.size() >= 2 && prepared.prepared_direct &&
         prepared.requested.derived_recipe_slugs.empty() && prepared.requested.windowed_products.empty() &&
         render_thread_count(prepared.requested.direct_recipe_slugs.size(), request.lane_settings.render_threads) >= 2;
}

std::optional<std::uint64_t> parse_domain_jobs(std::string_view text) {
  return corvane_core::parse_setting_unsigned(text);
}

std::size_t domain_job_count(std::size_t domain_count, std::optional<std::uint64_t> requested,
                             const std::function<std::optional<std::string>(const char*)>& env) {
  if (domain_count < 2) return 1;
  std::uint64_t candidate = 1;
  if (requested) {
    candidate = std::max<std::uint64_t>(*requested, 1);
  } else if (auto text = env("CORVANE_DOMAIN_JOBS")) {
    if (auto parsed = parse_domain_jobs(*text); parsed && *parsed >= 1) candidate = *parsed;
  }
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({candidate, static_cast<std::uint64_t>(domain_count), kMaxDomainWorkers}));
}

NonEcapeFanoutTiming fanout_timing_of(std::span<const NonEcapeDomainReport> domains,
                                      std::uint64_t fanout_wall_ms) {
  NonEcapeFanoutTiming t;
  t.domain_fanout_wall_ms = fanout_wall_ms;
  bool conus_seen = false;
  for (const auto& d : domains) {
    t.domain_render_sum_ms += d.total_ms;
    t.domain_render_max_ms = std::max(t.domain_render_max_ms, d.total_ms);
    if (d.domain.slug == "conus") {
      if (!conus_seen) t.conus_wall_ms = d.total_ms;
      conus_seen = true;
    } else {
      t.city_domains_sum_ms += d.total_ms;
      t.city_domains_max_ms = std::max(t.city_domains_max_ms, d.total_ms);
    }
  }
  return t;
}

std::expected<NonEcapeMultiDomainReport, HourError> run_prepared_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared, Clock::time_point start,
    const HourRunnerServices& services) {
  const std::size_t n = request.domains.size();
  const std::size_t jobs = domain_job_count(n, request.domain_jobs, services.env);
  // The basemap files read for one domain's frames stay for the next domain's (CONUS and the
  // southern plains draw on the same sets), and go when the hour's domains are done.
  const corvane_render::BasemapSetsHeld basemap_sets;
  const Clock::time_point fanout_start = services.now();
  std::vector<NonEcapeDomainReport> collected;
  collected.reserve(n);

  if (domains_overlap(request, prepared, jobs)) {
    auto slots = run_overlapping_domains(request, prepared,
                                         render_thread_count(prepared.requested.direct_recipe_slugs.size(),
                                                             request.lane_settings.render_threads),
                                         services);
    if (!slots) return std::unexpected(std::move(slots.error()));
    // The earliest failure; the domains after it that never started leave no slot.
    for (auto& slot : *slots) {
      if (slot && !*slot) return std::unexpected(std::move(slot->error()));
    }
    for (auto& slot : *slots) {
      if (!slot) return std::unexpected(HourError::text("domain worker dropped a result"));
      collected.push_back(std::move(**slot));
    }
    return assemble(request, prepared, std::move(collected), elapsed_ms(fanout_start, services.now()), start,
                    services);
  }

  if (n < 2 || jobs == 1) {
    for (const auto& domain : request.domains) {
      // No further domain is framed once the user asked to stop.
      if (corvane_core::interrupt_requested()) return std::unexpected(HourError::interrupted());
      auto report = services.run_domain(request, prepared, domain, services);
      if (!report) return std::unexpected(std::move(report.error()));
      collected.push_back(std::move(*report));
    }
    return assemble(request, prepared, std::move(collected), elapsed_ms(fanout_start, services.now()), start,
                    services);
  }

  // Each worker writes only its own domains' slots; the queue lock is held to take one index.
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) queue.push_back(i);
  std::mutex queue_mutex;
  std::vector<std::optional<DomainOutcome>> slots(n);
  std::vector<std::exception_ptr> faults(jobs);
  bool refused = false;
  {
    // The calling thread waits for the workers asking for Ctrl-C (only it can see one); a worker
    // takes no further domain once one has been seen. Workers already started when one cannot be
    // drain the queue and are waited for here.
    corvane_core::ThreadWave workers;
    for (std::size_t w = 0; w < jobs && !refused; ++w) {
      refused = !workers.start([&, w] {
        try {
          for (;;) {
            std::size_t index = 0;
            {
              std::lock_guard lock(queue_mutex);
              if (queue.empty() || corvane_core::interrupt_requested()) return;
              index = queue.front();
              queue.pop_front();
            }
            auto report = services.run_domain(request, prepared, request.domains[index], services);
            if (report) {
              slots[index] = DomainOutcome(std::move(*report));
            } else {
              slots[index] = DomainOutcome(std::unexpected(report.error().message()));
            }
          }
        } catch (...) {
          faults[w] = std::current_exception();
        }
      });
    }
  }
  if (refused)
    return std::unexpected(HourError::internal(
        fmt::format("domain worker could not be started: {}",
                    std::make_error_code(std::errc::resource_unavailable_try_again).message())));
  if (corvane_core::interrupt_requested()) return std::unexpected(HourError::interrupted());
  for (const auto& fault : faults) {
    if (fault)
      return std::unexpected(
          HourError::internal("domain worker panicked: " + corvane_core::fault_text(fault)));
  }
  for (auto& slot : slots) {
    if (!slot) return std::unexpected(HourError::text("domain worker dropped a result"));
    if (!*slot) return std::unexpected(HourError::text(std::move(slot->error())));
    collected.push_back(std::move(**slot));
  }
  return assemble(request, prepared, std::move(collected), elapsed_ms(fanout_start, services.now()), start,
                  services);
}

std::expected<NonEcapeMultiDomainReport, HourError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request, const HourRunnerServices& services) {
  if (auto valid = validate_requested_domains(request.domains); !valid)
    return std::unexpected(std::move(valid.error()));
  // Nothing thrown below (a fault of a lane subsystem on this thread, a failed allocation) may leave
  // the runner: it becomes an internal-fault error.
  try {
    const Clock::time_point start = services.now();
    auto prepared = prepare_non_ecape_hour(request, services);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return run_prepared_model_non_ecape_hour_multi_domain(request, *prepared, start, services);
  } catch (const corvane_core::Interrupted&) {
    return std::unexpected(HourError::interrupted());
  } catch (...) {
    return std::unexpected(HourError::internal("hour runner panicked: " +
                                               corvane_core::fault_text(std::current_exception())));
  }
}

}  // namespace corvane_products::non_ecape
