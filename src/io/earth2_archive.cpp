#include "io/earth2_archive.hpp"

#include <system_error>

#include <fmt/format.h>

#include "models/earth2_probe.hpp"

namespace corvane_io::earth2_archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveErrorPrefix = "earth2 archive error: ";

// The catalogue's archive helpers report their errors as full display texts.
IoError archive_error_from_display(std::string display) {
  std::string_view text = display;
  if (text.starts_with(kArchiveErrorPrefix)) text.remove_prefix(kArchiveErrorPrefix.size());
  return IoError::earth2_archive(std::string(text));
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string file_url(const fs::path& path) {
  return fmt::format("file://{}", path.string());
}

}  // namespace

bool is_archive_source(SourceId source) {
  return source == SourceId::AifsInference || source == SourceId::Earth2Archive;
}

std::expected<fs::path, IoError> archive_path_for_fetch(const FetchRequest& request) {
  std::optional<std::uint16_t> member;
  if (request.earth2_ensemble) member = request.earth2_ensemble->member_index();
  if (!member) member = corvane_models::parse_member_product(request.request.product);
  auto path = corvane_models::archive_path_for_request(request.request, request.source_override, member);
  if (!path) return std::unexpected(archive_error_from_display(std::move(path.error())));
  return std::move(*path);
}

std::expected<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request) {
  auto path = archive_path_for_fetch(request);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!is_existing_regular_file(*path)) {
    return std::unexpected(
        IoError::earth2_archive(fmt::format("archive file is missing: {}", path->string())));
  }
  return FetchResult{file_url(*path), {}, *request.source_override};
}

std::expected<ProbeResult, IoError> probe_archive(const FetchRequest& request) {
  auto path = archive_path_for_fetch(request);
  if (!path) return std::unexpected(std::move(path.error()));
  return ProbeResult{*request.source_override, is_existing_regular_file(*path), file_url(*path),
                     std::nullopt};
}

}  // namespace corvane_io::earth2_archive
