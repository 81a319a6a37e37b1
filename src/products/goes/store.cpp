/*
 * Lists a bucket's objects over HTTPS and brings chosen ones into a disk cache. A listing follows
 * continuation tokens from page to page, holds each body in memory under byte, page and time
 * limits, and parses it into object records. A download looks for a cached file of the listed
 * size, else streams the body into a temporary, compares the byte count and renames last, so a
 * partial body does not take the target's name. The batch functions fetch one object after
 * another; the native_sequence ones decode XML entities and can fetch channels on several threads.
 */
#include "products/goes/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "core/thread_wave.hpp"
#include "fetch/client.hpp"
#include "fetch/url_text.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/pool_threads.hpp"

namespace corvane_products::satellite::batch {

namespace fs = std::filesystem;

namespace {

// Converts to whatever expected type the caller returns, so functions with different results can
// all end with `return fail(...)`.
std::unexpected<BoxedError> fail(std::string message) {
  return std::unexpected(boxed_error(std::move(message)));
}

std::string io_text(const std::error_code& code) {
  return corvane_core::os_error_text(code);
}

std::string over_limit_text(std::uint64_t limit) {
  return fmt::format("response body exceeds {} bytes", limit);
}

// A download that wrote nothing for longer than the cache's abandon age (a stopped process, a paused
// container) may find its temporary removed by another call's sweep: only the rename notices.
std::string abandoned_text(const S3Object& object, const fs::path& temporary) {
  return fmt::format(
      "partial download of {} was removed as abandoned: nothing was written to {} for longer than {} s; "
      "the call may be retried",
      object.key, temporary.string(), corvane_io::cache::kAbandonedAfter.count());
}

// Serves two moments of a download: a Content-Length above the listed size, refused at the head,
// and a finished body whose count differs from it.
std::string mismatch_text(const S3Object& object, std::uint64_t received) {
  return fmt::format("downloaded byte count mismatch for {}: expected {}, got {}", object.key, object.size,
                     received);
}

// Collects a text body up to a byte limit; `over` is the refusal of a longer one.
class TextSink final : public fetchcore::BodySink {
 public:
  TextSink(std::uint64_t limit, std::string over) : limit_(limit), over_(std::move(over)) {}
  std::optional<std::string> on_head(const fetchcore::HttpResponse&) override { return std::nullopt; }
  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    // The body never grows past limit_, so the subtraction cannot wrap. With a limit of 10 and 7
    // bytes held, a chunk of 3 fits, while one of 4 is refused whole and leaves the body as it
    // was.
    if (data.size() > limit_ - body.size()) return over_;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return std::nullopt;
  }
  std::optional<std::string> on_end() override { return std::nullopt; }

  std::string body;

 private:
  std::uint64_t limit_;
  std::string over_;
};

// One GET with redirects resolved as the download client resolves them: a 3xx answer is followed
// to its Location (at most fetchcore::kMaxRedirects hops, never from https to plain http), and one
// without a usable Location fails naming its status. Only the final answer's body reaches `sink`,
// so a redirect is never taken for an empty listing or an empty object.
std::expected<fetchcore::HttpResponse, std::string> get_following_redirects(
    const HttpClient& client, std::string_view url, fetchcore::BodySink* sink,
    std::optional<std::chrono::milliseconds> timeout) {
  std::string current(url);
  // `hop` counts the redirects already followed: hop 0 is the original request, so at most
  // kMaxRedirects + 1 requests go out before the chain is given up.
  for (std::uint32_t hop = 0;; ++hop) {
    auto outcome =
        timeout ? client.get(current, std::nullopt, sink, *timeout) : client.get(current, std::nullopt, sink);
    if (!outcome) return std::unexpected(outcome.error().message());
    if (outcome->status < 300 || outcome->status > 399) return std::move(*outcome);
    if (hop == fetchcore::kMaxRedirects)
      return std::unexpected(fmt::format("too many redirects while requesting {}", url));
    const auto location = fetchcore::usable_location(*outcome);
    if (!location) {
      return std::unexpected(fmt::format("redirect response missing Location header for {} (status {})",
                                         current, fetchcore::status_with_reason(outcome->status)));
    }
    // A Location may be relative, so it is resolved against the address of this hop, not the first
    // one. The downgrade test below compares the same pair.
    auto next = fetchcore::resolve_redirect_url(current, *location);
    if (!next) return std::unexpected(next.error().message());
    if (fetchcore::is_downgrade(current, *next)) {
      return std::unexpected(fmt::format("refusing redirect from {} to insecure {}", current, *next));
    }
    current = std::move(*next);
  }
}

// Streams a body through core's atomic writer into a new hidden temporary beside the target,
// counting bytes; the temporary is removed unless `commit` renamed it over the target. Not a byte past
// `limit` is written: an announced length over it is refused at the head with
// `announced_over(length)`, a body that runs past it is cut there.
class TempFileSink final : public fetchcore::BodySink {
 public:
  TempFileSink(fs::path target, std::uint64_t limit, std::function<std::string(std::uint64_t)> announced_over)
      : target_(std::move(target)), limit_(limit), announced_over_(std::move(announced_over)) {}
  TempFileSink(const TempFileSink&) = delete;
  TempFileSink& operator=(const TempFileSink&) = delete;

