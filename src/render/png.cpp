#include "render/png.hpp"

#include <libdeflate.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/atomic_file.hpp"

namespace corvane_render {
namespace {

using Clock = std::chrono::steady_clock;

DurationMs ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  if (end < start) return 0;
  return static_cast<DurationMs>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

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
// so that is found by walking the slice's blocks (symbol codes only: nothing is decompressed).
namespace deflate_walk {

class BitReader {
 public:
  BitReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // Keeps at least 56 bits buffered; bits past the end read as zeros.
  void refill() {
    if (pos_ + 8 <= n_) {
      std::uint64_t v;
      std::memcpy(&v, p_ + pos_, 8);
      buf_ |= v << have_;
      pos_ += std::size_t((63 - have_) >> 3);
      have_ |= 56;
      return;
    }
    while (have_ <= 56) {
      buf_ |= std::uint64_t(pos_ < n_ ? p_[pos_] : 0) << have_;
      ++pos_;
      have_ += 8;
    }
  }
  // The next bits, not consumed (after refill(): up to 56 of them).
  std::uint64_t bits() const { return buf_; }
  void skip(int count) {
    buf_ >>= count;
    have_ -= count;
    consumed_ += std::size_t(count);
  }
  std::uint32_t take(int count) {
    refill();
    const std::uint32_t v = std::uint32_t(buf_ & ((std::uint64_t{1} << count) - 1));
    skip(count);
    return v;
  }
  // Drops the bits up to the next byte boundary.
  void align() { skip(int((8 - consumed_ % 8) % 8)); }
  std::size_t bit_position() const { return consumed_; }
  std::size_t size_bits() const { return n_ * 8; }
  // Skips whole bytes (after align()); false when they run past the end.
  bool skip_bytes(std::size_t count) {
    const std::size_t byte = consumed_ / 8;
    if (byte > n_ || count > n_ - byte) return false;
    consumed_ += count * 8;
    pos_ = consumed_ / 8;
    buf_ = 0;
    have_ = 0;
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, pos_ = 0;
  std::uint64_t buf_ = 0;
  int have_ = 0;
  std::size_t consumed_ = 0;
};

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a symbol means to a walk over the codes: a literal, a length (a distance follows), the end
// of the block, a distance, or a code-length symbol (whose value the table reader needs).
enum Kind : std::uint16_t { kLiteral = 0, kLength = 1, kEnd = 2, kPlain = 3 };

// A canonical Huffman code. Codes of up to kFastBits bits are read from a direct table whose entry
// holds the bits to skip (code and extra bits), the kind and the symbol; longer codes are read from
// the counts and the sorted symbols.
class Huffman {
 public:
  static constexpr int kFastBits = 11;
  enum class Alphabet { LiteralLength, Distance, CodeLength };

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
    std::fill(std::begin(fast_), std::end(fast_), std::uint32_t{0});
    std::uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 15; ++len) {
      for (int i = 0; i < count_[len]; ++i, ++k, ++code) {
        if (len > kFastBits) continue;
        std::uint32_t rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        const std::uint32_t e = entry(symbol_[k], len);
        for (std::uint32_t r = rev; r < (1u << kFastBits); r += 1u << len) fast_[r] = e;
      }
      code <<= 1;
    }
    return true;
  }

  // The entry of the next symbol (the reader refilled): bits 0-4 the bits to skip, 5-6 the kind,
  // 8 up the symbol; 0 for a code that is not in the table.
  std::uint32_t next(std::uint64_t bits) const {
    const std::uint32_t e = fast_[bits & ((1u << kFastBits) - 1)];
    if (e != 0) return e;
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= int((bits >> (len - 1)) & 1u);
      const int c = count_[len];
      if (code - c < first) return entry(symbol_[index + (code - first)], len);
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return 0;
  }

 private:
  std::uint32_t entry(std::uint16_t s, int len) const {
    std::uint32_t kind = kPlain, extra = 0;
    if (alphabet_ == Alphabet::LiteralLength) {
      kind = s < 256 ? kLiteral : s == 256 ? kEnd : kLength;
      if (s > 256) extra = s <= 285 ? kLengthExtra[s - 257] : 0;
    } else if (alphabet_ == Alphabet::Distance) {
      extra = s < 30 ? kDistExtra[s] : 0;
    }
    return (std::uint32_t(len) + extra) | kind << 5 | std::uint32_t(s) << 8;
  }

