#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/interrupt.hpp"

namespace corvane_core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// What a writer of its own finds wrong beside the system's errors: 1 a target it may not replace,
// 2 a temporary gone before its rename.
class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane file kind"; }
  std::string message(int value) const override {
    if (value == 2) {
      return fmt::format(
          "its temporary was removed as abandoned before it could be renamed: nothing was written to it for "
          "longer than {} s; the call may be retried",
          kTemporaryAbandonedAfter.count());
    }
    return "not a regular file";
  }
};

const FileKindCategory& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

std::string refusal_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return {};
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Whether the links at `path` lead through the kernel's folder of a process's open descriptors
// (/dev/stdout -> /proc/self/fd/1): such a path names a stream or a file the process holds, whatever
// it is (a terminal, a pipe, the file the output was redirected to, a database it has open).
bool leads_through_descriptor_folder(fs::path path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const fs::path folder = folder_of(path);
    struct statfs where {};
    if (::statfs(folder.c_str(), &where) == 0 && where.f_type == PROC_SUPER_MAGIC) return true;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return false;
    path = next.is_absolute() ? next : folder / next;
  }
  return false;
}

// Whether the path itself, as the caller wrote it, names an open descriptor: an entry of a descriptor
// folder (/proc/self/fd/N, /proc/<pid>/fd/N, /dev/fd/N: links before the last name are the caller's
// own way there), or one of the system's links in /dev that lead into one (/dev/stdout, /dev/stderr).
// Only the system may put a link in /dev, so a link named there is the system's, while a link
// anywhere else that leads to a descriptor was put there by someone, not chosen by the caller.
bool names_descriptor_itself(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  const fs::path folder = folder_of(path);
  struct statfs where {};
  if (::statfs(folder.c_str(), &where) == 0 && where.f_type == PROC_SUPER_MAGIC) return true;
  struct stat in {};
  struct stat dev {};
  return ::stat(folder.c_str(), &in) == 0 && ::stat("/dev", &dev) == 0 && in.st_dev == dev.st_dev &&
         in.st_ino == dev.st_ino && leads_through_descriptor_folder(path);
}

// A link someone put at the path that leads to a descriptor the process holds: renaming over it
// replaces the link alone, and writing through it would overwrite whatever that descriptor holds.
bool planted_descriptor_link(const fs::path& path) {
  return leads_through_descriptor_folder(path) && !names_descriptor_itself(path);
}

// The longest file name a folder takes, from its (f)pathconf answer; the usual 255 bytes when it
// cannot be asked.
std::size_t name_limit(long asked) {
  return asked > 0 ? static_cast<std::size_t>(asked) : 255;
}

constexpr std::string_view kTemporaryMark = ".tmp-";

