/*
 * Serves byte ranges from memory, a memory map, a file descriptor or a shifted view of another
 * storage. The first three check a range against the storage's length before touching any byte;
 * the shifted view only moves the offset and leaves that check to the storage it wraps. In-memory
 * bytes are shared with the returned buffer, while map and file bytes are copied into a new one.
 * Failed system calls come back as `Io` errors built from `errno`.
 */
#include "hierkit/storage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "hierkit/mapped_guard.hpp"

namespace hierkit {

namespace {
Error io_error(int err) {
  const std::error_code code(err, std::generic_category());
  return error_payload::Io{code, code.message()};
}

struct OpenedFile {
  int fd;
  std::uint64_t size;
};

// Opens `path` read-only and takes its size; the caller owns the descriptor.
Result<OpenedFile> open_read_only(const std::string& path) {
  // `c_str()` would end at an embedded NUL, so a shortened path, perhaps naming another file,
  // would be opened.
  if (path.find('\0') != std::string::npos) return fail(io_error(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since `close` may overwrite `errno`.
    const int err = errno;
    ::close(fd);
    return fail(io_error(err));
  }
  return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

MemoryMap::~MemoryMap() {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<std::shared_ptr<const MemoryMap>> MemoryMap::map_file(const std::string& path) {
  HK_TRY(const OpenedFile file, open_read_only(path));
  const auto size = static_cast<std::size_t>(file.size);
  // `mmap` refuses a length of zero, so an empty file becomes a null map of size 0, which the
  // destructor skips.
  if (size == 0) {
    ::close(file.fd);
    return std::make_shared<const MemoryMap>(nullptr, 0);
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  // Meaningful only if `mmap` failed. The mapping stays valid once the descriptor is closed.
  const int err = errno;
  ::close(file.fd);
  if (p == MAP_FAILED) return fail(io_error(err));
  return std::make_shared<const MemoryMap>(static_cast<const std::uint8_t*>(p), size);
}

Result<void> Storage::check_range(std::uint64_t offset, std::uint64_t len) const {
  // Must precede the sum below: offset UINT64_MAX with `len` 1 would wrap to 0 and pass as in
  // range.
  if (offset > UINT64_MAX - len) return fail(error_payload::OffsetOutOfBounds{offset});
  const std::uint64_t total = this->len();
  if (offset + len > total) {
    // With 100 bytes in total, 20 bytes at 90 leave 10 available; at 120 the answer is 0, not a
    // wrapped difference.
    return fail(error_payload::UnexpectedEof{offset, len, offset < total ? total - offset : 0});
  }
  return {};
}

Result<StorageBuffer> BytesStorage::read_range(std::uint64_t offset, std::uint64_t len) const {
  HK_CHECK(check_range(offset, len));
  return StorageBuffer(bytes_, static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
}

// The bytes are copied out of the map under a fault guard: a view would be read later, anywhere in
// the reader, where a file cut short under the map could only end the process.
Result<StorageBuffer> MmapStorage::read_range(std::uint64_t offset, std::uint64_t len) const {
  HK_CHECK(check_range(offset, len));
  // Every byte is written by the copy: the buffer is not zeroed first.
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(len));
  if (!mapped::copy(buffer.get(), map_->data() + offset, static_cast<std::size_t>(len))) {
    return fail(error_payload::Io{std::make_error_code(std::errc::io_error),
                                  "the file was cut short while it was read"});
  }
  return StorageBuffer(std::move(buffer), static_cast<std::size_t>(len));
}

Result<std::shared_ptr<FileStorage>> FileStorage::open(const std::string& path) {
  HK_TRY(const OpenedFile file, open_read_only(path));
  // The constructor is private, out of reach of `std::make_shared`. From here the object owns the
  // descriptor.
  return std::shared_ptr<FileStorage>(new FileStorage(file.fd, file.size));
}

FileStorage::~FileStorage() {
  ::close(fd_);
}

Result<StorageBuffer> FileStorage::read_range(std::uint64_t offset, std::uint64_t len) const {
  HK_CHECK(check_range(offset, len));
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(len));
  std::size_t filled = 0;
  // `pread` may return fewer bytes than asked, so each pass continues after those already filled.
  while (filled < len) {
    const ssize_t got = ::pread(fd_, buffer.get() + filled, static_cast<std::size_t>(len) - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) return fail(io_error(errno));
    // End of file inside a checked range: the file is now shorter than the length recorded at
    // opening. Without this exit the loop would never end.
    if (got == 0) {
      return fail(
          error_payload::Io{std::make_error_code(std::errc::io_error), "failed to fill whole buffer"});
    }
    filled += static_cast<std::size_t>(got);
  }
  return StorageBuffer(std::move(buffer), static_cast<std::size_t>(len));
}

Result<StorageBuffer> ShiftedStorage::read_range(std::uint64_t offset, std::uint64_t len) const {
  if (offset > UINT64_MAX - base_) return fail(error_payload::OffsetOutOfBounds{offset});
  auto r = inner_->read_range(offset + base_, len);
  if (!r) {
    // Report positions as the file's own addresses.
    if (const auto* eof = r.error().get_if<error_payload::UnexpectedEof>()) {
      // With base 512, a failure at inner offset 612 is reported at 100. The two counts are
      // relative to the range and need no shift.
      return fail(error_payload::UnexpectedEof{offset, eof->needed, eof->available});
    }
    if (r.error().is<error_payload::OffsetOutOfBounds>())
      return fail(error_payload::OffsetOutOfBounds{offset});
  }
  return r;
}

}  // namespace hierkit
