// Reader of the cross-section request.

#include "products/arraymap/spec.hpp"
#include "products/arraymap/spec_read.hpp"

#include "core/path_text.hpp"

namespace corvane_products::arraymap::spec {
namespace {

using corvane_core::ObjectReader;
namespace json_kind = corvane_core::json_kind;

// Reads one record: `fields` members in the array form; `members` reads them into the record.
template <class Record, class Members>
bool read_record(JsonReader& r, const JsonValue& v, std::string_view expecting, std::size_t fields,
                 Record& out, Members members) {
  // `fields` has to equal the number of members that `members` reads; each caller below passes its
  // count by hand, so a new member means a new count.
  ObjectReader obj(r, &v, expecting, fields);
  // Members land in a local record that is moved out only on success, so a failed read leaves
  // `out` as the caller had it.
  Record x;
  const bool ok = members(obj, x);
  // finish() runs even after a failed member, and valid() is asked only afterwards: success needs
  // both the members' own results and a reader still in good order.
  obj.finish();
  if (!ok || !obj.valid()) return false;
  out = std::move(x);
  return true;
}

// The shape shared by the readers here: a value type, the text for error messages and a static
// read(), which lets required_member, optional_member and List take a kind as a template argument.
// Latitude and longitude are read as plain numbers; their ranges are tested later, during
// normalization.
struct PointKind {
  using value_type = CrossSectionPointSpec;
  static constexpr std::string_view expecting = "struct CrossSectionPointSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 3, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      // The read stands to the left of `&&` so that it runs even when `ok` is already false. With
      // `ok && read` a bad `lat` would keep `lon` and `label` from being read at all.
      ok = obj.required("lat", x.lat) && ok;
      ok = obj.required("lon", x.lon) && ok;
      ok = obj.optional("label", x.label) && ok;
      return ok;
    });
  }
};

// Both ends are full point records and must be present. That they differ is not tested here, and a
// missing `sample_count` stays unset until normalization fills it.
struct PathKind {
  using value_type = CrossSectionPathSpec;
  static constexpr std::string_view expecting = "struct CrossSectionPathSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 3, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      ok = required_member<PointKind>(obj, r, "start", x.start) && ok;
      ok = required_member<PointKind>(obj, r, "end", x.end) && ok;
      ok = obj.optional("sample_count", x.sample_count) && ok;
      return ok;
    });
  }
};

// `scale` is optional for the main field, unlike the overlay's, so a request may name just a
// product key.
struct FieldKind {
  using value_type = CrossSectionFieldSpec;
  static constexpr std::string_view expecting = "struct CrossSectionFieldSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 3, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      ok = obj.required("product_key", x.product_key) && ok;
      ok = obj.optional("field_units", x.field_units) && ok;
      ok = optional_member<kinds::ScaleKind>(obj, r, "scale", x.scale) && ok;
      return ok;
    });
  }
};

// `levels` must be present, but reading accepts the list as it comes; the tests on its contents
// belong to normalization.
struct ContourFieldKind {
  using value_type = CrossSectionContourFieldSpec;
  static constexpr std::string_view expecting = "struct CrossSectionContourFieldSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 4, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      ok = obj.required("product_key", x.product_key) && ok;
      ok = obj.required("levels", x.levels) && ok;
      ok = obj.optional("field_units", x.field_units) && ok;
      ok = optional_member<kinds::ContourStyleKind>(obj, r, "style", x.style) && ok;
      return ok;
    });
  }
};

// Here `scale` is required, so an overlay without one fails while reading and never reaches
// normalization.
struct OverlayFieldKind {
  using value_type = CrossSectionOverlayFieldSpec;
  static constexpr std::string_view expecting = "struct CrossSectionOverlayFieldSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 3, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      ok = obj.required("product_key", x.product_key) && ok;
      ok = required_member<kinds::ScaleKind>(obj, r, "scale", x.scale) && ok;
      ok = obj.optional("field_units", x.field_units) && ok;
      return ok;
    });
  }
};

