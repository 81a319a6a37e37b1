// Object-header messages other than datatype and dataspace: layout, fill value, filter pipeline,
// external files, links, group and attribute bookkeeping, shared-message references, and the one
// dispatcher `parse_message` keyed by message type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hierkit/cursor.hpp"
#include "hierkit/datatype.hpp"
#include "hierkit/error.hpp"

namespace hierkit {

// ---- layout ----
namespace chunk_index {
// Filter details of the one chunk, kept here because this layout has no separate index structure
// to hold them. In HDF5 a set bit in `filter_mask` means the filter at that position of the
// pipeline was skipped for the chunk.
struct SingleChunk {
  std::uint64_t filtered_size = 0;
  std::uint32_t filter_mask = 0;
  friend bool operator==(const SingleChunk&, const SingleChunk&) = default;
};
// HDF5 stores these chunks back to back from the index address, so a chunk is found by arithmetic
// and there are no parameters to keep. Being empty, two values compare equal, and equality of the
// variant then comes down to holding the same alternative.
struct Implicit {
  friend bool operator==(const Implicit&, const Implicit&) = default;
};
struct FixedArray {
  // Neither member has a default, so both must be set when the struct is created; a
  // default-initialised one holds indeterminate values.
  std::uint8_t page_bits;
  std::uint8_t size_width;
  friend bool operator==(const FixedArray&, const FixedArray&) = default;
};
struct ExtensibleArray {
  // Five members of one type and no defaults: brace initialisation depends on this order, and
  // swapping two of them would still compile.
  std::uint8_t max_bits, index_elements, min_pointers, min_elements, size_width;
  friend bool operator==(const ExtensibleArray&, const ExtensibleArray&) = default;
};
struct BTreeV2 {
  friend bool operator==(const BTreeV2&, const BTreeV2&) = default;
};
}  // namespace chunk_index
using ChunkIndexType = std::variant<chunk_index::SingleChunk, chunk_index::Implicit, chunk_index::FixedArray,
                                    chunk_index::ExtensibleArray, chunk_index::BTreeV2>;

namespace layout {
// The raw data sits in the object header itself. The vector owns its bytes, so they stay valid
// after the header buffer is gone.
struct Compact {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Compact&, const Compact&) = default;
};
// Has no separate flag for storage that was never allocated; HDF5 writes that case as an address
// of all one bits.
struct Contiguous {
  std::uint64_t address;
  std::uint64_t size;
  friend bool operator==(const Contiguous&, const Contiguous&) = default;
};
struct Chunked {
  std::vector<std::uint32_t> chunk_dims;
  std::uint32_t element_size = 0;
  // What this address points to depends on `index`: the root of a version 1 B-tree when `index` is
  // empty, otherwise the structure named by the alternative held.
  std::uint64_t index_address = 0;
  std::optional<ChunkIndexType> index;  // absent for layout versions 1-3 (v1 B-tree)
  std::uint8_t flags = 0;               // versions 4 and 5
  friend bool operator==(const Chunked&, const Chunked&) = default;
};
}  // namespace layout
using DataLayout = std::variant<layout::Compact, layout::Contiguous, layout::Chunked>;

// Serves both the old fill value message (type 4) and the newer one (type 5), which is why
// shared-message resolution accepts it for a reference of type 4. An absent `value` and an empty
// vector are different states and compare unequal, and `defined` is stored separately from both.
struct FillValueMessage {
  std::optional<std::vector<std::uint8_t>> value;
  bool defined = false;
  std::uint8_t write_time = 0;
  friend bool operator==(const FillValueMessage&, const FillValueMessage&) = default;
};

struct FilterDescription {
  std::uint16_t id = 0;
  std::optional<std::string> name;
  std::vector<std::uint32_t> client_data;
  bool optional = false;  // flags bit 0: the library may skip the filter when writing
  friend bool operator==(const FilterDescription&, const FilterDescription&) = default;
};
// Order matters: HDF5 applies the filters in this order on writing and in reverse on reading, and
// bit n of a chunk's filter mask refers to entry n.
struct FilterPipelineMessage {
  std::vector<FilterDescription> filters;
  friend bool operator==(const FilterPipelineMessage&, const FilterPipelineMessage&) = default;
};

