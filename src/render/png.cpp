#include "render/png.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/atomic_file.hpp"
#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "render/render_internal.hpp"
#include "render/row_deflate.hpp"

namespace corvane_render {
namespace {

using Clock = std::chrono::steady_clock;

using corvane_core::ms_since;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, std::uint32_t(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size != 0) out.insert(out.end(), data, data + size);
  put_u32(out, std::uint32_t(libdeflate_crc32(0, out.data() + start, size + 4)));
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// ----- one zlib stream from independently deflated slices -----
// Each slice of the filtered image is deflated on its own (raw deflate, the same level as a whole
// stream would use) and the slices are joined the way a full flush joins them: the last block of
// every slice but the final one loses its final-block bit and is followed by an empty stored block,
// which ends byte-aligned, so the next slice's bits start on a byte of their own. The stream checksum
// is the Adler-32 of the slices, combined. The compressor does not say where its last block starts,
// so that is found by walking the slices' blocks (symbol codes only: nothing is decompressed), after
// all slices are deflated, several slices at once.
namespace deflate_walk {

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Bits read from the low end of a 64-bit buffer; bits past the end of the data read as zeros.
struct Bits {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0, pos = 0;  // bytes loaded into buf so far
  std::uint64_t buf = 0;
  unsigned have = 0;
  // At least 56 bits in buf.
  [[gnu::always_inline]] void refill() {
    if (pos + 8 <= n) [[likely]] {
      std::uint64_t v;
      std::memcpy(&v, p + pos, 8);
      buf |= v << have;
      pos += (63 - have) >> 3;
      have |= 56;
      return;
    }
    while (have <= 56) {
      buf |= std::uint64_t(pos < n ? p[pos] : 0) << have;
      ++pos;
      have += 8;
    }
  }
  [[gnu::always_inline]] void skip(unsigned count) {
    buf >>= count;
    have -= count;
  }
  std::uint32_t take(unsigned count) {
    refill();
    const std::uint32_t v = std::uint32_t(buf & ((std::uint64_t{1} << count) - 1));
    skip(count);
    return v;
  }
  std::size_t bit_position() const { return pos * 8 - have; }
  bool overrun() const { return bit_position() > n * 8; }
};

// Table entries: bits 0-7 the bits to skip (the code and its extra bits), bit 8 set for a length
// symbol, bit 9 for anything else than a literal, length or distance (the end of the block, or a
// code longer than the table); bits 16 up the symbol, from slow() and in a code-length code's table.
constexpr std::uint32_t kLengthBit = 1u << 8, kSpecialBit = 1u << 9, kSlow = kLengthBit | kSpecialBit;

// A canonical Huffman code read through a direct table of kBits bits; longer codes are read from
// the counts and the sorted symbols.
template <int kBits>
class Code {
 public:
  enum class Alphabet { LiteralLength, Distance, CodeLength };
  static constexpr std::uint32_t kMask = (1u << kBits) - 1;

  // False for lengths that do not form a usable code.
  bool build(const std::uint8_t* lengths, int n, Alphabet alphabet) {
    alphabet_ = alphabet;
    std::fill(std::begin(count_), std::end(count_), std::uint16_t{0});
    for (int s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = left * 2 - count_[len];
      if (left < 0) return false;  // over-subscribed
    }
    std::uint16_t offs[16] = {};
    for (int len = 1; len < 15; ++len) offs[len + 1] = std::uint16_t(offs[len] + count_[len]);
    for (int s = 0; s < n; ++s) {
      if (lengths[s] != 0) symbol_[offs[lengths[s]]++] = std::uint16_t(s);
    }
    std::fill(std::begin(table_), std::end(table_), kSlow);
    std::uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 15; ++len) {
      for (int i = 0; i < count_[len]; ++i, ++k, ++code) {
        if (len > kBits) continue;
        std::uint32_t rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        const std::uint32_t e = entry(symbol_[k], len);
        for (std::uint32_t r = rev; r <= kMask; r += 1u << len) table_[r] = e;
      }
      code <<= 1;
    }
    return true;
  }

