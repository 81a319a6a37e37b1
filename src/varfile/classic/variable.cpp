/*
 * Opens classic files and reads their variables, whole or by selection, into row-major arrays. A
 * ClassicFile owns its image as a byte vector or a memory map; both come out as one span, and a
 * flag tells the copying code to run under the fault guard for a map. A read finds the variable,
 * checks its type, lets dispatch choose the element type and goes on to read_whole or read_slice,
 * which treat fixed and record variables apart. A selection is resolved against the shape, then
 * made into a plan of contiguous blocks that a recursive walk copies in order. Offsets come from
 * the header, so ranges are checked against the image before the copy.
 */
#include "varfile/classic/variable.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "hierkit/mapped_guard.hpp"
#include "varfile/classic/data.hpp"

namespace varfile::classic {

using error::Error;
using Kind = NcType::Kind;

namespace {

std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::invalid(std::move(text)));
}

// Bytes of a mapped file copied for its header at first (most headers are far smaller).
constexpr std::size_t kHeaderCopyBytes = 1u << 20;

// True means the result fits. On overflow `out` holds the wrapped value, so callers return without
// using it. `out` may be the same variable as an operand, as in mul(n, e, n), since the operands
// are passed by value.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Looks at the root's variables only, and the first of two equal names wins. The pointer is into
// `root` and lives as long as its list does.
const NcVariable* find_exact(const NcGroup& root, std::string_view name) {
  for (const auto& v : root.variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Has to run before dispatch, whose default branch would read a kind it does not list, such as
// Char, as double.
std::expected<void, Error> check_numeric(const NcVariable& v) {
  if (v.dtype.is_numeric()) return {};
  return std::unexpected(Error(Error::TypeMismatch{"numeric type", v.dtype.debug()}));
}

// Records lie along the first dimension; a header whose unlimited dimension sits elsewhere would
// have its records strided along the wrong axis, so such a variable is refused rather than misread.
std::expected<void, Error> check_record_layout(const NcVariable& v) {
  if (v.dimensions.empty()) return fail("record variable must have at least one dimension");
  if (!v.dimensions.front().is_unlimited) {
    for (std::size_t i = 1; i < v.dimensions.size(); ++i) {
      if (v.dimensions[i].is_unlimited) {
        return fail(fmt::format("record variable '{}' has its unlimited dimension at position {}, not first",
                                v.name, i));
      }
    }
  }
  return {};
}

// Records that overlap (a stride shorter than one record's share) only arise from a damaged header;
// reading them would return the same bytes again for every record.
std::expected<void, Error> check_stride(const NcVariable& v, std::uint64_t bytes_per_record,
                                        std::uint64_t stride, std::uint64_t records) {
  // A single record has no neighbour to overlap, so its stride is not looked at. Two records of
  // three doubles need 24 bytes each and are refused with a stride of 16.
  if (records > 1 && stride < bytes_per_record) {
    return fail(fmt::format("record variable '{}' needs {} bytes per record but records are {} bytes apart",
                            v.name, bytes_per_record, stride));
  }
  return {};
}

// A file without record variables gives 0 here.
std::expected<std::uint64_t, Error> stride_of(const NcGroup& root) {
  auto s = record_stride(root.variables);
  if (!s) return std::unexpected(s.error());
  return s->value_or(0);
}

std::expected<void, Error> check_array_shape(std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (auto e : shape) {
    // Zero extents are left out of the product, so a shape such as {0, 2^40, 2^40} is still
    // refused although it would hold no elements.
    if (e == 0) continue;
    if (!mul(n, e, n) || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("failed to create array: shape element count overflows isize");
    }
  }
  return {};
}

// Appends `count` elements of a run of the image. A mapped image is read under a fault guard: the
// file may be cut short under the map by another process, which is an error here, not a signal.
template <typename T, typename Out>
std::expected<void, Error> append_run(std::span<const std::uint8_t> run, std::uint64_t count,
                                      std::vector<Out>& out, bool mapped) {
  // Neither branch checks the run's length: callers cut it to exactly count x sizeof(T) bytes
  // beforehand.
  if (!mapped) {
    append_be<T, Out>(run, count, out);
    return {};
  }
  const std::size_t at = out.size();
  // The vector grows before the guard is entered, so the guarded loop only loads, converts and
  // stores, with no allocation inside it.
  out.resize(at + count);
  Out* dst = out.data() + at;
  const std::uint8_t* src = run.data();
  const bool read = hierkit::mapped::run_guarded([&] {
    for (std::uint64_t i = 0; i < count; ++i) dst[i] = static_cast<Out>(load_be<T>(src + i * sizeof(T)));
  });
  if (!read) {
    // Drops the partly filled tail, so the vector holds just what it held before the call.
    out.resize(at);
    return fail("the file was cut short while it was read");
  }
  return {};
}

// Everything one block walk needs besides the position it has reached.
template <typename Out>
struct Walk {
  std::span<const std::uint8_t> image;
  std::string_view name;
  // Byte offset in the image of the plan's element 0: the variable's data offset for a fixed
  // variable, the start of the variable's share of one record for a record variable.
  std::uint64_t base = 0;
  // The plan and the output vector are borrowed and must outlive the walk.
  const ContiguousSelectionPlan* plan = nullptr;
  std::vector<Out>* values = nullptr;
  bool mapped = false;
};

// `offset` counts elements, not bytes, until a block is reached. For shape {4, 3, 5} with index 1,
// then 0 to 3 in steps of 2, then a full axis, the strides are {15, 5, 1}. The index gives 15, the
// slice adds 0 and 10, and the blocks read are elements 15 to 19 and 25 to 29.
template <typename T, typename Out>
std::expected<void, Error> read_selected_blocks_recursive(std::size_t axis, std::uint64_t offset,
                                                          const Walk<Out>& w) {
  const auto& plan = *w.plan;
  // Index axes add one fixed amount each and need no loop, so only slice axes cost a level of
  // recursion.
  while (axis < plan.contiguous_axis && plan.dims[axis].kind == SelectionElem::Kind::Index) {
    std::uint64_t part = 0;
    if (!mul(plan.dims[axis].index, plan.strides[axis], part)) {
      return fail("classic slice logical element offset exceeds u64 capacity");
    }
    if (!add(offset, part, offset)) return fail("classic slice logical element offset exceeds u64");
    ++axis;
  }
  if (axis < plan.contiguous_axis) {
    const auto& d = plan.dims[axis];
    for (std::uint64_t k = 0; k < d.count; ++k) {
      std::uint64_t coord = 0;
      if (!mul(k, d.step, coord)) return fail("classic slice coordinate exceeds u64 capacity");
      if (!add(d.start, coord, coord)) return fail("classic slice coordinate exceeds u64");
      std::uint64_t part = 0, next = 0;
      if (!mul(coord, plan.strides[axis], part)) {
        return fail("classic slice logical element offset exceeds u64 capacity");
      }
      if (!add(offset, part, next)) return fail("classic slice logical element offset exceeds u64");
      // Blocks are appended in the order the walk meets them, the last axis moving fastest, which
      // makes the output row-major. The first error ends the whole walk.
      if (auto r = read_selected_blocks_recursive<T, Out>(axis + 1, next, w); !r) return r;
    }
    return {};
  }
  // All slice axes before the block are settled here, and the element offset becomes a byte range.
  // The three overflow checks and the comparison with the image size must come before subspan,
  // which checks nothing itself. A plan whose contiguous_axis is 0 gets here at once and reads a
  // single block.
  std::uint64_t byte_offset = 0, start = 0, end = 0;
  if (!mul(offset, plan.element_size, byte_offset)) {
    return fail("classic slice element byte offset exceeds u64 capacity");
  }
  if (!add(w.base, byte_offset, start)) return fail("classic slice byte offset exceeds platform usize");
  if (!add(start, plan.block_bytes, end)) return fail("classic slice byte range exceeds platform usize");
  if (end > w.image.size()) return fail(fmt::format("variable '{}' slice data extends beyond file", w.name));
  return append_run<T, Out>(w.image.subspan(start, plan.block_bytes), plan.block_elements, *w.values,
                            w.mapped);
}

template <typename T, typename Out>
std::expected<void, Error> read_with_plan(const Walk<Out>& w, std::uint64_t total) {
  // An empty selection returns before an offset is looked at, so it succeeds even when the
  // variable's data would lie past the end of the image.
  if (total == 0) return {};
  // Distinct selected elements occupy distinct bytes of the image, so no read holds more values
  // than the image has elements; a header claiming more ends at its first block past the end.
  w.values->reserve(w.values->size() + std::min<std::uint64_t>(total, w.image.size() / sizeof(T) + 1));
  return read_selected_blocks_recursive<T, Out>(0, 0, w);
}

template <typename T, typename Out>
std::expected<NdArray<Out>, Error> read_fixed_whole(const NcVariable& v, std::span<const std::uint8_t> image,
                                                    bool mapped) {
  // The size is worked out from the dimensions and the element type; the vsize stored in the
  // header plays no part in it.
  auto count = v.checked_num_elements();
  if (!count) return std::unexpected(count.error());
  std::uint64_t size = 0, end = 0;
  if (!mul(*count, sizeof(T), size)) {
    return fail(fmt::format("variable '{}' size in bytes exceeds platform usize", v.name));
  }
  if (!add(v.data_offset, size, end)) {
    return fail(fmt::format("variable '{}' byte range exceeds platform usize", v.name));
  }
  // This comes before the reserve below, so the element count is known to fit the image by the
  // time memory is set aside for it.
  if (end > image.size()) {
    return fail(fmt::format("variable '{}' data extends beyond file: offset={}, size={}, file_len={}", v.name,
                            v.data_offset, size, image.size()));
  }
  NdArray<Out> out;
  for (const auto& d : v.dimensions) out.shape.push_back(d.size);
  out.values.reserve(*count);
  if (auto ok = append_run<T, Out>(image.subspan(v.data_offset, size), *count, out.values, mapped); !ok)
    return std::unexpected(ok.error());
  return out;
}

template <typename T, typename Out>
std::expected<NdArray<Out>, Error> read_record_whole(const NcVariable& v, std::span<const std::uint8_t> image,
                                                     std::uint64_t numrecs, std::uint64_t recsize,
                                                     bool mapped) {
  // Also makes sure that there is a first dimension, which the assignment to shape[0] relies on.
  if (auto ok = check_record_layout(v); !ok) return std::unexpected(ok.error());
  NdArray<Out> out;
  for (const auto& d : v.dimensions) out.shape.push_back(d.size);
  out.shape[0] = numrecs;
  std::uint64_t per_record = 1, bytes_per_record = 0, total = 0;
  // Starts at 1 because the record axis is not part of one record's share.
  for (std::size_t i = 1; i < out.shape.size(); ++i) {
    if (!mul(per_record, out.shape[i], per_record)) {
      return fail(fmt::format("record variable '{}' element count exceeds platform usize", v.name));
    }
  }
  if (!mul(per_record, sizeof(T), bytes_per_record)) {
    return fail(fmt::format("record variable '{}' bytes per record exceed platform usize", v.name));
  }
  if (!mul(numrecs, per_record, total)) {
    return fail(fmt::format("record variable '{}' element count exceeds platform usize", v.name));
  }
  if (auto ok = check_array_shape(out.shape); !ok) return std::unexpected(ok.error());
  // With no elements the shape alone is the answer, and neither stride nor offsets are checked.
  if (total == 0) return out;
  if (auto ok = check_stride(v, bytes_per_record, recsize, numrecs); !ok) return std::unexpected(ok.error());
  // The header may claim far more records than the image holds. The cap keeps the reserve to what
  // the image could contain, and the loop then stops at the first record past the end.
  out.values.reserve(std::min<std::uint64_t>(total, image.size() / sizeof(T)));
  for (std::uint64_t r = 0; r < numrecs; ++r) {
    std::uint64_t offset = 0, end = 0;
    // Records of all record variables are interleaved, so one variable's shares lie recsize apart,
    // not bytes_per_record. With a data offset of 200 and a stride of 24, record 2 starts at 248.
    if (!mul(r, recsize, offset) || !add(v.data_offset, offset, offset)) {
      return fail(fmt::format("record variable '{}' byte offset exceeds platform usize", v.name));
    }
    if (!add(offset, bytes_per_record, end)) {
      return fail(fmt::format("record variable '{}' record range exceeds platform usize", v.name));
    }
    if (end > image.size())
      return fail(fmt::format("record {} for variable '{}' extends beyond file", r, v.name));
    if (auto ok = append_run<T, Out>(image.subspan(offset, bytes_per_record), per_record, out.values, mapped);
        !ok)
      return std::unexpected(ok.error());
  }
  return out;
}

template <typename T, typename Out>
std::expected<NdArray<Out>, Error> read_whole(const NcVariable& v, std::span<const std::uint8_t> image,
                                              const ClassicFile& file) {
  if (!v.is_record) return read_fixed_whole<T, Out>(v, image, file.is_mapped());
  // The stride depends on all record variables of the file, not just on the one being read, hence
  // the root group.
  auto stride = stride_of(file.root());
  if (!stride) return std::unexpected(stride.error());
  return read_record_whole<T, Out>(v, image, file.numrecs(), *stride, file.is_mapped());
}

template <typename T, typename Out>
std::expected<NdArray<Out>, Error> read_slice(const NcVariable& v, const Selection& selection,
                                              std::span<const std::uint8_t> image, const ClassicFile& file) {
  if (v.is_record) {
    if (auto ok = check_record_layout(v); !ok) return std::unexpected(ok.error());
  }
  // The record count replaces the size of the first dimension, and only for record variables; the
  // 0 passed for a fixed one is not used.
  auto resolved = resolve_classic_selection(v, selection, v.is_record ? file.numrecs() : 0);
  if (!resolved) return std::unexpected(resolved.error());
  NdArray<Out> out;
  // Axes picked by an index are missing from this shape, so the result may have fewer dimensions
  // than the variable.
  out.shape = resolved->result_shape;
  if (!v.is_record) {
    std::vector<std::uint64_t> extents;
    for (const auto& d : v.dimensions) extents.push_back(d.size);
    auto plan = build_contiguous_selection_plan(extents, resolved->dims, sizeof(T));
    if (!plan) return std::unexpected(plan.error());
    Walk<Out> w{image, v.name, v.data_offset, &*plan, &out.values, file.is_mapped()};
    if (auto r = read_with_plan<T, Out>(w, resolved->total_elements); !r) return std::unexpected(r.error());
    return out;
  }
  // Record variable: one plan over a record's share, reused for every selected record.
  auto recsize = stride_of(file.root());
  if (!recsize) return std::unexpected(recsize.error());
  // Returns before the plan and the stride check, so an empty selection gives its shape and no
  // values.
  if (resolved->total_elements == 0) return out;
  std::vector<std::uint64_t> extents;
  for (std::size_t i = 1; i < v.dimensions.size(); ++i) extents.push_back(v.dimensions[i].size);
  // The layout check above guarantees at least one dimension, and the resolved selection has as
  // many entries as the variable has dimensions, so stepping past the first is valid.
  const std::span<const ResolvedClassicDim> inner(resolved->dims.data() + 1, resolved->dims.size() - 1);
  std::uint64_t per_record = 1;
  for (const auto& d : inner) {
    // Index axes select one element and leave the product as it is.
    if (d.kind == SelectionElem::Kind::Slice && !mul(per_record, d.count, per_record)) {
      return fail("classic slice result element count exceeds platform usize");
    }
  }
  // The record axis stays out of this plan because its step is recsize bytes, which need not be a
  // multiple of the element size or of the record's own share.
  auto plan = build_contiguous_selection_plan(extents, inner, sizeof(T));
  if (!plan) return std::unexpected(plan.error());
  const auto& first = resolved->dims.front();
  const std::uint64_t records = first.kind == SelectionElem::Kind::Index ? 1 : first.count;
  // The whole share of a record counts here, not just the selected part, so overlapping records
  // are refused even if the selected pieces would not touch.
  std::uint64_t share = sizeof(T);
  for (auto e : extents) {
    if (!mul(share, e, share)) return fail("classic slice result element count exceeds platform usize");
  }
  if (auto ok = check_stride(v, share, *recsize, records); !ok) return std::unexpected(ok.error());
  out.values.reserve(std::min<std::uint64_t>(resolved->total_elements, image.size() / sizeof(T) + 1));
  for (std::uint64_t k = 0; k < records; ++k) {
    // An index names its record directly; a slice counts up from its start, so start 2 and step 3
    // visit records 2, 5 and 8.
    std::uint64_t r = first.index;
    if (first.kind == SelectionElem::Kind::Slice) {
      if (!mul(k, first.step, r)) return fail("classic record slice coordinate exceeds u64 capacity");
      if (!add(first.start, r, r)) return fail("classic record slice coordinate exceeds u64");
    }
    std::uint64_t base = 0;
    if (!mul(r, *recsize, base) || !add(v.data_offset, base, base)) {
      return fail("classic record byte offset exceeds platform usize");
    }
    // Only the base moves from record to record. Each walk appends to the same vector, so the
    // values end up in record order.
    Walk<Out> w{image, v.name, base, &*plan, &out.values, file.is_mapped()};
    if (auto res = read_with_plan<T, Out>(w, per_record); !res) return std::unexpected(res.error());
  }
  return out;
}

// Calls f.template operator()<T>() with the element type a numeric NcType reads as.
template <typename F>
auto dispatch(Kind kind, F&& f) {
  // The return type is deduced, so the callable must return the same type for every element type.
  // The f64 reads do so by fixing the output to double, and the type comparison by returning bool.
  switch (kind) {
    case Kind::Byte:
      return f.template operator()<std::int8_t>();
    case Kind::Short:
      return f.template operator()<std::int16_t>();
    case Kind::Int:
      return f.template operator()<std::int32_t>();
    case Kind::Float:
      return f.template operator()<float>();
    case Kind::UByte:
      return f.template operator()<std::uint8_t>();
    case Kind::UShort:
      return f.template operator()<std::uint16_t>();
    case Kind::UInt:
      return f.template operator()<std::uint32_t>();
    case Kind::Int64:
      return f.template operator()<std::int64_t>();
    case Kind::UInt64:
      return f.template operator()<std::uint64_t>();
    default:
      return f.template operator()<double>();
  }
}

}  // namespace

// ---- memory map ------------------------------------------------------------------------------

MemoryMap::MemoryMap(MemoryMap&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), len_(std::exchange(other.len_, 0)) {}

// The old mapping is released before the new one is taken over, and the self-check keeps an object
// from unmapping the memory it is about to keep. The source is left null, so its destructor unmaps
// nothing.
MemoryMap& MemoryMap::operator=(MemoryMap&& other) noexcept {
  if (this != &other) {
    if (addr_) ::munmap(addr_, len_);
    addr_ = std::exchange(other.addr_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

MemoryMap::~MemoryMap() {
  // The address is null after a move and for an empty file, where there is nothing to unmap.
  if (addr_) ::munmap(addr_, len_);
}

std::expected<MemoryMap, Error> MemoryMap::map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::os(std::error_code(errno, std::system_category())));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return std::unexpected(Error::os(std::error_code(e, std::system_category())));
  }
  MemoryMap map;
  // mmap refuses a length of zero, so an empty file becomes a map with a null address and length 0
  // instead of an error.
  if (st.st_size > 0) {
    // The mapping stays valid after its descriptor is closed, so the descriptor goes at once,
    // whether mmap worked or not. The length is the one fstat gave; what the file gains later is
    // not seen.
    void* addr = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    const int e = errno;
    ::close(fd);
    if (addr == MAP_FAILED) return std::unexpected(Error::os(std::error_code(e, std::system_category())));
    map.addr_ = addr;
    map.len_ = static_cast<std::size_t>(st.st_size);
  } else {
    ::close(fd);
  }
  return map;
}

// ---- opening ---------------------------------------------------------------------------------

namespace {
// Moves the three lists out of `h`, which is left with its record count and streaming flag. All of
// them go under one root group named "/".
NcGroup root_of(ClassicHeader& h) {
  NcGroup root;
  root.name = std::string(1, '/');
  root.dimensions = std::move(h.dimensions);
  root.variables = std::move(h.variables);
  root.attributes = std::move(h.attributes);
  return root;
}
}  // namespace

std::expected<ClassicFile, Error> ClassicFile::from_bytes(std::span<const std::uint8_t> bytes,
                                                          NcFormat format, const Limits& limits) {
  // The bytes are copied only once the header has parsed, and from then on the file does not
  // depend on the caller's buffer.
  auto h = parse_header(bytes, format, limits);
  if (!h) return std::unexpected(h.error());
  const std::uint64_t numrecs = h->numrecs;
  return ClassicFile(root_of(*h), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), numrecs, format);
}

