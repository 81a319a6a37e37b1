// h5probe: inspect HDF5 files with hierkit.
//
//   h5probe header FILE ADDRESS   the superblock and the decoded messages of the object header at
//                                 ADDRESS (decimal or 0x-hex, as h5py's h5o.get_info(obj.id).addr)
//                                 as JSON
//   h5probe tree FILE             every group and dataset (path, shape, datatype, layout, filters)
//                                 with its attributes and their values, as JSON
//   h5probe read FILE DATASET OUT [START COUNT STRIDE]
//                                 the dataset's values (or a hyperslab: comma lists, one value per
//                                 dimension) as float64 little-endian in C order, no scale or offset
//                                 applied; the shape goes to standard output as JSON
//   h5probe chunks FILE DATASET [FIRST LAST]
//                                 the stored chunks (all, or those of the rectangle of chunk
//                                 coordinates FIRST..LAST, comma lists) as JSON rows
//                                 [offsets, address, stored size (0: unfiltered), filter mask]
//
// Errors go to standard error as the reader's message; the exit status is 1.
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hierkit/dataset.hpp"
#include "hierkit/file.hpp"
#include "hierkit/group.hpp"
#include "hierkit/read.hpp"

#include "core/atomic_file.hpp"

namespace {

using hierkit::HdfMessage;
using nlohmann::ordered_json;

// Printed when no command matches with its exact number of arguments, so it has to stay in step
// with the counts tested in main.
constexpr const char* kUsage =
    "usage: h5probe header FILE ADDRESS\n       h5probe tree FILE\n"
    "       h5probe read FILE DATASET OUT [START COUNT STRIDE]\n"
    "       h5probe chunks FILE DATASET [FIRST LAST]\n";

// Optional fields are left out when absent and not written as null, so a reader of the JSON must
// test for the key.
ordered_json superblock_json(const hierkit::Superblock& sb) {
  ordered_json j;
  j["version"] = sb.version;
  j["size_of_offsets"] = sb.size_of_offsets;
  j["size_of_lengths"] = sb.size_of_lengths;
  j["file_consistency_flags"] = sb.file_consistency_flags;
  j["base_address"] = sb.base_address;
  j["end_of_file_address"] = sb.end_of_file_address;
  j["signature_offset"] = sb.signature_offset;
  if (sb.root_object_header_address) j["root_object_header_address"] = *sb.root_object_header_address;
  // The root address can come from a direct field or from a symbol table entry, and both use the
  // same key. If both were set, the symbol table entry would win because it is assigned last.
  if (sb.root_symbol_table_entry)
    j["root_object_header_address"] = sb.root_symbol_table_entry->object_header_address;
  if (sb.superblock_extension_address) j["superblock_extension_address"] = *sb.superblock_extension_address;
  return j;
}

// Two lowercase digits per byte with no separator, so the bytes 10 and 255 give "0aff". The zero
// padding keeps the byte boundaries recoverable.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Resolves two nested variants, the storage class and, for chunked data, the kind of chunk index.
// The last branch of each takes whatever the earlier ones did not match, so a new alternative
// needs its own branch or it would be handled under the wrong label.
ordered_json layout_json(const hierkit::DataLayout& layout) {
  ordered_json j;
  std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, hierkit::layout::Compact>) {
          j["class"] = "Compact";
          j["size"] = l.data.size();
        } else if constexpr (std::is_same_v<T, hierkit::layout::Contiguous>) {
          j["class"] = "Contiguous";
          j["address"] = l.address;
          j["size"] = l.size;
        } else {
          j["class"] = "Chunked";
          j["chunk_dims"] = l.chunk_dims;
          j["element_size"] = l.element_size;
          j["index_address"] = l.index_address;
          // An empty index is itself information: the layout then uses the version 1 B-tree, which
          // the else branch below reports.
          if (l.index) {
            std::visit(
                [&](const auto& k) {
                  using K = std::decay_t<decltype(k)>;
                  if constexpr (std::is_same_v<K, hierkit::chunk_index::SingleChunk>) {
                    j["index"] = "SingleChunk";
                    j["filtered_size"] = k.filtered_size;
                    j["filter_mask"] = k.filter_mask;
                  } else if constexpr (std::is_same_v<K, hierkit::chunk_index::Implicit>) {
                    j["index"] = "Implicit";
                  } else if constexpr (std::is_same_v<K, hierkit::chunk_index::FixedArray>) {
                    j["index"] = "FixedArray";
                    j["page_bits"] = k.page_bits;
                  } else if constexpr (std::is_same_v<K, hierkit::chunk_index::ExtensibleArray>) {
                    j["index"] = "ExtensibleArray";
                  } else {
                    j["index"] = "BTreeV2";
                  }
                },
                *l.index);
          } else {
            j["index"] = "BTreeV1";
          }
        }
      },
      layout);
  return j;
}

