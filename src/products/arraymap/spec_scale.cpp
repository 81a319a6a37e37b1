// Colour scales, colours, contour and wind-barb styles: their readers and the scale writer.

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "products/arraymap/spec.hpp"
#include "products/arraymap/spec_read.hpp"
#include "render/json_kinds.hpp"

namespace corvane_products::arraymap::spec {
namespace {

using corvane_core::JsonMember;
using corvane_core::ObjectReader;
namespace json_kind = corvane_core::json_kind;

// A name's position is its PaletteSpec value: readers cast the index they find straight to the
// enum, and palette_spec_name indexes the other way. "srh" stands at 3, which is PaletteSpec::Srh.
// A new palette needs its entry at the same position here, in the enum and in kRendererPalettes. A
// forgotten last entry still compiles, since std::array fills it with an empty name.
constexpr std::array<std::string_view, kPaletteSpecCount> kPaletteNames = {
    "cape",      "three_cape",     "ehi",    "srh",           "stp",      "lapse_rate", "uh",
    "ml_metric", "reflectivity",   "winds",  "temperature",   "dewpoint", "rh",         "rel_vort",
    "sim_ir",    "geopot_anomaly", "precip", "shaded_overlay"};

using WP = corvane_render::WeatherPalette;
// Looked up by PaletteSpec position instead of by a cast, so the renderer's enumeration may hold
// further palettes or another order without shifting what a JSON name selects.
constexpr std::array<WP, kPaletteSpecCount> kRendererPalettes = {
    WP::Cape, WP::ThreeCape, WP::Ehi,          WP::Srh,           WP::Stp,         WP::LapseRate,
    WP::Uh,   WP::MlMetric,  WP::Reflectivity, WP::Winds,         WP::Temperature, WP::Dewpoint,
    WP::Rh,   WP::RelVort,   WP::SimIr,        WP::GeopotAnomaly, WP::Precip,      WP::ShadedOverlay};

// Used in both directions: read_extend casts the position to ExtendMode and serialize indexes with
// the mode's value, so the order has to follow the renderer's enumerators. Matching is exact, so
// "both" in lower case is refused.
constexpr std::array<std::string_view, 4> kExtendNames = {"Neither", "Min", "Max", "Both"};
constexpr std::array<std::string_view, 2> kPatternNames = {"Solid", "Dashed"};
// The position is cast to ProductVisualMode in VisualModeKind::read, so a reordering here or in
// the renderer would silently select another mode.
constexpr std::array<std::string_view, 6> kVisualModeNames = {"filled_meteorology", "upper_air_analysis",
                                                              "overlay_analysis",   "severe_diagnostic",
                                                              "panel_member",       "comparison_panel"};
constexpr std::array<std::string_view, 3> kBasemapNames = {"filled", "white", "none"};
// Same order as CrossSectionCoordinate, because CoordinateKind::read casts the position and
// coordinate_name turns it back into the name.
constexpr std::array<std::string_view, 3> kCoordinateNames = {"pressure", "height", "altitude"};

// Colour components in the order r, g, b, a.
bool read_color_items(JsonReader& r, std::span<const JsonValue> items, Color& out) {
  // Needs at least four items; the caller has tested the length. A refusal at the third leaves the
  // first two already written, so callers hand in a colour they can throw away.
  std::uint8_t* components[4] = {&out.r, &out.g, &out.b, &out.a};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!json_kind::U8::read(r, items[i], *components[i])) return false;
  }
  return true;
}

// A colour inside a scale's `colors`, read after the scale closed: an array longer than four
// is refused by its length rather than as trailing characters.
bool read_set_aside_color(JsonReader& r, const JsonValue& v, Color& out) {
  // The first four components are read before the length is refused, so a bad component among them
  // is the error reported. With five good ones the text is "invalid length 5, expected 4 elements
  // in sequence". Objects, and arrays of up to four, take the ordinary colour reader below.
  if (v.type == JsonValue::Type::Array && v.items.size() > 4) {
    Color c;
    if (!read_color_items(r, std::span(v.items).first(4), c)) return false;
    r.fail_at(v.end, fmt::format("invalid length {}, expected 4 elements in sequence", v.items.size()));
    return false;
  }
  return kinds::ColorKind::read(r, v, out);
}

bool read_levels(JsonReader& r, const JsonValue& v, std::vector<double>& out) {
  return json_kind::List<json_kind::F64>::read(r, v, out);
}