  [[gnu::always_inline]] std::uint32_t operator[](std::uint64_t bits) const { return table_[bits & kMask]; }

  // The entry of any code, with its symbol; kSlow when the bits are not a code.
  std::uint32_t slow(std::uint64_t bits) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= int((bits >> (len - 1)) & 1u);
      const int c = count_[len];
      if (code - c < first) {
        const std::uint16_t s = symbol_[index + (code - first)];
        const std::uint32_t e = entry(s, len);
        return e == kSlow ? kSlow : e | std::uint32_t(s) << 16;
      }
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return kSlow;
  }

 private:
  std::uint32_t entry(std::uint16_t s, int len) const {
    if (alphabet_ == Alphabet::LiteralLength) {
      if (s < 256) return std::uint32_t(len);
      if (s == 256) return std::uint32_t(len) | kSpecialBit;
      if (s > 285) return kSlow;  // 286 and 287 are not in a valid stream
      return (std::uint32_t(len) + kLengthExtra[s - 257]) | kLengthBit;
    }
    if (alphabet_ == Alphabet::Distance) return s > 29 ? kSlow : std::uint32_t(len) + kDistExtra[s];
    return std::uint32_t(len) | std::uint32_t(s) << 16;  // a code-length symbol is read for its value
  }

  Alphabet alphabet_ = Alphabet::LiteralLength;
  std::uint32_t table_[1u << kBits];
  std::uint16_t count_[16];
  std::uint16_t symbol_[320];
};

using LitCode = Code<11>;
using DistCode = Code<9>;

struct Tables {
  LitCode lit;
  DistCode dist;
};

bool read_dynamic_tables(Bits& in, Tables& t) {
  const int nlit = int(in.take(5)) + 257, ndist = int(in.take(5)) + 1, ncode = int(in.take(4)) + 4;
  if (nlit > 286 || ndist > 30) return false;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t lengths[320] = {};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = std::uint8_t(in.take(3));
  Code<7> lencode;
  if (!lencode.build(lengths, 19, Code<7>::Alphabet::CodeLength)) return false;
  std::fill(std::begin(lengths), std::end(lengths), std::uint8_t{0});
  for (int i = 0; i < nlit + ndist;) {
    in.refill();
    const std::uint32_t e = lencode[in.buf];  // code lengths take at most 7 bits: all in the table
    if (e == kSlow) return false;
    in.skip(e & 0xFF);
    const std::uint32_t s = e >> 16;
    if (s < 16) {
      lengths[i++] = std::uint8_t(s);
      continue;
    }
    std::uint8_t repeat = 0;
    int times = 0;
    if (s == 16) {
      if (i == 0) return false;
      repeat = lengths[i - 1];
      times = 3 + int(in.take(2));
    } else if (s == 17) {
      times = 3 + int(in.take(3));
    } else {
      times = 11 + int(in.take(7));
    }
    if (i + times > nlit + ndist) return false;
    while (times-- > 0) lengths[i++] = repeat;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return t.lit.build(lengths, nlit, LitCode::Alphabet::LiteralLength) &&
         t.dist.build(lengths + nlit, ndist, DistCode::Alphabet::Distance);
}

const Tables& fixed_tables() {
  static const Tables fixed = [] {
    Tables t;
    std::uint8_t l[288];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    t.lit.build(l, 288, LitCode::Alphabet::LiteralLength);
    std::fill(l, l + 30, std::uint8_t{5});
    t.dist.build(l, 30, DistCode::Alphabet::Distance);
    return t;
  }();
  return fixed;
}

// One raw deflate stream being walked.
struct Walker {
  enum State : std::uint8_t { kIdle, kWalking, kFound, kFailed };
  Bits in;
  const Tables* code = nullptr;  // of the block being walked
  std::unique_ptr<Tables> own;   // a dynamic block's
  std::size_t header = 0;        // where the block being walked starts
  bool last = false;             // the block is the final one
  State state = kIdle;
  std::size_t* header_bit = nullptr;
  std::size_t* end_bit = nullptr;

  void fail() { state = kFailed; }

  // Reads block headers (stored blocks are skipped whole) up to a Huffman-coded block.
  [[gnu::noinline]] void next_block() {
    for (;;) {
      header = in.bit_position();
      last = in.take(1) != 0;
      const std::uint32_t type = in.take(2);
      if (type == 1) {
        code = &fixed_tables();
        return;
      }
      if (type == 2) {
        if (!own) own = std::make_unique<Tables>();
        if (!read_dynamic_tables(in, *own)) return fail();
        code = own.get();
        return;
      }
      if (type != 0) return fail();
      in.skip(in.have % 8);  // to the byte boundary
      const std::uint32_t len = in.take(16), nlen = in.take(16);
      const std::size_t byte = in.bit_position() / 8;
      if ((len ^ 0xFFFFu) != nlen || byte > in.n || len > in.n - byte) return fail();
      in.pos = byte + len, in.buf = 0, in.have = 0;
      if (last) return end_block();
    }
  }

  void end_block() {
    if (in.overrun()) return fail();
    if (!last) return next_block();
    *header_bit = header;
    *end_bit = in.bit_position();
    state = (*end_bit + 7) / 8 == in.n ? kFound : kFailed;
  }

  // A symbol whose table entry was special: the end of the block, or a long code.
  [[gnu::noinline]] void special(std::uint32_t e) {
    if (e == kSlow) e = code->lit.slow(in.buf);
    if (e == kSlow) return fail();
    in.skip(e & 0xFF);
    if (e & kSpecialBit) return end_block();
    if (e & kLengthBit) {
      const std::uint32_t d = code->dist.slow(in.buf);
      if (d == kSlow) return fail();
      in.skip(d & 0xFF);
    }
    if (in.overrun()) return fail();
  }

  // A length whose distance code is longer than the table.
  [[gnu::noinline]] void long_distance(unsigned length_bits) {
    in.skip(length_bits);
    const std::uint32_t d = code->dist.slow(in.buf);
    if (d == kSlow) return fail();
    in.skip(d & 0xFF);
    if (in.overrun()) return fail();
  }

  // One literal, or one length with its distance. The distance entry is read after either and
  // counted for a length only: the walk does not branch on what the symbol was.
  [[gnu::always_inline]] void step() {
    in.refill();
    const std::uint32_t e = code->lit[in.buf];
    if (e & kSpecialBit) [[unlikely]] return special(e);
    const unsigned n1 = e & 0xFF;
    const std::uint32_t d = code->dist[in.buf >> n1];
    const std::uint32_t length = 0u - ((e >> 8) & 1u);
    if (d & length & kSpecialBit) [[unlikely]] return long_distance(n1);
    in.skip(n1 + (d & length & 0xFF));
    if (in.pos > in.n + 8) [[unlikely]] return end_overrun();
  }
  [[gnu::noinline]] void end_overrun() {
    if (in.overrun()) fail();
  }
};

// Where the final block of each raw deflate stream starts and where its end-of-block code ends, in
// bits from the stream's start; false when a stream does not parse or its last block does not end
// in its last byte. Four streams are walked at once, a symbol of each in turn: a stream's symbols
// depend on each other one after the other, four streams' do not.
bool find_final_blocks(std::span<const std::span<const std::uint8_t>> streams, std::size_t* header_bits,
                       std::size_t* end_bits) {
  constexpr int kLanes = 4;
  Walker lane[kLanes];
  std::size_t next = 0;
  bool failed = false;
  // Gives the lane the next stream that has a Huffman-coded block to walk; false when none is left
  // (or a stream failed), and the lane is idle.
  auto start = [&](Walker& w) {
    while (next < streams.size() && !failed) {
      const std::size_t i = next++;
      w.in = Bits{streams[i].data(), streams[i].size()};
      w.header_bit = &header_bits[i];
      w.end_bit = &end_bits[i];
      w.state = Walker::kWalking;
      w.next_block();
      if (w.state == Walker::kWalking) return true;
      failed = w.state == Walker::kFailed;  // else found already: only stored blocks
    }
    w.state = Walker::kIdle;
    return false;
  };
  int walking = 0;
  for (auto& w : lane) walking += start(w) ? 1 : 0;
  while (walking > 0 && !failed) {
#pragma GCC unroll 4
    for (int k = 0; k < kLanes; ++k) {
      Walker& w = lane[k];
      if (w.state != Walker::kWalking) continue;
      w.step();
      if (w.state == Walker::kWalking) [[likely]] continue;
      failed = failed || w.state == Walker::kFailed;
      if (!start(w)) --walking;
    }
  }
  return !failed;
}

}  // namespace deflate_walk

// One compressor per level and thread, kept between encodes.
libdeflate_compressor* thread_compressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> t_comp[2];
  auto& comp = t_comp[level == 6 ? 1 : 0];
  if (!comp) comp.reset(libdeflate_alloc_compressor(level));
  return comp.get();
}

