#include "python/registry.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "products/places/render_environment.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/py_ref.hpp"
#include "render/font.hpp"

namespace corvane_python {

namespace {

using FastCall = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using PlainCall = PyObject* (*)();

// ---------------------------------------------------------------------------------------------
// Entry guards: nothing thrown in native code unwinds into the interpreter, and a body that
// breaks the interpreter's calling contract is reported instead of crashing later.

PyObject* check_contract(PyObject* result) noexcept {
  if (result == nullptr && !PyErr_Occurred()) {
    return raise_internal_fault("a corvane function failed without setting an exception");
  }
  if (result != nullptr && PyErr_Occurred()) {
    Py_DECREF(result);
    return raise_internal_fault("a corvane function returned a result with an exception set");
  }
  return result;
}

// The map text faces are chosen once per process (the renderer keeps one set of fonts for every
// thread), from the environment as the first call with arguments finds it: the renderer reads no
// environment itself, and importing the module reads none either.
void choose_fonts_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    corvane_render::text::use_fonts(corvane_render::text::FontSettings::from(corvane_core::process_settings()));
  });
}

// Ctrl-C during a call. The interpreter only notes a signal; its handler runs (and raises
// KeyboardInterrupt) when the main thread asks while it holds the interpreter lock. Native work asks
// through corvane_core::interrupt_requested(), whose poll answers for the asking thread's call:
// - a call that holds the lock (every call but the store warm) asks the interpreter. Handlers run on
//   the main thread only, so only a call there is ever stopped; what a handler raised is kept as the
//   call's own exception, the call's steps stop, and it returns with that exception instead of its
//   result;
// - a call that gave the lock up (WithoutInterpreterLock) never takes it back to ask: a thread
//   waiting for the lock while it holds one of ours deadlocks with a call that holds the interpreter
//   lock and waits for ours, and every ask would wait out whatever another thread does under the
//   lock. It learns of Ctrl-C from a C handler put in front of the interpreter's for the scope.
// Each call keeps its exception on its own thread and stops through its own CallScope: a Ctrl-C ends
// the call of the thread that received it (Python delivers it to the main thread) and no other.
thread_local int t_entry_depth = 0;
// The exception the call on this thread ends with (a call made from within a call keeps the outer
// one's). Touched only under the lock.
thread_local PyObject* t_kept = nullptr;

bool check_signals_under_lock() noexcept {
  if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() == 0) return false;
  PyRef raised = take_raised_exception();
  // A second Ctrl-C while the first one's call cleans up ends nothing more than the first did.
  if (t_kept == nullptr) t_kept = raised.release();
  return true;
}

// SIGINTs counted by our C handler. The handler hands each one on to the interpreter's, which notes
// it for the interpreter's own handler as usual.
std::atomic<unsigned> g_sigints{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted from a signal handler");
struct sigaction g_next_sigint {};  // written only while our handler is not installed

void count_sigint(int signo, siginfo_t* info, void* context) {
  g_sigints.fetch_add(1, std::memory_order_relaxed);
  if ((g_next_sigint.sa_flags & SA_SIGINFO) != 0) {
    g_next_sigint.sa_sigaction(signo, info, context);
  } else if (g_next_sigint.sa_handler != SIG_DFL && g_next_sigint.sa_handler != SIG_IGN) {
    g_next_sigint.sa_handler(signo);
  }
}

bool is_counting(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &count_sigint;
}

enum class Counting : std::uint8_t { No, Installed, Already };

// Puts the counting handler in front of the interpreter's C handler for SIGINT. Nothing to count
// when SIGINT is ignored or left to its default (it ends the process).
Counting count_sigints() noexcept {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return Counting::No;
  if (is_counting(current)) return Counting::Already;
  if ((current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
    return Counting::No;
  g_next_sigint = current;
  struct sigaction counting = current;
  counting.sa_flags |= SA_SIGINFO;
  counting.sa_sigaction = &count_sigint;
  return sigaction(SIGINT, &counting, nullptr) == 0 ? Counting::Installed : Counting::No;
}

void stop_counting_sigints() noexcept {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) == 0 && is_counting(current)) sigaction(SIGINT, &g_next_sigint, nullptr);
}

// True when the interpreter's SIGINT handler is its default one, which raises KeyboardInterrupt. Any
// other (one that returns, one of the program's own) is left to decide at the call's end.
bool sigint_raises_keyboard_interrupt() noexcept {
  PyRef module = PyRef::steal(PyImport_ImportModule("_signal"));
  PyRef current = module ? PyRef::steal(PyObject_CallMethod(module.get(), "getsignal", "i", SIGINT)) : PyRef();
  PyRef raising = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "default_int_handler")) : PyRef();
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  return current && raising && current.get() == raising.get();
}