// An explicit null counts as no mask. The array form depends on this: it must fill all four
// positions, so null is its way to leave the mask unset.
bool read_mask_below(JsonReader& r, const JsonValue& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Read into a local first, so that a refused number does not leave the optional holding a value.
  double d = 0.0;
  if (!json_kind::F64::read(r, v, d)) return false;
  out = d;
  return true;
}

// Unlike `mask_below`, a null `extend` is refused ("string or map"): the member may be left out of
// an object, but not set to null.
bool read_extend(JsonReader& r, const JsonValue& v, ExtendMode& out) {
  const auto index = names::read_set_aside_name(r, v, kExtendNames);
  if (!index) return false;
  out = static_cast<ExtendMode>(*index);
  return true;
}

bool read_colors(JsonReader& r, const JsonValue& v, std::vector<Color>& out) {
  if (v.type != JsonValue::Type::Array) {
    r.fail_invalid_type(v, "a sequence");
    return false;
  }
  // Collected apart and moved over at the end, so a refusal at a later colour leaves `out`
  // untouched.
  std::vector<Color> colors;
  colors.reserve(v.items.size());
  for (const auto& item : v.items) {
    Color c;
    if (!read_set_aside_color(r, item, c)) return false;
    colors.push_back(c);
  }
  out = std::move(colors);
  return true;
}

// The four members of a variant in declared order (the array form's positions), and whether the
// object form must name them (`extend` defaults to Both, `mask_below` stays unset).
struct VariantMember {
  std::string_view key;
  bool required_in_object;
};

// The position in this table is the index handed to convert_palette_member and also the place in
// the array form, counted after the kind. In ["palette", "cape", [0, 500], "Both", null] the name
// "cape" is index 0 and the levels are index 1.
constexpr std::array<VariantMember, 4> kPaletteMembers = {
    {{"palette", true}, {"levels", true}, {"extend", false}, {"mask_below", false}}};
// Here `levels` comes first, at index 0, where the palette variant has its name; the cases of
// convert_discrete_member follow this order.
constexpr std::array<VariantMember, 4> kDiscreteMembers = {
    {{"levels", true}, {"colors", true}, {"extend", false}, {"mask_below", false}}};

// Cases must stay in step with kPaletteMembers. The default stands for index 3, the last one
// convert_set_aside passes.
bool convert_palette_member(JsonReader& r, std::size_t index, const JsonValue& v, ScaleSpec::Palette& out) {
  switch (index) {
    case 0: {
      const auto name = names::read_set_aside_name(r, v, kPaletteNames);
      if (!name) return false;
      out.palette = static_cast<PaletteSpec>(*name);
      return true;
    }
    case 1:
      return read_levels(r, v, out.levels);
    case 2:
      return read_extend(r, v, out.extend);
    default:
      return read_mask_below(r, v, out.mask_below);
  }
}

bool convert_discrete_member(JsonReader& r, std::size_t index, const JsonValue& v, ScaleSpec::Discrete& out) {
  switch (index) {
    case 0:
      return read_levels(r, v, out.levels);
    case 1:
      return read_colors(r, v, out.colors);
    case 2:
      return read_extend(r, v, out.extend);
    default:
      return read_mask_below(r, v, out.mask_below);
  }
}