struct ExternalFileEntry {
  // `name_offset` is a position in the local heap at `heap_address`, not the name itself, so the
  // heap must be read to learn which file is meant. The three members share a type, so brace
  // initialisation relies on their order.
  std::uint64_t name_offset, file_offset, size;
  friend bool operator==(const ExternalFileEntry&, const ExternalFileEntry&) = default;
};
struct ExternalFilesMessage {
  std::uint64_t heap_address = 0;
  std::vector<ExternalFileEntry> entries;
  friend bool operator==(const ExternalFilesMessage&, const ExternalFilesMessage&) = default;
};

// ---- links and groups ----
namespace link_target {
// Points at the target's object header. Unlike the two path-based kinds, it needs no name lookup.
struct Hard {
  std::uint64_t address;
  friend bool operator==(const Hard&, const Hard&) = default;
};
// The path is only text until the link is followed, so its target may not exist.
struct Soft {
  std::string path;
  friend bool operator==(const Soft&, const Soft&) = default;
};
struct External {
  std::string file;
  std::string path;
  friend bool operator==(const External&, const External&) = default;
};
}  // namespace link_target
using LinkTarget = std::variant<link_target::Hard, link_target::Soft, link_target::External>;

struct LinkMessage {
  // Optional because 0 is a valid creation order and could not also stand for "not recorded".
  std::optional<std::uint64_t> creation_order;
  std::string name;
  LinkTarget target;
  friend bool operator==(const LinkMessage&, const LinkMessage&) = default;
};

// Describes links kept outside the header, in a fractal heap with a B-tree indexing them by name.
// The optional members are present only when creation order is tracked or indexed, so test them
// before use.
struct LinkInfoMessage {
  std::optional<std::uint64_t> max_creation_index;
  std::uint64_t fractal_heap_address = 0;
  std::uint64_t name_index_address = 0;
  std::optional<std::uint64_t> creation_order_index_address;
  bool creation_order_tracked = false;
  bool creation_order_indexed = false;
  friend bool operator==(const LinkInfoMessage&, const LinkInfoMessage&) = default;
};

struct AttributeInfoMessage {
  // 16 bits wide, whereas the matching field for links has 64; the two structs are otherwise alike
  // but not interchangeable.
  std::optional<std::uint16_t> max_creation_index;
  std::uint64_t fractal_heap_address = 0;
  std::uint64_t name_index_address = 0;
  std::optional<std::uint64_t> creation_order_index_address;
  bool creation_order_tracked = false;
  bool creation_order_indexed = false;
  friend bool operator==(const AttributeInfoMessage&, const AttributeInfoMessage&) = default;
};

struct GroupInfoMessage {
  // HDF5 stores these as two optional pairs: the storage thresholds and the estimates. With
  // `max_compact` 8 and `min_dense` 6, a group moves to dense storage at its ninth link and
  // returns to compact storage only below six, which stops it from flipping back and forth.
  std::optional<std::uint16_t> max_compact, min_dense, estimated_entries, estimated_name_length;
  friend bool operator==(const GroupInfoMessage&, const GroupInfoMessage&) = default;
};

// Comes in two states. While `shared_datatype_address` is set, `datatype` is not the real type and
// the size of `data` says nothing about the element count; `resolve_attribute_datatype` fills in
// the type, cuts `data` to size and clears the address.
struct AttributeMessage {
  std::string name;
  Datatype datatype;
  DataspaceMessage dataspace;
  std::vector<std::uint8_t> data;
  // Set while the datatype is a reference to a committed datatype's object header that has not been
  // resolved yet; `data` then holds the rest of the message until resolution trims it.
  std::optional<std::uint64_t> shared_datatype_address;
  friend bool operator==(const AttributeMessage&, const AttributeMessage&) = default;
};

namespace shared {
// Address of an object header that holds the real message. The reference doesn't say which message
// there is meant, so the type has to come from `msg::Shared`.
struct Address {
  std::uint64_t address;
  friend bool operator==(const Address&, const Address&) = default;
};
// Identifies a message in the file's shared-message heap. `resolve_shared_messages_storage`
// returns an error for this form, as it has no table lookup.
struct HeapId {
  std::array<std::uint8_t, 8> id;
  friend bool operator==(const HeapId&, const HeapId&) = default;
};
}  // namespace shared
using SharedMessage = std::variant<shared::Address, shared::HeapId>;

