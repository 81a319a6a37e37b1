#include "products/runtime/hash_ahead.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include <tbb/task_group.h>

#include "hierkit/mapped_guard.hpp"
#include "products/publication/sha256_lanes.hpp"

namespace corvane_products {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_bytes_hashed{0};

// The digests this process has computed ahead, by the state of the file they were computed from.
// A state recurs only while the file is untouched: a write, a truncation or a rename over the path
// gives the file a new change time (or makes the path another file), and a file settled when it was
// hashed shows every later change in its times. So a file hashed ahead in an earlier call and found
// in the same state is not read and hashed again: a windowed request over a day of cached hours
// repeated in one process would otherwise hash its two gigabytes anew on every call.
class DigestMemo {
 public:
  struct Key {
    corvane_io::cache::FileStamp stamp;
    HashExtent extent;
  };

  // Whether a state of the file is remembered at all (a file changed too recently to be hashed ahead
  // may still have been remembered by the writer that put it there).
  bool knows(const corvane_io::cache::FileStamp& stamp) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find({stamp.device, stamp.inode});
    return it != entries_.end() && it->second.key.stamp == stamp;
  }

  std::optional<std::string> find(const Key& key) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find({key.stamp.device, key.stamp.inode});
    if (it == entries_.end() || !(it->second.key.stamp == key.stamp) || it->second.key.extent != key.extent)
      return std::nullopt;
    return it->second.sha256;
  }

  void remember(const Key& key, const std::string& sha256) {
    const std::lock_guard lock(mutex_);
    const std::pair file{key.stamp.device, key.stamp.inode};
    auto [it, added] = entries_.insert_or_assign(file, Entry{key, sha256});
    if (!added) return;  // the file's newer state replaces its older one in place
    order_.push_back(file);
    // Bounded: the files least recently added go first.
    while (order_.size() > kEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kEntries = 2048;
  struct Entry {
    Key key;
    std::string sha256;
  };
  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> entries_;  // by device and inode
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;
};

DigestMemo& digest_memo() {
  static DigestMemo memo;
  return memo;
}

// How long a file must have been left before its digest is remembered past the call that computed
// it: a caller may hash fresher files ahead for its own loads (which check the stamp again at once),
// but a state remembered for later calls must be one that every later change shows in.
constexpr std::chrono::nanoseconds kRememberedSettled = std::chrono::seconds(2);

}  // namespace

void remember_written_digest(const struct stat& placed, HashExtent extent, std::string_view sha256) noexcept {
  // The last write's time and the rename's, as the file system kept them: the same tick leaves a write
  // made after the rename within that tick without a trace in the stamp.
  const bool later_tick =
      placed.st_mtim.tv_sec < placed.st_ctim.tv_sec ||
      (placed.st_mtim.tv_sec == placed.st_ctim.tv_sec && placed.st_mtim.tv_nsec < placed.st_ctim.tv_nsec);
  if (!later_tick || !S_ISREG(placed.st_mode)) return;
  try {
    digest_memo().remember({corvane_io::cache::file_stamp(placed), extent}, std::string(sha256));
  } catch (...) {
    // Nothing is lost but the shortcut: the file is hashed when it is loaded.
  }
}