  std::optional<std::string> on_head(const fetchcore::HttpResponse& head) override {
    if (const auto length = head.header("content-length")) {
      // A length counts here when the whole header value parses. One with trailing characters, or
      // too large for 64 bits, is passed over, and the running count in on_data then holds the
      // limit.
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (error == std::errc() && end == length->data() + length->size() && n > limit_)
        return announced_over_(n);
    }
    // Opening at the head makes a target that cannot be written fail before body bytes are taken
    // in.
    return open();
  }
  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    if (!writer_) {
      if (auto error = open()) return error;
    }
    // received_ stays at or below limit_, so this cannot wrap. The test comes before the append:
    // with a limit of 500 and 400 received, 100 more bytes are written, but a chunk of 101 is
    // refused without writing its first 100.
    if (data.size() > limit_ - received_) return over_limit_text(limit_);
    if (const std::error_code code = writer_->append(data)) return write_text(code);
    received_ += data.size();
    return std::nullopt;
  }
  // An empty body may bring no on_data call; opening here gives commit an empty file to rename.
  std::optional<std::string> on_end() override {
    if (!writer_) return open();
    return std::nullopt;
  }

  std::uint64_t received() const { return received_; }

  // `gone` is the refusal when the temporary is no longer there to be renamed.
  std::optional<std::string> commit(const std::function<std::string(const fs::path&)>& gone) {
    if (!writer_) {
      if (auto error = open()) return error;
    }
    // Taken before the commit, so that the refusal can still name the temporary when the rename
    // finds it gone.
    const fs::path temporary = writer_->temporary();
    if (const std::error_code code = writer_->commit()) {
      if (code == corvane_core::temporary_removed()) return gone(temporary);
      return write_text(code);
    }
    return std::nullopt;
  }

 private:
  // The error for a target that is not a regular file is given the target's path in front; other
  // errors are passed on as the system's text alone.
  std::string write_text(const std::error_code& code) const {
    if (code == corvane_core::not_a_regular_file()) return fmt::format("{}: {}", target_.string(), code.message());
    return io_text(code);
  }

  // Creates the writer at most once. Whichever of the sink's calls comes first opens the file, and
  // a later call finds it open and changes nothing.
  std::optional<std::string> open() {
    if (writer_) return std::nullopt;
    static std::atomic<std::uint64_t> counter{0};
    const auto pid = static_cast<std::uint32_t>(::getpid());
    corvane_core::AtomicWriteOptions options;
    options.mode = 0666;
    // The first attempt's name is built from target, process id and time; later attempts add a
    // number from a counter shared by the whole process, so two threads retrying for one target in
    // the same millisecond get different names.
    options.temp_name = [this, pid](unsigned attempt) {
      return atomic_temp_name(target_, pid, unix_ms_now(),
                              attempt == 0 ? std::nullopt : std::optional<std::uint64_t>(counter.fetch_add(1)));
    };
    auto writer = corvane_core::AtomicFileWriter::open(target_, std::move(options));
    if (!writer) return write_text(writer.error());
    writer_.emplace(std::move(*writer));
    return std::nullopt;
  }

  fs::path target_;
  std::uint64_t limit_;
  std::function<std::string(std::uint64_t)> announced_over_;
  std::uint64_t received_ = 0;
  std::optional<corvane_core::AtomicFileWriter> writer_;
};