// Both component keys are required, so a request cannot give one wind component without the other.
struct WindKind {
  using value_type = CrossSectionWindSpec;
  static constexpr std::string_view expecting = "struct CrossSectionWindSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 4, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      ok = obj.required("u_product_key", x.u_product_key) && ok;
      ok = obj.required("v_product_key", x.v_product_key) && ok;
      ok = obj.optional("field_units", x.field_units) && ok;
      ok = optional_member<kinds::WindBarbStyleKind>(obj, r, "style", x.style) && ok;
      return ok;
    });
  }
};

// `coordinate` may be left out but not given as null.
struct AxisKind {
  using value_type = CrossSectionAxisSpec;
  static constexpr std::string_view expecting = "struct CrossSectionAxisSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 5, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      // find() yields a null pointer for a member that was left out, and `coordinate` then keeps
      // the value a new record starts with. A member that is present, even as null, goes to the
      // kind's own reader.
      if (const JsonValue* c = obj.find("coordinate"))
        ok = kinds::CoordinateKind::read(r, *c, x.coordinate) && ok;
      // The two ends are read independently; their order is tested only when the request is
      // normalized.
      ok = obj.optional("top", x.top) && ok;
      ok = obj.optional("bottom", x.bottom) && ok;
      ok = obj.optional("units", x.units) && ok;
      ok = obj.optional("vertical_scale", x.vertical_scale) && ok;
      return ok;
    });
  }
};

// None of the seven members is required, so an empty object reads as a record with nothing set.
struct RenderKind {
  using value_type = CrossSectionRenderSpec;
  static constexpr std::string_view expecting = "struct CrossSectionRenderSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 7, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      // The kind is named explicitly so that the member is read as path text and not by the
      // default reader for its type.
      ok = obj.optional<corvane_core::json_kind::PathText>("output_path", x.output_path) && ok;
      ok = obj.optional("width", x.width) && ok;
      ok = obj.optional("height", x.height) && ok;
      ok = obj.optional("title", x.title) && ok;
      ok = obj.optional("subtitle_left", x.subtitle_left) && ok;
      ok = obj.optional("subtitle_center", x.subtitle_center) && ok;
      ok = obj.optional("subtitle_right", x.subtitle_right) && ok;
      return ok;
    });
  }
};

// `contours`, `axis` and `render` may be left out but not given as null.
struct RequestKind {
  using value_type = CrossSectionRequestSpec;
  // Two of the seven members, `path` and `field`, are required. Nested records go through the
  // kinds above, and a failure in one of them makes the whole request fail.
  static constexpr std::string_view expecting = "struct CrossSectionRequestSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return read_record(r, v, expecting, 7, out, [&](ObjectReader& obj, value_type& x) {
      bool ok = true;
      ok = required_member<PathKind>(obj, r, "path", x.path) && ok;
      ok = required_member<FieldKind>(obj, r, "field", x.field) && ok;
      if (const JsonValue* c = obj.find("contours")) {
        // The list reader applies ContourFieldKind to the elements, so each contour entry obeys
        // the same member rules.
        ok = json_kind::List<ContourFieldKind>::read(r, *c, x.contours) && ok;
      }
      ok = optional_member<OverlayFieldKind>(obj, r, "overlay", x.overlay) && ok;
      ok = optional_member<WindKind>(obj, r, "wind", x.wind) && ok;
      if (const JsonValue* a = obj.find("axis")) ok = AxisKind::read(r, *a, x.axis) && ok;
      if (const JsonValue* rs = obj.find("render")) ok = RenderKind::read(r, *rs, x.render) && ok;
      return ok;
    });
  }
};

}  // namespace

// Binds the public template to RequestKind, the root of the tree of kinds. Success means only that
// the structure and types are right; the values still have to pass
// normalize_cross_section_request_impl.
template <>
std::expected<CrossSectionRequestSpec, WrfRenderError> parse_json_str<CrossSectionRequestSpec>(
    std::string_view text) {
  return read_document<RequestKind>(text, "cross-section request spec");
}

}  // namespace corvane_products::arraymap::spec
