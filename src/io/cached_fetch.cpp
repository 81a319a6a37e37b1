#include "io/cached_fetch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/path_nul.hpp"
#include "core/text.hpp"
#include "io/earth2_archive.hpp"
#include "io/fetch.hpp"
#include "io/fetch_cache.hpp"

namespace corvane_io {
namespace fs = std::filesystem;

namespace cache {
namespace {

using corvane_core::JsonValue;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using earth2_archive::Earth2EnsembleSelector;
using JT = JsonValue::Type;

constexpr std::uint32_t kSchemaVersion = 2;

// ---------------------------------------------------------------------------------------------
// Decoding the metadata document from the parsed tree. Every helper returns false when the value
// does not have the field's form; the document then fails in the form being tried.

// The members of a record given as an object (any key order, unknown keys skipped, a field named
// twice refused) or as an array of exactly its fields in declaration order.
bool record_fields(const JsonValue& v, std::span<const std::string_view> names,
                   std::vector<const JsonValue*>& out) {
  out.assign(names.size(), nullptr);
  if (v.type == JT::Array) {
    if (v.items.size() != names.size()) return false;
    for (std::size_t k = 0; k < names.size(); ++k) out[k] = &v.items[k];
    return true;
  }
  if (v.type != JT::Object) return false;
  for (const auto& m : v.members) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (m.key != names[k]) continue;
      if (out[k]) return false;
      out[k] = &m.value;
    }
  }
  return true;
}

bool read_u64(const JsonValue* v, std::uint64_t max, std::uint64_t& out) {
  if (!v || v->type != JT::Unsigned || v->unsigned_value > max) return false;
  out = v->unsigned_value;
  return true;
}

bool read_text(const JsonValue* v, std::string& out) {
  if (!v || v->type != JT::String) return false;
  out = v->text;
  return true;
}

// A unit variant: its name, or an object whose single key is the name with a null value.
bool read_variant_name(const JsonValue* v, std::string& out) {
  if (!v) return false;
  if (v->type == JT::String) {
    out = v->text;
    return true;
  }
  if (v->type == JT::Object && v->members.size() == 1 && v->members[0].value.is_null()) {
    out = v->members[0].key;
    return true;
  }
  return false;
}

bool read_model(const JsonValue* v, ModelId& out) {
  std::string name;
  if (!read_variant_name(v, name)) return false;
  const auto m = corvane_core::model_from_variant_name(name);
  if (!m) return false;
  out = *m;
  return true;
}

bool read_source(const JsonValue* v, SourceId& out) {
  std::string name;
  if (!read_variant_name(v, name)) return false;
  const auto s = corvane_core::source_from_variant_name(name);
  if (!s) return false;
  out = *s;
  return true;
}

bool read_optional_source(const JsonValue* v, std::optional<SourceId>& out) {
  out.reset();
  if (!v || v->is_null()) return true;
  SourceId s{};
  if (!read_source(v, s)) return false;
  out = s;
  return true;
}

bool read_patterns(const JsonValue* v, std::vector<std::string>& out) {
  if (!v || v->type != JT::Array) return false;
  out.clear();
  for (const auto& item : v->items) {
    if (item.type != JT::String) return false;
    out.push_back(item.text);
  }
  return true;
}

bool read_ensemble(const JsonValue* v, std::optional<Earth2EnsembleSelector>& out) {
  out.reset();
  if (!v) return true;
  auto selector = earth2_archive::earth2_ensemble_from_json(*v);
  if (!selector) return false;
  out = *selector;
  return true;
}

bool read_request(const JsonValue* v, ModelRunRequest& out) {
  static constexpr std::string_view kNames[] = {"model", "cycle", "forecast_hour", "product"};
  static constexpr std::string_view kCycle[] = {"date_yyyymmdd", "hour_utc"};
  std::vector<const JsonValue*> f, c;
  if (!v || !record_fields(*v, kNames, f)) return false;
  std::uint64_t hour = 0, fh = 0;
  if (!read_model(f[0], out.model) || !f[1] || !record_fields(*f[1], kCycle, c) ||
      !read_text(c[0], out.cycle.date_yyyymmdd) || !read_u64(c[1], 255, hour) || !read_u64(f[2], 65535, fh) ||
      !read_text(f[3], out.product))
    return false;
  out.cycle.hour_utc = static_cast<std::uint8_t>(hour);
  out.forecast_hour = static_cast<std::uint16_t>(fh);
  return true;
}

// The fields both forms share, completed for legacy records before validation.
struct Metadata {
  ModelRunRequest request;
  std::optional<SourceId> source_override;
  std::vector<std::string> variable_patterns;
  std::optional<Earth2EnsembleSelector> earth2_ensemble;
  SourceId resolved_source = SourceId::Aws;
  std::string resolved_url;
  std::string resolved_family;
  std::uint64_t bytes_len = 0;
  std::string bytes_sha256;
  bool legacy = false;
};

bool read_current(const JsonValue& v, Metadata& out) {
  static constexpr std::string_view kNames[] = {"request",         "source_override", "variable_patterns",
                                                "earth2_ensemble", "resolved_source", "resolved_url",
                                                "resolved_family", "bytes_len",       "bytes_sha256"};
  std::vector<const JsonValue*> f;
  return record_fields(v, kNames, f) && read_request(f[0], out.request) &&
         read_optional_source(f[1], out.source_override) && read_patterns(f[2], out.variable_patterns) &&
         read_ensemble(f[3], out.earth2_ensemble) && read_source(f[4], out.resolved_source) &&
         read_text(f[5], out.resolved_url) && read_text(f[6], out.resolved_family) &&
         read_u64(f[7], UINT64_MAX, out.bytes_len) && read_text(f[8], out.bytes_sha256);
}

bool read_legacy(const JsonValue& v, Metadata& out) {
  static constexpr std::string_view kNames[] = {"request",         "source_override", "variable_patterns",
                                                "resolved_source", "resolved_url",    "bytes_len"};
  std::vector<const JsonValue*> f;
  out.legacy = true;
  return record_fields(v, kNames, f) && read_request(f[0], out.request) &&
         read_optional_source(f[1], out.source_override) && read_patterns(f[2], out.variable_patterns) &&
         read_source(f[3], out.resolved_source) && read_text(f[4], out.resolved_url) &&
         read_u64(f[5], UINT64_MAX, out.bytes_len);
}

// The envelope's version and payload, when the value has the envelope's form.
bool read_envelope(const JsonValue& v, std::uint32_t& version, const JsonValue*& payload) {
  static constexpr std::string_view kNames[] = {"schema_version", "payload"};
  std::vector<const JsonValue*> f;
  std::uint64_t ver = 0;
  if (!record_fields(v, kNames, f) || !read_u64(f[0], UINT32_MAX, ver) || !f[1]) return false;
  version = static_cast<std::uint32_t>(ver);
  payload = f[1];
  return true;
}

// Current form, then the legacy envelope, then the bare legacy record. A document that declares
// the current schema version but fails its form is damaged, not legacy: falling back would skip
// the digest check for it.
std::optional<Metadata> decode_metadata(std::string_view text) {
  auto tree = corvane_core::parse_json(text);
  if (!tree) return std::nullopt;
  std::uint32_t version = 0;
  const JsonValue* payload = nullptr;
  const bool envelope = read_envelope(*tree, version, payload);
  Metadata m;
  if (envelope && version == kSchemaVersion) {
    if (read_current(*payload, m)) return m;
    return std::nullopt;
  }
  if (envelope && read_legacy(*payload, (m = Metadata{}))) return m;
  if (read_legacy(*tree, (m = Metadata{}))) return m;
  return std::nullopt;
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

thread_local const FetchDigestAhead* t_digest_ahead = nullptr;

enum class OnDamage : std::uint8_t {
  QuarantineUnlessLocked,  // readers outside the lock
  Quarantine,              // the lock holder
};

std::optional<CachedFetchResult> load_entry(const fs::path& root, const FetchRequest& request,
                                            OnDamage policy) {
  const auto [bytes_path, meta_path] = fetch_cache_paths(root, request);
  remove_dead_temporaries(bytes_path.parent_path());
  const fs::path paths[] = {bytes_path, meta_path};
  const auto damaged = [&](std::string_view reason) -> std::optional<CachedFetchResult> {
    // While a holder has the lock, a pair that does not fit may be its work in progress.
    if (policy == OnDamage::QuarantineUnlessLocked &&
        exists_following_links(bytes_path.parent_path() / kFetchLockName))
      return std::nullopt;
    quarantine_cache_paths(paths, reason);
    return std::nullopt;
  };
  const bool has_bytes = exists_following_links(bytes_path), has_meta = exists_following_links(meta_path);
  if (!has_bytes && !has_meta) return std::nullopt;
  if (has_bytes != has_meta) return damaged("incomplete_fetch_cache");
  FileStamp stamp;
  auto bytes = read_whole_file(bytes_path, &stamp);
  if (!bytes) return damaged("fetch_bytes_read_error");
  auto meta_bytes = read_whole_file(meta_path);
  if (!meta_bytes) return damaged("fetch_metadata_read_error");
  auto meta = decode_metadata(
      std::string_view(reinterpret_cast<const char*>(meta_bytes->data()), meta_bytes->size()));
  if (!meta) return damaged("fetch_metadata_decode_error");

  const FetchDigestAhead* ahead = t_digest_ahead;
  const std::string digest =
      ahead != nullptr && !ahead->sha256.empty() && ahead->bytes_path == bytes_path && ahead->stamp == stamp
          ? ahead->sha256
          : sha256_hex(*bytes);
  if (meta->legacy) {
    meta->resolved_family = request.request.product;
    meta->bytes_sha256 = digest;
  }
  const bool valid = meta->bytes_len == bytes->size() &&
                     cached_fetch_request_matches(meta->request, request.request, request) &&
                     meta->source_override == request.source_override &&
                     meta->variable_patterns == request.variable_patterns &&
                     meta->earth2_ensemble == request.earth2_ensemble &&
                     meta->resolved_family == request.request.product && !digest.empty() &&
                     meta->bytes_sha256 == digest;
  if (!valid) return damaged("fetch_metadata_mismatch");

  CachedFetchResult out;
  out.result.resolved_url = std::move(meta->resolved_url);
  out.result.resolved_source = meta->resolved_source;
  out.result.bytes = std::move(*bytes);
  out.bytes_path = bytes_path;
  out.metadata_path = meta_path;
  out.cache_hit = true;
  out.bytes_sha256 = digest;
  return out;
}

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// First whitespace-separated token reading "pid=" and an unsigned 32-bit number ('+' allowed).
std::optional<std::uint32_t> lock_holder_pid(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && is_blank(text[k])) ++k;
    std::size_t e = k;
    while (e < text.size() && !is_blank(text[e])) ++e;
    std::string_view token = text.substr(k, e - k);
    k = e;
    if (!token.starts_with("pid=")) continue;
    token.remove_prefix(4);
    if (token.starts_with('+')) token.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), pid);
    if (!token.empty() && ec == std::errc{} && end == token.data() + token.size()) return pid;
  }
  return std::nullopt;
}