// Takes the text between the first opening tag and the first closing tag after it. The match is
// literal: an opening tag with attributes is not found, and a missing closing tag gives nullopt
// rather than the rest of the text.
std::optional<std::string> find_tag(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t from = begin + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

}  // namespace

// Works in one pass and does not look again at what it has written, so "&amp;lt;" becomes "&lt;"
// and not "<". Numeric references such as "&#39;" and unknown entities are copied unchanged.
std::string decode_xml_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      bool matched = false;
      for (const auto& [entity, ch] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out.push_back(ch);
          i += entity.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

namespace {

// Unsigned decimal with an optional leading "+"; 0 when it is not one.
std::uint64_t parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a wrong size. A
    // number too large for 64 bits gives 0, the same as text that is not a number, and downloads
    // treat 0 as an unknown size.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> tag_text(std::string_view text, std::string_view tag, bool decode) {
  auto raw = find_tag(text, tag);
  if (raw && decode) return decode_xml_entities(*raw);
  return raw;
}

}  // namespace

// Collects the objects of every page until the listing gives no new token. A failure on a later
// page drops what earlier pages brought, so callers get a listing that ran to its end or an error.
// `decode` applies to the tokens as well as to the object fields.
std::expected<std::vector<S3Object>, BoxedError> list_all_pages(const HttpClient& client,
                                                                std::string_view bucket,
                                                                std::string_view prefix, bool decode,
                                                                const ListingLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole listing; each page is given what is left of it, not a fresh
  // allowance.
  const Clock::time_point deadline = Clock::now() + limits.time;
  const auto too_slow = [&] {
    return fail(fmt::format("object listing of {} did not finish within {} s", prefix,
                            std::chrono::duration_cast<std::chrono::duration<double>>(limits.time).count()));
  };
  std::vector<S3Object> objects;
  std::set<std::string> seen_tokens;
  std::optional<std::string> token;
  std::uint64_t total = 0;
  for (std::size_t page = 0;; ++page) {
    // Reached when the last permitted page still named a further token; a listing that ends
    // exactly on that page has already left the loop.
    if (page == kListingPageCap) {
      return fail(fmt::format("object listing of {} did not end within {} pages", prefix, kListingPageCap));
    }
    // Rounded up, so 0.4 ms left still asks with 1 ms, and zero or less ends the listing here
    // instead of going to the client as a time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return too_slow();
    std::string url = fmt::format("{}?list-type=2&prefix={}&max-keys=1000", bucket_base_url(bucket),
                                  url_query_encode(prefix));
    if (token) url += "&continuation-token=" + url_query_encode(*token);
    // What the total limit still allows, kept from wrapping by the min. With 100 bytes in total,
    // 40 a page and 80 already read, room is 20: this page may bring 20 bytes, and a longer one is
    // refused with the message about the total.
    const std::uint64_t room = limits.total_bytes - std::min(total, limits.total_bytes);
    TextSink sink(std::min(limits.page_bytes, room),
                  room < limits.page_bytes ? fmt::format("object listing of {} exceeds {} bytes in total",
                                                         prefix, limits.total_bytes)
                                           : over_limit_text(limits.page_bytes));
    auto response = get_following_redirects(client, url, &sink, left);
    // The transfer's own clock may end it a little before ours reaches the deadline.
    const bool late = Clock::now() + std::chrono::milliseconds(100) >= deadline;
    // Close to the deadline a failed transfer is reported as a slow listing, since the time-out is
    // its likely cause; earlier failures keep their own text.
    if (!response) return late ? too_slow() : fail(std::move(response.error()));
    if (response->body_error) return late ? too_slow() : fail(std::move(*response->body_error));
    // Counted before the next line moves the body out of the sink.
    total += sink.body.size();
    const std::string body = std::move(sink.body);
    auto page_objects = parse_listing_page(body, decode);
    // Added before the token is looked at, so the objects of the last page, which has no usable
    // token, are kept too.
    objects.insert(objects.end(), std::make_move_iterator(page_objects.begin()),
                   std::make_move_iterator(page_objects.end()));
    token = tag_text(body, "NextContinuationToken", decode);
    // An empty or repeated token would only fetch a page already seen.
    if (!token || token->empty() || !seen_tokens.insert(*token).second) break;
  }
  return objects;
}

