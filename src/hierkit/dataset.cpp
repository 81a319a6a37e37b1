/*
 * Turns a parsed object header into a dataset handle and resolves slash-separated paths to such
 * handles. A header counts as a dataset only if it holds a dataspace, a datatype and a layout;
 * their contents are copied into one shared template, which handles then read without parsing the
 * header again. Path lookup first reduces the path to a normal form, tries the file's template
 * cache under its mutex, and otherwise walks the groups from the root and stores the template it
 * finds.
 */
#include "hierkit/dataset.hpp"

#include "hierkit/file.hpp"

namespace hierkit {

Result<std::optional<Dataset>> Dataset::try_open_child(std::shared_ptr<const FileContext> context,
                                                       const ChildEntry& child) {
  HK_TRY(const auto header, context->get_or_parse_header(child.address));
  const DataspaceMessage* space = nullptr;
  const Datatype* type = nullptr;
  const FillValueMessage* fill = nullptr;
  const DataLayout* layout = nullptr;
  const FilterPipelineMessage* filters = nullptr;
  // The pointers refer into the header's message list, so the header must outlive them. If a kind
  // of message occurs twice, the later one wins.
  for (const auto& m : header->messages) {
    if (const auto* p = std::get_if<DataspaceMessage>(&m)) space = p;
    if (const auto* p = std::get_if<Datatype>(&m)) type = p;
    if (const auto* p = std::get_if<FillValueMessage>(&m)) fill = p;
    if (const auto* p = std::get_if<DataLayout>(&m)) layout = p;
    if (const auto* p = std::get_if<FilterPipelineMessage>(&m)) filters = p;
  }
  // Leaving before attributes are collected means an unreadable attribute on a group is not
  // reported as an error here.
  if (space == nullptr || type == nullptr || layout == nullptr) return std::optional<Dataset>{};
  HK_TRY(auto attributes, collect_attribute_messages_storage(header->messages, *context->storage,
                                                             context->O(), context->L(), context->limits()));
  auto meta = std::make_shared<DatasetTemplate>();
  meta->name = child.name;
  meta->address = child.address;
  meta->dataspace = *space;
  meta->datatype = *type;
  meta->layout = *layout;
  if (auto* chunked = std::get_if<layout::Chunked>(&meta->layout)) {
    // Layout versions 4 and 5 store the element size as one more chunk dimension.
    if (chunked->chunk_dims.size() == space->dims.size() + 1) {
      const std::uint32_t last = chunked->chunk_dims.back();
      chunked->chunk_dims.pop_back();
      if (chunked->element_size == 0) chunked->element_size = last;
    }
  }
  if (fill != nullptr && fill->value) {
    meta->fill_value = *fill;
  } else {
    // NetCDF-4 keeps its fill value in a `_FillValue` attribute when the fill message has none. Its
    // bytes are used only when they are one element of the dataset's own size; anything else would
    // tile a wrong pattern into unwritten storage.
    const auto element = dtype_element_size(*type);
    for (const auto& a : attributes) {
      if (a.name != "_FillValue") continue;
      const auto count = a.dataspace.element_count();
      if (!count || *count != 1) break;
      if (element && a.data.size() == *element) {
        FillValueMessage f;
        if (!a.data.empty()) f.value = a.data;
        f.defined = !a.data.empty();
        meta->fill_value = std::move(f);
      }
      // Only the first attribute of that name is considered; if it was rejected, the fill value
      // stays unset.
      break;
    }
  }
  if (filters != nullptr) meta->filters = *filters;
  meta->attributes = std::move(attributes);
  return std::optional<Dataset>(Dataset(std::move(meta), std::move(context)));
}

std::vector<Attribute> Dataset::attributes() const {
  std::vector<Attribute> out;
  for (const auto& m : meta_->attributes) out.push_back(attribute_from_message_storage(m, *context_));
  return out;
}

Result<Attribute> Dataset::attribute(const std::string& name) const {
  for (const auto& m : meta_->attributes) {
    if (m.name == name) return attribute_from_message_storage(m, *context_);
  }
  return fail(error_payload::AttributeNotFound{name});
}

// Repeated, leading and trailing slashes vanish, so "a//b/" and "/a/b" share the key "/a/b", while
// "" and "/" give nullopt. The parts "." and ".." are kept as ordinary names.
std::optional<std::string> normalise_dataset_path(const std::string& path) {
  std::string key;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string::npos ? path.size() : j;
    if (end > i) key += "/" + path.substr(i, end - i);
    i = end + 1;
  }
  if (key.empty()) return std::nullopt;
  return key;
}

Result<Group> Hdf5File::root_group() const {
  HK_TRY(const auto address, root_address());
  return Group("/", context_, address, address);
}

Result<Dataset> Hdf5File::dataset(const std::string& path) const {
  const auto key = normalise_dataset_path(path);
  if (!key) return fail(with_context(error_payload::DatasetNotFound{path}, path));
  {
    // The lock covers only the lookup, not the walk below, so two threads may miss the same key
    // and both build a template; the later store replaces the earlier, whose handles keep it
    // alive.
    std::lock_guard lock(context_->template_mutex);
    if (auto it = context_->template_cache.find(*key); it != context_->template_cache.end()) {
      return Dataset(it->second, context_);
    }
  }
  HK_TRY(Group group, root_group());
  std::vector<std::string> parts;
  // Starts at 1 to pass the key's leading slash; a key has at least one component, so parts.back()
  // below is valid.
  for (std::size_t i = 1; i < key->size();) {
    const std::size_t j = key->find('/', i);
    const std::size_t end = j == std::string::npos ? key->size() : j;
    parts.push_back(key->substr(i, end - i));
    i = end + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = group.group(parts[i]);
    if (!next) return fail(with_context(std::move(next.error()), path));
    group = std::move(*next);
  }
  auto ds = group.dataset(parts.back());
  if (!ds) return fail(with_context(std::move(ds.error()), path));
  std::lock_guard lock(context_->template_mutex);
  context_->template_cache[*key] = ds->meta();
  return ds;
}

}  // namespace hierkit