// The text of the first whitespace-separated token starting with `key` (the key removed).
std::optional<std::string_view> lock_token(std::string_view text, std::string_view key) {
  std::size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && is_blank(text[k])) ++k;
    std::size_t e = k;
    while (e < text.size() && !is_blank(text[e])) ++e;
    const std::string_view token = text.substr(k, e - k);
    k = e;
    if (token.starts_with(key)) return token.substr(key.size());
  }
  return std::nullopt;
}

// Whether the lock line names a holder known to be gone. A line that says where its holder runs
// (host and PID namespace) is judged by its process id only here, in that host and namespace: a
// holder in another container or on another host sharing the cache has a number that means nothing
// (or another process) here, and is waited for until its lock turns stale. A line that says neither
// comes from a version that wrote no identity, or from a machine that cannot read its namespace
// link; such writers have always judged each other by the process id, and a dead holder's lock must
// not hold every fetch of its hour until it is stale, so its process id is looked up here. A holder
// of this process (another thread) is never gone.
bool holder_is_gone(std::string_view line, std::uint32_t own_pid) {
  const auto pid = lock_holder_pid(line);
  if (!pid || *pid == own_pid) return false;
  const auto host = lock_token(line, "host="), pid_namespace = lock_token(line, "pidns=");
  if (host || pid_namespace) {
    const auto& identity = process_namespace_identity();
    if (!identity || host != std::string_view(identity->host) ||
        pid_namespace != std::string_view(identity->pid_namespace))
      return false;
  }
  // No process has id 0, and none runs past INT_MAX; as signal targets they would name process
  // groups.
  if (*pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

bool cached_fetch_request_matches(const ModelRunRequest& stored, const ModelRunRequest& requested,
                                  const FetchRequest& request) {
  if (!is_sref_all_hours_request(request) && stored.forecast_hour != requested.forecast_hour) return false;
  return stored.model == requested.model && stored.cycle.hour_utc == requested.cycle.hour_utc &&
         stored.cycle.date_yyyymmdd == requested.cycle.date_yyyymmdd && stored.product == requested.product;
}

namespace {

std::expected<std::string, IoError> encode_metadata_with_digest(const FetchRequest& request,
                                                                const FetchResult& result,
                                                                const std::string& digest) {
  try {
    nlohmann::ordered_json payload;
    nlohmann::ordered_json req;
    req["model"] = std::string(corvane_core::variant_name(request.request.model));
    req["cycle"] = nlohmann::ordered_json{{"date_yyyymmdd", request.request.cycle.date_yyyymmdd},
                                          {"hour_utc", request.request.cycle.hour_utc}};
    req["forecast_hour"] = request.request.forecast_hour;
    req["product"] = request.request.product;
    payload["request"] = std::move(req);
    payload["source_override"] =
        request.source_override
            ? nlohmann::ordered_json(std::string(corvane_core::variant_name(*request.source_override)))
            : nlohmann::ordered_json(nullptr);
    payload["variable_patterns"] = nlohmann::ordered_json::array();
    for (const auto& p : request.variable_patterns) payload["variable_patterns"].push_back(p);
    if (request.earth2_ensemble)
      payload["earth2_ensemble"] = earth2_archive::earth2_ensemble_to_json(request.earth2_ensemble);
    payload["resolved_source"] = std::string(corvane_core::variant_name(result.resolved_source));
    payload["resolved_url"] = result.resolved_url;
    payload["resolved_family"] = request.request.product;
    payload["bytes_len"] = static_cast<std::uint64_t>(result.bytes.size());
    payload["bytes_sha256"] = digest;
    nlohmann::ordered_json doc;
    doc["schema_version"] = kSchemaVersion;
    doc["payload"] = std::move(payload);
    return corvane_core::to_pretty_json(doc);
  } catch (const std::exception& e) {
    return std::unexpected(IoError::cache(fmt::format("cannot encode fetch metadata: {}", e.what())));
  }
}

}  // namespace

std::optional<std::string> read_lock_line(const fs::path& path) {
  // The file is read again on every poll and may have been damaged to any size (a sparse file of
  // gigabytes costs no disk): only its first bytes are read.
  const auto head = read_file_head(path, kLockReadLimit);
  if (!head) return std::nullopt;
  std::string text(head->begin(), head->end());
  const std::size_t done = text.size();
  if (const std::size_t end = text.find('\n'); end != std::string::npos) {
    text.resize(end);
  } else if (done == kLockReadLimit) {
    // The last token may run on past what was read; a process id cut short would name another.
    std::size_t keep = done;
    while (keep > 0 && !is_blank(text[keep - 1])) --keep;
    text.resize(keep);
  }
  return text;
}

std::expected<std::string, IoError> encode_fetch_metadata(const FetchRequest& request,
                                                          const FetchResult& result) {
  return encode_metadata_with_digest(request, result, sha256_hex(result.bytes));
}

std::expected<CachedFetchResult, IoError> store_cached_fetch(const fs::path& root,
                                                             const FetchRequest& request,
                                                             FetchResult result) {
  const auto [bytes_path, meta_path] = fetch_cache_paths(root, request);
  if (const std::error_code ec = corvane_core::create_folders(bytes_path.parent_path()))
    return std::unexpected(cache_folder_error(ec, bytes_path.parent_path()));
  if (auto w = atomic_write_bytes(bytes_path, result.bytes); !w) return std::unexpected(w.error());
  std::string digest = sha256_hex(result.bytes);
  auto text = encode_metadata_with_digest(request, result, digest);
  if (!text) return std::unexpected(text.error());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text->data());
  if (auto w = atomic_write_bytes(meta_path, std::span(p, text->size())); !w)
    return std::unexpected(w.error());
  return CachedFetchResult{std::move(result), bytes_path, meta_path, false, std::move(digest)};
}

ScopedFetchDigestAhead::ScopedFetchDigestAhead(const FetchDigestAhead* ahead)
    : previous_(std::exchange(t_digest_ahead, ahead)) {}

ScopedFetchDigestAhead::~ScopedFetchDigestAhead() {
  t_digest_ahead = previous_;
}

std::optional<CachedFetchResult> load_cached_fetch(const fs::path& root, const FetchRequest& request) {
  return load_entry(root, request, OnDamage::QuarantineUnlessLocked);
}

// ---------------------------------------------------------------------------------------------
// The entry lock

struct FetchCacheLock::Heartbeat {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread thread;
};

FetchCacheLock::FetchCacheLock(fs::path path, int fd, std::chrono::seconds refresh)
    : path_(std::move(path)), fd_(fd), heartbeat_(std::make_unique<Heartbeat>()) {
  // Touch the lock file while it is held, so that waiters never judge a long download abandoned.
  Heartbeat* hb = heartbeat_.get();
  hb->thread = std::jthread([hb, fd, refresh](std::stop_token stop) {
    std::unique_lock lock(hb->mutex);
    while (!stop.stop_requested()) {
      if (hb->wake.wait_for(lock, stop, refresh, [] { return false; })) break;
      if (stop.stop_requested()) break;
      ::futimens(fd, nullptr);
    }
  });
}

FetchCacheLock::FetchCacheLock(FetchCacheLock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      heartbeat_(std::move(other.heartbeat_)) {}

FetchCacheLock::~FetchCacheLock() {
  if (heartbeat_) {
    heartbeat_->thread.request_stop();
    if (heartbeat_->thread.joinable()) heartbeat_->thread.join();
  }
  if (fd_ < 0) return;
  struct stat own {};
  const bool known = ::fstat(fd_, &own) == 0;
  ::close(fd_);
  // Remove the file only if it is still ours: after a takeover it belongs to the new holder.
  struct stat now {};
  if (known && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == own.st_dev && now.st_ino == own.st_ino)
    ::unlink(path_.c_str());
}

std::expected<FetchCacheLock, IoError> FetchCacheLock::acquire(const fs::path& lock_path,
                                                               const FetchRequest& request,
                                                               const FetchLockTiming& timing,
                                                               const fetchcore::NoticeSink* notices) {
  const auto start = std::chrono::steady_clock::now();
  bool told = false;  // the wait's one line
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const auto& r = request.request;
  // The holder's namespace identity follows the request, so that a waiter can tell whether the
  // process id means the same process for it (see holder_is_gone).
  const auto& identity = process_namespace_identity();
  const std::string line =
      fmt::format("pid={} model={} date={} cycle={:02} forecast_hour={}{}\n", own_pid,
                  corvane_core::slug(r.model), r.cycle.date_yyyymmdd, r.cycle.hour_utc, r.forecast_hour,
                  identity ? fmt::format(" host={} pidns={}", identity->host, identity->pid_namespace) : "");
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const std::error_code ec(n < 0 ? errno : EIO, std::generic_category());
          ::close(fd);
          // A lock file without a holder line would hold every waiter until it turned stale.
          ::unlink(lock_path.c_str());
          return std::unexpected(cache_error(ec, "write fetch cache lock", lock_path));
        }
        done += static_cast<std::size_t>(n);
      }
      return FetchCacheLock(lock_path, fd, timing.refresh);
    }
    if (errno != EEXIST)
      return std::unexpected(
          cache_error(std::error_code(errno, std::generic_category()), "create fetch cache lock", lock_path));

    // Whatever sits at the lock path is looked at without following a link and read only when it
    // is a regular file (never a FIFO, which would block, or a device, which never ends); anything
    // else is an unreadable lock: waited on until stale, then removed. A lock known abandoned that
    // cannot be removed (a folder that is not empty, a folder we may not write) would hold every
    // fetch of its entry until the time limit, on every call: the fetch fails at once, saying why.
    const auto holder = read_lock_line(lock_path);
    if (holder && holder_is_gone(*holder, own_pid)) {
      std::error_code ec;
      fs::remove(lock_path, ec);
      if (!ec) continue;
      return std::unexpected(
          IoError::cache(fmt::format("cannot remove the fetch cache lock {} of a holder that is gone: {}",
                                     lock_path.string(), ec.message())));
    }
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0) {
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      const auto now = std::chrono::system_clock::now();
      // A time far ahead of the clock would never age: it is as stale as a time long past.
      const bool stale =
          mtime > now + kLockFutureTolerance ||
          (mtime < now && std::chrono::duration_cast<std::chrono::seconds>(now - mtime) > timing.stale);
      if (stale) {
        std::error_code ec;
        fs::remove(lock_path, ec);
        if (!ec) continue;
        return std::unexpected(IoError::cache(fmt::format("cannot remove the stale fetch cache lock {}: {}",
                                                          lock_path.string(), ec.message())));
      }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > timing.give_up)
      return std::unexpected(
          IoError::cache(fmt::format("timed out waiting for fetch cache lock {}", lock_path.string())));
    if (!told && waited >= timing.notice_after) {
      told = true;
      const std::string line = fmt::format(
          "  Waiting for fetch cache lock {} held by {}\n", lock_path.string(),
          holder ? corvane_core::debug_quote(*holder) : std::string("a lock file that cannot be read"));
      fetchcore::notify(notices, line);
    }
    // Nothing is held while waiting: a stop leaves the other holder's lock as it is.
    if (!corvane_core::sleep_unless_interrupted(timing.poll))
      return std::unexpected(IoError::cache(
          fmt::format("interrupted while waiting for fetch cache lock {}", lock_path.string())));
  }
}

}  // namespace cache

