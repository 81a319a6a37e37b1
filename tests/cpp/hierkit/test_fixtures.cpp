// Object headers of h5py-written fixtures compared field by field with what h5py reported
// (manifest.json, written by tests/support/make_hdf5_fixtures.py).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "hierkit/file.hpp"
#include "test_support.hpp"

namespace {

using namespace hierkit;
using hierkit_test::data_path;
using hierkit_test::read_file;
using nlohmann::json;

// Parses the file anew on each call and returns it by value; a range-for directly over manifest()
// keeps that temporary alive for the whole loop.
json manifest() {
  const auto bytes = read_file(data_path("manifest.json"));
  return json::parse(bytes.begin(), bytes.end());
}

// Two lower-case digits per byte in stored order, with no byte swapping: {0x19, 0xfc} gives
// "19fc". The comparisons with the manifest's strings rely on this form.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The index kinds the library picks for the layouts fixture written with libver latest.
const std::map<std::string, std::string> kLatestIndex = {
    {"chunked", "FixedArray"},  {"single_chunk", "SingleChunk"},   {"single_chunk_gzip", "SingleChunk"},
    {"implicit", "Implicit"},   {"extensible", "ExtensibleArray"}, {"btree_v2", "BTreeV2"},
    {"fill_999", "FixedArray"}, {"filters", "FixedArray"},         {"scaleoffset", "FixedArray"},
    {"nbit", "FixedArray"},
};

// The names must stay in the order of the alternatives of the index variant, because index() picks
// the entry; reordering either one alone would mislabel the kinds. A layout without an index is
// taken to use a version 1 B-tree.
std::string index_name(const layout::Chunked& c) {
  if (!c.index) return "BTreeV1";
  static const char* names[] = {"SingleChunk", "Implicit", "FixedArray", "ExtensibleArray", "BTreeV2"};
  return names[c.index->index()];
}

// Compares one dataset's header messages with its manifest entry. A failed ASSERT_ returns from
// this function only, so the caller goes on to the next dataset; the pointer checks therefore come
// before each dereference, while EXPECT_ lets several differences show up in one run.
void check_dataset(const Hdf5File& file, const json& d, const std::string& where) {
  SCOPED_TRACE(where);
  auto oh = file.object_header(d["address"].get<std::uint64_t>());
  ASSERT_TRUE(oh) << oh.error().message();
  const ObjectHeader& h = **oh;

  const auto* space = h.find<DataspaceMessage>();
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->dims, d["shape"].get<std::vector<std::uint64_t>>());
  if (!d["maxshape"].is_null()) {
    std::vector<std::uint64_t> max;
    // A negative entry stands for an unlimited dimension, which the reader holds as UINT64_MAX:
    // [10, -1] becomes {10, UINT64_MAX}. The sign has to be tested on the signed value before the
    // unsigned conversion.
    for (auto m : d["maxshape"])
      max.push_back(m.get<std::int64_t>() < 0 ? UINT64_MAX : m.get<std::uint64_t>());
    if (space->max_dims) {
      EXPECT_EQ(*space->max_dims, max);
    } else {
      // Without stored maximum dimensions the maximum equals the current shape, so the manifest
      // must give the same numbers for both.
      EXPECT_EQ(space->dims, max);
    }
  }

  const auto* type = h.find<Datatype>();
  ASSERT_NE(type, nullptr);
  if (d.contains("datatype")) {
    EXPECT_EQ(debug_string(*type), d["datatype"].get<std::string>());
  }
  const auto element = dtype_element_size(*type);
  ASSERT_TRUE(element);
  const std::string kind = std::string(d["path"]);
  // `kind` holds the dataset's path, so the two variable-length datasets are left out by name.
  // Their elements are stored as a length and a heap reference, whose size need not match that of
  // the type in memory.
  if (kind != "vlen_string" && kind != "vlen_int") {
    EXPECT_EQ(*element, d["element_size"].get<std::uint64_t>());
  }

