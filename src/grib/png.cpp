#include "grib/png.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <libdeflate.h>
#include <png.h>

#include "grib/unpack_detail.hpp"

namespace fieldcodec::grib2::unpack {
namespace {

using parser::be32;

// A deflate stream expands at most 1032-fold; the image cannot be larger than its data allows.
constexpr std::uint64_t kInflateRatio = 1032;

struct Source {
  const std::uint8_t* data;
  std::size_t len;
  std::size_t pos;
  std::uint64_t max_values;  // values the field may hold
  unsigned value_octets;     // octets per value of images of 8 or more bits per sample
  char error[200];
};

struct Image {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, channels = 0;
  std::size_t rowbytes = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
};

void on_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, std::size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->len - src->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

enum class Stage { Header, Rows, Done };

// Octets per value when the image has 8 or more bits per sample: ceil(bits_per_value / 8) for
// widths of 1 to 32 bits, one octet otherwise.
unsigned value_octets(unsigned bits_per_value) {
  return bits_per_value >= 1 && bits_per_value <= 32 ? (bits_per_value + 7) / 8 : 1;
}

// The values an image decodes to: one per sample below 8 bits per sample, otherwise its octets cut
// into values of `octets` each. Computed from the header alone, before anything is allocated.
std::uint64_t image_values(std::uint64_t width, std::uint64_t height, unsigned channels, unsigned depth,
                           unsigned octets) {
  if (depth < 8) return width * channels * height;
  return (width * channels * depth + 7) / 8 * height / octets;
}

// libpng reports errors by longjmp; nothing with a destructor lives in this frame, and the output
// buffers live in the caller's.
void read_png(Source* src, Image* img, Stage* stage) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, on_error, on_warning);
  if (!png) {
    std::snprintf(src->error, sizeof src->error, "cannot create PNG reader");
    return;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(src->error, sizeof src->error, "cannot create PNG reader");
    return;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  png_set_read_fn(png, src, on_read);
  png_read_info(png, info);
  img->width = png_get_image_width(png, info);
  img->height = png_get_image_height(png, info);
  img->bit_depth = png_get_bit_depth(png, info);
  img->channels = png_get_channels(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  img->rowbytes = png_get_rowbytes(png, info);
  const std::uint64_t bytes = static_cast<std::uint64_t>(img->rowbytes) * img->height;
  if (bytes > kInflateRatio * src->len) png_error(png, "image larger than its compressed data can hold");
  const std::uint64_t values = image_values(img->width, img->height, static_cast<unsigned>(img->channels),
                                            static_cast<unsigned>(img->bit_depth), src->value_octets);
  if (values > src->max_values) {
    std::snprintf(src->error, sizeof src->error, "image of %llu values exceeds the %llu the field declares",
                  static_cast<unsigned long long>(values), static_cast<unsigned long long>(src->max_values));
    png_longjmp(png, 1);
  }
  bool allocated = true;
  try {
    img->pixels.resize(static_cast<std::size_t>(bytes));
    img->rows.resize(img->height);
  } catch (...) {
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");
  for (std::uint32_t y = 0; y < img->height; ++y) img->rows[y] = img->pixels.data() + y * img->rowbytes;
  *stage = Stage::Rows;
  png_read_image(png, img->rows.data());
  *stage = Stage::Done;
  png_destroy_read_struct(&png, &info, nullptr);
}

// Cuts `bytes` octets into big-endian values of `size` octets, scaled into out.
void convert_octets(const std::uint8_t* p, std::size_t count, std::size_t size, double* out,
                    const detail::Scaling& scale) {
  switch (size) {
    case 1:
      for (std::size_t i = 0; i < count; ++i) out[i] = scale(p[i]);
      break;
    case 2:
      for (std::size_t i = 0; i < count; ++i) out[i] = scale(parser::be16(p + 2 * i));
      break;
    case 3:
      for (std::size_t i = 0; i < count; ++i) out[i] = scale(parser::be24(p + 3 * i));
      break;
    default:
      for (std::size_t i = 0; i < count; ++i) out[i] = scale(parser::be32(p + 4 * i));
      break;
  }
}

// One row of samples narrower than an octet, each its own value.
void convert_packed_row(const std::uint8_t* row, std::size_t samples, unsigned depth, double* out,
                        const detail::Scaling& scale) {
  const unsigned mask = (1u << depth) - 1;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t bit = i * depth;
    out[i] = scale((row[bit >> 3] >> (8 - depth - (bit & 7))) & mask);
  }
}

// Appends `count` big-endian values of `size` octets from p, scaled.
void append_octets(std::vector<double>& out, const std::uint8_t* p, std::size_t count, std::size_t size,
                   const detail::Scaling& scale) {
  switch (size) {
    case 1:
      detail::append_generated(out, count, [=](std::size_t i) { return scale(p[i]); });
      break;
    case 2:
      detail::append_generated(out, count, [=](std::size_t i) { return scale(parser::be16(p + 2 * i)); });
      break;
    case 3:
      detail::append_generated(out, count, [=](std::size_t i) { return scale(parser::be24(p + 3 * i)); });
      break;
    default:
      detail::append_generated(out, count, [=](std::size_t i) { return scale(be32(p + 4 * i)); });
      break;
  }
}

// Appends one row of samples narrower than an octet, each its own value.
void append_packed_row(std::vector<double>& out, const std::uint8_t* row, std::size_t samples, unsigned depth,
                       const detail::Scaling& scale) {
  const unsigned mask = (1u << depth) - 1;
  detail::append_generated(out, samples, [=](std::size_t i) {
    const std::size_t bit = i * depth;
    return scale((row[bit >> 3] >> (8 - depth - (bit & 7))) & mask);
  });
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct Inflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Inflater() { libdeflate_free_decompressor(d); }
};

// Undoes the row filter of `row` given the previous (already restored) row, for B octets per
// pixel: the left neighbours are carried in registers instead of being read back from the row.
template <std::size_t B>
bool unfilter_fixed(std::uint8_t filter, std::uint8_t* __restrict row, const std::uint8_t* __restrict prev,
                    std::size_t n) {
  std::uint8_t a[B] = {};
  std::uint8_t c[B] = {};
  std::size_t i = 0;
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (; i + B <= n; i += B)
        for (std::size_t k = 0; k < B; ++k) a[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + a[k]);
      break;
    case 2:
      for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<std::uint8_t>(row[j] + prev[j]);
      return true;
    case 3:
      for (; i + B <= n; i += B)
        for (std::size_t k = 0; k < B; ++k)
          a[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + ((a[k] + prev[i + k]) >> 1));
      break;
    case 4:
      for (; i + B <= n; i += B)
        for (std::size_t k = 0; k < B; ++k) {
          const int b = prev[i + k];
          const int pa = std::abs(b - c[k]), pb = std::abs(a[k] - c[k]), pc = std::abs(a[k] + b - 2 * c[k]);
          const int pred = (pa <= pb && pa <= pc) ? a[k] : (pb <= pc ? b : c[k]);
          a[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + pred);
          c[k] = static_cast<std::uint8_t>(b);
        }
      break;
    default:
      return false;
  }
  return i == n;  // rows hold whole pixels when B > 1 is the pixel size
}

// The general form, for any octet count per pixel.
bool unfilter_any(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                  std::size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < bpp && i < n; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
      for (std::size_t i = bpp; i < n; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      for (std::size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      for (std::size_t i = bpp; i < n; ++i) {
        const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        row[i] = static_cast<std::uint8_t>(row[i] + pred);
      }
      return true;
    default:
      return false;
  }
}

bool unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
              std::size_t bpp) {
  switch (bpp) {
    case 2:
      return unfilter_fixed<2>(filter, row, prev, n);
    case 3:
      return unfilter_fixed<3>(filter, row, prev, n);
    case 4:
      return unfilter_fixed<4>(filter, row, prev, n);
    case 6:
      return unfilter_fixed<6>(filter, row, prev, n);
    case 8:
      return unfilter_fixed<8>(filter, row, prev, n);
    default:
      return unfilter_any(filter, row, prev, n, bpp);
  }
}

// The common case decoded directly: a well-formed, non-interlaced image is inflated in one call
// and each row is restored and converted while it is in cache. Anything unusual (interlacing, an
// unknown critical chunk, a CRC or stream error) returns false and the image goes to libpng, which
// then reports what is wrong with it.
bool decode_fast(std::span<const std::uint8_t> data, const parser::DataRepresentation& drs,
                 std::uint64_t max_values, std::vector<double>& out) {
  const std::uint8_t* p = data.data();
  const std::size_t len = data.size();
  if (len < 8 + 25 || std::memcmp(p, kSignature, 8) != 0) return false;
  if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
  if (libdeflate_crc32(0, p + 12, 17) != be32(p + 29)) return false;
  const std::uint32_t width = be32(p + 16), height = be32(p + 20);
  const unsigned depth = p[24], color = p[25];
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
  if (p[26] != 0 || p[27] != 0 || p[28] != 0) return false;  // compression, filter, interlace
  unsigned channels = 0;
  switch (color) {
    case 0:
      channels = 1;
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return false;
      break;
    case 3:
      channels = 1;
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return false;
      break;
    case 2:
      channels = 3;
      if (depth != 8 && depth != 16) return false;
      break;
    case 4:
      channels = 2;
      if (depth != 8 && depth != 16) return false;
      break;
    case 6:
      channels = 4;
      if (depth != 8 && depth != 16) return false;
      break;
    default:
      return false;
  }
  const std::uint64_t pixel_bits = std::uint64_t{channels} * depth;
  const std::uint64_t rowbytes = (std::uint64_t{width} * pixel_bits + 7) / 8;
  const std::uint64_t image = rowbytes * height;
  if (image > kInflateRatio * len) return false;
  if (image_values(width, height, channels, depth, value_octets(drs.bits_per_value)) > max_values)
    return false;  // libpng reads the header again and reports the excess
  const std::size_t bpp = static_cast<std::size_t>(std::max<std::uint64_t>(1, pixel_bits / 8));

  // The chunks: IDATs (consecutive) collected, known ancillary chunks skipped, IEND ends.
  std::vector<std::span<const std::uint8_t>> idat;
  std::size_t at = 33;
  bool ended = false, idat_closed = false;
  while (at + 12 <= len) {
    const std::uint32_t n = be32(p + at);
    if (n > len - at - 12) return false;
    const std::uint8_t* type = p + at + 4;
    if (libdeflate_crc32(0, type, n + 4) != be32(type + 4 + n)) return false;
    const bool is_idat = std::memcmp(type, "IDAT", 4) == 0;
    if (is_idat) {
      if (idat_closed) return false;
      idat.emplace_back(type + 4, n);
    } else {
      if (!idat.empty()) idat_closed = true;
      if (std::memcmp(type, "IEND", 4) == 0) {
        ended = true;
        break;
      }
      if (std::memcmp(type, "IHDR", 4) == 0) return false;
      if ((type[0] & 0x20) == 0 && std::memcmp(type, "PLTE", 4) != 0) return false;  // unknown critical chunk
    }
    at += 12 + n;
  }
  if (!ended || idat.empty()) return false;
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> stream = idat.front();
  if (idat.size() > 1) {
    std::size_t total = 0;
    for (const auto& c : idat) total += c.size();
    joined.reserve(total);
    for (const auto& c : idat) joined.insert(joined.end(), c.begin(), c.end());
    stream = joined;
  }

  const std::size_t stride = static_cast<std::size_t>(rowbytes) + 1;
  const std::size_t raw_size = stride * height;
  // Every octet is written by the inflater before it is read: no zero fill.
  const auto raw_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(raw_size);
  std::uint8_t* const raw = raw_buffer.get();
  Inflater inflater;
  if (!inflater.d) return false;
  std::size_t in_used = 0, out_made = 0;
  if (libdeflate_zlib_decompress_ex(inflater.d, stream.data(), stream.size(), raw, raw_size, &in_used,
                                    &out_made) != LIBDEFLATE_SUCCESS ||
      out_made != raw_size)
    return false;

  const detail::Scaling scale(drs);
  const std::size_t rb = static_cast<std::size_t>(rowbytes);
  const std::vector<std::uint8_t> zeros(rb, 0);
  const std::uint8_t* prev = zeros.data();
  // Each row is converted right after it is restored, while it is in cache, and each value is
  // written once (appended, with no zero fill first).
  if (depth < 8) {
    const std::size_t samples = static_cast<std::size_t>(width) * channels;
    detail::reserve_huge_pages(out, samples * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = raw + y * stride + 1;
      if (!unfilter(row[-1], row, prev, rb, bpp)) return false;
      append_packed_row(out, row, samples, depth, scale);
      prev = row;
    }
    return true;
  }
  const std::size_t size = value_octets(drs.bits_per_value);
  const std::size_t count = static_cast<std::size_t>(image) / size;
  detail::reserve_huge_pages(out, count);
  if (rb % size == 0) {
    // Values never straddle rows.
    const std::size_t per_row = rb / size;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = raw + y * stride + 1;
      if (!unfilter(row[-1], row, prev, rb, bpp)) return false;
      append_octets(out, row, per_row, size, scale);
      prev = row;
    }
    return true;
  }
  // Otherwise the restored rows are joined first.
  std::uint8_t* packed = raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = raw + y * stride + 1;
    if (!unfilter(row[-1], row, prev, rb, bpp)) return false;
    prev = row;
  }
  for (std::uint32_t y = 0; y < height; ++y) std::memmove(packed + y * rb, raw + y * stride + 1, rb);
  append_octets(out, packed, count, size, scale);
  return true;
}