std::shared_ptr<HttpClient> build_agent() {
  // No time limit of its own: a time-out of 0 leaves the transfer unbounded in time.
  return fetchcore::build_agent(std::chrono::seconds(0));
}

std::string bucket_base_url(std::string_view bucket) {
  return fmt::format("https://{}{}/", bucket, kStoreHostSuffix);
}

std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag) {
  return find_tag(text, tag);
}

// Builds the folder of one UTC hour, with the day counted from 1 January as 001. For
// "ABI-L2-CMIPM1" on 1 March 2024 at 05:40 the day is 31 + 29 + 1 = 61, which gives
// "ABI-L2-CMIPM/2024/061/05/".
std::string goes_hour_prefix(std::string_view product, goes::UtcTime time) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = product.find_first_not_of(kBlank);
  product = first == std::string_view::npos ? std::string_view{} : product.substr(first);
  // A product made of blanks is empty by now; find_last_not_of then returns npos, and npos + 1
  // wraps to 0, which leaves it empty.
  product = product.substr(0, product.find_last_not_of(kBlank) + 1);
  if (product.size() > 1) {
    // A final 1 or 2 after an M is the mesoscale sector number. It is cut because the folder is
    // shared by both sectors; other endings, such as the C of "CMIPC", stay.
    const char m = product[product.size() - 2];
    const char d = product.back();
    if ((m == 'M' || m == 'm') && (d == '1' || d == '2')) product.remove_suffix(1);
  }
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd{day};
  const auto jan1 = std::chrono::sys_days{ymd.year() / std::chrono::January / 1};
  const int day_of_year = static_cast<int>((day - jan1).count()) + 1;
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(time - day).count();
  return fmt::format("{}/{:04}/{:03}/{:02}/", product, static_cast<int>(ymd.year()), day_of_year, hour);
}

std::string url_query_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Made unsigned first, so that a byte above 127 is formatted as two hex digits and not as a
    // negative number. A slash is escaped as well: "a/b c" becomes "a%2Fb%20c".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// Keys become paths under the cache folder. A leading slash would replace the cache root when
