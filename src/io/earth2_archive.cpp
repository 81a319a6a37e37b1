/*
 * Turns a fetch request into the path of a local archive file and answers from that file's
 * presence and metadata, with no field values read. Path, root and default-hour questions go to
 * the catalogue helpers in corvane_models, whose text errors are rewrapped as IoError. A fetch
 * resolves the path, checks that the file exists, then checks a member selector against the count
 * stated in the file or, failing that, the member its name or folder carries. A probe stops after
 * the existence check. No state is kept between calls.
 */
#include "io/earth2_archive.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "io/earth2_files.hpp"

namespace corvane_io::earth2_archive {

namespace fs = std::filesystem;
using corvane_models::parse_u16_digits;

namespace {

constexpr std::string_view kArchiveErrorPrefix = "earth2 archive error: ";

// The catalogue's archive helpers report their errors as full display texts.
IoError archive_error_from_display(std::string display) {
  // The prefix is cut so the IoError holds just the detail: "earth2 archive error: no root"
  // becomes "no root". A text without the prefix passes through whole.
  std::string_view text = display;
  if (text.starts_with(kArchiveErrorPrefix)) text.remove_prefix(kArchiveErrorPrefix.size());
  return IoError::earth2_archive(std::string(text));
}

// The error_code overload keeps file system failures from throwing, so a path that cannot be
// examined counts as absent. Links are followed.
bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string file_url(const fs::path& path) {
  return fmt::format("file://{}", display_path(path));
}

// The count a file's HDF5 datasets state, when it opens as HDF5 at all.
std::optional<std::uint64_t> hdf5_member_count(const fs::path& path) {
  // Failing to open as HDF5 gives no value rather than an error, which lets
  // ensemble_member_count_for_path go on to the array-file layer.
  const auto file = open_hdf5_mmap(path);
  if (!file) return std::nullopt;
  if (const auto member = file->dataset("member")) {
    const auto shape = hdf5_dataset_shape(*member);
    if (!shape.empty() && shape.front() > 0) return shape.front();
  }
  // Only rank 3 has a leading member axis: a t2m of 50 x 721 x 1440 states 50 members, while 721 x
  // 1440 states nothing and the next name is tried.
  for (const char* name : {"t2m", "u10m", "v10m", "sp", "msl"}) {
    const auto dataset = file->dataset(name);
    if (!dataset) continue;
    const auto shape = hdf5_dataset_shape(*dataset);
    if (shape.size() == 3 && shape.front() > 0) return shape.front();
  }
  return std::nullopt;
}

// ensemble_size as a count: finite, above 0 and small enough to be one; nearest integer, halves away.
std::optional<std::uint64_t> count_from_ensemble_size(double value) {
  // The bound is 2^64, the first double a uint64_t cannot hold; casting it or anything larger
  // would be undefined behaviour. Within the range 49.5 gives 50.
  if (!std::isfinite(value) || value <= 0 || value >= 18446744073709551616.0) return std::nullopt;
  const double rounded = std::round(value);
  if (rounded >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(rounded);
}

// The member number the name or folder of a file without a stated count carries. The first rule
// that applies decides.
std::optional<std::uint16_t> member_from_path(const fs::path& path) {
  const std::string name = path.filename().native();
  const bool utf8 = corvane_core::is_valid_utf8(name);
  if (utf8) {
    if (const auto flat = parse_flat_member_file_name(name)) return flat->member;
  }
  if (!name.ends_with(".nc")) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
  // Searching from the right keeps an earlier "_lead" or "_m" in the name from being taken for the
  // marker. With "run_m07_lead024.nc", `before` is "run_m07" and the digits parsed are "07". Once
  // "_m" is found its parse is final, even when it yields nothing, and the folder is not
  // consulted.
  if (const auto lead_at = stem.rfind("_lead"); lead_at != std::string_view::npos) {
    const std::string_view before = stem.substr(0, lead_at);
    if (const auto m_at = before.rfind("_m"); m_at != std::string_view::npos)
      return parse_u16_digits(before.substr(m_at + 2));
    // The member file of a run folder, m<NN>_lead<FFF>.nc, names its member first.
    if (before.starts_with('m')) {
      // Unlike the "_m" rule, a failed parse here falls through to the folder name.
      if (const auto member = parse_u16_digits(before.substr(1))) return member;
    }
  }
  return parse_member_product(corvane_core::utf8_lossy(path.parent_path().filename().native()));
}

}  // namespace

bool is_archive_source(SourceId source) {
  return source == SourceId::AifsInference || source == SourceId::Earth2Archive;
}

std::expected<fs::path, IoError> archive_root_for_source(SourceId source) {
  auto root = corvane_models::archive_root_for_source(source);
  if (!root) return std::unexpected(archive_error_from_display(std::move(root.error())));
  return std::move(*root);
}

fs::path canonical_archive_path(const fs::path& root, const corvane_core::ModelRunRequest& request) {
  return corvane_models::canonical_archive_path(root, request);
}

std::expected<fs::path, IoError> archive_path_for_fetch(const FetchRequest& request) {
  std::optional<std::uint16_t> member;
  // A selector without a member index leaves `member` empty, so the product may still name one.
  if (request.earth2_ensemble) member = request.earth2_ensemble->member_index();
  if (!member) member = parse_member_product(request.request.product);
  auto path = corvane_models::archive_path_for_request(request.request, request.source_override, member);
  if (!path) return std::unexpected(archive_error_from_display(std::move(path.error())));
  return std::move(*path);
}

std::expected<std::optional<std::uint64_t>, IoError> ensemble_member_count_for_path(const fs::path& path) {
  // An empty count covers both a file that is not HDF5 and an HDF5 file whose datasets state none.
  // Either way the file is opened again below for its dimension and attribute, and there a failed
  // open is an error.
  if (const auto count = hdf5_member_count(path)) return count;
  const auto file = arrayfile::File::open_with_options(path.string(), archive_nc_open_options());
  if (!file) return std::unexpected(IoError::earth2_archive(file.error().message()));
  if (const auto member = file->dimension("member"); member && member->size > 0)
    return std::optional<std::uint64_t>(member->size);
  // A missing or non-numeric attribute ends in a successful empty result, which sends the
  // validation to the file name.
  if (const auto size = file->attribute("ensemble_size")) {
    if (const auto value = size->value.as_f64()) return count_from_ensemble_size(*value);
  }
  return std::optional<std::uint64_t>();
}

std::expected<void, IoError> validate_ensemble_selector_for_path(const fs::path& path,
                                                                 const Earth2EnsembleSelector& selector) {
  const auto member = selector.member_index();
  if (!member) return {};
  const auto count = ensemble_member_count_for_path(path);
  if (!count) return std::unexpected(count.error());
  if (*count) {
    // Members count from zero: a file of 50 accepts 0 to 49 and refuses 50.
    if (*member < **count) return {};
    return std::unexpected(IoError::earth2_archive(fmt::format(
        "member {} requested for {}, but file has {} members", *member, display_path(path), **count)));
  }
  // An empty optional never equals a number, so a path that names no member is refused as well.
  if (member_from_path(path) == *member) return {};
  return std::unexpected(IoError::earth2_archive(
      fmt::format("member {} requested for {}, but no member dimension, ensemble_size attribute, or "
                  "member-specific file name was found",
                  *member, display_path(path))));
}

std::expected<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request) {
  auto path = archive_path_for_fetch(request);
  if (!path) return std::unexpected(std::move(path.error()));
  // Checked before the selector, so an absent file is reported as missing and not as a failure to
  // open.
  if (!is_existing_regular_file(*path)) {
    return std::unexpected(
        IoError::earth2_archive(fmt::format("archive file is missing: {}", display_path(*path))));
  }
  if (request.earth2_ensemble) {
    if (auto fits = validate_ensemble_selector_for_path(*path, *request.earth2_ensemble); !fits)
      return std::unexpected(std::move(fits.error()));
  }
  // The bytes stay empty, so the reader has to open the file itself. Dereferencing the override
  // relies on archive_path_for_fetch having failed for a request without an archive source.
  return FetchResult{file_url(*path), {}, *request.source_override};
}

// An absent file is a successful probe that reports false; only a path that cannot be worked out
// is an error.
std::expected<ProbeResult, IoError> probe_archive(const FetchRequest& request) {
  auto path = archive_path_for_fetch(request);
  if (!path) return std::unexpected(std::move(path.error()));
  return ProbeResult{*request.source_override, is_existing_regular_file(*path), file_url(*path),
                     std::nullopt};
}

std::expected<std::optional<std::uint16_t>, IoError> default_forecast_hour_for_archive(
    corvane_core::ModelId model, std::string_view date, std::optional<std::uint8_t> cycle_hour) {
  auto hour = corvane_models::default_forecast_hour_for_archive(model, date, cycle_hour);
  if (!hour) return std::unexpected(archive_error_from_display(std::move(hour.error())));
  return *hour;
}

}  // namespace corvane_io::earth2_archive