// Step two of a scale: the members set aside, read as the chosen variant. Refusals go to
// `scratch` (their text is all that is kept).
template <class Variant, class Convert>
bool convert_set_aside(JsonReader& scratch, const std::array<VariantMember, 4>& members,
                       std::string_view count_text, const std::vector<const JsonMember*>* object_members,
                       std::span<const JsonValue> array_items, Convert convert, Variant& out) {
  // A null `object_members` selects the array form. In the object form members are converted in
  // document order, so the first bad value in the document is reported, ahead of any missing
  // member.
  if (object_members != nullptr) {
    std::array<bool, 4> seen{};
    for (const JsonMember* m : *object_members) {
      // An index equal to the table's size means that no key matched.
      std::size_t index = members.size();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == m->key) index = i;
      }
      if (index == members.size()) continue;  // foreign member
      // Tested before the value is converted, so a repeated member is refused as a duplicate even
      // if its second value is bad too. Without this the later value would overwrite the first.
      if (seen[index]) {
        scratch.fail_at(0, fmt::format("duplicate field `{}`", members[index].key));
        return false;
      }
      seen[index] = true;
      if (!convert(scratch, index, m->value, out)) return false;
    }
    // Runs after all present members have been read, in declared order: a palette scale with
    // neither member reports `palette`, not `levels`.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].required_in_object && !seen[i]) {
        scratch.fail_at(0, fmt::format("missing field `{}`", members[i].key));
        return false;
      }
    }
    return true;
  }
  // Array form: the four values in order; `extend` alone may be missing (so a short array is
  // reported by the first position that is missing and not `extend`).
  const std::size_t count = array_items.size();
  // Values come before the length, so a bad value in a short or overlong array is what gets
  // reported. Positions past the fourth are counted but not read.
  for (std::size_t i = 0; i < std::min<std::size_t>(count, 4); ++i) {
    if (!convert(scratch, i, array_items[i], out)) return false;
  }
  if (count < 4) {
    // The length named is the first gap that is not `extend`. For ["palette", "cape", [0, 500]]
    // two values follow the kind; position 2 is `extend` and passed over, so position 3 is missing
    // and the text says "invalid length 3". With 0, 1 or 3 values the count itself is that
    // position.
    const std::size_t missing = count == 2 ? 3 : count;
    scratch.fail_at(0, fmt::format("invalid length {}, expected {}", missing, count_text));
    return false;
  }
  if (count > 4) {
    scratch.fail_at(0, fmt::format("invalid length {}, expected 4 elements in sequence", count));
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::string_view palette_spec_name(PaletteSpec palette) {
  // Unchecked index: the argument must be one of the declared enumerators.
  return kPaletteNames[static_cast<std::size_t>(palette)];
}

corvane_render::WeatherPalette renderer_palette(PaletteSpec palette) {
  return kRendererPalettes[static_cast<std::size_t>(palette)];
}

std::string_view coordinate_name(CrossSectionCoordinate coordinate) {
  return kCoordinateNames[static_cast<std::size_t>(coordinate)];
}

namespace names {

// Returns the position in `names`, which the callers cast to their enumeration, so the table's
// order carries the meaning.
std::optional<std::size_t> read_name(JsonReader& r, const JsonValue& v,
                                     std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name, std::size_t at) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    r.fail_at(at, corvane_core::unknown_variant_message(name, names));
    return std::nullopt;
  };
  if (v.type == JsonValue::Type::String) return lookup(v.text, v.end);
  if (v.type == JsonValue::Type::Object) {
    if (v.members.empty()) {
      r.fail_at(v.end, "expected value");  // at the closing brace, where a name was due
      return std::nullopt;
    }
    // The first member is judged in full before a second one is noticed: {"bogus": 1, "white":
    // null} is refused for the unknown name, not for having two members.
    const auto& m = v.members.front();
    const auto index = lookup(m.key, m.key_end);
    if (!index) return std::nullopt;
    if (!m.value.is_null()) {
      r.fail_invalid_type(m.value, "unit");
      return std::nullopt;
    }
    if (v.members.size() > 1) {
      r.fail_at(m.value.end + 1, "expected value");  // something other than the closing brace
      return std::nullopt;
    }
    return index;
  }
  r.fail_at(v.start + 1, "expected value");
  return std::nullopt;
}

// Here the member count is tested first, since the whole value is already parsed: {"Both": null,
// "Min": null} fails as "map with a single key" without either name being looked up, and so does
// an empty object.
std::optional<std::size_t> read_set_aside_name(JsonReader& r, const JsonValue& v,
                                               std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name, std::size_t at) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    r.fail_at(at, corvane_core::unknown_variant_message(name, names));
    return std::nullopt;
  };
  if (v.type == JsonValue::Type::String) return lookup(v.text, v.end);
  if (v.type == JsonValue::Type::Object) {
    if (v.members.size() != 1) {
      r.fail_invalid_value(v, "map with a single key");
      return std::nullopt;
    }
    const auto& m = v.members.front();
    const auto index = lookup(m.key, m.key_end);
    if (!index) return std::nullopt;
    if (!m.value.is_null()) {
      r.fail_invalid_type(m.value, "unit");
      return std::nullopt;
    }
    return index;
  }
  r.fail_invalid_type(v, "string or map");
  return std::nullopt;
}

}  // namespace names

// ---------------------------------------------------------------------------------------------
// Value kinds

