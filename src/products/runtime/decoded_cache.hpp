#pragma once
// The decoded-field cache: one file per decoded record beside the fetched file it came from,
// wrapped in an envelope of schema number, payload length and the payload's SHA-256:
//
//   u32 schema (2) | u64 payload length | u64 digest length (64) | digest hex | u64 length | payload
//
// A file that cannot be relied on is never returned and never deleted where it lies: it is moved
// aside in its folder as "{name}.corrupt-{reason}-{pid}-{ns}" and the lookup is a miss. Only the
// newest few such copies of a name are kept (corvane_io::cache::kQuarantineKeep, as in the fetch
// cache). Older files (a u32
// version 1 followed by the record, or the bare record) are still read. Anything but a regular file
// at the path (a FIFO, a folder, a device, a link) is set aside the same way without being opened,
// so a lookup never waits on it. Opening a folder also removes the temporaries that writers killed
// mid-write left in it, once nobody has touched them for the abandon age (see
// corvane_io::cache::remove_dead_temporaries).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/fetch_cache.hpp"
#include "io/fetch_types.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products {

inline constexpr std::uint32_t kDecodedCacheSchema = 2;
// The largest file a lookup reads. The decoders store no record over 512 MiB, so a larger file is
// none of ours (a sparse file, say): it is set aside as "oversized" instead of being read into memory.
inline constexpr std::uint64_t kDecodedCacheReadLimit = std::uint64_t{1} << 30;

// "{root}/<artifact folder of the request>/f{hhh}/decoded/{name}.bin".
std::filesystem::path decode_cache_path(const std::filesystem::path& cache_root,
                                        const corvane_io::FetchRequest& request, std::string_view name);
// "{entry}/decoded/{name}.bin" in the fetch cache's entry folder `entry`.
std::filesystem::path decode_cache_path_in(const std::filesystem::path& entry, std::string_view name);

// "{name}.corrupt-{reason}-{pid}-{ns}", name = the path's last component when it is valid UTF-8,
// else "cache".
std::string quarantine_name(const std::filesystem::path& path, std::string_view reason, std::uint32_t pid,
                            std::uint64_t unix_ns);

// Identity of the file a loader read, so that only that file is moved aside and never a fresh one
// a concurrent writer has just put in its place.
struct CacheFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  friend bool operator==(const CacheFileIdentity&, const CacheFileIdentity&) = default;
};

// Moves a damaged file aside in its folder, then deletes all but the newest `kQuarantineKeep`
// copies set aside for its name. With an identity, a file at the path that is not that file is left
// alone. A file that cannot be moved stays where it is; never fails.
void quarantine_cache_file(const std::filesystem::path& path, std::string_view reason,
                           std::optional<CacheFileIdentity> read = std::nullopt);

// The envelope around `payload_size` bytes that `fill` writes into the span it is given.
std::vector<std::uint8_t> build_cache_envelope(std::size_t payload_size,
                                               const std::function<void(std::span<std::uint8_t>)>& fill);

// What a record kind's decoder made of the bytes: a record it keeps, bytes that are no record, or
// a sound record that was made for something else (another hour, another field) and must not serve
// this lookup.
enum class CacheDecode : std::uint8_t { Decoded, Undecodable, Foreign };

// The record kind's decoder, as the load below uses it (the value is kept by the callee).
using CacheRecordDecoder = std::function<CacheDecode(std::span<const std::uint8_t>)>;

// A decoder that hashes the payload into the digest as it reads it (a record with large value lists
// hashes each block right after copying it, so the payload is read from memory once instead of
// twice): every byte, in order, whenever it answers Decoded or Foreign (an Undecodable answer may
// leave the digest partial).
using DigestingRecordDecoder = std::function<CacheDecode(std::span<const std::uint8_t>, Sha256Stream&)>;

