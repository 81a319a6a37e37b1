/*
 * Finds the NetCDF file on local disk that serves a run request, and picks a starting forecast
 * hour when a request brings none. A probe checks the source override, reads a member number out
 * of the product text, resolves a path below the archive root and then tests whether a regular
 * file is there. Two layouts are understood: run folders below a model folder, and flat files
 * whose names carry run, member and lead. Folder scans pass over what they cannot read, while a
 * refused source or an unset archive variable comes back as display text.
 */
#include "models/earth2_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/calendar.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace corvane_models {

namespace fs = std::filesystem;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;

namespace {

// Errors built here all pass through this prefix, so callers can show them unchanged.
std::string archive_error(std::string_view text) {
  return fmt::format("earth2 archive error: {}", text);
}

}  // namespace

std::optional<std::uint16_t> parse_u16_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 65535 or less before the next step, so the
    // largest intermediate result is 655359 and 32 bits are enough however long the text is.
    // Leading zeros do no harm.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

bool is_regular_file_followed(const fs::path& path) {
  // The error_code form turns a failing lookup into false instead of an exception. Links are
  // followed here, so a link to a regular file counts as present, unlike in the folder scans.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Returns the refusal text, or none when the override is usable. Callers dereference the override
// only after this has passed, so the check has to stay ahead of those uses.
std::optional<std::string> check_archive_source(const ModelRunRequest& request,
                                                std::optional<SourceId> source_override) {
  if (!source_override) {
    return archive_error(
        fmt::format("{} local AIFS NetCDF reads require --source aifs-inference or --source earth2-archive",
                    corvane_core::slug(request.model)));
  }
  if (*source_override != SourceId::AifsInference && *source_override != SourceId::Earth2Archive) {
    return archive_error(fmt::format("{} is local-archive only; requested source {}",
                                     corvane_core::slug(request.model),
                                     corvane_core::slug(*source_override)));
  }
  return std::nullopt;
}

// A decimal unsigned 16-bit number with an optional leading '+'.
std::optional<std::uint16_t> parse_u16_plus(std::string_view text) {
  // Takes off a single sign: "+12" gives 12, while "+" and "++12" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_u16_digits(text);
}

// Two ASCII digits as an hour text ("06"); anything else is none.
std::optional<std::uint8_t> parse_two_digit_hour(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
    return std::nullopt;
  return static_cast<std::uint8_t>((text[0] - '0') * 10 + (text[1] - '0'));
}

// "YYYYMMDDTHHZ" run folder names; the run must be a real one.
std::optional<corvane_core::CycleSpec> parse_run_folder_name(std::string_view name) {
  // The length is tested first so that positions 8 and 11 exist. "20240101T06Z" gives date
  // 20240101 and hour 6.
  if (name.size() != 12 || name[8] != 'T' || name[11] != 'Z') return std::nullopt;
  const auto hour = parse_two_digit_hour(name.substr(9, 2));
  if (!hour) return std::nullopt;
  auto cycle = corvane_core::CycleSpec::create(std::string(name.substr(0, 8)), *hour);
  if (!cycle) return std::nullopt;
  return std::move(*cycle);
}

// The date text itself and, for a real eight-digit date, the day before it.
std::vector<std::string> candidate_dates(std::string_view date) {
  std::vector<std::string> dates{std::string(date)};
  // The digit arithmetic below relies on this validation. A date that fails it stays the only
  // candidate.
  if (date.size() != 8 || !corvane_core::validate_cycle_date(date).has_value()) return dates;
  const auto number = [&](std::size_t pos, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(date[i] - '0');
    return v;
  };
  unsigned year = number(0, 4), month = number(4, 2), day = number(6, 2);
  // Steps back one day by hand: 20240301 becomes 20240229 through days_in_month, and 20240101
  // becomes 20231231.
  if (day > 1) {
    --day;
  } else if (month > 1) {
    --month;
    day = corvane_core::days_in_month(year, month);
  } else if (year > 0) {
    --year;
    month = 12;
    day = 31;
  } else {
    return dates;  // no day before 0000-01-01 in a four-digit year
  }
  dates.push_back(fmt::format("{:04}{:02}{:02}", year, month, day));
  return dates;
}

// Entries of `dir` whose own type (links not followed) is `type`, with their names decoded
// lossily. Unlistable folders and unreadable entries are passed over.
template <typename Visit>
void for_each_entry_of_type(const fs::path& dir, fs::file_type type, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end;) {
    std::error_code type_ec;
    // Asks about the entry itself and not its target, so a link to a file or folder matches
    // neither type the callers ask for.
    const auto status = it->symlink_status(type_ec);
    if (!type_ec && status.type() == type) visit(*it, corvane_core::utf8_lossy(it->path().filename().native()));
    // A listing that fails midway ends the walk quietly; entries already visited keep their
    // effect.
    it.increment(ec);
    if (ec) return;
  }
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint16_t> parse_member_product(std::string_view product) {
  // Slashes go before the last segment is cut out, otherwise a trailing slash would leave an empty
  // segment. "ens/M7/" becomes "ens/M7", then "M7", then "m7", and yields 7.
  std::string_view text = trim_slashes(corvane_core::trim_unicode_whitespace(product));
  if (const auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
  text = corvane_core::trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  const std::string lower = corvane_core::ascii_lowercase(text);
  std::string_view rest = lower;
  // The longest prefix has to be tried first: "member3" also starts with "m", and cutting only
  // that would leave "ember3", which is no number.
  if (rest.starts_with("member")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("mem")) {
    rest.remove_prefix(3);
  } else if (rest.starts_with("m")) {
    rest.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  // At most three digits means at most 999, so the sum below cannot overflow 16 bits.
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
  }
  return value;
}

// Works from the right end, because the prefix may itself contain underscores. In
// "aifs_long_20240101T060000Z_m03_lead00012.nc" the last "_lead" gives 12, the last "_m" before it
// gives 3, and what follows the last remaining underscore is the stamp.
std::optional<FlatMemberFileName> parse_flat_member_file_name(std::string_view name) {
  if (!name.ends_with(".nc")) return std::nullopt;
  name.remove_suffix(3);
  const auto lead_at = name.rfind("_lead");
  if (lead_at == std::string_view::npos) return std::nullopt;
  const auto lead = parse_u16_plus(name.substr(lead_at + 5));
  if (!lead) return std::nullopt;
  const std::string_view head = name.substr(0, lead_at);
  const auto member_at = head.rfind("_m");
  if (member_at == std::string_view::npos) return std::nullopt;
  const auto member = parse_u16_plus(head.substr(member_at + 2));
  if (!member) return std::nullopt;
  std::string_view stamp = head.substr(0, member_at);
  if (const auto underscore = stamp.rfind('_'); underscore != std::string_view::npos)
    stamp = stamp.substr(underscore + 1);
  // The stamp must be 16 characters with "0000" after the hour, so only runs on a full hour are
  // accepted. A name that starts directly with the stamp is fine too.
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp.substr(11, 4) != "0000" || stamp[15] != 'Z')
    return std::nullopt;
  const auto hour = parse_two_digit_hour(stamp.substr(9, 2));
  if (!hour) return std::nullopt;
  auto cycle = corvane_core::CycleSpec::create(std::string(stamp.substr(0, 8)), *hour);
  if (!cycle) return std::nullopt;
  return FlatMemberFileName{std::move(*cycle), *member, *lead};
}

std::vector<std::uint16_t> available_leads_in_dir(const fs::path& dir) {
  std::vector<std::uint16_t> leads;
  for_each_entry_of_type(dir, fs::file_type::regular,
                         [&](const fs::directory_entry&, const std::string& name) {
                           std::string_view digits;
                           // Seven is the length of "lead" plus ".nc", so the subtraction below
                           // cannot wrap around. "lead.nc" passes with no digits and is dropped by
                           // the length test further down.
                           if (name.starts_with("lead") && name.size() >= 7 && name.ends_with(".nc")) {
                             digits = std::string_view(name).substr(4, name.size() - 7);
                           } else if (const auto at = name.rfind("_lead"); at != std::string::npos) {
                             std::string_view rest = std::string_view(name).substr(at + 5);
                             if (!rest.ends_with(".nc")) return;
                             digits = rest.substr(0, rest.size() - 3);
                           } else {
                             return;
                           }
                           // The sign is refused here because parse_u16_plus would accept it.
                           // "lead12.nc" is passed over for having only two digits.
                           if (digits.size() < 3 || digits.starts_with('+')) return;
                           if (const auto lead = parse_u16_plus(digits)) leads.push_back(*lead);
                         });
  // unique removes only neighbouring repeats, so the sort must come first. "lead012.nc" and a flat
  // name ending in "_lead00012.nc" both give 12 and are listed once. Callers also rely on the
  // front being the earliest lead.
  std::sort(leads.begin(), leads.end());
  leads.erase(std::unique(leads.begin(), leads.end()), leads.end());
  return leads;
}

std::expected<std::optional<std::uint16_t>, std::string> default_forecast_hour_for_archive(
    corvane_core::ModelId model, std::string_view date, std::optional<std::uint8_t> cycle_hour) {
  const auto archive_root = archive_root_for_source(SourceId::Earth2Archive);
  if (!archive_root) return std::unexpected(archive_root.error());
  const fs::path& root = *archive_root;
  const auto dates = candidate_dates(date);
  const auto wanted = [&](const corvane_core::CycleSpec& run) {
    return std::find(dates.begin(), dates.end(), run.date_yyyymmdd) != dates.end() &&
           (!cycle_hour || run.hour_utc == *cycle_hour);
  };

  // One possible starting point: a run folder contributes its earliest lead, a flat file its own
  // lead.
  struct RunLead {
    corvane_core::CycleSpec run;
    std::uint16_t lead;
  };
  std::vector<RunLead> records;
  for_each_entry_of_type(root / std::string(corvane_core::slug(model)), fs::file_type::directory,
                         [&](const fs::directory_entry& entry, const std::string& name) {
                           const auto run = parse_run_folder_name(name);
                           if (!run || !wanted(*run)) return;
                           const auto leads = available_leads_in_dir(entry.path());
                           // Folders without lead files are left out, so an empty newer run does
                           // not hide an older one that has data.
                           if (!leads.empty()) records.push_back({*run, leads.front()});
                         });
  // The flat name parser does not tell which model a file belongs to, so flat files in the root
  // count for this model alone.
  if (model == corvane_core::ModelId::Aifs) {
    for_each_entry_of_type(root, fs::file_type::regular,
                           [&](const fs::directory_entry&, const std::string& name) {
                             const auto flat = parse_flat_member_file_name(name);
                             if (flat && wanted(flat->cycle)) records.push_back({flat->cycle, flat->lead});
                           });
  }
  if (records.empty()) return std::nullopt;

  // CycleSpec orders by date text byte-wise, then hour: the newest run is the greatest.
  const auto newest =
      std::max_element(records.begin(), records.end(), [](const RunLead& a, const RunLead& b) {
        return a.run < b.run;
      })->run;
  // Several records can share the newest run, since each flat file adds one. If its folder starts
  // at lead 12 and a flat file has lead 6, the answer is 6.
  std::uint16_t earliest = std::numeric_limits<std::uint16_t>::max();
  for (const auto& record : records) {
    if (record.run == newest) earliest = std::min(earliest, record.lead);
  }
  return earliest;
}

std::expected<fs::path, std::string> archive_root_for_source(SourceId source) {
  // Read ahead of the switch because one source falls back on it and the other requires it.
  const auto earth2 = corvane_core::environment_setting("CORVANE_EARTH2_ARCHIVE");
  switch (source) {
    case SourceId::AifsInference: {
      if (const auto own = corvane_core::environment_setting("CORVANE_AIFS_INFERENCE_ARCHIVE")) return fs::path(*own);
      if (earth2) return fs::path(*earth2);
      return std::unexpected(
          archive_error("CORVANE_AIFS_INFERENCE_ARCHIVE is not set for aifs-inference source"));
    }
    case SourceId::Earth2Archive:
      if (earth2) return fs::path(*earth2);
      return std::unexpected(archive_error("CORVANE_EARTH2_ARCHIVE is not set"));
    default:
      return std::unexpected(archive_error(
          fmt::format("{} is not a local AIFS NetCDF archive source", corvane_core::slug(source))));
  }
}

// The widths are minimums: hour 6 and lead 12 give "20240101T06Z/lead012.nc", and a lead of 1000
// or more simply takes more digits.
fs::path canonical_archive_path(const fs::path& root, const ModelRunRequest& request) {
  return root / std::string(corvane_core::slug(request.model)) /
         fmt::format("{}T{:02}Z", request.cycle.date_yyyymmdd, request.cycle.hour_utc) /
         fmt::format("lead{:03}.nc", request.forecast_hour);
}

std::expected<fs::path, std::string> archive_path_for_request(const ModelRunRequest& request,
                                                              std::optional<SourceId> source_override,
                                                              std::optional<std::uint16_t> member) {
  if (auto refused = check_archive_source(request, source_override))
    return std::unexpected(std::move(*refused));
  auto root = archive_root_for_source(*source_override);
  if (!root) return std::unexpected(std::move(root.error()));

  const auto& date = request.cycle.date_yyyymmdd;
  const auto hour = request.cycle.hour_utc;
  const auto lead = request.forecast_hour;
  const fs::path run =
      *root / std::string(corvane_core::slug(request.model)) / fmt::format("{}T{:02}Z", date, hour);
  const fs::path canonical = canonical_archive_path(*root, request);
  // Without a member the disk is not consulted; the caller finds out whether the file exists.
  if (!member) return canonical;

  const std::string flat =
      fmt::format("aifs_long_{}T{:02}0000Z_m{:02}_lead{:05}.nc", date, hour, *member, lead);
  // The order is the preference. The first four names carry the member number, and the canonical
  // file, which carries none, serves only when they are all absent. For member 3 and lead 12 the
  // first two are "m03/lead012.nc" and "m03_lead012.nc".
  const fs::path candidates[] = {
      run / fmt::format("m{:02}", *member) / fmt::format("lead{:03}.nc", lead),
      run / fmt::format("m{:02}_lead{:03}.nc", *member, lead),
      *root / flat,
      run / flat,
      canonical,
  };
  for (const auto& candidate : candidates) {
    if (is_regular_file_followed(candidate)) return candidate;
  }

  // Files named by other harnesses directly in the root: any prefix, the same run, member and lead.
  const std::string run_text = fmt::format("{}T{:02}0000Z", date, hour);
  // The closing underscore ends the number, so member 3 does not match a name containing "_m030_".
  const std::string member_text = fmt::format("_m{:02}_", *member);
  const std::string lead_text = fmt::format("_lead{:05}.nc", lead);
  std::vector<fs::path> matches;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec || status.type() != fs::file_type::regular) continue;
      const std::string name = corvane_core::utf8_lossy(it->path().filename().native());
      if (name.find(run_text) != std::string::npos && name.find(member_text) != std::string::npos &&
          name.ends_with(lead_text)) {
        matches.push_back(it->path());
      }
    }
  }
  // Directory order is unspecified, so taking the smallest path keeps the choice stable while the
  // files stay the same.
  if (!matches.empty()) return *std::min_element(matches.begin(), matches.end());
  // With nothing found, the preferred member path is returned, so the caller still has a definite
  // path to report as missing.
  return candidates[0];
}

ArchiveResult probe_archive(const ModelRunRequest& request, std::optional<SourceId> source_override) {
  // Ensures the override is set before it is dereferenced for the result below.
  if (auto refused = check_archive_source(request, source_override))
    return std::unexpected(std::move(*refused));
  auto path = archive_path_for_request(request, source_override, parse_member_product(request.product));
  if (!path) return std::unexpected(std::move(path.error()));
  // The resolver may return a path that does not exist, so presence is tested here. The URL is
  // filled in either way.
  return ArchiveProbeResult{*source_override, is_regular_file_followed(*path),
                            fmt::format("file://{}", corvane_core::utf8_lossy(path->native()))};
}

}  // namespace corvane_models
