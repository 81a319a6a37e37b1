// Opening archive files on both routes, HDF5 value reads as 64-bit floats, and the calling thread's
// cache of memory-mapped HDF5 handles (reuse, identity check, bound).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/files.hpp"
#include "io/earth2_files.hpp"
#include "test_earth2_support.hpp"
#include "varfile/classic/variable.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_test::TempDir;
using earth2_test::fixture;
namespace archive = corvane_io::earth2_archive;

// Loads a whole file as raw bytes, the form in which open_file takes an image. The cast from char
// to uint8_t works modulo 256, so bytes above 127 keep their bit pattern.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string text = corvane_test::read_file(path);
  return {text.begin(), text.end()};
}

// Covers how open_file chooses between its two arguments. The path does not exist in the first
// call, so the image is parsed and the opened file reports no path of its own.
TEST(Earth2Open, ArrayFileRouteUsesAnExistingPathElseTheImage) {
  REQUIRE_AIFS_FIXTURES();
  const auto image = bytes_of(fixture("plain.nc"));
  const auto from_image = archive::open_file(image, fixture("no-such-file.nc"));
  ASSERT_TRUE(from_image.has_value()) << from_image.error().message();
  EXPECT_FALSE(from_image->path().has_value());
  EXPECT_TRUE(from_image->variable("t2m").has_value());

  // The image is empty here, so a successful open can only have come from the path.
  const auto by_path = archive::open_file({}, fixture("ens3.nc"));
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  EXPECT_EQ(by_path->path(), fixture("ens3.nc").string());
  EXPECT_EQ(by_path->dimension("member")->size, 3u);

  // A directory is no file: the (empty) image is parsed and refused with the reader's text.
  const auto folder = archive::open_file({}, earth2_test::fixture_dir());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message().starts_with("earth2 archive error: ")) << folder.error().message();
}

// The mapped route fails in two stages with different texts: the file cannot be opened at all, or
// it opens but is not HDF5. full_cdf2.nc belongs to the second group, because this route has no
// fallback to the classic NetCDF format.
TEST(Earth2Open, MappedRouteErrors) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* file;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"missing.nc", "failed to open " + fixture("missing.nc").string() + " for HDF5 mmap: "},
      {"empty.nc", "failed to open Earth2 HDF5 path " + fixture("empty.nc").string() + ": "},
      {"garbage.nc", "failed to open Earth2 HDF5 path " + fixture("garbage.nc").string() + ": "},
      {"full_cdf2.nc", "failed to open Earth2 HDF5 path " + fixture("full_cdf2.nc").string() + ": "},
  };
  for (const auto& c : cases) {
    const auto opened = archive::open_hdf5_mmap(fixture(c.file));
    ASSERT_FALSE(opened.has_value()) << c.file;
    const std::string text = opened.error().message();
    EXPECT_TRUE(text.starts_with("earth2 archive error: " + c.prefix)) << text;
    // The leading "earth2 archive error: " is 22 characters long, so a strictly greater size means
    // at least one character of reason follows the prefix.
    EXPECT_GT(text.size(), c.prefix.size() + 22) << "the reason follows: " << text;
  }
  // A truncated file may open (its superblock is intact) but its data reads fail cleanly.
  if (const auto truncated = archive::open_hdf5_mmap(fixture("truncated.nc"))) {
    // Both the lookup and the read may fail here, and their results are dropped on purpose. What
    // counts is that the loop runs to its end without killing the process.
    for (const char* name : {"t2m", "z500", "t300", "tp", "lat"}) {
      if (const auto ds = truncated->dataset(name)) (void)archive::read_hdf5_values_f64(*ds);
    }
  }
}

