// Download speed over loopback against curl and aria2c, in one run, under three network
// conditions of the test server: plain, a per-connection rate cap, and a latency before every
// answer. Two jobs: the whole file, and 15 byte ranges of it (an .idx subset of 15 messages).
// The file is generated at run time in a temporary folder and removed afterwards. Every round runs
// each tool once, in an order that rotates from round to round, so that a change in the machine's
// load (it is shared) falls on every tool alike; the table gives the median of the rounds and their
// spread (fastest-slowest), and the machine's load average is printed with each condition.
//
//   fetch_bench [size_mib=64] [rounds=5] [cap_mib_per_s=16] [latency_ms=50] [conditions=plain,capped,latency]
//
// Our client: get_bytes_parallel_whole and get_ranges (connections from CORVANE_FETCH_CONNECTIONS
// or the default), and its single-stream get_bytes; all three deliver the bytes in the process's
// memory (the whole file: 64 MiB made resident, as a tmpfs file is). get_bytes_parallel_whole
// remembers the size of a host's last file: with latency, from the second round on it asks the
// ranges with its first request; the row "first file of its host" forgets that before each call. Its single stream also with
// every byte dropped as it arrives, the same destination as curl's /dev/null. curl: one stream for
// the whole file, to /dev/null (no memory touched: a lower bound) and to a tmpfs file (delivered);
// the 15 ranges one after another on one connection (--next), and all at once (-Z). aria2c -x16:
// the whole file into a tmpfs folder; it has no byte-range requests, so its subset column is the
// whole file it would have to fetch. The conditions run can be chosen (comma-separated names).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "corvane_test/loopback_server.hpp"
#include "fetch/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fetchcore::ByteRange;

// One timed job of a condition: a download by one tool, and the check of what it delivered.
struct Job {
  std::size_t row;
  bool whole;
  std::function<bool()> run;
  std::function<bool()> check;
};

// Runs every job once per round, the order rotating from round to round, and records the seconds
// of each in its row; a job that fails (or delivers wrong bytes) leaves its column empty.
struct Row;
void time_rounds(int rounds, const std::vector<Job>& jobs, std::vector<Row>& rows);

bool run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_tool(const char* name) {
  return run_tool({"sh", "-c", std::string("command -v ") + name + " >/dev/null 2>&1"});
}

std::string range_arg(const ByteRange& r) {
  return std::to_string(r.start) + "-" + std::to_string(r.end);
}

bool curl_ranges(const std::string& url, const std::vector<ByteRange>& ranges, bool parallel) {
  std::vector<std::string> args = {"curl"};
  if (parallel) args.insert(args.end(), {"-Z", "--parallel-max", "16"});
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) args.push_back("--next");
    args.insert(args.end(), {"-sSf", "--noproxy", "*", "-r", range_arg(ranges[i]), "-o", "/dev/null", url});
  }
  return run_tool(args);
}

// Counts a body's bytes and keeps none of them.
class DropSink final : public fetchcore::BodySink {
 public:
  std::optional<std::string> on_head(const fetchcore::HttpResponse&) override {
    bytes = 0;
    return std::nullopt;
  }
  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return std::nullopt;
  }
  std::optional<std::string> on_end() override { return std::nullopt; }
  std::uint64_t bytes = 0;
};

struct Row {
  std::string name;
  std::vector<double> whole;
  std::vector<double> subset;
  bool whole_failed = false, subset_failed = false;
};

void time_rounds(int rounds, const std::vector<Job>& jobs, std::vector<Row>& rows) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const Job& job = jobs[(k + static_cast<std::size_t>(round)) % jobs.size()];
      Row& row = rows[job.row];
      bool& failed = job.whole ? row.whole_failed : row.subset_failed;
      if (failed) continue;
      // The server (and the machine) settle after the previous tool: its connections close, its
      // files are removed. Whoever runs next does not pay for that.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto t0 = Clock::now();
      const bool ok = job.run();
      const auto t1 = Clock::now();
      if (!ok || (job.check && !job.check())) {
        failed = true;
        continue;
      }
      (job.whole ? row.whole : row.subset).push_back(std::chrono::duration<double>(t1 - t0).count());
    }
  }
  for (Row& r : rows) {
    if (r.whole_failed) r.whole.clear();
    if (r.subset_failed) r.subset.clear();
    std::sort(r.whole.begin(), r.whole.end());
    std::sort(r.subset.begin(), r.subset.end());
  }
}

