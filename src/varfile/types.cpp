/*
 * Builds, measures, prints and compares the recursive type descriptions, counts a variable's
 * elements, and resolves slash paths through the group tree. Types nest through `base` and
 * `fields`, so sizing, printing and equality recurse into the inner types. A lookup first walks to
 * the group its path names, then scans one of that group's lists in order. The pointer it returns
 * aims into the tree itself, so it holds only while that tree lives and its vectors stay
 * unchanged.
 */
#include "varfile/types.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "varfile/error.hpp"

namespace varfile {

std::string_view format_name(NcFormat format) {
  switch (format) {
    case NcFormat::Classic:
      return "Classic";
    case NcFormat::Offset64:
      return "Offset64";
    case NcFormat::Cdf5:
      return "Cdf5";
    case NcFormat::Nc4:
      return "Nc4";
    case NcFormat::Nc4Classic:
      return "Nc4Classic";
  }
  return "Classic";
}

// Starting from `basic` leaves the members of the other kinds at their defaults. The size is
// stored as given, not summed from the fields.
NcType NcType::compound(std::uint32_t size, std::vector<NcCompoundField> fields) {
  NcType t = basic(Kind::Compound);
  t.size_field = size;
  t.fields = std::move(fields);
  return t;
}
NcType NcType::opaque(std::uint32_t size, std::string tag) {
  NcType t = basic(Kind::Opaque);
  t.size_field = size;
  t.tag = std::move(tag);
  return t;
}
NcType NcType::array(NcType base, std::vector<std::uint64_t> dims) {
  NcType t = basic(Kind::Array);
  // The element type moves into a shared const object, so copies of this array type point at one
  // base that none of them alters.
  t.base = std::make_shared<const NcType>(std::move(base));
  t.dims = std::move(dims);
  return t;
}
NcType NcType::vlen(NcType base) {
  NcType t = basic(Kind::VLen);
  t.base = std::make_shared<const NcType>(std::move(base));
  return t;
}

bool NcType::is_numeric() const {
  switch (kind) {
    case Kind::Char:
    case Kind::String:
    case Kind::Compound:
    case Kind::Opaque:
    case Kind::Array:
    case Kind::VLen:
      return false;
    // A kind added to the enum counts as numeric unless it is listed above.
    default:
      return true;
  }
}

std::uint64_t NcType::size() const {
  switch (kind) {
    case Kind::Byte:
    case Kind::Char:
    case Kind::UByte:
      return 1;
    case Kind::Short:
    case Kind::UShort:
      return 2;
    case Kind::Int:
    case Kind::Float:
    case Kind::UInt:
      return 4;
    case Kind::Double:
    case Kind::Int64:
    case Kind::UInt64:
    // String and VLen count as 8 bytes however long the text or list is.
    case Kind::String:
    case Kind::VLen:
      return 8;
    case Kind::Compound:
    case Kind::Opaque:
      return size_field;
    case Kind::Array: {
      // Float with dims {2, 3} goes 4, 8, 24. Without dims the base size stands, and a missing
      // base gives 0.
      std::uint64_t n = base ? base->size() : 0;
      for (auto d : dims) {
        std::uint64_t out = 0;
        if (__builtin_mul_overflow(n, d, &out)) return std::numeric_limits<std::uint64_t>::max();
        n = out;
      }
      return n;
    }
  }
  return 0;
}

namespace {
// Indexed by the numeric value of `Kind`, so the order must match the enum and a new kind needs
// its name at the same position.
constexpr std::string_view kKindNames[] = {"Byte",     "Char",   "Short", "Int",   "Float",  "Double",
                                           "UByte",    "UShort", "UInt",  "Int64", "UInt64", "String",
                                           "Compound", "Opaque", "Array", "VLen"};
}

std::string NcType::debug() const {
  const auto name = kKindNames[static_cast<std::size_t>(kind)];
  // Worked out before the switch because two kinds print it; a missing base prints as "Byte".
  const std::string base_text = base ? base->debug() : std::string("Byte");
  switch (kind) {
    case Kind::Compound: {
      std::string list;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) list.append(", ");
        list.append(fields[i].debug());
      }
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("Compound {{ size: {}, fields: [{}] }}", size_field, list);
    }
    case Kind::Opaque:
      return fmt::format("Opaque {{ size: {}, tag: {} }}", size_field, corvane_core::debug_quote(tag));
    case Kind::Array:
      return fmt::format("Array {{ base: {}, dims: [{}] }}", base_text, fmt::join(dims, ", "));
    case Kind::VLen:
      return fmt::format("VLen {{ base: {} }}", base_text);
    default:
      return std::string(name);
  }
}

