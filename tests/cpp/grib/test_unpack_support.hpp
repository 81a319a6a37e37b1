// Helpers for the unpacking tests: an MSB-first bit writer, a field builder and in-memory PNG and
// JPEG 2000 encoders (libpng / OpenJPEG) for fixtures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openjpeg.h>
#include <png.h>

#include "grib/message.hpp"

namespace unpacktest {

using Octets = std::vector<std::uint8_t>;

// Packs bits into octets, with nbits_ counting the bits written so far. While nbits_ is not a
// multiple of 8, the next bit belongs in the last octet of out_. For example, put(5, 3) writes 101
// and leaves 0xA0; fs(2) then adds 001, and the same octet becomes 0xA4.
class BitWriter {
 public:
  // Appends the low `bits` bits of v, most significant first.
  BitWriter& put(std::uint64_t v, unsigned bits) {
    // `bits` may be at most 64, since a larger shift of a 64-bit value is undefined; 0 writes
    // nothing.
    for (unsigned i = bits; i-- > 0;) bit(static_cast<unsigned>((v >> i) & 1u));
    return *this;
  }
  // A fundamental-sequence codeword: `zeros` 0 bits then a 1.
  BitWriter& fs(unsigned zeros) {
    for (unsigned i = 0; i < zeros; ++i) bit(0);
    return bit(1);
  }
  // Pads with 0 bits to the next octet boundary and does nothing when already there. The padding
  // counts in bit_count(): after 3 bits it adds 5.
  BitWriter& align() {
    while (nbits_ % 8) bit(0);
    return *this;
  }
  // A copy of the octets so far; an unfinished last octet is included, its unused low bits zero.
  Octets bytes() const { return out_; }
  std::size_t bit_count() const { return nbits_; }

 private:
  BitWriter& bit(unsigned b) {
    // A new octet starts as zero, so a 0 bit needs only the count to move on.
    if (nbits_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80u >> (nbits_ % 8));
    ++nbits_;
    return *this;
  }
  Octets out_;
  std::size_t nbits_ = 0;
};

// A field of `points` points (regular grid of points x 1) with the given representation and data.
inline fieldcodec::grib2::Grib2Message field(std::uint32_t points,
                                             const fieldcodec::grib2::DataRepresentation& drs, Octets data,
                                             std::vector<bool> bitmap = {}, bool with_bitmap = false) {
  fieldcodec::grib2::Grib2Message m;
  m.grid.num_data_points = points;
  m.grid.ni = points;
  m.grid.nj = 1;
  m.data_representation = drs;
  m.raw_data = std::move(data);
  // An empty `bitmap` normally means that the message has none; with_bitmap attaches it even when
  // empty, so that case can be tested too.
  if (with_bitmap || !bitmap.empty()) m.bitmap = std::make_shared<const fieldcodec::grib2::Bitmap>(bitmap);
  return m;
}

// Compares the bit pattern, so just the positive quiet NaN with a zero payload passes; a test such
// as v != v would accept any NaN.
inline bool is_quiet_nan(double v) {
  return std::bit_cast<std::uint64_t>(v) == 0x7FF8000000000000ull;
}

// ---- PNG fixtures

struct PngSpec {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
};

// Encodes rows given as packed octets (row-major, each row `rowbytes` long as PNG stores it).
inline Octets encode_png(const PngSpec& spec, const Octets& packed_rows) {
  Octets out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a nonzero result, which is turned into an
  // exception once the structs are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, std::size_t n) {
        auto* o = static_cast<Octets*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // libpng derives the row length from the header: 5 grey pixels of 4 bits are 20 bits, hence 3
  // octets. packed_rows must hold height times this many octets.
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y)
    rows[y] = const_cast<png_bytep>(packed_rows.data() + y * rowbytes);
  // Takes full rows even for Adam7, as libpng picks out the pixels of each pass itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- JPEG 2000 fixtures

// Encodes one greyscale component (losslessly) as a J2K code stream or a JP2 file.
inline Octets encode_j2k(std::uint32_t w, std::uint32_t h, const std::vector<std::int32_t>& samples,
                         int precision, bool jp2 = false, bool is_signed = false) {
  opj_image_cmptparm_t cp{};
  cp.dx = cp.dy = 1;
  cp.w = w;
  cp.h = h;
  cp.prec = static_cast<OPJ_UINT32>(precision);
  cp.sgnd = is_signed ? 1 : 0;
  opj_image_t* image = opj_image_create(1, &cp, OPJ_CLRSPC_GRAY);
  image->x0 = image->y0 = 0;
  image->x1 = w;
  image->y1 = h;
  // `samples` must hold w * h values, the size of the component buffer that opj_image_create
  // allocates.
  std::memcpy(image->comps[0].data, samples.data(), samples.size() * sizeof(std::int32_t));
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  // One quality layer at rate 0 asks for no truncation, which keeps the coding lossless. A single
  // resolution level means no wavelet decomposition, so even a tiny image can be encoded.
  params.tcp_numlayers = 1;
  params.tcp_rates[0] = 0;
  params.cp_disto_alloc = 1;
  params.numresolution = 1;
  opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_setup_encoder(codec, &params, image);

  // A growing memory file. The write position is kept apart from the size because the encoder may
  // seek back to fill in a length: after 100 octets, a seek to 40 and a write of 4 leave pos at 44
  // and the size at 100.
  struct Sink {
    Octets data;
    std::size_t pos = 0;
  } sink;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  opj_stream_set_write_function(stream, [](void* buf, OPJ_SIZE_T n, void* user) -> OPJ_SIZE_T {
    auto* s = static_cast<Sink*>(user);
    if (s->data.size() < s->pos + n) s->data.resize(s->pos + n);
    std::memcpy(s->data.data() + s->pos, buf, n);
    s->pos += n;
    return n;
  });
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T off, void* user) -> OPJ_BOOL {
    static_cast<Sink*>(user)->pos = static_cast<std::size_t>(off);
    return OPJ_TRUE;
  });
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T off, void* user) -> OPJ_OFF_T {
    auto* s = static_cast<Sink*>(user);
    s->pos += static_cast<std::size_t>(off);
    if (s->data.size() < s->pos) s->data.resize(s->pos);
    return off;
  });
  opj_stream_set_user_data(stream, &sink, nullptr);
  // The result is kept rather than thrown at once, so that the stream, codec and image are freed
  // on failure too.
  const bool ok = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("j2k encode failed");
  return sink.data;
}

}  // namespace unpacktest