// The filtered form of rows y0..y1-1 (filter byte, then the row), at `raw`.
void filter_rows(const RgbaImage& image, bool up, std::uint32_t y0, std::uint32_t y1, std::uint8_t* raw) {
  const std::size_t stride = std::size_t(image.width) * 4;
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint8_t* row = raw + (stride + 1) * (y - y0);
    const std::uint8_t* src = image.pixels.data() + stride * y;
    row[0] = up ? 2 : 0;
    if (!up || y == 0) {
      std::memcpy(row + 1, src, stride);
      continue;
    }
    // Sixteen bytes at a time (the compiler does not vectorise this loop by itself at -O2).
    using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
    const std::uint8_t* prev = src - stride;
    std::size_t i = 0;
    for (; i + 16 <= stride; i += 16) {
      Bytes16 a, b;
      std::memcpy(&a, src + i, 16);
      std::memcpy(&b, prev + i, 16);
      a -= b;
      std::memcpy(row + 1 + i, &a, 16);
    }
    for (; i < stride; ++i) row[1 + i] = std::uint8_t(src[i] - prev[i]);
  }
}

std::string display_path(const std::filesystem::path& path) {
  // Bytes that are not valid UTF-8 are shown as replacement characters.
  const std::string raw = path.string();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::expected<DurationMs, CorvaneRenderError> write_png(const std::filesystem::path& path,
                                                        const std::vector<std::uint8_t>& bytes,
                                                        std::uint32_t width, std::uint32_t height) {
  const auto t = Clock::now();
  std::error_code ec;
  if (width == 0 || height == 0 || bytes.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);  // an empty canvas has no PNG form
  } else {
    corvane_core::AtomicWriteOptions o;
    o.fsync = false;
    ec = corvane_core::write_file_atomic(path, std::span<const std::uint8_t>(bytes), o);
  }
  if (ec) return std::unexpected(render_error::WriteFile{display_path(path), ec});
  return ms_since(t);
}

}  // namespace