std::expected<std::vector<double>, GribError> decode_png(std::span<const std::uint8_t> data,
                                                         const parser::DataRepresentation& drs,
                                                         std::uint64_t max_values) {
  std::vector<double> out;
  if (data.empty()) return out;
  max_values = std::min(max_values, kMaxPoints);
  if (decode_fast(data, drs, max_values, out)) return out;
  out = {};

  Source src{data.data(), data.size(), 0, max_values, value_octets(drs.bits_per_value), {}};
  Image img;
  Stage stage = Stage::Header;
  read_png(&src, &img, &stage);
  if (stage == Stage::Header)
    return std::unexpected<GribError>(GribError::Unpack{fmt::format("PNG decode error: {}", src.error)});
  if (stage == Stage::Rows)
    return std::unexpected<GribError>(GribError::Unpack{fmt::format("PNG frame error: {}", src.error)});

  const detail::Scaling scale(drs);
  const std::uint8_t* p = img.pixels.data();
  if (img.bit_depth < 8) {
    // Several samples share an octet and each row starts on a fresh octet.
    const unsigned depth = static_cast<unsigned>(img.bit_depth);
    const std::size_t per_row = static_cast<std::size_t>(img.width) * static_cast<unsigned>(img.channels);
    out.resize(per_row * img.height);
    assert(out.size() <= max_values);
    for (std::uint32_t y = 0; y < img.height; ++y)
      convert_packed_row(p + y * img.rowbytes, per_row, depth, out.data() + y * per_row, scale);
    return out;
  }
  const std::size_t size = value_octets(drs.bits_per_value);
  out.resize(img.pixels.size() / size);
  assert(out.size() <= max_values);
  convert_octets(p, out.size(), size, out.data(), scale);
  return out;
}

}  // namespace

std::expected<std::vector<double>, GribError> unpack_png(std::span<const std::uint8_t> data,
                                                         const parser::DataRepresentation& drs,
                                                         std::uint64_t max_values) {
  return detail::guarded([&] { return decode_png(data, drs, max_values); });
}

}  // namespace fieldcodec::grib2::unpack