// The end of the process. Python runs its atexit callbacks while daemon threads still live, then
// marks itself finalizing: from then on a thread that takes the interpreter lock back is ended by a
// forced unwind, which cannot pass our noexcept frames (the process would abort). A thread inside one
// of our calls takes the lock back when the store warm ends its build, and wherever the call runs
// Python code (the object forms' json.dumps and json.loads), which may hand the lock to another
// thread and take it back. So once our atexit callback has begun, a call on a thread other than the
// main one (by then a daemon thread: Python has joined the others) asks to stop, and its thread,
// instead of taking the lock back or returning to Python, sleeps until the process is gone; one that
// begins then sleeps at once. The callback, the interpreter lock released, waits a bounded time for
// the calls in flight to get there, so that none is mid-work, or wants the lock, while the process
// ends. Calls on the main thread (an atexit callback of the program's own) go on as always.
struct CallsInFlight {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;  // calls of threads other than the main one, neither returned nor parked
};

// Never destroyed: parked threads outlive every static object.
CallsInFlight& calls_in_flight() {
  static auto* calls = new CallsInFlight;
  return *calls;
}

std::atomic<bool> g_process_ending{false};
constexpr auto kWorkEndsWithin = std::chrono::seconds(2);
thread_local bool t_in_flight = false;  // this thread's call is counted in calls_in_flight()