std::string_view png_compression_name(PngCompression c) {
  switch (c) {
    case PngCompression::Default:
      return "default";
    case PngCompression::Fast:
      return "fast";
    case PngCompression::Fastest:
      return "fastest";
  }
  return "default";
}

std::optional<PngCompression> parse_png_compression(std::string_view text) {
  for (auto c : {PngCompression::Default, PngCompression::Fast, PngCompression::Fastest}) {
    if (png_compression_name(c) == text) return c;
  }
  return std::nullopt;
}

std::uint32_t png_detail::adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_len) {
  constexpr std::uint32_t kBase = 65521;
  const std::uint32_t rem = std::uint32_t(second_len % kBase);
  std::uint32_t a = first & 0xFFFF;
  std::uint32_t b = std::uint32_t((std::uint64_t(rem) * a) % kBase);
  a += (second & 0xFFFF) + kBase - 1;
  b += (first >> 16) + (second >> 16) + kBase - rem;
  if (a >= kBase) a -= kBase;
  if (a >= kBase) a -= kBase;
  if (b >= 2 * kBase) b -= 2 * kBase;
  if (b >= kBase) b -= kBase;
  return (b << 16) | a;
}

namespace {

// Slices of whole rows are a few hundred kilobytes of filtered image each: that costs well under one
// percent of size against one stream.
constexpr std::size_t kSliceBytes = std::size_t{384} << 10;

// The zlib stream of the filtered image as slices of `slice_rows` rows, each filtered and deflated
// on its own (several at once) and joined as described above; empty when a slice does not parse,
// which a sound compressor never causes. A slice is filtered and deflated in its task's scratch (a
// slice's size, kept by the worker thread) and only its compressed bytes are kept, so an encode
// holds about its output, not the filtered image and a deflate bound of it besides; many maps
// encoding at once stay within a few megabytes each.
std::vector<std::uint8_t> sliced_zlib_stream(const RgbaImage& image, bool up, int level, std::uint32_t slice_rows,
                                             std::uint32_t slices) {
  const std::uint32_t h = image.height;
  const std::size_t stride = std::size_t(image.width) * 4;
  struct Slice {
    std::uint32_t y0 = 0, y1 = 0;
    std::vector<std::uint8_t> z;  // the slice's deflate stream, with room for its end (below)
    std::uint32_t adler = 1;
    bool ok = false;
  };
  std::vector<Slice> plan(slices);
  for (std::uint32_t i = 0; i < slices; ++i) {
    plan[i].y0 = i * slice_rows;
    plan[i].y1 = std::min(h, plan[i].y0 + slice_rows);
  }
  // Isolated: a thread waiting here runs only this encode's slices.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::uint32_t(0), slices, [&](std::uint32_t i) {
      // A slice is the unit of asking: a large frame stops within a slice's deflate of a Ctrl-C.
      corvane_core::stop_if_interrupted();
      thread_local std::vector<std::uint8_t> t_in, t_out;
      Slice& s = plan[i];
      const std::size_t n = (stride + 1) * (s.y1 - s.y0);
      if (t_in.size() < n) t_in.resize(n);
      filter_rows(image, up, s.y0, s.y1, t_in.data());
      s.adler = std::uint32_t(libdeflate_adler32(1, t_in.data(), n));
      if (level == 1) {
        // Ends in its own empty stored block (the last slice: the final block), so it is joined as is.
        png_detail::deflate_rows({t_in.data(), n}, stride + 1, i + 1 == slices, s.z);
        s.ok = true;
        if (t_in.capacity() > 4 * kSliceBytes) t_in = {};
        return;
      }
      libdeflate_compressor* const c = thread_compressor(level);
      const std::size_t bound = libdeflate_deflate_compress_bound(c, n);
      if (t_out.size() < bound) t_out.resize(bound);
      const std::size_t size = libdeflate_deflate_compress(c, t_in.data(), n, t_out.data(), bound);
      s.ok = size != 0;
      // Room for the empty stored block that ends it (up to one byte to finish its header and
      // four of lengths).
      s.z.reserve(size + 8);
      s.z.assign(t_out.begin(), t_out.begin() + std::ptrdiff_t(size));
      // A slice far larger than the usual (a test's whole image) is not held by the thread.
      if (t_in.capacity() > 4 * kSliceBytes) t_in = {}, t_out = {};
    });
    // Every slice but the last: its final block found (a few slices per task, walked at once),
    // made not final, and followed by an empty stored block.
    const std::uint32_t walked = level == 1 ? 0 : slices - 1;
    const auto threads = std::uint32_t(std::max<std::size_t>(
        1, std::min<std::size_t>(std::size_t(tbb::this_task_arena::max_concurrency()),
                                 tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))));
    constexpr std::uint32_t kMostPerTask = 64;
    const std::uint32_t per_task = std::clamp<std::uint32_t>((walked + threads - 1) / threads, 4, kMostPerTask);
    tbb::parallel_for(std::uint32_t(0), (walked + per_task - 1) / per_task, [&](std::uint32_t task) {
      const std::uint32_t first = task * per_task, count = std::min(walked, first + per_task) - first;
      std::span<const std::uint8_t> streams[kMostPerTask];
      std::size_t header[kMostPerTask], last_end[kMostPerTask];
      for (std::uint32_t k = 0; k < count; ++k) {
        if (!plan[first + k].ok) return;
        streams[k] = {plan[first + k].z.data(), plan[first + k].z.size()};
      }
      if (!deflate_walk::find_final_blocks(std::span(streams, count), header, last_end)) {
        for (std::uint32_t k = 0; k < count; ++k) plan[first + k].ok = false;
        return;
      }
      for (std::uint32_t k = 0; k < count; ++k) {
        Slice& s = plan[first + k];
        const std::size_t size = s.z.size();
        s.z.resize(size + 8);
        std::uint8_t* const q = s.z.data();
        const std::size_t at = header[k], end_bit = last_end[k];
        q[at / 8] &= std::uint8_t(~(1u << (at % 8)));
        if (end_bit % 8 != 0) q[end_bit / 8] &= std::uint8_t((1u << (end_bit % 8)) - 1);
        const std::size_t bytes = (end_bit + 3 + 7) / 8;  // the stored block's 3 header bits, then align
        for (std::size_t b = size; b < bytes; ++b) q[b] = 0;
        q[bytes] = 0x00, q[bytes + 1] = 0x00, q[bytes + 2] = 0xFF, q[bytes + 3] = 0xFF;
        s.z.resize(bytes + 4);
      }
    });
  });
  bool ok = true;
  std::size_t total = 2 + 4;
  for (const Slice& s : plan) ok = ok && s.ok, total += s.z.size();
  std::vector<std::uint8_t> zall;
  if (ok) {
    // CMF (deflate, 32 KiB window) and FLG with the level's class and the header check.
    const std::uint8_t cmf = 0x78;
    std::uint8_t flg = std::uint8_t((level >= 6 ? 2 : 0) << 6);
    flg = std::uint8_t(flg + 31 - ((cmf * 256u + flg) % 31));
    zall.reserve(total);
    zall.push_back(cmf);
    zall.push_back(flg);
    std::uint32_t adler = plan[0].adler;
    for (std::uint32_t i = 0; i < slices; ++i) {
      zall.insert(zall.end(), plan[i].z.begin(), plan[i].z.end());
      plan[i].z = {};
      if (i != 0)
        adler = png_detail::adler32_combine(adler, plan[i].adler, (stride + 1) * (plan[i].y1 - plan[i].y0));
    }
    for (int k = 3; k >= 0; --k) zall.push_back(std::uint8_t(adler >> (8 * k)));
  }
  return zall;
}