// joined, and ".." would climb out of it. Empty parts are refused too, so "a//b" and a folder
// marker such as "a/" fail.
bool is_safe_object_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = key.find('/', pos);
    const std::string_view part = key.substr(pos, slash == std::string_view::npos ? key.npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// Cuts the page at each opening Contents tag and reads the fields within that piece, so a field
// missing from one entry is not taken from the next. A page without entries gives an empty vector.
std::vector<S3Object> parse_listing_page(std::string_view body, bool decode) {
  std::vector<S3Object> out;
  constexpr std::string_view kOpen = "<Contents>";
  constexpr std::string_view kClose = "</Contents>";
  std::size_t pos = body.find(kOpen);
  while (pos != std::string_view::npos) {
    const std::size_t from = pos + kOpen.size();
    const std::size_t next = body.find(kOpen, from);
    std::string_view piece = body.substr(from, next == std::string_view::npos ? body.npos : next - from);
    if (const std::size_t end = piece.find(kClose); end != std::string_view::npos) piece = piece.substr(0, end);
    pos = next;
    auto key = tag_text(piece, "Key", decode);
    // An entry with no usable key is left out without failing the page; a missing or unreadable
    // size merely leaves 0.
    if (!key || key->empty() || !is_safe_object_key(*key)) continue;
    S3Object object;
    object.key = std::move(*key);
    if (auto size = tag_text(piece, "Size", decode)) object.size = parse_size(*size);
    if (auto modified = tag_text(piece, "LastModified", decode)) object.last_modified = std::move(*modified);
    out.push_back(std::move(object));
  }
  return out;
}

// Returns keys and dates as they stand in the XML, entities included, unlike the function of the
// same name in native_sequence.
std::expected<std::vector<S3Object>, BoxedError> list_s3_objects(const HttpClient& client, std::string_view bucket,
                                                                 std::string_view prefix) {
  return list_all_pages(client, bucket, prefix, false);
}

// A listed size is also the most that will be read, capped at kMaxObjectBytes. Size 0 means
// unknown, so the cap alone applies.
std::uint64_t download_read_limit(std::uint64_t listed_size) {
  return listed_size == 0 ? kMaxObjectBytes : std::min(listed_size, kMaxObjectBytes);
}

// The order matters: cache, size refusal, folder, transfer, byte count, rename. Every failure
// before the rename leaves a file already at the path as it was.
std::expected<DownloadedObject, BoxedError> download_object_to_path(const HttpClient& client, std::string_view bucket,
                                                                    const fs::path& path, const S3Object& object,
                                                                    bool use_cache) {
  DownloadedObject result{object.key, object.size, object.last_modified, path, false};
  std::error_code code;
  // A download killed mid-way leaves its temporary; it goes once nobody has written to it for the
  // cache's abandon age (a live download in this or another container writes it all the time).
  if (path.has_parent_path()) corvane_io::cache::remove_dead_temporaries(path.parent_path());
  // Size is the whole test of a cached file; its content and date are not compared. An object
  // listed with size 0 has nothing to compare and is fetched again each time.
  if (use_cache && object.size != 0 && fs::exists(path, code)) {
    const auto length = fs::file_size(path, code);
    if (code) return fail(io_text(code));
    if (length == object.size) {
      result.cache_hit = true;
      return result;
    }
  }
  if (object.size > kMaxObjectBytes) {
    return fail(fmt::format("listed size {} of {} exceeds the {} bytes a GOES file may have", object.size,
                            object.key, kMaxObjectBytes));
  }
  if (path.has_parent_path()) {
    if (const std::error_code made = corvane_core::create_folders(path.parent_path()))
      return fail(corvane_core::cannot_create_folder_text("cache folder", path.parent_path(), made));
  }
  const std::uint64_t limit = download_read_limit(object.size);
  // Called when the announced length is over the limit. For an object listed at 500 bytes, an
  // announced 600 is reported as a mismatch; with no listed size it is reported as over the limit.
  TempFileSink sink(path, limit, [&](std::uint64_t announced) {
    return object.size != 0 ? mismatch_text(object, announced) : over_limit_text(limit);
  });
  auto outcome = get_following_redirects(client, bucket_base_url(bucket) + object.key, &sink, std::nullopt);
  if (!outcome) return fail(std::move(outcome.error()));
  if (outcome->body_error) return fail(*outcome->body_error);
  // The sink has already refused a body that is too long, so this catches one that ended early. It
  // has to come before the commit, or a short file would replace the target.
  if (object.size != 0 && sink.received() != object.size) return fail(mismatch_text(object, sink.received()));
  if (auto error = sink.commit([&](const fs::path& temporary) { return abandoned_text(object, temporary); }))
    return fail(*error);
  // Replaces the listed size, which matters when that was 0.
  result.size = sink.received();
  return result;
}

// Keeps the key's own slashes, so the cache repeats the bucket's folders. The key should have
// passed is_safe_object_key, as those from parse_listing_page have.
fs::path object_cache_path(const fs::path& cache_root, std::string_view bucket, std::string_view key) {
  return cache_root / "satellite" / fs::path(std::string(bucket)) / fs::path(std::string(key));
}

// Fills a sample name with fifteen zeros for each time field and touches no file. The "1" after
// the product is in the file name but not in the folder, matching goes_hour_prefix, which drops
// the sector number.
fs::path longest_object_cache_path(const fs::path& cache_root, std::string_view bucket,
                                   std::string_view abi_product) {
  const std::string time(15, '0');
  return object_cache_path(
      cache_root, bucket,
      fmt::format("{0}/2000/001/00/OR_{0}1-M6C16_G19_s{1}_e{1}_c{1}.nc", abi_product, time));
}

// Fetches in the order of `channels` and stops at the first failure; files already fetched stay in
// the cache. An absent channel is noticed when its turn comes, not beforehand.
std::expected<std::map<std::uint8_t, DownloadedObject>, BoxedError> download_abi_channels(
    const HttpClient& client, std::string_view bucket, const fs::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_objects, const std::vector<std::uint8_t>& channels, bool use_cache) {
  std::map<std::uint8_t, DownloadedObject> out;
  for (const std::uint8_t channel : channels) {
    const auto it = scan_objects.find(channel);
    if (it == scan_objects.end()) return fail(fmt::format("missing ABI C{:02} in discovered scan", channel));
    auto downloaded = download_object_to_path(client, bucket, object_cache_path(cache_root, bucket, it->second.key),
                                              it->second, use_cache);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    out.insert_or_assign(channel, std::move(*downloaded));
  }
  return out;
}

// Lists the hour of `reference` and the hours before it, picks the newest files and leaves them as
// the .nc files of one "latest" folder. With two hours and a reference of 00:10 on day 061, it
// lists 061/00 and 060/23.
std::expected<GlmDownload, BoxedError> download_recent_glm(const HttpClient& client, std::string_view bucket,
                                                           const fs::path& cache_root, goes::UtcTime reference,
                                                           std::uint32_t hour_count, std::uint64_t file_count,
                                                           bool use_cache) {
  const std::uint32_t hours = std::max<std::uint32_t>(hour_count, 1);
  const std::uint64_t wanted = std::max<std::uint64_t>(file_count, 1);
  const goes::UtcTime window_end = reference + std::chrono::seconds(300);
  std::map<std::string, S3Object> eligible;
  for (std::uint32_t k = 0; k < hours; ++k) {
    auto listed = list_s3_objects(client, bucket, goes_hour_prefix("GLM-L2-LCFA", reference - std::chrono::hours(k)));
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (S3Object& object : *listed) {
      if (!object.key.ends_with(".nc")) continue;
      const std::string_view name = std::string_view(object.key).substr(object.key.rfind('/') + 1);
      // Drops files that start more than 300 seconds after the reference. A name that does not
      // parse has no start to compare and is kept.
      if (auto parsed = goes::parse_goes_abi_filename(name); parsed && parsed->start > window_end) continue;
      // Ordered by key, which for zero-padded year, day and hour folders is also order of time. A
      // key listed twice keeps its first entry.
      eligible.try_emplace(object.key, std::move(object));
    }
  }
  GlmDownload result;
  // Leaves before the folder is created or swept, so finding no files does not empty an earlier
  // "latest" folder.
  if (eligible.empty()) return result;
  std::vector<S3Object> selected;
  // Walks from the newest key back until enough are taken; the reverse below restores oldest
  // first, the order in which they are downloaded and returned.
  for (auto it = eligible.rbegin(); it != eligible.rend() && selected.size() < wanted; ++it) {
    selected.push_back(it->second);
  }
  std::reverse(selected.begin(), selected.end());

  const fs::path folder = cache_root / "satellite" / fs::path(std::string(bucket)) / "GLM-L2-LCFA" / "latest";
  if (const std::error_code made = corvane_core::create_folders(folder))
    return fail(corvane_core::cannot_create_folder_text("cache folder", folder, made));
  std::error_code code;
  // Names to keep in the sweep below. That sweep runs after all downloads have succeeded, so a
  // failed call removes none of the earlier .nc files.
  std::set<std::string> names;
  for (const S3Object& object : selected) {
    const std::string name = object.key.substr(object.key.rfind('/') + 1);
    auto downloaded = download_object_to_path(client, bucket, folder / name, object, use_cache);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    names.insert(name);
    result.objects.push_back(std::move(*downloaded));
  }
  fs::directory_iterator it(folder, code);
  if (code) return fail(io_text(code));
  // On an error increment turns the iterator into the end iterator and sets `code`, so the loop
  // stops quietly and the check after it reports the failure.
  for (; it != fs::directory_iterator(); it.increment(code)) {
    const fs::path& entry = it->path();
    std::string extension = entry.extension().native();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The extension is compared in lower case, so an old ".NC" file goes too. Other files stay,
    // temporaries included unless they end in .nc, and a file that cannot be removed does not fail
    // the call.
    if (extension == ".nc" && !names.contains(entry.filename().native())) {
      std::error_code ignored;
      fs::remove(entry, ignored);
    }
  }
  if (code) return fail(io_text(code));
  result.folder = folder;
  return result;
}

}  // namespace corvane_products::satellite::batch

