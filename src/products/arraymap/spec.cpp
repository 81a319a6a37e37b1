// Readers of the render spec, the projected surface spec and the projection document.

#include "products/arraymap/spec.hpp"

#include "products/arraymap/spec_read.hpp"

#include "core/path_text.hpp"

namespace corvane_products::arraymap::spec {
namespace {

using corvane_core::ObjectReader;
namespace json_kind = corvane_core::json_kind;

constexpr std::string_view kRenderLabel = "projected map render spec";
constexpr std::string_view kSurfaceLabel = "projected surface spec";

// Each reader struct here pairs a result type with a static `read` that returns false on failure.
// The value is built in a local and handed to `out` only after every check has passed, so a failed
// read leaves `out` unchanged. The number given to ObjectReader is the count of members, here
// `map_proj` and five parameters.
struct ProjectionKind {
  using value_type = ProjectionSpec;
  static constexpr std::string_view expecting = "struct ProjectionSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    ObjectReader obj(r, &v, expecting, 6);
    ProjectionSpec p;
    bool ok = obj.required<json_kind::I32>("map_proj", p.map_proj);
    // The array form holds all six values (null for an unset one); the object form may leave any
    // of the five parameters out.
    const bool positional = v.type == JsonValue::Type::Array;
    // Reads one parameter in either form. In the array form the element must be there, but a null
    // counts as success and leaves the optional unset. The inner `out` is that one optional and
    // hides the outer `out`.
    auto parameter = [&](std::string_view key, std::optional<double>& out) {
      if (!positional) return obj.optional(key, out);
      const JsonValue* x = obj.required_value(key);
      if (x == nullptr) return false;
      if (x->is_null()) return true;
      double d = 0.0;
      if (!json_kind::F64::read(r, *x, d)) return false;
      out = d;
      return true;
    };
    // The call stands to the left of &&, so each parameter is still read after an earlier one has
    // failed. Written the other way round, the first failure would skip the rest.
    ok = parameter("truelat1", p.truelat1) && ok;
    ok = parameter("truelat2", p.truelat2) && ok;
    ok = parameter("stand_lon", p.stand_lon) && ok;
    ok = parameter("cen_lat", p.cen_lat) && ok;
    ok = parameter("cen_lon", p.cen_lon) && ok;
    // finish() runs even when a member failed, and valid() is asked only after it.
    obj.finish();
    if (!ok || !obj.valid()) return false;
    out = p;
    return true;
  }
};

// The wrapped form of a projection document, {"projection": {...}}, used by parse_projection_str
// when the bare form does not fit.
struct ProjectionHolderKind {
  using value_type = ProjectionSpecHolder;
  static constexpr std::string_view expecting = "struct ProjectionSpecHolder";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    // An empty array is refused before any ObjectReader is made, with its own message placed at
    // the end of the value.
    if (v.type == JsonValue::Type::Array && v.items.empty()) {
      r.fail_at(v.end, "invalid length 0, expected struct ProjectionSpecHolder with 1 element");
      return false;
    }
    ObjectReader obj(r, &v, expecting, 1);
    ProjectionSpecHolder h;
    const bool ok = required_member<ProjectionKind>(obj, r, "projection", h.projection);
    obj.finish();
    if (!ok || !obj.valid()) return false;
    out = h;
    return true;
  }
};

// `levels` must be present; `style` may be left out.
struct ContourSpecKind {
  using value_type = ContourSpec;
  static constexpr std::string_view expecting = "struct ContourSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    ObjectReader obj(r, &v, expecting, 2);
    ContourSpec c;
    bool ok = obj.required("levels", c.levels);
    ok = optional_member<kinds::ContourStyleKind>(obj, r, "style", c.style) && ok;
    obj.finish();
    if (!ok || !obj.valid()) return false;
    out = std::move(c);
    return true;
  }
};

// `scale` must be present; `visual_mode` may be left out.
struct OverlaySpecKind {
  using value_type = OverlaySpec;
  static constexpr std::string_view expecting = "struct OverlaySpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    ObjectReader obj(r, &v, expecting, 2);
    OverlaySpec o;
    bool ok = required_member<kinds::ScaleKind>(obj, r, "scale", o.scale);
    ok = optional_member<kinds::VisualModeKind>(obj, r, "visual_mode", o.visual_mode) && ok;
    obj.finish();
    if (!ok || !obj.valid()) return false;
    out = std::move(o);
    return true;
  }
};