// One stream over the whole image: filtered at once, then deflated by `comp`.
std::vector<std::uint8_t> whole_zlib_stream(const RgbaImage& image, bool up, libdeflate_compressor* comp) {
  const std::uint32_t h = image.height;
  const std::size_t n = (std::size_t(image.width) * 4 + 1) * h;
  std::vector<std::uint8_t> raw(n);
  filter_rows(image, up, 0, h, raw.data());
  std::vector<std::uint8_t> zall(libdeflate_zlib_compress_bound(comp, n));
  zall.resize(libdeflate_zlib_compress(comp, raw.data(), n, zall.data(), zall.size()));
  return zall;
}

}  // namespace

std::pair<std::vector<std::uint8_t>, DurationMs> encode_rgba_png_profile_with_options(
    const RgbaImage& image, const PngWriteOptions& options) {
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> out;
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.pixels.size() != std::size_t(w) * h * 4)
    return {std::move(out), ms_since(t0)};
  const bool up = options.compression != PngCompression::Fastest;
  const std::size_t stride = std::size_t(w) * 4;
  const int level = options.compression == PngCompression::Default ? 6 : 1;
  libdeflate_compressor* const comp = thread_compressor(level);

  // Slices of whole rows, fixed by the image alone whatever the number of threads.
  const std::uint32_t slice_rows = options.slice_rows != 0
                                       ? options.slice_rows
                                       : std::uint32_t(std::max<std::size_t>(1, kSliceBytes / (stride + 1)));
  // Sliced on one thread too, although finding where each slice's last block starts costs about a
  // twentieth of the deflate time there: the file's bytes (and so its content identity) depend on the
  // image and the mode only, never on how many threads the machine or the process has.
  const std::uint32_t slices = h / slice_rows + (h % slice_rows != 0 ? 1 : 0);
  std::vector<std::uint8_t> zall;
  // The fast modes' own deflate joins its slices by itself, a single one too.
  if (slices > 1 || level == 1) zall = sliced_zlib_stream(image, up, level, slice_rows, slices);
  // One stream over the whole image (also the way out should a slice not parse).
  if (zall.empty()) {
    corvane_core::stop_if_interrupted();
    zall = whole_zlib_stream(image, up, comp);
  }
  const std::span<const std::uint8_t> z(zall);
  const std::size_t zsize = z.size();

  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.reserve(zsize + 128);
  out.insert(out.end(), kSignature, kSignature + 8);
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  constexpr std::size_t kIdat = 1 << 20;
  for (std::size_t off = 0; off < z.size(); off += kIdat) {
    put_chunk(out, "IDAT", z.data() + off, std::min(kIdat, z.size() - off));
  }
  put_chunk(out, "IEND", nullptr, 0);
  return {std::move(out), ms_since(t0)};
}