// Ends the calling thread's part in the process: gives the interpreter lock up (when `holds_lock`),
// takes its call out of the count, and sleeps until the process is gone, holding no lock of ours.
[[noreturn]] void park(bool holds_lock) noexcept {
  if (holds_lock) PyEval_SaveThread();
  if (t_in_flight) {
    CallsInFlight& calls = calls_in_flight();
    {
      const std::lock_guard lock(calls.mutex);
      --calls.count;
    }
    calls.changed.notify_all();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Called, under the lock, as a thread other than the main one enters its (outermost) call.
void enter_flight() noexcept {
  CallsInFlight& calls = calls_in_flight();
  {
    const std::lock_guard lock(calls.mutex);
    if (!g_process_ending.load(std::memory_order_relaxed)) {
      ++calls.count;
      t_in_flight = true;
      return;
    }
  }
  park(true);
}

// Called, under the lock, as that call returns to Python.
void leave_flight() noexcept {
  if (g_process_ending.load(std::memory_order_acquire)) park(true);
  CallsInFlight& calls = calls_in_flight();
  {
    const std::lock_guard lock(calls.mutex);
    --calls.count;
  }
  t_in_flight = false;
  calls.changed.notify_all();
}

bool process_ending_for_this_thread() noexcept {
  return t_in_flight && g_process_ending.load(std::memory_order_acquire);
}

PyObject* on_process_end(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  CallsInFlight& calls = calls_in_flight();
  PyThreadState* saved = PyEval_SaveThread();
  try {
    std::unique_lock lock(calls.mutex);
    g_process_ending.store(true, std::memory_order_release);
    calls.changed.wait_for(lock, kWorkEndsWithin, [&] { return calls.count == 0; });
  } catch (...) {
  }
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef kProcessEnd{"corvane_process_end", &on_process_end, METH_NOARGS, nullptr};

thread_local const WithoutInterpreterLock* t_unlocked = nullptr;

bool poll_interpreter_signals() noexcept {
  // A thread that works for a call it did not enter learns of a stop from the call's own thread.
  if (t_entry_depth == 0) return false;
  if (process_ending_for_this_thread()) return true;
  if (t_unlocked != nullptr) return t_unlocked->stop_asked();
  return check_signals_under_lock();
}

class InterruptWatch {
 public:
  InterruptWatch() noexcept {
    static std::once_flag installed;
    std::call_once(installed, [] { corvane_core::set_interrupt_poll(&poll_interpreter_signals); });
    if (t_entry_depth++ == 0 && _PyOS_IsMainThread() == 0) enter_flight();
  }
  // An exception kept by a call that ended without finish() (a native fault) is dropped with it.
  ~InterruptWatch() {
    if (--t_entry_depth != 0) return;
    Py_CLEAR(t_kept);
    if (t_in_flight) leave_flight();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  // The call's own stop (a call made from within a call shares the outer one's).
  corvane_core::CallScope scope_;

 public:
  // The call's result, or nullptr with the kept exception raised when the call was interrupted.
  PyObject* finish(PyObject* result) noexcept {
    if (t_entry_depth != 1 || t_kept == nullptr) return result;
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(t_kept)), t_kept);
    Py_CLEAR(t_kept);
    return nullptr;
  }

  // Runs the call's body. Work that stopped on a Ctrl-C by throwing (corvane_core::Interrupted)
  // ends the call with the kept exception, or with a plain KeyboardInterrupt when the stop came
  // without one (a call made from within a call, a poll other than the interpreter's).
  template <typename Body>
  PyObject* run(Body body) {
    PyObject* result = nullptr;
    try {
      // The call's parallel loops run in an arena of its own, whose workers stop with this call.
      corvane_core::CallArena arena;
      result = arena.execute([&] { return body(); });
    } catch (const corvane_core::Interrupted&) {
      if (t_entry_depth == 1 && t_kept != nullptr) return finish(nullptr);
      PyErr_Clear();
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    return finish(result);
  }
};

template <FastCall F>
PyObject* fast_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  try {
    choose_fonts_once();
    InterruptWatch watch;
    return check_contract(watch.run([&] { return F(args, nargs, kwnames); }));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    return raise_internal_fault(fault.what());
  } catch (...) {
    return raise_internal_fault("unknown native exception");
  }
}

template <PlainCall F>
PyObject* noargs_entry(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  try {
    // The command line (cli_main) takes no arguments and runs whole requests: its waits answer
    // Ctrl-C as every other call's do.
    InterruptWatch watch;
    return check_contract(watch.run([] { return F(); }));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    return raise_internal_fault(fault.what());
  } catch (...) {
    return raise_internal_fault("unknown native exception");
  }
}

// ---------------------------------------------------------------------------------------------
// Results

PyObject* new_text(const std::string& text) {
  PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (result == nullptr) {
    // Our own text that the interpreter cannot take is a broken invariant, not a user error.
    PyErr_Clear();
    return raise_internal_fault("a corvane function produced text that is not valid UTF-8");
  }
  return result;
}

PyObject* text_result(const char* function, const PyResult<std::string>& result) {
  if (!result) {
    return raise_error(result.error(), function);
  }
  return new_text(*result);
}

PyObject* object_result(const char* function, const PyResult<std::string>& result) {
  if (!result) {
    return raise_error(result.error(), function);
  }
  auto objects = json_to_python(*result);
  if (!objects) {
    return raise_error(objects.error(), function);
  }
  return objects->release();
}

// ---------------------------------------------------------------------------------------------
// Functions without arguments

PyObject* call_workspace_name() {
  return new_text(workspace_name());
}

PyObject* call_list_models_json() {
  return text_result("list_models_json", list_models_json());
}

// The capabilities builder's error is already the exception to raise.
PyObject* call_agent_capabilities_json() {
  return text_result("agent_capabilities_json", agent_capabilities_json_impl());
}

PyObject* call_cli_main() {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) {
    return nullptr;
  }
  PyRef argv = PyRef::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) {
    return nullptr;
  }
  auto arguments = convert_text_list(argv.get());
  if (!arguments) {
    const PyError& error = arguments.error();
    if (error.kind() == PyErrorKind::Type) {
      return raise_error(PyError::type_error("sys.argv: " + error.message()), "cli_main");
    }
    return raise_error(error, "cli_main");
  }
  auto code = cli_main(*arguments);
  if (!code) {
    return raise_error(code.error(), "cli_main");
  }
  return PyLong_FromLong(*code);
}

