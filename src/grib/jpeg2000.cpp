/*
 * Turns a JPEG 2000 image held in memory into a vector of converted samples by driving OpenJPEG
 * over a stream of callbacks. Both public functions run the same decode template and differ in the
 * conversion applied to each sample and in the limit they pass. The image kind is chosen from the
 * leading octets, the header is read and its sizes are checked, and only then are samples decoded.
 * The callbacks share one MemoryStream record, which holds the read position and belongs to the
 * OpenJPEG stream once it is attached.
 */
#include "grib/jpeg2000.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include <fmt/format.h>
#include <openjpeg.h>

#include "grib/unpack_detail.hpp"

namespace fieldcodec::grib2::unpack {

namespace j2k {

// The callbacks are declared with standard types, so these checks keep their signatures identical
// to the function pointer types OpenJPEG expects, and no cast is needed when they are registered.
static_assert(std::is_same_v<OPJ_SIZE_T, std::size_t>);
static_assert(std::is_same_v<OPJ_OFF_T, std::int64_t>);
static_assert(std::is_same_v<OPJ_BOOL, int>);

std::size_t j2k_read(void* destination, std::size_t count, void* stream) {
  auto* s = static_cast<MemoryStream*>(stream);
  // Testing the position first keeps the subtraction below from wrapping. With length 10 and
  // position 8, a request for 4 octets copies 2 and the next request returns -1.
  if (destination == nullptr || count == 0 || s->position >= s->length) return static_cast<std::size_t>(-1);
  const std::uint64_t n = std::min<std::uint64_t>(count, s->length - s->position);
  const auto* base = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(s->address));
  std::memcpy(destination, base + s->position, static_cast<std::size_t>(n));
  s->position += n;
  return static_cast<std::size_t>(n);
}

std::int64_t j2k_skip(std::int64_t offset, void* stream) {
  auto* s = static_cast<MemoryStream*>(stream);
  const auto pos = static_cast<std::int64_t>(s->position);
  // The offset is compared with the room on its own side, so pos + offset is formed only once it
  // is known to fit. With pos 8 and len 10, an offset of 3 stops at 10 and returns -1, while -3
  // moves to 5.
  const auto len = static_cast<std::int64_t>(s->length);
  // A skip the data cannot honour in full stops at the bound and reports the end of the stream,
  // so the decoder never counts octets that were not there.
  if (offset < 0 ? -offset > pos : offset > len - pos) {
    s->position = offset < 0 ? 0 : s->length;
    return -1;
  }
  s->position = static_cast<std::uint64_t>(pos + offset);
  return offset;
}

int j2k_seek(std::int64_t position, void* stream) {
  auto* s = static_cast<MemoryStream*>(stream);
  // The length itself is a valid target, from which the next read reports the end. A refused seek
  // leaves the position as it was.
  if (position < 0 || static_cast<std::uint64_t>(position) > s->length) return 0;
  s->position = static_cast<std::uint64_t>(position);
  return 1;
}

// Frees only the record; the octets it points to belong to the caller of decode.
void j2k_free(void* stream) {
  delete static_cast<MemoryStream*>(stream);
}

}  // namespace j2k

namespace {

std::unexpected<GribError> fail(std::string text) {
  return std::unexpected<GribError>(GribError::Unpack{std::move(text)});
}

// Destroys codec, stream and image in this order whatever happened.
struct OpjObjects {
  // Each pointer stays null until its object exists, so an early return from decode destroys just
  // what was created.
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~OpjObjects() {
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
    if (image) opj_image_destroy(image);
  }
};

constexpr std::uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                            0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
// These equal the last four octets of the full signature, so data that begins at that point is
// still decoded as JP2.
constexpr std::uint8_t kJp2Short[4] = {0x0D, 0x0A, 0x87, 0x0A};
constexpr std::uint8_t kJ2kSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};

