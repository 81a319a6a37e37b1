/*
 * Maps each fetch request to a folder under a cache root and does the file work there: atomic
 * writes, bounded reads, digests, setting aside of broken entries and removal of leftovers. The
 * folder path is built from the request alone, so equal requests meet at the same place, and the
 * data and metadata files sit side by side in it. Text that may hold odd characters passes through
 * one sanitizer first. Broken files are renamed in place and trimmed to a fixed number, while
 * abandoned temporaries are recognised by their name and removed by age. The one state kept
 * between calls is the process's namespace identity.
 */
#include "io/fetch_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "models/catalogue.hpp"

namespace corvane_io::cache {
namespace fs = std::filesystem;

namespace {

// Counts bytes of sanitized text. A list of 100 patterns cut at this length gets the suffix
// "__100vars", which makes a folder name of 129 bytes.
constexpr std::size_t kPatternComponentLimit = 120;

// The file name of a path as text, or "cache" when it has none or it is not valid UTF-8.
std::string file_name_or_cache(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !corvane_core::is_valid_utf8(name)) return "cache";
  return name;
}

}  // namespace

// Lowers ASCII letters, keeps digits and turns each inner run of other bytes into one underscore,
// so ":TMP:2 m" becomes "tmp_2_m". The result holds no slash or dot and so stays a single path
// level. Different texts can give the same component.
std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (keep) {
      // The underscore is written just before the next kept character, which drops runs at the
      // start and at the end.
      if (pending && !out.empty()) out.push_back('_');
      pending = false;
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      continue;
    }
    // A non-ASCII character is one character whatever its byte count: its continuation bytes
    // only extend the same run.
    pending = true;
  }
  return out.empty() ? std::string("default") : out;
}

// The prefix is itself 16 bytes long and its closing slash cannot belong to "_3hrly", so the
// shortest product that matches has 22 bytes. Requests that match share one folder for all their
// forecast hours (see `fetch_cache_paths`).
bool is_sref_all_hours_request(const FetchRequest& request) {
  const std::string& p = request.request.product;
  return request.request.model == corvane_core::ModelId::Sref && p.size() >= 16 &&
         p.starts_with("ensprod/pgrb212/") && p.ends_with("_3hrly") && !request.earth2_ensemble;
}

// Three digits are a minimum width: hour 6 gives "f006", hour 1000 gives "f1000".
std::string forecast_component(const FetchRequest& request) {
  return fmt::format("f{:03}", request.request.forecast_hour);
}

// The order and spelling of the levels are the layout on disk: changing either leaves existing
// entries unreachable.
fs::path artifact_cache_dir_with_forecast_component(const fs::path& root, const FetchRequest& request,
                                                    std::string_view forecast) {
  const auto& r = request.request;
  // The date and the forecast text go in unsanitized. A slash inside either would add a level, and
  // an absolute path would replace everything before it.
  fs::path dir = root / sanitize_component(corvane_core::slug(r.model)) / r.cycle.date_yyyymmdd /
                 fmt::format("{:02}z", r.cycle.hour_utc) / std::string(forecast) /
                 sanitize_component(r.product) /
                 (request.source_override ? sanitize_component(corvane_core::slug(*request.source_override))
                                          : std::string("auto"));
  // This level exists only for ensemble requests, whose entries therefore lie one folder deeper.
  if (request.earth2_ensemble) dir /= sanitize_component(request.earth2_ensemble->cache_slug());
  std::string patterns = "full";
  if (!request.variable_patterns.empty()) {
    std::string joined;
    for (std::size_t k = 0; k < request.variable_patterns.size(); ++k) {
      if (k) joined += "__";
      joined += request.variable_patterns[k];
    }
    // The "__" joint collapses with its neighbours, so "TMP:2 m" and "UGRD:10 m" give
    // "tmp_2_m_ugrd_10_m". Cutting comes after sanitizing, when the text is plain ASCII and no
    // character can be split.
    patterns = sanitize_component(joined);
    if (patterns.size() > kPatternComponentLimit)
      patterns = fmt::format("{}__{}vars", patterns.substr(0, kPatternComponentLimit),
                             request.variable_patterns.size());
  }
  return dir / patterns;
}

std::pair<fs::path, fs::path> fetch_cache_paths(const fs::path& root, const FetchRequest& request) {
  const std::string forecast =
      is_sref_all_hours_request(request) ? std::string(kAllForecastHours) : forecast_component(request);
  const fs::path dir = artifact_cache_dir_with_forecast_component(root, request, forecast);
  return {dir / kFetchBytesName, dir / kFetchMetaName};
}

