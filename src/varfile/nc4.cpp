/*
 * Turns the groups, datasets and attributes of an HDF5 file into a NetCDF tree of NcGroup values,
 * and reads numeric datasets as doubles. The tree is built depth first: a group's dimensions come
 * first, since its variables refer to them, then its attributes, then its subgroups, which inherit
 * the dimensions. One TreeWalk passes through the whole recursion to carry the size limits, the
 * loop check and the parsed heap collections. In Strict mode metadata that cannot be decoded ends
 * the build with an error; otherwise it is skipped or approximated. Reads do not use the tree:
 * they open the dataset by path and pick the element type from its datatype.
 */
#include "varfile/nc4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "hierkit/attribute.hpp"
#include "hierkit/cursor.hpp"
#include "hierkit/dataset.hpp"
#include "hierkit/group.hpp"
#include "hierkit/heaps.hpp"
#include "hierkit/read.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace varfile {

using error::Error;

namespace {

// Errors from the HDF5 reader are turned into this type with hdf5_error before they leave a
// function, so callers handle a single error type.
template <class T>
using Result = std::expected<T, Error>;

std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
std::unexpected<Error> invalid_data(std::string text) {
  return fail(Error(Error::InvalidData{std::move(text)}));
}

Error hdf5_error(const hierkit::Error& e) {
  return Error(Error::Hdf5{e.message(), e.debug()});
}

// Bookkeeping attributes of the dimension scale and NetCDF-4 conventions. convert_attributes drops
// them by name in both modes, while build_group still reads several of them straight from the
// dataset's messages.
const std::set<std::string> kInternal = {
    "NAME",          "CLASS",          "_nc3_strict",    "_NCProperties",
    "_Netcdf4Dimid", "DIMENSION_LIST", "REFERENCE_LIST", "_Netcdf4Coordinates"};

// "/ocean/lat" gives "lat", and a name without a slash comes back whole.
std::string last_component(const std::string& name) {
  const auto p = name.rfind('/');
  return p == std::string::npos ? name : name.substr(p + 1);
}

// Gives the stored message, not a decoded value, so bookkeeping attributes can be examined without
// converting the rest. The result points into the dataset's metadata, and null means no attribute
// has that name.
const hierkit::AttributeMessage* find_attribute(const hierkit::Dataset& d, const char* name) {
  for (const auto& m : d.meta()->attributes) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Here a string is a variable-length sequence whose base is a one-byte integer, signed or not.
// hdf5_to_nc_type therefore has to ask this before its general variable-length case.
bool is_vlen_string(const hierkit::Datatype& t) {
  const auto* v = t.get_if<hierkit::dt::VarLen>();
  if (v == nullptr) return false;
  const auto* b = v->base->get_if<hierkit::dt::FixedPoint>();
  return b != nullptr && b->size == 1;
}

// An attribute's value, or nullopt when its type has no NetCDF counterpart or it cannot be decoded
// (the error text goes to `why`).
std::optional<NcAttrValue> attribute_value(const hierkit::Attribute& a, std::string& why) {
  const auto& t = a.datatype;
  // Takes the result of any of the reads below: a failed one leaves its message in `why`, a good
  // one is moved into the variant.
  auto take = [&](auto r) -> std::optional<NcAttrValue> {
    if (!r) {
      why = r.error().message();
      return std::nullopt;
    }
    using V = std::remove_cvref_t<decltype(*r)>;
    // Text gets its own wrapper types, so one string (Chars) stays distinct from a list of strings
    // (Strings); numeric vectors go into the variant as they are.
    if constexpr (std::is_same_v<V, std::string>) {
      return NcAttrValue(attr::Chars{std::move(*r)});
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      return NcAttrValue(attr::Strings{std::move(*r)});
    } else {
      return NcAttrValue(std::move(*r));
    }
  };
  if (const auto* x = t.get_if<hierkit::dt::FixedPoint>()) {
    switch (x->size) {
      case 1:
        return x->is_signed ? take(a.read_1d<std::int8_t>()) : take(a.read_1d<std::uint8_t>());
      case 2:
        return x->is_signed ? take(a.read_1d<std::int16_t>()) : take(a.read_1d<std::uint16_t>());
      case 4:
        return x->is_signed ? take(a.read_1d<std::int32_t>()) : take(a.read_1d<std::uint32_t>());
      case 8:
        return x->is_signed ? take(a.read_1d<std::int64_t>()) : take(a.read_1d<std::uint64_t>());
      default:
        // Other integer widths match none of the later type tests and so end at the
        // unsupported-datatype message.
        break;
    }
  }
  if (const auto* f = t.get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 4) return take(a.read_1d<float>());
    if (f->size == 8) return take(a.read_1d<double>());
  }
  // Exactly one element becomes Chars; any other count, zero included, goes through the list read
  // and becomes Strings.
  if (t.get_if<hierkit::dt::String>() != nullptr) {
    if (a.element_count() == 1) return take(a.read_string());
    return take(a.read_strings());
  }
  if (is_vlen_string(t)) {
    if (a.element_count() == 1) return take(a.read_string());
    // Arrays of variable-length strings are what NetCDF-4 writes for string attributes of several
    // values; each element is fetched from the global heap.
    return take(a.read_variable_strings());
  }
  // This text already names the attribute. convert_attributes recognises it by its opening words,
  // so the two must change together.
  why = fmt::format("attribute '{}' uses unsupported NetCDF-4 datatype {}", a.name, hierkit::debug_string(t));
  return std::nullopt;
}

// Keeps the order of the input. Strict mode stops at the first attribute that has no value, the
// other mode leaves that attribute out and goes on.
Result<std::vector<NcAttribute>> convert_attributes(const std::vector<hierkit::Attribute>& attributes,
                                                    NcMetadataMode mode) {
  std::vector<NcAttribute> out;
  for (const auto& a : attributes) {
    if (kInternal.contains(a.name)) continue;
    std::string why;
    auto value = attribute_value(a, why);
    if (!value) {
      if (mode == NcMetadataMode::Strict) {
        // Messages from a failed read do not name the attribute, so the name is put in front; the
        // unsupported-datatype message has it already and passes unchanged.
        return invalid_data(why.starts_with("attribute '")
                                ? why
                                : fmt::format("attribute '{}' could not be decoded: {}", a.name, why));
      }
      continue;
    }
    out.push_back({a.name, std::move(*value)});
  }
  return out;
}

// A dimension scale waiting to be put in order: `key` is its sort position, `address` the dataset
// address by which variables refer to it.
struct DimCandidate {
  std::int64_t key;
  NcDimension dim;
  std::uint64_t address;
};

// Global heap collections parsed while one group tree is built, by address: every variable's
// dimension list usually points into the same collection, which is parsed once, not per dimension.
using HeapCollections = std::map<std::uint64_t, hierkit::GlobalHeapCollection>;

// Returns one dimension scale address for each dimension, in the order of the dataset's shape. The
// attribute holds a variable-length list per dimension, so each entry leads to a global heap
// object, and that object holds the references.
Result<std::vector<std::uint64_t>> dimension_list_addresses(const hierkit::Dataset& d,
                                                            HeapCollections& heaps) {
  const std::size_t rank = d.shape().size();
  std::vector<std::uint64_t> out;
  // NetCDF-4 writes no dimension list for a scalar variable, which has no dimension to name.
  if (rank == 0) return out;
  const auto* msg = find_attribute(d, "DIMENSION_LIST");
  if (msg == nullptr)
    return invalid_data(fmt::format("dataset '{}' is missing required DIMENSION_LIST metadata", d.name()));
  const auto& ctx = *d.context();
  const std::uint8_t O = ctx.O();
  const auto& raw = msg->data;
  if (raw.empty())
    return invalid_data(fmt::format("dataset '{}' has empty DIMENSION_LIST metadata", d.name()));
  // An entry is a four-byte length, an address of O bytes and a four-byte index. With O = 8 and
  // rank 3 that makes 3 * 16 = 48 bytes. More than that is accepted, and the surplus is not read.
  if (raw.size() < rank * (O + 8ull)) {
    return invalid_data(fmt::format("dataset '{}' has truncated DIMENSION_LIST metadata", d.name()));
  }
  hierkit::Cursor c(raw);
  for (std::size_t k = 0; k < rank; ++k) {
    auto len = c.read_u32_le();
    auto address = c.read_offset(O);
    auto index = c.read_u32_le();
    if (!len || !address || !index)
      return invalid_data(fmt::format("dataset '{}' has truncated DIMENSION_LIST metadata", d.name()));
    // A zero length or an undefined address means no scale is attached to this dimension. It must
    // be caught before the heap lookup, which would have nothing to parse.
    if (*len == 0 || hierkit::is_undefined_address(*address, O)) {
      return invalid_data(fmt::format("dataset '{}' has an unresolved DIMENSION_LIST reference", d.name()));
    }
    // The cache is keyed by collection address and lives as long as the TreeWalk, so later
    // variables and groups reuse what is parsed here. A collection that fails to parse is not
    // stored.
    auto known = heaps.find(*address);
    if (known == heaps.end()) {
      auto collection =
          hierkit::GlobalHeapCollection::parse_at_storage(*ctx.storage, *address, ctx.L(), ctx.limits());
      if (!collection) {
        return invalid_data(fmt::format("dataset '{}' has unreadable DIMENSION_LIST heap object: {}",
                                        d.name(), collection.error().message()));
      }
      known = heaps.emplace(*address, std::move(*collection)).first;
    }
    // Heap object numbers are 16 bits wide, so only the low half of the four-byte index is used.
    const auto* obj = known->second.find(static_cast<std::uint16_t>(*index & 0xFFFF));
    if (obj == nullptr) {
      return invalid_data(fmt::format("dataset '{}' references missing DIMENSION_LIST heap object {}",
                                      d.name(), *index & 0xFFFF));
    }
    auto refs = hierkit::read_object_references(obj->data, O);
    if (!refs) {
      return invalid_data(fmt::format("dataset '{}' has invalid DIMENSION_LIST references: {}", d.name(),
                                      refs.error().message()));
    }
    if (refs->empty()) {
      return invalid_data(fmt::format("dataset '{}' has empty DIMENSION_LIST references", d.name()));
    }
    // HDF5 allows several scales on one dimension; the first one names the NetCDF dimension. The
    // check for an empty list above makes this access valid.
    out.push_back((*refs)[0]);
  }
  return out;
}

// Group links may loop (a hard link back to an ancestor) or fan out (many links to one subgroup, on
// every level), so one build visits each group at most once per path and no more groups and members
// than these, however the links are laid out.
constexpr std::size_t kMaxTreeGroups = 10000;
constexpr std::size_t kMaxTreeLinks = 1000000;

// State shared by all build_group calls of one build, passed by reference. The two counters only
// grow, while `path` shrinks again as groups are finished.
struct TreeWalk {
  std::vector<std::uint64_t> path;  // object header addresses of the groups being built
  // Counts visits, not distinct groups: a subgroup reached through two links is counted twice,
  // which is what bounds a tree that fans out.
  std::size_t groups = 0;
  std::size_t links = 0;
  HeapCollections heaps;
};

// Builds one group and, by recursion, what lies below it. `inherited` lists the dimensions visible
// from the parent, for lookup by name and extent; `inherited_map` holds the same kind of entries
// by scale address, for DIMENSION_LIST references. The root starts with both empty.
Result<NcGroup> build_group(const hierkit::Group& g, const std::string& name,
                            const std::vector<NcDimension>& inherited,
                            const std::map<std::uint64_t, NcDimension>& inherited_map, NcMetadataMode mode,
                            int depth, TreeWalk& walk) {
  if (++walk.groups > kMaxTreeGroups) {
    return invalid_data(fmt::format("the group tree holds more than {} groups", kMaxTreeGroups));
  }
  auto members = g.resolve_member_objects();
  if (!members) return fail(hdf5_error(members.error()));
  // The pair holds the subgroups first and the datasets second. Both are counted before either is
  // looped over, so an oversized group is refused before its members are converted.
  walk.links += members->first.size() + members->second.size();
  if (walk.links > kMaxTreeLinks) {
    return invalid_data(fmt::format("the group tree holds more than {} links", kMaxTreeLinks));
  }
  // Own dimensions: the dimension scales among the datasets.
  std::vector<DimCandidate> candidates;
  for (const auto& d : members->second) {
    const auto* cls = find_attribute(d, "CLASS");
    if (cls == nullptr) continue;
    auto text = hierkit::attribute_from_message_storage(*cls, *d.context()).read_string();
    if (!text) {
      if (mode == NcMetadataMode::Strict) {
        return invalid_data(
            fmt::format("dataset '{}' has unreadable CLASS attribute: {}", d.name(), text.error().message()));
      }
      // The dataset is passed over only as a dimension; the variable loop below still takes it, as
      // an ordinary variable.
      continue;
    }
    if (*text != "DIMENSION_SCALE") continue;
    NcDimension dim;
    // The link name is the fallback. A readable NAME replaces it unless it holds the placeholder
    // text, which describes the dataset rather than naming it.
    dim.name = last_component(d.name());
    if (const auto* n = find_attribute(d, "NAME")) {
      auto nt = hierkit::attribute_from_message_storage(*n, *d.context()).read_string();
      if (!nt && mode == NcMetadataMode::Strict) {
        return invalid_data(fmt::format("dimension scale '{}' has unreadable NAME attribute: {}", d.name(),
                                        nt.error().message()));
      }
      // Only the start is compared, because the NetCDF library appends the dimension's length to
      // this text.
      if (nt && !nt->starts_with("This is a netCDF dimension but not a netCDF variable")) dim.name = *nt;
    }
    dim.size = d.shape().empty() ? 0 : d.shape()[0];
    const auto& max = d.dataspace().max_dims;
    // HDF5 marks an extent without limit by the largest 64-bit value. A dataspace with no maximum
    // extents is fixed in size.
    dim.is_unlimited = max && !max->empty() && (*max)[0] == UINT64_MAX;
    // A scale without a usable _Netcdf4Dimid keeps the largest key and sorts last. A real id is
    // read as 32 bits, so it cannot equal this value.
    std::int64_t key = std::numeric_limits<std::int64_t>::max();
    if (const auto* id = find_attribute(d, "_Netcdf4Dimid")) {
      auto v = hierkit::H5Type<std::int32_t>::from_bytes(id->data, id->datatype);
      if (v) {
        key = *v;
      } else if (mode == NcMetadataMode::Strict) {
        return invalid_data(fmt::format("dimension scale '{}' has unreadable _Netcdf4Dimid attribute: {}",
                                        d.name(), v.error().message()));
      }
    }
    candidates.push_back({key, std::move(dim), d.address()});
  }
  // Restores the order in which the dimensions were defined. Ids 2, none, 0 come out as 0, 2,
  // none; the stable sort leaves scales with equal keys in member order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  NcGroup out;
  out.name = name;
  // Works on a copy, so scales added here are seen by this group and its subgroups but not by its
  // siblings.
  std::map<std::uint64_t, NcDimension> map = inherited_map;
  for (const auto& c : candidates) {
    out.dimensions.push_back(c.dim);
    map[c.address] = c.dim;
  }
  // The count is fixed before inherited entries are appended, so each is compared with this
  // group's own dimensions only. Own {time} and inherited {time, lat} give {time, lat}, with the
  // group's own time hiding the inherited one. Own dimensions also stay in front, which gives them
  // precedence in the extent matching below.
  const std::size_t own = out.dimensions.size();
  for (const auto& d : inherited) {
    bool shadowed = false;
    for (std::size_t i = 0; i < own; ++i) shadowed = shadowed || out.dimensions[i].name == d.name;
    if (!shadowed) out.dimensions.push_back(d);
  }
  // Variables. A dimension scale is a variable too (a coordinate variable such as lat or lon) unless
  // its NAME marks it as a bare dimension; a coordinate variable's one dimension is itself.
  for (const auto& d : members->second) {
    bool coordinate = false;
    if (const auto* cls = find_attribute(d, "CLASS")) {
      auto text = hierkit::attribute_from_message_storage(*cls, *d.context()).read_string();
      if (text && *text == "DIMENSION_SCALE") {
        if (const auto* n = find_attribute(d, "NAME")) {
          auto nt = hierkit::attribute_from_message_storage(*n, *d.context()).read_string();
          // A bare dimension is already in out.dimensions and yields no variable.
          if (nt && nt->starts_with("This is a netCDF dimension but not a netCDF variable")) continue;
        }
        coordinate = true;
      }
    }
    auto type = nc4::hdf5_to_nc_type(d.datatype());
    if (!type) {
      if (mode == NcMetadataMode::Strict) {
        return invalid_data(
            fmt::format("dataset '{}' uses unsupported NetCDF-4 type: {}", d.name(), type.error().message()));
      }
      continue;
    }
    NcVariable v;
    v.name = d.name();
    v.dtype = *type;
    // Holds the dataset's address, the same value that keys the dimension map, not the position of
    // the first element.
    v.data_offset = d.address();
    bool resolved = false;
    // Only a one-dimensional scale is its own dimension. A scale of higher rank goes through
    // DIMENSION_LIST like other variables.
    if (coordinate && d.shape().size() == 1 && map.contains(d.address())) {
      v.dimensions.push_back(map.at(d.address()));
      resolved = true;
    }
    // A resolved coordinate variable gets an empty list in place of a lookup. Dimension scales
    // normally carry no DIMENSION_LIST, so asking for one would make Strict mode reject them.
    auto addresses = resolved ? std::expected<std::vector<std::uint64_t>, Error>{}
                              : dimension_list_addresses(d, walk.heaps);
    if (!resolved && addresses) {
      resolved = true;
      for (auto a : *addresses) {
        const auto it = map.find(a);
        if (it == map.end()) {
          if (mode == NcMetadataMode::Strict) {
            return invalid_data(
                fmt::format("dataset '{}' references unknown dimension scale address 0x{:x}", d.name(), a));
          }
          // One unknown address discards the whole list; the dimensions collected so far are
          // cleared before the match by extent.
          resolved = false;
          break;
        }
        v.dimensions.push_back(it->second);
      }
    } else if (!resolved && mode == NcMetadataMode::Strict) {
      return fail(addresses.error());
    }
    // Reached only outside Strict mode, which has returned an error by now if the references did
    // not resolve.
    if (!resolved) {
      v.dimensions.clear();
      // Each dimension is used at most once per variable: shape {10, 10} with x = 10 and y = 10
      // gives x, y and not x, x. An extent with no partner left gets a made-up name, so {10, 7}
      // with only x = 10 gives x and dim_7.
      std::vector<bool> used(out.dimensions.size(), false);
      for (auto extent : d.shape()) {
        bool found = false;
        for (std::size_t i = 0; i < out.dimensions.size(); ++i) {
          if (!used[i] && out.dimensions[i].size == extent) {
            used[i] = true;
            v.dimensions.push_back({out.dimensions[i].name, extent, out.dimensions[i].is_unlimited});
            found = true;
            break;
          }
        }
        if (!found) v.dimensions.push_back({fmt::format("dim_{}", extent), extent, false});
      }
    }
    const auto& max = d.dataspace().max_dims;
    // Applies however the dimensions were found, so a made-up dimension can turn unlimited too. It
    // has to run before is_record is worked out. The loop stops at the shorter of the two lists.
    for (std::size_t k = 0; max && k < max->size() && k < v.dimensions.size(); ++k) {
      if ((*max)[k] == UINT64_MAX) v.dimensions[k].is_unlimited = true;
    }
    for (const auto& dim : v.dimensions) v.is_record = v.is_record || dim.is_unlimited;
    // Sizes from the dataset's own extents, each product checked.
    auto checked = [](std::uint64_t a, std::uint64_t b, const char* label) -> Result<std::uint64_t> {
      std::uint64_t r = 0;
      // Unsigned products wrap silently: 2^33 * 2^31 would come out as 0 and pass for an empty
      // variable.
      if (__builtin_mul_overflow(a, b, &r))
        return invalid_data(fmt::format("{} exceeds u64 capacity", label));
      return r;
    };
    // Starting at 1 makes a scalar count as one element, while an extent of 0 makes the count 0.
    // For shape {4, 3, 2} with four-byte elements the count is 24 and data_size 96.
    std::uint64_t count = 1, record = 1;
    for (auto extent : d.shape()) {
      auto c = checked(count, extent, "NetCDF-4 variable element count");
      if (!c) return fail(c.error());
      count = *c;
    }
    auto data_size = checked(count, v.dtype.size(), "NetCDF-4 variable size in bytes");
    if (!data_size) return fail(data_size.error());
    v.data_size = *data_size;
    // One record is a single step along the first dimension, so the product skips extent 0. The
    // {4, 3, 2} example, if it is a record variable, has 3 * 2 = 6 elements per record and a
    // record_size of 24. At rank 1 the factor stays 1.
    if (v.is_record && d.shape().size() >= 2) {
      for (std::size_t k = 1; k < d.shape().size(); ++k) {
        auto r = checked(record, d.shape()[k], "NetCDF-4 record element count");
        if (!r) return fail(r.error());
        record = *r;
      }
    }
    auto record_size = checked(record, v.dtype.size(), "NetCDF-4 record size in bytes");
    if (!record_size) return fail(record_size.error());
    v.record_size = *record_size;
    auto attributes = convert_attributes(d.attributes(), mode);
    if (!attributes) return fail(attributes.error());
    v.attributes = std::move(*attributes);
    // An unlimited dimension is as long as the longest variable along it: its dimension scale
    // (often a bare "not a netCDF variable" placeholder) keeps extent 0.
    for (std::size_t k = 0; k < v.dimensions.size() && k < d.shape().size(); ++k) {
      if (!v.dimensions[k].is_unlimited) continue;
      v.dimensions[k].size = d.shape()[k];
      for (auto& gd : out.dimensions) {
        // Taking the maximum makes the result independent of variable order: lengths 5 and 8 leave
        // 8 either way. Fixed dimensions of the same name are not touched.
        if (gd.is_unlimited && gd.name == v.dimensions[k].name) gd.size = std::max(gd.size, d.shape()[k]);
      }
    }
    out.variables.push_back(std::move(v));
  }
  auto group_attributes = g.attributes();
  if (!group_attributes) return fail(hdf5_error(group_attributes.error()));
  auto converted = convert_attributes(*group_attributes, mode);
  if (!converted) return fail(converted.error());
  out.attributes = std::move(*converted);
  // The root has depth 0. A group at depth 32 is still built, but its subgroups are left out
  // without an error, in both modes; this bounds the recursion.
  if (depth < 32) {
    walk.path.push_back(g.address());
    for (const auto& child : members->first) {
      // A link back to a group being built would make the tree infinite: the group is left out.
      if (std::ranges::find(walk.path, child.address()) != walk.path.end()) continue;
      // Subgroups receive the complete dimension list and map of this group, so this loop must
      // come after the variables, which may still lengthen unlimited dimensions.
      auto sub = build_group(child, last_component(child.name()), out.dimensions, map, mode, depth + 1, walk);
      if (!sub) return fail(sub.error());
      out.groups.push_back(std::move(*sub));
    }
    // Matches the push above, so a second link to a finished group is built again and not taken
    // for a loop. The early error return skips this, which does no harm because the whole walk is
    // then given up.
    walk.path.pop_back();
  }
  return out;
}

// T is the stored element type, chosen by read_dataset_as_f64. Doubles hold integers exactly up to
// 2^53, so larger 64-bit values may be rounded.
template <class T>
Result<NdArrayF64> convert(const hierkit::Dataset& d, const hierkit::Selection& s) {
  // Widened to double as the elements leave the decoded chunks.
  auto r = hierkit::read_slice_as<T, double>(d, s);
  if (!r) return fail(hdf5_error(r.error()));
  return NdArrayF64{std::move(r->shape), std::move(r->data)};
}

// Translates element by element and keeps the order. An Index uses only `start`; extents are not
// checked here.
hierkit::Selection to_hdf5_selection(const Selection& selection) {
  hierkit::Selection out;
  out.reserve(selection.size());
  for (const auto& e : selection) {
    if (e.kind == SelectionElem::Kind::Index) {
      out.push_back(hierkit::sel::Index{e.start});
    } else {
      out.push_back(hierkit::sel::Slice{e.start, e.end, e.step});
    }
  }
  return out;
}

}  // namespace

