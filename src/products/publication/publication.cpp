/*
 * Digests bytes and files with SHA-256, writes files atomically, and builds and publishes the JSON
 * manifest of a run. Byte and JSON writes meet in atomic_write_pieces_at, which returns I/O errors
 * without a path; the manifest functions add it through naming_target. A run is published by
 * settling its state from its artifacts, turning it into one JSON document and writing that
 * document to two paths. Text that is not valid UTF-8 is refused before a JSON file is written.
 * The one piece of shared changing state is the atomic counter for temporary names.
 */
#include "products/publication/publication.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "core/path_text.hpp"
#include "core/text.hpp"

namespace corvane_products {

namespace fs = std::filesystem;

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Same-millisecond writers of one target in this process get distinct temporaries.
std::atomic<std::uint64_t> temp_counter{0};

// Returns nothing for a path whose bytes are not valid UTF-8, so that the caller reports an error
// instead of storing an altered path.
std::optional<std::string> utf8_path(const fs::path& path) {
  const std::string& native = path.native();
  if (!corvane_core::is_valid_utf8(native)) {
    return std::nullopt;
  }
  return native;
}

// Reads exactly 32 bytes and gives 64 lower-case digits, high half first: a byte 0xAF becomes
// "af".
std::string hex_digest(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

// Our JSON writer would replace invalid bytes; a record must not be published altered, so such a
// value is refused before anything touches the disk.
bool all_text_utf8(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    return corvane_core::is_valid_utf8(value.get_ref<const std::string&>());
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are checked as well as values, because both end up as text in the document.
      if (!corvane_core::is_valid_utf8(it.key()) || !all_text_utf8(it.value())) {
        return false;
      }
    }
    return true;
  }
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), [](const auto& item) { return all_text_utf8(item); });
  }
  // Numbers, booleans and null carry no text that could be invalid.
  return true;
}

}  // namespace

std::string PublicationError::message() const {
  return visit(corvane_core::Overloaded{
      [](const publication_error::Io& e) {
        // The writers here return Io without a path, in which case only the system's text is
        // available; once naming_target has added the path, the message names the file too.
        return e.path.empty() ? e.code.message() : corvane_core::cannot_write_file_text(e.path, e.code);
      },
      [](const publication_error::Serialise& e) { return e.text; },
      [](const publication_error::InvalidInput& e) { return e.text; },
  });
}

std::string PublicationError::debug() const {
  return visit(corvane_core::Overloaded{
      [](const publication_error::Io& e) {
        return fmt::format("Io {{ code: {}, message: {}, path: {} }}", e.code.value(),
                           corvane_core::debug_quote(e.code.message()),
                           corvane_core::debug_quote(e.path.string()));
      },
      [](const publication_error::Serialise& e) {
        return fmt::format("Serialise {{ text: {} }}", corvane_core::debug_quote(e.text));
      },
      [](const publication_error::InvalidInput& e) {
        return fmt::format("InvalidInput {{ text: {} }}", corvane_core::debug_quote(e.text));
      },
  });
}

// Only Io is rebuilt, with the same code and the target as its path. The other kinds pass through
// unchanged, since they concern the content or the name and not a file operation.
PublicationError naming_target(PublicationError error, const fs::path& target) {
  if (const auto* io = error.get_if<publication_error::Io>()) return publication_error::Io{io->code, target};
  return error;
}

// The deleter frees the OpenSSL context along with the stream. The pointer may be null after a
// failed allocation, which the constructor checks before first use.
struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");  // only on memory exhaustion
  }
}

Sha256Stream::~Sha256Stream() = default;

// May be called any number of times before hex(); only the order of the bytes matters, not how
// they are split between calls.
void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size());
}

// Finishes the digest, so call it once, after the last update: OpenSSL allows no further update or
// final on a context without a new init.
std::string Sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_digest(digest);
}

// Gives the digest of the pieces joined in order, so a payload held in several buffers hashes the
// same as one contiguous copy. Empty pieces add nothing, and no pieces at all give the digest of
// empty input.
std::string sha256_hex_of_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  Sha256Stream stream;
  // Page by page, with the next page's cache lines requested ahead: the hardware prefetcher stops
  // at page boundaries, and on large images (cache payloads, model files) the stalls there cost
  // more than a tenth of the hashing time.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kLine = 64;
  for (const auto bytes : pieces) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    for (std::size_t offset = 0; offset < size; offset += kPage) {
      // Stops the prefetch at the end of this piece. For 10000 bytes, the step at offset 0
      // requests 4096 to 8191, the step at 4096 requests 8192 to 9999, and the step at 8192
      // requests nothing and hashes the last 1808 bytes.
      const std::size_t ahead_end = std::min(offset + 2 * kPage, size);
      for (std::size_t p = offset + kPage; p < ahead_end; p += kLine) {
        __builtin_prefetch(data + p);
      }
      stream.update(bytes.subspan(offset, std::min(kPage, size - offset)));
    }
  }
  return stream.hex();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return sha256_hex_of_pieces(one);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(as_bytes(bytes));
}

