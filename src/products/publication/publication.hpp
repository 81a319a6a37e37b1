#pragma once
// Publication records every product writer shares: content digests, atomic file replacement,
// the identities of fetched model files and written outputs, and the run manifest of one
// domain run.
//
// Files are replaced, never edited in place: a reader of a published path finds the old content
// or the complete new content, never a part. The temporary lies beside the target and is renamed
// over it (the old file is not removed first, so the target is never missing).

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_variant.hpp"
#include "core/ids.hpp"
#include "io/fetch_types.hpp"
#include "products/publication/publication_provenance.hpp"

namespace corvane_products {

// ---------------------------------------------------------------------------------------------
// Errors of publication: the operating system's text, the serialiser's text, or a refused path.

namespace publication_error {
// `path`, when set, is the file the write was for; the message then names it.
struct Io {
  std::error_code code;
  std::filesystem::path path = {};
};
struct Serialise {
  std::string text;
};
struct InvalidInput {
  std::string text;
};
}  // namespace publication_error

class PublicationError
    : public corvane_core::ErrorVariant<PublicationError, publication_error::Io, publication_error::Serialise,
                                        publication_error::InvalidInput> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { Io, Serialise, InvalidInput };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

template <class T>
using PublicationResult = std::expected<T, PublicationError>;

// The error of a write to `target`, naming it as every file error of the system does: "cannot write
// {target}: No space left on device (os error 28)". Errors that are not the system's pass unchanged.
PublicationError naming_target(PublicationError error, const std::filesystem::path& target);

// ---------------------------------------------------------------------------------------------
// Digests and atomic writes

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// The digest of the pieces' bytes one after another.
std::string sha256_hex_of_pieces(std::span<const std::span<const std::uint8_t>> pieces);

// SHA-256 of bytes handed over in order, as 64 lower-case hex digits at the end: the digest of a file
// read in blocks, or of a payload hashed block by block while it is decoded (each block right after it
// is copied, while it is still in the processor's cache). Construction throws std::runtime_error only
// when libcrypto cannot make a context (memory exhaustion).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// ".{name}.tmp-{pid}-{unix ms}", the name being the target's last component when it is valid
// UTF-8, else "artifact". Attempts after the first append "-{n}" with a per-process counter, so
// two writers of one target in one millisecond do not collide.
std::string atomic_temp_name(const std::filesystem::path& target, std::uint32_t pid, std::uint64_t unix_ms,
                             std::optional<std::uint64_t> counter);

// Creates the missing parent folders, writes the bytes to a new hidden temporary beside the target
// (exclusive creation), flushes it, renames it over the target and flushes the folder. On every
// failure the temporary is removed and the target is unchanged. A path holding a NUL byte is
// refused before anything is touched.
PublicationResult<void> atomic_write_bytes(const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes);
PublicationResult<void> atomic_write_bytes(const std::filesystem::path& target, std::string_view bytes);
// The same with the clock reading given (milliseconds since the epoch).
PublicationResult<void> atomic_write_bytes_at(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes, std::uint64_t unix_ms);
// The same for a file given as consecutive pieces, written from where they lie; `written`, when set,
// is called once they are all in the temporary, before the flush, and `placed` with the new file's
// status after the rename when nothing has changed it since (corvane_core::AtomicWriteOptions).
PublicationResult<void> atomic_write_pieces(const std::filesystem::path& target,
                                            std::span<const std::span<const std::uint8_t>> pieces,
                                            const std::function<void()>& written = {},
                                            const std::function<void(const struct stat&)>& placed = {});

// Pretty JSON (two-space indentation, members in the value's order, no trailing newline)
// through atomic_write_bytes.
PublicationResult<void> atomic_write_json(const std::filesystem::path& target,
                                          const nlohmann::ordered_json& value);

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_ms_now();

// ---------------------------------------------------------------------------------------------
// Identities

// What a fetch identity reads of a cached fetch result: the image bytes when held in memory, the
// file on disk when there is one, the source and URL that delivered it.
// TODO(fetch cache): build from corvane_io::CachedFetchResult once the fetch cache lands.
struct FetchedFileFacts {
  std::span<const std::uint8_t> bytes;
  std::optional<std::filesystem::path> bytes_path;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Nomads;
  std::string resolved_url;
  // The whole file's length and SHA-256 when `bytes` holds only the messages kept from it.
  std::optional<std::pair<std::uint64_t, std::string>> whole_file = std::nullopt;
};

inline constexpr std::string_view kPathBackedNotHashed = "path_backed_not_hashed";

struct PublishedFetchIdentity {
  std::string fetch_key;
  std::string planned_family;
  std::vector<std::string> planned_family_aliases;  // sorted, unique, never planned_family
  corvane_core::ModelRunRequest request;
  std::optional<corvane_core::SourceId> source_override;
  corvane_core::SourceId resolved_source = corvane_core::SourceId::Nomads;
  std::string resolved_url;
  std::string resolved_family;
  std::uint64_t bytes_len = 0;
  std::string bytes_sha256;
  friend bool operator==(const PublishedFetchIdentity&, const PublishedFetchIdentity&) = default;
};

// "{model slug}:{date}:{hour:02}z:f{forecast hour:03}:{planned}->{product}".
std::string fetch_key(const corvane_core::ModelRunRequest& request, std::string_view planned_family);

PublishedFetchIdentity fetch_identity_from_cached_result_with_aliases(std::string planned_family,
                                                                      std::vector<std::string> aliases,
                                                                      const corvane_io::FetchRequest& request,
                                                                      const FetchedFileFacts& result);

// Members in record order; aliases only when there are any, the override as null when absent.
nlohmann::ordered_json to_json(const PublishedFetchIdentity& identity);

struct ContentIdentity {
  std::uint64_t bytes_len = 0;
  std::string sha256;
  friend bool operator==(const ContentIdentity&, const ContentIdentity&) = default;
};

// Reads the whole file and digests it; the read error otherwise.
PublicationResult<ContentIdentity> artifact_identity_from_path(const std::filesystem::path& path);
// The identity of bytes a writer has just put in a file whole, without reading the file back.
ContentIdentity artifact_identity_of(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Run manifest

enum class RunState : std::uint8_t { Planned, Running, Complete, Partial, Failed };
enum class ArtifactState : std::uint8_t { Planned, Running, Complete, Failed, Blocked, CacheHit };
std::string_view to_text(RunState state);       // "planned", ..., "failed"
std::string_view to_text(ArtifactState state);  // "planned", ..., "cache_hit"

struct PublishedArtifactRecord {
  std::string artifact_key;
  std::filesystem::path relative_path;
  ArtifactState state = ArtifactState::Planned;
  std::optional<std::string> detail;
  std::optional<ContentIdentity> content_identity;
  std::vector<std::string> input_fetch_keys;
};

struct RunPublicationManifest {
  std::uint32_t schema_version = 4;
  std::string run_kind;
  std::string run_label;
  std::filesystem::path output_root;
  std::string attempt_id;
  std::uint64_t attempt_started_unix_ms = 0;
  std::optional<BuildProvenance> build_provenance;
  std::optional<std::string> model;
  std::optional<std::string> date_yyyymmdd;
  std::optional<std::uint8_t> cycle_utc;
  std::optional<std::uint16_t> forecast_hour;
  std::optional<std::string> source;
  std::optional<std::string> domain_slug;
  // A digest of the request as far as it decides the bytes of the run's files (its creator's to
  // define); two records of one label vouch for each other's files only when theirs agree.
  std::optional<std::string> request_digest;
  RunState state = RunState::Planned;
  std::uint64_t started_unix_ms = 0;
  std::optional<std::uint64_t> finished_unix_ms;
  std::optional<std::string> detail;
  std::vector<PublishedFetchIdentity> input_fetches;
  std::vector<PublishedArtifactRecord> artifacts;
};

// Fails with "path contains invalid UTF-8 characters" for a path member that is not UTF-8.
PublicationResult<nlohmann::ordered_json> to_json(const RunPublicationManifest& manifest);

// Any failed artifact: "failed"; else any blocked: "partial"; else any planned or running:
// unchanged; else "complete" with no detail. The finish time is `now_unix_ms` when it changes.
void finalize_from_artifact_states(RunPublicationManifest& manifest, std::uint64_t now_unix_ms);
void finalize_from_artifact_states(RunPublicationManifest& manifest);

// Replaces the input fetch keys of the first artifact with the key; false when none has it.
bool update_artifact_input_fetch_keys(RunPublicationManifest& manifest, std::string_view artifact_key,
                                      std::vector<std::string> fetch_keys);

struct ManifestPaths {
  std::filesystem::path publication;
  std::filesystem::path attempt;
};

// "{stem}_run_manifest.{attempt id}.json" in `output_dir`: the record one attempt keeps of itself.
std::filesystem::path attempt_manifest_path(const std::filesystem::path& output_dir, std::string_view stem,
                                            std::string_view attempt_id);

// Writes the manifest to `publication_path`, then to its attempt_manifest_path in `output_dir`; the
// first failure ends the call (no attempt file after a failed first write), its error naming the file.
PublicationResult<ManifestPaths> publish_run_manifest_with_attempt(
    const std::filesystem::path& publication_path, const std::filesystem::path& output_dir,
    std::string_view stem, const RunPublicationManifest& manifest);

// Fills a missing build provenance (workspace root from the build-time anchor), finalises the
// state and publishes to "{stem}_run_manifest.json" and the attempt file in `output_dir`.
PublicationResult<ManifestPaths> finalize_and_publish_run_manifest(RunPublicationManifest& manifest,
                                                                   const std::filesystem::path& output_dir,
                                                                   std::string_view stem);

}  // namespace corvane_products
