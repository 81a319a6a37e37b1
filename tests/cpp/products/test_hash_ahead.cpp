// Fetch cache images hashed ahead of their loads: the load takes the digest computed ahead only for
// the very file that was hashed, unchanged since; anything else is hashed as it is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/files.hpp"
#include "io/cached_fetch.hpp"
#include "io/fetch_cache.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/hash_ahead.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = corvane_io::cache;
using corvane_io::FetchRequest;
using corvane_io::FetchResult;
using corvane_products::HashExtent;
using corvane_products::prehash_fetch_images;
using corvane_test::TempDir;

FetchRequest request_for_hour(unsigned hour) {
  return FetchRequest{
      corvane_core::ModelRunRequest{corvane_core::ModelId::Hrrr, corvane_core::CycleSpec{"20240501", 6},
                                    static_cast<std::uint16_t>(hour), "sfc"},
      std::nullopt,
      {},
      std::nullopt};
}

std::vector<std::uint8_t> image_of(unsigned hour, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>((k * 131 + hour * 7) >> 3);
  return bytes;
}

// Flips a byte of the file in place and moves its modification time a second back, as a change made
// after the hashing would show.
void change_in_place(const fs::path& path) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekg(5);
    const int byte = out.get();
    out.seekp(5);
    out.put(static_cast<char>(byte ^ 0x20));
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_sec -= 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FetchImagesHashedAhead, DigestsAreTheImagesOwnAndOnlyTheFileHashedTakesThem) {
  TempDir root;
  // Images of several sizes around the lanes' block, more of them than a register has lanes.
  const std::vector<std::size_t> sizes{0,      1,  63,      64, 65,    4096, 100000, 5,
                                       300001, 77, 1 << 20, 9,  12345, 640,  3,      2};
  std::vector<fs::path> paths;
  for (unsigned h = 0; h < sizes.size(); ++h) {
    const FetchResult result{"u", image_of(h, sizes[h]), corvane_core::SourceId::Nomads};
    ASSERT_TRUE(cache::store_cached_fetch(root.path(), request_for_hour(h), result));
    paths.push_back(cache::fetch_cache_paths(root.path(), request_for_hour(h)).first);
  }
  paths.push_back(root.path() / "missing" / "fetch.grib2");
  paths.emplace_back();

  {
    // Changed within its settle time (here: a modification time an hour ahead): left to the load.
    struct stat st {};
    ASSERT_EQ(::stat(paths[1].c_str(), &st), 0);
    struct timespec ahead[2] = {st.st_atim, st.st_mtim};
    ahead[1].tv_sec += 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, paths[1].c_str(), ahead, 0), 0);
    EXPECT_FALSE(prehash_fetch_images(paths)[1]);
    struct timespec back[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, paths[1].c_str(), back, 0), 0);
  }
  const auto ahead = prehash_fetch_images(paths, std::chrono::nanoseconds(0));
  ASSERT_EQ(ahead.size(), paths.size());
  EXPECT_FALSE(ahead[0]);  // an empty image is left to the load
  EXPECT_FALSE(ahead[sizes.size()]);
  EXPECT_FALSE(ahead[sizes.size() + 1]);
  for (unsigned h = 1; h < sizes.size(); ++h) {
    ASSERT_TRUE(ahead[h]) << h;
    EXPECT_EQ(ahead[h]->sha256, cache::sha256_hex(image_of(h, sizes[h]))) << h;
    EXPECT_EQ(ahead[h]->bytes_path, paths[h]);
  }

  // The load of hour 5 (4096 bytes) under each digest ahead: whether it is a hit tells whether the digest
  // given was taken (a wrong one, taken, fails the entry) or the image hashed as read.
  struct Case {
    const char* what;
    std::function<cache::FetchDigestAhead(cache::FetchDigestAhead)> ahead;
    std::function<void(const fs::path&)> before_load;
    bool hit;
  };
  const auto wrong = [](cache::FetchDigestAhead a) {
    a.sha256 = cache::sha256_hex(std::vector<std::uint8_t>{1, 2, 3});
    return a;
  };
  const std::vector<Case> cases{
      {"the digest of the file hashed, unchanged", [](auto a) { return a; }, nullptr, true},
      {"a wrong digest for the unchanged file is taken", wrong, nullptr, false},
      {"a wrong digest for another file is not taken",
       [&](auto a) {
         a = wrong(a);
         a.bytes_path = paths[6];
         return a;
       },
       nullptr, true},
      {"a wrong digest for a file since replaced is not taken", wrong,
       [&](const fs::path&) {
         const FetchResult same{"u", image_of(5, sizes[5]), corvane_core::SourceId::Nomads};
         ASSERT_TRUE(cache::store_cached_fetch(root.path(), request_for_hour(5), same));
       },
       true},
      {"a file changed in place after its hashing is judged afresh", [](auto a) { return a; },
       change_in_place, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FetchResult original{"u", image_of(5, sizes[5]), corvane_core::SourceId::Nomads};
    ASSERT_TRUE(cache::store_cached_fetch(root.path(), request_for_hour(5), original));
    auto hashed = prehash_fetch_images(std::span(paths).subspan(5, 1), std::chrono::nanoseconds(0))[0];
    ASSERT_TRUE(hashed);
    const cache::FetchDigestAhead given = c.ahead(*hashed);
    if (c.before_load) c.before_load(paths[5]);
    const cache::ScopedFetchDigestAhead scope(&given);
    const auto loaded = cache::load_cached_fetch(root.path(), request_for_hour(5));
    EXPECT_EQ(loaded.has_value(), c.hit);
    if (loaded) {
      EXPECT_EQ(loaded->result.bytes, original.bytes);
    }
  }
  // Without a scope the loads hash as they read.
  EXPECT_TRUE(cache::load_cached_fetch(root.path(), request_for_hour(2)));
}