// Wall-clock time, which may jump when the system clock is set, so differences between two calls
// are not reliable durations.
std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// For target "out/a.png", process 7 and time 1000 the name is ".a.png.tmp-7-1000", and with
// counter 3 it is ".a.png.tmp-7-1000-3". This is a bare file name without a directory.
std::string atomic_temp_name(const fs::path& target, std::uint32_t pid, std::uint64_t unix_ms,
                             std::optional<std::uint64_t> counter) {
  const std::string name = target.filename().native();
  // A path such as "out/" has an empty file name; it, the dot names and names that are not UTF-8
  // use "artifact" instead.
  const bool plain = !name.empty() && name != "." && name != ".." && corvane_core::is_valid_utf8(name);
  std::string temp = fmt::format(".{}.tmp-{}-{}", plain ? name : "artifact", pid, unix_ms);
  if (counter) {
    temp += fmt::format("-{}", *counter);
  }
  return temp;
}

namespace {

PublicationResult<void> atomic_write_pieces_at(const fs::path& target,
                                               std::span<const std::span<const std::uint8_t>> pieces,
                                               std::uint64_t unix_ms,
                                               const std::function<void()>& written = {},
                                               const std::function<void(const struct stat&)>& placed = {}) {
  // System calls take the path as a C string and would stop at an embedded NUL, naming a different
  // file, so such a target is refused before any write.
  if (corvane_core::contains_nul(target.native())) {
    return std::unexpected(publication_error::InvalidInput{std::string(corvane_core::kNulInFileName)});
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  corvane_core::AtomicWriteOptions options;
  options.fsync = true;
  options.create_parents = true;
  options.mode = 0666;
  options.written = written;
  options.placed = placed;
  // The first attempt uses the plain name; each later one takes a fresh counter value, so a retry
  // does not meet the same name again. The lambda refers to locals and must not outlive this call.
  options.temp_name = [&](unsigned attempt) {
    return atomic_temp_name(
        target, pid, unix_ms,
        attempt == 0 ? std::nullopt : std::optional<std::uint64_t>(temp_counter.fetch_add(1)));
  };
  if (std::error_code error = corvane_core::write_file_atomic(target, pieces, options)) {
    return std::unexpected(publication_error::Io{error});
  }
  return {};
}

}  // namespace

// The given time only enters the temporary's name; neither the content nor the target path depends
// on it.
PublicationResult<void> atomic_write_bytes_at(const fs::path& target, std::span<const std::uint8_t> bytes,
                                              std::uint64_t unix_ms) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return atomic_write_pieces_at(target, one, unix_ms);
}

// Writes the pieces one after another as a single file, so the caller need not join them first.
// The two callbacks are handed on unchanged to the atomic writer.
PublicationResult<void> atomic_write_pieces(const fs::path& target,
                                            std::span<const std::span<const std::uint8_t>> pieces,
                                            const std::function<void()>& written,
                                            const std::function<void(const struct stat&)>& placed) {
  return atomic_write_pieces_at(target, pieces, unix_ms_now(), written, placed);
}

PublicationResult<void> atomic_write_bytes(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return atomic_write_bytes_at(target, bytes, unix_ms_now());
}

PublicationResult<void> atomic_write_bytes(const fs::path& target, std::string_view bytes) {
  return atomic_write_bytes(target, as_bytes(bytes));
}

// Checks and serialises the whole value before any file is opened, so a failure in either step
// leaves an existing target as it was.
PublicationResult<void> atomic_write_json(const fs::path& target, const nlohmann::ordered_json& value) {
  if (!all_text_utf8(value)) {
    return std::unexpected(publication_error::Serialise{"string contains invalid UTF-8 characters"});
  }
  std::string text;
  try {
    text = corvane_core::to_pretty_json(value);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(publication_error::Serialise{error.what()});
  }
  return atomic_write_bytes(target, text);
}

// The numbers are padded to at least two and three digits: cycle 6 and hour 3 give "06z:f003". The
// source is not part of the key, so the same request resolved from two sources has the same key.
std::string fetch_key(const corvane_core::ModelRunRequest& request, std::string_view planned_family) {
  return fmt::format("{}:{}:{:02}z:f{:03}:{}->{}", corvane_core::slug(request.model),
                     request.cycle.date_yyyymmdd, request.cycle.hour_utc, request.forecast_hour,
                     planned_family, request.product);
}