namespace kinds {

namespace {

// A line as wide as the canvas costs its area at every segment: widths are held to what such a line
// can be, and refused where the value stands.
bool read_line_width(JsonReader& r, const JsonValue& value, std::uint32_t& width, std::uint32_t widest,
                     std::string_view line) {
  // The number's type and range are refused first, then the cap. The cap is inclusive: with
  // `widest` 16, a width of 16 passes and 17 is refused. `width` already holds the refused number
  // by then, so callers must drop the record when this returns false.
  if (!json_kind::U32::read(r, value, width)) return false;
  if (width <= widest) return true;
  r.fail_invalid_value(value, fmt::format("a {} line width of at most {} pixels", line, widest));
  return false;
}

}  // namespace

// Members are asked for in declared order, which the array form also follows. Each call stands
// left of `&& ok` so that it runs even after an earlier refusal; the other way round, the short
// circuit would skip it. `out` is assigned after finish() and valid() have both had their say.
bool ColorKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  ObjectReader obj(r, &v, expecting, 4);
  Color c;
  bool ok = obj.required<json_kind::U8>("r", c.r);
  ok = obj.required<json_kind::U8>("g", c.g) && ok;
  ok = obj.required<json_kind::U8>("b", c.b) && ok;
  ok = obj.required<json_kind::U8>("a", c.a) && ok;
  obj.finish();
  if (!ok || !obj.valid()) return false;
  out = c;
  return true;
}

bool ContourStyleKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  ObjectReader obj(r, &v, expecting, 7);
  ContourStyle s;
  // Dereferences its argument, so both uses below test the pointer first. `width` and
  // `major_width` share one cap this way.
  const auto width_read = [&](const JsonValue* value, std::uint32_t& width) {
    return read_line_width(r, *value, width, kMaxContourWidth, "contour");
  };
  bool ok = required_member<ColorKind>(obj, r, "color", s.color);
  const JsonValue* width = obj.required_value("width");
  ok = width != nullptr && width_read(width, s.width) && ok;
  ok = obj.required<json_kind::Bool>("labels", s.labels) && ok;
  ok = obj.required<json_kind::Bool>("show_extrema", s.show_extrema) && ok;
  // Not optional in the null sense: a null pattern is refused like any value that is no name.
  if (const JsonValue* pattern = obj.find("pattern")) ok = PatternKind::read(r, *pattern, s.pattern) && ok;
  ok = obj.optional<json_kind::Usize>("major_every", s.major_every) && ok;
  // A null pointer can mean an absent member, a null one or a reader that has already failed; the
  // else branch asks valid() to tell the last case from the others.
  if (const JsonValue* major = obj.optional_value("major_width")) {
    std::uint32_t major_width = 0;
    ok = width_read(major, major_width) && ok;
    s.major_width = major_width;
  } else {
    ok = obj.valid() && ok;
  }
  obj.finish();
  if (!ok || !obj.valid()) return false;
  out = std::move(s);
  return true;
}

// All five members are required, so no field falls back on the renderer's default style.
bool WindBarbStyleKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  ObjectReader obj(r, &v, expecting, 5);
  WindBarbStyle s;
  bool ok = obj.required<json_kind::Usize>("stride_x", s.stride_x);
  ok = obj.required<json_kind::Usize>("stride_y", s.stride_y) && ok;
  ok = required_member<ColorKind>(obj, r, "color", s.color) && ok;
  const JsonValue* width = obj.required_value("width");
  ok = width != nullptr && read_line_width(r, *width, s.width, kMaxBarbWidth, "barb") && ok;
  ok = obj.required<json_kind::F64>("length_px", s.length_px) && ok;
  obj.finish();
  if (!ok || !obj.valid()) return false;
  out = s;
  return true;
}

// Null is refused here as "expected value"; for an optional member, optional_member filters it out
// before this is called.
bool VisualModeKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  const auto index = names::read_name(r, v, kVisualModeNames);
  if (!index) return false;
  out = static_cast<ProductVisualMode>(*index);
  return true;
}

bool BasemapKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  const auto index = names::read_name(r, v, kBasemapNames);
  if (!index) return false;
  out = static_cast<BasemapStyle>(*index);
  return true;
}

bool PatternKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  const auto index = names::read_name(r, v, kPatternNames);
  if (!index) return false;
  out = static_cast<LinePattern>(*index);
  return true;
}

bool CoordinateKind::read(JsonReader& r, const JsonValue& v, value_type& out) {
  const auto index = names::read_name(r, v, kCoordinateNames);
  if (!index) return false;
  out = static_cast<CrossSectionCoordinate>(*index);
  return true;
}

}  // namespace kinds

// ---------------------------------------------------------------------------------------------
// ScaleSpec

