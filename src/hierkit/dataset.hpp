// Datasets: what makes an object a dataset, the handle built from its header, and lookup by path
// through the file's template cache (a path opened again costs a map lookup).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hierkit/attribute.hpp"
#include "hierkit/chunk_cache.hpp"
#include "hierkit/chunk_index.hpp"
#include "hierkit/datatype.hpp"
#include "hierkit/error.hpp"
#include "hierkit/group.hpp"
#include "hierkit/messages.hpp"

namespace hierkit {

struct FileContext;

// The per-dataset caches of chunk-index listings, shared by every handle opened through one template.
struct DatasetCaches {
  std::mutex mutex;
  // Listings for chunk rectangles, least recently used first out, at most 32.
  std::list<std::pair<ChunkBounds, std::shared_ptr<const std::vector<ChunkEntry>>>> bounded;
  std::shared_ptr<const std::vector<ChunkEntry>> full;  // set once
  // The assembled stored bytes of the whole dataset (chunked, every chunk stored, small enough to
  // keep); set once by the first whole read that keeps them, never replaced.
  std::shared_ptr<const std::vector<std::uint8_t>> whole_bytes;
  // A whole read into the caller's buffer has been made: the next one keeps its image. A dataset
  // read once (the usual case) so pays no second copy of itself.
  bool read_whole_before = false;
};

// The parsed metadata of one dataset, shared by the template cache and the handles opened from it.
struct DatasetTemplate {
  std::string name;
  std::uint64_t address = 0;
  DataspaceMessage dataspace;
  Datatype datatype;
  DataLayout layout;
  std::optional<FillValueMessage> fill_value;
  std::optional<FilterPipelineMessage> filters;
  std::vector<AttributeMessage> attributes;
  std::shared_ptr<DatasetCaches> caches = std::make_shared<DatasetCaches>();
};

class Dataset {
 public:
  Dataset(std::shared_ptr<const DatasetTemplate> meta, std::shared_ptr<const FileContext> context)
      : meta_(std::move(meta)), context_(std::move(context)) {}

  const std::string& name() const { return meta_->name; }
  std::uint64_t address() const { return meta_->address; }
  const std::vector<std::uint64_t>& shape() const { return meta_->dataspace.dims; }
  const DataspaceMessage& dataspace() const { return meta_->dataspace; }
  const Datatype& datatype() const { return meta_->datatype; }
  const DataLayout& layout() const { return meta_->layout; }
  const std::optional<FillValueMessage>& fill_value() const { return meta_->fill_value; }
  const std::optional<FilterPipelineMessage>& filters() const { return meta_->filters; }
  std::vector<Attribute> attributes() const;
  Result<Attribute> attribute(const std::string& name) const;
  const std::shared_ptr<const FileContext>& context() const { return context_; }
  const std::shared_ptr<const DatasetTemplate>& meta() const { return meta_; }

  // Stored chunks of a chunked dataset (within `bounds` when given), from the dataset's caches
  // when the same listing was made before.
  Result<std::shared_ptr<const std::vector<ChunkEntry>>> collect_chunk_entries(
      const std::optional<ChunkBounds>& bounds) const;
  // One chunk's decoded bytes, through the file's decoded-chunk cache.
  Result<SharedBytes> load_chunk_data(const ChunkEntry& entry) const;
  // Bytes of one element (the datatype's element size).
  std::uint64_t element_size() const;

  // Opens the object at `child` as a dataset: nullopt when it is not one (no dataspace, datatype or
  // layout: groups and committed datatypes); a header or attribute that cannot be read is an error.
  static Result<std::optional<Dataset>> try_open_child(std::shared_ptr<const FileContext> context,
                                                       const ChildEntry& child);

 private:
  std::shared_ptr<const DatasetTemplate> meta_;
  std::shared_ptr<const FileContext> context_;
};

// "/" followed by the non-empty components of `path`; nullopt when there are none.
std::optional<std::string> normalise_dataset_path(const std::string& path);

}  // namespace hierkit