namespace corvane_products::satellite::native_sequence {

namespace fs = std::filesystem;
using batch::BoxedError;

std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag) {
  auto raw = batch::extract_xml_tag(text, tag);
  if (raw) return batch::decode_xml_entities(*raw);
  return raw;
}

std::expected<std::vector<S3Object>, BoxedError> list_s3_objects(const batch::HttpClient& client,
                                                                 std::string_view bucket, std::string_view prefix) {
  return batch::list_all_pages(client, bucket, prefix, true);
}

// Fetches one channel with a client obtained for this call, so that download_scan_channels can run
// it on several threads without handing a client around.
std::expected<std::pair<std::uint8_t, DownloadedObject>, BoxedError> download_scan_channel(
    std::string_view bucket, const fs::path& cache_root, const AbiScan& scan, std::uint8_t channel, bool use_cache) {
  const auto it = scan.channels.find(channel);
  if (it == scan.channels.end()) {
    return std::unexpected(batch::boxed_error(fmt::format("missing ABI C{:02} in discovered scan", channel)));
  }
  const auto client = build_agent();
  const fs::path path = batch::object_cache_path(cache_root, bucket, it->second.key);
  auto downloaded = batch::download_object_to_path(*client, bucket, path, it->second, use_cache);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  // Copied field by field because this namespace's DownloadedObject has last_modified before size,
  // while the batch one has size first.
  return std::pair{channel, DownloadedObject{downloaded->key, downloaded->last_modified, downloaded->size,
                                             downloaded->local_path, downloaded->cache_hit}};
}

