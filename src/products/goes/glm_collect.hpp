#pragma once
// GLM Level-2 flash files of one local folder: the default folder, the packed reads of the flash
// variables and the collection of every flash, dated from its file's start time.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "arrayfile/file.hpp"
#include "core/settings.hpp"
#include "products/goes/glm_flash.hpp"
#include "products/goes/goes.hpp"

namespace corvane_products::lightning {

// A failure of the lightning products; the text is what the user sees.
class LightningError {
 public:
  explicit LightningError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }
  friend bool operator==(const LightningError&, const LightningError&) = default;

 private:
  std::string text_;
};

template <class T>
using LightningResult = std::expected<T, LightningError>;

// The operating system's text of an error code: "No such file or directory (os error 2)".
LightningError os_error(const std::error_code& code);

// A file passed over whole, with why.
struct SkippedGlmFile {
  std::string file;    // its name
  std::string reason;
  friend bool operator==(const SkippedGlmFile&, const SkippedGlmFile&) = default;
};

struct CollectedGlmFlashes {
  std::vector<GlmFlash> flashes;  // files in byte order of their names, flashes in variable order
  std::size_t file_count = 0;     // files that gave at least one flash
  std::vector<SkippedGlmFile> skipped;
  std::optional<satellite::goes::UtcTime> first_time;
  std::optional<satellite::goes::UtcTime> last_time;
};

// wrap(x) = fmod(x + 180, 360) moved into [0, 360), minus 180; -180 becomes 180.
double wrap_lon(double x);

// CORVANE_GLM_DIR, else QVN_GLM_DIR (either with any value, empty included), else USERPROFILE or
// HOME joined with lightning-test/data/glm, else the relative "glm"; as the entry's `lookup` gives
// them.
std::filesystem::path default_glm_data_dir(const corvane_core::SettingLookup& lookup);

// The variable's values with its packing applied: raw values of a signed integer variable flagged
// `_Unsigned = "true"` (and its fill value) read as the unsigned integer of that width; a raw value
// within 0.5 of the fill becomes NaN, the rest r * scale + offset.
LightningResult<std::vector<double>> read_scaled_f64(const arrayfile::File& file, std::string_view name);
// The same, `count` NaN values for a missing variable, padded with NaN up to `count`.
LightningResult<std::vector<double>> read_optional_f64(const arrayfile::File& file, std::string_view name,
                                                       std::size_t count);

// The start time a GLM file name carries (its first "_"-part of 14 or more bytes starting with 's'),
// else nothing.
std::optional<satellite::goes::UtcTime> glm_start_time_from_name(std::string_view name);

// Every flash of the .nc files (extension in any case) of `folder`. Entries that are not regular
// files (folders named x.nc) are passed over; so is, recorded in `skipped`, a file with no flash time
// variable. A flash is dated by flash_frame_time_offset_of_first_event, else (older files)
// flash_time_offset_of_first_event. The first file that cannot be read ends the call with its error.
LightningResult<CollectedGlmFlashes> collect_glm_flashes(const std::filesystem::path& folder);
// The entry the composite maps call; the same as collect_glm_flashes.
LightningResult<CollectedGlmFlashes> collect_glm_lightning_flashes(const std::filesystem::path& folder);

}  // namespace corvane_products::lightning