// ".{target}.tmp-{pid}-{counter}", the part taken from the target cut short when the whole would
// pass the folder's name limit (a name the file system allows can be as long as the limit itself):
// the temporary keeps its pattern and a prefix of the target's name, cut before a UTF-8 sequence
// rather than within it, and at least one byte of it.
std::string temporary_name(std::string_view target, long pid, unsigned long counter, std::size_t limit) {
  const std::string tail = fmt::format("{}{}-{}", kTemporaryMark, pid, counter);
  std::size_t keep = target.size();
  if (1 + keep + tail.size() > limit) {
    keep = limit > tail.size() + 1 ? std::min(keep, limit - tail.size() - 1) : 1;
    while (keep > 1 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
  }
  return fmt::format(".{}{}", target.substr(0, std::max<std::size_t>(keep, 1)), tail);
}

// The part taken from the target of a name of this writer's temporaries, ".{taken}.tmp-{pid}-{counter}";
// nothing for any other name.
std::optional<std::string_view> temporary_taken(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const auto digits = [&](std::size_t from, char end) -> std::size_t {
    std::size_t at = from;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    const bool ends = end == '\0' ? at == name.size() : at < name.size() && name[at] == end;
    return at > from && ends ? at : std::string_view::npos;
  };
  const std::size_t pid_end = digits(mark + kTemporaryMark.size(), '-');
  if (pid_end == std::string_view::npos || digits(pid_end + 1, '\0') == std::string_view::npos)
    return std::nullopt;
  return name.substr(1, mark - 1);
}

// Whether `name` is one this writer gives the temporaries of `target` in a folder whose name limit is
// `limit`, in any process: the target's whole name, or a prefix of it where the whole would not have
// fitted.
bool is_temporary_of(std::string_view name, std::string_view target, std::size_t limit) {
  const auto taken = temporary_taken(name);
  if (!taken) return false;
  if (*taken == target) return true;
  return taken->size() < target.size() && target.starts_with(*taken) &&
         name.size() + (target.size() - taken->size()) > limit;
}

// The outputs' own sweep: before an output is written, the temporaries of that output in its folder
// that no writer has touched for longer than the abandon age are removed (a writer killed between its
// temporary and the rename leaves a whole chart there, and an output folder has no cache sweep of its
// own). Only regular files of the target's own pattern, never through a link; one whose time lies in
// the future is kept. Never fails.
//
// Listing a folder of many thousands of maps for every map written into it would cost more than
// drawing a small map (17 ms for 20,000 names here), so the temporaries' names found by a listing
// are kept, and the folder is listed again
// - once a minute has passed: a temporary that appears after a listing has its creation time then,
//   so it cannot have been abandoned before the kept names are a minute old and the folder is listed
//   again;
// - sooner when something other than this process's own writes changed the folder (its modification
//   time is not the one the last write here left), so that a temporary given an old time (a copy that
//   keeps times) goes soon: at once for a folder of a few hundred names, listed in microseconds (less
//   than the smallest map costs to draw), and for a bigger one not before a hundred times the
//   processor time of its last listing has passed. Another process writing into a big folder changes
//   it with every write of its own: the listings this brings about take at most a hundredth of the
//   time whatever the folder holds.
class OutputTemporaries {
 public:
  static OutputTemporaries& instance() {
    static OutputTemporaries sweeps;
    return sweeps;
  }

  void sweep(const fs::path& target) {
    const std::string own = target.filename().native();
    if (own.empty()) return;
    const fs::path named = folder_of(target);
    const int folder = ::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    struct stat st {};
    if (::fstat(folder, &st) == 0) sweep_in(folder, st, named.native(), own);
    ::close(folder);
  }

  // After a write in the target's folder: this process's own change is no reason to list it again.
  void written(const fs::path& target) {
    struct stat st {};
    if (::stat(folder_of(target).c_str(), &st) != 0) return;
    const std::lock_guard lock(mutex_);
    const auto kept = folders_.find({st.st_dev, st.st_ino});
    if (kept != folders_.end()) kept->second.changed = st.st_mtim;
  }

 private:
  static constexpr std::chrono::seconds kRelistAfter{60};
  static constexpr int kListingShare = 100;  // a listing again for a change after this many times its cost
  static constexpr std::size_t kSmallFolder = 512;  // names: listed again for any change

  struct Listing {
    std::string folder;  // as the writer named it: a folder made again may take a removed one's inode
    timespec changed{};  // the folder's modification time when last listed or written here
    std::chrono::steady_clock::time_point listed;
    std::chrono::nanoseconds cost{};       // the processor time the listing took on its thread
    std::size_t names = 0;                 // how many names the folder held
    std::vector<std::string> temporaries;  // names of this writer's temporaries, of any target
  };

  // The calling thread's processor time: a listing preempted on a busy machine costs no more for it.
  static std::chrono::nanoseconds thread_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  static bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  // The temporaries' names in the folder, and how many names it holds.
  static std::pair<std::vector<std::string>, std::size_t> list(int folder) {
    std::vector<std::string> names;
    std::size_t all = 0;
    const int own_fd = ::dup(folder);  // closedir closes the descriptor it was given
    if (own_fd < 0) return {names, all};
    DIR* listing = ::fdopendir(own_fd);
    if (listing == nullptr) {
      ::close(own_fd);
      return {names, all};
    }
    while (const dirent* entry = ::readdir(listing)) {
      ++all;
      if (temporary_taken(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return {std::move(names), all};
  }

  void sweep_in(int folder, const struct stat& st, const std::string& named, const std::string& own) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    if (folders_.size() > 64)
      std::erase_if(folders_, [&](const auto& kept) { return now - kept.second.listed >= kRelistAfter; });
    Listing& kept = folders_[{st.st_dev, st.st_ino}];
    const auto since = now - kept.listed;
    if (kept.folder != named || since >= kRelistAfter ||
        (!same_time(kept.changed, st.st_mtim) &&
         (kept.names <= kSmallFolder || since >= kept.cost * kListingShare))) {
      const auto started = thread_time();
      auto [names, all] = list(folder);
      kept = Listing{named, st.st_mtim, now, thread_time() - started, all, std::move(names)};
    }
    if (kept.temporaries.empty()) return;
    const std::size_t limit = name_limit(::fpathconf(folder, _PC_NAME_MAX));
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    std::erase_if(kept.temporaries, [&](const std::string& name) {
      if (!is_temporary_of(name, own, limit)) return false;
      struct stat file {};
      if (::fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
      if (!S_ISREG(file.st_mode)) return false;
      const auto untouched = std::chrono::seconds(clock.tv_sec - file.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(clock.tv_nsec - file.st_mtim.tv_nsec);
      return untouched > kTemporaryAbandonedAfter && ::unlinkat(folder, name.c_str(), 0) == 0;
    });
  }

  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Listing> folders_;
};

}  // namespace

std::error_code not_a_regular_file() {
  return {1, file_kind_category()};
}

std::error_code temporary_removed() {
  return {2, file_kind_category()};
}

// What cannot be looked at is left to the rename to report.
std::error_code check_replaceable(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode) &&
      (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || planted_descriptor_link(target)))
    return {};
  return not_a_regular_file();
}

std::error_code write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                                  const AtomicWriteOptions& options) {
  const std::span<const std::uint8_t> whole[] = {bytes};
  return write_file_atomic(target, std::span<const std::span<const std::uint8_t>>(whole), options);
}

std::expected<AtomicFileWriter, std::error_code> AtomicFileWriter::open(const fs::path& target,
                                                                       AtomicWriteOptions options) {
  if (target.filename().empty()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parents) {
    if (const std::error_code ec = create_folders(dir)) return std::unexpected(ec);
  }
  if (const std::error_code refused = check_replaceable(target)) return std::unexpected(refused);
  // Process id plus a process-wide counter keeps concurrent writers (threads or processes) apart;
  // O_EXCL|O_NOFOLLOW means a name planted by someone else is never opened or followed.
  static std::atomic<unsigned long> counter{0};
  const std::size_t limit = options.temp_name ? 0 : name_limit(::pathconf(dir.c_str(), _PC_NAME_MAX));
  fs::path tmp;
  int fd = -1;
  int remade = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / (options.temp_name ? options.temp_name(static_cast<unsigned>(attempt))
                                   : temporary_name(target.filename().native(), static_cast<long>(::getpid()),
                                                    counter.fetch_add(1), limit));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(options.mode));
    if (fd >= 0 || errno == EEXIST) continue;
    // The folders made for the file were removed since (by another process giving up): made again.
    if (errno == ENOENT && options.create_parents && remade++ < 4) {
      if (const std::error_code ec = create_folders(dir)) return std::unexpected(ec);
      --attempt;
      continue;
    }
    return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  // Bits the new file cannot take (a set-group-id bit outside the group) leave it with the mode it
  // was created with: no reason to refuse the write.
  struct stat old {};
  if (options.keep_mode && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    (void)::fchmod(fd, old.st_mode & 07777);
  return AtomicFileWriter(target, std::move(tmp), fd, options.fsync, std::move(options.placed));
}

AtomicFileWriter::AtomicFileWriter(fs::path target, fs::path temp, int fd, bool fsync,
                                   std::function<void(const struct stat&)> placed)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(fd),
      fsync_(fsync),
      placed_(std::move(placed)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      fsync_(other.fsync_),
      placed_(std::move(other.placed_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    abort();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
    fsync_ = other.fsync_;
    placed_ = std::move(other.placed_);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { abort(); }

void AtomicFileWriter::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::error_code AtomicFileWriter::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec = write_all(fd_, bytes);
  if (ec) abort();
  return ec;
}

std::error_code AtomicFileWriter::commit() {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec;
  if (fsync_) ec = fsync_retrying(fd_);
  // The file as flushed, to know it again at the target after the rename.
  struct stat flushed {};
  const bool watched = placed_ && !ec && ::fstat(fd_, &flushed) == 0;
  if (::close(fd_) != 0 && !ec) ec = last_error();
  fd_ = -1;
  // The target may have been replaced by a folder or a device while the bytes came.
  if (!ec) ec = check_replaceable(target_);
  // rename() replaces a link at the target itself, never the file it points to.
  if (!ec && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    ec = last_error();
    // The temporary and the target share the folder: with the folder still there, a rename that
    // finds no such file lost its temporary.
    struct stat gone {};
    if (ec == std::errc::no_such_file_or_directory && ::lstat(temp_.c_str(), &gone) != 0 && errno == ENOENT &&
        ::stat(folder_of(temp_).c_str(), &gone) == 0 && S_ISDIR(gone.st_mode))
      ec = temporary_removed();
  }
  if (ec) {
    abort();
    return ec;
  }
  temp_.clear();
  if (fsync_) {
    fs::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)fsync_retrying(dfd);  // the data is in place; a folder that cannot be synced is no failure
      ::close(dfd);
    }
  }
  struct stat now {};
  if (watched && ::lstat(target_.c_str(), &now) == 0 && now.st_dev == flushed.st_dev &&
      now.st_ino == flushed.st_ino && now.st_size == flushed.st_size &&
      now.st_mtim.tv_sec == flushed.st_mtim.tv_sec && now.st_mtim.tv_nsec == flushed.st_mtim.tv_nsec)
    placed_(now);
  return {};
}

std::error_code write_file_atomic(const fs::path& target, std::span<const std::span<const std::uint8_t>> pieces,
                                  const AtomicWriteOptions& options) {
  auto writer = AtomicFileWriter::open(target, options);
  if (!writer) return writer.error();
  for (const auto& piece : pieces)
    if (std::error_code ec = writer->append(piece)) return ec;
  if (options.written) options.written();
  return writer->commit();
}

std::error_code write_file_atomic(const fs::path& target, std::string_view text,
                                  const AtomicWriteOptions& options) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      options);
}

