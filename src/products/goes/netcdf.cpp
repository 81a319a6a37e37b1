/*
 * Turns packed variables of GOES NetCDF files into physical 32-bit values and builds the ABI scene
 * and field on top of them. Opening a path yields a NetCDF view and, for NetCDF-4, an HDF5 view as
 * well. A whole-variable read finds the variable, gathers its packing, tries the parallel packed
 * read and otherwise widens the raw numbers to double and scales them. Variables the NetCDF view
 * cannot find are read directly from the path through a new HDF5 handle. Signedness runs through
 * all of it: values, fill and valid range must be seen under the same `_Unsigned` view, or masking
 * compares unlike numbers.
 */
#include "products/goes/netcdf.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/text.hpp"
#include "hierkit/attribute.hpp"
#include "hierkit/datatype.hpp"
#include "hierkit/file.hpp"
#include "hierkit/mapped_guard.hpp"
#include "hierkit/read.hpp"
#include "products/goes/packed_read.hpp"
#include "varfile/nc4.hpp"

namespace corvane_products::satellite::netcdf {

namespace {

// Merges several lambdas into one callable, so that a visit picks the branch by overload
// resolution. A plain lambda for an exact type wins over a generic `const auto&` one, which is how
// the text cases in `attr_numbers` are kept out of the numeric branch.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

SatelliteReadError message_error(std::string text) {
  return SatelliteReadError::message_error(std::move(text));
}

// Puts a backslash before quotes and backslashes, so a"b becomes a\"b; other characters, line
// breaks included, pass through unchanged.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Dimensions 1500 and 2500 give "[1500, 2500]"; no dimensions give "[]".
std::string shape_text(const auto& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// A negative value of a signed integer of `bits` bits, read as the unsigned integer of those bits.
double as_unsigned(double v, int bits) {
  // With 16 bits, -1 becomes -1 + 65536 = 65535, and 5 stays 5. For 64 bits the sum is rounded to
  // a double, so -1 gives 2^64 itself.
  return v < 0 ? v + std::ldexp(1.0, bits) : v;
}

// Case and surrounding whitespace do not matter: " TRUE " counts, "1" does not.
bool is_true_text(std::string_view text) {
  return corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(text)) == "true";
}

// --- NetCDF view attributes ----------------------------------------------------------------------

struct AttrNumbers {
  std::vector<double> values;
  int signed_bits = 0;  // width of a signed integer type, else 0
};

// Widens a numeric attribute of whatever type to doubles, and gives nullopt for text. The width of
// a signed type is kept beside the values, because once they are doubles nothing else tells
// whether a negative number may be reinterpreted as unsigned. 64-bit integers beyond 2^53 are
// rounded.
std::optional<AttrNumbers> attr_numbers(const varfile::NcAttrValue& value) {
  return std::visit(
      Overloaded{
          [](const varfile::attr::Chars&) -> std::optional<AttrNumbers> { return std::nullopt; },
          [](const varfile::attr::Strings&) -> std::optional<AttrNumbers> { return std::nullopt; },
          [](const auto& list) -> std::optional<AttrNumbers> {
            using T = typename std::remove_cvref_t<decltype(list)>::value_type;
            AttrNumbers out;
            out.values.reserve(list.size());
            for (const T v : list) out.values.push_back(static_cast<double>(v));
            // A 16-bit signed list records 16; unsigned and floating-point lists keep 0, which
            // switches the unsigned view off for them.
            if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) out.signed_bits = sizeof(T) * 8;
            return out;
          },
      },
      value);
}

// The result points into the variable's own attribute list, so it must not outlive the variable.
// The first attribute of that name wins.
const varfile::NcAttribute* find_attr(const varfile::NcVariable& variable, std::string_view name) {
  for (const auto& a : variable.attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// An empty list counts as absent, so callers may read `values[0]` of a returned result without
// checking.
std::optional<AttrNumbers> numeric_attr(const varfile::NcVariable& variable, std::string_view name) {
  const auto* a = find_attr(variable, name);
  if (a == nullptr) return std::nullopt;
  auto numbers = attr_numbers(a->value);
  if (!numbers || numbers->values.empty()) return std::nullopt;
  return numbers;
}

// Accepts both ways of storing text, a character array or a string list. A list is taken only when
// it holds exactly one string, since several give no single answer.
std::optional<std::string> text_attr(const varfile::NcVariable& variable, std::string_view name) {
  const auto* a = find_attr(variable, name);
  if (a == nullptr) return std::nullopt;
  if (const auto* chars = std::get_if<varfile::attr::Chars>(&a->value)) return chars->text;
  if (const auto* strings = std::get_if<varfile::attr::Strings>(&a->value)) {
    if (strings->texts.size() == 1) return strings->texts.front();
  }
  return std::nullopt;
}

// Bits of a signed integer variable type, else 0.
int signed_bits(const varfile::NcType& type) {
  switch (type.kind) {
    case varfile::NcType::Kind::Byte:
      return 8;
    case varfile::NcType::Kind::Short:
      return 16;
    case varfile::NcType::Kind::Int:
      return 32;
    case varfile::NcType::Kind::Int64:
      return 64;
    default:
      return 0;
  }
}

// The signed bits to reinterpret as unsigned for a variable: its width when it is a signed integer
// carrying `_Unsigned = "true"`, else 0.
int unsigned_view_bits(const varfile::NcVariable& variable) {
  const int bits = signed_bits(variable.dtype);
  if (bits == 0) return 0;
  const auto flag = text_attr(variable, "_Unsigned");
  // An absent flag, or one that is not text, leaves the values signed.
  return flag && is_true_text(*flag) ? bits : 0;
}

// The attribute's own type decides, not the variable's: under the unsigned view a 16-bit fill of
// -1 becomes 65535, while a floating-point fill of -1 stays -1. The index must lie within the
// list; callers check the length first.
double attr_value(const AttrNumbers& n, std::size_t i, bool unsigned_view) {
  const double v = n.values[i];
  return unsigned_view && n.signed_bits != 0 ? as_unsigned(v, n.signed_bits) : v;
}

// The scaling rule over a list of raw values, with raw values of a signed integer of `unsigned_bits`
// bits (0: none) first read as the unsigned integer of that width.
std::vector<float> scale_raw(std::vector<double> raw, int unsigned_bits, double scale, double offset,
                             std::optional<double> fill, std::optional<ValidRange> valid_range) {
  // Sized up front so that the parallel tasks write into place; each index belongs to one task, so
  // no locking is needed.
  std::vector<float> out(raw.size());
  const ScaleRule rule(unsigned_bits, scale, offset, fill, valid_range);
  // The grain of 65536 values keeps scheduling cost small against the work; an array no longer
  // than that runs as a single piece.
  constexpr std::size_t kBlock = 1 << 16;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, raw.size(), kBlock), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) out[i] = rule.apply(raw[i]);
  });
  // Gives the doubles' memory back before returning. `clear()` would keep the capacity, and a
  // by-value parameter may live until the caller's full expression ends, which matters for full
  // images at eight bytes a value.
  std::vector<double>().swap(raw);
  return out;
}

