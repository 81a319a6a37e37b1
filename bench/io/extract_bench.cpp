// Extraction cost next to the decode it needs: 10 selectors from the full GFS 2.5 degree analysis
// and 5 selectors from HRRR CONUS messages, against ecCodes decoding the same messages (values and
// coordinates, codes_grib_get_data) one by one in the same run. One core against one core, then
// the extraction on all cores.
//
//   extract_bench [COLLECTION_DIR=tests/data/collection of the checkout] [rounds=5]
#include <eccodes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "io/extract.hpp"

#include "bench_support.hpp"

namespace {

using corvane_bench::best_of;

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty vector rather than an error.
std::vector<std::uint8_t> read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Identifies a message by three ecCodes keys, all of which must be equal for a match.
struct Wanted {
  const char* short_name;
  long level_type;
  long level;
};

// ecCodes: every message of the buffer that is one of the wanted fields (first match each),
// decoded with its coordinates.
double eccodes_decode(const std::vector<std::uint8_t>& bytes, const std::vector<Wanted>& wanted) {
  double sum = 0;
  // One flag per wanted field, so a later message with the same keys is not decoded again.
  std::vector<bool> done(wanted.size(), false);
  std::size_t offset = 0;
  // The scan needs 16 readable bytes, the length of the GRIB2 indicator section. It goes on to the
  // end of the buffer even once all wanted fields are found, so every message costs a handle and
  // three key lookups.
  while (offset + 16 <= bytes.size()) {
    const auto* p = bytes.data() + offset;
    if (!(p[0] == 'G' && p[1] == 'R' && p[2] == 'I' && p[3] == 'B')) {
      // Moving one byte at a time finds the next message after any padding between messages.
      ++offset;
      continue;
    }
    std::uint64_t len = 0;
    // Bytes 8 to 15 hold the total message length, most significant byte first: six zero bytes,
    // then 1 and 44, give 1 * 256 + 44 = 300.
    for (int k = 8; k < 16; ++k) len = (len << 8) | p[k];
    // A length shorter than the indicator section, or one running past the buffer, ends the scan,
    // so a truncated last message is not decoded.
    if (len < 16 || offset + len > bytes.size()) break;
    // The handle refers to the caller's bytes without taking ownership, so the buffer must outlive
    // it.
    codes_handle* h = codes_handle_new_from_message(nullptr, p, len);
    // Advancing before the null check lets the loop pass a message ecCodes rejects instead of
    // meeting it again.
    offset += len;
    if (!h) continue;
    char name[64] = {0};
    // Passed in as the buffer's capacity and overwritten with the string's length.
    size_t nlen = sizeof(name);
    long type = 0, level = 0;
    codes_get_string(h, "shortName", name, &nlen);
    codes_get_long(h, "typeOfFirstFixedSurface", &type);
    codes_get_long(h, "level", &level);
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      if (done[w] || std::string(name) != wanted[w].short_name || type != wanted[w].level_type ||
          level != wanted[w].level)
        continue;
      done[w] = true;
      long n = 0;
      codes_get_long(h, "numberOfDataPoints", &n);
      // codes_grib_get_data writes into arrays the caller provides, one double per grid point in
      // each. Allocating them counts towards the measured time.
      std::vector<double> lats(n), lons(n), values(n);
      codes_grib_get_data(h, lats.data(), lons.data(), values.data());
      sum += values[n / 2] + lats[0];
      // A message satisfies at most one wanted entry; leaving the loop here still reaches the
      // handle's deletion below.
      break;
    }
    codes_handle_delete(h);
  }
  return sum;
}