namespace {

// What an in-place open accepts at the path once it is open.
enum class Expect {
  AnyFile,     // a file is created or truncated; a link is followed to whatever it names
  Stream,      // only a device or a FIFO: the path was looked at and found to be one
  Descriptor,  // what an open descriptor names; a regular file there is truncated
};

InPlaceWriteError refusal(mode_t mode) {
  InPlaceWriteError e{refusal_of(mode), {}};
  if (S_ISDIR(mode)) e.code = std::make_error_code(std::errc::is_a_directory);
  return e;
}

// Sends every byte to a descriptor opened without waiting: a reader that stops taking them makes
// the write wait for room a tenth of a second at a time, asking between waits whether to stop.
std::error_code send_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    const int why = errno;
    if (why != EINTR && why != EAGAIN && why != EWOULDBLOCK) return last_error();
    if (interrupt_requested()) return std::make_error_code(std::errc::operation_canceled);
    if (why == EINTR) continue;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, 100) < 0 && errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, InPlaceWriteError> write_in_place(const fs::path& path,
                                                      std::span<const std::uint8_t> bytes, unsigned mode,
                                                      Expect expect) {
  const auto os_error = [](std::error_code code) { return std::unexpected(InPlaceWriteError{{}, code}); };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !refusal_of(st.st_mode).empty())
    return std::unexpected(refusal(st.st_mode));
  // O_NONBLOCK: a FIFO without a reader fails the open with ENXIO instead of waiting, and a reader
  // that stops reading cannot hold a write beyond the next look at the interrupt. A path that was
  // looked at is neither created nor truncated by the open: what stands there by then is checked first.
  const int create = expect == Expect::AnyFile ? O_CREAT | O_TRUNC : 0;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | create | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code code = last_error();
    if (::stat(path.c_str(), &st) == 0) {
      if (code.value() == ENXIO && S_ISFIFO(st.st_mode)) {
        return std::unexpected(InPlaceWriteError{"a FIFO with no reader", {}});
      }
      if (!refusal_of(st.st_mode).empty()) return std::unexpected(refusal(st.st_mode));
    }
    return os_error(code);
  }
  std::error_code code;
  if (::fstat(fd, &st) != 0) {
    code = last_error();
  } else if (!refusal_of(st.st_mode).empty()) {  // something else was put there meanwhile
    ::close(fd);
    return std::unexpected(refusal(st.st_mode));
  } else if (S_ISREG(st.st_mode) && expect == Expect::Stream) {
    code = std::make_error_code(std::errc::resource_unavailable_try_again);  // a file took the stream's place
  } else if (S_ISREG(st.st_mode) && expect == Expect::Descriptor && ::ftruncate(fd, 0) != 0) {
    code = last_error();
  }
  if (!code) code = send_all(fd, bytes);
  if (::close(fd) != 0 && !code && errno != EINTR) code = last_error();
  if (code) return os_error(code);
  return {};
}