// Describes the fetched bytes by the cheapest facts at hand: a size and digest already known for
// the whole file, else the bytes in memory, else the size of the file on disk. With none of these
// it records zero length and the digest of empty input.
PublishedFetchIdentity fetch_identity_from_cached_result_with_aliases(std::string planned_family,
                                                                      std::vector<std::string> aliases,
                                                                      const corvane_io::FetchRequest& request,
                                                                      const FetchedFileFacts& result) {
  // The planned family is not its own alias. With "sfc" planned, the aliases "prs", "sfc", "nat",
  // "prs" become "nat", "prs". Sorting must come before unique, which removes only neighbouring
  // repeats, and makes the record independent of the caller's order.
  std::erase(aliases, planned_family);
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());

  PublishedFetchIdentity identity;
  if (result.whole_file) {
    identity.bytes_len = result.whole_file->first;
    identity.bytes_sha256 = result.whole_file->second;
  } else if (!result.bytes.empty()) {
    identity.bytes_sha256 = sha256_hex(result.bytes);
    identity.bytes_len = result.bytes.size();
  } else {
    std::error_code error;
    if (result.bytes_path && fs::is_regular_file(*result.bytes_path, error)) {
      // Large files the cache served from disk are described by size only, never read again.
      identity.bytes_sha256 = std::string(kPathBackedNotHashed);
      // The file can vanish after the check above; the error overload then reports a code instead
      // of throwing, and the size is recorded as 0.
      const auto size = fs::file_size(*result.bytes_path, error);
      identity.bytes_len = error ? 0 : static_cast<std::uint64_t>(size);
    } else {
      identity.bytes_sha256 = sha256_hex(std::string_view());
      identity.bytes_len = 0;
    }
  }
  // Must come before the next line, which moves planned_family away.
  identity.fetch_key = fetch_key(request.request, planned_family);
  identity.planned_family = std::move(planned_family);
  identity.planned_family_aliases = std::move(aliases);
  identity.request = request.request;
  identity.source_override = request.source_override;
  identity.resolved_source = result.resolved_source;
  identity.resolved_url = result.resolved_url;
  identity.resolved_family = request.request.product;
  return identity;
}

// Insertion order is the order in the written document. An empty alias list is left out, while a
// missing source override is written as null.
nlohmann::ordered_json to_json(const PublishedFetchIdentity& identity) {
  nlohmann::ordered_json out;
  out["fetch_key"] = identity.fetch_key;
  out["planned_family"] = identity.planned_family;
  if (!identity.planned_family_aliases.empty()) {
    out["planned_family_aliases"] = identity.planned_family_aliases;
  }
  out["request"] = identity.request;
  out["source_override"] = identity.source_override ? nlohmann::ordered_json(*identity.source_override)
                                                    : nlohmann::ordered_json(nullptr);
  out["resolved_source"] = identity.resolved_source;
  out["resolved_url"] = identity.resolved_url;
  out["resolved_family"] = identity.resolved_family;
  out["bytes_len"] = identity.bytes_len;
  out["bytes_sha256"] = identity.bytes_sha256;
  return out;
}

// Reads the file in blocks of 64 KiB and counts the bytes as it hashes them, so size and digest
// describe the same data even if the file grows meanwhile. Errors carry no path; a caller that
// wants it in the message can add it with naming_target.
PublicationResult<ContentIdentity> artifact_identity_from_path(const fs::path& path) {
  if (corvane_core::contains_nul(path.native())) {
    return std::unexpected(publication_error::InvalidInput{std::string(corvane_core::kNulInFileName)});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(publication_error::Io{{errno, std::system_category()}});
  }
  // The stream's constructor can throw, and the descriptor has no owner that would close it, so
  // construction happens inside a try that closes it first.
  std::optional<Sha256Stream> stream;
  try {
    stream.emplace();
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Streamed: an output image of any size is digested in fixed memory.
  std::vector<unsigned char> buffer(64 << 10);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(publication_error::Io{{error, std::system_category()}});
    }
    if (got == 0) {
      break;
    }
    stream->update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return ContentIdentity{total, stream->hex()};
}

// The in-memory counterpart of artifact_identity_from_path: the same bytes give an equal size and
// digest.
ContentIdentity artifact_identity_of(std::span<const std::uint8_t> bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return ContentIdentity{bytes.size(), stream.hex()};
}