// ---------------------------------------------------------------------------------------------
// Catalogue and model-run queries

constexpr Param kResolveUrlsParams[] = {
    {"model"}, {"date"}, {"hour"}, {"forecast_hour"}, optional_param("product")};
constexpr Signature kResolveUrls{"resolve_urls_json", kResolveUrlsParams};

PyObject* call_resolve_urls_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kResolveUrls, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto hour = in.u8(2);
  auto forecast_hour = in.u16(3);
  auto product = in.optional_text(4);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kResolveUrls.function, resolve_urls_json(model, date, hour, forecast_hour, product));
}

constexpr Param kLatestRunParams[] = {{"model"}, {"date"}, optional_param("source")};
constexpr Signature kLatestRun{"latest_run_json", kLatestRunParams};

PyObject* call_latest_run_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kLatestRun, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto source = in.optional_text(2);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kLatestRun.function, latest_run_json(model, date, source));
}

constexpr Param kAvailableHoursParams[] = {
    {"model"}, {"date"}, {"hour"}, optional_param("product"), optional_param("source")};
constexpr Signature kAvailableHours{"available_forecast_hours_json", kAvailableHoursParams};

PyObject* call_available_forecast_hours_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kAvailableHours, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto hour = in.u8(2);
  auto product = in.optional_text(3);
  auto source = in.optional_text(4);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kAvailableHours.function,
                     available_forecast_hours_json(model, date, hour, product, source));
}

constexpr Param kProbeSourcesParams[] = {{"model"},
                                         {"date"},
                                         {"hour"},
                                         {"forecast_hour"},
                                         optional_param("product"),
                                         optional_param("source"),
                                         optional_param("variable_patterns")};
constexpr Signature kProbeSources{"probe_sources_json", kProbeSourcesParams};

PyObject* call_probe_sources_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kProbeSources, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto hour = in.u8(2);
  auto forecast_hour = in.u16(3);
  auto product = in.optional_text(4);
  auto source = in.optional_text(5);
  auto variable_patterns = in.optional_text_list(6);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kProbeSources.function, probe_sources_json(model, date, hour, forecast_hour, product,
                                                                source, variable_patterns));
}

constexpr Param kListDomainsParams[] = {optional_param("kind"), optional_param("limit")};
constexpr Signature kListDomains{"list_domains_json", kListDomainsParams};

PyObject* call_list_domains_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kListDomains, args, nargs, kwnames);
  auto kind = in.optional_text(0);
  auto limit = in.optional_u64(1);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kListDomains.function, list_domains_json(kind, limit));
}

// ---------------------------------------------------------------------------------------------
// Request-document functions

constexpr Param kRequestParams[] = {{"request_json"}};
using RequestBody = PyResult<std::string> (*)(const std::string&);

PyObject* call_request(const Signature& signature, RequestBody body, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  auto request_json = in.text(0);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(signature.function, body(request_json));
}

#define CORVANE_REQUEST_FUNCTION(NAME)                                                \
  constexpr Signature k_##NAME{#NAME, kRequestParams};                                \
  PyObject* call_##NAME(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return call_request(k_##NAME, &NAME, args, nargs, kwnames);                       \
  }

