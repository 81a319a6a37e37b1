#pragma once
// The renderer's one error type, with the exact display texts users see.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error_variant.hpp"

namespace corvane_render {

namespace render_error {
struct InvalidGridShape {
  std::size_t nx;
  std::size_t ny;
};
struct LayerShapeMismatch {
  std::string_view layer;  // static text
  std::size_t expected;
  std::size_t actual;
};
struct OverlayGridMismatch {
  std::string_view layer;
};
struct DegenerateProjectedGrid {};
struct InvalidProjectedGrid {};
struct ContourTopology {
  std::string source;  // the contour engine's display text
};
struct InvalidPanelLayout {
  std::uint32_t rows;
  std::uint32_t columns;
  std::uint32_t panel_width;
  std::uint32_t panel_height;
};
struct PanelLayoutOverflow {};
struct TooManyPanels {
  std::size_t actual;
  std::size_t capacity;
};
struct PanelSizeMismatch {
  std::size_t index;
  std::uint32_t expected_width;
  std::uint32_t expected_height;
  std::uint32_t actual_width;
  std::uint32_t actual_height;
};
struct DecodeRenderedPng {
  std::string source;
};
struct ComposePanel {
  std::size_t index;
  std::string source;
};
struct WriteFile {
  std::string path;
  std::error_code source;
};
// Beyond the thirteen: a canvas (after supersampling) too large to allocate safely.
struct CanvasTooLarge {
  std::uint64_t width;
  std::uint64_t height;
};
// The user asked the call to stop (Ctrl-C) while the map was drawn or encoded: nothing was written.
struct Interrupted {};
}  // namespace render_error

class CorvaneRenderError
    : public corvane_core::ErrorVariant<
          CorvaneRenderError, render_error::InvalidGridShape, render_error::LayerShapeMismatch,
          render_error::OverlayGridMismatch, render_error::DegenerateProjectedGrid,
          render_error::InvalidProjectedGrid, render_error::ContourTopology, render_error::InvalidPanelLayout,
          render_error::PanelLayoutOverflow, render_error::TooManyPanels, render_error::PanelSizeMismatch,
          render_error::DecodeRenderedPng, render_error::ComposePanel, render_error::WriteFile,
          render_error::CanvasTooLarge, render_error::Interrupted> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t {
    InvalidGridShape,
    LayerShapeMismatch,
    OverlayGridMismatch,
    DegenerateProjectedGrid,
    InvalidProjectedGrid,
    ContourTopology,
    InvalidPanelLayout,
    PanelLayoutOverflow,
    TooManyPanels,
    PanelSizeMismatch,
    DecodeRenderedPng,
    ComposePanel,
    WriteFile,
    CanvasTooLarge,
    Interrupted,
  };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
  // The inner error's text for the three variants that wrap one; empty otherwise.
  std::string source_message() const;
};

}  // namespace corvane_render