// The state names become part of the published manifest, so changing one changes what its readers
// see. Failed leaves the switch and shares the final return with values outside the enum.
std::string_view to_text(RunState state) {
  switch (state) {
    case RunState::Planned:
      return "planned";
    case RunState::Running:
      return "running";
    case RunState::Complete:
      return "complete";
    case RunState::Partial:
      return "partial";
    case RunState::Failed:
      break;
  }
  return "failed";
}

// CacheHit leaves the switch and takes the final return, as would a value outside the enum.
std::string_view to_text(ArtifactState state) {
  switch (state) {
    case ArtifactState::Planned:
      return "planned";
    case ArtifactState::Running:
      return "running";
    case ArtifactState::Complete:
      return "complete";
    case ArtifactState::Failed:
      return "failed";
    case ArtifactState::Blocked:
      return "blocked";
    case ArtifactState::CacheHit:
      break;
  }
  return "cache_hit";
}

// Absent values follow two rules. Optional facts about the run, such as model or source, are left
// out, while finished_unix_ms and detail are written as null. Paths that are not UTF-8 fail here;
// other strings are checked later by atomic_write_json.
PublicationResult<nlohmann::ordered_json> to_json(const RunPublicationManifest& manifest) {
  auto path_text = [](const fs::path& path) -> PublicationResult<std::string> {
    auto text = utf8_path(path);
    if (!text) {
      return std::unexpected(publication_error::Serialise{std::string(kInvalidUtf8Path)});
    }
    return std::move(*text);
  };
  auto null_or = [](const auto& optional) {
    return optional ? nlohmann::ordered_json(*optional) : nlohmann::ordered_json(nullptr);
  };

  nlohmann::ordered_json out;
  out["schema_version"] = manifest.schema_version;
  out["run_kind"] = manifest.run_kind;
  out["run_label"] = manifest.run_label;
  auto root = path_text(manifest.output_root);
  if (!root) {
    return std::unexpected(root.error());
  }
  out["output_root"] = *root;
  out["attempt_id"] = manifest.attempt_id;
  out["attempt_started_unix_ms"] = manifest.attempt_started_unix_ms;
  if (manifest.build_provenance) {
    nlohmann::ordered_json provenance;
    if (!to_json(*manifest.build_provenance, provenance)) {
      return std::unexpected(publication_error::Serialise{std::string(kInvalidUtf8Path)});
    }
    out["build_provenance"] = std::move(provenance);
  }
  if (manifest.model) out["model"] = *manifest.model;
  if (manifest.date_yyyymmdd) out["date_yyyymmdd"] = *manifest.date_yyyymmdd;
  if (manifest.cycle_utc) out["cycle_utc"] = *manifest.cycle_utc;
  if (manifest.forecast_hour) out["forecast_hour"] = *manifest.forecast_hour;
  if (manifest.source) out["source"] = *manifest.source;
  if (manifest.domain_slug) out["domain_slug"] = *manifest.domain_slug;
  if (manifest.request_digest) out["request_digest"] = *manifest.request_digest;
  out["state"] = to_text(manifest.state);
  out["started_unix_ms"] = manifest.started_unix_ms;
  out["finished_unix_ms"] = null_or(manifest.finished_unix_ms);
  out["detail"] = null_or(manifest.detail);
  // Left out when there are no fetches, unlike artifacts below, which is written even as an empty
  // array.
  if (!manifest.input_fetches.empty()) {
    auto fetches = nlohmann::ordered_json::array();
    for (const PublishedFetchIdentity& identity : manifest.input_fetches) {
      fetches.push_back(to_json(identity));
    }
    out["input_fetches"] = std::move(fetches);
  }
  auto artifacts = nlohmann::ordered_json::array();
  for (const PublishedArtifactRecord& artifact : manifest.artifacts) {
    nlohmann::ordered_json record;
    record["artifact_key"] = artifact.artifact_key;
    auto relative = path_text(artifact.relative_path);
    if (!relative) {
      return std::unexpected(relative.error());
    }
    record["relative_path"] = *relative;
    record["state"] = to_text(artifact.state);
    record["detail"] = null_or(artifact.detail);
    if (artifact.content_identity) {
      record["content_identity"] = {{"bytes_len", artifact.content_identity->bytes_len},
                                    {"sha256", artifact.content_identity->sha256}};
    }
    if (!artifact.input_fetch_keys.empty()) {
      record["input_fetch_keys"] = artifact.input_fetch_keys;
    }
    artifacts.push_back(std::move(record));
  }
  out["artifacts"] = std::move(artifacts);
  return out;
}