// Shared by all the messages that header() prints. A message type with no branch below is still
// listed, but with its "kind" alone.
ordered_json message_json(const HdfMessage& m) {
  ordered_json j;
  j["kind"] = hierkit::message_kind_name(m);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, hierkit::DataspaceMessage>) {
          j["dims"] = v.dims;
          if (v.max_dims) j["max_dims"] = *v.max_dims;
          j["debug"] = hierkit::debug_string(v);
        } else if constexpr (std::is_same_v<T, hierkit::Datatype>) {
          j["debug"] = hierkit::debug_string(v);
          // The size is added only when the library can work one out for this datatype.
          if (auto size = hierkit::dtype_element_size(v)) j["element_size"] = *size;
        } else if constexpr (std::is_same_v<T, hierkit::FillValueMessage>) {
          j["defined"] = v.defined;
          j["write_time"] = v.write_time;
          // Raw bytes in hex, because the datatype needed to interpret them is a separate message
          // of the object header.
          if (v.value) j["value"] = hex(*v.value);
        } else if constexpr (std::is_same_v<T, hierkit::DataLayout>) {
          j["layout"] = layout_json(v);
        } else if constexpr (std::is_same_v<T, hierkit::FilterPipelineMessage>) {
          j["filters"] = ordered_json::array();
          for (const auto& f : v.filters) {
            ordered_json fj;
            fj["id"] = f.id;
            if (f.name) fj["name"] = *f.name;
            fj["client_data"] = f.client_data;
            fj["optional"] = f.optional;
            j["filters"].push_back(fj);
          }
        } else if constexpr (std::is_same_v<T, hierkit::AttributeMessage>) {
          j["name"] = v.name;
          j["datatype"] = hierkit::debug_string(v.datatype);
          j["dims"] = v.dataspace.dims;
          j["data"] = hex(v.data);
        } else if constexpr (std::is_same_v<T, hierkit::LinkMessage>) {
          j["name"] = v.name;
          std::visit(
              [&](const auto& t) {
                using L = std::decay_t<decltype(t)>;
                // The three link targets use different keys: a hard link gives an address, a soft
                // link a path in this file, and an external link a file and a path within it.
                if constexpr (std::is_same_v<L, hierkit::link_target::Hard>) {
                  j["hard"] = t.address;
                } else if constexpr (std::is_same_v<L, hierkit::link_target::Soft>) {
                  j["soft"] = t.path;
                } else {
                  j["external_file"] = t.file;
                  j["external_path"] = t.path;
                }
              },
              v.target);
        } else if constexpr (std::is_same_v<T, hierkit::LinkInfoMessage> ||
                             std::is_same_v<T, hierkit::AttributeInfoMessage>) {
          j["fractal_heap_address"] = v.fractal_heap_address;
          j["name_index_address"] = v.name_index_address;
        } else if constexpr (std::is_same_v<T, hierkit::msg::SymbolTable>) {
          j["btree_address"] = v.btree_address;
          j["heap_address"] = v.heap_address;
        } else if constexpr (std::is_same_v<T, hierkit::msg::ModificationTime>) {
          j["seconds"] = v.seconds;
        } else if constexpr (std::is_same_v<T, hierkit::msg::Comment>) {
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, hierkit::msg::Raw>) {
          // Only the type number and length of an undecoded message are shown; its bytes are not
          // dumped.
          j["type"] = v.message_type;
          j["size"] = v.bytes.size();
        } else if constexpr (std::is_same_v<T, hierkit::msg::Shared>) {
          j["type"] = v.message_type;
        }
      },
      m);
  return j;
}

