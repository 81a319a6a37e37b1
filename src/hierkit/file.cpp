/*
 * Opens HDF5 files from several byte sources and hands out their parsed object headers. The entry
 * points for a path, a buffer or a memory map wrap their input as a storage and pass it to one
 * common function, which reads the superblock first and then builds the shared context around it.
 * Later header requests go through that context's cache, and their field widths come from the
 * superblock.
 */
#include "hierkit/file.hpp"

namespace hierkit {

Result<std::shared_ptr<const ObjectHeader>> FileContext::get_or_parse_header(std::uint64_t address) const {
  {
    std::lock_guard lock(header_mutex);
    if (auto it = header_cache.find(address); it != header_cache.end()) return it->second;
  }
  // A failure in either step returns before the insertion, so errors are not cached and a later
  // call tries again.
  HK_TRY(auto header, ObjectHeader::parse_at_storage(*storage, address, O(), L(), limits()));
  HK_CHECK(ObjectHeader::resolve_shared_messages_storage(header.messages, *storage, O(), L(), limits()));
  auto shared = std::make_shared<const ObjectHeader>(std::move(header));
  std::lock_guard lock(header_mutex);
  // Two threads that miss together both parse, and the later one replaces the entry; the earlier
  // header lives on through its shared_ptr.
  header_cache[address] = shared;
  return shared;
}

Result<Hdf5File> Hdf5File::from_storage_with_options(std::shared_ptr<const Storage> storage,
                                                     Hdf5OpenOptions options) {
  HK_TRY(auto superblock, Superblock::parse_from_storage(*storage));
  auto context = std::make_shared<FileContext>();
  // Every address in the file counts from the base address (the superblock's own position in files
  // with a user block).
  context->storage = superblock.base_address != 0
                         ? std::make_shared<const ShiftedStorage>(std::move(storage), superblock.base_address)
                         : std::move(storage);
  // Moved only now, after the base address has been read from it.
  context->superblock = std::move(superblock);
  context->options = options;
  context->chunk_cache = std::make_shared<ChunkCache>(options.chunk_cache_bytes, options.chunk_cache_slots);
  context->filter_registry = options.filter_registry
                                 ? options.filter_registry
                                 : std::make_shared<const FilterRegistry>(FilterRegistry::builtin());
  return Hdf5File(std::move(context));
}

Result<Hdf5File> Hdf5File::from_vec_with_options(std::vector<std::uint8_t> bytes, Hdf5OpenOptions options) {
  return from_storage_with_options(std::make_shared<const BytesStorage>(std::move(bytes)), options);
}

Result<Hdf5File> Hdf5File::from_mmap_with_options(std::shared_ptr<const MemoryMap> map,
                                                  Hdf5OpenOptions options) {
  return from_storage_with_options(std::make_shared<const MmapStorage>(std::move(map)), options);
}

Result<Hdf5File> Hdf5File::open_with_options(const std::string& path, Hdf5OpenOptions options) {
  HK_TRY(auto storage, FileStorage::open(path));
  return from_storage_with_options(std::move(storage), options);
}

Result<std::uint64_t> Hdf5File::root_address() const {
  const auto& sb = context_->superblock;
  // The direct address wins when both are present.
  if (sb.root_object_header_address) return *sb.root_object_header_address;
  if (sb.root_symbol_table_entry) return sb.root_symbol_table_entry->object_header_address;
  return invalid_data("superblock has no root group reference");
}

}  // namespace hierkit