  const auto* layout = h.find<DataLayout>();
  ASSERT_NE(layout, nullptr);
  // Any class other than "Compact" and "Contiguous" is taken as chunked, so an unexpected name in
  // the manifest fails at the ASSERT_NE below instead of being skipped.
  const std::string cls = d["layout"];
  if (cls == "Compact") {
    ASSERT_TRUE(std::holds_alternative<layout::Compact>(*layout));
  } else if (cls == "Contiguous") {
    ASSERT_TRUE(std::holds_alternative<layout::Contiguous>(*layout));
  } else {
    const auto* chunked = std::get_if<layout::Chunked>(layout);
    ASSERT_NE(chunked, nullptr);
    std::vector<std::uint32_t> expect = d["chunks"].get<std::vector<std::uint32_t>>();
    if (chunked->index) {
      // Layout versions 4 and 5 store the element size as one more chunk dimension.
      expect.push_back(static_cast<std::uint32_t>(d["element_size"].get<std::uint64_t>()));
    } else {
      // Without an index the element size has a field of its own. Chunks of [4, 3] with 4-byte
      // elements are thus {4, 3} plus element_size 4 here, but {4, 3, 4} in the indexed form.
      EXPECT_EQ(chunked->element_size, d["element_size"].get<std::uint32_t>());
    }
    EXPECT_EQ(chunked->chunk_dims, expect);
  }

  // Lists, not sets, because filter order is part of the format: the same filters in another order
  // must fail. A header with no pipeline message leaves an empty list, which matches only an empty
  // list in the manifest.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> filters, expected_filters;
  if (const auto* p = h.find<FilterPipelineMessage>()) {
    for (const auto& f : p->filters) filters.emplace_back(f.id, f.client_data);
  }
  for (const auto& f : d["filters"]) {
    expected_filters.emplace_back(f["id"].get<std::uint16_t>(),
                                  f["client_data"].get<std::vector<std::uint32_t>>());
  }
  EXPECT_EQ(filters, expected_filters);

  // A null fill in the manifest means there is nothing to compare, and the message may then be
  // present or absent.
  if (!d["fill"].is_null()) {
    const auto* fill = h.find<FillValueMessage>();
    ASSERT_NE(fill, nullptr);
    EXPECT_TRUE(fill->defined);
    ASSERT_TRUE(fill->value);
    EXPECT_EQ(hex(*fill->value), d["fill"].get<std::string>());
  }

  // Sets make the comparison independent of message order.
  std::set<std::string> attributes, expected_attributes;
  for (const auto& m : h.messages) {
    if (const auto* a = std::get_if<AttributeMessage>(&m)) attributes.insert(a->name);
  }
  for (const auto& a : d["attributes"]) expected_attributes.insert(a.get<std::string>());
  // Dense attribute storage (more than 8 attributes in v2 headers) lives outside the header.
  if (h.find<AttributeInfoMessage>() == nullptr || !attributes.empty()) {
    // The check is skipped only when the header has an attribute info message and holds no
    // attribute itself. Once a single attribute is found in the header, the complete set of names
    // is expected there.
    EXPECT_EQ(attributes, expected_attributes);
  }
}

TEST(HierkitFixtures, EveryDatasetHeaderMatchesH5py) {
  const json m = manifest();
  // With an empty manifest the loop would run no checks and the test would pass.
  ASSERT_FALSE(m.empty());
  for (const auto& entry : m) {
    const std::string name = entry["file"];
    SCOPED_TRACE(name);
    // The three byte sources give the same answers.
    auto by_path = Hdf5File::open_with_options(data_path(name));
    ASSERT_TRUE(by_path) << by_path.error().message();
    auto by_bytes = Hdf5File::from_vec_with_options(read_file(data_path(name)));
    ASSERT_TRUE(by_bytes);
    auto map = MemoryMap::map_file(data_path(name));
    ASSERT_TRUE(map);
    auto by_map = Hdf5File::from_mmap_with_options(*map);
    ASSERT_TRUE(by_map);
    // Pointers let one loop run the same checks on the three files without copying them.
    for (const Hdf5File* file : {&*by_path, &*by_bytes, &*by_map}) {
      const Superblock& sb = file->superblock();
      EXPECT_EQ(sb.version, entry["superblock_version"].get<int>());
      EXPECT_EQ(sb.size_of_offsets, entry["size_of_offsets"].get<int>());
      EXPECT_EQ(sb.size_of_lengths, entry["size_of_lengths"].get<int>());
      // The superblock follows the user block, so a 512-byte user block puts the signature at
      // offset 512; without one it is at 0.
      EXPECT_EQ(sb.signature_offset, entry["userblock"].get<std::uint64_t>());
      ASSERT_TRUE(file->root_address());
      for (const auto& d : entry["datasets"]) check_dataset(*file, d, name + ":" + std::string(d["path"]));
    }
  }
}