std::expected<void, InPlaceWriteError> replace_whole(const fs::path& path,
                                                     std::span<const std::uint8_t> bytes, unsigned mode,
                                                     const std::function<void()>& written) {
  OutputTemporaries::instance().sweep(path);
  AtomicWriteOptions options;
  options.fsync = false;
  options.mode = mode;
  options.keep_mode = true;
  options.create_parents = true;
  options.written = written;
  const std::error_code code = write_file_atomic(path, bytes, options);
  OutputTemporaries::instance().written(path);
  if (!code) return {};
  // Something other than a file was put at the path while the bytes were written.
  if (code == not_a_regular_file()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !refusal_of(st.st_mode).empty()) {
      return std::unexpected(refusal(st.st_mode));
    }
    return std::unexpected(
        InPlaceWriteError{{}, std::make_error_code(std::errc::resource_unavailable_try_again)});
  }
  return std::unexpected(InPlaceWriteError{{}, code});
}

}  // namespace

std::optional<InPlaceWriteError> output_refusal(const fs::path& path) {
  struct stat st {};
  if (planted_descriptor_link(path)) return std::nullopt;  // replaced, whatever the descriptor holds
  if (::stat(path.c_str(), &st) != 0 || refusal_of(st.st_mode).empty()) return std::nullopt;
  return refusal(st.st_mode);
}