SatelliteReadError netcdf_error(varfile::error::Error e) {
  return read_error::NetCdf{std::move(e)};
}
SatelliteReadError hdf5_error(hierkit::Error e) {
  return read_error::Hdf5{std::move(e)};
}

// A lookup that fails and a name that is absent both come back as null, so callers treat them
// alike and go on to the direct HDF5 read if there is a path. The pointer is not owned here; use
// it only while `file` lives.
const varfile::NcVariable* lookup(const GoesNetcdfFile& file, std::string_view name) {
  auto v = file.file.variable(name);
  return v ? *v : nullptr;
}

// The path a looked-up variable is read by: its name for a root variable, and the group path it was
// asked by inside a group (its bare name would read a root variable of the same name instead).
std::string read_path(std::string_view requested, const varfile::NcVariable& variable) {
  while (!requested.empty() && requested.front() == '/') requested.remove_prefix(1);
  // Asked for "/x", the path is the variable's own name; asked for "/group/x", it is "group/x",
  // with only the leading slashes dropped.
  return requested.find('/') == std::string_view::npos ? variable.name : std::string(requested);
}

std::vector<std::size_t> to_sizes(const std::vector<std::uint64_t>& dims) {
  return {dims.begin(), dims.end()};
}

// Used for the end of a window: start 10 with the largest possible count would wrap round to 9, an
// end before the start. Clamping to the maximum keeps the end at or after the start.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// --- HDF5 direct reads ---------------------------------------------------------------------------

enum class Elem : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

// Maps a stored type to the element type to read it as. The unsigned view turns a 2-byte signed
// integer into `U16`, and has no effect on floating-point types. Sizes other than those listed,
// such as a 3-byte integer, give nullopt, which callers must handle.
std::optional<Elem> element_of(const hierkit::Datatype& type, bool unsigned_view) {
  if (const auto* f = type.get_if<hierkit::dt::FixedPoint>()) {
    const bool s = f->is_signed && !unsigned_view;
    switch (f->size) {
      case 1:
        return s ? Elem::I8 : Elem::U8;
      case 2:
        return s ? Elem::I16 : Elem::U16;
      case 4:
        return s ? Elem::I32 : Elem::U32;
      case 8:
        return s ? Elem::I64 : Elem::U64;
      default:
        return std::nullopt;
    }
  }
  if (const auto* f = type.get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 4) return Elem::F32;
    if (f->size == 8) return Elem::F64;
  }
  return std::nullopt;
}