// Expects the table's index kind for the "latest" file and a version 1 B-tree for the same dataset
// names in the "earliest" file.
TEST(HierkitFixtures, LatestLayoutsUseEachChunkIndexKind) {
  for (const auto& entry : manifest()) {
    const std::string name = entry["file"];
    if (name != "layouts_latest.h5" && name != "layouts_earliest.h5") continue;
    auto file = Hdf5File::open_with_options(data_path(name));
    ASSERT_TRUE(file);
    for (const auto& d : entry["datasets"]) {
      const auto it = kLatestIndex.find(d["path"]);
      // Datasets missing from the table are passed over; those listed must be chunked, or the
      // ASSERT_NE below ends the test.
      if (it == kLatestIndex.end()) continue;
      SCOPED_TRACE(name + ":" + it->first);
      auto oh = file->object_header(d["address"].get<std::uint64_t>());
      ASSERT_TRUE(oh);
      // std::get_if passes a null pointer on as null, so the one assertion after it covers both a
      // missing layout message and a layout of another class.
      const auto* chunked = std::get_if<layout::Chunked>((*oh)->find<DataLayout>());
      ASSERT_NE(chunked, nullptr);
      EXPECT_EQ(index_name(*chunked), name == "layouts_latest.h5" ? it->second : "BTreeV1");
      if (name == "layouts_latest.h5" && it->first == "single_chunk_gzip") {
        // A filtered single chunk carries its stored size and filter mask (layout flags bit 1).
        const auto& sc = std::get<chunk_index::SingleChunk>(*chunked->index);
        EXPECT_GT(sc.filtered_size, 0u);
        EXPECT_LT(sc.filtered_size, 48u);
        // A set bit in the mask would mean that a filter was skipped for this chunk, so 0 says the
        // whole pipeline was applied.
        EXPECT_EQ(sc.filter_mask, 0u);
      }
    }
  }
}

TEST(HierkitFixtures, ContinuationChunksKeepEveryAttribute) {
  // Attributes added after 30 other objects land in a continuation chunk (OCHK in v2 headers).
  for (const char* name : {"continuation_earliest.h5", "continuation_latest.h5"}) {
    SCOPED_TRACE(name);
    for (const auto& entry : manifest()) {
      if (entry["file"].get<std::string>() != name) continue;
      auto file = Hdf5File::open_with_options(data_path(name));
      ASSERT_TRUE(file);
      for (const auto& d : entry["datasets"]) {
        if (d["path"].get<std::string>() != "target") continue;
        auto oh = file->object_header(d["address"].get<std::uint64_t>());
        ASSERT_TRUE(oh) << oh.error().message();
        std::vector<std::string> names;
        bool continued = false;
        for (const auto& m : (*oh)->messages) {
          if (const auto* a = std::get_if<AttributeMessage>(&m)) names.push_back(a->name);
          continued = continued || std::holds_alternative<msg::ContinuationMarker>(m);
        }
        // Without this check the test could pass on a header that fits in one chunk, and following
        // the continuation would go untested.
        EXPECT_TRUE(continued);
        // Message order does not matter here, but a vector keeps duplicates, so an attribute read
        // twice from the two chunks fails the comparison.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"}));
      }
    }
  }
}

