#include "products/runtime/decoded_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "io/fetch_cache.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/hash_ahead.hpp"

namespace corvane_products {
namespace fs = std::filesystem;
namespace {

CacheFileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size)};
}

constexpr std::size_t kDigestLen = 64;
// u32 schema + u64 length + u64 digest length + digest + u64 payload length.
constexpr std::size_t kEnvelopeHeader = 4 + 8 + 8 + kDigestLen + 8;

std::uint64_t unix_ns_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

RuntimeError io_error(const fs::path& path, std::error_code code) {
  return RuntimeError::text(corvane_core::path_error_text("decoded-field cache", path, code));
}

RuntimeError cache_folder_error(const fs::path& folder, std::error_code code) {
  return RuntimeError::text(corvane_core::cannot_create_folder_text("cache folder", folder, code));
}

// The bytes of a cache file and the identity of the file they are, read into memory. Not mapped: a
// file of the cache folder can be cut short by another process while it is read, and a read of a
// mapped page past its new end would kill the process; a read just returns fewer bytes, which are
// judged as they stand.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {copied_.get(), size_}; }
  CacheFileIdentity identity;

 private:
  friend std::expected<std::unique_ptr<ReadFile>, std::error_code> read_whole_fd(int fd);
  // Not zeroed first: every byte kept is one read.
  std::unique_ptr<std::uint8_t[]> copied_;
  std::size_t size_ = 0;
};

std::expected<void, std::error_code> read_into(int fd, std::unique_ptr<std::uint8_t[]>& out,
                                               std::size_t& size) {
  try {
    out.reset(new std::uint8_t[size]);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::size_t done = 0;
  while (done < size) {
    // At its offset: the descriptor may be one a read-ahead opened, wherever it was left.
    const ssize_t n = ::pread(fd, out.get() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;  // shrank while read: what was read is judged as it stands
    done += static_cast<std::size_t>(n);
  }
  size = done;
  return {};
}

// Reads the whole regular file through one descriptor, so the identity is that of the bytes read.
// The descriptor is opened without waiting (O_NONBLOCK) and without following a link, so a FIFO or a
// link put in place after the caller looked can neither hang the read nor redirect it.
std::expected<std::unique_ptr<ReadFile>, std::error_code> read_whole_fd(int fd);

std::expected<std::unique_ptr<ReadFile>, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_whole_fd(fd);
}

std::expected<std::unique_ptr<ReadFile>, std::error_code> read_whole_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (static_cast<std::uint64_t>(st.st_size) > kDecodedCacheReadLimit)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  auto out = std::make_unique<ReadFile>();
  out->identity = identity_of(st);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return out;
  out->size_ = size;
  if (auto read = read_into(fd, out->copied_, out->size_); !read) return std::unexpected(read.error());
  return out;
}

std::uint64_t le_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct Envelope {
  std::uint32_t schema = 0;
  std::uint64_t payload_len = 0;
  std::span<const std::uint8_t> digest;
  std::span<const std::uint8_t> payload;
};

std::optional<Envelope> parse_envelope(std::span<const std::uint8_t> b) {
  if (b.size() < 20) return std::nullopt;
  Envelope e;
  std::memcpy(&e.schema, b.data(), 4);
  e.payload_len = le_u64(b.data() + 4);
  const std::uint64_t digest_len = le_u64(b.data() + 12);
  std::size_t pos = 20;
  if (digest_len > b.size() - pos) return std::nullopt;
  e.digest = b.subspan(pos, static_cast<std::size_t>(digest_len));
  pos += e.digest.size();
  const std::string_view digest_text(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
  if (!corvane_core::is_valid_utf8(digest_text)) return std::nullopt;
  if (b.size() - pos < 8) return std::nullopt;
  const std::uint64_t len = le_u64(b.data() + pos);
  pos += 8;
  if (len > b.size() - pos) return std::nullopt;
  e.payload = b.subspan(pos, static_cast<std::size_t>(len));
  return e;
}

// The name the set-aside copies of `path` start with.
std::string set_aside_base(const fs::path& path) {
  const std::string last = path.filename().native();
  const bool plain = !last.empty() && last != "." && last != ".." && corvane_core::is_valid_utf8(last);
  return plain ? last : std::string("cache");
}

}  // namespace

fs::path decode_cache_path(const fs::path& cache_root, const corvane_io::FetchRequest& request,
                           std::string_view name) {
  return decode_cache_path_in(corvane_io::cache::artifact_cache_dir_with_forecast_component(
                                  cache_root, request, corvane_io::cache::forecast_component(request)),
                              name);
}