// Carries a runtime element type into compile-time code: `fn` is called with a zero value whose
// type is the only thing that matters. The return type is deduced, so `fn` must return the same
// type for every element type. `F64` leaves the switch and is served by the last line, so that
// every path returns.
template <class Fn>
auto dispatch(Elem e, Fn&& fn) {
  switch (e) {
    case Elem::I8:
      return fn(std::int8_t{});
    case Elem::U8:
      return fn(std::uint8_t{});
    case Elem::I16:
      return fn(std::int16_t{});
    case Elem::U16:
      return fn(std::uint16_t{});
    case Elem::I32:
      return fn(std::int32_t{});
    case Elem::U32:
      return fn(std::uint32_t{});
    case Elem::I64:
      return fn(std::int64_t{});
    case Elem::U64:
      return fn(std::uint64_t{});
    case Elem::F32:
      return fn(float{});
    case Elem::F64:
      break;
  }
  return fn(double{});
}

// Brings values read in their stored type to the common double form; 64-bit integers beyond 2^53
// lose their low digits.
template <class T>
std::vector<double> widen(const std::vector<T>& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const T v : values) out.push_back(static_cast<double>(v));
  return out;
}

// Searches the dataset's attribute messages and decodes the match anew on each call, so nothing is
// cached between calls.
std::optional<hierkit::Attribute> hdf5_attr(const hierkit::Dataset& dataset, std::string_view name) {
  for (const auto& m : dataset.meta()->attributes) {
    if (m.name == name) return hierkit::attribute_from_message_storage(m, *dataset.context());
  }
  return std::nullopt;
}

// Bits of a signed fixed-point attribute, else 0.
int hdf5_signed_bits(const hierkit::Datatype& type) {
  const auto* f = type.get_if<hierkit::dt::FixedPoint>();
  // A 2-byte signed type gives 16. Integers wider than 8 bytes give 0 and so are not
  // reinterpreted.
  return f != nullptr && f->is_signed && f->size <= 8 ? static_cast<int>(f->size) * 8 : 0;
}

// The HDF5 counterpart of `attr_value`: the reinterpretation follows the attribute's own width and
// signedness. An attribute that cannot be read as a number is reported like an absent one, so the
// caller's default applies.
std::optional<double> hdf5_attr_f64_viewed(const hierkit::Dataset& dataset, std::string_view name,
                                           bool unsigned_view) {
  const auto a = hdf5_attr(dataset, name);
  if (!a) return std::nullopt;
  const auto v = a->read_as_f64();
  if (!v) return std::nullopt;
  const int bits = hdf5_signed_bits(a->datatype);
  return unsigned_view && bits != 0 ? as_unsigned(*v, bits) : *v;
}

// A text that cannot be read counts as absent instead of failing the whole variable.
std::optional<std::string> hdf5_attr_text(const hierkit::Dataset& dataset, std::string_view name) {
  const auto a = hdf5_attr(dataset, name);
  if (!a) return std::nullopt;
  auto s = a->read_string();
  if (!s) return std::nullopt;
  return std::move(*s);
}

bool hdf5_unsigned_view(const hierkit::Dataset& dataset) {
  // The flag only means something on signed integers, so other datasets are settled here without
  // looking it up.
  if (hdf5_signed_bits(dataset.datatype()) == 0) return false;
  const auto flag = hdf5_attr_text(dataset, "_Unsigned");
  return flag && is_true_text(*flag);
}

// `unsigned_view` must be the same one the values are read with. If raw values arrive as 65535
// while the fill is still -1, no value matches the fill, and missing data would pass as
// measurements. Scale and offset are taken as stored under either view, with 1 and 0 as defaults.
Packing hdf5_packing(const hierkit::Dataset& dataset, bool unsigned_view) {
  Packing p;
  p.scale = hdf5_attr_f64(dataset, "scale_factor").value_or(1.0);
  p.offset = hdf5_attr_f64(dataset, "add_offset").value_or(0.0);
  p.fill = hdf5_attr_f64_viewed(dataset, "_FillValue", unsigned_view);
  if (auto range = hdf5_attr_f64_vec(dataset); range && range->size() >= 2) {
    double lo = (*range)[0], hi = (*range)[1];
    if (unsigned_view) {
      // The list of range limits no longer carries its stored type, so the attribute is fetched
      // again for its width. A 16-bit range of 0 to -2 becomes 0 to 65534; left signed, its
      // maximum would lie below its minimum.
      if (const auto a = hdf5_attr(dataset, "valid_range")) {
        if (const int bits = hdf5_signed_bits(a->datatype); bits != 0) {
          lo = as_unsigned(lo, bits);
          hi = as_unsigned(hi, bits);
        }
      }
    }
    p.valid_range = ValidRange{lo, hi};
  }
  p.units = hdf5_attr_text(dataset, "units");
  return p;
}