  Alphabet alphabet_ = Alphabet::LiteralLength;
  std::uint32_t fast_[1 << kFastBits];
  std::uint16_t count_[16];
  std::uint16_t symbol_[320];
};

// Skips the symbols of one Huffman-coded block up to its end-of-block code.
[[gnu::always_inline]] inline bool skip_codes_in(BitReader& in, const Huffman& lit, const Huffman& dist) {
  // Every symbol takes at least one bit.
  for (std::size_t guard = in.size_bits() + 1; guard != 0; --guard) {
    in.refill();
    // A literal or length with its extra bits takes at most 20 bits, a distance at most 28: two
    // literals, or one symbol and a distance, are read from one refill.
    std::uint32_t e = lit.next(in.bits());
    if (e != 0 && (e >> 5 & 3) == kLiteral) {
      in.skip(int(e & 31));
      e = lit.next(in.bits());
      if (e != 0 && (e >> 5 & 3) == kLiteral) {
        in.skip(int(e & 31));
        continue;
      }
      in.refill();  // adds bits above those read, so e stands
    }
    if (e == 0 || (e >> 8) > 285) return false;
    in.skip(int(e & 31));
    const std::uint32_t kind = (e >> 5) & 3;
    if (kind == kLiteral) continue;
    if (kind == kEnd) return in.bit_position() <= in.size_bits();
    const std::uint32_t d = dist.next(in.bits());
    if (d == 0 || (d >> 8) > 29) return false;
    in.skip(int(d & 31));
    if (in.bit_position() > in.size_bits()) return false;
  }
  return false;
}

// The reader is copied for the loop, so that its state stays in registers (through the reference
// every symbol stored it to memory and read it back), and handed back where the block ended.
bool skip_codes(BitReader& reader, const Huffman& lit, const Huffman& dist) {
  BitReader in = reader;
  const bool ok = skip_codes_in(in, lit, dist);
  reader = in;
  return ok;
}

bool read_dynamic_tables(BitReader& in, Huffman& lit, Huffman& dist) {
  const int nlit = int(in.take(5)) + 257, ndist = int(in.take(5)) + 1, ncode = int(in.take(4)) + 4;
  if (nlit > 286 || ndist > 30) return false;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t lengths[320] = {};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = std::uint8_t(in.take(3));
  Huffman lencode;
  if (!lencode.build(lengths, 19, Huffman::Alphabet::CodeLength)) return false;
  std::fill(std::begin(lengths), std::end(lengths), std::uint8_t{0});
  for (int i = 0; i < nlit + ndist;) {
    in.refill();
    const std::uint32_t e = lencode.next(in.bits());
    if (e == 0) return false;
    in.skip(int(e & 31));
    const std::uint32_t s = e >> 8;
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
  return lit.build(lengths, nlit, Huffman::Alphabet::LiteralLength) &&
         dist.build(lengths + nlit, ndist, Huffman::Alphabet::Distance);
}

// Where the final block of a raw deflate stream starts and where its end-of-block code ends, in
// bits from the start; false for a stream that does not parse or whose last block does not end in
// its last byte.
bool find_final_block(const std::uint8_t* p, std::size_t n, std::size_t& header_bit, std::size_t& end_bit) {
  struct Tables {
    Huffman lit, dist;
  };
  static const Tables fixed = [] {
    Tables t;
    std::uint8_t l[288];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    t.lit.build(l, 288, Huffman::Alphabet::LiteralLength);
    std::fill(l, l + 30, std::uint8_t{5});
    t.dist.build(l, 30, Huffman::Alphabet::Distance);
    return t;
  }();
  BitReader in(p, n);
  auto dynamic = std::make_unique<Tables>();
  // Every block takes at least three bits.
  for (std::size_t guard = n * 8 / 3 + 1; guard != 0; --guard) {
    const std::size_t at = in.bit_position();
    const bool last = in.take(1) != 0;
    const std::uint32_t type = in.take(2);
    if (type == 0) {
      in.align();
      const std::uint32_t len = in.take(16), nlen = in.take(16);
      if ((len ^ 0xFFFFu) != nlen || !in.skip_bytes(len)) return false;
    } else if (type == 1) {
      if (!skip_codes(in, fixed.lit, fixed.dist)) return false;
    } else if (type == 2) {
      if (!read_dynamic_tables(in, dynamic->lit, dynamic->dist)) return false;
      if (!skip_codes(in, dynamic->lit, dynamic->dist)) return false;
    } else {
      return false;
    }
    if (in.bit_position() > in.size_bits()) return false;
    if (last) {
      header_bit = at;
      end_bit = in.bit_position();
      return (end_bit + 7) / 8 == n;
    }
  }
  return false;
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
  // The filtered rows and the deflate output live in this thread's buffers, kept between encodes
  // of map-sized images (every byte is written before it is read, so they are not cleared). A
  // buffer grown past kKeepBytes by an unusually large image is let go after that encode, so a
  // long-lived thread does not hold the memory of its largest image for good.
  constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
  thread_local std::unique_ptr<std::uint8_t[]> t_raw, t_z;
  thread_local std::size_t t_raw_size = 0, t_z_size = 0;
  auto buffer = [](std::unique_ptr<std::uint8_t[]>& b, std::size_t& have, std::size_t need) {
    if (have < need) {
      b.reset(new std::uint8_t[need]);
      have = need;
    }
    return b.get();
  };
  std::uint8_t* const raw = buffer(t_raw, t_raw_size, (stride + 1) * h);
  libdeflate_compressor* const comp = thread_compressor(level);

  // Slices of whole rows, fixed by the image alone whatever the number of threads.
  // A slice of a few hundred kilobytes costs well under one percent of size against one stream.
  constexpr std::size_t kSliceBytes = std::size_t{384} << 10;
  const std::uint32_t slice_rows = options.slice_rows != 0
                                       ? options.slice_rows
                                       : std::uint32_t(std::max<std::size_t>(1, kSliceBytes / (stride + 1)));
  // Sliced on one thread too, although finding where each slice's last block starts costs about a
  // tenth of the deflate time there: the file's bytes (and so its content identity) depend on the
  // image and the mode only, never on how many threads the machine or the process has.
  const std::uint32_t slices = h / slice_rows + (h % slice_rows != 0 ? 1 : 0);
  std::span<const std::uint8_t> z;
  if (slices > 1) {
    struct Slice {
      std::uint32_t y0 = 0, y1 = 0;
      std::size_t at = 0, bound = 0, size = 0;
      std::uint32_t adler = 1;
      bool ok = false;
    };
    std::vector<Slice> plan(slices);
    // Room for each slice's deflate bound, the empty stored block that ends it (up to one byte to
    // finish its header and four of lengths), the zlib header and the checksum.
    std::size_t room = 2;
    for (std::uint32_t i = 0; i < slices; ++i) {
      plan[i].y0 = i * slice_rows;
      plan[i].y1 = std::min(h, plan[i].y0 + slice_rows);
      plan[i].at = room;
      plan[i].bound = libdeflate_deflate_compress_bound(comp, (stride + 1) * (plan[i].y1 - plan[i].y0));
      room += plan[i].bound + 8;
    }
    std::uint8_t* const zb = buffer(t_z, t_z_size, room + 4);
    // Isolated: a thread waiting here runs only this encode's slices, never another encode that
    // would reuse this thread's buffers.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::uint32_t(0), slices, [&](std::uint32_t i) {
        Slice& s = plan[i];
        std::uint8_t* const in = raw + (stride + 1) * s.y0;
        const std::size_t n = (stride + 1) * (s.y1 - s.y0);
        filter_rows(image, up, s.y0, s.y1, in);
        s.adler = std::uint32_t(libdeflate_adler32(1, in, n));
        std::uint8_t* const q = zb + s.at;
        s.size = libdeflate_deflate_compress(thread_compressor(level), in, n, q, s.bound);
        if (s.size == 0) return;
        if (i + 1 == slices) {
          s.ok = true;
          return;
        }
        std::size_t header = 0, end = 0;
        if (!deflate_walk::find_final_block(q, s.size, header, end)) return;
        q[header / 8] &= std::uint8_t(~(1u << (header % 8)));
        if (end % 8 != 0) q[end / 8] &= std::uint8_t((1u << (end % 8)) - 1);
        const std::size_t bytes = (end + 3 + 7) / 8;  // the stored block's 3 header bits, then align
        for (std::size_t k = s.size; k < bytes; ++k) q[k] = 0;
        q[bytes] = 0x00, q[bytes + 1] = 0x00, q[bytes + 2] = 0xFF, q[bytes + 3] = 0xFF;
        s.size = bytes + 4;
        s.ok = true;
      });
    });
    bool ok = true;
    for (const Slice& s : plan) ok = ok && s.ok;
    if (ok) {
      // CMF (deflate, 32 KiB window) and FLG with the level's class and the header check.
      const std::uint8_t cmf = 0x78;
      std::uint8_t flg = std::uint8_t((level >= 6 ? 2 : 0) << 6);
      flg = std::uint8_t(flg + 31 - ((cmf * 256u + flg) % 31));
      zb[0] = cmf, zb[1] = flg;
      std::size_t at = 2;
      std::uint32_t adler = plan[0].adler;
      for (std::uint32_t i = 0; i < slices; ++i) {
        std::memmove(zb + at, zb + plan[i].at, plan[i].size);
        at += plan[i].size;
        if (i != 0)
          adler = png_detail::adler32_combine(adler, plan[i].adler, (stride + 1) * (plan[i].y1 - plan[i].y0));
      }
      for (int k = 3; k >= 0; --k) zb[at++] = std::uint8_t(adler >> (8 * k));
      z = std::span<const std::uint8_t>(zb, at);
    }
  } else {
    filter_rows(image, up, 0, h, raw);
  }
  if (z.empty()) {
    // One stream over the whole image (also the way out should a slice not parse, which a sound
    // compressor never causes: the rows are all filtered by now).
    const std::size_t n = (stride + 1) * h;
    const std::size_t bound = libdeflate_zlib_compress_bound(comp, n);
    std::uint8_t* const zb = buffer(t_z, t_z_size, bound);
    z = std::span<const std::uint8_t>(zb, libdeflate_zlib_compress(comp, raw, n, zb, bound));
  }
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
  for (auto [b, have] : {std::pair{&t_raw, &t_raw_size}, std::pair{&t_z, &t_z_size}}) {
    if (*have > kKeepBytes) {
      b->reset();
      *have = 0;
    }
  }
  return {std::move(out), ms_since(t0)};
}