CORVANE_REQUEST_FUNCTION(render_maps_json)
CORVANE_REQUEST_FUNCTION(render_glm_lightning_json)
CORVANE_REQUEST_FUNCTION(render_goes_satellite_json)
CORVANE_REQUEST_FUNCTION(render_goes_native_sequence_json)
CORVANE_REQUEST_FUNCTION(sample_point_timeseries_json)
CORVANE_REQUEST_FUNCTION(warm_point_timeseries_store_json)
CORVANE_REQUEST_FUNCTION(sample_point_timeseries_store_json)

#undef CORVANE_REQUEST_FUNCTION

// ---------------------------------------------------------------------------------------------
// Array rendering API. Arguments are converted first (arrays held until the call returns), then
// an object form turns its spec into JSON text.

constexpr Param kSpecParams[] = {{"spec"}};
constexpr Param kSpecJsonParams[] = {{"spec_json"}};

template <PyResult<std::string> (*Body)(const std::string&)>
PyObject* call_spec_json_form(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  auto spec_json = in.text(0);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(signature.function, Body(spec_json));
}

template <PyResult<std::string> (*Body)(const std::string&)>
PyObject* call_spec_object_form(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  PyObject* spec = in.object(0);
  if (in.failed()) {
    return nullptr;
  }
  auto spec_json = python_value_to_json(spec);
  if (!spec_json) {
    return raise_error(spec_json.error(), signature.function);
  }
  return object_result(signature.function, Body(*spec_json));
}

constexpr Signature kDescribeProjectionJson{"describe_projected_projection_json", kSpecJsonParams};
constexpr Signature kDescribeProjection{"describe_projected_projection", kSpecParams};
constexpr Signature kNormalizeCrossSectionJson{"normalize_cross_section_request_json", kSpecJsonParams};
constexpr Signature kNormalizeCrossSection{"normalize_cross_section_request", kSpecParams};

PyObject* call_describe_projected_projection_json(PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  return call_spec_json_form<&describe_projected_projection_json>(kDescribeProjectionJson, args, nargs,
                                                                  kwnames);
}
PyObject* call_describe_projected_projection(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_spec_object_form<&describe_projected_projection_json>(kDescribeProjection, args, nargs,
                                                                    kwnames);
}
PyObject* call_normalize_cross_section_request_json(PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  return call_spec_json_form<&normalize_cross_section_request_json>(kNormalizeCrossSectionJson, args, nargs,
                                                                    kwnames);
}
PyObject* call_normalize_cross_section_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_spec_object_form<&normalize_cross_section_request_json>(kNormalizeCrossSection, args, nargs,
                                                                      kwnames);
}

// (spec or spec_json, lat, lon, *, flag): geometry description and basemap overlays.
using LatLonBody = PyResult<std::string> (*)(const std::string&, const Float64Array&, const Float64Array&,
                                             bool, const corvane_render::RenderSettings&);

PyObject* call_lat_lon_function(const Signature& signature, bool object_form, LatLonBody body,
                                bool flag_default, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  std::string spec_text;
  PyObject* spec = nullptr;
  if (object_form) {
    spec = in.object(0);
  } else {
    spec_text = in.text(0);
  }
  Float64Array lat = in.array(1);
  Float64Array lon = in.array(2);
  const bool flag = in.flag(3, flag_default);
  if (in.failed()) {
    return nullptr;
  }
  if (object_form) {
    auto converted = python_value_to_json(spec);
    if (!converted) {
      return raise_error(converted.error(), signature.function);
    }
    return object_result(signature.function,
                         body(*converted, lat, lon, flag, corvane_products::render_settings_from_environment()));
  }
  return text_result(signature.function,
                     body(spec_text, lat, lon, flag, corvane_products::render_settings_from_environment()));
}

constexpr Param kGeometryJsonParams[] = {
    {"spec_json"}, {"lat"}, {"lon"}, keyword_only_param("include_projected_domain")};
constexpr Param kGeometryParams[] = {
    {"spec"}, {"lat"}, {"lon"}, keyword_only_param("include_projected_domain")};
constexpr Param kOverlaysJsonParams[] = {
    {"spec_json"}, {"lat"}, {"lon"}, keyword_only_param("include_geometry")};