namespace nc4 {

// Calls itself for compound members and for array and variable-length bases, so one unsupported
// type inside makes the whole datatype fail.
std::expected<NcType, Error> hdf5_to_nc_type(const hierkit::Datatype& datatype) {
  using K = NcType::Kind;
  // An enumeration maps as its base type; its members are not carried over.
  const hierkit::Datatype* t = &datatype;
  // Follows base types until one is not an enumeration. Up to 64 nested layers are unwrapped; a
  // 65th is an error, so the loop cannot run on without end.
  for (int depth = 0; const auto* e = t->get_if<hierkit::dt::Enum>(); ++depth) {
    if (depth >= 64) return invalid_data("enumeration datatypes nested too deeply");
    t = &*e->base;
  }
  if (const auto* x = t->get_if<hierkit::dt::FixedPoint>()) {
    switch (x->size) {
      case 1:
        return NcType::basic(x->is_signed ? K::Byte : K::UByte);
      case 2:
        return NcType::basic(x->is_signed ? K::Short : K::UShort);
      case 4:
        return NcType::basic(x->is_signed ? K::Int : K::UInt);
      case 8:
        return NcType::basic(x->is_signed ? K::Int64 : K::UInt64);
      default:
        return invalid_data(fmt::format("unsupported HDF5 integer size {} for NetCDF-4", x->size));
    }
  }
  if (const auto* f = t->get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 4) return NcType::basic(K::Float);
    if (f->size == 8) return NcType::basic(K::Double);
    return invalid_data(fmt::format("unsupported HDF5 float size {} for NetCDF-4", f->size));
  }
  // Must stay ahead of the variable-length case below, which would otherwise turn text into a
  // sequence of bytes.
  if (t->get_if<hierkit::dt::String>() != nullptr || is_vlen_string(*t)) return NcType::basic(K::String);
  if (const auto* c = t->get_if<hierkit::dt::Compound>()) {
    std::vector<NcCompoundField> fields;
    fields.reserve(c->fields.size());
    for (const auto& m : c->fields) {
      auto member = hdf5_to_nc_type(m.datatype);
      if (!member) return fail(member.error());
      // The byte offset is carried over along with the total size, so padding between members is
      // preserved.
      fields.push_back(NcCompoundField{m.name, m.byte_offset, std::move(*member)});
    }
    return NcType::compound(c->size, std::move(fields));
  }
  if (const auto* a = t->get_if<hierkit::dt::Array>()) {
    auto base = hdf5_to_nc_type(*a->base);
    if (!base) return fail(base.error());
    return NcType::array(std::move(*base), a->dims);
  }
  if (const auto* v = t->get_if<hierkit::dt::VarLen>()) {
    auto base = hdf5_to_nc_type(*v->base);
    if (!base) return fail(base.error());
    return NcType::vlen(std::move(*base));
  }
  if (const auto* o = t->get_if<hierkit::dt::Opaque>()) return NcType::opaque(o->size, o->tag);
  // Names the datatype the caller passed in, not the base reached by unwrapping enumerations.
  return invalid_data(
      fmt::format("HDF5 datatype {} has no NetCDF-4 equivalent", hierkit::debug_string(datatype)));
}