std::expected<ClassicFile, Error> ClassicFile::from_mmap(MemoryMap map, NcFormat format,
                                                         const Limits& limits) {
  // The header is parsed from a copy taken under a fault guard (the file may be cut short under the
  // map): first the leading bytes, where headers fit, then the whole image when they do not hold it
  // or its record count must be taken from the file's length.
  const auto image = map.bytes();
  std::size_t want = std::min<std::size_t>(image.size(), kHeaderCopyBytes);
  // A placeholder that the first pass of the loop always replaces.
  std::expected<ClassicHeader, Error> h = std::unexpected(Error::invalid("no header"));
  for (;;) {
    std::vector<std::uint8_t> head(want);
    if (!hierkit::mapped::copy(head.data(), image.data(), want))
      return fail("the file was cut short while it was read");
    h = parse_header(head, format, limits);
    // At most two passes are made. A file of 300 KiB is copied whole and parsed once. A 5 MiB file
    // stops after the first 1 MiB if that parses with a stated record count; if not, all 5 MiB are
    // parsed and that result stands, error or not. A streaming header parsed from the leading
    // bytes alone would count only the records within them.
    if (want == image.size() || (h && !h->streaming)) break;
    want = image.size();
  }
  if (!h) return std::unexpected(h.error());
  const std::uint64_t numrecs = h->numrecs;
  return ClassicFile(root_of(*h), std::move(map), numrecs, format);
}

