/*
 * Exercises the disk cache: how a key becomes a path, what a get returns after a put, and how
 * trouble at an entry shows up. The key string is hashed, and the hash gives both the shard folder
 * and the file name, so tests locate an entry's file through cache_path and then tamper with it.
 * Failures are observed only as an empty get or as text in the captured notices.
 */
#include "fetch/disk_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "fetch_helpers.hpp"

namespace fetchcore {
namespace {

using corvane_test::TempDir;
using corvane_test::write_file;

TEST(FetchDiskCache, PathsAndKeys) {
  const DiskCache cache("/c");
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(cache.cache_path(""), "/c/cb/cbf29ce484222325.grib2");
  // The first two hex digits of the 16-digit hash name the shard folder: af63dc4c8601ec8c lands in
  // af/.
  EXPECT_EQ(cache.cache_path("a"), "/c/af/af63dc4c8601ec8c.grib2");

  const std::vector<ByteRange> one = {{0, 99}};
  EXPECT_EQ(DiskCache::cache_key_range("U", 0, 99), "U|0-99");
  EXPECT_EQ(DiskCache::cache_key_ranges("U", one), "U|ranges:0-99");
  // The same bytes asked for as a single range and as a one-element list are separate entries.
  EXPECT_NE(cache.cache_path("U|0-99"), cache.cache_path("U|ranges:0-99"));
  const std::vector<ByteRange> two = {{0, 99}, {200, kOpenEnd}};
  // An open end is not special in a key: kOpenEnd is printed as its decimal value, 2^64 - 1.
  EXPECT_EQ(DiskCache::cache_key_ranges("U", two), "U|ranges:0-99,200-18446744073709551615");
  EXPECT_EQ(DiskCache::cache_key_range("U", 5, kOpenEnd), "U|5-18446744073709551615");
}

TEST(FetchDiskCache, RoundTripAndMisses) {
  TempDir dir;
  const DiskCache cache(dir.path() / "cache");
  EXPECT_FALSE(cache.get("k"));
  const Bytes body = {0, 1, 2, 255};
  cache.put("k", body);
  EXPECT_EQ(cache.get("k"), body);
  cache.put("k", Bytes{9});
  EXPECT_EQ(cache.get("k"), Bytes{9});
  cache.put("empty", Bytes{});
  // A stored empty body is a hit holding no bytes, distinct from a miss.
  EXPECT_EQ(cache.get("empty"), Bytes{});
  // Only the body file is left behind: no temporary files.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    files += e.is_regular_file();
  // "k" was put twice but counts once, since the second put replaced the first; "empty" is the
  // other file.
  EXPECT_EQ(files, 2u);
}

TEST(FetchDiskCache, WriteFailuresAreOnlyNotices) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the cache folder should be");
  corvane_test::NoticeLog notices;
  const DiskCache cache(dir / "blocker", notices.sink());
  const std::string shard = (dir / "blocker" / "cb").string();
  // Drops anything logged so far, so the next take holds only what put reports.
  notices.take();
  cache.put("", Bytes{1});
  const std::string err = notices.take();
  EXPECT_EQ(err,
            "atmocalc cache: cannot create cache folder \"" + shard + "\": Not a directory (os error 20)\n");
  EXPECT_FALSE(cache.get(""));

  // A cache folder whose name holds a control byte and broken UTF-8 is shown escaped.
  write_file(dir / "b\tx\xff", "again a file");
  const DiskCache odd(dir / "b\tx\xff", notices.sink());
  notices.take();
  odd.put("", Bytes{1});
  EXPECT_EQ(notices.take(), "atmocalc cache: cannot create cache folder \"" + dir.path().string() +
                                "/b\\tx\\xff/cb\": Not a directory (os error 20)\n");
}

TEST(FetchDiskCache, SpecialFilesAndLinksAtAnEntryAreMisses) {
  TempDir dir;
  const DiskCache cache(dir.path() / "cache");
  cache.put("fifo", Bytes{1});
  const auto fifo_path = cache.cache_path("fifo");
  // The earlier put made the shard folder, which mkfifo needs as an existing parent.
  std::filesystem::remove(fifo_path);
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  EXPECT_FALSE(cache.get("fifo"));  // no writer ever comes: a miss at once, not a hang

  write_file(dir / "elsewhere", "not a cache entry");
  cache.put("link", Bytes{2});
  const auto link_path = cache.cache_path("link");
  std::filesystem::remove(link_path);
  std::filesystem::create_symlink(dir / "elsewhere", link_path);
  // The target is a readable regular file, so following the link would have returned its text.
  EXPECT_FALSE(cache.get("link"));
  // A put replaces the link itself and leaves its target alone.
  cache.put("link", Bytes{3});
  EXPECT_EQ(cache.get("link"), Bytes{3});
  EXPECT_EQ(corvane_test::read_file(dir / "elsewhere"), "not a cache entry");
}

}  // namespace
}  // namespace fetchcore
