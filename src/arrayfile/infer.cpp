/*
 * Finds lengths for root dimensions recorded with size zero by reading variables that use them and
 * taking the extent the data came back with. infer_dimension_overrides collects the zero-sized
 * names and asks find_length for each one, which tries the coordinate variable first and then the
 * other non-text root variables. A read that fails or comes back empty is passed over, so the
 * outcome is a missing entry and not an error.
 */
#include <algorithm>
#include <cstdint>

#include "arrayfile/file.hpp"

namespace arrayfile {

namespace {

using Kind = varfile::NcType::Kind;

bool is_text(const varfile::NcVariable& v) {
  return v.dtype.kind == Kind::Char || v.dtype.kind == Kind::String;
}

struct Candidate {
  std::uint64_t key = 1;
  std::size_t axis = 0;
  const varfile::NcVariable* variable = nullptr;
};

// The extent along `axis` of a successful whole read, when it is there and nonzero.
std::optional<std::uint64_t> extent(const std::expected<varfile::NdArrayF64, varfile::error::Error>& read,
                                    std::size_t axis) {
  if (!read || read->shape.size() <= axis || read->shape[axis] == 0) return std::nullopt;
  return read->shape[axis];
}

std::optional<std::uint64_t> find_length(const varfile::NcFile& file, const varfile::NcGroup& root,
                                         const std::string& dim) {
  // A coordinate variable of the dimension answers directly.
  for (const auto& v : root.variables) {
    if (v.name == dim && !is_text(v) && v.dimensions.size() == 1 && v.dimensions[0].name == dim) {
      if (auto n = extent(file.read_variable_as_f64(v.name), 0)) return n;
      // A coordinate variable that cannot be read is no dead end: the search goes on with the
      // candidates below.
      break;
    }
  }
  // Otherwise the variables along it, those with the fewest other elements first.
  std::vector<Candidate> candidates;
  for (const auto& v : root.variables) {
    auto at =
        std::ranges::find_if(v.dimensions, [&](const varfile::NcDimension& d) { return d.name == dim; });
    if (at == v.dimensions.end() || v.name == dim || is_text(v)) continue;
    Candidate c;
    c.axis = static_cast<std::size_t>(at - v.dimensions.begin());
    c.variable = &v;
    for (std::size_t k = 0; k < v.dimensions.size(); ++k) {
      // A size of zero counts as 1, so another unknown dimension does not wipe out the product:
      // sizes 0, 10, 20 with the axis at 0 give key 200.
      if (k != c.axis) c.key *= std::max<std::uint64_t>(v.dimensions[k].size, 1);  // wraps, by intent
    }
    candidates.push_back(c);
  }
  // Stable, so variables with equal keys are tried in the order the group lists them.
  std::ranges::stable_sort(candidates, {}, &Candidate::key);
  for (const auto& c : candidates) {
    if (auto n = extent(file.read_variable_as_f64(c.variable->name), c.axis)) return n;
  }
  return std::nullopt;
}

}  // namespace

DimensionOverrides infer_dimension_overrides(const varfile::NcFile& file) {
  DimensionOverrides out;
  auto root = file.root_group();
  if (!root) return out;
  std::vector<std::string> zero;
  for (const auto& d : (*root)->dimensions) {
    if (d.size == 0) zero.push_back(d.name);
  }
  for (const auto& name : zero) {
    if (auto n = find_length(file, **root, name)) out.emplace(name, *n);
  }
  return out;
}

}  // namespace arrayfile