// Value lists of records already used, handed back so that the records read next read into their
// memory: a list read into memory the process already has costs no fresh pages (each faulted in and
// cleared by the system) and, when it holds as many values as wanted, no zero fill either. Keeps at
// most `capacity` lists; safe to share between threads.
class ValueListSpares {
 public:
  explicit ValueListSpares(std::size_t capacity) : capacity_(capacity) {}
  ValueListSpares(const ValueListSpares&) = delete;
  ValueListSpares& operator=(const ValueListSpares&) = delete;

  // Kept while there is room, else released.
  void give(std::vector<double>&& list);
  // A list of `n` values (stale ones) when one is kept, else one with room for them, else an empty one.
  std::vector<double> take(std::size_t n);
  // Releases the lists kept.
  void clear();

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::vector<std::vector<double>> lists_;
};

// A cache file's payload read in order straight from the file, so that a decoder reads each large
// run of values into memory of its own (one copy, out of the page cache) instead of copying it out of
// the whole file read or mapped first. Small reads go through a buffer of one page.
class CachePayloadStream {
 public:
  // The `length` bytes at `offset` of the file open as `fd` (kept by the caller).
  CachePayloadStream(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), at_(offset), end_(offset + length) {}
  CachePayloadStream(const CachePayloadStream&) = delete;
  CachePayloadStream& operator=(const CachePayloadStream&) = delete;

  // The payload's bytes not yet read.
  std::uint64_t left() const { return end_ - at_; }
  // The next out.size() bytes. False when fewer are left, or when the file gave fewer than it held
  // when it was looked at (cut short since, or a read failed: cut_short()).
  bool read(std::span<std::uint8_t> out);
  bool cut_short() const { return cut_short_; }
  // Where the decoder takes the memory of its value lists from (null: fresh memory).
  ValueListSpares* spares = nullptr;

 private:
  bool read_at(std::uint8_t* out, std::size_t n, std::uint64_t offset);

  int fd_;
  std::uint64_t at_;  // file offset of the next byte handed out
  std::uint64_t end_;
  std::uint64_t buffered_at_ = 0;  // file offset of buffer_[0]
  std::size_t buffered_ = 0;
  bool cut_short_ = false;
  std::array<std::uint8_t, 4096> buffer_;
};

// A decoder reading the payload from its file: the same outcome as the record kind's decoder given
// the same bytes whole, whenever the stream was not cut short.
using StreamingRecordDecoder = std::function<CacheDecode(CachePayloadStream&)>;

// Load with an explicit decoder: a miss (no file, or a file just quarantined), a hit, or the
// error of a file that exists but cannot be read.
std::expected<bool, RuntimeError> load_cache_bytes(const std::filesystem::path& path,
                                                   const CacheRecordDecoder& decode);
// The same, an envelope's payload decoded and hashed in one pass by `digesting` (the outcome and the
// reason a file is set aside are those of the load above); older files go through `decode`.
std::expected<bool, RuntimeError> load_cache_bytes(const std::filesystem::path& path,
                                                   const CacheRecordDecoder& decode,
                                                   const DigestingRecordDecoder& digesting);

// A cache file opened, and its payload hashed, ahead of the load that wants its record: the digests
// of many files are then computed side by side (Sha256Lanes), away from the decodes, without holding
// their bytes (a file's pages are released from the mapping as the lanes pass them). The load reads
// the record through the same descriptor and uses the digest only when the file has not changed since
// (same size, modification and change times); otherwise it judges the file afresh.
class PrehashedCacheFile {
 private:
  // The open descriptor, closed with the entry.
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
  };
  friend std::vector<std::optional<PrehashedCacheFile>> prehash_cache_files(
      std::span<const std::filesystem::path> paths, std::chrono::nanoseconds settled);
  friend std::expected<bool, RuntimeError> load_cache_bytes(const std::filesystem::path& path,
                                                            const CacheRecordDecoder& decode,
                                                            const DigestingRecordDecoder& digesting,
                                                            PrehashedCacheFile* prehashed,
                                                            const StreamingRecordDecoder& streaming);
  Descriptor descriptor_;
  corvane_io::cache::FileStamp stamp_;  // the file when it was hashed
  std::uint64_t payload_offset_ = 0, payload_len_ = 0;
  std::string computed_;  // the payload's digest, 64 lower-case hex digits
};