// The pointer belongs to this object and stays valid as long as it lives, because tree_ is set
// once and not replaced afterwards. A failed build is not remembered, so the next call tries
// again.
std::expected<const NcGroup*, Error> Nc4File::root_group() const {
  {
    // The lock covers only this look at tree_ and is released before the build, which may take
    // long.
    std::lock_guard lock(mutex_);
    if (tree_) return tree_.get();
  }
  auto root = file_.root_group();
  if (!root) return fail(hdf5_error(root.error()));
  TreeWalk walk;
  auto tree = build_group(*root, "/", {}, {}, mode_, 0, walk);
  if (!tree) return fail(tree.error());
  std::lock_guard lock(mutex_);
  // Two threads may both have built a tree. The first one stored wins and the other is dropped, so
  // pointers already handed out remain valid.
  if (!tree_) tree_ = std::make_shared<const NcGroup>(std::move(*tree));
  return tree_.get();
}

bool Nc4File::is_classic_model() const {
  auto root = file_.root_group();
  // A root group that cannot be opened counts as not classic; the error itself shows up when
  // root_group is called.
  return root && root->attribute("_nc3_strict").has_value();
}

namespace {

// One opened dataset's selection, widened to double.
std::expected<NdArrayF64, Error> read_dataset_as_f64(const hierkit::Dataset& d, const Selection& selection) {
  // Enumerations arrive here as their base integer kind, so they are read as plain numbers.
  auto type = hdf5_to_nc_type(d.datatype());
  if (!type) {
    return invalid_data(fmt::format("dataset '{}' cannot be mapped to a NetCDF-4 type: {}", d.name(),
                                    type.error().message()));
  }
  const hierkit::Selection s = to_hdf5_selection(selection);
  using K = NcType::Kind;
  switch (type->kind) {
    case K::Byte:
      return convert<std::int8_t>(d, s);
    case K::UByte:
      return convert<std::uint8_t>(d, s);
    case K::Short:
      return convert<std::int16_t>(d, s);
    case K::UShort:
      return convert<std::uint16_t>(d, s);
    case K::Int:
      return convert<std::int32_t>(d, s);
    case K::UInt:
      return convert<std::uint32_t>(d, s);
    case K::Int64:
      return convert<std::int64_t>(d, s);
    case K::UInt64:
      return convert<std::uint64_t>(d, s);
    case K::Float:
      return convert<float>(d, s);
    case K::Double:
      return convert<double>(d, s);
    // Strings, compounds, arrays, variable-length sequences and opaque data have no single number
    // per element.
    default:
      return fail(Error(Error::TypeMismatch{"numeric type", type->debug()}));
  }
}

}  // namespace