// The address is parsed before the file is opened, so a malformed one returns 2 without touching
// the file. Failures to open the file or to decode the header return 1.
int header(const std::string& path, std::string_view address_text) {
  std::uint64_t address = 0;
  int base = 10;
  // std::from_chars does not accept a base prefix, so it is cut off here: "0x60" becomes "60" in
  // base 16, which is 96. Only the lowercase prefix is recognised; "0X60" is parsed as decimal,
  // stops at the X and is refused below.
  if (address_text.starts_with("0x")) {
    address_text.remove_prefix(2);
    base = 16;
  }
  const auto [p, ec] =
      std::from_chars(address_text.data(), address_text.data() + address_text.size(), address, base);
  // Both tests are needed. The error code catches empty text, a leading non-digit and values
  // beyond 64 bits, while the end pointer catches trailing characters, as in "12ab", where 12
  // parses without error.
  if (ec != std::errc() || p != address_text.data() + address_text.size()) {
    std::cerr << "h5probe: invalid address\n";
    return 2;
  }
  auto file = hierkit::Hdf5File::open_with_options(path);
  if (!file) {
    std::cerr << file.error().message() << "\n";
    return 1;
  }
  auto oh = file->object_header(address);
  if (!oh) {
    std::cerr << oh.error().message() << "\n";
    return 1;
  }
  ordered_json out;
  out["superblock"] = superblock_json(file->superblock());
  out["object_header"]["version"] = (*oh)->version;
  out["object_header"]["reference_count"] = (*oh)->reference_count;
  if ((*oh)->modification_time) out["object_header"]["modification_time"] = *(*oh)->modification_time;
  // Created up front so that a header without messages prints an empty list and not null.
  out["object_header"]["messages"] = ordered_json::array();
  for (const auto& m : (*oh)->messages) out["object_header"]["messages"].push_back(message_json(m));
  std::cout << out.dump(2) << "\n";
  return 0;
}

// An attribute's value: numbers as a list of numbers, strings as text or a list of texts, other
// types as the hex of the raw bytes.
ordered_json attribute_value(const hierkit::Attribute& a) {
  const auto& t = a.datatype;
  // Reads the attribute as elements of T. T cannot be deduced from an argument, so the calls below
  // name it through operator().
  auto numbers = [&]<class T>() -> ordered_json {
    auto v = a.read_1d<T>();
    // A failed read puts the error text where the value would be, so one unreadable attribute does
    // not stop the listing.
    if (!v) return ordered_json(v.error().message());
    ordered_json out = ordered_json::array();
    for (auto x : *v) {
      if constexpr (std::is_floating_point_v<T>) {
        // JSON cannot express NaN or infinity and the library would write null for them, so they
        // become the strings "nan", "inf" and "-inf".
        if (!std::isfinite(x)) {
          out.push_back(std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf"));
          continue;
        }
      }
      out.push_back(x);
    }
    return out;
  };
  if (const auto* x = t.get_if<hierkit::dt::FixedPoint>()) {
    switch (x->size) {
      case 1:
        return x->is_signed ? numbers.template operator()<std::int8_t>()
                            : numbers.template operator()<std::uint8_t>();
      case 2:
        return x->is_signed ? numbers.template operator()<std::int16_t>()
                            : numbers.template operator()<std::uint16_t>();
      case 4:
        return x->is_signed ? numbers.template operator()<std::int32_t>()
                            : numbers.template operator()<std::uint32_t>();
      case 8:
        return x->is_signed ? numbers.template operator()<std::int64_t>()
                            : numbers.template operator()<std::uint64_t>();
      // Integers of any other width leave the switch, match none of the later type tests and end
      // as hex at the bottom.
      default:
        break;
    }
  }
  // Floats that are neither 4 nor 8 bytes wide, half precision for instance, also fall through to
  // the hex form.
  if (const auto* f = t.get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 4) return numbers.template operator()<float>();
    if (f->size == 8) return numbers.template operator()<double>();
  }
  if (const auto* s = t.get_if<hierkit::dt::String>()) {
    // Fixed-length strings become a list whenever the count is not one, so an empty attribute
    // gives an empty list if the read succeeds. A single string, or a variable-length one, is
    // printed as plain text.
    if (!s->size.variable && a.element_count() != 1) {
      auto v = a.read_strings();
      return v ? ordered_json(*v) : ordered_json(v.error().message());
    }
    auto v = a.read_string();
    return v ? ordered_json(*v) : ordered_json(v.error().message());
  }
  // A variable-length value may be text or a sequence of something else. It is tried as text, and
  // a failure here is not reported because the hex below still shows the stored bytes.
  if (const auto* v = t.get_if<hierkit::dt::VarLen>(); v && a.element_count() == 1) {
    auto text = a.read_string();
    if (text) return ordered_json(*text);
  }
  return ordered_json(hex(a.raw_data));
}