hierkit::Hdf5OpenOptions hdf5_options() {
  hierkit::Hdf5OpenOptions o;
  // 64 MiB, the same cache limits that `open_goes_netcdf_lossy_bytes` sets for the NetCDF reader.
  o.chunk_cache_bytes = 67'108'864;
  o.chunk_cache_slots = 521;
  return o;
}

// The whole dataset `name` through the parallel packed read: (shape, values), or nullopt when that read
// does not take it (the caller then reads it the general way).
std::optional<std::pair<std::vector<std::size_t>, std::vector<float>>> read_packed_hdf5(
    const hierkit::Hdf5File& file, const std::string& name, int unsigned_bits, const Packing& p) {
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
  // A name made only of slashes names no dataset. This and a failed lookup give nullopt and not an
  // error, so the general read still gets its turn and reports any real failure.
  if (trimmed.empty()) return std::nullopt;
  auto dataset = file.dataset(trimmed);
  if (!dataset) return std::nullopt;
  auto values =
      read_packed_whole(*dataset, ScaleRule(unsigned_bits, p.scale, p.offset, p.fill, p.valid_range));
  if (!values) return std::nullopt;
  return std::pair{to_sizes(dataset->shape()), std::move(*values)};
}

// The file at `path` for a direct read: mapped, or read through positioned reads when it cannot be.
hierkit::Result<hierkit::Hdf5File> open_hdf5(const std::string& path) {
  if (auto map = hierkit::MemoryMap::map_file(path)) {
    return hierkit::Hdf5File::from_mmap_with_options(std::move(*map), hdf5_options());
  }
  return hierkit::Hdf5File::open_with_options(path, hdf5_options());
}

// Reads raw, unscaled numbers as doubles: the whole dataset when `selection` is null, else the
// selected part. Under the unsigned view the element type itself is already unsigned, so callers
// must scale the result without a further reinterpretation. `shape`, when given, receives the
// shape of what was read, and is left untouched on failure.
ReadResult<std::vector<double>> hdf5_values(const hierkit::Dataset& dataset, bool unsigned_view,
                                            const hierkit::Selection* selection,
                                            std::vector<std::size_t>* shape) {
  const auto elem = element_of(dataset.datatype(), unsigned_view);
  if (!elem) {
    return std::unexpected(
        message_error(fmt::format("unsupported HDF5 numeric dataset type for {}: {}", dataset.name(),
                                  hierkit::debug_string(dataset.datatype()))));
  }
  // The zero argument only supplies `T`. The return type is spelled out because the branches
  // return an error wrapper and a plain vector, from which no common type could be deduced.
  return dispatch(*elem, [&]<class T>(T) -> ReadResult<std::vector<double>> {
    auto r = selection != nullptr ? hierkit::read_slice_as<T, double>(dataset, *selection)
                                  : hierkit::read_array_as<T, double>(dataset);
    if (!r) return std::unexpected(hdf5_error(std::move(r.error())));
    if (shape != nullptr) *shape = to_sizes(r->shape);
    return std::move(r->data);
  });
}

}  // namespace

std::string SatelliteReadError::message() const {
  return visit(Overloaded{
      [](const read_error::NetCdf& e) { return fmt::format("NetCDF read error: {}", e.error.message()); },
      [](const read_error::Hdf5& e) { return e.error.message(); },
      [](const read_error::Message& e) { return e.text; },
  });
}

// Names the error's kind around the inner text; a message is quoted and escaped so that its end
// stays recognisable.
std::string SatelliteReadError::debug() const {
  return visit(Overloaded{
      [](const read_error::NetCdf& e) { return fmt::format("NetCdf({})", e.error.debug()); },
      [](const read_error::Hdf5& e) { return fmt::format("Hdf5({})", e.error.debug()); },
      [](const read_error::Message& e) { return fmt::format("Message(\"{}\")", escape(e.text)); },
  });
}

