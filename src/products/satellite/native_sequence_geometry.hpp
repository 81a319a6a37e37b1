#pragma once
// The geometry of a native crop frame: a latitude/longitude box cut straight from the ABI fixed grid.
// The frame's columns and rows are evenly spaced scan angles of the reference channel (no map
// projection); every channel is read only over the window that covers the frame and sampled onto it
// bilinearly. Scan angles are radians, geographic coordinates degrees.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "products/goes/abi.hpp"
#include "products/goes/product.hpp"

namespace corvane_products::satellite::native_sequence {

using batch::BoxedError;

struct ScanAngles {
  double x = 0.0;
  double y = 0.0;
};

// The published forward navigation; nothing when the point is not seen from the satellite or the
// scene's projection constants are unusable.
std::optional<ScanAngles> scan_angles_for_lat_lon(const abi::GoesAbiScene& scene, double lat, double lon);

// The 196 outline points of a box (latitude, longitude), 49 per edge: south, north, west, east. The
// south and north edges run east from west across the 180th meridian when east < west.
std::vector<std::array<double, 2>> box_outline(const abi::Bounds& bounds);

// Inclusive indices into the reference scene's axes.
struct CropWindow {
  std::size_t x_start = 0;
  std::size_t x_end = 0;
  std::size_t y_start = 0;
  std::size_t y_end = 0;
  std::size_t width() const { return x_end - x_start + 1; }
  std::size_t height() const { return y_end - y_start + 1; }
};

// The window of the reference grid that holds the navigated outline, padded by two cells a side.
std::expected<CropWindow, BoxedError> source_crop_window(const abi::GoesAbiScene& scene, const abi::Bounds& bounds);

// A frame never holds more pixels than this, whatever the box and the limits: the pixel buffer and the
// sampled windows grow with it, and a large box at full resolution would otherwise ask for gigabytes.
inline constexpr std::uint64_t kNativeFramePixelBudget = std::uint64_t{1} << 26;

struct OutputSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

// The window reduced by `downsample` and shrunk, keeping its aspect ratio, only as far as both limits
// need (a limit of 0 is none). "GOES native crop output is too large" beyond the pixel budget.
std::expected<OutputSize, BoxedError> output_size(std::size_t crop_width, std::size_t crop_height, double downsample,
                                                  std::optional<std::uint32_t> max_width,
                                                  std::optional<std::uint32_t> max_height);

// `count` scan angles whose pixel centres spread evenly over the axis entries start..end.
std::vector<double> output_scan_axis(std::span<const double> axis, std::size_t start, std::size_t end,
                                     std::size_t count);

struct AxisBracket {
  std::size_t lower = 0;
  std::size_t upper = 0;
  float weight = 0.0f;  // the share of `upper`
  friend bool operator==(const AxisBracket&, const AxisBracket&) = default;
};

// Where a value falls on an ascending or descending axis; nothing outside it.
std::optional<AxisBracket> bracket_axis(std::span<const double> axis, double value);

// One channel's window and where each output column and row falls on it. Immutable once built, so the
// colouring threads read it without locking.
struct FieldSampler {
  std::vector<float> values;  // window height x width, row-major, NaN where masked
  std::vector<std::optional<AxisBracket>> x_brackets;
  std::vector<std::optional<AxisBracket>> y_brackets;
  std::size_t width = 0;

  // Bilinear where all four neighbours hold values, else the first of c00, c10, c01, c11 that does;
  // NaN when none does or the pixel has no place on the window.
  float sample(std::size_t column, std::size_t row) const;
};

// The window of a channel's own grid that the frame's axes fall on, padded by two cells a side and
// found from the grid's axes alone; `product_slug` names the product in the message of a channel whose
// grid misses the frame.
struct ChannelWindow {
  std::size_t x_start = 0;
  std::size_t y_start = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};
std::expected<ChannelWindow, BoxedError> channel_source_window(const abi::GoesAbiScene& scene, std::uint8_t channel,
                                                               std::string_view product_slug,
                                                               std::span<const double> out_x,
                                                               std::span<const double> out_y);

// The frame's channel windows together never hold more source cells than this (4 bytes each read,
// 512 MiB): a downsampled frame still reads its windows at full resolution, and a full-disk 0.5 km
// window alone is about 470 million cells. A whole CONUS scene of every channel fits.
inline constexpr std::uint64_t kNativeSourceCellBudget = std::uint64_t{1} << 27;

// The cells of the windows together; "GOES native crop source window is too large" past the budget.
std::expected<std::uint64_t, BoxedError> source_cells_within_budget(std::span<const ChannelWindow> windows);

// The sampler of one downloaded channel file over the frame's axes.
std::expected<FieldSampler, BoxedError> build_channel_sampler(const std::string& path, std::uint8_t channel,
                                                              std::string_view product_slug,
                                                              std::span<const double> out_x,
                                                              std::span<const double> out_y);
// The same for a window already found on the file's grid (`scene`).
std::expected<FieldSampler, BoxedError> build_channel_sampler(const std::string& path, const abi::GoesAbiScene& scene,
                                                              const ChannelWindow& window,
                                                              std::span<const double> out_x,
                                                              std::span<const double> out_y);

}  // namespace corvane_products::satellite::native_sequence