std::expected<DrawnMap, CorvaneRenderError> draw_map_image(const MapRenderRequest& request,
                                                           const RenderSettings& settings) {
  DrawnMap map;
  auto prepared = prepare_render(request, settings, map.state_timing);
  if (!prepared) return std::unexpected(prepared.error());
  // The passes of a map ask for Ctrl-C as they draw; a stop ends the map with its interrupted outcome.
  try {
    auto [image, image_timing] =
        render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts);
    map.image = std::move(image);
    map.image_timing = image_timing;
  } catch (const corvane_core::Interrupted&) {
    return std::unexpected(render_error::Interrupted{});
  }
  const bool white = prepared->opts.background == Rgba{255, 255, 255, 255};
  map.canvas_tone = white ? prepared->opts.presentation.canvas_tone : prepared->opts.background;
  map.centre = request.domain_frame.has_value();
  map.trim = settings.trim_vertical_whitespace;
  return map;
}

DurationMs finish_map_image(DrawnMap& map) {
  const auto tp = Clock::now();
  if (map.centre)
    center_horizontal_canvas_content_in_place(map.image, map.canvas_tone,
                                              map.image_timing.centring_unmeasured);
  if (map.trim)
    trim_vertical_canvas_whitespace_in_place(map.image, map.canvas_tone);
  const DurationMs post = ms_since(tp);
  map.image_timing.postprocess_ms += post;
  map.image_timing.total_ms += post;
  return post;
}