// Takes one of three routes. A mapped NetCDF-4 file is read in place and also gets the HDF5 view;
// a mapped file of another format is copied into memory; a file that cannot be mapped is read
// through a stream. The last two go through the bytes reader, which knows no path, so the path is
// set afterwards; without it the direct HDF5 fallback would be off.
ReadResult<GoesNetcdfFile> open_goes_netcdf_lossy(const std::string& path) {
  // The file is mapped rather than copied in; the NetCDF view and the HDF5 view share the mapping.
  if (auto map = hierkit::MemoryMap::map_file(path)) {
    // The map is read through guarded copies only: another process may cut the file short under it.
    const auto cut_short = [&] {
      return message_error(fmt::format("{} was cut short while it was read", path));
    };
    std::array<std::uint8_t, 8> head{};
    // A file shorter than eight bytes is copied only up to its end; a 3-byte file gives a 3-byte
    // head.
    const std::size_t head_len = std::min(head.size(), (*map)->size());
    if (!hierkit::mapped::copy(head.data(), (*map)->data(), head_len)) return std::unexpected(cut_short());
    auto format = varfile::detect_format(std::span<const std::uint8_t>(head.data(), head_len));
    // An unrecognised head is not an error yet: it takes the copying route below, where the NetCDF
    // reader gives its verdict.
    if (format && *format == varfile::NcFormat::Nc4) {
      auto h = hierkit::Hdf5File::from_mmap_with_options(*map, hdf5_options());
      if (!h) {
        // Wrapped as a NetCDF error, so that this failure to open reads like those of the bytes
        // route.
        return std::unexpected(
            netcdf_error(varfile::error::Error::Hdf5{h.error().message(), h.error().debug()}));
      }
      // Must be built before the return statement moves `*h` into the result.
      auto nc4 = std::make_shared<const varfile::nc4::Nc4File>(*h, varfile::NcMetadataMode::Lossy);
      const auto kind = nc4->is_classic_model() ? varfile::NcFormat::Nc4Classic : varfile::NcFormat::Nc4;
      return GoesNetcdfFile{varfile::NcFile(varfile::NcFile::Inner(std::move(nc4)), kind), path,
                            std::move(*h)};
    }
    std::vector<std::uint8_t> bytes((*map)->size());
    if (!hierkit::mapped::copy(bytes.data(), (*map)->data(), bytes.size()))
      return std::unexpected(cut_short());
    auto file = open_goes_netcdf_lossy_bytes(bytes);
    if (file) file->path = path;
    return file;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    // Streams need not set `errno`, so a zero is replaced by "no such file" to keep the error from
    // carrying a success code.
    const std::error_code code(errno != 0 ? errno : ENOENT, std::generic_category());
    return std::unexpected(netcdf_error(varfile::error::Error::Io{code, path}));
  }
  // The stream was opened at its end, so the position is the file size; -1 means that it could not
  // be told.
  const auto size = static_cast<std::streamoff>(in.tellg());
  if (size < 0) return std::unexpected(netcdf_error(varfile::error::Error::Io{{}, "cannot size " + path}));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  // An empty file skips the read and is passed on as an empty buffer, for the NetCDF reader to
  // judge.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    return std::unexpected(netcdf_error(varfile::error::Error::Io{{}, "short read of " + path}));
  }
  auto file = open_goes_netcdf_lossy_bytes(bytes);
  if (!file) return file;
  file->path = path;
  return file;
}

// The result has neither a path nor an HDF5 view, so reads from it use the NetCDF reader alone
// unless the caller sets `path`.
ReadResult<GoesNetcdfFile> open_goes_netcdf_lossy_bytes(std::span<const std::uint8_t> bytes) {
  varfile::NcOpenOptions options;
  options.chunk_cache_bytes = 67'108'864;
  options.chunk_cache_slots = 521;
  options.metadata_mode = varfile::NcMetadataMode::Lossy;
  auto file = varfile::NcFile::from_bytes_with_options(bytes, options);
  if (!file) return std::unexpected(netcdf_error(std::move(file.error())));
  return GoesNetcdfFile{std::move(*file), std::nullopt, std::nullopt};
}

std::vector<float> scale_values(std::vector<double> raw, double scale, double offset,
                                std::optional<double> fill, std::optional<ValidRange> valid_range) {
  // Zero bits: the values are taken with the sign they already have. `hdf5_values` delivers them
  // that way, having applied the unsigned view while reading.
  return scale_raw(std::move(raw), 0, scale, offset, fill, valid_range);
}

Packing packing_of(const varfile::NcVariable& variable) {
  const bool unsigned_view = unsigned_view_bits(variable) != 0;
  Packing p;
  // An attribute that is absent, empty or stored as text leaves the default in place, scale 1 and
  // offset 0.
  if (auto a = numeric_attr(variable, "scale_factor")) p.scale = a->values[0];
  if (auto a = numeric_attr(variable, "add_offset")) p.offset = a->values[0];
  if (auto a = numeric_attr(variable, "_FillValue")) p.fill = attr_value(*a, 0, unsigned_view);
  // A range needs both limits; a shorter list is ignored, and no range check takes place.
  if (auto a = numeric_attr(variable, "valid_range"); a && a->values.size() >= 2) {
    p.valid_range = ValidRange{attr_value(*a, 0, unsigned_view), attr_value(*a, 1, unsigned_view)};
  }
  p.units = text_attr(variable, "units");
  return p;
}