fs::path decode_cache_path_in(const fs::path& entry, std::string_view name) {
  return entry / "decoded" / fmt::format("{}.bin", name);
}

std::string quarantine_name(const fs::path& path, std::string_view reason, std::uint32_t pid,
                            std::uint64_t unix_ns) {
  return fmt::format("{}.corrupt-{}-{}-{}", set_aside_base(path), reason, pid, unix_ns);
}

// The fetch cache sets its damaged files aside by its own rule (corvane_io::quarantine_cache_paths):
// same "{name}.corrupt-{reason}-{pid}-{ns}" name, but it removes a file it cannot move. This one
// differs on purpose: a decoded record is read without a lock and may be replaced by another
// process's store between the read and this call, so only the file that was read (same device,
// inode and size) is moved, and one that cannot be moved is left for the next store to replace
// rather than deleted. Both keep only the newest few copies: a record that is set aside on every run
// (a decoder that writes what its next lookup refuses) must not fill the folder.
void quarantine_cache_file(const fs::path& path, std::string_view reason,
                           std::optional<CacheFileIdentity> read) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // already gone
  if (read && identity_of(st) != *read) {
    return;  // replaced since it was read: the new file is not the damaged one
  }
  const fs::path target =
      path.parent_path() /
      quarantine_name(path, reason, static_cast<std::uint32_t>(::getpid()), unix_ns_now());
  if (target.has_parent_path()) (void)corvane_core::create_folders(target.parent_path());
  // A file that cannot be moved is left in place: damaged records are kept for inspection, and the
  // next successful store replaces it.
  std::error_code ec;
  fs::rename(path, target, ec);
  if (!ec) corvane_io::cache::keep_newest_set_aside_copies(target.parent_path(), set_aside_base(path));
}

namespace {

// The envelope's bytes before the payload, with the payload's length and digest.
void put_envelope_header(std::span<std::uint8_t, kEnvelopeHeader> out, std::uint64_t payload_size,
                         std::string_view digest) {
  const std::uint32_t schema = kDecodedCacheSchema;
  const std::uint64_t digest_len = kDigestLen;
  std::memcpy(out.data(), &schema, 4);
  std::memcpy(out.data() + 4, &payload_size, 8);
  std::memcpy(out.data() + 12, &digest_len, 8);
  std::memcpy(out.data() + 20, digest.data(), kDigestLen);
  std::memcpy(out.data() + 20 + kDigestLen, &payload_size, 8);
}

}  // namespace

std::vector<std::uint8_t> build_cache_envelope(std::size_t payload_size,
                                               const std::function<void(std::span<std::uint8_t>)>& fill) {
  std::vector<std::uint8_t> out(kEnvelopeHeader + payload_size);
  const auto payload = std::span(out).subspan(kEnvelopeHeader);
  fill(payload);
  const std::string digest = sha256_hex(std::span<const std::uint8_t>(payload));
  put_envelope_header(std::span(out).first<kEnvelopeHeader>(), payload_size, digest);
  return out;
}

std::expected<void, RuntimeError> store_cache_pieces(const fs::path& path,
                                                     std::span<const std::span<const std::uint8_t>> payload) {
  return store_cache_pieces(path, payload, sha256_hex_of_pieces(payload));
}

std::expected<void, RuntimeError> store_cache_pieces(const fs::path& path,
                                                     std::span<const std::span<const std::uint8_t>> payload,
                                                     std::string_view digest,
                                                     const std::function<void()>& written) {
  if (digest.size() != kDigestLen)
    return std::unexpected(RuntimeError::text(fmt::format(
        "decoded-field cache {}: payload digest of {} characters", path.string(), digest.size())));
  std::uint64_t size = 0;
  for (const auto piece : payload) size += piece.size();
  std::array<std::uint8_t, kEnvelopeHeader> header{};
  put_envelope_header(header, size, digest);
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(payload.size() + 1);
  pieces.emplace_back(header);
  pieces.insert(pieces.end(), payload.begin(), payload.end());
  if (path.has_parent_path()) {
    if (const std::error_code made = corvane_core::create_folders(path.parent_path()))
      return std::unexpected(cache_folder_error(path.parent_path(), made));
  }
  // The payload's digest is known here: a load of the file in this process (the windowed lane's next
  // call) takes it instead of hashing again the bytes just written, while the file stays as written.
  auto stored = atomic_write_pieces(path, pieces, written, [&](const struct stat& placed) {
    remember_written_digest(placed, HashExtent{kEnvelopeHeader, size}, digest);
  });
  if (!stored) return std::unexpected(RuntimeError::text(stored.error().message()));
  return {};
}