// The eleven optional picture members after `projection`, in their declared order.
template <class Spec>
bool read_surface_options(ObjectReader& obj, JsonReader& r, Spec& s) {
  // An array has no keys to go by, so these calls have to stay in member order. Both the render
  // spec and the surface spec come through here, so a member added or removed changes the count
  // each of them gives to ObjectReader.
  bool ok = obj.optional("width", s.width);
  ok = obj.optional("height", s.height) && ok;
  ok = obj.optional("colorbar", s.colorbar) && ok;
  ok = obj.optional("tick_step", s.tick_step) && ok;
  ok = obj.optional("title", s.title) && ok;
  ok = obj.optional("subtitle_left", s.subtitle_left) && ok;
  ok = obj.optional("subtitle_center", s.subtitle_center) && ok;
  ok = obj.optional("subtitle_right", s.subtitle_right) && ok;
  ok = optional_member<kinds::VisualModeKind>(obj, r, "visual_mode", s.visual_mode) && ok;
  ok = optional_member<kinds::BasemapKind>(obj, r, "basemap_style", s.basemap_style) && ok;
  ok = obj.optional("domain_frame", s.domain_frame) && ok;
  return ok;
}

// The 19 members are five required ones, the eleven shared picture options and three optional
// layers. The shared options are read between `projection` and `contour`, which is their place in
// the member order.
struct RenderSpecKind {
  using value_type = RenderSpec;
  static constexpr std::string_view expecting = "struct RenderSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    ObjectReader obj(r, &v, expecting, 19);
    RenderSpec s;
    bool ok = obj.required<corvane_core::json_kind::PathText>("output_path", s.output_path);
    ok = obj.required("product_key", s.product_key) && ok;
    ok = obj.required("field_units", s.field_units) && ok;
    ok = required_member<kinds::ScaleKind>(obj, r, "scale", s.scale) && ok;
    ok = required_member<ProjectionKind>(obj, r, "projection", s.projection) && ok;
    ok = read_surface_options(obj, r, s) && ok;
    ok = optional_member<ContourSpecKind>(obj, r, "contour", s.contour) && ok;
    ok = optional_member<OverlaySpecKind>(obj, r, "overlay", s.overlay) && ok;
    ok = optional_member<kinds::WindBarbStyleKind>(obj, r, "wind_barbs", s.wind_barbs) && ok;
    obj.finish();
    if (!ok || !obj.valid()) return false;
    out = std::move(s);
    return true;
  }
};

// The part of a render spec that describes the surface alone: `projection` and the eleven picture
// options make up the 12 members. Only `projection` is required.
struct SurfaceSpecKind {
  using value_type = ProjectedSurfaceSpec;
  static constexpr std::string_view expecting = "struct ProjectedSurfaceSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    ObjectReader obj(r, &v, expecting, 12);
    ProjectedSurfaceSpec s;
    bool ok = required_member<ProjectionKind>(obj, r, "projection", s.projection);
    ok = read_surface_options(obj, r, s) && ok;
    obj.finish();
    if (!ok || !obj.valid()) return false;
    out = std::move(s);
    return true;
  }
};

}  // namespace

// Copies the shared members and leaves out the output path, product key, units, scale and the
// three layers. The initialiser is positional, so it must follow the declaration order of
// ProjectedSurfaceSpec; swapping two members of the same type would still compile.
ProjectedSurfaceSpec RenderSpec::surface() const {
  return ProjectedSurfaceSpec{projection,     width,       height,        colorbar,
                              tick_step,      title,       subtitle_left, subtitle_center,
                              subtitle_right, visual_mode, basemap_style, domain_frame};
}

// Ties the requested result type to its reader, so a caller picks the document form through the
// template argument.
template <>
std::expected<RenderSpec, WrfRenderError> parse_json_str<RenderSpec>(std::string_view text) {
  return read_document<RenderSpecKind>(text, kRenderLabel);
}

template <>
std::expected<ProjectedSurfaceSpec, WrfRenderError> parse_json_str<ProjectedSurfaceSpec>(
    std::string_view text) {
  return read_document<SurfaceSpecKind>(text, kSurfaceLabel);
}

// Accepts a projection either bare or wrapped. {"map_proj": 1} is returned by the first attempt;
// {"projection": {"map_proj": 1}} fails there because `map_proj` is missing at the top, and the
// holder reads it. When both attempts fail, the error returned is the one from the holder attempt.
std::expected<ProjectionSpec, WrfRenderError> parse_projection_str(std::string_view text) {
  {
    // This reader lives only inside the block, so whatever the bare attempt recorded goes away
    // with it and the second attempt starts again from the text.
    JsonReader reader(text);
    ProjectionSpec bare;
    // The tests run left to right: the null check guards the dereference, and finish() is asked
    // only once the value itself has been read.
    if (const JsonValue* root = reader.root();
        root != nullptr && ProjectionKind::read(reader, *root, bare) && reader.finish()) {
      return bare;
    }
  }
  auto holder = read_document<ProjectionHolderKind>(text, "projection spec");
  if (!holder) return std::unexpected(holder.error());
  return holder->projection;
}

}  // namespace corvane_products::arraymap::spec