// Values come back as doubles only from floating-point datasets. Integers are refused even where
// widening them would lose nothing.
TEST(Earth2Values, FloatsOnlyWidenedExactly) {
  REQUIRE_AIFS_FIXTURES();
  const auto file = archive::open_hdf5_mmap(fixture("values.h5"));
  ASSERT_TRUE(file.has_value()) << file.error().message();

  const auto f64 = archive::read_hdf5_named_values_f64(*file, "f64");
  ASSERT_TRUE(f64.has_value());
  // Bit patterns are compared because == on doubles treats -0.0 and 0.0 as equal and NaN as
  // unequal to itself.
  std::vector<std::uint64_t> bits;
  for (const double v : *f64) bits.push_back(std::bit_cast<std::uint64_t>(v));
  EXPECT_EQ(bits, earth2_test::expected()["values"]["f64_bits"].get<std::vector<std::uint64_t>>());

  const auto f32 = archive::read_hdf5_named_values_f64(*file, "f32nan");
  ASSERT_TRUE(f32.has_value());
  ASSERT_EQ(f32->size(), 3u);
  EXPECT_EQ((*f32)[0], 1.5);
  EXPECT_TRUE(std::isnan((*f32)[1]));
  EXPECT_EQ((*f32)[2], -2.0);

  const auto block = file->dataset("block");
  ASSERT_TRUE(block.has_value());
  // Index 2 fixes the first axis of the 5 x 3 x 4 block, and the two slices with an open end span
  // the other axes whole, so 3 x 4 = 12 values are expected.
  const hierkit::Selection second = {hierkit::sel::Index{2}, hierkit::sel::Slice{0, UINT64_MAX, 1},
                                     hierkit::sel::Slice{0, UINT64_MAX, 1}};
  const auto slice = archive::read_hdf5_values_f64_slice(*block, second);
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(*slice, earth2_test::values(earth2_test::expected()["values"]["block2"]));
  EXPECT_EQ(archive::hdf5_dataset_shape(*block), (std::vector<std::uint64_t>{5, 3, 4}));

  // A scalar dataset has no axes, so its shape is empty, yet it still reads as one value.
  const auto scalar = file->dataset("scalar");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(archive::hdf5_dataset_shape(*scalar).empty());
  EXPECT_EQ(*archive::read_hdf5_values_f64(*scalar), std::vector<double>{7.25});

  const auto packed = archive::read_hdf5_named_values_f64(*file, "i16");
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(
      packed.error().message(),
      "earth2 archive error: unsupported Earth2 HDF5 dtype for i16: FixedPoint { size: 2, signed: true, "
      "byte_order: LittleEndian }");

  const auto missing = archive::read_hdf5_named_values_f64(*file, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("earth2 archive error: failed to open nope: "))
      << missing.error().message();
}

TEST(Earth2PathCache, OneOpenPerPathAndThread) {
  REQUIRE_AIFS_FIXTURES();
  // Counters are compared as differences because earlier tests on this thread may have left
  // entries behind. The single expected open also requires that none of them left ens5.nc in this
  // thread's cache.
  const auto before = archive::hdf5_path_cache_stats();
  const auto first = archive::get_or_open_cached_hdf5(fixture("ens5.nc"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The same file under another spelling of its path.
  const fs::path respelled = earth2_test::fixture_dir().string() + "//./ens5.nc";
  const auto second = archive::get_or_open_cached_hdf5(respelled);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  const auto after = archive::hdf5_path_cache_stats();
  EXPECT_EQ(after.opens, before.opens + 1);

  // A new thread starts with an empty cache and its own counters: its first request opens the file
  // and its second reuses that handle, which makes one open. The join below orders this write
  // before the read.
  std::size_t other_opens = 0;
  std::thread([&] {
    const auto mine = archive::get_or_open_cached_hdf5(fixture("ens5.nc"));
    EXPECT_TRUE(mine.has_value());
    // The first handle is still held by the outer scope, so its address cannot have been reused
    // and a different pointer means a separate handle.
    EXPECT_NE(mine->get(), first->get());
    (void)archive::get_or_open_cached_hdf5(fixture("ens5.nc"));
    other_opens = archive::hdf5_path_cache_stats().opens;
  }).join();
  EXPECT_EQ(other_opens, 1u);
  EXPECT_EQ(archive::hdf5_path_cache_stats().opens, after.opens);

  // A classic file never enters the cache: each get-or-open tries again.
  for (int i = 0; i < 2; ++i) {
    const auto classic = archive::get_or_open_cached_hdf5(fixture("full_cdf1.nc"));
    ASSERT_FALSE(classic.has_value());
    EXPECT_TRUE(
        classic.error().message().starts_with("earth2 archive error: failed to open Earth2 HDF5 path "));
  }
  // Failed attempts count as opens but add no entry: two refusals raise opens by 2 and leave
  // entries as they were.
  EXPECT_EQ(archive::hdf5_path_cache_stats().opens, after.opens + 2);
  EXPECT_EQ(archive::hdf5_path_cache_stats().entries, after.entries);
}

TEST(Earth2PathCache, AReplacedThenTruncatedFileIsNeverReadThroughItsOldMap) {
  REQUIRE_AIFS_FIXTURES();
  TempDir dir;
  const fs::path path = dir / "lead012.nc";
  fs::copy_file(fixture("ens3.nc"), path);
  // Goes through the cache on each call and reads all the values, so the mapped pages are really
  // touched and not just the metadata. A failure to open, to find t2m or to read it gives nullopt.
  const auto t2m_shape = [&]() -> std::optional<std::vector<std::uint64_t>> {
    const auto handle = archive::get_or_open_cached_hdf5(path);
    if (!handle) return std::nullopt;
    const auto ds = (*handle)->dataset("t2m");
    if (!ds) return std::nullopt;
    if (!archive::read_hdf5_values_f64(*ds)) return std::nullopt;
    return archive::hdf5_dataset_shape(*ds);
  };
  EXPECT_EQ(t2m_shape(), (std::vector<std::uint64_t>{3, 19, 36}));

  // Replaced by a rename: the new file is read.
  fs::copy_file(fixture("plain.nc"), dir / "next.nc");
  // The rename puts a different file behind an unchanged path, so a cache that compared paths
  // alone would still return the old three-member data.
  fs::rename(dir / "next.nc", path);
  EXPECT_EQ(t2m_shape(), (std::vector<std::uint64_t>{19, 36}));

  // Truncated in place: reading through the old, longer map would kill the process (SIGBUS).
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 3)), 0);
  // Truncating in place keeps the same inode, so the changed size or time has to give the stale
  // handle away.
  EXPECT_EQ(t2m_shape(), std::nullopt);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_EQ(t2m_shape(), std::nullopt);
}