std::expected<DrawnMap, CorvaneRenderError> draw_map_image(const MapRenderRequest& request,
                                                           StaticPlotStyle style) {
  DrawnMap map;
  auto prepared = prepare_render(request, style, map.state_timing);
  if (!prepared) return std::unexpected(prepared.error());
  auto [image, image_timing] =
      render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts);
  map.image = std::move(image);
  map.image_timing = image_timing;
  const bool white = prepared->opts.background == Rgba{255, 255, 255, 255};
  map.canvas_tone = white ? prepared->opts.presentation.canvas_tone : prepared->opts.background;
  map.centre = request.domain_frame.has_value();
  return map;
}

DurationMs finish_map_image(DrawnMap& map) {
  const auto tp = Clock::now();
  if (map.centre) center_horizontal_canvas_content_in_place(map.image, map.canvas_tone);
  if (trim_vertical_canvas_whitespace_enabled())
    map.image = trim_vertical_canvas_whitespace(map.image, map.canvas_tone);
  const DurationMs post = ms_since(tp);
  map.image_timing.postprocess_ms += post;
  map.image_timing.total_ms += post;
  return post;
}

std::expected<RenderPngTiming, CorvaneRenderError> save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    StaticPlotStyle style) {
  const auto t0 = Clock::now();
  auto map = draw_map_image(request, style);
  if (!map) return std::unexpected(map.error());
  finish_map_image(*map);
  RenderPngTiming timing;
  timing.state_timing = map->state_timing;
  timing.image_timing = map->image_timing;
  auto [bytes, encode_ms] = encode_rgba_png_profile_with_options(map->image, options);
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
  const auto t0 = Clock::now();
  RenderPngTiming timing;
  auto [bytes, encode_ms] = encode_rgba_png_profile_with_options(image, options);
  timing.png_encode_ms = encode_ms;
  auto written = write_png(path, bytes, image.width, image.height);
  if (!written) return std::unexpected(written.error());
  timing.file_write_ms = *written;
  timing.png_output_ms = timing.png_encode_ms + timing.file_write_ms;
  timing.total_ms = ms_since(t0);
  return timing;
}

std::expected<RenderPngTiming, CorvaneRenderError> NativeRenderer::save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    StaticPlotStyle style) const {
  return corvane_render::save_png_profile_with_options_and_style(request, path, options, style);
}

}  // namespace corvane_render