std::expected<CachedFetchResult, IoError> fetch_bytes_with_cache(const FetchContext& context,
                                                                 const FetchRequest& request,
                                                                 const fs::path& cache_root, bool use_cache) {
  // A NUL would cut the path short at the system call: the folder is refused, not cut.
  if (corvane_core::contains_nul(cache_root.native()))
    return std::unexpected(IoError::cache(std::string(corvane_core::kNulInFileName)));
  const auto [bytes_path, meta_path] = cache::fetch_cache_paths(cache_root, request);
  if (request.source_override && earth2_archive::is_archive_source(*request.source_override)) {
    auto archive = earth2_archive::archive_path_for_fetch(request);
    if (!archive) return std::unexpected(archive.error());
    auto fetched = earth2_archive::fetch_archive_bytes(request);
    if (!fetched) return std::unexpected(fetched.error());
    return CachedFetchResult{std::move(*fetched), *archive, meta_path, false, {}};
  }
  if (!use_cache) {
    auto fetched = fetch_bytes(context, request);
    if (!fetched) return std::unexpected(fetched.error());
    return CachedFetchResult{std::move(*fetched), bytes_path, meta_path, false, {}};
  }
  if (auto hit = cache::load_cached_fetch(cache_root, request)) return std::move(*hit);

  const fs::path lock_path = bytes_path.parent_path() / cache::kFetchLockName;
  if (const std::error_code ec = corvane_core::create_folders(lock_path.parent_path()))
    return std::unexpected(cache::cache_folder_error(ec, lock_path.parent_path()));
  auto lock = cache::FetchCacheLock::acquire(lock_path, request, {}, &context.client.notices());
  if (!lock) return std::unexpected(lock.error());
  if (auto hit = cache::load_entry(cache_root, request, cache::OnDamage::Quarantine)) return std::move(*hit);
  auto fetched = fetch_bytes(context, request);
  if (!fetched) return std::unexpected(fetched.error());
  return cache::store_cached_fetch(cache_root, request, std::move(*fetched));
}

}  // namespace corvane_io
