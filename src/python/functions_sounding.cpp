#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/path_text.hpp"
#include "python/functions.hpp"
#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"

namespace corvane_python {

namespace {

using corvane_sounding::bridge::NativeSounding;
using corvane_sounding::bridge::SoundingColumn;
using corvane_sounding::error::SoundingBridgeError;

struct SoundingRenderResult {
  std::string renderer;
  std::string output_path;
  std::size_t levels = 0;
  std::string station_id;
  std::string valid_time;

  std::string to_pretty_json() const {
    nlohmann::ordered_json j;
    j["renderer"] = renderer;
    j["output_path"] = output_path;
    j["levels"] = levels;
    j["station_id"] = station_id;
    j["valid_time"] = valid_time;
    return corvane_core::to_pretty_json(j);
  }
};

std::expected<SoundingRenderResult, SoundingBridgeError> render_sounding_column_impl(SoundingColumn column,
                                                                                     const std::string& output_path) {
  namespace fs = std::filesystem;
  const fs::path path(output_path);
  const fs::path parent = path.has_filename() || path.filename() == "." || path.filename() == ".."
                              ? path.parent_path()
                              : fs::path();
  // The folder is made before the analysis, so a column that fails its checks still leaves it.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(SoundingBridgeError::from_errno(ec.value()));
  }
  auto sounding = NativeSounding::from_column(column);
  if (!sounding) return std::unexpected(sounding.error());
  auto png = sounding->render_full_png();
  if (!png) return std::unexpected(png.error());
  if (png->repaint_error) {
    std::fprintf(stderr, "sounding chart repaint failed: %s\n", png->repaint_error->c_str());
    std::fflush(stderr);
  }
  if (output_path.empty()) return std::unexpected(SoundingBridgeError::from_errno(ENOENT));
  // Through a temporary renamed over the target, so a failed write never destroys an existing chart.
  corvane_core::AtomicWriteOptions options;
  options.mode = 0666;
  if (const auto ec = corvane_core::write_file_atomic(path, png->bytes, options)) {
    return std::unexpected(SoundingBridgeError::from_errno(ec.value()));
  }
  return SoundingRenderResult{"corvane-sounding native renderer", output_path, column.pressure_hpa.size(),
                              column.metadata.station_id, column.metadata.valid_time};
}

}  // namespace

PyResult<std::string> render_sounding_column_json(const std::string& column_json, const std::string& output_path) {
  // Refused before anything is made: the folder would otherwise be created at the cut name.
  if (corvane_core::contains_nul(output_path)) {
    return std::unexpected(PyError::value_error(std::string(corvane_core::kNulInFileName)));
  }
  auto column = parse_sounding_column_json(column_json);
  if (!column) return std::unexpected(PyError::value_error(sounding_column_error_text(column.error())));
  auto result = render_sounding_column_impl(std::move(*column), output_path);
  if (!result) return std::unexpected(PyError::runtime_error(result.error().message()));
  return result->to_pretty_json();
}

}  // namespace corvane_python