constexpr Param kOverlaysParams[] = {{"spec"}, {"lat"}, {"lon"}, keyword_only_param("include_geometry")};
constexpr Signature kGeometryJson{"describe_projected_geometry_json", kGeometryJsonParams};
constexpr Signature kGeometry{"describe_projected_geometry", kGeometryParams};
constexpr Signature kOverlaysJson{"build_projected_basemap_overlays_json", kOverlaysJsonParams};
constexpr Signature kOverlays{"build_projected_basemap_overlays", kOverlaysParams};

PyObject* call_describe_projected_geometry_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_lat_lon_function(kGeometryJson, false, &describe_projected_geometry_json, false, args, nargs,
                               kwnames);
}
PyObject* call_describe_projected_geometry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_lat_lon_function(kGeometry, true, &describe_projected_geometry_json, false, args, nargs,
                               kwnames);
}
PyObject* call_build_projected_basemap_overlays_json(PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
  return call_lat_lon_function(kOverlaysJson, false, &build_projected_basemap_overlays_json, true, args,
                               nargs, kwnames);
}
PyObject* call_build_projected_basemap_overlays(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_lat_lon_function(kOverlays, true, &build_projected_basemap_overlays_json, true, args, nargs,
                               kwnames);
}

// The four map renderers: render_wrf_map* are the same operation as render_projected_map*.
PyObject* call_map_renderer(const Signature& signature, bool object_form, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  std::string spec_text;
  PyObject* spec = nullptr;
  if (object_form) {
    spec = in.object(0);
  } else {
    spec_text = in.text(0);
  }
  ProjectedRenderArrays arrays;
  arrays.lat = in.array(1);
  arrays.lon = in.array(2);
  arrays.field = in.array(3);
  arrays.contour_field = in.optional_array(4);
  arrays.overlay_field = in.optional_array(5);
  arrays.wind_u = in.optional_array(6);
  arrays.wind_v = in.optional_array(7);
  if (in.failed()) {
    return nullptr;
  }
  if (object_form) {
    auto converted = python_value_to_json(spec);
    if (!converted) {
      return raise_error(converted.error(), signature.function);
    }
    return object_result(signature.function, render_projected_map_json(
                                                 *converted, arrays, corvane_products::render_settings_from_environment()));
  }
  return text_result(signature.function,
                     render_projected_map_json(spec_text, arrays, corvane_products::render_settings_from_environment()));
}

constexpr Param kRenderParams[] = {{"spec"},
                                   {"lat"},
                                   {"lon"},
                                   {"field"},
                                   optional_param("contour_field"),
                                   optional_param("overlay_field"),
                                   optional_param("wind_u"),
                                   optional_param("wind_v")};
constexpr Param kRenderJsonParams[] = {{"spec_json"},
                                       {"lat"},
                                       {"lon"},
                                       {"field"},
                                       optional_param("contour_field"),
                                       optional_param("overlay_field"),
                                       optional_param("wind_u"),
                                       optional_param("wind_v")};
constexpr Signature kRenderProjectedMap{"render_projected_map", kRenderParams};
constexpr Signature kRenderProjectedMapJson{"render_projected_map_json", kRenderJsonParams};
constexpr Signature kRenderWrfMap{"render_wrf_map", kRenderParams};
constexpr Signature kRenderWrfMapJson{"render_wrf_map_json", kRenderJsonParams};

PyObject* call_render_projected_map(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderProjectedMap, true, args, nargs, kwnames);
}
PyObject* call_render_projected_map_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderProjectedMapJson, false, args, nargs, kwnames);
}
PyObject* call_render_wrf_map(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderWrfMap, true, args, nargs, kwnames);
}
PyObject* call_render_wrf_map_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderWrfMapJson, false, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// Sounding charts

constexpr Param kSoundingParams[] = {{"column"}, {"output_path"}};
constexpr Param kSoundingJsonParams[] = {{"column_json"}, {"output_path"}};
constexpr Signature kSounding{"render_sounding_column", kSoundingParams};
constexpr Signature kSoundingJson{"render_sounding_column_json", kSoundingJsonParams};