namespace {

// The encode of a save. A stop asked for before or during it is the save's interrupted outcome:
// nothing is written, so the target keeps whatever whole file it held.
std::expected<DurationMs, CorvaneRenderError> encode_for_save(const RgbaImage& image, const PngWriteOptions& options,
                                                              std::vector<std::uint8_t>& bytes) {
  try {
    corvane_core::stop_if_interrupted();
    DurationMs encode_ms = 0;
    std::tie(bytes, encode_ms) = encode_rgba_png_profile_with_options(image, options);
    return encode_ms;
  } catch (const corvane_core::Interrupted&) {
    bytes.clear();
    return std::unexpected(render_error::Interrupted{});
  }
}

}  // namespace

std::expected<RenderPngTiming, CorvaneRenderError> save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    const RenderSettings& settings) {
  std::vector<std::uint8_t> bytes;
  return save_png_keeping_bytes(request, path, options, settings, bytes);
}

std::expected<RenderPngTiming, CorvaneRenderError> save_png_keeping_bytes(const MapRenderRequest& request,
                                                                          const std::filesystem::path& path,
                                                                          const PngWriteOptions& options,
                                                                          const RenderSettings& settings,
                                                                          std::vector<std::uint8_t>& bytes) {
  const auto t0 = Clock::now();
  // A map whose call was told to stop is not drawn at all.
  if (corvane_core::interrupt_requested()) return std::unexpected(render_error::Interrupted{});
  auto map = draw_map_image(request, settings);
  if (!map) return std::unexpected(map.error());
  finish_map_image(*map);
  RenderPngTiming timing;
  timing.state_timing = map->state_timing;
  timing.image_timing = map->image_timing;
  auto encoded = encode_for_save(map->image, options, bytes);
  render_internal::give_spare_canvas(map->image.pixels);
  if (!encoded) return std::unexpected(encoded.error());
  const DurationMs encode_ms = *encoded;
  timing.render_to_image_ms = map->image_timing.total_ms;
  timing.png_encode_ms = encode_ms;
  timing.png_output_ms = timing.render_to_image_ms + encode_ms;
  auto written = write_png(path, bytes, map->image.width, map->image.height);
  if (!written) return std::unexpected(written.error());
  timing.file_write_ms = *written;
  timing.total_ms = ms_since(t0);
  return timing;
}