// The selectors drive the extraction and the wanted list drives ecCodes, so both must name the
// same fields for the ratio to compare equal work.
void compare(const char* name, const std::vector<std::uint8_t>& bytes, corvane_core::ModelId model,
             const std::vector<FieldSelector>& selectors, const std::vector<Wanted>& wanted, int rounds) {
  const auto ours = [&] {
    auto r = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
        model, bytes, std::nullopt, selectors, std::nullopt, std::nullopt);
    // An incomplete extraction is reported on stderr but still timed, so a line with this warning
    // does not describe the full work.
    if (!r || r->fields.size() != selectors.size()) std::fprintf(stderr, "%s: extraction incomplete\n", name);
  };
  double one_core = 0;
  {
    // The limit lasts as long as this object. The enclosing block destroys it before the all-cores
    // measurement, which would otherwise also run on one thread.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one_core = best_of(rounds, ours);
  }
  const double all_cores = best_of(rounds, ours);
  // The decode loop runs on the calling thread alone, which makes the one-core extraction its
  // counterpart.
  const double eccodes = best_of(rounds, [&] { (void)eccodes_decode(bytes, wanted); });
  // The ratio uses the one-core time: 50 ms against 100 ms prints 0.50, and values below 1 mean
  // the extraction was faster.
  std::printf(
      "%-28s extraction 1 core %8.1f ms | ecCodes decode 1 core %8.1f ms | ratio %.2f | extraction all cores "
      "%8.1f ms\n",
      name, one_core * 1e3, eccodes * 1e3, one_core / eccodes, all_cores * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path shared = argc > 1 ? argv[1] : CORVANE_COLLECTION_DIR;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto noaa = shared / "grib2-noaa";
  const auto agl = VerticalSelector::height_above_ground_meters;
  const auto hpa = VerticalSelector::isobaric_hpa;

  const auto gfs = read(noaa / "gfs.t00z.pgrb2.2p50.f000");
  // The two lists run in parallel, row by row. Surface type 103 pairs with metres above ground,
  // 100 with pressure levels in hPa and 101 with mean sea level.
  compare("GFS 2.5 deg, 10 selectors", gfs, corvane_core::ModelId::Gfs,
          {{CanonicalField::Temperature, agl(2), {}},
           {CanonicalField::Dewpoint, agl(2), {}},
           {CanonicalField::RelativeHumidity, agl(2), {}},
           {CanonicalField::UWind, agl(10), {}},
           {CanonicalField::VWind, agl(10), {}},
           {CanonicalField::GeopotentialHeight, hpa(500), {}},
           {CanonicalField::Temperature, hpa(500), {}},
           {CanonicalField::UWind, hpa(500), {}},
           {CanonicalField::VWind, hpa(500), {}},
           {CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}}},
          {{"2t", 103, 2},
           {"2d", 103, 2},
           {"2r", 103, 2},
           {"10u", 103, 10},
           {"10v", 103, 10},
           {"gh", 100, 500},
           {"t", 100, 500},
           {"u", 100, 500},
           {"v", 100, 500},
           {"mslet", 101, 0}},
          rounds);

  // Five HRRR CONUS messages in one buffer (the composite reflectivity file's first message only).
  std::vector<std::uint8_t> hrrr;
  // GRIB messages are self-delimiting, so files can be joined end to end and scanned as one
  // buffer.
  for (const char* f : {"dpt2m.grib2", "hrrr.t06z.wrfsfcf01-UGRD.grib2", "hrrr.t06z.wrfsfcf01-CFRZR.grib2",
                        "hrrr.t00z.wrfprsf00-atmo-chem.grib2"}) {
    const auto b = read(noaa / f);
    hrrr.insert(hrrr.end(), b.begin(), b.end());
  }
  auto refc = read(noaa / "hrrr.t11z.wrfsfcf12.grib2");
  // Taking the minimum only ever shortens the buffer; a plain resize would pad a smaller file with
  // zeros.
  refc.resize(std::min<std::size_t>(refc.size(), 600242));
  hrrr.insert(hrrr.end(), refc.begin(), refc.end());
  // Here surface type 1 pairs with the ground surface and 10 with the entire atmosphere, both at
  // level 0.
  compare("HRRR 1799x1059, 5 selectors", hrrr, corvane_core::ModelId::Hrrr,
          {{CanonicalField::Dewpoint, agl(2), {}},
           {CanonicalField::UWind, agl(10), {}},
           {CanonicalField::CategoricalFreezingRain, VerticalSelector::surface(), {}},
           {CanonicalField::SmokeMassDensity, agl(8), {}},
           {CanonicalField::CompositeReflectivity, VerticalSelector::entire_atmosphere(), {}}},
          {{"2d", 103, 2}, {"10u", 103, 10}, {"cfrzr", 1, 0}, {"mdens", 103, 8}, {"refc", 10, 0}}, rounds);
  return 0;
}
