// Groups, links, dataset lookup and attributes over the h5py/netCDF4-written fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "hierkit/dataset.hpp"
#include "hierkit/file.hpp"
#include "hierkit/group.hpp"
#include "hierkit/heaps.hpp"
#include "test_support.hpp"

namespace {

using namespace hierkit;
using hierkit_test::data_path;

// Uses EXPECT_ because ASSERT_ works only in functions that return void. The conditional asks for
// the error message only when opening failed.
Hdf5File open(const char* name) {
  auto f = Hdf5File::open_with_options(data_path(name));
  EXPECT_TRUE(f) << name << ": " << (f ? "" : f.error().message());
  return *f;
}

// The set sorts the names and drops repeats, so tests that care about the number of links count
// children() directly instead.
std::set<std::string> member_names(const Group& g) {
  auto children = g.children();
  EXPECT_TRUE(children) << children.error().message();
  std::set<std::string> out;
  for (const auto& c : *children) out.insert(c.name);
  return out;
}

TEST(HierkitGroups, SymbolTableGroups) {
  const auto f = open("groups_earliest.h5");
  auto root = f.root_group();
  ASSERT_TRUE(root);
  EXPECT_EQ(member_names(*root), (std::set<std::string>{"big", "shared", "small"}));
  auto small = root->group("small");
  ASSERT_TRUE(small);
  EXPECT_EQ(member_names(*small), (std::set<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  auto big = root->group("big");
  ASSERT_TRUE(big);
  const auto names = member_names(*big);
  // The count together with the first and last names shows that the walk covers the whole group
  // and not just its first symbol table node.
  EXPECT_EQ(names.size(), 300u);
  EXPECT_TRUE(names.contains("member_000") && names.contains("member_299"));
  auto count = small->attribute("count");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->read_as_f64(), 5.0);
}

TEST(HierkitGroups, CompactAndDenseLinks) {
  const auto f = open("links_latest.h5");
  auto root = *f.root_group();
  // Soft links to "/" and to a dataset resolve; cycles, dangling and external links are left out.
  EXPECT_EQ(member_names(root), (std::set<std::string>{"alias", "grp", "links_20", "links_2000", "links_4",
                                                       "links_500", "soft_abs", "soft_root", "target"}));
  // By HDF5's default limit of 8 compact links, 4 links stay in the object header, while the
  // larger groups need dense storage with a fractal heap.
  for (int n : {4, 20, 500, 2000}) {
    SCOPED_TRACE(n);
    auto g = root.group("links_" + std::to_string(n));
    ASSERT_TRUE(g) << g.error().message();
    auto children = g->children();
    ASSERT_TRUE(children) << children.error().message();
    EXPECT_EQ(children->size(), static_cast<std::size_t>(n));
    // Hard links and soft links to one dataset reach the same object header.
    std::set<std::uint64_t> addresses;
    for (const auto& c : *children) addresses.insert(c.address);
    // All n children lead to one address, yet n are listed: children must not be merged because
    // they share an object.
    EXPECT_EQ(addresses.size(), 1u);
  }
  // A link that only leads back to itself is reported as a missing group, the same error as for an
  // unknown name.
  auto self = root.group("soft_self");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "group not found: soft_self");
  auto leaf = f.dataset("/grp/rel");
  ASSERT_TRUE(leaf) << leaf.error().message();
  // The dataset is named after the last component of the path asked for.
  EXPECT_EQ(leaf->name(), "rel");
  auto is_dataset = root.group("target");
  EXPECT_EQ(is_dataset.error().message(), "group not found: 'target' is a dataset, not a group");
  auto soft_root = root.group("soft_root");
  ASSERT_TRUE(soft_root);
  // The group reached through the link has the root's own address, so code that walks groups can
  // recognise it by address and stop.
  EXPECT_EQ(soft_root->address(), root.address());
}

TEST(HierkitGroups, SoftLinkCyclesEndWithAnError) {
  const auto f = open("links_latest.h5");
  auto root = *f.root_group();
  // The second argument is the depth already used, so 0 starts a fresh resolution with the full
  // allowance of 16.
  auto r = root.resolve_soft_link_depth("/soft_a", 0);
  ASSERT_FALSE(r);
  // The escapes are the UTF-8 bytes of an em dash. The space after the last one matters: a hex
  // escape takes in every hex digit that follows it.
  EXPECT_EQ(r.error().message(),
            "soft link resolution exceeded maximum depth (16) \xE2\x80\x94 possible cycle at '/soft_a'");
  EXPECT_EQ(root.resolve_soft_link_depth("/nowhere", 0).error().message(),
            "soft link target '/nowhere' not found");
  // A path of slashes alone has no components left to look up and resolves to the root.
  EXPECT_EQ(*root.resolve_soft_link_depth("///", 0), root.address());
}

TEST(HierkitDatasets, PathLookupAndErrors) {
  const auto f = open("links_latest.h5");
  auto a = f.dataset("/grp//sub/leaf/");
  ASSERT_TRUE(a) << a.error().message();
  auto b = f.dataset("grp/sub/leaf");
  ASSERT_TRUE(b);
  // Compares the pointers, not the contents: both spellings drop empty components, reach the same
  // object and must get the same metadata instance.
  EXPECT_EQ(a->meta().get(), b->meta().get());  // one template, shared
  // The message starts with the full path and then names the component that failed. A missing step
  // on the way is a group error, whereas the last component gives a dataset error, even when it
  // exists but is a group, as "grp" does below.
  EXPECT_EQ(f.dataset("p/q/r").error().message(), "p/q/r: group not found: p");
  EXPECT_EQ(f.dataset("grp").error().message(), "grp: dataset not found: grp");
  EXPECT_EQ(f.dataset("grp/nothing").error().message(), "grp/nothing: dataset not found: nothing");
  auto empty = f.dataset("/");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "/: dataset not found: /");
  // The outer error adds the path as text, and the source keeps the typed payload, so a caller can
  // test the kind of failure without parsing the message.
  ASSERT_NE(empty.error().source(), nullptr);
  EXPECT_TRUE(empty.error().source()->is<error_payload::DatasetNotFound>());
  EXPECT_EQ(a->shape(), std::vector<std::uint64_t>{});
}