// Builds the entry with the longest product, pattern and forecast parts for the model of `like`;
// its source override, ensemble, date and cycle stay as given. `like` is a copy, so the caller's
// request is untouched.
fs::path longest_cache_entry(const fs::path& root, FetchRequest like) {
  const corvane_models::ModelCatalogEntry& entry = corvane_models::model_catalog_entry(like.request.model);
  std::vector<std::string_view> products = {like.request.product, entry.default_product,
                                            entry.bundles.surface, entry.bundles.pressure,
                                            entry.bundles.native};
  for (const corvane_models::ProductWordRule& rule : entry.product_words) products.push_back(rule.word);
  std::string product;
  // Lengths are compared after sanitizing, since that is what enters the path. The empty start
  // counts as "default" (7 bytes), so shorter products leave it in place and the path still gets
  // the longer word.
  for (const std::string_view p : products)
    if (sanitize_component(p).size() > sanitize_component(product).size()) product = std::string(p);
  like.request.product = product;
  // A pattern list the layout cuts short, with a three-digit count of patterns.
  like.variable_patterns.assign(100, std::string(kPatternComponentLimit, 'p'));
  // `std::max` returns a reference to one of two temporaries; storing it in a string copies it
  // before they are gone.
  const std::string forecast =
      std::max(forecast_component(like), std::string(kAllForecastHours),
               [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return artifact_cache_dir_with_forecast_component(root, like, forecast);
}

// `doing` continues the word "cannot": "write cache file" reads "cannot write cache file".
IoError cache_error(std::error_code code, std::string_view doing, const fs::path& path) {
  return IoError::cache(corvane_core::path_error_text(fmt::format("cannot {}", doing), path, code));
}

IoError cache_folder_error(std::error_code code, const fs::path& folder) {
  return IoError::cache(corvane_core::cannot_create_folder_text("cache folder", folder, code));
}

std::expected<void, IoError> atomic_write_bytes(const fs::path& target, std::span<const std::uint8_t> bytes) {
  corvane_core::AtomicWriteOptions options;
  options.fsync = true;
  options.create_parents = true;
  options.mode = 0666;
  if (const std::error_code ec = corvane_core::write_file_atomic(target, bytes, options))
    return std::unexpected(cache_error(ec, "write cache file", target));
  return {};
}

// A clock set before 1970 gives "0" rather than a negative number, whose minus sign would blur the
// dash-separated names built from this text.
std::string wall_clock_ns_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return fmt::format("{}", ns < 0 ? 0 : static_cast<unsigned long long>(ns));
}

// Renames each existing path within its own folder, so no data is copied: "a.bin" with reason
// "digest" in process 4321 becomes "a.bin.corrupt-digest-4321-" plus the time. `reason` enters the
// name as it is and must be fit for a file name.
void quarantine_cache_paths(std::span<const fs::path> paths, std::string_view reason) {
  for (const fs::path& path : paths) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    // The link itself is examined, not its target, so a dangling link is set aside as well.
    if (ec || !fs::exists(fs::symlink_status(path, ec))) continue;
    const std::string name = file_name_or_cache(path);
    const fs::path folder = path.parent_path();
    if (!folder.empty()) (void)corvane_core::create_folders(folder);
    const fs::path aside = folder / fmt::format("{}.corrupt-{}-{}-{}", name, reason,
                                                static_cast<unsigned>(::getpid()), wall_clock_ns_text());
    fs::rename(path, aside, ec);
    // When renaming fails the entry is deleted instead, so that it does not stay under its cache
    // name. A folder that is not empty survives this too.
    if (ec) fs::remove(path, ec);
    keep_newest_set_aside_copies(folder, name);
  }
}

// Renaming keeps the modification time, so "newest" means last written, not last set aside. Copies
// of one name count together whatever their reason.
void keep_newest_set_aside_copies(const fs::path& folder, std::string_view name) {
  // A cache that keeps failing the same way must not fill the disk with copies.
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  const std::string prefix = fmt::format("{}.corrupt-", name);
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (!other.starts_with(prefix)) continue;
    std::error_code tec;
    const auto t = fs::last_write_time(it->path(), tec);
    // A copy whose time cannot be read, such as a dangling link, counts as the oldest and is the
    // first to go.
    copies.emplace_back(tec ? fs::file_time_type::min() : t, it->path());
  }
  if (copies.size() <= kQuarantineKeep) return;
  // The file name settles equal times, so the choice does not depend on the order of the folder
  // listing.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  for (std::size_t k = kQuarantineKeep; k < copies.size(); ++k) fs::remove(copies[k].second, ec);
}

// Gives 64 lower-case hex digits for the 32-byte digest, or empty text on failure, which callers
// must not take for a digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};  // libcrypto without SHA-256 cannot match any stored digest
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned k = 0; k < len; ++k) {
    // High half first: byte 0x3c gives "3", then "c".
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 0xF];
  }
  return out;
}

