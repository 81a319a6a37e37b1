/*
 * Converts the reader's variables, attributes and dimensions into the structs of this library and
 * looks them up by name. The lookups of File ask the reader first; a missing name and a failed
 * conversion both come back as an empty optional. Dimension sizes pass through the overrides map
 * on the way, so an inferred length replaces the stored one both in a variable's dimensions and in
 * a direct dimension lookup.
 */
#include <cstdint>
#include <limits>

#include "arrayfile/file.hpp"
#include "core/overloaded.hpp"

namespace arrayfile {

using corvane_core::Overloaded;

// The two text alternatives match their own lambdas exactly, which leaves the generic one to the
// numeric lists. An empty list gives an empty vector here, while as_f64 gives no value for it.
std::optional<std::vector<double>> AttributeValue::as_f64_vec() const {
  return std::visit(
      Overloaded{
          [](const attrv::Chars&) -> std::optional<std::vector<double>> { return std::nullopt; },
          [](const attrv::Strings&) -> std::optional<std::vector<double>> { return std::nullopt; },
          [](const auto& list) -> std::optional<std::vector<double>> {
            std::vector<double> out;
            out.reserve(list.size());
            for (const auto v : list) out.push_back(static_cast<double>(v));
            return out;
          },
      },
      value);
}

std::optional<double> AttributeValue::as_f64() const {
  return std::visit(Overloaded{
                        [](const attrv::Chars&) -> std::optional<double> { return std::nullopt; },
                        [](const attrv::Strings&) -> std::optional<double> { return std::nullopt; },
                        [](const auto& list) -> std::optional<double> {
                          if (list.empty()) return std::nullopt;
                          return static_cast<double>(list.front());
                        },
                    },
                    value);
}

// The view does not own its characters, so the attribute has to stay alive while the view is in
// use. A string attribute with two elements gives no value.
std::optional<std::string_view> Attribute::as_string() const {
  if (const auto* c = std::get_if<attrv::Chars>(&value.value)) return std::string_view(c->text);
  if (const auto* s = std::get_if<attrv::Strings>(&value.value)) {
    if (s->texts.size() == 1) return std::string_view(s->texts.front());
  }
  return std::nullopt;
}

std::expected<Dimension, Error> Dimension::try_from(const varfile::NcDimension& dimension,
                                                    const DimensionOverrides& overrides) {
  // Compiled in only where std::size_t is narrower than 64 bits. The stored size is checked,
  // before an override can replace it.
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (dimension.size > std::numeric_limits<std::size_t>::max()) {
      return std::unexpected(Error(Error::DimensionTooLarge{dimension.name, dimension.size}));
    }
  }
  Dimension out{dimension.name, dimension.size, dimension.is_unlimited};
  if (!overrides.empty()) {
    if (auto it = overrides.find(dimension.name); it != overrides.end()) out.size = it->second;
  }
  return out;
}

// One dimension that cannot be converted fails the whole variable. The caller has to set `path`
// afterwards, as nothing here fills it.
std::expected<Variable, Error> Variable::try_from_reader(std::shared_ptr<const varfile::NcFile> reader,
                                                         std::shared_ptr<const DimensionOverrides> overrides,
                                                         const varfile::NcVariable& variable) {
  static const DimensionOverrides none;
  const DimensionOverrides& map = overrides ? *overrides : none;
  Variable out;
  out.name = variable.name;
  out.dimensions.reserve(variable.dimensions.size());
  for (const auto& d : variable.dimensions) {
    auto dim = Dimension::try_from(d, map);
    if (!dim) return std::unexpected(std::move(dim.error()));
    out.dimensions.push_back(std::move(*dim));
  }
  out.attributes.reserve(variable.attributes.size());
  for (const auto& a : variable.attributes)
    out.attributes.push_back(Attribute{a.name, AttributeValue{a.value}});
  out.dtype = variable.dtype.kind;
  // Shares ownership, so the reader outlives the File if the variable does.
  out.reader = std::move(reader);
  return out;
}

// Returns the first match, or null. The pointer refers into `attributes` and goes stale when that
// vector changes or the variable is destroyed.
const Attribute* Variable::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::optional<Variable> File::variable(std::string_view name) const {
  auto v = reader_->variable(name);
  if (!v) return std::nullopt;
  auto out = Variable::try_from_reader(reader_, dimension_overrides_, **v);
  if (!out) return std::nullopt;
  out->path = std::string(name);
  return std::move(*out);
}

// Looks at global attributes alone; those of a variable are found through Variable::attribute.
std::optional<Attribute> File::attribute(std::string_view name) const {
  auto a = reader_->global_attribute(name);
  if (!a) return std::nullopt;
  return Attribute{(*a)->name, AttributeValue{(*a)->value}};
}

std::optional<Dimension> File::dimension(std::string_view name) const {
  auto d = reader_->dimension(name);
  if (!d) return std::nullopt;
  auto out = Dimension::try_from(**d, *dimension_overrides_);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace arrayfile