PyObject* call_render_sounding_column(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kSounding, args, nargs, kwnames);
  PyObject* column = in.object(0);
  auto output_path = in.text(1);
  if (in.failed()) {
    return nullptr;
  }
  auto column_json = python_value_to_json(column);
  if (!column_json) {
    return raise_error(column_json.error(), kSounding.function);
  }
  return object_result(kSounding.function, render_sounding_column_json(*column_json, output_path));
}

PyObject* call_render_sounding_column_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kSoundingJson, args, nargs, kwnames);
  auto column_json = in.text(0);
  auto output_path = in.text(1);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kSoundingJson.function, render_sounding_column_json(column_json, output_path));
}

// ---------------------------------------------------------------------------------------------
// The table. The documentation of each function is its text signature followed by "--" and an
// empty line, from which the interpreter derives __text_signature__ (and no further __doc__).

template <FastCall F>
PyMethodDef fast(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<F>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

template <PlainCall F>
PyMethodDef noargs(const char* name, const char* doc) {
  return PyMethodDef{name, &noargs_entry<F>, METH_NOARGS, doc};
}

#define SIG(TEXT) TEXT "\n--\n\n"

PyMethodDef kFunctionTable[] = {
    noargs<call_workspace_name>("workspace_name", SIG("workspace_name()")),
    noargs<call_list_models_json>("list_models_json", SIG("list_models_json()")),
    fast<call_resolve_urls_json>("resolve_urls_json",
                                 SIG("resolve_urls_json(model, date, hour, forecast_hour, product=None)")),
    fast<call_latest_run_json>("latest_run_json", SIG("latest_run_json(model, date, source=None)")),
    fast<call_available_forecast_hours_json>(
        "available_forecast_hours_json",
        SIG("available_forecast_hours_json(model, date, hour, product=None, source=None)")),
    fast<call_probe_sources_json>("probe_sources_json",
                                  SIG("probe_sources_json(model, date, hour, forecast_hour, product=None, "
                                      "source=None, variable_patterns=None)")),
    noargs<call_agent_capabilities_json>("agent_capabilities_json", SIG("agent_capabilities_json()")),
    fast<call_list_domains_json>("list_domains_json", SIG("list_domains_json(kind=None, limit=None)")),
    fast<call_render_maps_json>("render_maps_json", SIG("render_maps_json(request_json)")),
    fast<call_render_glm_lightning_json>("render_glm_lightning_json",
                                         SIG("render_glm_lightning_json(request_json)")),
    fast<call_render_goes_satellite_json>("render_goes_satellite_json",
                                          SIG("render_goes_satellite_json(request_json)")),
    fast<call_render_goes_native_sequence_json>("render_goes_native_sequence_json",
                                                SIG("render_goes_native_sequence_json(request_json)")),
    fast<call_sample_point_timeseries_json>("sample_point_timeseries_json",
                                            SIG("sample_point_timeseries_json(request_json)")),
    fast<call_warm_point_timeseries_store_json>("warm_point_timeseries_store_json",
                                                SIG("warm_point_timeseries_store_json(request_json)")),
    fast<call_sample_point_timeseries_store_json>("sample_point_timeseries_store_json",
                                                  SIG("sample_point_timeseries_store_json(request_json)")),
    noargs<call_cli_main>("cli_main", SIG("cli_main()")),
    fast<call_describe_projected_projection_json>("describe_projected_projection_json",
                                                  SIG("describe_projected_projection_json(spec_json)")),
    fast<call_describe_projected_projection>("describe_projected_projection",
                                             SIG("describe_projected_projection(spec)")),
    fast<call_describe_projected_geometry_json>(
        "describe_projected_geometry_json",
        SIG("describe_projected_geometry_json(spec_json, lat, lon, *, include_projected_domain=False)")),
    fast<call_describe_projected_geometry>(
        "describe_projected_geometry",
        SIG("describe_projected_geometry(spec, lat, lon, *, include_projected_domain=False)")),
    fast<call_build_projected_basemap_overlays_json>(
        "build_projected_basemap_overlays_json",
        SIG("build_projected_basemap_overlays_json(spec_json, lat, lon, *, include_geometry=True)")),
    fast<call_build_projected_basemap_overlays>(
        "build_projected_basemap_overlays",
        SIG("build_projected_basemap_overlays(spec, lat, lon, *, include_geometry=True)")),
    fast<call_normalize_cross_section_request_json>("normalize_cross_section_request_json",
                                                    SIG("normalize_cross_section_request_json(spec_json)")),
    fast<call_normalize_cross_section_request>("normalize_cross_section_request",
                                               SIG("normalize_cross_section_request(spec)")),
    fast<call_render_projected_map>("render_projected_map",
                                    SIG("render_projected_map(spec, lat, lon, field, contour_field=None, "
                                        "overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_projected_map_json>(
        "render_projected_map_json",
        SIG("render_projected_map_json(spec_json, lat, lon, field, "
            "contour_field=None, overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_wrf_map>("render_wrf_map",
                              SIG("render_wrf_map(spec, lat, lon, field, contour_field=None, "
                                  "overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_wrf_map_json>("render_wrf_map_json",
                                   SIG("render_wrf_map_json(spec_json, lat, lon, field, contour_field=None, "
                                       "overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_sounding_column>("render_sounding_column",
                                      SIG("render_sounding_column(column, output_path)")),
    fast<call_render_sounding_column_json>("render_sounding_column_json",
                                           SIG("render_sounding_column_json(column_json, output_path)")),
};

#undef SIG

static_assert(std::size(kFunctionTable) == 30);

}  // namespace

std::span<PyMethodDef> function_table() {
  return kFunctionTable;
}

bool register_functions(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    return false;
  }
  PyRef all;
  for (PyMethodDef& definition : kFunctionTable) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&definition, module, module_name.get()));
    if (!function) {
      return false;
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) {
      return false;
    }
    if (!all) {
      all = PyRef::steal(PyList_New(0));
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) {
        return false;
      }
    }
    if (PyList_Append(all.get(), name.get()) != 0 ||
        PyObject_SetAttr(module, name.get(), function.get()) != 0) {
      return false;
    }
  }
  return true;
}

