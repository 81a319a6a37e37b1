/*
 * Checks what happens when a file is opened: which leading bytes are refused and with what text,
 * how operating system errors come through, which format is reported, and when an HDF5 reader is
 * held beside the NetCDF one. Both entry points, by path and from bytes, must agree on message,
 * format and fallback. They differ in one respect: a file opened from bytes has no path. The last
 * test pins the text forms of the error type itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "common.hpp"

namespace {

using namespace arrayfile_test;
using arrayfile::File;
using varfile::NcFormat;

// Takes a view rather than a C string so that a NUL inside the text is kept when the caller gives
// the length.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

const std::vector<std::uint8_t> kHdf5Signature = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

TEST(ArrayFileOpen, BadHeadsFailAlikeByPathAndFromBytes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string text;  // empty: a header error of the reader, text not pinned here
  };
  // One byte short of the full signature, which must not pass for HDF5.
  std::vector<std::uint8_t> hdf5_7(kHdf5Signature.begin(), kHdf5Signature.end() - 1);
  // HDF5 allows its signature to follow a user block, for instance at byte 512. This input has one
  // there and is still refused, so only a signature at the very start counts.
  std::vector<std::uint8_t> user_block(512, 0);
  user_block.insert(user_block.end(), kHdf5Signature.begin(), kHdf5Signature.end());
  // The fourth byte is the version: 3 and 0 are refused by number, while 1 is accepted and fails
  // later for want of a header. With three bytes there is no version yet, so the magic itself is
  // refused. The version 0 row passes its length of 8 explicitly, because a view built from the
  // bare literal would stop at the NUL and repeat the three-byte case.
  const std::vector<Case> cases = {
      {"empty", {}, "NetCDF read error: invalid NetCDF magic bytes"},
      {"cdf3bytes", bytes_of("CDF"), "NetCDF read error: invalid NetCDF magic bytes"},
      {"cdfv3", bytes_of("CDF\x03"), "NetCDF read error: unsupported NetCDF format version 3"},
      {"cdfv0", bytes_of(std::string_view("CDF\0rest", 8)),
       "NetCDF read error: unsupported NetCDF format version 0"},
      {"hdf5_7", hdf5_7, "NetCDF read error: invalid NetCDF magic bytes"},
      {"userblock", user_block, "NetCDF read error: invalid NetCDF magic bytes"},
      {"text", bytes_of("hello world"), "NetCDF read error: invalid NetCDF magic bytes"},
      {"cdf1_bare", bytes_of("CDF\x01"), ""},
      {"hdf5_sig_only", kHdf5Signature, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = temp_file(c.name, c.bytes);
    auto by_path = File::open_with_options(path.string(), {});
    auto by_bytes = File::from_bytes_with_options(c.bytes, {});
    // Removed before the assertions, since a failing ASSERT leaves the test at once and would
    // leave the file behind.
    fs::remove(path);
    ASSERT_FALSE(by_path.has_value());
    ASSERT_FALSE(by_bytes.has_value());
    EXPECT_EQ(by_path.error().message(), by_bytes.error().message());
    EXPECT_TRUE(by_path.error().is<arrayfile::Error::Netcdf>());
    if (!c.text.empty()) {
      EXPECT_EQ(by_path.error().message(), c.text);
    } else {
      EXPECT_TRUE(by_path.error().message().starts_with("NetCDF read error: ")) << by_path.error().message();
    }
  }
}

TEST(ArrayFileOpen, HdfSignatureAloneIsAnHdf5ReaderError) {
  auto r = File::from_bytes_with_options(kHdf5Signature, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("NetCDF read error: HDF5 error: ")) << r.error().message();
}

TEST(ArrayFileOpen, PathErrors) {
  auto missing = File::open_with_options(data("arrayfile/no_such_file.nc").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "NetCDF read error: I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(missing.error().debug().starts_with("Netcdf(Io(")) << missing.error().debug();

  // A missing file and a directory keep the system's own text and number, 2 and 21, behind the
  // reader's prefix.
  auto dir = File::open_with_options(data("arrayfile").string(), {});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "NetCDF read error: I/O error: Is a directory (os error 21)");

  // The length of 6 keeps the NUL in the name. A C call would end the path there and look for "a",
  // so the name is refused with a message that carries no system error number.
  auto nul = File::open_with_options(std::string("a\0b.nc", 6), {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            "NetCDF read error: I/O error: file name contained an unexpected NUL byte");
}

TEST(ArrayFileOpen, FormatFallbackAndPathByKind) {
  struct Case {
    std::string file;
    NcFormat format;
    bool fallback;
  };
  // The three classic layouts need no HDF5 reader; the formats stored in HDF5 hold one. A plain
  // `.h5` file is reported as Nc4 as well.
  const std::vector<Case> cases = {
      {"varfile/real/ref_nctest_classic.nc", NcFormat::Classic, false},
      {"varfile/real/ref_nctest_64bit_offset.nc", NcFormat::Offset64, false},
      {"varfile/real/uv300.cdf5.nc", NcFormat::Cdf5, false},
      {"varfile/netcdf4/nctest_netcdf4_classic.nc", NcFormat::Nc4Classic, true},
      {"varfile/netcdf4/ref_tst_interops4.nc", NcFormat::Nc4, true},
      {"arrayfile/mixed4.nc", NcFormat::Nc4, true},
      {"hierkit/types_latest.h5", NcFormat::Nc4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = open(c.file);
    ASSERT_TRUE(p) << p.error().message();
    auto b = open_bytes(c.file);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(p->format(), c.format);
    EXPECT_EQ(b->format(), c.format);
    EXPECT_EQ(p->hdf5_fallback() != nullptr, c.fallback);
    EXPECT_EQ(b->hdf5_fallback() != nullptr, c.fallback);
    ASSERT_TRUE(p->path());
    EXPECT_EQ(*p->path(), data(c.file).string());
    EXPECT_FALSE(b->path());
  }
}

// The plain debug form stays on one line and escapes quotes inside strings. Passing true spreads
// it over lines, with four spaces of indent and a trailing comma. An error that wraps no other has
// a null source.
TEST(ArrayFileError, DebugForms) {
  using arrayfile::Error;
  EXPECT_EQ(Error(Error::Hdf5{"a\"b"}).debug(), "Hdf5(\"a\\\"b\")");
  EXPECT_EQ(Error(Error::VariableNotFound{"t"}).message(), "variable not found: t");
  EXPECT_EQ(Error(Error::VariableNotFound{"t"}).debug(true), "VariableNotFound(\n    \"t\",\n)");
  EXPECT_EQ(Error(Error::DimensionTooLarge{"x", 5}).message(), "dimension size for x exceeds usize: 5");
  EXPECT_EQ(Error(Error::DimensionTooLarge{"x", 5}).debug(), "DimensionTooLarge { name: \"x\", size: 5 }");
  EXPECT_EQ(Error::netcdf(varfile::error::Error(varfile::error::Error::InvalidMagic{})).debug(),
            "Netcdf(InvalidMagic)");
  EXPECT_EQ(Error(Error::Hdf5{"x"}).source(), nullptr);
}

}  // namespace