namespace {

// Judges the bytes read from the file at `path`: a hit (the decoder kept the record) or a miss (the
// file set aside). `known_digest`, when set, is the digest of the envelope's payload computed ahead.
bool judge_read_file(const fs::path& path, const ReadFile& file, const CacheRecordDecoder& decode,
                     const DigestingRecordDecoder& digesting, const std::string* known_digest) {
  const std::span<const std::uint8_t> bytes = file.bytes();
  const auto quarantine = [&](std::string_view reason) {
    quarantine_cache_file(path, reason, file.identity);
    return false;
  };
  const auto foreign = [&] { return quarantine("identity_mismatch"); };
  // A decoded record is kept; one for another request or one that does not decode is set aside.
  const auto settle = [&](CacheDecode outcome, std::string_view undecodable_reason) {
    switch (outcome) {
      case CacheDecode::Decoded:
        return true;
      case CacheDecode::Foreign:
        return foreign();
      case CacheDecode::Undecodable:
        break;
    }
    return quarantine(undecodable_reason);
  };

  if (auto envelope = parse_envelope(bytes)) {
    if (envelope->schema != kDecodedCacheSchema) return quarantine("schema_mismatch");
    const auto attested = [&](const std::string& digest) {
      return envelope->payload.size() == envelope->payload_len && envelope->digest.size() == digest.size() &&
             std::memcmp(envelope->digest.data(), digest.data(), digest.size()) == 0;
    };
    if (known_digest != nullptr && envelope->payload.size() == envelope->payload_len) {
      if (!attested(*known_digest)) return quarantine("payload_attestation_mismatch");
      return settle(decode(envelope->payload), "payload_decode_error");
    }
    if (digesting && envelope->payload.size() == envelope->payload_len) {
      // Decoded and hashed in one pass; a payload the decoder gives up on is hashed whole, so that
      // it is set aside for the same reason as below. A record that fails its digest is dropped.
      Sha256Stream digest;
      const CacheDecode outcome = digesting(envelope->payload, digest);
      const bool whole = outcome != CacheDecode::Undecodable;
      if (!attested(whole ? digest.hex() : sha256_hex(envelope->payload)))
        return quarantine("payload_attestation_mismatch");
      return settle(outcome, "payload_decode_error");
    }
    if (!attested(sha256_hex(envelope->payload))) return quarantine("payload_attestation_mismatch");
    return settle(decode(envelope->payload), "payload_decode_error");
  }
  if (bytes.size() >= 4) {
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data(), 4);
    switch (decode(bytes.subspan(4))) {
      case CacheDecode::Decoded:
        if (version == 1) return true;
        return quarantine("schema_mismatch");
      case CacheDecode::Foreign:
        return foreign();
      case CacheDecode::Undecodable:
        break;
    }
  }
  return settle(decode(bytes), "decode_error");
}

}  // namespace

PrehashedCacheFile::Descriptor& PrehashedCacheFile::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

PrehashedCacheFile::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

std::vector<std::optional<PrehashedCacheFile>> prehash_cache_files(std::span<const fs::path> paths,
                                                                   std::chrono::nanoseconds settled) {
  std::vector<std::optional<PrehashedCacheFile>> out(paths.size());
  hash_files_ahead(
      paths, settled, kDecodedCacheReadLimit,
      [&](std::size_t index, int& fd, const struct stat& st,
          std::span<const std::uint8_t> bytes) -> std::optional<HashExtent> {
        // Only the header's pages are read here. Hashed ahead: a current envelope whose payload is as
        // long as it says, the one case a load hashes; any other file is left for the load to judge.
        const auto envelope = parse_envelope(bytes);
        if (!envelope || envelope->schema != kDecodedCacheSchema ||
            envelope->payload.size() != envelope->payload_len)
          return std::nullopt;
        PrehashedCacheFile& file = out[index].emplace();
        file.descriptor_.fd = std::exchange(fd, -1);
        file.stamp_ = corvane_io::cache::file_stamp(st);
        file.payload_offset_ = static_cast<std::uint64_t>(envelope->payload.data() - bytes.data());
        file.payload_len_ = envelope->payload.size();
        return HashExtent{file.payload_offset_, file.payload_len_};
      },
      [&](std::size_t index, std::string sha256) { out[index]->computed_ = std::move(sha256); });
  // A file opened but not hashed (cut short under the lanes, or too fresh) is left to its load whole.
  for (auto& file : out)
    if (file && file->computed_.empty()) file.reset();
  return out;
}