TEST(HierkitDatasets, ChunkDimensionsAreNormalised) {
  const auto f = open("layouts_latest.h5");
  auto d = f.dataset("chunked");
  ASSERT_TRUE(d);
  const auto& c = std::get<layout::Chunked>(d->layout());
  // In the raw header this layout has the element size as a third dimension, {4, 3, 4}; opening it
  // as a dataset moves that value into element_size.
  EXPECT_EQ(c.chunk_dims, (std::vector<std::uint32_t>{4, 3}));
  EXPECT_EQ(c.element_size, 4u);
  auto fill = f.dataset("fill_999");
  ASSERT_TRUE(fill && fill->fill_value());
  // Little-endian 0xFFFFFC19, which is -999 as a signed 32-bit integer.
  EXPECT_EQ(*fill->fill_value()->value, (std::vector<std::uint8_t>{0x19, 0xfc, 0xff, 0xff}));
}

TEST(HierkitAttributes, ValuesOfEveryStorage) {
  for (const char* name : {"attrs_latest.h5", "attrs_earliest.h5"}) {
    SCOPED_TRACE(name);
    const auto f = open(name);
    auto d = f.dataset("compact");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d->attribute("vlen_str")->read_string(), "hello world");
    EXPECT_EQ(*d->attribute("ints")->read_1d<std::int32_t>(), (std::vector<std::int32_t>{1, -2, 3}));
    EXPECT_EQ(*d->attribute("f8")->read_as_f64(), 3.25);
    EXPECT_EQ(*d->attribute("strings")->read_strings(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(d->attribute("nope").error().message(), "attribute not found: nope");
  }
  const auto f = open("attrs_latest.h5");
  auto d = *f.dataset("compact");
  // The three padding styles must decode to the same text, with terminators, zeros and trailing
  // spaces removed.
  for (const char* pad : {"nullterm", "nullpad", "spacepad"})
    EXPECT_EQ(*d.attribute(pad)->read_string(), "ab") << pad;
  // The stored bytes 00 01 FF FF are swapped to host order; without the swap the first value would
  // read as 256 on a little-endian machine.
  EXPECT_EQ(*d.attribute("be_u16")->read_1d<std::uint16_t>(), (std::vector<std::uint16_t>{1, 65535}));
  // Typed reads want the exact width: a 16-bit integer is not widened to 32 bits, unlike
  // read_as_f64, which converts.
  EXPECT_EQ(d.attribute("be_u16")->read_1d<std::uint32_t>().error().message(),
            "type mismatch: expected u32, got FixedPoint(size=2)");
  // More than eight attributes live in dense storage; the 6,000-character one is a huge heap object.
  auto dense = *f.dataset("dense");
  const auto attrs = dense.attributes();
  EXPECT_EQ(attrs.size(), 21u);
  EXPECT_EQ(*dense.attribute("attr_07")->read_as_f64(), 1.75);
  EXPECT_EQ(*dense.attribute("long_text")->read_string(), std::string(6000, 'z'));
}

TEST(HierkitAttributes, NetcdfVariable) {
  const auto f = open("nc4_attrs.nc");
  auto v = f.dataset("var");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v->attribute("long_comment")->read_string(), std::string(6000, 'c'));
  EXPECT_EQ(*v->attribute("a17")->read_as_f64(), 17.0);
  ASSERT_TRUE(v->fill_value() && v->fill_value()->value);
  EXPECT_EQ(*v->fill_value()->value, (std::vector<std::uint8_t>{0x00, 0x00, 0xc0, 0xbf}));  // -1.5f
  auto title = (*f.root_group()).attribute("title");
  ASSERT_TRUE(title);
  EXPECT_EQ(*title->read_string(), "netCDF-4 fixture");
  auto dims = v->attribute("DIMENSION_LIST");
  ASSERT_TRUE(dims);
}

