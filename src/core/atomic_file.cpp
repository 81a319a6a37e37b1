#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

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

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::string refusal_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return {};
}

}  // namespace

std::error_code not_a_regular_file() {
  static const FileKindCategory category;
  return {1, category};
}

// What cannot be looked at is left to the rename to report.
std::error_code check_replaceable(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode) && (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode))) return {};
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
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
  }
  if (const std::error_code refused = check_replaceable(target)) return std::unexpected(refused);
  // Process id plus a process-wide counter keeps concurrent writers (threads or processes) apart;
  // O_EXCL|O_NOFOLLOW means a name planted by someone else is never opened or followed.
  static std::atomic<unsigned long> counter{0};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / (options.temp_name ? options.temp_name(static_cast<unsigned>(attempt))
                                   : fmt::format(".{}.tmp-{}-{}", target.filename().native(),
                                                 static_cast<long>(::getpid()), counter.fetch_add(1)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(options.mode));
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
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
  if (!ec && ::rename(temp_.c_str(), target_.c_str()) != 0) ec = last_error();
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

std::string in_place_refusal(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? refusal_of(st.st_mode) : std::string();
}

std::expected<void, InPlaceWriteError> write_file_in_place(const fs::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           unsigned mode) {
  const auto refuse = [](std::string what) {
    return std::unexpected(InPlaceWriteError{std::move(what), {}});
  };
  const auto os_error = [](std::error_code code) { return std::unexpected(InPlaceWriteError{{}, code}); };
  if (std::string what = in_place_refusal(path); !what.empty()) return refuse(std::move(what));
  struct stat st {};
  // O_NONBLOCK only for the open: a FIFO without a reader then fails with ENXIO instead of waiting.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code code = last_error();
    if (::stat(path.c_str(), &st) == 0) {
      if (code.value() == ENXIO && S_ISFIFO(st.st_mode)) return refuse("a FIFO with no reader");
      if (std::string what = refusal_of(st.st_mode); !what.empty()) return refuse(std::move(what));
    }
    return os_error(code);
  }
  if (::fstat(fd, &st) == 0 && !refusal_of(st.st_mode).empty()) {  // something else was put there meanwhile
    ::close(fd);
    return refuse(refusal_of(st.st_mode));
  }
  // A reader of a FIFO or a terminal takes the bytes at its own pace: the writes wait for it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::error_code code = write_all(fd, bytes);
  if (::close(fd) != 0 && !code && errno != EINTR) code = last_error();
  if (code) return os_error(code);
  return {};
}

}  // namespace corvane_core