// Returns every requested channel or an error, never a partial map. Workers share the counter
// `next` to divide the list, and `mutex` guards `pairs` and `failure`.
std::expected<std::map<std::uint8_t, DownloadedObject>, BoxedError> download_scan_channels(
    std::string_view bucket, const fs::path& cache_root, const AbiScan& scan,
    const std::vector<std::uint8_t>& channels, bool use_cache, std::size_t download_workers) {
  std::mutex mutex;
  std::optional<BoxedError> failure;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  std::vector<std::pair<std::uint8_t, DownloadedObject>> pairs;
  // Each worker takes the next channel until none is left or one has failed. The transfers wait on
  // the network, so they run on threads of their own while the calling thread waits asking for
  // Ctrl-C: a stop it sees ends every transfer (they ask too), and no further channel starts.
  const auto worker = [&]() noexcept {
    for (;;) {
      if (stop.load(std::memory_order_acquire) || corvane_core::interrupt_requested()) return;
      // Each index goes to one worker, as fetch_add hands it out once. Relaxed order is enough
      // because the channel list does not change while workers run.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= channels.size()) return;
      std::expected<std::pair<std::uint8_t, DownloadedObject>, BoxedError> item;
      try {
        item = download_scan_channel(bucket, cache_root, scan, channels[i], use_cache);
      } catch (...) {
        item = std::unexpected(batch::boxed_error(corvane_core::fault_text(std::current_exception())));
      }
      const std::lock_guard lock(mutex);
      // The first failure is the one reported. A transfer that finishes after it is dropped from
      // the result, though its file stays in the cache.
      if (failure) return;
      if (!item) {
        failure = std::move(item.error());
        stop.store(true, std::memory_order_release);
        return;
      }
      pairs.push_back(std::move(*item));
    }
  };
  const std::size_t wanted = download_workers == 0 ? usable_processors() : download_workers;
  // No more threads than channels: 8 workers for 3 channels start 3. An empty channel list starts
  // none, and the worker called directly below returns at once, giving an empty map.
  const std::size_t threads = std::min(wanted, channels.size());
  {
    corvane_core::ThreadWave wave;
    std::size_t started = 0;
    while (started < threads && wave.start(worker)) ++started;
    // No thread to be had: the calling thread downloads them itself (its transfers ask as they go).
    if (started == 0) worker();
    wave.wait();
  }
  // Asked before `failure`, because an interrupt also makes running transfers fail, and the caller
  // should see the interruption and not one of those errors. Both are read after the wait, when no
  // worker is writing.
  if (corvane_core::interrupt_requested()) return std::unexpected(batch::interrupted_error());
  if (failure) return std::unexpected(std::move(*failure));
  // Pairs arrive in order of completion. The stable sort keeps that order among equal channels, so
  // for a channel requested twice the later one to finish is stored.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::uint8_t, DownloadedObject> out;
  for (auto& [channel, object] : pairs) out.insert_or_assign(channel, std::move(object));
  return out;
}

}  // namespace corvane_products::satellite::native_sequence