// Replacing a file by a rename changes its inode, and rewriting it in place changes its times, so
// a differing stamp shows that the path no longer holds the same untouched file.
FileStamp file_stamp(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

namespace {
// The regular file at `path`, read by the length it has when it is opened and never past `limit`
// bytes; `whole` refuses a file longer than that instead of reading its first bytes. Anything may sit
// at a cache path: a link (to /dev/zero, say), a folder, a FIFO. Only a regular file is read, without
// following a link or waiting on a writer.
std::optional<std::vector<std::uint8_t>> read_regular_file(const fs::path& path, std::uint64_t limit,
                                                           bool whole, FileStamp* stamp) {
  // `c_str()` would end at the embedded zero byte and open a different path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK lets the opening of a FIFO return at once; O_NOFOLLOW refuses a link in the last
  // path component only.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks run on the open descriptor, so they hold for the very file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      (whole && static_cast<std::uint64_t>(st.st_size) > limit))
    return std::nullopt;
  // Taken before the first byte is read, so a change during the read shows as a difference from a
  // later stamp. It is filled even if the read then fails.
  if (stamp != nullptr) *stamp = file_stamp(st);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, limit)));
  std::size_t done = 0;
  // `pread` may deliver less than asked, so reading goes on from `done`. Bytes appended after the
  // opening are not read.
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shortened meanwhile: what it holds now
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}
}  // namespace

// An empty file gives an empty vector; no value means that the file could not be read, is not a
// regular one or exceeds the limit.
std::optional<std::vector<std::uint8_t>> read_whole_file(const fs::path& path, FileStamp* stamp) {
  return read_regular_file(path, kMaxCacheFileBytes, true, stamp);
}

std::optional<std::vector<std::uint8_t>> read_file_head(const fs::path& path, std::size_t limit) {
  return read_regular_file(path, limit, false, nullptr);
}

namespace {

// Decimal digits from `pos`; the position after them, or nothing when there is none.
std::optional<std::size_t> skip_digits(std::string_view text, std::size_t pos) {
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == start) return std::nullopt;
  return pos;
}

}  // namespace

// Accepts ".{target}.tmp-{pid}-{digits}" with one more "-{digits}" at most: ".a.tmp-12-3" and
// ".a.tmp-12-3-4" give 12, ".a.tmp-12" gives nothing.
std::optional<long> temporary_writer_pid(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  // The last mark counts, so a target whose own name contains ".tmp-" is still split correctly.
  const std::size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;  // ".{target}" needs a target
  const std::size_t pid_at = mark + kMark.size();
  const auto pid_end = skip_digits(name, pid_at);
  if (!pid_end || *pid_end >= name.size() || name[*pid_end] != '-') return std::nullopt;
  auto end = skip_digits(name, *pid_end + 1);
  if (!end) return std::nullopt;
  if (*end < name.size()) {
    if (name[*end] != '-') return std::nullopt;
    end = skip_digits(name, *end + 1);
    if (!end || *end != name.size()) return std::nullopt;
  }
  const std::string_view digits = name.substr(pid_at, *pid_end - pid_at);
  if (digits.size() > 9) return std::nullopt;  // no process id of this system is that long
  // At most nine digits reach this loop, and 999999999 fits even a 32-bit long.
  long pid = 0;
  for (const char c : digits) pid = pid * 10 + (c - '0');
  if (pid <= 0) return std::nullopt;
  return pid;
}

// The process id merely qualifies the name; whether that process still runs is not asked.
// `abandoned_after` must therefore exceed the longest time a live writer leaves its file
// untouched.
void remove_dead_temporaries(const fs::path& folder, std::chrono::seconds abandoned_after) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (!temporary_writer_pid(path.filename().native())) continue;
    struct stat st {};
    // `lstat` does not follow links, so a link or folder with such a name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const auto untouched = std::chrono::duration_cast<std::chrono::nanoseconds>(now) - modified;
    // A modification time in the future, as after the clock was set back, keeps the file. Ages are
    // cut to whole seconds: with a limit of 60, a file untouched for 60.9 s stays and one of 61 s
    // goes.
    if (untouched <= std::chrono::nanoseconds(0) ||
        std::chrono::duration_cast<std::chrono::seconds>(untouched) <= abandoned_after)
      continue;
    ::unlink(path.c_str());
  }
}

namespace {

std::optional<NamespaceIdentity> read_namespace_identity() {
  char host[256] = {};
  // The zeroed buffer and the spared last byte keep the name terminated even when it is truncated.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
  std::string name(host);
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!keep) c = '_';
  }
  struct stat ns {};
  // `stat` follows the link to the namespace itself, whose device and inode numbers identify it.
  // Process ids can be compared only within one such namespace.
  if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
  return NamespaceIdentity{std::move(name), fmt::format("{}:{}", static_cast<std::uint64_t>(ns.st_dev),
                                                       static_cast<std::uint64_t>(ns.st_ino))};
}

}  // namespace

const std::optional<NamespaceIdentity>& process_namespace_identity() {
  // Initialised once, even with several threads calling. A failed reading is kept for the life of
  // the process too.
  static const std::optional<NamespaceIdentity> identity = read_namespace_identity();
  return identity;
}

}  // namespace corvane_io::cache