// Tries the fastest way first and falls back without reporting why: packed HDF5 read, then the
// general NetCDF read. A variable the NetCDF view does not find is read directly from the path
// instead, and is an error only if there is no path or that read fails too.
ReadResult<ScaledVariable> read_scaled_f32(const GoesNetcdfFile& file, std::string_view name) {
  const auto* variable = lookup(file, name);
  if (variable == nullptr) {
    if (file.path) return read_scaled_f32_hdf5(*file.path, name);
    return std::unexpected(message_error(fmt::format("variable not found: {}", name)));
  }
  Packing p = packing_of(*variable);
  // The general read returns a signed variable's values signed, so the rule needs the width. A
  // 16-bit raw -32768 is read as 32768; with scale 0.5 and offset 10 it becomes 16394.
  const int unsigned_bits = unsigned_view_bits(*variable);
  const std::string path = read_path(name, *variable);
  if (file.hdf5) {
    // Packing and units are moved out only once this read has succeeded, so the general read below
    // still finds them whole.
    if (auto values = read_packed_hdf5(*file.hdf5, path, unsigned_bits, p)) {
      return ScaledVariable{std::string(name), std::move(values->first), std::move(values->second),
                            std::move(p.units)};
    }
  }
  auto array = file.file.read_variable_as_f64(path);
  if (!array) return std::unexpected(netcdf_error(std::move(array.error())));
  return ScaledVariable{
      std::string(name), to_sizes(array->shape),
      scale_raw(std::move(array->values), unsigned_bits, p.scale, p.offset, p.fill, p.valid_range),
      std::move(p.units)};
}

ReadResult<ScaledVariable> read_scaled_f32_window(const GoesNetcdfFile& file, std::string_view name,
                                                  std::size_t y_start, std::size_t y_count,
                                                  std::size_t x_start, std::size_t x_count) {
  // Refused before any lookup, so an empty window gives the same error whether or not the variable
  // exists.
  if (y_count == 0 || x_count == 0) {
    return std::unexpected(message_error(
        fmt::format("empty NetCDF window requested for {}: y_count={} x_count={}", name, y_count, x_count)));
  }
  const auto* variable = lookup(file, name);
  if (variable == nullptr) {
    if (file.path) return read_scaled_f32_hdf5_window(*file.path, name, y_start, y_count, x_start, x_count);
    return std::unexpected(message_error(fmt::format("variable not found: {}", name)));
  }
  if (variable->dimensions.size() != 2) {
    std::vector<std::uint64_t> dims;
    for (const auto& d : variable->dimensions) dims.push_back(d.size);
    return std::unexpected(message_error(
        fmt::format("window reads require a 2D variable; {} has shape {}", name, shape_text(dims))));
  }
  Packing p = packing_of(*variable);
  // Half-open ranges: start 100 and count 50 select rows 100 to 149.
  const varfile::Selection selection{
      varfile::SelectionElem::slice(y_start, saturating_add(y_start, y_count)),
      varfile::SelectionElem::slice(x_start, saturating_add(x_start, x_count)),
  };
  auto array = file.file.read_variable_slice_as_f64(read_path(name, *variable), selection);
  if (!array) {
    if (!file.path) {
      return std::unexpected(
          message_error(fmt::format("failed to read {} slice and file path is unavailable", name)));
    }
    // Second attempt on a handle of its own, for slices the NetCDF reader fails on. If it fails as
    // well, the message carries both causes, since the first one alone may hide why the fallback
    // did not help.
    auto direct = read_scaled_f32_hdf5_window(*file.path, name, y_start, y_count, x_start, x_count);
    if (direct) return direct;
    return std::unexpected(message_error(
        fmt::format("failed to read {} slice through arrayfile ({}); HDF5 fallback failed: {}", name,
                    netcdf_error(std::move(array.error())).message(), direct.error().message())));
  }
  return ScaledVariable{std::string(name), to_sizes(array->shape),
                        scale_raw(std::move(array->values), unsigned_view_bits(*variable), p.scale, p.offset,
                                  p.fill, p.valid_range),
                        std::move(p.units)};
}

std::optional<double> hdf5_attr_f64(const hierkit::Dataset& dataset, std::string_view name) {
  // Reads the number as stored; fills that need the unsigned view go through
  // `hdf5_attr_f64_viewed`.
  return hdf5_attr_f64_viewed(dataset, name, false);
}