// Another process may cut a file short while it is mapped for hashing: the reads past its new end
// fault, and that must cost only the digests (each load then hashes and judges its own file), never
// the process.
TEST(FilesHashedAhead, AFileCutShortUnderTheMapCostsOnlyDigests) {
  TempDir root;
  constexpr std::size_t kSize = 1 << 20;
  std::vector<fs::path> paths;
  for (unsigned k = 0; k < 5; ++k) {
    paths.push_back(root.path() / ("f" + std::to_string(k)));
    const auto bytes = image_of(k, kSize);
    std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kSize);
  }
  const auto cut = [](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 10), 0);
    ::close(fd);
  };
  struct Case {
    const char* what;
    bool read_past_end;  // the selection itself reads the cut file's last page
    std::vector<bool> hashed;
  };
  const std::vector<Case> cases{
      {"cut while its header is read: that file alone is left out", true, {true, true, false, true, true}},
      {"cut before the lanes reach its end: no digest at all", false, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned k = 0; k < paths.size(); ++k) {
      const auto bytes = image_of(k, kSize);
      std::ofstream(paths[k], std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), kSize);
    }
    std::vector<bool> hashed(paths.size(), false);
    corvane_products::hash_files_ahead(
        paths, std::chrono::nanoseconds(0), kSize,
        [&](std::size_t index, int&, const struct stat&,
            std::span<const std::uint8_t> bytes) -> std::optional<HashExtent> {
          if (index == 2) {
            cut(paths[index]);
            if (c.read_past_end && bytes.back() == 0xFF) return std::nullopt;
          }
          return HashExtent{0, bytes.size()};
        },
        [&](std::size_t index, std::string sha256) {
          hashed[index] = true;
          EXPECT_EQ(sha256, corvane_products::sha256_hex(image_of(unsigned(index), kSize)));
        });
    EXPECT_EQ(hashed, c.hashed);
  }
}