// The span points into the storage this object owns, so it must not be used after the object is
// gone.
std::span<const std::uint8_t> ClassicFile::bytes() const {
  if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&data_)) return *owned;
  return std::get<MemoryMap>(data_).bytes();
}

// ---- selections ------------------------------------------------------------------------------

std::expected<std::vector<std::uint64_t>, Error> row_major_strides(std::span<const std::uint64_t> shape,
                                                                   std::string_view label) {
  // The last axis has stride 1 and each earlier one the product of the extents behind it: {4, 3,
  // 5} gives {15, 5, 1}. The first extent is not multiplied in, so the total element count may
  // overflow without an error here. An empty shape gives no strides.
  std::vector<std::uint64_t> strides(shape.size(), 1);
  for (std::size_t k = shape.size(); k > 1; --k) {
    if (!mul(strides[k - 1], shape[k - 1], strides[k - 2]))
      return fail(fmt::format("{} exceeds u64 capacity", label));
  }
  return strides;
}

// Index axes drop out: an index followed by a slice of 4 gives {4}, and indices alone give an
// empty shape.
std::vector<std::uint64_t> selection_result_shape(std::span<const ResolvedClassicDim> dims) {
  std::vector<std::uint64_t> shape;
  for (const auto& d : dims) {
    if (d.kind == SelectionElem::Kind::Slice) shape.push_back(d.count);
  }
  return shape;
}