bool names_a_folder(const fs::path& path) {
  const fs::path last = path.filename();
  return !path.empty() && (last.empty() || last == "." || last == "..");
}

namespace {

std::error_code folder_error(int value) {
  return {value, std::generic_category()};
}

// The folders of `folder` that do not exist yet, outermost first, and the nearest one that does (empty
// for the current folder), or why they cannot be made as far as looking tells.
struct MissingFolders {
  std::vector<fs::path> missing;
  fs::path existing;
};

std::expected<MissingFolders, std::error_code> missing_folders(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(folder_error(ENOENT));
  if (folder.native().size() >= PATH_MAX) return std::unexpected(folder_error(ENAMETOOLONG));
  MissingFolders out;
  fs::path at = folder;
  // "maps/" names the folder "maps".
  if (at.filename().empty() && at.has_relative_path()) at = at.parent_path();
  for (int looks = 0;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(folder_error(ENOTDIR));
      out.existing = at;
      break;
    }
    const int err = errno;
    // A link to nothing cannot be made into a folder; a name under a file is judged at the file. A
    // folder another process made between the two looks is looked at again.
    if (err == ENOENT && ::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) || ++looks > 8) return std::unexpected(folder_error(ENOTDIR));
      continue;
    }
    if (err != ENOENT && err != ENOTDIR) return std::unexpected(folder_error(err));
    out.missing.push_back(at);
    const fs::path up = at.parent_path();
    if (up.empty() || up == at) break;
    at = up;
  }
  std::reverse(out.missing.begin(), out.missing.end());
  if (!out.missing.empty()) {
    // New folders live on the file system of the nearest one that exists.
    const fs::path base = out.existing.empty() ? fs::path(".") : out.existing;
    const std::size_t limit = name_limit(::pathconf(base.c_str(), _PC_NAME_MAX));
    for (const fs::path& name : out.missing) {
      if (name.filename().native().size() > limit) return std::unexpected(folder_error(ENAMETOOLONG));
    }
    // A folder the process may not make names in, or one on a read-only file system, refuses the
    // first mkdir: seen here, before any folder of the call is made.
    if (::faccessat(AT_FDCWD, base.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS))
      return std::unexpected(folder_error(errno));
  }
  return out;
}

}  // namespace

std::error_code folder_refusal(const fs::path& folder) {
  auto missing = missing_folders(folder);
  return missing ? std::error_code{} : missing.error();
}