double median(const std::vector<double>& s) {
  return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
}

std::string cell(const std::vector<double>& s) {
  if (s.empty()) return "                    n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.3f (%6.3f-%6.3f)", median(s), s.front(), s.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const double cap_mib = argc > 3 ? std::atof(argv[3]) : 16;
  const double latency_ms = argc > 4 ? std::atof(argv[4]) : 50;
  const std::string only = argc > 5 ? argv[5] : "plain,capped,latency";
  const std::uint64_t size = size_mib * 1024 * 1024;

  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::unsetenv("CORVANE_URL_REWRITE");
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvane-fetch-bench-" + std::to_string(::getpid()));
  const std::filesystem::path shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : dir.string();
  const auto aria_dir = shm / ("corvane-fetch-bench-aria-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(aria_dir);
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& w : block) w = rng();
      const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  // 15 messages spread over the file, 200 KiB to 1.6 MiB each, as an inventory selection gives.
  std::vector<ByteRange> subset;
  std::uint64_t subset_bytes = 0;
  for (std::uint64_t i = 0; i < 15; ++i) {
    const std::uint64_t start = i * (size / 15) + (i * 7919 % 4096) * 16;
    const std::uint64_t length =
        std::min<std::uint64_t>(200 * 1024 + (i * 104729 % 1400) * 1024, size - start);
    subset.push_back({start, start + length - 1});
    subset_bytes += length;
  }

  int rc = 0;
  {
    corvane_test::LoopbackServer server(dir, 3600);
    const std::string url = server.url("/big.bin");
    using namespace std::chrono_literals;
    fetchcore::DownloadConfig config = fetchcore::DownloadConfig::default_config();
    const fetchcore::DownloadClient client(config, fetchcore::build_agent(300s), std::nullopt,
                                           [](std::string_view) {});
    const auto reference = client.get_bytes(url);
    if (!reference || reference->size() != size) {
      std::fprintf(stderr, "warm-up download failed\n");
      return 1;
    }
    fetchcore::Bytes expected_subset;
    for (const ByteRange& r : subset) {
      expected_subset.insert(expected_subset.end(), reference->begin() + static_cast<std::ptrdiff_t>(r.start),
                             reference->begin() + static_cast<std::ptrdiff_t>(r.end + 1));
    }
    const bool have_curl = have_tool("curl");
    const bool have_aria = have_tool("aria2c");
    std::printf(
        "file: %llu MiB over loopback; subset: 15 ranges, %llu bytes; median of %d rounds, tools alternated; "
        "%u threads; ratio = their median / ours\n",
        static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(subset_bytes), rounds,
        std::thread::hardware_concurrency());

    struct Condition {
      const char* name;
      double latency_s;
      std::uint64_t cap;
    };
    const Condition conditions[] = {
        {"plain", 0, 0},
        {"capped", 0, static_cast<std::uint64_t>(cap_mib * 1024 * 1024)},
        {"latency", latency_ms / 1000.0, 0},
    };
    for (const Condition& c : conditions) {
      if (("," + only + ",").find(std::string(",") + c.name + ",") == std::string::npos) continue;
      const std::string body =
          "{\"latency\": " + std::to_string(c.latency_s) + ", \"rate_cap\": " + std::to_string(c.cap) + "}";
      corvane_test::control_request(server.url("/__config"), &body);
      std::vector<Row> rows;
      std::vector<Job> jobs;
      std::expected<fetchcore::Bytes, fetchcore::QuorlinError> last = fetchcore::Bytes{};
      const auto delivered = [&](const fetchcore::Bytes& expected) {
        return [&last, &expected] {
          const bool same = last && *last == expected;
          last = fetchcore::Bytes{};
          return same;
        };
      };
      const auto add = [&](std::string name, std::function<bool()> whole, std::function<bool()> whole_check,
                           std::function<bool()> part, std::function<bool()> part_check) {
        rows.push_back({std::move(name), {}, {}});
        if (whole) jobs.push_back({rows.size() - 1, true, std::move(whole), std::move(whole_check)});
        if (part) jobs.push_back({rows.size() - 1, false, std::move(part), std::move(part_check)});
      };
      add(
          "corvane", [&] { return (last = client.get_bytes_parallel_whole(url)).has_value(); },
          delivered(*reference), [&] { return (last = client.get_ranges(url, subset)).has_value(); },
          delivered(expected_subset));
      // The ranges of a whole file are asked with the first request when an earlier download
      // from the host gave a large file over a long round trip (as the rounds before did here);
      // this row forgets that before every call, as for the first file of a host.
      add(
          "corvane, first file of its host",
          [&] {
            fetchcore::forget_host_sizes();
            return (last = client.get_bytes_parallel_whole(url)).has_value();
          },
          delivered(*reference), {}, {});
      add("corvane get_bytes (one stream)", [&] { return (last = client.get_bytes(url)).has_value(); },
          delivered(*reference), {}, {});
      DropSink dropped;
      add(
          "corvane one stream, bytes dropped",
          [&] {
            const auto r = client.get_response_following_redirects(url, std::nullopt, &dropped);
            return r && !r->body_error;
          },
          [&] { return dropped.bytes == size; }, {}, {});
      if (have_curl) {
        const auto curl_whole = [&](const std::string& out) {
          const bool ok = run_tool({"curl", "-sSf", "--noproxy", "*", "-o", out, url});
          std::error_code ec;
          if (out != "/dev/null") std::filesystem::remove(out, ec);
          return ok;
        };
        add("curl -o /dev/null (one stream)", [&] { return curl_whole("/dev/null"); }, {}, {}, {});
        add("curl -o tmpfs file (one stream)", [&] { return curl_whole((aria_dir / "curl.bin").string()); },
            {}, {}, {});
        add("curl ranges in turn (--next)", {}, {}, [&] { return curl_ranges(url, subset, false); }, {});
        add("curl -Z (ranges at once)", {}, {}, [&] { return curl_ranges(url, subset, true); }, {});
      }
      std::size_t aria_row = rows.size();
      if (have_aria) {
        add("aria2c -x16 (subset: whole file)",
            [&] {
              const bool ok = run_tool({"aria2c", "-x16", "-q", "--allow-overwrite=true",
                                        "--file-allocation=none", "--auto-file-renaming=false", "--no-conf",
                                        "-d", aria_dir.string(), "-o", "big.bin", url});
              std::error_code ec;
              std::filesystem::remove(aria_dir / "big.bin", ec);
              return ok;
            },
            {}, {}, {});
      }
      const std::string load_before = corvane_bench::load_average();
      time_rounds(rounds, jobs, rows);
      if (aria_row < rows.size()) rows[aria_row].subset = rows[aria_row].whole;
      std::printf("\n[%s] latency %.0f ms, cap %s per connection; load average %s before, %s after\n", c.name,
                  c.latency_s * 1000,
                  c.cap ? (std::to_string(c.cap / (1024 * 1024)) + " MiB/s").c_str() : "none",
                  load_before.c_str(), corvane_bench::load_average().c_str());
      std::printf("  %-36s %23s %23s %16s %9s\n", "tool", "whole s (spread)", "subset s (spread)", "x whole",
                  "x subset");
      for (const Row& r : rows) {
        const auto ratio = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
          if (ours.empty() || theirs.empty()) return std::string("       -");
          char buf[32];
          std::snprintf(buf, sizeof buf, "%8.2fx", median(theirs) / median(ours));
          return std::string(buf);
        };
        std::printf("  %-36s %23s %23s %16s %9s\n", r.name.c_str(), cell(r.whole).c_str(),
                    cell(r.subset).c_str(), ratio(rows[0].whole, r.whole).c_str(),
                    ratio(rows[0].subset, r.subset).c_str());
      }
      std::fflush(stdout);
      if (rows[0].whole.empty() || rows[0].subset.empty()) rc = 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(aria_dir, ec);
  return rc;
}