std::expected<ResolvedClassicSelection, Error> resolve_classic_selection(const NcVariable& variable,
                                                                         const Selection& selection,
                                                                         std::uint64_t record_count) {
  std::vector<std::uint64_t> shape;
  for (const auto& d : variable.dimensions) shape.push_back(d.size);
  // The first axis of a record variable takes its extent from the file's record count, so bounds
  // are checked against records that are counted as present.
  if (variable.is_record && !shape.empty()) shape[0] = record_count;
  if (selection.size() != shape.size()) {
    return fail(fmt::format("selection has {} dimensions but variable '{}' has {}", selection.size(),
                            variable.name, shape.size()));
  }
  ResolvedClassicSelection out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const auto& s = selection[i];
    ResolvedClassicDim d;
    d.kind = s.kind;
    if (s.kind == SelectionElem::Kind::Index) {
      // An index must lie below the extent, while a slice may start right at it and is then empty.
      if (s.start >= shape[i]) {
        return fail(fmt::format("index {} out of bounds for dimension {} (size {})", s.start, i, shape[i]));
      }
      d.index = s.start;
    } else {
      if (s.step == 0) return fail("slice step cannot be 0");
      if (s.start > shape[i]) {
        return fail(
            fmt::format("slice start {} out of bounds for dimension {} (size {})", s.start, i, shape[i]));
      }
      // An end past the extent is clamped, not refused, unlike a start past it.
      const std::uint64_t end = std::min(s.end, shape[i]);
      d.start = s.start;
      d.step = s.step;
      // Rounds up to include a last partial step: start 1, end 10 and step 4 give (10 - 1 - 1) / 4
      // + 1 = 3, for 1, 5 and 9. The comparison keeps the subtraction from wrapping when the end
      // is not past the start.
      d.count = end > s.start ? (end - s.start - 1) / s.step + 1 : 0;
      // Only an axis taken whole, in steps of 1, can be merged into a contiguous block by the
      // plan.
      d.full = s.start == 0 && s.step == 1 && end == shape[i];
      out.result_shape.push_back(d.count);
      // The product over slice axes, and so the number of values the read will append; readers
      // test it for zero to return early.
      if (!mul(out.total_elements, d.count, out.total_elements)) {
        return fail("classic slice result element count exceeds platform usize");
      }
    }
    out.dims.push_back(d);
  }
  return out;
}