template <class T, class Conv>
std::expected<std::vector<T>, GribError> decode(std::span<const std::uint8_t> data, Conv conv,
                                                std::uint64_t max_values = kMaxPoints) {
  std::vector<T> out;
  if (data.empty()) return out;
  OPJ_CODEC_FORMAT format;
  if (data.size() >= 12 && std::memcmp(data.data(), kJp2Signature, 12) == 0) {
    format = OPJ_CODEC_JP2;
  } else if (data.size() >= 4 && std::memcmp(data.data(), kJp2Short, 4) == 0) {
    format = OPJ_CODEC_JP2;
  } else if (data.size() >= 4 && std::memcmp(data.data(), kJ2kSignature, 4) == 0) {
    format = OPJ_CODEC_J2K;
  } else {
    return fail(fmt::format("JPEG2000 format detection failed: {}", "Can't detect image format from bytes"));
  }

  OpjObjects o;
  o.stream = opj_stream_create(std::size_t{1} << 20, OPJ_TRUE);
  if (!o.stream) return fail("Failed to create JPEG2000 stream");
  // The record has no owner until it is set as user data below, so no return may be placed between
  // the two once it is allocated.
  auto* record =
      new (std::nothrow) j2k::MemoryStream{0, data.size(), reinterpret_cast<std::uintptr_t>(data.data())};
  if (!record) return fail("Failed to create JPEG2000 stream");
  opj_stream_set_read_function(o.stream, j2k::j2k_read);
  opj_stream_set_skip_function(o.stream, j2k::j2k_skip);
  opj_stream_set_seek_function(o.stream, j2k::j2k_seek);
  opj_stream_set_user_data(o.stream, record, j2k::j2k_free);
  opj_stream_set_user_data_length(o.stream, data.size());

  o.codec = opj_create_decompress(format);
  if (!o.codec) return fail("Failed to create JPEG2000 decoder");
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(o.codec, &params)) return fail("Failed to setup JPEG2000 decoder");
  if (!opj_read_header(o.stream, o.codec, &o.image) || !o.image)
    return fail("Failed to read JPEG2000 header");

  if (o.image->numcomps == 0 || !o.image->comps) return fail("JPEG2000 image has no components");
  // The header decides the decoder's allocations: refuse sizes no field can have.
  for (OPJ_UINT32 c = 0; c < o.image->numcomps; ++c) {
    const opj_image_comp_t& comp = o.image->comps[c];
    if (static_cast<std::uint64_t>(comp.w) * comp.h > kMaxPoints)
      return fail(
          fmt::format("JPEG2000 image of {}x{} samples exceeds the limit of {}", comp.w, comp.h, kMaxPoints));
    if (static_cast<std::uint64_t>(comp.w) * comp.h > max_values)
      return fail(fmt::format("JPEG2000 image of {}x{} samples exceeds the {} points of the field", comp.w,
                              comp.h, max_values));
  }
  // Only the first component is used.
  const OPJ_UINT32 first_component = 0;
  // OpenJPEG accepts a component selection only between reading the header and decoding. OPJ_FALSE
  // leaves out the colour transform, so samples keep their coded values.
  if (o.image->numcomps > 1) opj_set_decoded_components(o.codec, 1, &first_component, OPJ_FALSE);

  if (!opj_decode(o.codec, o.stream, o.image)) return fail("JPEG2000 decode failed");
  opj_end_decompress(o.codec, o.stream);

  if (o.image->numcomps == 0 || !o.image->comps) return fail("JPEG2000 image has no components");
  const opj_image_comp_t& comp = o.image->comps[0];
  if (!comp.data) return fail("JPEG2000 component has no data");
  const std::uint32_t count = comp.w * comp.h;
  out = detail::sized_vector<T>(count);
  const OPJ_INT32* samples = comp.data;
  for (std::uint32_t i = 0; i < count; ++i) out[i] = conv(static_cast<std::int64_t>(samples[i]));
  return out;
}

}  // namespace

std::expected<std::vector<double>, GribError> unpack_jpeg2000(std::span<const std::uint8_t> data,
                                                              const parser::DataRepresentation& drs,
                                                              std::uint64_t max_values) {
  const detail::Scaling scale(drs);
  return detail::guarded([&] { return decode<double>(data, scale, max_values); });
}

// The samples pass through unchanged, and as no point count is given, only kMaxPoints bounds the
// image.
std::expected<std::vector<std::int64_t>, GribError> decode_jpeg2000(std::span<const std::uint8_t> data) {
  return detail::guarded([&] { return decode<std::int64_t>(data, [](std::int64_t v) { return v; }); });
}

}  // namespace fieldcodec::grib2::unpack