std::uint64_t bytes_hashed_ahead() {
  return g_bytes_hashed.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds settle_time(const struct stat& st, std::chrono::nanoseconds settled) {
  constexpr std::chrono::nanoseconds kFineTimes = std::chrono::milliseconds(250);
  // The change time, which the file system alone sets (a modification time can be set to anything).
  if (st.st_ctim.tv_nsec == 0) return settled;
  return std::min(settled, kFineTimes);
}

void hash_files_ahead(std::span<const fs::path> paths, std::chrono::nanoseconds settled,
                      std::uint64_t size_limit, const HashAheadSelect& select,
                      const std::function<void(std::size_t index, std::string sha256)>& done) {
  struct Mapped {
    std::size_t index;
    std::size_t ticket;
    std::uint8_t* base;
    std::size_t size;
    std::uint64_t offset;      // of the bytes hashed
    std::size_t length;        // of the bytes hashed
    std::size_t released = 0;  // bytes from the start given back to the page cache
    std::optional<DigestMemo::Key> remember;  // set when the digest may serve later calls
  };
  std::vector<Mapped> mapped;
  const auto unmap_all = [&] {
    for (const Mapped& m : mapped) ::munmap(m.base, m.size);
  };
  try {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].empty()) continue;
      int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct Closer {
        int& fd;
        ~Closer() {
          if (fd >= 0) ::close(fd);
        }
      } closer{fd};
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
          static_cast<std::uint64_t>(st.st_size) > size_limit)
        continue;
      std::timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const auto ns = [](const std::timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
      };
      const auto age = ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim));
      const bool fresh = age < settle_time(st, settled);
      if (fresh && !digest_memo().knows(corvane_io::cache::file_stamp(st))) continue;
      const auto size = static_cast<std::size_t>(st.st_size);
      void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (base == MAP_FAILED) continue;
      auto* bytes = static_cast<std::uint8_t*>(base);
      // The file may be cut short under the map by another process at any time: a read of a page
      // past its new end faults, and the fault is caught (the file is then left to its load, which
      // judges what it finds). `select` reads only the header's pages and allocates nothing before
      // its last read of them, so leaving it by the fault's jump skips nothing that needs undoing.
      std::optional<HashExtent> extent;
      bool faulted = false;
      try {
        faulted = !hierkit::mapped::run_guarded([&] { extent = select(i, fd, st, {bytes, size}); });
      } catch (...) {
        ::munmap(base, size);
        throw;
      }
      if (faulted || !extent || extent->first > size || extent->second > size - extent->first) {
        ::munmap(base, size);
        continue;
      }
      const DigestMemo::Key key{corvane_io::cache::file_stamp(st), *extent};
      if (auto known = digest_memo().find(key)) {
        ::munmap(base, size);
        done(i, std::move(*known));
        continue;
      }
      if (fresh) {
        ::munmap(base, size);
        continue;
      }
      ::madvise(base, size, MADV_SEQUENTIAL);
      mapped.push_back({i, 0, bytes, size, extent->first, static_cast<std::size_t>(extent->second)});
      if (age >= settle_time(st, kRememberedSettled)) mapped.back().remember = key;
    }
    // Longest first: a lane that finishes takes the next message, so the short ones fill in around the
    // long ones and the lanes end close together (in path order, a long message started last would run
    // on alone while the other lanes idle).
    std::stable_sort(mapped.begin(), mapped.end(),
                     [](const Mapped& x, const Mapped& y) { return x.length > y.length; });
    Sha256Lanes lanes;
    for (Mapped& m : mapped)
      m.ticket = lanes.add({std::span<const std::uint8_t>(m.base + m.offset, m.length)});
    // A megabyte of each message per round; what the lanes have passed leaves the mapping, so the
    // files' pages do not all count as this process's memory at once.
    constexpr std::size_t kRoundBlocks = std::size_t{1} << 14;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // A file cut short while the lanes read it faults in the kernel or the carry's copy, where
    // nothing but bytes and numbers is live; the lanes are then abandoned whole and no digest is
    // given (every load hashes its file itself, and judges it as it finds it).
    for (;;) {
      // Work the caller no longer waits for (its task group cancelled) gives no digest.
      if (tbb::is_current_task_group_canceling()) {
        unmap_all();
        return;
      }
      bool more = false;
      if (!hierkit::mapped::run_guarded([&] { more = lanes.advance(kRoundBlocks); })) {
        unmap_all();
        return;
      }
      if (!more) break;
      for (Mapped& m : mapped) {
        const std::size_t passed =
            static_cast<std::size_t>(m.offset + lanes.progress(m.ticket)) / page * page;
        if (passed <= m.released) continue;
        ::madvise(m.base + m.released, passed - m.released, MADV_DONTNEED);
        m.released = passed;
      }
    }
    for (const Mapped& m : mapped) {
      g_bytes_hashed.fetch_add(m.length, std::memory_order_relaxed);
      std::string sha256 = lanes.hex(m.ticket);
      if (m.remember) digest_memo().remember(*m.remember, sha256);
      done(m.index, std::move(sha256));
    }
  } catch (...) {
    unmap_all();
    throw;
  }
  unmap_all();
}

std::vector<std::optional<corvane_io::cache::FetchDigestAhead>> prehash_fetch_images(
    std::span<const fs::path> paths, std::chrono::nanoseconds settled) {
  std::vector<std::optional<corvane_io::cache::FetchDigestAhead>> out(paths.size());
  // An image has its entry only once its digest is known: hashing abandoned part way gives none.
  std::vector<corvane_io::cache::FileStamp> stamps(paths.size());
  hash_files_ahead(
      paths, settled, corvane_io::cache::kMaxCacheFileBytes,
      [&](std::size_t index, int&, const struct stat& st, std::span<const std::uint8_t> bytes) {
        stamps[index] = corvane_io::cache::file_stamp(st);
        return HashExtent{0, bytes.size()};
      },
      [&](std::size_t index, std::string sha256) {
        out[index] = corvane_io::cache::FetchDigestAhead{paths[index], stamps[index], std::move(sha256)};
      });
  return out;
}

}  // namespace corvane_products