// ---- the message enumeration ----
namespace msg {
struct Nil {
  friend bool operator==(const Nil&, const Nil&) = default;
};
struct Continuation {
  std::uint64_t address, length;
  friend bool operator==(const Continuation&, const Continuation&) = default;
};
struct ModificationTime {
  std::uint32_t seconds;
  friend bool operator==(const ModificationTime&, const ModificationTime&) = default;
};
struct BTreeK {
  std::uint16_t value;
  friend bool operator==(const BTreeK&, const BTreeK&) = default;
};
// Old-style groups need both addresses: the B-tree orders the entries, while the link names are
// stored in the local heap.
struct SymbolTable {
  std::uint64_t btree_address, heap_address;
  friend bool operator==(const SymbolTable&, const SymbolTable&) = default;
};
struct Shared {
  std::uint16_t message_type;  // the type of the message that was shared
  SharedMessage reference;
  friend bool operator==(const Shared&, const Shared&) = default;
};
// Takes the place of a continuation message in the list once its address and length have been
// queued for reading, so the list still shows where it stood.
struct ContinuationMarker {
  friend bool operator==(const ContinuationMarker&, const ContinuationMarker&) = default;
};
struct Comment {
  std::string text;
  friend bool operator==(const Comment&, const Comment&) = default;
};
// Version 2 headers carry the count as a message; version 1 headers have it in their prefix, where
// `parse_at_storage` reads it.
struct RefCount {
  std::uint32_t count;
  friend bool operator==(const RefCount&, const RefCount&) = default;
};
struct Raw {
  // Kept with the bytes because the variant alternative alone can't tell which type they came
  // from.
  std::uint16_t message_type;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Raw&, const Raw&) = default;
};
}  // namespace msg

using HdfMessage = std::variant<msg::Nil, DataspaceMessage, Datatype, FillValueMessage, DataLayout,
                                FilterPipelineMessage, AttributeMessage, AttributeInfoMessage, LinkMessage,
                                LinkInfoMessage, GroupInfoMessage, msg::SymbolTable, msg::Continuation,
                                msg::ModificationTime, msg::BTreeK, ExternalFilesMessage, msg::Shared,
                                msg::ContinuationMarker, msg::Comment, msg::RefCount, msg::Raw>;

namespace messages {
// In these parsers `O` is the byte width of file addresses and `L` that of lengths, as `dispatch`
// uses them with `read_offset` and `read_length`.
Result<DataLayout> parse_layout(Cursor& c, std::uint8_t O, std::uint8_t L, std::uint64_t message_size);
Result<layout::Chunked> parse_v4_v5_chunked(Cursor& c, std::uint8_t O, std::uint8_t L, std::uint8_t version,
                                            bool widened);
Result<FillValueMessage> parse_fill_value(Cursor& c, std::uint64_t message_size);
Result<FilterPipelineMessage> parse_filter_pipeline(Cursor& c, std::uint64_t message_size);
// No storage is passed in, so file names stay as heap offsets in the result.
Result<ExternalFilesMessage> parse_external_files(Cursor& c, std::uint8_t O, std::uint8_t L,
                                                  std::uint64_t message_size);
Result<LinkMessage> parse_link(Cursor& c, std::uint8_t O, std::uint64_t message_size);
Result<LinkInfoMessage> parse_link_info(Cursor& c, std::uint8_t O, std::uint64_t message_size);
Result<GroupInfoMessage> parse_group_info(Cursor& c, std::uint64_t message_size);
// Can't follow a committed datatype, having no storage to read from; it leaves the address in the
// result for `resolve_attribute_datatype`.
Result<AttributeMessage> parse_attribute(Cursor& c, std::uint8_t O, std::uint8_t L,
                                         std::uint64_t message_size);
Result<AttributeInfoMessage> parse_attribute_info(Cursor& c, std::uint8_t O, std::uint64_t message_size);
Result<std::uint32_t> parse_modification_time(Cursor& c, std::uint64_t message_size);
Result<std::uint16_t> parse_btree_k(Cursor& c, std::uint64_t message_size);
// Used for a message of whatever type whose shared flag is set: the body is then a reference and
// must not go to that type's own parser.
Result<SharedMessage> parse_shared(Cursor& c, std::uint8_t O, std::uint64_t message_size);

// `cursor` holds exactly the body of one message of `type`.
Result<HdfMessage> parse_message(std::uint16_t type, Cursor& cursor, std::uint8_t O, std::uint8_t L);
}  // namespace messages

// Short name of a message variant ("Dataspace", "Layout", ...), for tools and errors.
const char* message_kind_name(const HdfMessage& message);
// The object-header message type number a variant comes from (fill value: 5).
std::uint16_t message_type_of(const HdfMessage& message);

}  // namespace hierkit