void ValueListSpares::give(std::vector<double>&& list) {
  if (list.capacity() == 0) return;
  const std::lock_guard lock(mutex_);
  if (lists_.size() < capacity_) lists_.push_back(std::move(list));
}

std::vector<double> ValueListSpares::take(std::size_t n) {
  const std::lock_guard lock(mutex_);
  auto it = std::find_if(lists_.begin(), lists_.end(), [n](const auto& list) { return list.size() == n; });
  if (it == lists_.end())
    it = std::find_if(lists_.begin(), lists_.end(), [n](const auto& list) { return list.capacity() >= n; });
  if (it == lists_.end()) return {};
  std::vector<double> out = std::move(*it);
  *it = std::move(lists_.back());
  lists_.pop_back();
  return out;
}

void ValueListSpares::clear() {
  std::vector<std::vector<double>> released;
  const std::lock_guard lock(mutex_);
  released.swap(lists_);
}

bool CachePayloadStream::read_at(std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  while (n != 0) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      cut_short_ = true;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool CachePayloadStream::read(std::span<std::uint8_t> out) {
  if (cut_short_ || out.size() > left()) return false;
  std::size_t done = 0;
  if (at_ >= buffered_at_ && at_ - buffered_at_ < buffered_) {
    const std::size_t from = static_cast<std::size_t>(at_ - buffered_at_);
    done = std::min(out.size(), buffered_ - from);
    std::memcpy(out.data(), buffer_.data() + from, done);
    at_ += done;
  }
  const std::size_t rest = out.size() - done;
  if (rest == 0) return true;
  if (rest >= buffer_.size()) {
    // A run of values: read where it belongs, not through the buffer.
    if (!read_at(out.data() + done, rest, at_)) return false;
    at_ += rest;
    return true;
  }
  const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left()));
  if (!read_at(buffer_.data(), fill, at_)) return false;
  buffered_at_ = at_;
  buffered_ = fill;
  std::memcpy(out.data() + done, buffer_.data(), rest);
  at_ += rest;
  return true;
}

std::expected<bool, RuntimeError> load_cache_bytes(const fs::path& path, const CacheRecordDecoder& decode) {
  return load_cache_bytes(path, decode, nullptr, nullptr);
}

std::expected<bool, RuntimeError> load_cache_bytes(const fs::path& path, const CacheRecordDecoder& decode,
                                                   const DigestingRecordDecoder& digesting) {
  return load_cache_bytes(path, decode, digesting, nullptr);
}

namespace {

// The payload of a file hashed ahead decoded straight from the file, when the file is still the one
// hashed and its envelope is the current one attesting the digest computed then: the outcome the
// whole file's judgement would give it. Nothing when it is not such a file or changed while read: the
// caller then reads it whole and judges it.
std::optional<CacheDecode> stream_prehashed(int fd, const corvane_io::cache::FileStamp& hashed,
                                            std::uint64_t payload_offset, std::uint64_t payload_len,
                                            std::string_view digest,
                                            const StreamingRecordDecoder& streaming) {
  const auto unchanged = [&] {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && corvane_io::cache::file_stamp(st) == hashed;
  };
  std::array<std::uint8_t, kEnvelopeHeader> header{};
  if (payload_offset != kEnvelopeHeader || digest.size() != kDigestLen || !unchanged()) return std::nullopt;
  {
    CachePayloadStream head(fd, 0, kEnvelopeHeader);
    if (!head.read(header)) return std::nullopt;
  }
  std::uint32_t schema = 0;
  std::memcpy(&schema, header.data(), 4);
  // The envelope as parse_envelope reads it: this schema, a digest of 64 characters equal to the one
  // computed, and the payload's two lengths both the length hashed.
  if (schema != kDecodedCacheSchema || le_u64(header.data() + 4) != payload_len ||
      le_u64(header.data() + 12) != kDigestLen || le_u64(header.data() + 20 + kDigestLen) != payload_len ||
      std::memcmp(header.data() + 20, digest.data(), kDigestLen) != 0)
    return std::nullopt;
  CachePayloadStream payload(fd, payload_offset, payload_len);
  const CacheDecode outcome = streaming(payload);
  if (payload.cut_short() || !unchanged()) return std::nullopt;
  return outcome;
}

}  // namespace