// One entry per path, in order: the file opened and its payload hashed when the path names a regular
// file holding a current envelope whose payload is as long as it says; nothing otherwise (no file, or
// anything a load must judge itself: the load then reads the path as usual).
//
// A file changed less than `settled` before the hashing is not hashed ahead: a file system keeps
// change times to a tick (as coarse as a second or two on some), and a write in the tick of the
// file's last change would leave them as they were, so only a file older than any tick shows every
// later change in its times.
std::vector<std::optional<PrehashedCacheFile>> prehash_cache_files(
    std::span<const std::filesystem::path> paths, std::chrono::nanoseconds settled = std::chrono::seconds(2));

// load_cache_bytes for a file hashed ahead (`prehashed`, when set, is the entry prehash_cache_files
// gave for `path`): the same outcomes and reasons, the payload's digest taken from the entry. With
// `streaming`, a file that is still the one hashed and whose envelope attests that digest has its
// payload decoded straight from the file; any other is read whole and judged as above.
std::expected<bool, RuntimeError> load_cache_bytes(const std::filesystem::path& path,
                                                   const CacheRecordDecoder& decode,
                                                   const DigestingRecordDecoder& digesting,
                                                   PrehashedCacheFile* prehashed,
                                                   const StreamingRecordDecoder& streaming = nullptr);

// The envelope around the payload given as consecutive pieces, written atomically from where the
// pieces lie (no copy of the payload is made), creating missing folders; the same file as
// store_cache_bytes of the envelope build_cache_envelope would make. The payload's digest is
// remembered for the file as written (remember_written_digest), so that this process loads it
// without hashing it again while it stays so.
std::expected<void, RuntimeError> store_cache_pieces(const std::filesystem::path& path,
                                                     std::span<const std::span<const std::uint8_t>> payload);
// The same with the payload's digest (64 lower-case hex digits) computed by the caller, so that the
// digests of several files can be computed side by side (Sha256Lanes) before their writes. `written`,
// when set, is called once the payload is in the file, before its flush: the pieces are not read again.
std::expected<void, RuntimeError> store_cache_pieces(const std::filesystem::path& path,
                                                     std::span<const std::span<const std::uint8_t>> payload,
                                                     std::string_view digest,
                                                     const std::function<void()>& written = {});

// Writes the envelope atomically, creating missing folders.
std::expected<void, RuntimeError> store_cache_bytes(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> envelope);

// `belongs` says whether a decoded record is the one asked for; one that is not is set aside as
// "identity_mismatch" and the lookup is a miss.
// `spares`, when set, gives the memory of the value lists a record read straight from its file holds.
template <class T, class Belongs>
std::expected<std::optional<T>, RuntimeError> load_cache_record(const std::filesystem::path& path,
                                                                const Belongs& belongs,
                                                                PrehashedCacheFile* prehashed = nullptr,
                                                                ValueListSpares* spares = nullptr) {
  std::optional<T> value;
  const auto settle = [&value, &belongs](auto decoded) {
    if (!decoded) return CacheDecode::Undecodable;
    if (!belongs(std::as_const(*decoded))) return CacheDecode::Foreign;
    value = std::move(*decoded);
    return CacheDecode::Decoded;
  };
  const CacheRecordDecoder decode = [&settle](std::span<const std::uint8_t> bytes) {
    return settle(RecordCodec<T>::decode(bytes));
  };
  std::expected<bool, RuntimeError> loaded;
  if constexpr (requires(CachePayloadStream & s) { RecordCodec<T>::decode(s); }) {
    loaded = load_cache_bytes(
        path, decode,
        [&settle](std::span<const std::uint8_t> bytes, Sha256Stream& digest) {
          return settle(RecordCodec<T>::decode(bytes, digest));
        },
        prehashed,
        [&settle, spares](CachePayloadStream& stream) {
          stream.spares = spares;
          return settle(RecordCodec<T>::decode(stream));
        });
  } else if constexpr (requires(std::span<const std::uint8_t> b, Sha256Stream & d) {
                         RecordCodec<T>::decode(b, d);
                       }) {
    loaded = load_cache_bytes(
        path, decode,
        [&settle](std::span<const std::uint8_t> bytes, Sha256Stream& digest) {
          return settle(RecordCodec<T>::decode(bytes, digest));
        },
        prehashed);
  } else {
    loaded = load_cache_bytes(path, decode, nullptr, prehashed);
  }
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::optional<T>{};
  return value;
}

