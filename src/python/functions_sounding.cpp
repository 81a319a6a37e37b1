#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/path_text.hpp"
#include "products/places/render_environment.hpp"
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

PyResult<SoundingRenderResult> render_sounding_column_impl(SoundingColumn column, const std::string& output_path,
                                                           const corvane_render::BasemapFolders& folders) {
  namespace fs = std::filesystem;
  const auto bridge_error = [](const SoundingBridgeError& e) {
    return std::unexpected(PyError::runtime_error(e.message()));
  };
  const fs::path path(output_path);
  // What can be seen to refuse the chart is refused before the analysis, not after it. A folder is
  // where a file was asked for, which the operating system refuses (RuntimeError with its text); the
  // other kinds are outputs a chart cannot go to (ValueError).
  const auto refused = [&](const corvane_core::InPlaceWriteError& e) -> PyResult<SoundingRenderResult> {
    if (e.folder()) {
      return std::unexpected(PyError::runtime_error(
          fmt::format("output path {} is a folder: {}", output_path, corvane_core::os_error_text(e.code))));
    }
    return std::unexpected(PyError::value_error(fmt::format("output path {} is {}", output_path, e.refused)));
  };
  // A path that ends in a slash, "." or ".." names a folder whatever stands there: refused before a
  // folder is made for it.
  if (corvane_core::names_a_folder(path)) {
    return std::unexpected(PyError::runtime_error(
        fmt::format("output path {} names a folder: {}", output_path,
                    corvane_core::os_error_text(std::make_error_code(std::errc::is_a_directory)))));
  }
  if (auto seen = corvane_core::output_refusal(path)) return refused(*seen);
  const fs::path parent = path.parent_path();
  const auto cannot_create = [&](const std::error_code& code) {
    return std::unexpected(
        PyError::runtime_error(corvane_core::cannot_create_folder_text("output folder", parent, code)));
  };
  const auto write_failed = [&](const std::error_code& code) {
    return std::unexpected(PyError::runtime_error(
        corvane_core::path_error_text("failed to write sounding chart to", path, code)));
  };
  // A folder that cannot be made, or a path too long for the chart or its temporary, is told before
  // any folder is made for the path; an empty path before anything else.
  if (path.empty()) return write_failed(std::make_error_code(std::errc::no_such_file_or_directory));
  if (!parent.empty()) {
    if (const std::error_code seen = corvane_core::folder_refusal(parent)) return cannot_create(seen);
  }
  if (const std::error_code seen = corvane_core::file_name_refusal(path)) return write_failed(seen);
  auto sounding = NativeSounding::from_column(column);
  if (!sounding) return bridge_error(sounding.error());
  // The folder is made once the column is accepted, so a refused call leaves none, and before the
  // drawing, so an unusable one costs no chart. Once made it stays, whatever happens later: another
  // call may be writing into it by then.
  if (!parent.empty()) {
    if (const std::error_code failed = corvane_core::create_folders(parent)) return cannot_create(failed);
  }
  auto png = sounding->render_full_png(folders);
  if (!png) return bridge_error(png.error());
  if (auto written = corvane_core::write_output_file(path, *png, 0666); !written) {
    if (!written.error().refused.empty()) return refused(written.error());
    return write_failed(written.error().code);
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
  // The inset's basemap folders, read from the environment once here and handed down.
  const auto folders = corvane_products::basemap_folders_from_environment();
  // Read, analysed, drawn and written holding the interpreter lock, as every call but the store warm.
  auto column = parse_sounding_column_json(column_json);
  if (!column) return std::unexpected(PyError::value_error(sounding_column_error_text(column.error())));
  auto result = render_sounding_column_impl(std::move(*column), output_path, folders);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_pretty_json();
}

}  // namespace corvane_python