// One attribute is built by hand and changed step by step, so each check depends on what the
// earlier lines left in `a`. The bytes FF FF stay in place for both 16-bit cases and show that
// only the sign flag turns 65535 into -1.
TEST(HierkitAttributes, DecodingRules) {
  Attribute a;
  a.datatype.value = dt::FixedPoint{2, false, ByteOrder::LittleEndian};
  a.raw_data = {0xFF, 0xFF};
  EXPECT_EQ(*a.read_as_f64(), 65535.0);
  a.datatype.value = dt::FixedPoint{2, true, ByteOrder::LittleEndian};
  EXPECT_EQ(*a.read_as_f64(), -1.0);
  a.datatype.value = dt::FixedPoint{3, true, ByteOrder::LittleEndian};
  // Only two bytes of data are present, yet the error is about the type: the width is rejected
  // before the length is looked at.
  EXPECT_EQ(a.read_as_f64().error().message(), "type mismatch: expected numeric, got FixedPoint(size=3)");
  a.datatype.value = dt::FloatingPoint{2, ByteOrder::LittleEndian};
  EXPECT_EQ(a.read_as_f64().error().message(),
            "type mismatch: expected f32 or f64, got FloatingPoint(size=2)");
  a.datatype.value = dt::FixedPoint{4, true, ByteOrder::LittleEndian};
  a.shape = {3};
  // Three 4-byte elements need 12 bytes, so 8 are too few and the read fails instead of returning
  // two values.
  a.raw_data.assign(8, 0);
  EXPECT_EQ(a.read_1d<std::int32_t>().error().message(),
            "invalid data: attribute data too short: need 12 bytes, have 8");
  a.datatype.value = dt::String{StringSize{false, 4}, StringEncoding::Ascii, StringPadding::NullPad};
  // The shape claims ten strings, but 12 bytes hold just three of 4 bytes. read_strings returns
  // those three, where read_1d above gives an error.
  a.shape = {10};
  a.raw_data = {'a', 0, 0, 0, 'b', 'c', 0, 0, 'd', 0, 0, 0};
  EXPECT_EQ(*a.read_strings(), (std::vector<std::string>{"a", "bc", "d"}));
  const std::vector<std::uint8_t> refs(20, 1);
  // 20 bytes hold two whole 8-byte references; the 4 left over are ignored.
  EXPECT_EQ(read_object_references(refs, 8)->size(), 2u);
}

TEST(HierkitHeaps, LocalHeapNamesAndHeapIds) {
  const std::vector<std::uint8_t> segment = {'a', 'b', 0, 0};
  // Offset 3 is the last byte, a terminator, and gives an empty name; offset 4 equals the segment
  // size and is already out of bounds.
  EXPECT_EQ(*LocalHeap::string_at(segment, 3), "");
  EXPECT_EQ(LocalHeap::string_at(segment, 4).error().message(), "offset 0x4 is out of bounds");
  const std::vector<std::uint8_t> unterminated = {'a', 'b'};
  EXPECT_EQ(LocalHeap::string_at(unterminated, 0).error().message(),
            "invalid data: local heap string missing null terminator");
  FractalHeap heap;
  // A heap of 32-bit addresses makes the offset in a managed ID 4 bytes long, the number the
  // short-ID error below reports.
  heap.max_heap_size = 32;
  BytesStorage none(std::vector<std::uint8_t>{});
  // Bits 4 and 5 of the first byte give the ID type: 0x30 yields 3, which is unknown, and 0x00 a
  // managed object. The last ID has offset bytes 1 to 4 followed by a length of 0.
  const std::vector<std::uint8_t> empty, invalid = {0x30, 0, 0}, short_id = {0x00, 1, 2},
                                         zero_length = {0, 1, 2, 3, 4, 0};
  EXPECT_EQ(heap.get_object(empty, none, {}).error().message(), "invalid data: empty fractal heap ID");
  EXPECT_EQ(heap.get_object(invalid, none, {}).error().message(),
            "invalid data: unknown fractal heap ID type 3");
  EXPECT_EQ(heap.get_object(short_id, none, {}).error().message(),
            "invalid data: fractal heap ID too short: need 4 offset bytes after type byte, have 2");
  // A zero length gives an empty object without touching the storage, which has no bytes to read
  // here.
  EXPECT_TRUE(heap.get_object(zero_length, none, {})->empty());
  // A tiny object lives in the ID itself: length 3 in the low nibble (stored minus one).
  heap.heap_id_length = 8;
  // 0x22 holds type 2 in bits 4 and 5 and 2 in the low nibble, so 2 + 1 = 3 bytes follow; the
  // zeros only fill the ID up to its 8 bytes.
  const std::vector<std::uint8_t> tiny = {0x22, 'x', 'y', 'z', 0, 0, 0, 0};
  EXPECT_EQ(*heap.get_object(tiny, none, {}), (std::vector<std::uint8_t>{'x', 'y', 'z'}));
}

}  // namespace