TEST(HierkitFixtures, CommittedDatatypeAttributeIsResolved) {
  for (const char* name : {"types_earliest.h5", "types_latest.h5"}) {
    SCOPED_TRACE(name);
    for (const auto& entry : manifest()) {
      if (entry["file"].get<std::string>() != name) continue;
      auto file = Hdf5File::open_with_options(data_path(name));
      ASSERT_TRUE(file);
      for (const auto& d : entry["datasets"]) {
        if (d["path"].get<std::string>() != "uses_named") continue;
        auto oh = file->object_header(d["address"].get<std::uint64_t>());
        ASSERT_TRUE(oh) << oh.error().message();
        // The dataset's own type must come out as the full description too, just like a type
        // written directly in the header.
        EXPECT_EQ(debug_string(*(*oh)->find<Datatype>()), "FloatingPoint { size: 4, byte_order: BigEndian }");
        // Records that the attribute was met; otherwise a header that lost it would skip the
        // checks in the loop and pass.
        bool seen = false;
        for (const auto& m : (*oh)->messages) {
          const auto* a = std::get_if<AttributeMessage>(&m);
          if (a == nullptr || a->name != "named_attr") continue;
          seen = true;
          EXPECT_EQ(debug_string(a->datatype), "FloatingPoint { size: 4, byte_order: BigEndian }");
          // Attribute data stays in file byte order; conversion to the host's order is left to the
          // typed readers.
          EXPECT_EQ(hex(a->data), "3fc0000040200000");  // 1.5, 2.5 big-endian
        }
        EXPECT_TRUE(seen);
      }
    }
  }
}

TEST(HierkitFixtures, DatatypeDebugRenderings) {
  // Keyed by dataset path, with the exact text debug_string must give. The compound is packed
  // without padding: offsets 0, 4 and 12 follow from members of 4, 8 and 3 bytes, which add up to
  // the size of 15.
  const std::map<std::string, std::string> expected = {
      {"fixed_string", "String { size: Fixed(4), encoding: Ascii, padding: NullPad }"},
      {"vlen_string", "VarLen { base: FixedPoint { size: 1, signed: false, byte_order: LittleEndian } }"},
      {"compound",
       "Compound { size: 15, fields: [CompoundField { name: \"a\", byte_offset: 0, datatype: FixedPoint { "
       "size: 4, "
       "signed: true, byte_order: LittleEndian } }, CompoundField { name: \"b\", byte_offset: 4, datatype: "
       "FloatingPoint { size: 8, byte_order: LittleEndian } }, CompoundField { name: \"c\", byte_offset: 12, "
       "datatype: String { size: Fixed(3), encoding: Ascii, padding: NullPad } }] }"},
      {"array", "Array { base: FloatingPoint { size: 8, byte_order: LittleEndian }, dims: [3, 4] }"},
      {"opaque", "Opaque { size: 3, tag: \"\" }"},
      {"ref", "Reference { ref_type: Object, size: 8 }"},
      {"vlen_int", "VarLen { base: FixedPoint { size: 4, signed: true, byte_order: LittleEndian } }"},
  };
  // One table serves both files, so the rendering must not depend on which header format the type
  // was read from.
  for (const char* name : {"types_earliest.h5", "types_latest.h5"}) {
    for (const auto& entry : manifest()) {
      if (entry["file"].get<std::string>() != name) continue;
      auto file = Hdf5File::open_with_options(data_path(name));
      ASSERT_TRUE(file);
      for (const auto& d : entry["datasets"]) {
        const auto it = expected.find(d["path"].get<std::string>());
        if (it == expected.end()) continue;
        SCOPED_TRACE(std::string(name) + ":" + it->first);
        auto oh = file->object_header(d["address"].get<std::uint64_t>());
        ASSERT_TRUE(oh);
        EXPECT_EQ(debug_string(*(*oh)->find<Datatype>()), it->second);
      }
    }
  }
}

}  // namespace