std::error_code file_name_refusal(const fs::path& path) {
  if (path.native().size() >= PATH_MAX) return folder_error(ENAMETOOLONG);
  const fs::path name = path.filename();
  if (name.empty()) return {};
  // The limit of the nearest folder that exists: the folders still to make are on its file system.
  fs::path base = path.parent_path();
  struct stat st {};
  while (!base.empty() && !(::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    const fs::path up = base.parent_path();
    if (up == base) break;
    base = up;
  }
  if (base.empty()) base = ".";
  const std::size_t limit = name_limit(::pathconf(base.c_str(), _PC_NAME_MAX));
  if (name.native().size() > limit) return folder_error(ENAMETOOLONG);
  // The file is written under its temporary's name first: the longest this process can give it.
  const std::string temporary = temporary_name(name.native(), static_cast<long>(::getpid()),
                                               std::numeric_limits<unsigned long>::max(), limit);
  if (path.native().size() - name.native().size() + temporary.size() >= PATH_MAX)
    return folder_error(ENAMETOOLONG);
  return {};
}

namespace {

// Makes `folder` with its missing ancestors, adding each folder it makes to `made`, outermost first.
std::error_code make_folders(const fs::path& folder, std::vector<fs::path>& made) {
  // Another process may remove a folder while this one makes the folders below it: the making starts
  // again from a fresh look, a bounded number of times.
  for (int round = 0;; ++round) {
    auto planned = missing_folders(folder);
    if (!planned) return planned.error();
    int err = 0;
    for (const fs::path& at : planned->missing) {
      if (::mkdir(at.c_str(), 0777) == 0) {
        made.push_back(at);
        continue;
      }
      err = errno;
      if (err == EEXIST) {
        // Made by another process since the look, or a file put there: only a folder will do. One
        // gone again by now is looked for afresh.
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode)) {
            err = 0;
            continue;
          }
          err = ENOTDIR;
        } else if (errno == ENOENT) {
          err = ENOENT;
        }
      }
      break;
    }
    if (err == 0) return {};
    if (err != ENOENT || round >= 8) return folder_error(err);
  }
}

// Takes back the folders a making that then failed had made, innermost first, while each is empty:
// nothing of the call is in them yet. One that is not empty stops it there (it holds the rest).
void take_back(const std::vector<fs::path>& made) {
  for (auto at = made.rbegin(); at != made.rend(); ++at) {
    if (::rmdir(at->c_str()) != 0 && errno != ENOENT) return;
  }
}

}  // namespace

std::error_code create_folders(const fs::path& folder) {
  std::vector<fs::path> made;
  const std::error_code failed = make_folders(folder, made);
  if (failed) take_back(made);
  return failed;
}

std::optional<FoldersRefused> create_all_folders(std::span<const fs::path> folders) {
  std::vector<fs::path> made;
  for (std::size_t k = 0; k < folders.size(); ++k) {
    if (const std::error_code failed = make_folders(folders[k], made)) {
      take_back(made);
      return FoldersRefused{k, failed};
    }
  }
  return std::nullopt;
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category())
    return code.message();
  return fmt::format("{} (os error {})", std::system_category().message(code.value()), code.value());
}

std::string path_error_text(std::string_view lead, const fs::path& path, const std::error_code& code) {
  if (path.empty()) return fmt::format("{} \"\": the path is empty", lead);
  return fmt::format("{} {}: {}", lead, path.string(), os_error_text(code));
}

std::string cannot_create_folder_text(std::string_view what, const fs::path& folder,
                                      const std::error_code& code) {
  return path_error_text(fmt::format("cannot create {}", what), folder, code);
}

std::string cannot_write_file_text(const fs::path& path, const std::error_code& code) {
  return path_error_text("cannot write", path, code);
}

std::expected<void, InPlaceWriteError> write_file_in_place(const fs::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           unsigned mode) {
  return write_in_place(path, bytes, mode, Expect::AnyFile);
}

std::expected<void, InPlaceWriteError> write_output_file(const fs::path& path,
                                                         std::span<const std::uint8_t> bytes, unsigned mode,
                                                         const std::function<void()>& written) {
  const auto os_error = [](int value) {
    return std::unexpected(InPlaceWriteError{{}, std::error_code(value, std::system_category())});
  };
  if (path.empty()) return os_error(ENOENT);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno);
    return replace_whole(path, bytes, mode, written);
  }
  if (S_ISLNK(st.st_mode)) {
    if (names_descriptor_itself(path)) return write_in_place(path, bytes, mode, Expect::Descriptor);
    // A link put at the path that leads to a descriptor is replaced, never written through: the
    // descriptor may hold any file of the process's (a database, a log its standard error goes to).
    if (leads_through_descriptor_folder(path)) return replace_whole(path, bytes, mode, written);
    // A link to a file or to nothing is itself replaced; the file it named is left alone.
    struct stat to {};
    if (::stat(path.c_str(), &to) != 0) {
      if (errno != ENOENT && errno != ELOOP) return os_error(errno);
      return replace_whole(path, bytes, mode, written);
    }
    st = to;
  } else if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return os_error(errno);  // a file its owner made read-only is not replaced behind its back
  }
  if (S_ISREG(st.st_mode)) return replace_whole(path, bytes, mode, written);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return write_in_place(path, bytes, mode, Expect::Stream);
  return std::unexpected(refusal(st.st_mode));
}

}  // namespace corvane_core