// A reader in a child process opens and reads a file over and over while this process cuts it short
// and restores it in place: every read ends with values or an error, the reader never by a signal
// (a mapped page past the new end of the file raises SIGBUS when it is touched).
TEST(Earth2Open, FilesCutShortUnderAReaderNeverKillIt) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* fixture;
    std::function<void(const fs::path&)> read;
  };
  // The HDF5 and the classic reader each map files in their own way, so each gets a case. The read
  // functions return quietly on an error, since a failed open or read is an accepted outcome.
  const std::vector<Case> cases = {
      {"plain.nc",
       [](const fs::path& p) {
         auto file = archive::open_hdf5_mmap(p);
         if (!file) return;
         for (const char* name : {"lat", "lon", "t2m"}) {
           if (auto d = file->dataset(name)) (void)archive::read_hdf5_values_f64(*d);
         }
       }},
      {"full_cdf2.nc",
       [](const fs::path& p) {
         auto map = varfile::classic::MemoryMap::map_file(p);
         if (!map) return;
         auto file = varfile::classic::ClassicFile::from_mmap(std::move(*map), varfile::NcFormat::Offset64);
         if (!file) return;
         for (const auto& v : file->root().variables) (void)file->read_variable_as_f64(v.name);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    const fs::path path = dir / c.fixture;
    fs::copy_file(fixture(c.fixture), path);
    const std::string image = corvane_test::read_file(path);
    // The reader needs its own process because SIGBUS ends the whole process, which would take the
    // test runner with it. The parent can then learn from the exit status how the child ended.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      // The child stops by itself after 1.2 seconds, which also ends the parent's loop. It leaves
      // through _exit so that exit handlers and buffered output inherited from the test runner do
      // not run twice.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
      while (std::chrono::steady_clock::now() < until) c.read(path);
      ::_exit(0);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, with
    // status filled in. The counter k walks through the cuts in turn: k = 4 gives 4 % 3 = 1, the
    // cut to a third.
    for (std::size_t k = 0; ::waitpid(reader, &status, WNOHANG) == 0; ++k) {
      // Cut to nothing, to a third and to the last byte but one, and back to the whole image.
      const std::size_t cuts[] = {0, image.size() / 3, image.size() - 1};
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cuts[k % 3])), 0);
      // One write at offset 0 restores both content and length. Between the two calls the file is
      // shorter than a map the reader may have just made, which is the moment under test.
      ASSERT_EQ(::pwrite(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
    }
    ::close(fd);
    // WTERMSIG means something only for a process ended by a signal, and WEXITSTATUS only for one
    // that exited, so each is guarded by its own check.
    EXPECT_TRUE(WIFEXITED(status)) << "the reader died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

TEST(Earth2PathCache, HoldsABoundedNumberOfHandles) {
  REQUIRE_AIFS_FIXTURES();
  TempDir dir;
  std::vector<fs::path> paths;
  // Makes three files more than the cache may hold, so the first three have to make room for the
  // last.
  for (std::size_t i = 0; i < archive::kHdf5PathCacheEntries + 3; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".nc"));
    fs::copy_file(fixture("plain.nc"), paths.back());
  }
  // Runs on a new thread so that the cache starts empty and the entry count depends on these files
  // alone.
  std::thread([&] {
    for (const auto& p : paths) ASSERT_TRUE(archive::get_or_open_cached_hdf5(p).has_value());
    EXPECT_EQ(archive::hdf5_path_cache_stats().entries, archive::kHdf5PathCacheEntries);
    const auto opens = archive::hdf5_path_cache_stats().opens;
    (void)archive::get_or_open_cached_hdf5(paths.back());  // most recent: kept
    EXPECT_EQ(archive::hdf5_path_cache_stats().opens, opens);
    (void)archive::get_or_open_cached_hdf5(paths.front());  // least recent: dropped long ago
    EXPECT_EQ(archive::hdf5_path_cache_stats().opens, opens + 1);
  }).join();
}

}  // namespace
