// The file handle: one shared context per opened HDF5 file (byte source, superblock, caches); copies
// of an `Hdf5File` and everything opened from it share it. Usable from many threads at once; the
// header cache's mutex is held only for a lookup or an insertion, never while parsing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hierkit/chunk_cache.hpp"
#include "hierkit/error.hpp"
#include "hierkit/filters.hpp"
#include "hierkit/limits.hpp"
#include "hierkit/object_header.hpp"
#include "hierkit/storage.hpp"
#include "hierkit/superblock.hpp"

namespace hierkit {

class Group;
class Dataset;
struct DatasetTemplate;

struct Hdf5OpenOptions {
  // Absent: the built-in filters.
  std::shared_ptr<const FilterRegistry> filter_registry;
  std::size_t chunk_cache_bytes = 64ull << 20;
  std::size_t chunk_cache_slots = 521;
  // Chunked reads of at least this many decoded bytes load their chunks on the shared worker pool;
  // smaller ones one after another on the calling thread (handing them out would cost more).
  std::size_t pool_read_bytes = 256ull << 10;
  Limits limits;
};

struct FileContext {
  // Addresses are relative to the superblock's base address; `storage` already applies it.
  std::shared_ptr<const Storage> storage;
  Superblock superblock;
  Hdf5OpenOptions options;
  std::shared_ptr<ChunkCache> chunk_cache;
  std::shared_ptr<const FilterRegistry> filter_registry;

  mutable std::mutex header_mutex;
  mutable std::map<std::uint64_t, std::shared_ptr<const ObjectHeader>> header_cache;

  mutable std::mutex template_mutex;
  mutable std::map<std::string, std::shared_ptr<const DatasetTemplate>> template_cache;

  // The members (name, object address) of each group whose links were resolved, by group address:
  // opening the datasets of a group one by one resolves its links once, not once per dataset.
  mutable std::mutex children_mutex;
  mutable std::map<std::uint64_t, std::shared_ptr<const std::vector<std::pair<std::string, std::uint64_t>>>>
      children_cache;

  std::uint8_t O() const { return superblock.size_of_offsets; }
  std::uint8_t L() const { return superblock.size_of_lengths; }
  const Limits& limits() const { return options.limits; }

  // The only way to obtain object headers: parsed once (with shared messages resolved) and shared.
  Result<std::shared_ptr<const ObjectHeader>> get_or_parse_header(std::uint64_t address) const;
};

class Hdf5File {
 public:
  static Result<Hdf5File> from_vec_with_options(std::vector<std::uint8_t> bytes,
                                                Hdf5OpenOptions options = {});
  static Result<Hdf5File> from_mmap_with_options(std::shared_ptr<const MemoryMap> map,
                                                 Hdf5OpenOptions options = {});
  static Result<Hdf5File> open_with_options(const std::string& path, Hdf5OpenOptions options = {});
  static Result<Hdf5File> from_storage_with_options(std::shared_ptr<const Storage> storage,
                                                    Hdf5OpenOptions options = {});

  const Superblock& superblock() const { return context_->superblock; }
  const std::shared_ptr<const FileContext>& context() const { return context_; }
  Result<std::shared_ptr<const ObjectHeader>> object_header(std::uint64_t address) const {
    return context_->get_or_parse_header(address);
  }
  Result<Group> root_group() const;
  // The dataset at a slash-separated path ("a/b", "/a/b" and "//a//b/" are one path); failures
  // name the path: "p/q/r: group not found: p".
  Result<Dataset> dataset(const std::string& path) const;
  // The root group's object header address (v2/v3 superblocks, or the v0/v1 root entry).
  Result<std::uint64_t> root_address() const;

 private:
  explicit Hdf5File(std::shared_ptr<const FileContext> context) : context_(std::move(context)) {}
  std::shared_ptr<const FileContext> context_;
};

}  // namespace hierkit