TEST(FilesHashedAhead, SettleTimeFollowsTheFineness) {
  struct Case {
    long change_ns;  // sub-second part of the change time
    std::chrono::nanoseconds settled, expected;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::vector<Case> cases{
      {0, seconds(2), seconds(2)},         // whole seconds: the file system's tick may be that long
      {1, seconds(2), milliseconds(250)},  // sub-second times: a clock tick, with margin
      {999999999, seconds(2), milliseconds(250)},
      {500000000, milliseconds(100), milliseconds(100)},  // never more than asked
      {0, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_ctim.tv_sec = 1700000000;
    st.st_ctim.tv_nsec = c.change_ns;
    st.st_mtim.tv_nsec = 123;  // a modification time can be set to anything: it does not count
    EXPECT_EQ(corvane_products::settle_time(st, c.settled), c.expected) << c.change_ns;
  }
}

// A digest computed ahead serves later calls for as long as its file stays in the state it was
// computed from, and for no other state: a change in place, a file renamed over the path, another
// extent, or a file too fresh to show its later changes in its times is hashed afresh.
TEST(FilesHashedAhead, ADigestServesLaterCallsOnlyForTheFileStateItWasComputedFrom) {
  TempDir root;
  constexpr std::size_t kSize = 300001;
  const fs::path path = root.path() / "record";
  const auto write = [&](const fs::path& to, unsigned seed) {
    const auto bytes = image_of(seed, kSize);
    std::ofstream(to, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), kSize);
  };
  // Whether the file has been left long enough for its digest to be remembered.
  const auto settled_now = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    return std::chrono::system_clock::now() - changed >
           corvane_products::settle_time(st, std::chrono::seconds(2)) + std::chrono::milliseconds(20);
  };
  const auto settle = [&] {
    for (int k = 0; k < 100 && !settled_now(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(settled_now());
  };
  // One call: the digest given (if any) and the bytes read to compute it.
  struct Hashed {
    std::optional<std::string> sha256;
    std::uint64_t bytes = 0;
  };
  const auto hash = [&](std::chrono::nanoseconds settled, std::uint64_t offset = 0) {
    Hashed out;
    const std::uint64_t before = corvane_products::bytes_hashed_ahead();
    corvane_products::hash_files_ahead(
        std::span(&path, 1), settled, kSize,
        [&](std::size_t, int&, const struct stat&, std::span<const std::uint8_t> bytes) {
          return std::optional(HashExtent{offset, bytes.size() - offset});
        },
        [&](std::size_t, std::string sha256) { out.sha256 = std::move(sha256); });
    out.bytes = corvane_products::bytes_hashed_ahead() - before;
    return out;
  };
  const auto digest_of = [](unsigned seed, std::size_t from = 0) {
    const auto bytes = image_of(seed, kSize);
    return corvane_products::sha256_hex(std::span(bytes).subspan(from));
  };
  using std::chrono::seconds;
  constexpr std::chrono::nanoseconds kNow{0};

  write(path, 1);
  Hashed h = hash(kNow);
  EXPECT_EQ(h.sha256, digest_of(1));
  EXPECT_EQ(h.bytes, kSize);
  h = hash(kNow);
  // Only meaningful while the file is still fresh, which a machine stalled since the write may have
  // let pass.
  if (!settled_now()) {
    EXPECT_EQ(h.bytes, kSize) << "a file too fresh to show its later changes is not remembered";
  }

  settle();
  EXPECT_EQ(hash(seconds(2)).bytes, kSize);
  h = hash(seconds(2), 7);
  EXPECT_EQ(h.sha256, digest_of(1, 7));
  EXPECT_EQ(h.bytes, kSize - 7) << "another extent of the same state";
  EXPECT_EQ(hash(seconds(2)).bytes, kSize);
  h = hash(seconds(2));
  EXPECT_EQ(h.sha256, digest_of(1));
  EXPECT_EQ(h.bytes, 0u) << "the same state: the digest remembered";

  {
    SCOPED_TRACE("changed in place, its modification time put back");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write(path, 2);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    settle();
    h = hash(seconds(2));
    EXPECT_EQ(h.sha256, digest_of(2));
    EXPECT_EQ(h.bytes, kSize);
  }
  {
    SCOPED_TRACE("another file renamed over the path, the same bytes");
    const fs::path fresh = root.path() / "fresh";
    write(fresh, 2);
    fs::rename(fresh, path);
    settle();
    h = hash(seconds(2));
    EXPECT_EQ(h.sha256, digest_of(2));
    EXPECT_EQ(h.bytes, kSize);
    EXPECT_EQ(hash(seconds(2)).bytes, 0u);
  }
}

}  // namespace

// The digest a writer knows of the file it has just put in place serves a load right after it, fresh
// as the file is, while the file stays as written; a file whose last write and rename share a clock
// tick, or any other state of it, is hashed.
TEST(FilesHashedAhead, AWrittenFilesDigestServesItsLoadsWhileItStaysAsWritten) {
  TempDir root;
  constexpr std::size_t kSize = 200003;
  using std::chrono::seconds;
  struct Hashed {
    std::optional<std::string> sha256;
    std::uint64_t bytes = 0;
  };
  const auto hash = [&](const fs::path& path, std::chrono::nanoseconds settled, HashExtent extent) {
    Hashed out;
    const std::uint64_t before = corvane_products::bytes_hashed_ahead();
    corvane_products::hash_files_ahead(
        std::span(&path, 1), settled, std::uint64_t{1} << 26,
        [&](std::size_t, int&, const struct stat&, std::span<const std::uint8_t>) {
          return std::optional(extent);
        },
        [&](std::size_t, std::string sha256) { out.sha256 = std::move(sha256); });
    out.bytes = corvane_products::bytes_hashed_ahead() - before;
    return out;
  };
  const auto write = [&](const fs::path& to, unsigned seed) {
    const auto bytes = image_of(seed, kSize);
    std::ofstream(to, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), kSize);
  };
  const auto digest_of = [](unsigned seed, std::size_t from = 0) {
    const auto bytes = image_of(seed, kSize);
    return corvane_products::sha256_hex(std::span(bytes).subspan(from));
  };
  const HashExtent whole{0, kSize};

  struct Case {
    const char* name;
    long modified_from_now;  // seconds: the file's last write against the rename that placed it
    bool remembered;
  };
  const Case cases[] = {
      {"written a tick before it was placed", -5, true},
      {"a modification time after the placing", 3600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root.path() / c.name;
    write(path, 1);
    // Setting the modification time makes the change time now, as a rename would.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[1].tv_sec += c.modified_from_now;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat placed {};
    ASSERT_EQ(::stat(path.c_str(), &placed), 0);
    corvane_products::remember_written_digest(placed, whole, digest_of(1));

    Hashed h = hash(path, seconds(2), whole);  // fresh: only a remembered digest is given
    if (!c.remembered) {
      EXPECT_FALSE(h.sha256);
      continue;
    }
    EXPECT_EQ(h.sha256, digest_of(1));
    EXPECT_EQ(h.bytes, 0u);
    h = hash(path, std::chrono::nanoseconds(0), {7, kSize - 7});
    EXPECT_EQ(h.sha256, digest_of(1, 7)) << "another extent";
    EXPECT_EQ(h.bytes, kSize - 7);
    write(path, 2);  // changed in place after the placing
    h = hash(path, std::chrono::nanoseconds(0), whole);
    EXPECT_EQ(h.sha256, digest_of(2));
    EXPECT_EQ(h.bytes, kSize);
  }

  {
    SCOPED_TRACE("a cache file stored with its digest");
    // Large enough that its flush usually takes more than a tick.
    const auto payload = image_of(3, std::size_t{8} << 20);
    const std::span<const std::uint8_t> pieces[] = {payload};
    const fs::path path = root.path() / "record.bin";
    ASSERT_TRUE(corvane_products::store_cache_pieces(path, pieces));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The rename usually comes a tick after the flushed write; where it does not, nothing is given.
    const bool later_tick =
        st.st_mtim.tv_sec < st.st_ctim.tv_sec ||
        (st.st_mtim.tv_sec == st.st_ctim.tv_sec && st.st_mtim.tv_nsec < st.st_ctim.tv_nsec);
    const Hashed h = hash(path, seconds(2), {92, payload.size()});
    if (later_tick) {
      EXPECT_EQ(h.sha256, corvane_products::sha256_hex(std::span<const std::uint8_t>(payload)));
      EXPECT_EQ(h.bytes, 0u);
    } else if (h.sha256) {
      EXPECT_EQ(h.bytes, payload.size()) << "hashed once settled, never given from memory";
    }
  }
}