bool watch_process_end() {
  PyRef hook = PyRef::steal(PyCFunction_New(&kProcessEnd, nullptr));
  PyRef atexit = hook ? PyRef::steal(PyImport_ImportModule("atexit")) : PyRef();
  PyRef registered = atexit ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  return static_cast<bool>(registered);
}

WithoutInterpreterLock::WithoutInterpreterLock() {
  if (_PyOS_IsMainThread() != 0 && sigint_raises_keyboard_interrupt()) {
    const Counting counting = count_sigints();
    installed_sigint_counter_ = counting == Counting::Installed;
    ctrl_c_stops_ = counting != Counting::No;
  }
  sigints_at_entry_ = g_sigints.load(std::memory_order_relaxed);
  saved_ = PyEval_SaveThread();
  outer_ = std::exchange(t_unlocked, this);
}

WithoutInterpreterLock::~WithoutInterpreterLock() {
  t_unlocked = outer_;
  if (installed_sigint_counter_) stop_counting_sigints();
  // Its call still counted in flight, the thread cannot miss the process's end: either it sees it
  // here, or the atexit callback, which waits for it, gives the lock up for it to take.
  if (process_ending_for_this_thread()) park(false);
  PyEval_RestoreThread(saved_);
  // The lock is back: the interpreter's handlers run for the signals that came meanwhile, and what
  // one raises ends the call.
  if (check_signals_under_lock()) {
    if (corvane_core::CallStop* call = corvane_core::current_call()) call->request();
  }
}

bool WithoutInterpreterLock::stop_asked() const noexcept {
  return ctrl_c_stops_ && g_sigints.load(std::memory_order_relaxed) != sigints_at_entry_;
}

}  // namespace corvane_python
