/*
 * Tests field records from memory to disk: cutting windows out of grids, encoding surface and
 * pressure records to bytes and back, and storing and loading them as cache files. Small fixture
 * records go through the same encoder the cache uses, so the expected sizes and offsets can be
 * worked out by hand. The cache tests put a file into a fresh temporary folder, run one lookup,
 * then check both the result and the names left in the folder. A lookup has two layers: the outer
 * result reports an error, the inner one tells a hit from a miss. Several tests set modification
 * times back first, because lookups also clear old temporaries and surplus set-aside copies.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "corvane_test/files.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/publication/publication.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using corvane_core::NativeProjection;

using corvane_test::TempDir;

// A missing or unreadable file gives an empty list, the same as an empty file, so callers that
// need to tell these apart must check the length or the folder listing.
std::vector<std::uint8_t> read_record_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces any existing content but does not create parent folders, and a failed open or write is
// not reported here; it would show up in the caller's later expectations.
void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Lists whatever is in the folder, including subfolders, links and FIFOs. The names are sorted
// because directory iteration has no fixed order and the tests compare whole lists.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// Sets the modification time of the path itself (a link is not followed) `age` before now.
void set_age(const fs::path& p, std::chrono::seconds age) {
  // A negative age gives a time in the future, which the abandoned-temporary test uses for one of
  // its cases.
  const auto t = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // utimensat takes the access time first and the modification time second; both get the same
  // value, split into whole seconds and remaining nanoseconds.
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  // A fatal assertion in a helper returns from the helper alone. The test is marked failed, but
  // the calling test body carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds a 3 by 2 grid with eight lists of six values and a projection. The optional native fields
// are left unset, so the encoded record ends in absent tags, which the size arithmetic in the
// round-trip test counts on.
SurfaceFields lambert_surface() {
  SurfaceFields s;
  s.nx = 3;
  s.ny = 2;
  for (int i = 0; i < 6; ++i) {
    s.lat_deg.push_back(30.0 + i);
    s.lon_deg.push_back(-100.0 + i);
    s.psfc_pa.push_back(100000.0 - i);
    s.orog_m.push_back(i * 10.0);
    s.t2_k.push_back(290.0 + i);
    s.q2_kgkg.push_back(0.01);
    s.u10_ms.push_back(i);
    s.v10_ms.push_back(-i);
  }
  // NaN compares unequal to itself, so a record with this value cannot be checked with ==. Tests
  // that use this fixture compare encoded bytes instead, which also shows that the NaN survives
  // the trip.
  s.t2_k[4] = std::numeric_limits<double>::quiet_NaN();
  s.projection = NativeProjection{NativeProjection::LambertConformal{25.0, 25.0, -95.0}};
  return s;
}

// Two levels with two points each, stored level by level: heights 100 and 110 belong to 1000 hPa,
// 5500 and 5510 to 500 hPa. Of the optional fields just omega is set; the truncation test resets
// it so that the optional tags at the end are one byte each.
PressureFields small_pressure() {
  PressureFields p;
  p.pressure_levels_hpa = {1000.0, 500.0};
  p.temperature_c_3d = {1, 2, 3, 4};
  p.qvapor_kgkg_3d = {0.01, 0.01, 0.001, 0.001};
  p.u_ms_3d = {1, 1, 1, 1};
  p.v_ms_3d = {2, 2, 2, 2};
  p.gh_m_3d = {100, 110, 5500, 5510};
  p.omega_pa_s_3d = std::vector<double>{0.1, 0.2, 0.3, 0.4};
  return p;
}

// Generic over the record type, so surface and pressure records share it. The result is the bare
// payload, without the envelope that the cache puts in front of it.
std::vector<std::uint8_t> encoded(const auto& record) {
  std::vector<std::uint8_t> out;
  encode_record(record, out);
  return out;
}

// ------------------------------------------------------------------------------------------ crops

TEST(GridCrop, CutsRowSegmentsAndNeverReadsOutside) {
  // The values equal their own index in a grid 5 wide and 3 high. A window is {x0, x1, y0, y1}
  // with the end excluded: {2, 4, 1, 3} takes columns 2 and 3 of rows 1 and 2, starting at 1 * 5 +
  // 2 = 7, hence 7, 8, 12, 13.
  std::vector<double> plane(15);
  for (int i = 0; i < 15; ++i) plane[i] = i;
  EXPECT_EQ(crop_2d_values(plane, 5, {2, 4, 1, 3}), (std::vector<double>{7, 8, 12, 13}));
  EXPECT_EQ(crop_2d_values(plane, 5, {0, 5, 0, 3}), plane);
  EXPECT_TRUE(crop_2d_values(plane, 5, {2, 2, 0, 2}).empty());
  // A window past the grid is clipped, not read beyond the list.
  EXPECT_EQ(crop_2d_values(plane, 5, {3, 9, 2, 9}), (std::vector<double>{13, 14}));
  std::vector<float> f(plane.begin(), plane.end());
  EXPECT_EQ(crop_values_f32(f, 5, {2, 4, 1, 3}), (std::vector<float>{7, 8, 12, 13}));

  std::vector<double> volume(30);
  for (int i = 0; i < 30; ++i) volume[i] = i;
  // Each plane holds 5 * 3 = 15 values, so the second plane repeats the first plane's picks plus
  // 15: 7 becomes 22. In the short case below, 20 values hold one full plane and a third of the
  // next. Index 15 exists there, yet the partial plane adds nothing and the result is just {0}.
  EXPECT_EQ(crop_3d_values(volume, 5, 3, 2, {2, 4, 1, 3}),
            (std::vector<double>{7, 8, 12, 13, 22, 23, 27, 28}));
  // A short volume gives the planes it holds.
  EXPECT_EQ(crop_3d_values(std::span(volume).first(20), 5, 3, 2, {0, 1, 0, 1}), (std::vector<double>{0}));
}

TEST(GridCrop, LatLonGridWindow) {
  // All latitudes are 1 and the longitudes equal their index, so the longitudes alone show which
  // cells were cut: row 1, columns 1 and 2, are indexes 6 and 7.
  auto grid =
      corvane_core::LatLonGrid::create(5, 2, std::vector<float>(10, 1.0f), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_TRUE(grid);
  auto cropped = crop_latlon_grid(*grid, {1, 3, 1, 2});
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->nx(), 2u);
  EXPECT_EQ(cropped->ny(), 1u);
  EXPECT_EQ(cropped->lon_deg(), (std::vector<float>{6, 7}));
  // Unlike the plain list crop, which returns an empty list for a window of no width, a grid
  // cannot have a zero side, so the caller gets an error with the cropped shape in its message.
  auto empty = crop_latlon_grid(*grid, {2, 2, 0, 2});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid grid shape: nx=0, ny=2");
}

// ---------------------------------------------------------------------------------------- records

TEST(FieldRecords, SurfaceRoundTripsByteForByte) {
  const SurfaceFields s = lambert_surface();
  const auto bytes = encoded(s);
  // 8 lists of 6 values, nx, ny, projection (1 + 4 + 24), proxy flag, four absent tags.
  EXPECT_EQ(bytes.size(), 8 * (8 + 48) + 16 + 29 + 1 + 4);
  EXPECT_EQ(bytes.size(), encoded_size(s));
  // An absent optional field costs one zero byte, and the four optional fields come last in the
  // record.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()), std::vector<std::uint8_t>(4, 0));
  auto back = decode_surface_record(bytes);
  ASSERT_TRUE(back);
  // Decoding and encoding again must give the same bytes; this covers the NaN, which a
  // field-by-field comparison would reject.
  EXPECT_EQ(encoded(*back), bytes);
  EXPECT_TRUE(std::isnan(back->t2_k[4]));

  SurfaceFields bare;
  bare.nx = 2;
  bare.ny = 1;
  for (auto* list : {&bare.lat_deg, &bare.lon_deg, &bare.psfc_pa, &bare.orog_m, &bare.t2_k, &bare.q2_kgkg,
                     &bare.u10_ms, &bare.v10_ms})
    *list = {1.0, 2.0};
  // Each value added to all eight lists costs 8 * 8 = 64 bytes. The fixed 86 are eight list
  // lengths (64), nx and ny (16), one byte for the absent projection, the proxy flag and four
  // absent tags. For two values that makes 214.
  EXPECT_EQ(encoded(bare).size(), 64u * 2 + 86);
  // The record opens with the length of its first list, so an empty record starts with eight zero
  // bytes.
  const auto empty = encoded(SurfaceFields{});
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.begin() + 8), std::vector<std::uint8_t>(8, 0));
}

TEST(FieldRecords, EveryProjectionVariantRoundTrips) {
  // Sizes include the presence tag (1) and the variant index (4). The polar case adds two doubles
  // and a one-byte flag, 5 + 16 + 1 = 22; Mercator adds two doubles, 21; Other adds two bytes, 7.
  const std::vector<std::pair<NativeProjection, std::size_t>> cases = {
      {NativeProjection{NativeProjection::LatLon{}}, 5},
      {NativeProjection{NativeProjection::LambertConformal{33, 45, -97}}, 29},
      {NativeProjection{NativeProjection::PolarStereographic{60, -150, true}}, 22},
      {NativeProjection{NativeProjection::Mercator{20, -157}}, 21},
      {NativeProjection{NativeProjection::Other{90}}, 7},
  };
  SurfaceFields none;
  const std::size_t absent = encoded(none).size();
  for (const auto& [projection, size] : cases) {
    SurfaceFields s;
    s.projection = projection;
    s.native_mucape_jkg = std::vector<double>{1.5};
    const auto bytes = encoded(s);
    // The lone absent-projection byte is replaced by the full projection. The optional list
    // already had its tag counted in `absent`, so it adds just a length and one value, 8 + 8 = 16.
    // For Mercator this gives 86 - 1 + 21 + 16 = 122.
    EXPECT_EQ(bytes.size(), absent - 1 + size + 16) << projection.variant_index();
    auto back = decode_surface_record(bytes);
    ASSERT_TRUE(back);
    // Direct comparison works here because these records hold no NaN.
    EXPECT_EQ(*back, s);
  }
}

TEST(FieldRecords, DamagedRecordsFailToDecode) {
  SurfaceFields polar;
  polar.projection = NativeProjection{NativeProjection::PolarStereographic{60, -150, false}};
  // The lists are empty, so each takes just its 8-byte length and the offsets below stay fixed.
  auto bytes = encoded(polar);
  // Projection starts after lat, lon, nx, ny: tag at 32, index at 33, flag after two f64.
  const std::size_t tag = 8 + 8 + 8 + 8;
  ASSERT_EQ(bytes[tag], 1);
  auto flag = bytes;
  // The flag sits at 32 + 1 + 4 + 16 = 53. A boolean byte must be 0 or 1; 2 is refused rather than
  // read as true.
  flag[tag + 1 + 4 + 16] = 2;
  EXPECT_FALSE(decode_surface_record(flag));
  auto bad_tag = bytes;
  bad_tag[tag] = 2;
  EXPECT_FALSE(decode_surface_record(bad_tag));
  auto bad_index = bytes;
  // The five variants use indexes 0 to 4, so 5 is the first unknown one. Changing one byte is
  // enough because the index is stored with its low byte first.
  bad_index[tag + 1] = 5;
  auto e = decode_surface_record(bad_index);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("projection variant 5"), std::string::npos);

  const auto surface = encoded(lambert_surface());
  // The cuts hit different places: nothing at all, inside the first length, inside the longitude
  // values (the latitudes take the first 56 bytes), and just before the last optional tag. The
  // last one shows that a missing tag is not taken as an absent field.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{100}, surface.size() - 1})
    EXPECT_FALSE(decode_surface_record(std::span(surface).first(cut))) << cut;

  PressureFields p = small_pressure();
  p.omega_pa_s_3d.reset();
  const auto pressure = encoded(p);
  // Everything up to and including gh_m_3d, without the seven optional tags.
  EXPECT_FALSE(decode_pressure_record(std::span(pressure).first(pressure.size() - 7)));
  EXPECT_TRUE(decode_pressure_record(pressure));
}

TEST(FieldRecords, HugeCountFailsBeforeAllocating) {
  std::vector<std::uint8_t> bytes(64, 0);
  // Multiplied by the 8 bytes of a double, this count is 2^65, which wraps to 0 in 64 bits. A size
  // check that multiplies first would let it through; the count has to be held against the bytes
  // that remain.
  const std::uint64_t count = std::uint64_t{1} << 62;
  std::memcpy(bytes.data(), &count, 8);
  EXPECT_FALSE(decode_surface_record(bytes));
  EXPECT_FALSE(decode_pressure_record(bytes));
}

TEST(FieldRecords, CoreGridChecksShape) {
  auto grid = lambert_surface().core_grid();
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->nx(), 3u);
  SurfaceFields s = lambert_surface();
  // Five longitudes no longer fit 3 * 2 = 6 points. The message names the declared shape, not the
  // list length that is wrong.
  s.lon_deg.pop_back();
  EXPECT_EQ(s.core_grid().error().message(), "invalid grid shape: nx=3, ny=2");
  s.nx = 0;
  EXPECT_EQ(s.core_grid().error().message(), "invalid grid shape: nx=0, ny=2");
}

// ------------------------------------------------------------------------------------------ cache

TEST(DecodedCache, StoredFileLayout) {
  TempDir dir;
  // The parent folder does not exist yet; storing the record has to create it.
  const fs::path path = dir / "nested/surface.bin";
  const SurfaceFields s = lambert_surface();
  ASSERT_TRUE(store_cache_record(path, s));
  const auto bytes = read_record_bytes(path);
  const auto payload = encoded(s);
  // The 92 bytes ahead of the payload are the schema number (4), payload length (8), digest length
  // (8), digest text (64) and the payload list's own length (8). The offsets 4, 12, 20, 84 and 92
  // used in these tests follow from that.
  ASSERT_EQ(bytes.size(), 92 + payload.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{2, 0, 0, 0}));
  std::uint64_t len = 0, digest_len = 0;
  std::memcpy(&len, bytes.data() + 4, 8);
  std::memcpy(&digest_len, bytes.data() + 12, 8);
  EXPECT_EQ(len, payload.size());
  EXPECT_EQ(digest_len, 64u);
  EXPECT_EQ(std::string(bytes.begin() + 20, bytes.begin() + 84), sha256_hex(payload));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 92, bytes.end()), payload);

  auto loaded = load_cache_record<SurfaceFields>(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(encoded(**loaded), payload);
  // The record is the sole entry, so a completed store leaves no temporary beside it.
  EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"surface.bin"});
}

// The damaged-file cases: each moves the file aside with its reason and is a miss.
TEST(DecodedCache, DamagedFilesAreQuarantinedWithTheirReason) {
  const auto payload = encoded(lambert_surface());
  // The builder is given the payload size and a callback that fills the payload bytes in place, so
  // the payload must match the announced size exactly.
  const auto good = build_cache_envelope(payload.size(), [&](std::span<std::uint8_t> out) {
    std::copy(payload.begin(), payload.end(), out.begin());
  });
  auto schema1 = good;
  schema1[0] = 1;
  auto upper = good;
  // The digest text is compared with case: the same hash in capital letters counts as a mismatch.
  for (std::size_t i = 20; i < 84; ++i) upper[i] = static_cast<std::uint8_t>(std::toupper(upper[i]));
  auto short_len = good;  // payload_len says one byte more than the list holds
  const std::uint64_t more = payload.size() + 1;
  std::memcpy(short_len.data() + 4, &more, 8);
  // The envelope is valid, with a matching length and digest, but three bytes cannot hold even the
  // first 8-byte list length. The failure therefore comes from the record decoder and gets its own
  // reason.
  auto undecodable = build_cache_envelope(3, [](std::span<std::uint8_t> out) { out[0] = 1; });
  // A bare record behind a four-byte number, as in the legacy form that is accepted with 1; with 3
  // it is refused as a schema mismatch.
  std::vector<std::uint8_t> legacy3 = {3, 0, 0, 0};
  legacy3.insert(legacy3.end(), payload.begin(), payload.end());
  auto overlong = good;  // the payload list claims more bytes than the file holds
  const std::uint64_t huge = std::uint64_t{1} << 62;
  std::memcpy(overlong.data() + 84, &huge, 8);

  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "decode_error"},
      {{1, 2, 3}, "decode_error"},
      {schema1, "schema_mismatch"},
      {upper, "payload_attestation_mismatch"},
      {short_len, "payload_attestation_mismatch"},
      {undecodable, "payload_decode_error"},
      {legacy3, "schema_mismatch"},
      {overlong, "decode_error"},
  };
  for (const auto& [bytes, reason] : cases) {
    TempDir dir;
    const fs::path path = dir / "surface.bin";
    write_file(path, bytes);
    auto loaded = load_cache_record<SurfaceFields>(path);
    // A damaged file is not an error to the caller: the outer result holds, the inner one is
    // empty, and the record can be produced again.
    ASSERT_TRUE(loaded) << reason;
    EXPECT_FALSE(*loaded) << reason;
    const auto names = folder_names(dir.path());
    ASSERT_EQ(names.size(), 1u) << reason;
    // The process id in the name is that of the process doing the lookup. The number after it is
    // left out of the comparison because it differs from run to run.
    const std::string prefix = "surface.bin.corrupt-" + reason + "-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
    EXPECT_EQ(read_record_bytes(dir / names[0]), bytes);  // moved, not changed
  }
}

TEST(DecodedCache, LegacyAndBareRecordsAreHitsAndNotRewritten) {
  const auto payload = encoded(lambert_surface());
  std::vector<std::uint8_t> legacy = {1, 0, 0, 0};
  legacy.insert(legacy.end(), payload.begin(), payload.end());
  // Two older forms are accepted: the record behind the number 1, and the record with nothing in
  // front. The second starts with its first list length, here 6. Neither carries a digest, so
  // decoding is what decides.
  for (const auto& bytes : {legacy, payload}) {
    TempDir dir;
    const fs::path path = dir / "surface.bin";
    write_file(path, bytes);
    auto loaded = load_cache_record<SurfaceFields>(path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(encoded(**loaded), payload);
    EXPECT_EQ(read_record_bytes(path), bytes);
  }
}

TEST(DecodedCache, MissesErrorsAndQuarantineNames) {
  TempDir dir;
  // A missing folder is a plain miss, and a lookup must not create the folder.
  auto missing = load_cache_record<SurfaceFields>(dir / "none/surface.bin");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(dir / "none"));

  // Anything but a regular file where the record should be is set aside without being opened (a
  // FIFO would block the open until a writer came), and the lookup is a miss.
  ASSERT_EQ(::mkfifo((dir / "pressure.bin").c_str(), 0600), 0);
  fs::create_directories(dir / "surface.bin" / "inside");
  // The entry must be gone under its own name even though it is a FIFO or a non-empty folder;
  // symlink_status looks at the entry itself without opening it.
  for (const char* name : {"pressure.bin", "surface.bin"}) {
    auto aside = load_cache_record<PressureFields>(dir / name);
    ASSERT_TRUE(aside) << name;
    EXPECT_FALSE(*aside) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  // Clears the set-aside entries so that the oversized case below can expect exactly one name.
  // remove_all is needed because one of them is a folder with content.
  for (const auto& name : folder_names(dir.path())) fs::remove_all(dir / name);
  // A file larger than any record the decoders store (sparse here) is set aside unread.
  write_file(dir / "pressure.bin", std::vector<std::uint8_t>{2});
  // Growing the file by resize takes almost no disk space, and one byte over the limit tests the
  // exact boundary.
  fs::resize_file(dir / "pressure.bin", kDecodedCacheReadLimit + 1);
  auto huge = load_cache_record<PressureFields>(dir / "pressure.bin");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(*huge);
  const auto aside = folder_names(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("pressure.bin.corrupt-oversized-")) << aside[0];
  fs::remove(dir / aside[0]);
  // An existing file that cannot be read is an error, and stays where it is.
  if (::geteuid() != 0) {
    write_file(dir / "locked.bin", std::vector<std::uint8_t>{1});
    fs::permissions(dir / "locked.bin", fs::perms::none);
    // Here the outer result itself is false. Root passes permission checks, so the case is skipped
    // for that user.
    EXPECT_FALSE(load_cache_record<SurfaceFields>(dir / "locked.bin"));
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"locked.bin"});
    fs::remove(dir / "locked.bin");
  }

  // The name is built from the file name without its folder, then the reason, the process id and a
  // number. A file name that is not valid UTF-8, such as one with the byte 0xff, is replaced by
  // "cache".
  EXPECT_EQ(quarantine_name("/a/b/surface.bin", "decode_error", 12, 34),
            "surface.bin.corrupt-decode_error-12-34");
  EXPECT_EQ(quarantine_name(fs::path("/a/b") / std::string("x\xff.bin"), "schema_mismatch", 1, 2),
            "cache.corrupt-schema_mismatch-1-2");

  // The same fallback through a real lookup: the one-byte file is too short to decode, and its
  // copy appears under the substitute name.
  const fs::path odd = dir / std::string("bad\xfe.bin");
  write_file(odd, std::vector<std::uint8_t>{9});
  auto loaded = load_cache_record<SurfaceFields>(odd);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  bool found = false;
  for (const auto& name : folder_names(dir.path()))
    found = found || name.rfind("cache.corrupt-decode_error-", 0) == 0;
  EXPECT_TRUE(found);
}

TEST(DecodedCache, QuarantineLeavesAReplacedFileAlone) {
  TempDir dir;
  const fs::path path = dir / "surface.bin";
  write_file(path, std::vector<std::uint8_t>{1, 2});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Records which file was read: device, inode and its length of two bytes. The identity must be
  // taken before the replacement below, since afterwards the path leads to another file.
  const CacheFileIdentity old{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              2};
  // A writer replaces the file before the loader moves what it read.
  ASSERT_TRUE(store_cache_record(path, lambert_surface()));
  // With an identity given, the move happens only if the path still holds that file, so the fresh
  // record stays. The call without an identity further down moves whatever is there.
  quarantine_cache_file(path, "decode_error", old);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"surface.bin"});
  quarantine_cache_file(path, "decode_error");
  EXPECT_EQ(folder_names(dir.path()).size(), 1u);
  EXPECT_FALSE(fs::exists(path));
}

// A record set aside on every lookup (a decoder that writes what its next lookup refuses) leaves
// the newest few copies, as the fetch cache keeps its own; the copies of other records stay.
TEST(DecodedCache, OnlyTheNewestSetAsideCopiesAreKept) {
  TempDir dir;
  const fs::path path = dir / "surface.bin";
  const fs::path other = dir / "pressure.bin.corrupt-decode_error-1-1";
  write_file(other, std::vector<std::uint8_t>{9});
  // Older than all the copies made below, so it would be the first to go if copies of different
  // records were counted together.
  set_age(other, std::chrono::seconds(3600));
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns; ++run) {
    write_file(path, std::vector<std::uint8_t>{static_cast<std::uint8_t>(run)});
    // Run 0 is dated 6 seconds back and run 5 one second back. Without these dates, copies made in
    // quick succession could be too close in time to order reliably.
    set_age(path, std::chrono::seconds(kRuns - run));  // each copy written after the one before
    auto loaded = load_cache_record<SurfaceFields>(path);
    ASSERT_TRUE(loaded && !*loaded) << run;
    std::size_t copies = 0;
    for (const auto& name : folder_names(dir.path())) copies += name.starts_with("surface.bin.corrupt-");
    // The count is checked after each lookup, not just at the end: it grows by one per run until
    // the limit and then stays there.
    EXPECT_EQ(copies, std::min<std::size_t>(run + 1, corvane_io::cache::kQuarantineKeep)) << run;
  }
  std::vector<std::uint8_t> kept;
  for (const auto& name : folder_names(dir.path())) {
    if (name.starts_with("surface.bin.corrupt-decode_error-"))
      kept.push_back(read_record_bytes(dir / name).at(0));
  }
  std::sort(kept.begin(), kept.end());
  // The single byte in each file is its run number, so this shows that the newest three of six
  // survived, not merely that three did.
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_TRUE(fs::exists(other));
}

TEST(DecodedCache, KilledStoreLeavesOldRecordOrNone) {
  TempDir dir;
  const fs::path path = dir / "pressure.bin";
  PressureFields big = small_pressure();
  // Four million doubles are 32 MB, which makes each write long enough for the kill to have a good
  // chance of landing in the middle of one.
  big.temperature_c_3d.assign(4'000'000, 1.0);
  ASSERT_TRUE(store_cache_record(path, small_pressure()));
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stores in an endless loop and leaves it only by being killed, so it does not go on
    // to run the rest of the tests. The delay before the kill grows from 30 to 50 to 70 ms to hit
    // different moments.
    if (child == 0) {
      for (;;) (void)store_cache_record(path, big);
    }
    ::usleep(30'000 + round * 20'000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The path must hold a complete record at any moment of the kill. Both records are allowed,
    // because the child may have finished a store in this round or an earlier one; a miss would
    // mean a torn file.
    auto loaded = load_cache_record<PressureFields>(path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE(**loaded == small_pressure() || **loaded == big);
    // The temporary the killed writer may have left stays while it could still be a live writer's
    // (in another container, say), and goes with the first lookup after it was abandoned.
    for (const auto& name : folder_names(dir.path()))
      if (name != "pressure.bin") set_age(dir / name, corvane_io::cache::kAbandonedAfter + std::chrono::seconds(1));
    // This lookup is made for its side effect: it removes the temporaries that were just dated
    // past the abandon age.
    ASSERT_TRUE(load_cache_record<PressureFields>(path));
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"pressure.bin"});
  }
}

// A writer's process id says nothing about a writer in another PID namespace sharing the folder, so
// only how long a temporary has stood untouched decides.
TEST(DecodedCache, OnlyTemporariesLeftUntouchedPastTheAbandonAgeAreRemoved) {
  using std::chrono::seconds;
  const seconds abandoned = corvane_io::cache::kAbandonedAfter;
  const auto self = std::to_string(::getpid());
  const std::string elsewhere = "999999999";  // no process here has this id; a neighbour's writer may
  // One file in the folder: its name, how long ago it was modified, and whether a single lookup
  // should delete it.
  struct Case {
    std::string name;
    seconds age;
    bool removed;
  };
  // A writer's temporary is a dot, the record name, ".tmp-", a process id and one or two further
  // numbers; with none or three the name does not count. The windowed_apcp case shows that a
  // lookup for pressure.bin sweeps the whole folder, and that carrying the current process id does
  // not protect a file.
  const std::vector<Case> cases = {
      {".pressure.bin.tmp-" + elsewhere + "-1765843200123", seconds(0), false},  // a live neighbour
      {".pressure.bin.tmp-" + elsewhere + "-1765843200124", abandoned, false},   // not yet past the age
      {".pressure.bin.tmp-" + elsewhere + "-1765843200125", abandoned + seconds(1), true},
      {".windowed_apcp.bin.tmp-" + self + "-1765843200123-4", abandoned + seconds(1), true},
      {".pressure.bin.tmp-" + self + "-1765843200126", -seconds(3600), false},  // written in the future
      {"pressure.bin.tmp-" + elsewhere + "-1", abandoned + seconds(1), false},  // not a hidden temporary
      {".pressure.bin.tmp-" + elsewhere, abandoned + seconds(1), false},        // not a writer's name
      {".pressure.bin.tmp-" + elsewhere + "-1-2-3", abandoned + seconds(1), false},
      {"pressure.bin.corrupt-decode_error-" + elsewhere + "-1", abandoned + seconds(1), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / c.name, std::vector<std::uint8_t>{1});
    set_age(dir / c.name, c.age);
  }
  // A folder or a link of that name is no temporary of a writer: left alone however old.
  fs::create_directories(dir / (".surface.bin.tmp-" + elsewhere + "-1"));
  set_age(dir / (".surface.bin.tmp-" + elsewhere + "-1"), abandoned + seconds(1));
  fs::create_symlink("/dev/null", dir / (".surface.bin.tmp-" + elsewhere + "-2"));
  set_age(dir / (".surface.bin.tmp-" + elsewhere + "-2"), abandoned + seconds(1));
  // No pressure.bin exists, so this is a miss, yet the sweep still has to run.
  auto loaded = load_cache_record<PressureFields>(dir / "pressure.bin");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  const auto names = folder_names(dir.path());
  for (const auto& c : cases) EXPECT_EQ(std::count(names.begin(), names.end(), c.name), c.removed ? 0 : 1) << c.name;
  // The 2 stands for the folder and the link, which must both remain. With seven of the nine cases
  // kept, nine names are expected; this also catches files that the lookup might add.
  EXPECT_EQ(names.size(), 2 + static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(),
                                                                     [](const Case& c) { return !c.removed; })));
}

}  // namespace
}  // namespace corvane_products