bool ScaleSpec::deserialize(JsonReader& r, const JsonValue& v, ScaleSpec& out) {
  // Step one: the kind, read where it stands; everything else set aside in document order.
  const JsonValue* kind_value = nullptr;
  // Points into `v`, so nothing is copied while the kind is still unknown; `v` must stay unchanged
  // until the members are converted.
  std::vector<const JsonMember*> object_members;
  std::span<const JsonValue> array_items;
  const bool object_form = v.type == JsonValue::Type::Object;
  if (object_form) {
    object_members.reserve(v.members.size());
    for (const auto& m : v.members) {
      // The kind is checked as soon as it is met, so a bad kind is reported at its own place and
      // before any fault in the other members. The value read here is dropped; the read after the
      // loop fetches it for both forms.
      if (m.key != "kind") {
        object_members.push_back(&m);
        continue;
      }
      if (kind_value != nullptr) {
        r.fail_at(m.key_end, "duplicate field `kind`");
        return false;
      }
      kind_value = &m.value;
      corvane_render::ColorScaleKind checked{};
      if (!corvane_render::json_kinds::ColorScale::read(r, m.value, checked)) return false;
    }
  } else if (v.type == JsonValue::Type::Array) {
    // An empty array leaves `kind_value` null and ends as "missing field `kind`", like an object
    // without that member.
    if (!v.items.empty()) {
      kind_value = &v.items.front();
      // Dropping the kind makes position 0 of the rest line up with index 0 of the member tables.
      array_items = std::span(v.items).subspan(1);
    }
  } else {
    r.fail_invalid_type(v, kinds::ScaleKind::expecting);
    return false;
  }
  if (kind_value == nullptr) {
    r.fail_at(v.end, "missing field `kind`");
    return false;
  }
  corvane_render::ColorScaleKind kind{};
  if (!corvane_render::json_kinds::ColorScale::read(r, *kind_value, kind)) return false;

  // Step two, after the scale's closing bracket: its refusals have no place of their own and are
  // reported at the end of the scale's value.
  JsonReader scratch("null");
  const auto* members = object_form ? &object_members : nullptr;
  ScaleSpec result;
  bool ok = false;
  // The variant picks the member table, and the other variant's members then count as foreign: a
  // `colors` member in a palette scale is skipped, not refused.
  if (kind == corvane_render::ColorScaleKind::Palette) {
    Palette palette;
    ok = convert_set_aside(scratch, kPaletteMembers, "struct variant ScaleSpec::Palette with 4 elements",
                           members, array_items, convert_palette_member, palette);
    result.value = std::move(palette);
  } else {
    Discrete discrete;
    ok = convert_set_aside(scratch, kDiscreteMembers, "struct variant ScaleSpec::Discrete with 4 elements",
                           members, array_items, convert_discrete_member, discrete);
    result.value = std::move(discrete);
  }
  if (!ok) {
    // finish() hands back what the conversion refused, and its bare text is raised again on the
    // real reader at the end of the scale. The fixed text covers a conversion that failed without
    // recording a reason.
    auto refusal = scratch.finish();
    r.fail_at(v.end, refusal ? std::string("invalid scale") : refusal.error().text());
    return false;
  }
  out = std::move(result);
  return true;
}

// Uses an ordered object, so members come out in the order they are assigned: the kind, then the
// variant's members in their declared order.
nlohmann::ordered_json ScaleSpec::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto write_tail = [&j](ExtendMode extend, const std::optional<double>& mask_below) {
    j["extend"] = std::string(kExtendNames[static_cast<std::size_t>(extend)]);
    // An unset mask is written as null, which read_mask_below reads back as unset.
    j["mask_below"] = mask_below ? nlohmann::ordered_json(*mask_below) : nlohmann::ordered_json(nullptr);
  };
  if (const auto* p = std::get_if<Palette>(&value)) {
    j["kind"] = "palette";
    // Written through the same name table the reader searches, so the output names the same
    // palette when read again.
    j["palette"] = std::string(palette_spec_name(p->palette));
    j["levels"] = p->levels;
    write_tail(p->extend, p->mask_below);
  } else {
    const auto& d = std::get<Discrete>(value);
    j["kind"] = "discrete";
    j["levels"] = d.levels;
    nlohmann::ordered_json colors = nlohmann::ordered_json::array();
    for (const auto& c : d.colors) colors.push_back(corvane_render::color_to_json(c));
    j["colors"] = std::move(colors);
    write_tail(d.extend, d.mask_below);
  }
  return j;
}

}  // namespace corvane_products::arraymap::spec