// Settles the run by the worst artifact state: failed, then blocked, then unfinished, then
// complete. One failed and two blocked artifacts make the run failed, with only the failed key in
// the detail. One blocked and one running make it partial and finished. Cache hits count as done,
// and a run without artifacts is complete.
void finalize_from_artifact_states(RunPublicationManifest& manifest, std::uint64_t now_unix_ms) {
  const auto& artifacts = manifest.artifacts;
  auto count = [&](ArtifactState state) {
    return std::count_if(artifacts.begin(), artifacts.end(), [&](const auto& a) { return a.state == state; });
  };
  if (count(ArtifactState::Failed) > 0) {
    std::string keys;
    for (const PublishedArtifactRecord& artifact : artifacts) {
      if (artifact.state == ArtifactState::Failed) {
        // The separator goes before every key but the first, so failed artifacts a and b read "a,
        // b".
        keys += keys.empty() ? artifact.artifact_key : ", " + artifact.artifact_key;
      }
    }
    manifest.state = RunState::Failed;
    manifest.finished_unix_ms = now_unix_ms;
    manifest.detail = fmt::format("failed artifact(s): {}", keys);
  } else if (const auto blocked = count(ArtifactState::Blocked); blocked > 0) {
    manifest.state = RunState::Partial;
    manifest.finished_unix_ms = now_unix_ms;
    manifest.detail = fmt::format("{} artifact(s) blocked", blocked);
  } else if (count(ArtifactState::Planned) > 0 || count(ArtifactState::Running) > 0) {
    // Some artifact never reached a final state: the run is left as it was.
  } else {
    manifest.state = RunState::Complete;
    manifest.finished_unix_ms = now_unix_ms;
    // Removes any detail left from before, since a complete run has nothing to explain.
    manifest.detail.reset();
  }
}

void finalize_from_artifact_states(RunPublicationManifest& manifest) {
  finalize_from_artifact_states(manifest, unix_ms_now());
}

// Replaces the whole key list of the first artifact with this key instead of adding to it. Returns
// false, with the manifest unchanged, when no artifact has the key. The keys are not compared with
// the manifest's input_fetches.
bool update_artifact_input_fetch_keys(RunPublicationManifest& manifest, std::string_view artifact_key,
                                      std::vector<std::string> fetch_keys) {
  for (PublishedArtifactRecord& artifact : manifest.artifacts) {
    if (artifact.artifact_key == artifact_key) {
      artifact.input_fetch_keys = std::move(fetch_keys);
      return true;
    }
  }
  return false;
}

// Stem "run" and attempt "a1" give "run_run_manifest.a1.json", so attempts with different ids keep
// separate files beside the common manifest.
fs::path attempt_manifest_path(const fs::path& output_dir, std::string_view stem, std::string_view attempt_id) {
  return output_dir / fmt::format("{}_run_manifest.{}.json", stem, attempt_id);
}

// Converts the manifest once, so both files receive the same document. The two writes are
// separate: if the attempt copy fails, the file at publication_path has already been replaced and
// stays, although the call returns an error.
PublicationResult<ManifestPaths> publish_run_manifest_with_attempt(const fs::path& publication_path,
                                                                   const fs::path& output_dir,
                                                                   std::string_view stem,
                                                                   const RunPublicationManifest& manifest) {
  const fs::path attempt_path = attempt_manifest_path(output_dir, stem, manifest.attempt_id);
  auto document = to_json(manifest);
  if (!document) {
    return std::unexpected(document.error());
  }
  if (auto written = atomic_write_json(publication_path, *document); !written) {
    return std::unexpected(naming_target(std::move(written.error()), publication_path));
  }
  if (auto written = atomic_write_json(attempt_path, *document); !written) {
    return std::unexpected(naming_target(std::move(written.error()), attempt_path));
  }
  return ManifestPaths{publication_path, attempt_path};
}

// Changes the caller's manifest in place, and those changes remain even when publishing fails. A
// manifest with planned or running artifacts, and none failed or blocked, is still published, with
// the state it had before.
PublicationResult<ManifestPaths> finalize_and_publish_run_manifest(RunPublicationManifest& manifest,
                                                                   const fs::path& output_dir,
                                                                   std::string_view stem) {
  // Provenance the caller has already set is kept; it is captured only when absent.
  if (!manifest.build_provenance) {
    manifest.build_provenance = capture_build_provenance(build_workspace_root());
  }
  // Must run before publishing, because the document is built from the manifest as it stands at
  // that moment.
  finalize_from_artifact_states(manifest);
  return publish_run_manifest_with_attempt(output_dir / fmt::format("{}_run_manifest.json", stem), output_dir,
                                           stem, manifest);
}

}  // namespace corvane_products
