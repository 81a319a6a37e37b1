// Byte sources of the HDF5 reader. Everything hierkit learns about a file it reads through
// `Storage::read_range`; the returned `StorageBuffer` owns a share of the bytes, so it outlives both
// the request and the storage. Implementations are immutable after construction and safe to call
// from many threads at once (files use positioned reads, never a shared file position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hierkit/error.hpp"

namespace hierkit {

// A read-only memory map made by the caller (or by `map_file`); unmapped when the last share goes.
class MemoryMap {
 public:
  MemoryMap(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Maps the whole file at `path` read-only.
  static Result<std::shared_ptr<const MemoryMap>> map_file(const std::string& path);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class StorageBuffer {
 public:
  StorageBuffer() = default;
  StorageBuffer(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t offset, std::size_t len)
      : owner_(bytes), data_(bytes->data() + offset), size_(len) {}
  StorageBuffer(std::shared_ptr<const MemoryMap> map, std::size_t offset, std::size_t len)
      : owner_(map), data_(map->data() + offset), size_(len) {}
  // `len` bytes copied out of a map or a file (made without zeroing them first).
  StorageBuffer(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t len)
      : owner_(bytes), data_(bytes.get()), size_(len) {}

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> operator*() const { return bytes(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Exactly `len` bytes at `offset`; `OffsetOutOfBounds` when the end overflows, `UnexpectedEof` when
  // it lies past `len()`.
  virtual Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t len) const = 0;

 protected:
  // The shared range check of every implementation.
  Result<void> check_range(std::uint64_t offset, std::uint64_t len) const;
};

class BytesStorage final : public Storage {
 public:
  explicit BytesStorage(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  std::uint64_t len() const override { return bytes_->size(); }
  Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t len) const override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// Ranges of a map are copied out under a fault guard (hierkit/mapped_guard.hpp): a file cut short
// under the map gives an `Io` error, never a signal.
class MmapStorage final : public Storage {
 public:
  explicit MmapStorage(std::shared_ptr<const MemoryMap> map) : map_(std::move(map)) {}
  std::uint64_t len() const override { return map_->size(); }
  Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t len) const override;

 private:
  std::shared_ptr<const MemoryMap> map_;
};

class FileStorage final : public Storage {
 public:
  // Opens `path` read-only and records its length from the file's status.
  static Result<std::shared_ptr<FileStorage>> open(const std::string& path);
  ~FileStorage() override;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;
  std::uint64_t len() const override { return len_; }
  Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t len) const override;

 private:
  FileStorage(int fd, std::uint64_t len) : fd_(fd), len_(len) {}
  int fd_;
  std::uint64_t len_;
};

// A view of another storage that starts `base` bytes into it: HDF5 addresses are relative to the
// superblock's base address (the start of the superblock for files with a user block).
class ShiftedStorage final : public Storage {
 public:
  ShiftedStorage(std::shared_ptr<const Storage> inner, std::uint64_t base)
      : inner_(std::move(inner)), base_(base) {}
  std::uint64_t len() const override { return inner_->len() > base_ ? inner_->len() - base_ : 0; }
  Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t len) const override;

 private:
  std::shared_ptr<const Storage> inner_;
  std::uint64_t base_;
};

}  // namespace hierkit