std::string NcCompoundField::debug() const {
  return fmt::format("NcCompoundField {{ name: {}, offset: {}, dtype: {} }}", corvane_core::debug_quote(name),
                     offset, dtype.debug());
}

bool operator==(const NcType& a, const NcType& b) {
  if (a.kind != b.kind) return false;
  using Kind = NcType::Kind;
  switch (a.kind) {
    case Kind::VLen:
    case Kind::Array: {
      if (a.kind == Kind::Array && a.dims != b.dims) return false;
      // With a null on either side the pointers themselves are compared, so two missing bases are
      // equal and one missing base is not.
      if (!a.base || !b.base) return a.base == b.base;
      return *a.base == *b.base;
    }
    case Kind::Opaque:
      return a.size_field == b.size_field && a.tag == b.tag;
    case Kind::Compound:
      return a.size_field == b.size_field && a.fields == b.fields;
    default:
      return true;
  }
}

bool operator==(const NcCompoundField& a, const NcCompoundField& b) {
  return a.offset == b.offset && a.name == b.name && a.dtype == b.dtype;
}

std::expected<std::uint64_t, error::Error> NcVariable::checked_num_elements() const {
  // Starting at 1 gives a variable without dimensions one element; sizes 3 and 4 give 12.
  std::uint64_t n = 1;
  for (const auto& d : dimensions) {
    if (__builtin_mul_overflow(n, d.size, &n)) {
      return std::unexpected(error::Error::invalid("variable element count exceeds u64 capacity"));
    }
  }
  return n;
}

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The group named by the part of the path before its last "/", and the item name after it.
std::pair<const NcGroup*, std::string_view> walk(const NcGroup& root, std::string_view path) {
  // For "/a//b/x/" this leaves "a//b/x": the item is "x", and the groups part "a//b" yields "a",
  // an empty piece that is skipped, then "b".
  path = trim_slashes(path);
  if (path.empty()) return {nullptr, {}};
  const auto cut = path.rfind('/');
  if (cut == std::string_view::npos) return {&root, path};
  // Never empty, since trailing slashes are already gone.
  const std::string_view item = path.substr(cut + 1);
  std::string_view groups = trim_slashes(path.substr(0, cut));
  const NcGroup* g = &root;
  while (!groups.empty()) {
    const auto next = groups.find('/');
    // On the last component `next` is npos, and substr then takes the whole rest.
    const std::string_view part = groups.substr(0, next);
    groups = next == std::string_view::npos ? std::string_view{} : groups.substr(next + 1);
    if (part.empty()) continue;
    const NcGroup* child = nullptr;
    for (const auto& c : g->groups) {
      if (c.name == part) {
        child = &c;
        break;
      }
    }
    if (!child) return {nullptr, {}};
    g = child;
  }
  // The item is not looked up here, so a caller can still find nothing in the group. The view
  // points into the caller's path text.
  return {g, item};
}

template <typename T>
const T* find_named(const std::vector<T>& items, std::string_view name) {
  for (const auto& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

}  // namespace

const NcVariable* NcGroup::variable(std::string_view path) const {
  auto [g, name] = walk(*this, path);
  return g ? find_named(g->variables, name) : nullptr;
}
const NcAttribute* NcGroup::attribute(std::string_view path) const {
  auto [g, name] = walk(*this, path);
  return g ? find_named(g->attributes, name) : nullptr;
}
// Only the group named by the path is searched; a dimension declared in a parent is not found
// through a bare name.
const NcDimension* NcGroup::dimension(std::string_view path) const {
  auto [g, name] = walk(*this, path);
  return g ? find_named(g->dimensions, name) : nullptr;
}

}  // namespace varfile