// Starts as an object so that an item without attributes prints {} and not null. Attributes keep
// the order in which the library returns them.
ordered_json attributes_json(const std::vector<hierkit::Attribute>& attributes) {
  ordered_json out = ordered_json::object();
  for (const auto& a : attributes) out[a.name] = attribute_value(a);
  return out;
}

// Each group is listed once (hard and soft links can reach a group from several paths, or from
// itself); datasets are listed under every path that reaches them. Groups come in depth-first order
// from a stack of our own, so a file nesting groups many thousands deep cannot exhaust the call stack.
void walk(const hierkit::Group& root, ordered_json& groups, ordered_json& datasets) {
  // Addresses of the groups already listed. The address identifies a group whatever path led to
  // it, which is what ends the walk when links form a cycle.
  std::set<std::uint64_t> seen;
  std::vector<std::pair<hierkit::Group, std::string>> pending;
  pending.emplace_back(root, "/");
  while (!pending.empty()) {
    // The entry is moved out before pop_back destroys it; a reference into the vector would dangle
    // from the next line on.
    auto [group, path] = std::move(pending.back());
    pending.pop_back();
    // This is the deciding duplicate test. Two parents can both push the same group before it is
    // visited, so the check made when pushing is not enough, and the group keeps the path that is
    // popped first.
    if (!seen.insert(group.address()).second) continue;
    ordered_json g;
    g["path"] = path;
    g["address"] = group.address();
    auto attributes = group.attributes();
    g["attributes"] = attributes ? attributes_json(*attributes) : ordered_json(attributes.error().message());
    auto children = group.children();
    // A group whose children cannot be read is still listed, with the error text, but nothing
    // below it is visited from here.
    if (!children) {
      g["error"] = children.error().message();
      groups.push_back(g);
      continue;
    }
    // Names come from the group's child list, while the objects behind them are resolved
    // separately further down. The names are therefore recorded even when that second step fails.
    g["members"] = ordered_json::array();
    for (const auto& c : *children) g["members"].push_back(c.name);
    groups.push_back(g);
    // On success the pair holds the subgroups first and the datasets second.
    auto members = group.resolve_member_objects();
    if (!members) continue;
    // The root path already ends in a slash; without this case its members would be written as
    // "//name".
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& d : members->second) {
      ordered_json j;
      j["path"] = prefix + d.name();
      j["address"] = d.address();
      j["shape"] = d.shape();
      j["datatype"] = hierkit::debug_string(d.datatype());
      j["layout"] = layout_json(d.layout());
      j["filters"] = ordered_json::array();
      if (d.filters()) {
        for (const auto& f : d.filters()->filters) j["filters"].push_back(f.id);
      }
      // Shown only when a fill value is actually stored, as raw bytes in hex and not as a number
      // of the dataset's type.
      if (d.fill_value() && d.fill_value()->value) j["fill_value"] = hex(*d.fill_value()->value);
      j["attributes"] = attributes_json(d.attributes());
      datasets.push_back(j);
    }
    // Reversed onto the stack, so the first child is listed next (the order of a recursive walk).
    for (auto it = members->first.rbegin(); it != members->first.rend(); ++it) {
      // Skipping groups already listed keeps the stack small; correctness rests on the test made
      // after popping.
      if (!seen.contains(it->address())) pending.emplace_back(*it, prefix + it->name());
    }
  }
}