// Reads `valid_range` and no other attribute, with the sign as stored; `hdf5_packing` applies the
// unsigned view afterwards. The values are read in their stored type and then widened, and a type
// without a matching element gives nullopt.
std::optional<std::vector<double>> hdf5_attr_f64_vec(const hierkit::Dataset& dataset) {
  const auto a = hdf5_attr(dataset, "valid_range");
  if (!a) return std::nullopt;
  const auto elem = element_of(a->datatype, false);
  if (!elem) return std::nullopt;
  return dispatch(*elem, [&]<class T>(T) -> std::optional<std::vector<double>> {
    auto values = a->read_1d<T>();
    if (!values) return std::nullopt;
    return widen(*values);
  });
}

// Raw numbers of the whole dataset: no scaling, no masking, and `_Unsigned` is not consulted.
ReadResult<std::vector<double>> hdf5_dataset_values_f64(const hierkit::Dataset& dataset) {
  return hdf5_values(dataset, false, nullptr, nullptr);
}

ReadResult<ScaledVariable> read_scaled_f32_hdf5(const std::string& path, std::string_view name) {
  auto file = open_hdf5(path);
  if (!file) return std::unexpected(hdf5_error(std::move(file.error())));
  auto dataset = file->dataset(std::string(name));
  if (!dataset) return std::unexpected(hdf5_error(std::move(dataset.error())));
  const bool unsigned_view = hdf5_unsigned_view(*dataset);
  Packing p = hdf5_packing(*dataset, unsigned_view);
  // The two reads below take the unsigned view differently. The packed read gets the width through
  // its rule; the general read picks an unsigned element type and then scales with `scale_values`,
  // which adds no reinterpretation. Applying the view in just one place per route keeps the
  // results alike.
  const int unsigned_bits = unsigned_view ? hdf5_signed_bits(dataset->datatype()) : 0;
  if (auto values =
          read_packed_whole(*dataset, ScaleRule(unsigned_bits, p.scale, p.offset, p.fill, p.valid_range))) {
    return ScaledVariable{std::string(name), to_sizes(dataset->shape()), std::move(*values),
                          std::move(p.units)};
  }
  auto values = hdf5_values(*dataset, unsigned_view, nullptr, nullptr);
  if (!values) return std::unexpected(std::move(values.error()));
  return ScaledVariable{std::string(name), to_sizes(dataset->shape()),
                        scale_values(std::move(*values), p.scale, p.offset, p.fill, p.valid_range),
                        std::move(p.units)};
}

ReadResult<ScaledVariable> read_scaled_f32_hdf5_window(const std::string& path, std::string_view name,
                                                       std::size_t y_start, std::size_t y_count,
                                                       std::size_t x_start, std::size_t x_count) {
  auto file = open_hdf5(path);
  if (!file) return std::unexpected(hdf5_error(std::move(file.error())));
  auto dataset = file->dataset(std::string(name));
  if (!dataset) return std::unexpected(hdf5_error(std::move(dataset.error())));
  // The selection below has one slice for rows and one for columns, so datasets of another rank
  // are turned away first.
  if (dataset->shape().size() != 2) {
    return std::unexpected(message_error(fmt::format(
        "window reads require a 2D HDF5 dataset; {} has shape {}", name, shape_text(dataset->shape()))));
  }
  const bool unsigned_view = hdf5_unsigned_view(*dataset);
  Packing p = hdf5_packing(*dataset, unsigned_view);
  const hierkit::Selection selection{
      hierkit::sel::Slice{y_start, saturating_add(y_start, y_count), 1},
      hierkit::sel::Slice{x_start, saturating_add(x_start, x_count), 1},
  };
  // The shape actually read: a window reaching past the edge is clipped, and shape and values agree.
  std::vector<std::size_t> shape;
  auto values = hdf5_values(*dataset, unsigned_view, &selection, &shape);
  if (!values) return std::unexpected(std::move(values.error()));
  return ScaledVariable{std::string(name), std::move(shape),
                        scale_values(std::move(*values), p.scale, p.offset, p.fill, p.valid_range),
                        std::move(p.units)};
}

}  // namespace corvane_products::satellite::netcdf

