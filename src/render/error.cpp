/*
 * Turns the error held by a CorvaneRenderError into text, in three forms. message() gives the
 * sentence for users, debug() gives the alternative's name with its fields, and source_message()
 * gives only the text of a wrapped inner error. The first two visit the held alternative with one
 * lambda per type and no catch-all, so a new alternative needs a lambda in both. All three only
 * read the stored fields and return a new string.
 */
#include "render/error.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "core/overloaded.hpp"

namespace corvane_render {

using namespace render_error;

// Every lambda must return the same type for the visit to have one result, which is why fixed
// sentences are wrapped in std::string rather than returned as literals.
std::string CorvaneRenderError::message() const {
  return visit(corvane_core::Overloaded{
      [](const InvalidGridShape& e) { return fmt::format("invalid grid shape: nx={}, ny={}", e.nx, e.ny); },
      [](const LayerShapeMismatch& e) {
        return fmt::format("field grid shape does not match render layer length for {}: expected {}, got {}",
                           e.layer, e.expected, e.actual);
      },
      [](const OverlayGridMismatch& e) {
        return fmt::format("render request overlay grid does not match base field grid for {}", e.layer);
      },
      [](const DegenerateProjectedGrid&) {
        return std::string("render request requires at least two x/y points per dimension");
      },
      [](const InvalidProjectedGrid&) {
        return std::string("render request requires matching projected x/y arrays");
      },
      [](const ContourTopology& e) {
        return fmt::format("failed to build projected contour topology: {}", e.source);
      },
      [](const InvalidPanelLayout& e) {
        return fmt::format("invalid panel layout: rows={}, columns={}, panel_width={}, panel_height={}",
                           e.rows, e.columns, e.panel_width, e.panel_height);
      },
      [](const PanelLayoutOverflow&) {
        return std::string("panel layout dimensions overflowed u32 canvas bounds");
      },
      [](const TooManyPanels& e) {
        return fmt::format("panel count {} exceeds layout capacity {}", e.actual, e.capacity);
      },
      [](const PanelSizeMismatch& e) {
        // The actual size is printed before the expected one, the reverse of the field order in
        // the struct. All four are std::uint32_t, so a swap would still compile. Panel 2 at
        // 640x480 where 800x600 was wanted gives "panel 2 had size 640x480, expected 800x600".
        return fmt::format("panel {} had size {}x{}, expected {}x{}", e.index, e.actual_width,
                           e.actual_height, e.expected_width, e.expected_height);
      },
      [](const DecodeRenderedPng& e) {
        return fmt::format("failed to decode rendered PNG into an RGBA image: {}", e.source);
      },
      [](const ComposePanel& e) {
        return fmt::format("failed to copy panel {} into the composed canvas: {}", e.index, e.source);
      },
      [](const WriteFile& e) {
        return fmt::format("failed to write rendered PNG to {}: {}", e.path,
                           corvane_core::os_error_text(e.source));
      },
      [](const CanvasTooLarge& e) {
        // Both sides are 64-bit, so a size beyond the u32 range still prints in full.
        return fmt::format("render canvas {}x{} exceeds the renderer's size limit", e.width, e.height);
      },
      [](const Interrupted&) { return std::string(corvane_core::kInterruptedReason); },
  });
}

std::string CorvaneRenderError::debug() const {
  return visit(corvane_core::Overloaded{
      [](const InvalidGridShape& e) {
        // Doubled braces are fmt's escape for a literal brace: nx=0, ny=5 gives "InvalidGridShape
        // { nx: 0, ny: 5 }".
        return fmt::format("InvalidGridShape {{ nx: {}, ny: {} }}", e.nx, e.ny);
      },
      [](const LayerShapeMismatch& e) {
        return fmt::format("LayerShapeMismatch {{ layer: \"{}\", expected: {}, actual: {} }}", e.layer,
                           e.expected, e.actual);
      },
      [](const OverlayGridMismatch& e) {
        return fmt::format("OverlayGridMismatch {{ layer: \"{}\" }}", e.layer);
      },
      [](const DegenerateProjectedGrid&) { return std::string("DegenerateProjectedGrid"); },
      [](const InvalidProjectedGrid&) { return std::string("InvalidProjectedGrid"); },
      [](const ContourTopology& e) { return fmt::format("ContourTopology(\"{}\")", e.source); },
      [](const InvalidPanelLayout& e) {
        return fmt::format(
            "InvalidPanelLayout {{ rows: {}, columns: {}, panel_width: {}, panel_height: {} }}", e.rows,
            e.columns, e.panel_width, e.panel_height);
      },
      [](const PanelLayoutOverflow&) { return std::string("PanelLayoutOverflow"); },
      [](const TooManyPanels& e) {
        return fmt::format("TooManyPanels {{ actual: {}, capacity: {} }}", e.actual, e.capacity);
      },
      [](const PanelSizeMismatch& e) {
        // The two adjacent literals join into one format string, and the arguments follow the
        // struct's order, expected before actual, unlike message().
        return fmt::format(
            "PanelSizeMismatch {{ index: {}, expected_width: {}, expected_height: {}, actual_width: {}, "
            "actual_height: {} }}",
            e.index, e.expected_width, e.expected_height, e.actual_width, e.actual_height);
      },
      [](const DecodeRenderedPng& e) {
        return fmt::format("DecodeRenderedPng {{ source: \"{}\" }}", e.source);
      },
      [](const ComposePanel& e) {
        return fmt::format("ComposePanel {{ index: {}, source: \"{}\" }}", e.index, e.source);
      },
      [](const WriteFile& e) {
        // Uses the error code's own message(), as source_message() does, while message() goes
        // through os_error_text.
        return fmt::format("WriteFile {{ path: \"{}\", source: \"{}\" }}", e.path, e.source.message());
      },
      [](const CanvasTooLarge& e) {
        return fmt::format("CanvasTooLarge {{ width: {}, height: {} }}", e.width, e.height);
      },
      [](const Interrupted&) { return std::string("Interrupted"); },
  });
}

// At most one get_if matches, since one alternative is held at a time, so the order of the tests
// does not matter. ContourTopology also has a source field but yields an empty string here; its
// text appears only in message() and debug().
std::string CorvaneRenderError::source_message() const {
  if (auto* e = get_if<DecodeRenderedPng>()) return e->source;
  if (auto* e = get_if<ComposePanel>()) return e->source;
  // WriteFile stores an error code rather than text, so the wording is produced at the time of the
  // call.
  if (auto* e = get_if<WriteFile>()) return e->source.message();
  return {};
}

}  // namespace corvane_render