template <class T>
std::expected<std::optional<T>, RuntimeError> load_cache_record(const std::filesystem::path& path) {
  return load_cache_record<T>(path, [](const T&) { return true; });
}

template <class T>
std::expected<void, RuntimeError> store_cache_record(const std::filesystem::path& path, const T& value) {
  auto envelope = build_cache_envelope(RecordCodec<T>::size(value), [&value](std::span<std::uint8_t> out) {
    RecordCodec<T>::encode_into(value, out);
  });
  return store_cache_bytes(path, envelope);
}

// ---------------------------------------------------------------------------------------------
// Records bound to the bytes they were decoded from
//
// A decoded record kept with the digest of the fetched file it came from (the fetch entry's
// `bytes_sha256`, taken once when the entry was written or checked, never recomputed here), so that
// an hour fetched again with other bytes is decoded again instead of being drawn from the old values.
// The payload puts a fixed tag and the digest before the record:
//
//   u64 kSourceBoundTag | u64 digest length | digest | record
//
// A payload without the tag (a record written before records named their source), one naming other
// bytes, and a record `belongs` refuses (another grid, say) are set aside as "identity_mismatch" and
// the lookup is a miss, so the caller decodes again and its store replaces the file.

// "SRCBOUND" read as a little-endian u64: as a list's count (how every older record starts) it
// could never fit in a file.
inline constexpr std::uint64_t kSourceBoundTag = 0x444E554F42435253;

// The record's bytes after the tag and digest, when the payload carries the tag and exactly
// `source_sha256`; nothing otherwise.
std::optional<std::span<const std::uint8_t>> source_bound_record_bytes(std::span<const std::uint8_t> payload,
                                                                       std::string_view source_sha256);
// Size of the tag and digest before the record.
std::size_t source_bound_head_size(std::string_view source_sha256);
// Writes the tag and digest into `out`, which holds exactly source_bound_head_size bytes.
void put_source_bound_head(std::span<std::uint8_t> out, std::string_view source_sha256);

template <class T, class Belongs>
std::expected<std::optional<T>, RuntimeError> load_source_bound_record(const std::filesystem::path& path,
                                                                       std::string_view source_sha256,
                                                                       const Belongs& belongs) {
  std::optional<T> value;
  const CacheRecordDecoder decode = [&](std::span<const std::uint8_t> payload) {
    const auto record = source_bound_record_bytes(payload, source_sha256);
    if (!record) return CacheDecode::Foreign;
    auto decoded = RecordCodec<T>::decode(*record);
    if (!decoded) return CacheDecode::Undecodable;
    if (!belongs(std::as_const(*decoded))) return CacheDecode::Foreign;
    value = std::move(*decoded);
    return CacheDecode::Decoded;
  };
  auto loaded = load_cache_bytes(path, decode);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::optional<T>{};
  return value;
}

template <class T>
std::expected<void, RuntimeError> store_source_bound_record(const std::filesystem::path& path,
                                                            std::string_view source_sha256, const T& value) {
  const std::size_t head = source_bound_head_size(source_sha256);
  auto envelope = build_cache_envelope(head + RecordCodec<T>::size(value), [&](std::span<std::uint8_t> out) {
    put_source_bound_head(out.first(head), source_sha256);
    RecordCodec<T>::encode_into(value, out.subspan(head));
  });
  return store_cache_bytes(path, envelope);
}

}  // namespace corvane_products