int tree(const std::string& path) {
  auto file = hierkit::Hdf5File::open_with_options(path);
  if (!file) {
    std::cerr << file.error().message() << "\n";
    return 1;
  }
  auto root = file->root_group();
  if (!root) {
    std::cerr << root.error().message() << "\n";
    return 1;
  }
  ordered_json out;
  out["superblock"] = superblock_json(file->superblock());
  // Both keys must exist before the call to walk. An ordered_json object keeps its members in a
  // vector, so creating "datasets" while a reference to "groups" is held could move the storage
  // and leave that reference dangling. Being arrays from the start, they also print as [] when
  // empty.
  out["groups"] = ordered_json::array();
  out["datasets"] = ordered_json::array();
  walk(*root, out["groups"], out["datasets"]);
  std::cout << out.dump(2) << "\n";
  return 0;
}

// Splits at commas, so "0,10,20" gives 0, 10 and 20. Empty text gives an empty list, and a
// trailing comma adds no element. The callers compare the length with the dataset's rank before
// using the values.
std::vector<std::uint64_t> parse_list(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // Without a comma, find returns npos and substr takes all the remaining text, which makes this
    // the last element.
    const auto part = text.substr(0, comma);
    std::uint64_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The named dataset of the file, or none after printing why it cannot be had. The dataset keeps
// the file open.
std::optional<hierkit::Dataset> open_dataset(const std::string& path, const std::string& name) {
  auto file = hierkit::Hdf5File::open_with_options(path);
  if (!file) {
    std::cerr << file.error().message() << "\n";
    return std::nullopt;
  }
  auto d = file->dataset(name);
  if (!d) {
    std::cerr << d.error().message() << "\n";
    return std::nullopt;
  }
  // Moved out of the result explicitly, because the function returns a different wrapper type.
  return std::move(*d);
}

// T is the type stored in the file; the values are read as T and only then converted to double.
// 64-bit integers beyond 2^53 can lose their last digits in this step: 9007199254740993 becomes
// 9007199254740992.
template <class T>
hierkit::Result<std::pair<std::vector<std::uint64_t>, std::vector<double>>> read_as_double(
    const hierkit::Dataset& d, const std::optional<hierkit::Selection>& s) {
  HK_TRY(auto a, s ? hierkit::read_slice<T>(d, *s) : hierkit::read_array<T>(d));
  return std::pair{a.shape, std::vector<double>(a.data.begin(), a.data.end())};
}

// Here argc and argv cover only the arguments after OUT, and main lets through either none or
// three. Returns 2 for a malformed hyperslab and 1 when opening, reading or writing fails.
int read(const std::string& path, const std::string& dataset, const std::string& out_path, int argc,
         char** argv) {
  const auto d = open_dataset(path, dataset);
  if (!d) return 1;
  // Without a hyperslab the whole-dataset read runs (it keeps small chunked images).
  std::optional<hierkit::Selection> s;
  const std::size_t rank = d->shape().size();
  if (argc >= 3) {
    s.emplace();
    const auto start = parse_list(argv[0]), count = parse_list(argv[1]), stride = parse_list(argv[2]);
    // The loop below indexes all three lists up to the rank, so a shorter list would be read past
    // its end.
    if (start.size() != rank || count.size() != rank || stride.size() != rank) {
      std::cerr << "h5probe: START, COUNT and STRIDE need one value per dimension\n";
      return 2;
    }
    for (std::size_t k = 0; k < rank; ++k) {
      // A stride of 0 is taken as 1, so the selection always advances.
      const std::uint64_t step = stride[k] == 0 ? 1 : stride[k];
      // The slice end is exclusive and lies one past the last element taken. Start 10, count 4 and
      // stride 3 give the end 10 + 3 * 3 + 1 = 20, which selects 10, 13, 16 and 19. A count of 0
      // is handled apart because count - 1 would wrap around in unsigned arithmetic; it gives an
      // empty slice with the end equal to the start.
      s->push_back(hierkit::sel::Slice{
          start[k], count[k] == 0 ? start[k] : start[k] + (count[k] - 1) * step + 1, step});
    }
  }
  // Starts out as the type error, so any datatype or width that no branch below handles is
  // reported without an else of its own. Each supported case overwrites it with its own result,
  // which may be a read error.
  hierkit::Result<std::pair<std::vector<std::uint64_t>, std::vector<double>>> values =
      hierkit::fail(hierkit::error_payload::TypeMismatch{"numeric", hierkit::debug_string(d->datatype())});
  const auto& t = d->datatype();
  if (const auto* x = t.get_if<hierkit::dt::FixedPoint>()) {
    switch (x->size) {
      case 1:
        values = x->is_signed ? read_as_double<std::int8_t>(*d, s) : read_as_double<std::uint8_t>(*d, s);
        break;
      case 2:
        values = x->is_signed ? read_as_double<std::int16_t>(*d, s) : read_as_double<std::uint16_t>(*d, s);
        break;
      case 4:
        values = x->is_signed ? read_as_double<std::int32_t>(*d, s) : read_as_double<std::uint32_t>(*d, s);
        break;
      case 8:
        values = x->is_signed ? read_as_double<std::int64_t>(*d, s) : read_as_double<std::uint64_t>(*d, s);
        break;
      default:
        break;
    }
  } else if (const auto* f = t.get_if<hierkit::dt::FloatingPoint>()) {
    // Other float widths match neither line and keep the initial type error.
    if (f->size == 4) values = read_as_double<float>(*d, s);
    if (f->size == 8) values = read_as_double<double>(*d, s);
  }
  if (!values) {
    std::cerr << values.error().message() << "\n";
    return 1;
  }
  std::string bytes(values->second.size() * sizeof(double), '\0');
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of zero.
  if (!bytes.empty()) std::memcpy(bytes.data(), values->second.data(), bytes.size());
  if (auto ec = corvane_core::write_file_atomic(out_path, std::string_view(bytes)); ec) {
    std::cerr << "h5probe: cannot write " << out_path << "\n";
    return 1;
  }
  // Printed only after the file has been written, so a shape on standard output means that the
  // values are in place. It is also needed to interpret the file, which holds no dimensions.
  std::cout << ordered_json{{"shape", values->first}}.dump() << "\n";
  return 0;
}

// Here argc and argv cover only the arguments after DATASET, and main lets through either none or
// two.
int chunks(const std::string& path, const std::string& dataset, int argc, char** argv) {
  const auto d = open_dataset(path, dataset);
  if (!d) return 1;
  // Left empty, it asks for every stored chunk.
  std::optional<hierkit::ChunkBounds> bounds;
  if (argc == 2) {
    // These are chunk coordinates, not element indices: with chunks of 100 elements along a
    // dimension, element 250 lies in chunk 2.
    bounds = hierkit::ChunkBounds{parse_list(argv[0]), parse_list(argv[1])};
    if (bounds->first.size() != d->shape().size() || bounds->last.size() != d->shape().size()) {
      std::cerr << "h5probe: FIRST and LAST need one value per dimension\n";
      return 2;
    }
  }
  auto entries = d->collect_chunk_entries(bounds);
  if (!entries) {
    std::cerr << entries.error().message() << "\n";
    return 1;
  }
  ordered_json rows = ordered_json::array();
  // The first dereference opens the result and the second reaches the list it points to. The
  // braces build a JSON array with the offsets as a nested list, so the order of the four values
  // is the output format.
  for (const auto& e : **entries) rows.push_back(ordered_json{e.offsets, e.address, e.size, e.filter_mask});
  std::cout << rows.dump() << "\n";
  return 0;
}

}  // namespace

// The argument count is tested before argv[1] is read, so a call without arguments reaches the
// usage text and status 2.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "header") return header(argv[2], argv[3]);
  if (argc == 3 && std::string_view(argv[1]) == "tree") return tree(argv[2]);
  // The hyperslab is all or nothing: 5 arguments leave none for read and 8 leave three, while 6 or
  // 7 get the usage text.
  if ((argc == 5 || argc == 8) && std::string_view(argv[1]) == "read")
    return read(argv[2], argv[3], argv[4], argc - 5, argv + 5);
  // FIRST and LAST likewise come together, so a call with only one of them matches no command.
  if ((argc == 4 || argc == 6) && std::string_view(argv[1]) == "chunks")
    return chunks(argv[2], argv[3], argc - 4, argv + 4);
  std::cerr << kUsage;
  return 2;
}