std::expected<ContiguousSelectionPlan, Error> build_contiguous_selection_plan(
    std::span<const std::uint64_t> shape, std::span<const ResolvedClassicDim> dims,
    std::uint64_t element_size) {
  ContiguousSelectionPlan plan;
  plan.dims.assign(dims.begin(), dims.end());
  plan.element_size = element_size;
  auto strides = row_major_strides(shape, "classic slice stride");
  if (!strides) return std::unexpected(strides.error());
  plan.strides = std::move(*strides);
  // Steps back over the fully selected axes at the end, which lie in one piece in the image. With
  // shape {10, 4, 5} and only the first axis cut to 2 to 6, the block starts at axis 1 and spans
  // 20 elements, read 4 times. A partly selected last axis stops this at once, even with step 1,
  // and is then walked element by element.
  std::size_t axis = dims.size();
  while (axis > 0 && dims[axis - 1].kind == SelectionElem::Kind::Slice && dims[axis - 1].full) --axis;
  plan.contiguous_axis = axis;
  // Uses the extents rather than the counts, which are equal on these axes because each of them is
  // taken in full.
  for (std::size_t k = axis; k < shape.size(); ++k) {
    if (!mul(plan.block_elements, shape[k], plan.block_elements)) {
      return fail("classic slice contiguous block element count exceeds u64 capacity");
    }
  }
  if (!mul(plan.block_elements, element_size, plan.block_bytes)) {
    return fail("classic slice contiguous block size in bytes exceeds u64 capacity");
  }
  return plan;
}

