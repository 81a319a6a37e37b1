// The whole-file parallel download engine: one file fetched in ranges over several connections,
// planned before its size is known, written straight into its image.
#include "fetch/client.hpp"

#include "core/interrupt.hpp"
#include "fetch/client_parts.hpp"

namespace fetchcore {

using namespace client_parts;

namespace {

// The image of a whole file planned before its size was known, made ready on threads of its own
// while the first answers are awaited: reserved with room to spare, its pages faulted in by
// several threads at once, and sized. Every connection then writes its bytes straight to their
// place, and no part is copied at the end.
class PreparedImage {
 public:
  PreparedImage() = default;
  PreparedImage(const PreparedImage&) = delete;
  PreparedImage& operator=(const PreparedImage&) = delete;
  ~PreparedImage() { join(); }

  // `size` bytes made ready, `room` reserved (not made resident).
  void start(std::uint64_t size, std::uint64_t room) {
    try {
      thread_ = std::jthread([this, size, room] { prepare(size, room); });
    } catch (...) {
      prepare(size, room);
    }
  }
  // The image's first byte once it is ready; nothing when its memory could not be had.
  std::uint8_t* wait() {
    int state = state_.load(std::memory_order_acquire);
    while (state == kPreparing) {
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
    return state == kReady ? base_ : nullptr;
  }
  // Only by the owner, after wait() and once no connection writes any more.
  Bytes& bytes() { return bytes_; }
  // Gives back the pages made ready beyond the bytes kept (a file smaller than expected): the
  // memory stays reserved but no longer resident.
  void release_unused() {
#if defined(__linux__)
    constexpr std::uintptr_t kPage = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
    const std::uintptr_t first = (base + bytes_.size() + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (base + bytes_.capacity()) & ~(kPage - 1);
    if (bytes_.data() != nullptr && last > first)
      ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr int kPreparing = 0, kReady = 1, kFailed = 2;
  static constexpr std::size_t kThreads = 4;

  void prepare(std::uint64_t size, std::uint64_t room) {
    int state = kFailed;
    try {
      bytes_.reserve(static_cast<std::size_t>(std::max(size, room)));
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
      // The kernel zeroes every page at its first touch: several threads share that work.
      constexpr std::uintptr_t kPage = 4096;
      const auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
      const std::uintptr_t first = (base + kPage - 1) & ~(kPage - 1);
      const std::uintptr_t last = (base + size) & ~(kPage - 1);
      if (last > first) {
        const std::uintptr_t share = ((last - first) / kThreads + kPage - 1) & ~(kPage - 1);
        const auto populate = [first, last, share](std::size_t k) {
          const std::uintptr_t from = std::min(last, first + k * share);
          const std::uintptr_t to = std::min(last, from + share);
          if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        };
        std::vector<std::jthread> helpers;
        for (std::size_t k = 1; k < kThreads; ++k) {
          try {
            helpers.emplace_back(populate, k);
          } catch (...) {
            populate(k);
          }
        }
        populate(0);
      }
#endif
      bytes_.resize(static_cast<std::size_t>(size));
      base_ = bytes_.data();
      state = kReady;
    } catch (const std::bad_alloc&) {
      Bytes().swap(bytes_);
    }
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }

  Bytes bytes_;
  std::uint8_t* base_ = nullptr;  // published by state_
  std::atomic<int> state_{kPreparing};
  std::jthread thread_;
};

// Stores a range's bytes at their place in a prepared image.
class DirectSink final : public BodySink {
 public:
  DirectSink(PreparedImage& image, ByteRange range) : image_(image), range_(range) {}
  std::optional<std::string> on_head(const HttpResponse&) override {
    base_ = image_.wait();
    if (base_ == nullptr) return std::string("out of memory");
    return std::nullopt;
  }
  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    if (data.size() > range_.end - range_.start + 1 - written_) {
      return fmt::format("byte range {} returned too many bytes", range_text(range_.start, range_.end));
    }
    std::memcpy(base_ + range_.start + written_, data.data(), data.size());
    written_ += data.size();
    return std::nullopt;
  }
  std::optional<std::string> on_end() override { return std::nullopt; }

 private:
  PreparedImage& image_;
  ByteRange range_;
  std::uint8_t* base_ = nullptr;
  std::uint64_t written_ = 0;
};

// One whole-file download. The first request asks for the whole file from byte 0 and learns the
// size from its Content-Range; the file is then planned as ranges. That first answer keeps
// streaming ranges from the front while the crew claims ranges from the back, each with a request
// of its own; where they meet, the stream is cut. So a fast single connection is never held
// back, and slow or capped connections are joined by as many as the settings allow.
//
// When an earlier download from the same host suggests a large file, the crew does not wait for
// the size: the ranges are planned for the expected size and the crew asks for them together with
// the first request, so they arrive a round trip sooner. The first answer's size then settles the
// plan: ranges past the end of the file are dropped (those already asked are refused with 416 or
// cut at the end, and ignored), and the rest of a larger file is planned after the last one.
class WholeJob {
 public:
  enum class Mode : std::uint8_t {
    Undecided,  // no head yet
    Plain,      // the first answer carries the whole file (one range, or Range ignored)
    Ranged,     // the file comes in several ranges
    NoSize,     // the first answer told no usable size: one plain GET instead
    TooLarge,   // the announced size exceeds the read limit
  };

  // What became of a range the crew claimed. The stream takes over a range whose answer has not
  // begun, or comes slower than the stream would bring it: a request that was worth sending when
  // it was claimed (or a slow connection) then never makes the stream wait.
  // Writing: a block of the crew's answer is being stored (the stream cannot take the range then).
  enum class Hold : std::uint8_t { Waiting, Receiving, Writing, Done, Taken };

  // The next range from the front (the stream), or from the back (the crew). Once the stream has
  // reached the crew's ranges it goes on into the next one only when it brings that range sooner.
  std::optional<std::size_t> claim_front() {
    std::size_t i = 0;
    {
      std::lock_guard lock(mutex_);
      // The stream writes into the prepared image only: a range added behind it is the crew's.
      if (front_ >= ranges.size() || past_end(front_) || (prepared != nullptr && front_ >= planned_)) {
        return std::nullopt;
      }
      if (owner_[front_] != Owner::Free) {
        if (!take_over(front_)) return std::nullopt;
        owner_[front_] = Owner::Stream;
        return front_++;
      }
      owner_[front_] = Owner::Stream;
      i = front_++;
      if (last_free()) return i;
    }
    wake_.notify_all();  // nothing left for the crew
    return i;
  }
  std::optional<std::size_t> claim_back() {
    std::lock_guard lock(mutex_);
    const auto i = cancelled_ ? std::nullopt : last_free();
    if (i) owner_[*i] = Owner::Crew;
    return i;
  }

  // A range for the crew, from the back, unless the stream is likely to reach its start before a
  // new request could be answered: another connection only helps where the stream will not be.
  // While nothing is worth claiming, a member looks again shortly. The wait ends when the stream
  // ends (it has a time-out), as every range is then free to claim. Once a stop is asked for nothing
  // more is claimed: the ranges left are never asked.
  std::optional<std::size_t> claim_for_crew() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancelled_ || stop_asked(lock)) return std::nullopt;
      const auto i = last_free();
      const bool over = stream_over.load(std::memory_order_acquire);
      if (!i && (sized_ || over)) return std::nullopt;
      // The ranges asked with the first request; nothing else before the size is known (the
      // front is the first answer's).
      const bool early = i && speculative_left_ > 0;
      if (!early && !sized_ && !over) {
        wake_.wait_for(lock, corvane_core::kInterruptLookEvery);
        continue;
      }
      // A range added after those asked early lies behind them: the stream reaches it only by
      // taking all of them over.
      const bool behind = *i >= planned_;
      if (early || over || ((behind || !stream_will_reach(ranges[*i].start)) && may_add_connection())) {
        if (early) --speculative_left_;
        ++active_;
        owner_[*i] = Owner::Crew;
        return i;
      }
      // A quarter of the stream's head latency between looks: often enough to join in when the
      // stream slows down, rarely enough to leave the cores to the transfers. The end of the
      // stream, or its taking the last range, wakes the crew at once.
      const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(head_at - sent);
      wake_.wait_for(lock, std::clamp<std::chrono::microseconds>(latency / 4, 2ms, 50ms));
    }
  }
  // How many ranges from the front the stream claimed (it took over those of the crew's it reached).
  std::size_t stream_ranges() {
    std::lock_guard lock(mutex_);
    return front_;
  }
  // The crew's outcome of range i is in `parts` or `results` (its member's release() then wakes the
  // waiter).
  void crew_ready(std::size_t i) { holds[i].ready.store(true, std::memory_order_release); }
  // Waits for range i's outcome, asking for Ctrl-C; false once a stop was asked for first (a range
  // nobody claimed then never comes).
  bool wait_ready(std::size_t i) {
    std::unique_lock lock(mutex_);
    return corvane_core::wait_asking(lock, wake_,
                                     [&] { return holds[i].ready.load(std::memory_order_acquire); });
  }
  // Threads the crew wants: one more than may hold a range (it waits to claim the next), or all
  // once the stream is over.
  std::size_t crew_wanted() {
    std::lock_guard lock(mutex_);
    if (stream_over.load(std::memory_order_acquire)) return std::numeric_limits<std::size_t>::max();
    return allowed_ + 1;
  }
  // A crew member is done with the range it claimed.
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (active_ > 0) --active_;
    }
    wake_.notify_all();
  }
  void end_stream() {
    {
      std::lock_guard lock(mutex_);
      stream_over.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }
  // Before any crew member runs. Room is made for `capacity` ranges: a plan made before the size
  // is known may grow by that many when the size settles, and the crew's slots never move.
  void plan(std::vector<ByteRange> planned, std::size_t capacity) {
    ranges = std::move(planned);
    capacity = std::max(capacity, ranges.size());
    capacity_ = capacity;
    front_ = 0;
    owner_.assign(capacity, Owner::Free);
    holds = std::make_unique<CrewHold[]>(capacity);
    results.resize(capacity);
    parts.resize(capacity);
  }
  // The crew asks for its first `count` ranges as soon as it starts, without waiting for the first
  // answer; that many connections are then allowed at once.
  void speculate(std::size_t count) {
    speculative_left_ = count;
    allowed_ = count;
    speculative_ = true;
    planned_ = ranges.size();
  }
  // Whether the ranges were planned before the size was known.
  bool speculative() const { return speculative_; }
  // How long the first answer took (after it came).
  Clock::duration first_answer_latency() {
    std::lock_guard lock(mutex_);
    return sized_ ? head_at - sent : Clock::duration::zero();
  }
  // How many more ranges the plan has room for.
  std::size_t room() const { return capacity_ - ranges.size(); }
  // The first answer stated the file's size (on the stream's thread): ranges past it are dropped
  // and `tail` (the rest of a file larger than planned) is added; the crew may go on.
  void settle(std::uint64_t file_size, const std::vector<ByteRange>& tail) {
    {
      std::lock_guard lock(mutex_);
      size = file_size;
      sized_ = true;
      head_at = Clock::now();
      step_at_ = head_at;
      for (const ByteRange& r : tail) {
        if (ranges.size() < capacity_) ranges.push_back(r);
      }
    }
    wake_.notify_all();
  }
  // Range i as far as the file goes (its end cut at the file's end once the size is known).
  ByteRange range(std::size_t i) {
    std::lock_guard lock(mutex_);
    return clipped(i);
  }
  // The ranges that hold bytes of the file.
  std::size_t chunk_count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    while (n < ranges.size() && !past_end(n)) ++n;
    return n;
  }
  // The download is abandoned (the first answer was not ranged, or failed): the crew claims
  // nothing more and drops its answers at their next block.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      abandoned.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }

  // The crew's side of a range: its answer began (false when the stream took the range over).
  bool crew_began(std::size_t i) {
    if (abandoned.load(std::memory_order_acquire)) return false;
    CrewHold& h = holds[i];
    h.began.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Hold waiting = Hold::Waiting;
    return h.state.compare_exchange_strong(waiting, Hold::Receiving, std::memory_order_acq_rel);
  }
  // Bytes of the crew's answer arrived and are about to be stored; false when the stream has taken
  // the range over. Until crew_stored(), the stream cannot take it.
  bool crew_received(std::size_t i, std::uint64_t bytes) {
    if (abandoned.load(std::memory_order_acquire)) return false;
    CrewHold& h = holds[i];
    h.received.fetch_add(bytes, std::memory_order_relaxed);
    crew_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (image_pages != nullptr) image_pages->add(bytes);
    Hold receiving = Hold::Receiving;
    return h.state.compare_exchange_strong(receiving, Hold::Writing, std::memory_order_acq_rel);
  }
  void crew_stored(std::size_t i) { holds[i].state.store(Hold::Receiving, std::memory_order_release); }
  // Whether range i's bytes are written straight into the prepared image (not kept as a part).
  bool direct(std::size_t i) const { return prepared != nullptr && i < planned_; }
  // The crew's request is over (its answer complete, or failed): false when the stream has taken
  // the range over, whose bytes and outcome are then the stream's.
  bool crew_settled(std::size_t i) {
    Hold state = holds[i].state.load(std::memory_order_acquire);
    while (state != Hold::Taken) {
      if (holds[i].state.compare_exchange_weak(state, Hold::Done, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  Mode mode = Mode::Undecided;
  std::uint64_t size = 0;  // written under the mutex; read freely by the stream's thread
  std::atomic<bool> abandoned{false};
  std::vector<ByteRange> ranges;
  std::unique_ptr<TotalAgreement> totals;
  // The bytes of the ranges the crew fetched, by range; the stream's are in its own buffer.
  std::vector<Bytes> parts;
  std::vector<std::expected<void, QuorlinError>> results;
  std::atomic<std::size_t> finished{0};
  std::unique_ptr<IoCrew> crew;
  // Starts the crew once the plan is known, while the first answer is still arriving (or with the
  // first request, when the ranges are asked before the size is known).
  std::function<void()> launch;

  // What the crew knows of the stream: when it was asked and answered, how far it got, whether it
  // is over.
  Clock::time_point sent{};
  Clock::time_point head_at{};
  std::atomic<std::uint64_t> stream_pos{0};
  std::atomic<bool> stream_over{false};
  struct CrewHold {
    std::atomic<Hold> state{Hold::Waiting};
    std::atomic<Clock::rep> began{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> ready{false};  // the crew's bytes (or failure) are in parts/results
  };
  std::unique_ptr<CrewHold[]> holds;
  // Bytes the crew's answers brought so far; they count as arrived for the faulting in of the
  // image's pages, as the crew's ranges are copied into it at the end.
  std::atomic<std::uint64_t> crew_bytes{0};
  Prefault* image_pages = nullptr;
  // The image every connection writes into, when the ranges were planned before the size was known.
  PreparedImage* prepared = nullptr;
  // The image's buffer once it is reserved for the whole file. The crew faults in the pages its
  // ranges will be copied to as their bytes arrive, each member on its own thread: one thread
  // alone faulting in the image falls behind several connections, and the copy at the end then
  // takes the faults itself (at a third of its speed).
  std::atomic<std::uint8_t*> image_base{nullptr};
  void fault_image(std::uint64_t from, std::uint64_t to) const {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    std::uint8_t* base = image_base.load(std::memory_order_acquire);
    if (base == nullptr) return;
    constexpr std::uintptr_t kPage = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(base + from) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(base + to) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)from, (void)to;
#endif
  }

  // Notes the stream's first body block: its rate is measured from there.
  void first_data(std::uint64_t bytes) {
    first_bytes_.store(bytes, std::memory_order_relaxed);
    first_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }

 private:
  double head_latency() const {
    return std::chrono::duration<double>(head_at - sent).count();
  }

  // The stream's rate in bytes per second since its first body block, once it has been read over
  // half its head latency and at least 5 ms: blocks arrive in bursts at first, and a rate read
  // from the first few is far too low (it would send the crew after ranges the stream reaches
  // first). Nothing while it is too early to tell.
  std::optional<double> stream_rate(Clock::time_point now) const {
    const auto first_at = first_at_.load(std::memory_order_acquire);
    if (first_at == 0) return std::nullopt;
    const double elapsed =
        std::chrono::duration<double>(now - Clock::time_point(Clock::duration(first_at))).count();
    if (elapsed < std::max(0.005, head_latency() / 2)) return std::nullopt;
    const std::uint64_t pos = stream_pos.load(std::memory_order_acquire);
    const std::uint64_t first = first_bytes_.load(std::memory_order_relaxed);
    return static_cast<double>(pos > first ? pos - first : 0) / elapsed;
  }

  // Whether the stream, at the rate it has shown, gets to `offset` within twice its own head
  // latency: a new request waits about one latency for its answer and then needs the time of its
  // own transfer, so a range nearer than that is reached sooner by the stream. While its rate
  // cannot be read yet it is given the benefit, unless no body byte came within twice that
  // latency and 10 ms of its head.
  bool stream_will_reach(std::uint64_t offset) const {
    const std::uint64_t pos = stream_pos.load(std::memory_order_acquire);
    if (offset <= pos) return true;
    const Clock::time_point now = Clock::now();
    if (first_at_.load(std::memory_order_acquire) == 0) {
      return std::chrono::duration<double>(now - head_at).count() < 2 * head_latency() + 0.010;
    }
    const auto rate = stream_rate(now);
    return !rate || static_cast<double>(offset - pos) < *rate * 2 * head_latency();
  }

  // Whether the stream, arrived at the crew's range i, brings it sooner than the crew's answer
  // does; if so the range becomes the stream's. An answer that has not begun is always slower
  // (the stream's bytes come now); one that has is judged by its own rate so far.
  bool take_over(std::size_t i) {
    CrewHold& h = holds[i];
    Hold state = h.state.load(std::memory_order_acquire);
    if (state == Hold::Receiving) {
      const Clock::time_point now = Clock::now();
      const auto rate = stream_rate(now);
      const double began =
          std::chrono::duration<double>(now - Clock::time_point(Clock::duration(h.began.load()))).count();
      const ByteRange r = clipped(i);
      const double length = static_cast<double>(r.end - r.start + 1);
      const double got = static_cast<double>(h.received.load(std::memory_order_relaxed));
      // Until either side has a rate to read, the answer goes on: it is ahead by what it has.
      if (!rate || began < 0.001 || got <= 0) return false;
      const double crew_left = (length - got) * began / got;
      if (length / *rate >= crew_left) return false;
    } else if (state != Hold::Waiting) {
      return false;
    }
    return h.state.compare_exchange_strong(state, Hold::Taken, std::memory_order_acq_rel);
  }

  std::atomic<Clock::rep> first_at_{0};
  std::atomic<std::uint64_t> first_bytes_{0};

  // Whether one more connection may join. Connections are added gradually, one and then twice as
  // many at each step, and only while they raise the total rate (stream and crew together): where
  // the connections share one bottleneck (a link, or the cores that copy the bytes) more of them
  // only slow each other down. A step is judged over twice the head latency and at least 5 ms
  // and 1 MiB (bytes come in blocks: a shorter window reads a rate off by a block either way),
  // and judged once more before the ramp ends, so one dip of a busy machine does not end it.
  // Called with the mutex held.
  static constexpr double kRampStep = 0.005;
  static constexpr std::uint64_t kRampBytes = 1ull << 20;
  bool may_add_connection() {
    if (active_ < allowed_) return true;
    const Clock::time_point now = Clock::now();
    const std::uint64_t total =
        stream_pos.load(std::memory_order_acquire) + crew_bytes.load(std::memory_order_relaxed);
    if (allowed_ == 0) {
      // The first one joins as soon as the stream is judged too slow (or has stalled).
      step_rate_ = stream_rate(now).value_or(0);
      step_at_ = now;
      step_total_ = total;
      allowed_ = 1;
      return true;
    }
    if (ramp_over_) return false;
    const double elapsed = std::chrono::duration<double>(now - step_at_).count();
    if (elapsed < std::max(kRampStep, 2 * head_latency()) || total - step_total_ < kRampBytes) return false;
    const double rate = static_cast<double>(total - step_total_) / elapsed;
    if (rate < step_rate_ * 1.15) {
      ramp_over_ = ++flat_steps_ >= 2;
      step_at_ = now;
      step_total_ = total;
      return false;
    }
    flat_steps_ = 0;
    step_rate_ = rate;
    step_at_ = now;
    step_total_ = total;
    allowed_ *= 2;
    return true;
  }

  // Asks for Ctrl-C with the mutex released (the poll may run the interpreter's signal handlers). Called with
  // the mutex held.
  static bool stop_asked(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const bool stop = corvane_core::interrupt_requested();
    lock.lock();
    return stop;
  }

  // Who has each range: nobody yet, the stream (always a prefix of the ranges, up to front_), or a
  // crew member's request.
  enum class Owner : std::uint8_t { Free, Stream, Crew };
  // Called with the mutex held.
  bool past_end(std::size_t i) const {
    return sized_ && ranges[i].start >= size;
  }
  ByteRange clipped(std::size_t i) const {
    ByteRange r = ranges[i];
    if (sized_ && size > 0 && r.end != kOpenEnd && r.end >= size) r.end = size - 1;
    return r;
  }
  // The last range nobody has that holds bytes of the file (ranges are claimed from the back).
  std::optional<std::size_t> last_free() const {
    for (std::size_t i = ranges.size(); i > front_; --i) {
      if (owner_[i - 1] == Owner::Free && !past_end(i - 1)) return i - 1;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Owner> owner_;
  std::size_t capacity_ = 0;
  std::size_t front_ = 0;
  std::size_t speculative_left_ = 0;
  std::size_t planned_ = std::numeric_limits<std::size_t>::max();  // ranges planned before the size
  bool speculative_ = false;
  bool sized_ = false;
  bool cancelled_ = false;
  std::size_t active_ = 0;   // crew members holding a range
  std::size_t allowed_ = 0;  // how many may hold one at once
  bool ramp_over_ = false;
  int flat_steps_ = 0;  // steps in a row that did not raise the rate
  Clock::time_point step_at_{};
  std::uint64_t step_total_ = 0;
  double step_rate_ = 0;
};

constexpr std::string_view kStreamCut = "the stream reached a range fetched by another request";

// The crew's answer for one range, which the stream may take over at any time: the answer is then
// dropped at its next block.
class CrewSink final : public BodySink {
 public:
  CrewSink(WholeJob& job, std::size_t range, std::uint64_t start, BodySink& inner)
      : job_(job), range_(range), start_(start), inner_(inner) {}

  std::optional<std::string> on_head(const HttpResponse& head) override {
    if (!job_.crew_began(range_)) return std::string(kTakenOver);
    return inner_.on_head(head);
  }
  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    if (!job_.crew_received(range_, data.size())) return std::string(kTakenOver);
    auto refused = inner_.on_data(data);
    job_.crew_stored(range_);
    if (refused) return refused;
    // The image's pages for what arrived, in steps (each is one system call).
    received_ += data.size();
    if (received_ - faulted_ >= kFaultStep) {
      job_.fault_image(start_ + faulted_, start_ + received_);
      faulted_ = received_;
    }
    return std::nullopt;
  }
  std::optional<std::string> on_end() override { return inner_.on_end(); }

 private:
  static constexpr std::string_view kTakenOver = "the stream brought this range sooner";
  static constexpr std::uint64_t kFaultStep = 512 * 1024;
  WholeJob& job_;
  std::size_t range_;
  std::uint64_t start_;
  BodySink& inner_;
  std::uint64_t received_ = 0;
  std::uint64_t faulted_ = 0;
};

// The first answer of a whole-file download ("bytes=0-"). An answer that announces no size, or is
// not the whole file from byte 0, is refused (the caller then falls back to one plain GET).
class StreamSink final : public BodySink {
 public:
  StreamSink(WholeJob& job, std::uint64_t limit, std::uint32_t connections, const NoticeSink& notices)
      : job_(job), limit_(limit), connections_(connections), notices_(notices) {
    job_.image_pages = &prefault_;
  }

  std::optional<std::string> on_head(const HttpResponse& head) override {
    if (head.status == 200) {
      // The server ignored the range: this body is the file itself.
      job_.mode = WholeJob::Mode::Plain;
      plain_.emplace(limit_);
      return plain_->on_head(head);
    }
    const auto header = head.header("content-range");
    const auto cr = header ? parse_content_range(*header) : std::nullopt;
    if (head.status != 206 || !cr || !cr->total || cr->first != 0 || cr->last + 1 != *cr->total) {
      job_.mode = WholeJob::Mode::NoSize;
      return std::string("the first answer told no usable file size");
    }
    const std::uint64_t size = *cr->total;
    if (size > limit_) {
      job_.mode = WholeJob::Mode::TooLarge;
      return fmt::format("file of {} bytes exceeds the limit of {} bytes", size, limit_);
    }
    if (job_.speculative()) {
      // The crew's answers so far must be of a file of this size.
      if (job_.totals->disagreement(size)) {
        job_.mode = WholeJob::Mode::NoSize;
        return std::string("the answers disagree on the file size");
      }
      job_.settle(size, plan_tail(job_.ranges.back().end + 1, size, connections_, job_.room()));
    } else {
      job_.plan(plan_whole_file_ranges(size, connections_), 0);
      if (job_.ranges.size() == 1) {
        job_.mode = WholeJob::Mode::Plain;
        plain_.emplace(limit_);
        expected_ = size;
        ranged_ = true;
        return plain_->on_head(head);
      }
      job_.totals = std::make_unique<TotalAgreement>(size);
      job_.settle(size, {});
    }
    job_.mode = WholeJob::Mode::Ranged;
    claim_next();
    if (job_.prepared != nullptr) {
      // The image was made ready while the answer was awaited.
      direct_ = job_.prepared->wait();
      if (direct_ == nullptr) return std::string("out of memory");
      if (job_.launch) job_.launch();
      return std::nullopt;
    }
    // The stream's buffer becomes the file image, its pages faulted in beside the transfer (never
    // far ahead of the bytes that arrived). Up to kMaxReserve it is reserved at once, as a body of
    // announced length is; a larger one only once the first range has arrived in full, so a size
    // claimed by an answer that then sends nothing never reserves much.
    try {
      front_.reserve(static_cast<std::size_t>(size <= kMaxReserve ? size : current_range_.end + 1));
    } catch (const std::bad_alloc&) {
      front_.reserve(static_cast<std::size_t>(current_range_.end + 1));
    }
    if (front_.capacity() >= size) {
      prefault_.start(front_.data(), front_.capacity(), 0);
      job_.image_base.store(front_.data(), std::memory_order_release);
    }
    if (job_.launch) job_.launch();
    return std::nullopt;
  }

  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    if (plain_) {
      if (expected_ && data.size() > *expected_ - received_) {
        return fmt::format("byte range bytes=0- returned more than {} bytes", *expected_);
      }
      received_ += data.size();
      return plain_->on_data(data);
    }
    while (!data.empty()) {
      if (!current_) {
        // Bytes past the end of the file it stated: the answer contradicts itself.
        if (job_.stream_pos.load(std::memory_order_relaxed) >= job_.size) {
          return fmt::format("byte range bytes=0- returned more than {} bytes", job_.size);
        }
        cut_ = true;
        return std::string(kStreamCut);
      }
      const ByteRange r = current_range_;
      const std::uint64_t left = r.end + 1 - (r.start + in_range_);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      if (direct_ != nullptr) {
        std::memcpy(direct_ + r.start + in_range_, data.data(), take);
      } else {
        try {
          front_.insert(front_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        } catch (const std::bad_alloc&) {
          return std::string("out of memory");
        }
        prefault_.add(take);
      }
      in_range_ += take;
      data = data.subspan(take);
      if (!seen_data_) {
        seen_data_ = true;
        job_.first_data(take);
      }
      job_.stream_pos.store(r.start + in_range_, std::memory_order_release);
      if (in_range_ == r.end - r.start + 1) {
        if (auto refused = finish_current()) return refused;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> on_end() override {
    if (plain_) {
      if (expected_ && received_ != *expected_) {
        return fmt::format("byte range bytes=0- returned {} bytes, expected {}", received_, *expected_);
      }
      return plain_->on_end();
    }
    if (current_) {
      return fmt::format("byte range bytes=0- ended at byte {} of {}",
                         job_.ranges[*current_].start + in_range_, job_.size);
    }
    return std::nullopt;
  }

  Bytes take_plain() { return plain_ ? plain_->take() : Bytes{}; }
  // Whether the server answered the range (as opposed to sending the file with 200).
  bool ranged() const { return ranged_ || !plain_; }
  // The image while the crew's ranges are appended to it (its pages go on being faulted in).
  Bytes& image() { return front_; }
  Bytes take_front() {
    prefault_.stop();
    return std::move(front_);
  }
  // Whether the stream stopped on purpose, every range it took being complete.
  bool cut() const { return cut_; }
  // The range the stream was in when it failed.
  std::optional<std::size_t> current() const { return current_; }

 private:
  std::optional<std::string> finish_current() {
    const std::size_t i = *current_;
    if (i == 0 && direct_ == nullptr && front_.capacity() < job_.size) {
      try {
        front_.reserve(static_cast<std::size_t>(job_.size));
      } catch (const std::bad_alloc&) {
        return std::string("out of memory");
      }
      // The pages of the rest of the image, the crew's ranges included, are faulted in beside
      // the transfer.
      prefault_.start(front_.data(), front_.capacity(), front_.size());
      job_.image_base.store(front_.data(), std::memory_order_release);
    }
    job_.results[i] = {};
    write_progress(notices_, job_.finished.fetch_add(1) + 1, job_.chunk_count());
    claim_next();
    return std::nullopt;
  }

  void claim_next() {
    in_range_ = 0;
    current_ = job_.claim_front();
    if (current_) current_range_ = job_.range(*current_);
  }

  WholeJob& job_;
  std::uint64_t limit_;
  std::uint32_t connections_;
  const NoticeSink& notices_;
  std::optional<VectorSink> plain_;
  std::optional<std::uint64_t> expected_;
  bool ranged_ = false;
  std::uint64_t received_ = 0;
  std::optional<std::size_t> current_;
  ByteRange current_range_{};
  std::uint8_t* direct_ = nullptr;  // the prepared image, when the stream writes into it
  std::uint64_t in_range_ = 0;
  bool cut_ = false;
  bool seen_data_ = false;
  Bytes front_;
  Prefault prefault_;  // declared after the buffer: stopped before it is freed
};

// The stream holds a prefix of the ranges and the crew the rest, in range order: each of the
// crew's parts is appended to the stream's buffer (its capacity is the file size, so no byte of
// the image is written twice) as soon as it and those before it are in, while the later ones
// still arrive. Ranges past the end of the file (asked before its size was known) hold nothing.
// Returns the first failure in range order.
std::optional<QuorlinError> assemble_image(WholeJob& job, PreparedImage& prepared, StreamSink& stream,
                                           std::string_view url, std::size_t n) {
  std::optional<QuorlinError> failure;
  Bytes& image = job.prepared != nullptr ? prepared.bytes() : stream.image();
  // A prepared image holds the planned ranges in place; a smaller file ends inside them.
  if (job.prepared != nullptr && image.size() > job.size) {
    image.resize(static_cast<std::size_t>(job.size));
    // The crew may still write its last blocks below the file's end, never past it.
    prepared.release_unused();
  }
  const std::size_t streamed = job.stream_ranges();
  for (std::size_t i = 0; i < n && !failure; ++i) {
    if (i < streamed) {
      if (!job.results[i]) failure = job.results[i].error();
      continue;
    }
    if (!job.wait_ready(i)) {
      failure = interrupted_error(url);
    } else if (!job.results[i]) {
      failure = job.results[i].error();
    } else if (job.direct(i)) {
      // In place already.
    } else if (job.ranges[i].start != image.size()) {
      failure = read_error(url, "ranges leave a gap");
    } else {
      try {
        image.insert(image.end(), job.parts[i].begin(), job.parts[i].end());
      } catch (const std::bad_alloc&) {
        failure = read_error(url, "out of memory");
      }
      Bytes().swap(job.parts[i]);
    }
  }
  return failure;
}

}  // namespace

std::expected<Bytes, QuorlinError> DownloadClient::get_bytes_parallel_whole(std::string_view url) const {
  if (cache_) {
    if (auto hit = cache_->get(url)) return std::move(*hit);
  }
  // No separate size request: the first answer states the size while it already delivers bytes.
  const bool sequential = is_nomads_url(url) || config_.connections <= 1;
  const std::string host = host_key(url);
  // 0: nothing expected.
  const std::uint64_t expected = sequential ? 0 : host_sizes().expected(host).value_or(0);
  PreparedImage prepared;  // outlives the crew, which writes into it
  WholeJob job;
  const auto run = [this, url, &job](std::size_t i) {
    const ByteRange r = job.range(i);
    std::expected<Bytes, QuorlinError> got;
    try {
      VectorSink kept(r.end - r.start + 1);
      std::optional<DirectSink> placed;
      if (job.direct(i)) placed.emplace(*job.prepared, r);
      BodySink& inner = placed ? static_cast<BodySink&>(*placed) : kept;
      RangeSink checked(r, inner, job.totals.get());
      CrewSink sink(job, i, r.start, checked);
      auto response = get_response_following_redirects(url, range_text(r.start, r.end), &sink);
      if (!response) {
        got = std::unexpected(response.error());
      } else if (response->body_error) {
        got = std::unexpected(body_error(url, *response));
      } else {
        got = kept.take();
      }
    } catch (const std::bad_alloc&) {
      got = std::unexpected(read_error(url, "out of memory"));
    } catch (...) {
      got = std::unexpected(read_error(url, "unexpected failure"));
    }
    // A range the stream took over is the stream's, whatever became of this request.
    if (!job.crew_settled(i)) return;
    if (got) {
      job.parts[i] = std::move(*got);
      write_progress(notices_, job.finished.fetch_add(1) + 1, job.chunk_count());
    } else {
      job.results[i] = std::unexpected(std::move(got.error()));
    }
    job.crew_ready(i);
  };
  if (!sequential) {
    job.launch = [this, &job, run] {
      job.crew = std::make_unique<IoCrew>([&job] { return job.claim_for_crew(); },
                                          [&job, run](std::size_t i) {
                                            run(i);
                                            job.release();
                                          },
                                          std::min<std::size_t>(config_.connections, job.ranges.size()) - 1,
                                          [&job] { return job.crew_wanted(); });
      job.crew->start();
    };
  }
  if (expected > 0) {
    // The ranges past the first are asked together with it. Room is left for the rest of a file
    // up to the read limit (in ranges of up to kMaxRangeSize, larger when that is not enough).
    job.plan(plan_speculative_ranges(expected, config_.connections), kMaxPlannedRanges);
    job.totals = std::make_unique<TotalAgreement>();
    job.speculate(job.ranges.size() - 1);
    // A quarter more is reserved (not made resident) for a larger file's rest.
    prepared.start(expected, expected + expected / 4);
    job.prepared = &prepared;
  }
  StreamSink stream(job, config_.bytes_limit, config_.connections, notices_);
  // Whatever way the call ends, the crew stops asking and is joined before the stream's buffer
  // (which it faults in) goes.
  struct CrewStop {
    WholeJob& job;
    void operator()() const {
      job.cancel();
      if (job.crew) job.crew->join();
    }
    ~CrewStop() { (*this)(); }
  } stop_crew{job};
  // Why the stream's request ended before its body did.
  std::optional<QuorlinError> stream_error;
  {
    job.sent = Clock::now();
    if (expected > 0) {
      job.launch();
      job.launch = nullptr;
    }
    auto response = get_response_following_redirects(url, range_text(0, kOpenEnd), &stream);
    job.end_stream();
    if (!response) {
      // Whatever went wrong with a ranged request, one plain GET may still work.
      if (job.mode == WholeJob::Mode::Undecided) {
        stop_crew();
        return get_bytes(url);
      }
      stream_error = std::move(response.error());
    } else if (response->body_error) {
      stream_error = body_error(url, *response);
    }
  }
  switch (job.mode) {
    case WholeJob::Mode::Undecided:
    case WholeJob::Mode::NoSize:
      stop_crew();
      host_sizes().forget(host);
      return get_bytes(url);
    case WholeJob::Mode::TooLarge:
      return std::unexpected(stream_error.value_or(read_error(url, "file exceeds the read limit")));
    case WholeJob::Mode::Plain: {
      stop_crew();
      if (stream_error) return std::unexpected(std::move(*stream_error));
      Bytes bytes = stream.take_plain();
      // A server that ignores ranges sends no size worth planning for.
      if (stream.ranged()) {
        host_sizes().note(host, bytes.size(), job.first_answer_latency());
      } else {
        host_sizes().forget(host);
      }
      if (cache_) cache_->put(url, bytes);
      return bytes;
    }
    case WholeJob::Mode::Ranged:
      break;
  }
  if (stream_error && !stream.cut()) {
    const auto i = stream.current();
    // Past its last range the stream fails only by sending more than the file it stated.
    if (!i) return std::unexpected(std::move(*stream_error));
    job.results[*i] = std::unexpected(std::move(*stream_error));
  }
  // The stream is over: the plan no longer changes.
  const std::size_t n = job.chunk_count();
  if (job.crew) {
    job.crew->work();
  } else {
    // NOMADS, or one connection: what the stream did not reach (it was cut short) comes range by
    // range on this thread.
    while (const auto i = job.claim_back()) run(*i);
  }
  std::optional<QuorlinError> failure = assemble_image(job, prepared, stream, url, n);
  stop_crew();
  // The ranges were checked in order: this is the first failure in range order.
  if (failure) return std::unexpected(std::move(*failure));
  Bytes bytes = job.prepared != nullptr ? std::move(prepared.bytes()) : stream.take_front();
  if (bytes.size() != job.size) {
    return std::unexpected(QuorlinError::http(fmt::format(
        "parallel whole-file download for {} returned {} bytes, expected {}", url, bytes.size(), job.size)));
  }
  host_sizes().note(host, bytes.size(), job.first_answer_latency());
  write_done(notices_, n, bytes.size());
  if (cache_) cache_->put(url, bytes);
  return bytes;
}

}  // namespace fetchcore