std::expected<bool, RuntimeError> load_cache_bytes(const fs::path& path, const CacheRecordDecoder& decode,
                                                   const DigestingRecordDecoder& digesting,
                                                   PrehashedCacheFile* prehashed,
                                                   const StreamingRecordDecoder& streaming) {
  if (path.has_parent_path()) corvane_io::cache::remove_dead_temporaries(path.parent_path());
  if (streaming && prehashed != nullptr && prehashed->descriptor_.fd >= 0 && !prehashed->computed_.empty()) {
    const PrehashedCacheFile& ahead = *prehashed;
    const CacheFileIdentity read{ahead.stamp_.device, ahead.stamp_.inode, ahead.stamp_.size};
    if (const auto outcome = stream_prehashed(ahead.descriptor_.fd, ahead.stamp_, ahead.payload_offset_,
                                              ahead.payload_len_, ahead.computed_, streaming)) {
      switch (*outcome) {
        case CacheDecode::Decoded:
          return true;
        case CacheDecode::Foreign:
          quarantine_cache_file(path, "identity_mismatch", read);
          return false;
        case CacheDecode::Undecodable:
          break;
      }
      quarantine_cache_file(path, "payload_decode_error", read);
      return false;
    }
  }
  if (prehashed != nullptr && prehashed->descriptor_.fd >= 0 && !prehashed->computed_.empty()) {
    // The file hashed ahead, read through the descriptor it was hashed from; its digest serves only
    // if the file is as it was then (a store renames a new file over the path, which leaves this one
    // as it was), for the payload where it lay then.
    const PrehashedCacheFile& ahead = *prehashed;
    auto file = read_whole_fd(ahead.descriptor_.fd);
    struct stat st {};
    if (file && ::fstat(ahead.descriptor_.fd, &st) == 0 && corvane_io::cache::file_stamp(st) == ahead.stamp_) {
      const auto bytes = (*file)->bytes();
      const auto envelope = parse_envelope(bytes);
      const bool same_payload =
          envelope &&
          static_cast<std::uint64_t>(envelope->payload.data() - bytes.data()) == ahead.payload_offset_ &&
          envelope->payload.size() == ahead.payload_len_;
      return judge_read_file(path, **file, decode, digesting, same_payload ? &ahead.computed_ : nullptr);
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const CacheFileIdentity looked = identity_of(st);
  if (!S_ISREG(st.st_mode)) {
    // A FIFO would block the open until a writer came; a device or a folder holds no record of ours.
    quarantine_cache_file(path, "not_regular_file", looked);
    return false;
  }
  if (looked.size > kDecodedCacheReadLimit) {
    quarantine_cache_file(path, "oversized", looked);
    return false;
  }
  auto file = read_whole(path);
  if (!file) {
    // Replaced by something else between the look and the open: judged again at the next lookup.
    const auto code = file.error();
    if (code == std::errc::is_a_directory || code == std::errc::too_many_symbolic_link_levels ||
        code == std::errc::file_too_large)
      return false;
    return std::unexpected(io_error(path, file.error()));
  }
  return judge_read_file(path, **file, decode, digesting, nullptr);
}

std::optional<std::span<const std::uint8_t>> source_bound_record_bytes(std::span<const std::uint8_t> payload,
                                                                       std::string_view source_sha256) {
  if (payload.size() < 16 || le_u64(payload.data()) != kSourceBoundTag) return std::nullopt;
  const std::uint64_t length = le_u64(payload.data() + 8);
  if (length != source_sha256.size() || payload.size() - 16 < length ||
      std::memcmp(payload.data() + 16, source_sha256.data(), source_sha256.size()) != 0)
    return std::nullopt;
  return payload.subspan(16 + source_sha256.size());
}

std::size_t source_bound_head_size(std::string_view source_sha256) {
  return 16 + source_sha256.size();
}

void put_source_bound_head(std::span<std::uint8_t> out, std::string_view source_sha256) {
  const auto put_u64 = [&out](std::size_t at, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put_u64(0, kSourceBoundTag);
  put_u64(8, source_sha256.size());
  if (!source_sha256.empty()) std::memcpy(out.data() + 16, source_sha256.data(), source_sha256.size());
}

std::expected<void, RuntimeError> store_cache_bytes(const fs::path& path,
                                                    std::span<const std::uint8_t> envelope) {
  if (path.has_parent_path()) {
    if (const std::error_code made = corvane_core::create_folders(path.parent_path()))
      return std::unexpected(cache_folder_error(path.parent_path(), made));
  }
  auto written = atomic_write_bytes(path, envelope);
  if (!written) return std::unexpected(RuntimeError::text(written.error().message()));
  return {};
}

}  // namespace corvane_products