namespace corvane_products::satellite::abi {

namespace {

using netcdf::ReadResult;
using netcdf::SatelliteReadError;

// Gives the first number of the named attribute. Text, an empty list and an absent attribute end
// in the same error, since a projection cannot be built on a default. Only the first attribute of
// that name is considered.
ReadResult<double> required_attr_f64(const varfile::NcVariable& variable, std::string_view name) {
  for (const auto& a : variable.attributes) {
    if (a.name != name) continue;
    const auto numbers = std::visit(
        [](const auto& list) -> std::optional<double> {
          using L = std::remove_cvref_t<decltype(list)>;
          // Decided at compile time, because the text alternatives have no numeric elements for
          // the cast in the other branch.
          if constexpr (std::is_same_v<L, varfile::attr::Chars> ||
                        std::is_same_v<L, varfile::attr::Strings>) {
            return std::nullopt;
          } else {
            if (list.empty()) return std::nullopt;
            return static_cast<double>(list.front());
          }
        },
        a.value);
    if (numbers) return *numbers;
    break;
  }
  return std::unexpected(
      SatelliteReadError::message_error(fmt::format("missing numeric projection attribute: {}", name)));
}

}  // namespace

// Builds the scene from three sources: the file name gives product, satellite, channel and times;
// the `x` and `y` variables give the grid axes; the attributes of `goes_imager_projection` give
// the viewing geometry. Any of them failing ends the read with an error, so no partly filled scene
// is returned.
ReadResult<GoesAbiScene> read_goes_abi_scene(const std::string& path) {
  auto name = goes::parse_goes_abi_filename(path);
  if (!name) return std::unexpected(SatelliteReadError::message_error(name.error().message()));
  auto file = netcdf::open_goes_netcdf_lossy(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto x = netcdf::read_scaled_f32(*file, "x");
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = netcdf::read_scaled_f32(*file, "y");
  if (!y) return std::unexpected(std::move(y.error()));
  // Width and height come from the axis lengths further down, so empty axes would make a scene
  // without pixels.
  if (x->values.empty() || y->values.empty()) {
    return std::unexpected(
        SatelliteReadError::message_error(fmt::format("GOES ABI file has empty fixed grid axes: {}", path)));
  }
  auto projection = file->file.variable("goes_imager_projection");
  if (!projection || *projection == nullptr) {
    return std::unexpected(SatelliteReadError::message_error("variable not found: goes_imager_projection"));
  }
  const varfile::NcVariable& proj = **projection;
  GoesAbiScene scene;
  // Pairs each required attribute with the field it fills; the first one without a number ends the
  // read.
  for (const auto& [attr, field] :
       {std::pair{"perspective_point_height", &scene.perspective_point_height},
        std::pair{"semi_major_axis", &scene.semi_major_axis},
        std::pair{"semi_minor_axis", &scene.semi_minor_axis},
        std::pair{"longitude_of_projection_origin", &scene.longitude_of_projection_origin}}) {
    auto v = required_attr_f64(proj, attr);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = *v;
  }
  // The default is the x sweep that GOES imagers use. It stands when the attribute is absent or is
  // not a single text.
  scene.sweep_angle_axis = SweepAngleAxis::X;
  for (const auto& a : proj.attributes) {
    if (a.name != "sweep_angle_axis") continue;
    if (const auto* chars = std::get_if<varfile::attr::Chars>(&a.value)) {
      scene.sweep_angle_axis = geostationary::parse_sweep_angle_axis(chars->text);
    } else if (const auto* strings = std::get_if<varfile::attr::Strings>(&a.value);
               strings != nullptr && strings->texts.size() == 1) {
      scene.sweep_angle_axis = geostationary::parse_sweep_angle_axis(strings->texts.front());
    }
    break;
  }
  scene.path = path;
  scene.product = name->product;
  scene.x.assign(x->values.begin(), x->values.end());
  scene.y.assign(y->values.begin(), y->values.end());
  // Columns follow `x` and rows follow `y`: 2500 x values and 1500 y values make a scene 2500 wide
  // and 1500 high.
  scene.width = scene.x.size();
  scene.height = scene.y.size();
  scene.satellite = name->satellite;
  scene.sector = sector_from_product(name->product);
  scene.start = name->start;
  scene.end = name->end;
  scene.channel = name->channel;
  return scene;
}

// The scene reader keeps its file to itself, so the file is opened a second time for the variable.
// The scene comes first, which means that a bad name or geometry is reported before the large read
// starts.
ReadResult<GoesAbiField> read_goes_abi_field(const std::string& path, std::string_view variable) {
  auto scene = read_goes_abi_scene(path);
  if (!scene) return std::unexpected(std::move(scene.error()));
  auto file = netcdf::open_goes_netcdf_lossy(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto values = netcdf::read_scaled_f32(*file, variable);
  if (!values) return std::unexpected(std::move(values.error()));
  // Values are indexed by the scene's rows and columns later on, so a variable whose shape does
  // not pass against the scene is refused here, before both are moved into the field.
  if (auto ok = validate_field_shape(*scene, variable, values->values.size(), values->shape); !ok) {
    return std::unexpected(SatelliteReadError::message_error(std::move(ok.error())));
  }
  return GoesAbiField{std::move(*scene), std::string(variable), std::move(values->values),
                      std::move(values->units)};
}

}  // namespace corvane_products::satellite::abi