// Leading and trailing slashes are removed, so "/ocean/lat/" opens "ocean/lat"; the not-found
// error for an empty name still shows the path as given. The group tree is not needed, so a read
// works without building it.
std::expected<NdArrayF64, Error> Nc4File::read_variable_slice_as_f64(std::string_view path,
                                                                     const Selection& selection) const {
  std::string trimmed(path);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return fail(Error(Error::VariableNotFound{std::string(path)}));
  auto d = file_.dataset(trimmed);
  if (!d) return fail(hdf5_error(d.error()));
  return read_dataset_as_f64(*d, selection);
}

std::expected<NdArrayF64, Error> Nc4File::read_variable_as_f64(std::string_view path) const {
  std::string trimmed(path);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
  if (trimmed.empty()) return fail(Error(Error::VariableNotFound{std::string(path)}));
  // The dataset is opened once and read whole (a path of slashes only names no variable).
  auto d = file_.dataset(trimmed);
  if (!d) return fail(hdf5_error(d.error()));
  Selection all;
  // Shape {4, 3} becomes the slices 0 to 4 and 0 to 3 with step 1. A scalar has no extents and so
  // gets an empty selection.
  for (auto n : d->shape()) all.push_back(SelectionElem::slice(0, n, 1));
  return read_dataset_as_f64(*d, all);
}

}  // namespace nc4

}  // namespace varfile