std::expected<RenderPngTiming, CorvaneRenderError> save_rgba_png_profile_with_options(
    const RgbaImage& image, const std::filesystem::path& path, const PngWriteOptions& options) {
  std::vector<std::uint8_t> bytes;
  return save_rgba_png_keeping_bytes(image, path, options, bytes);
}

std::expected<RenderPngTiming, CorvaneRenderError> save_rgba_png_keeping_bytes(const RgbaImage& image,
                                                                               const std::filesystem::path& path,
                                                                               const PngWriteOptions& options,
                                                                               std::vector<std::uint8_t>& bytes) {
  const auto t0 = Clock::now();
  RenderPngTiming timing;
  auto encoded = encode_for_save(image, options, bytes);
  if (!encoded) return std::unexpected(encoded.error());
  timing.png_encode_ms = *encoded;
  auto written = write_png(path, bytes, image.width, image.height);
  if (!written) return std::unexpected(written.error());
  timing.file_write_ms = *written;
  timing.png_output_ms = timing.png_encode_ms + timing.file_write_ms;
  timing.total_ms = ms_since(t0);
  return timing;
}

std::expected<RenderPngTiming, CorvaneRenderError> save_drawn_map_keeping_bytes(
    DrawnMap& map, const std::filesystem::path& path, const PngWriteOptions& options,
    std::vector<std::uint8_t>& bytes) {
  auto saved = save_rgba_png_keeping_bytes(map.image, path, options, bytes);
  render_internal::give_spare_canvas(map.image.pixels);
  return saved;
}

std::expected<RenderPngTiming, CorvaneRenderError> NativeRenderer::save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    const RenderSettings& settings) const {
  return corvane_render::save_png_profile_with_options_and_style(request, path, options, settings);
}

}  // namespace corvane_render