// ---- reads -----------------------------------------------------------------------------------

std::expected<NdArrayF64, Error> ClassicFile::read_variable_as_f64(std::string_view name) const {
  const NcVariable* v = find_exact(root_, name);
  if (!v) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
  // Type errors are reported before the image is touched. From here on T is the type in the file
  // and double the type returned, so the result type is the same for every variable.
  if (auto ok = check_numeric(*v); !ok) return std::unexpected(ok.error());
  const auto image = bytes();
  return dispatch(v->dtype.kind, [&]<typename T>() { return read_whole<T, double>(*v, image, *this); });
}

std::expected<NdArrayF64, Error> ClassicFile::read_variable_slice_as_f64(std::string_view name,
                                                                         const Selection& selection) const {
  const NcVariable* v = find_exact(root_, name);
  if (!v) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
  if (auto ok = check_numeric(*v); !ok) return std::unexpected(ok.error());
  const auto image = bytes();
  return dispatch(v->dtype.kind,
                  [&]<typename T>() { return read_slice<T, double>(*v, selection, image, *this); });
}

// Reads without conversion, so the type asked for must be the type stored: a 16-bit variable asked
// for as 32-bit is a TypeMismatch, not a widening. `variable` has to come from this file, as its
// offsets are applied to this file's image and record count.
template <typename T>
std::expected<NdArray<T>, Error> ClassicFile::read_typed_variable(const NcVariable& variable) const {
  if (auto ok = check_numeric(variable); !ok) return std::unexpected(ok.error());
  // Runs dispatch just to learn which type the kind maps to, so the comparison follows the same
  // table as the f64 reads.
  const bool matches = dispatch(variable.dtype.kind, []<typename U>() { return std::is_same_v<U, T>; });
  if (!matches) {
    return std::unexpected(
        Error(Error::TypeMismatch{std::string(NcReadType<T>::word), variable.dtype.debug()}));
  }
  return read_whole<T, T>(variable, bytes(), *this);
}

// The template body is visible in this source file alone, so each type callers may use is
// instantiated here. A further element type needs a line here as well as its NcReadType entry and
// a case in dispatch.
template std::expected<NdArray<std::int8_t>, Error> ClassicFile::read_typed_variable(const NcVariable&) const;
template std::expected<NdArray<std::uint8_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<std::int16_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<std::uint16_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<std::int32_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<std::uint32_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<std::int64_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<std::uint64_t>, Error> ClassicFile::read_typed_variable(
    const NcVariable&) const;
template std::expected<NdArray<float>, Error> ClassicFile::read_typed_variable(const NcVariable&) const;
template std::expected<NdArray<double>, Error> ClassicFile::read_typed_variable(const NcVariable&) const;

}  // namespace varfile::classic
