/*
 * Turns the hourly decode records into their binary cache payloads and back, and compares their
 * identities, grids and list lengths. Writing runs one write_record sequence over either of two
 * sinks, a caller's buffer or a list of borrowed pieces, so both give the same bytes, and
 * payload_size has to agree with that sequence. Reading runs one ReaderOf sequence over a span or
 * a stream. The identity is read first, because its point count is what the later lists are held
 * to. A read error is kept in the reader, and finish(), called last, turns it into the decode's
 * outcome.
 */
#include "products/windowed/windowed_records.hpp"

#include "products/runtime/byte_cursor.hpp"
#include "products/runtime/decoded_cache.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace corvane_products::windowed {
namespace {

// Integers and doubles are copied to and from the payload as their object bytes with no swap, so a
// big-endian host would write and read another format.
static_assert(std::endian::native == std::endian::little, "records are written in host order");

using List = std::vector<double>;
using Fields = std::vector<WindowedFieldRecord>;

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'W', 'H'};
// Layout 3: the values of every grid run from the wrap point as the lanes' grids do (layout 2 held
// a global grid's rows in file order), and the record names the fetched file it was decoded from.
constexpr std::uint16_t kLayout = 3;
// Texts of an identity are slugs, dates and cache names; a longer one is no record of ours.
constexpr std::size_t kMaxText = 256;
// WindowedGrid as written, without padding: template 2, ni 4, nj 4, scanning mode 1, points 8 and
// ten binary64 values, 99 bytes. A member added to the grid has to be added here, in
// WriterOf::identity and in ReaderOf::identity.
constexpr std::size_t kGridBytes = 2 + 4 + 4 + 1 + 8 + 10 * 8;

// Must match WriterOf::identity byte for byte: magic 4, layout 2, then each text behind an 8-byte
// count, the two hours (1 and 2) and the grid. With a 4-letter model, an 8-digit date, a 4-letter
// field and a 64-digit digest: 6 + 12 + 16 + 3 + 12 + 72 + 99 = 220.
std::size_t identity_size(const WindowedRecordIdentity& id) {
  return 4 + 2 + (8 + id.model.size()) + (8 + id.run_date.size()) + 1 + 2 + (8 + id.field.size()) +
         (8 + id.source_sha256.size()) + kGridBytes;
}

// Must match WriterOf::fields: 8 bytes for the field count, then 2 for the window, 8 for the value
// count and 8 a value. Two fields of 3 values take 8 + 2 * (10 + 24) = 76.
std::size_t fields_size(const Fields& fields) {
  std::size_t total = 8;
  for (const auto& field : fields) total += 2 + 8 + 8 * field.values.size();
  return total;
}

// The bytes of the layout other than the value lists, kept in order, with each value list left where
// it lies: the payload as consecutive pieces, for a writer that hashes and writes them from there.
class PieceSink {
 public:
  // The caller's buffer is emptied first, since the cuts count their offsets from its start.
  explicit PieceSink(std::vector<std::uint8_t>& small) : small_(small) { small_.clear(); }
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    small_.insert(small_.end(), p, p + n);
  }
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  // Notes where the borrowed bytes belong among the small ones and copies nothing, so the data has
  // to outlive the pieces. The place is an offset and not a pointer, because small_ may move as
  // later fields are appended.
  void borrow(const void* data, std::size_t n) {
    cuts_.push_back({small_.size(), static_cast<const std::uint8_t*>(data), n});
  }
  // Valid while the record and `small` are unchanged.
  std::vector<std::span<const std::uint8_t>> pieces() const {
    // Interleaves the small bytes with the borrowed lists. Two 3-value fields after a 220-byte
    // identity give cuts at 238 (220 + 8 + 2 + 8) and 248, hence pieces of 238, 24, 10 and 24
    // bytes, 296 in all. Call it after the last write: a later append could move small_ and leave
    // these spans dangling.
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t from = 0;
    for (const Cut& cut : cuts_) {
      if (cut.at > from) out.emplace_back(small_.data() + from, cut.at - from);
      // An empty list gives no piece of its own; its zero count is already among the small bytes.
      if (cut.n != 0) out.emplace_back(cut.data, cut.n);
      from = cut.at;
    }
    if (small_.size() > from) out.emplace_back(small_.data() + from, small_.size() - from);
    return out;
  }

 private:
  struct Cut {
    std::size_t at;  // the small bytes before it
    const std::uint8_t* data;
    std::size_t n;
  };
  std::vector<std::uint8_t>& small_;
  std::vector<Cut> cuts_;
};

// Adds the record's composite parts to a sink's plain writes. The using declarations are needed
// because names from a dependent base class are not found by unqualified lookup.
template <class Sink>
class WriterOf : public Sink {
 public:
  using Sink::Sink;
  using Sink::raw;
  using Sink::u8;
  using Sink::u16;
  using Sink::u32;
  using Sink::u64;
  using Sink::f64;
  void list(const List& v) {
    u64(v.size());
    // Chosen at compile time: a sink that has borrow() gets the list by reference, another gets
    // its bytes copied. The count goes before it in both cases, so the payload is the same.
    if constexpr (requires { this->borrow(v.data(), 0); }) {
      this->borrow(v.data(), 8 * v.size());
    } else {
      raw(v.data(), 8 * v.size());
    }
  }
  // An absent list is the single byte 0, while a present but empty one is the byte 1 and a zero
  // count, 9 bytes, so the two stay distinct when read back.
  void optional_list(const std::optional<List>& v) {
    u8(v ? 1 : 0);
    if (v) list(*v);
  }
  void text(const std::string& v) {
    u64(v.size());
    raw(v.data(), v.size());
  }
  void identity(const WindowedRecordIdentity& id) {
    raw(kMagic, sizeof kMagic);
    u16(kLayout);
    text(id.model);
    text(id.run_date);
    u8(id.cycle_hour);
    u16(id.forecast_hour);
    text(id.field);
    text(id.source_sha256);
    const WindowedGrid& g = id.grid;
    u16(g.template_number);
    u32(g.ni);
    u32(g.nj);
    u8(g.scanning_mode);
    u64(g.points);
    // ReaderOf::identity fills the members from this same order. The payload holds no names, so a
    // change on one side alone would put values into the wrong members unnoticed.
    for (const double v : {g.la1, g.lo1, g.la2, g.lo2, g.dx, g.dy, g.lad, g.lov, g.latin1, g.latin2}) f64(v);
  }
  void fields(const Fields& fields) {
    u64(fields.size());
    for (const auto& field : fields) {
      u16(field.window_hours);
      list(field.values);
    }
  }
};

using Writer = WriterOf<ByteWriter>;
using PiecesWriter = WriterOf<PieceSink>;

// Little-endian binary64 values at any byte alignment, as an iterator, so that a list is built
// straight from the payload (one pass, no zero fill of the new list first).
struct UnalignedF64 {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;

  const std::uint8_t* p = nullptr;

  // Copied with memcpy because a value may start at any byte: the texts before the lists vary in
  // length, and reading through a misaligned double pointer is undefined.
  double operator*() const {
    double v;
    std::memcpy(&v, p, 8);
    return v;
  }
  UnalignedF64& operator++() {
    p += 8;
    return *this;
  }
  UnalignedF64 operator++(int) {
    UnalignedF64 before = *this;
    p += 8;
    return before;
  }
  UnalignedF64& operator--() {
    p -= 8;
    return *this;
  }
  UnalignedF64& operator+=(difference_type n) {
    p += 8 * n;
    return *this;
  }
  // Distance in values, not bytes. With the random access tag it lets the vector find its length
  // up front and allocate once.
  friend difference_type operator-(UnalignedF64 a, UnalignedF64 b) { return (a.p - b.p) / 8; }
  friend bool operator==(UnalignedF64 a, UnalignedF64 b) { return a.p == b.p; }
};

// The payload where it lies in memory; with a digest, every byte read is hashed into it in order.
class SpanIn : public ByteReader {
 public:
  // Hashing starts level with the first byte, and hashed_ then trails the read position until a
  // list or done() catches it up. A null digest turns hashing off.
  SpanIn(std::span<const std::uint8_t> bytes, Sha256Stream* digest)
      : ByteReader(bytes), hashed_(bytes.data()), end_(bytes.data() + bytes.size()), digest_(digest) {}

  // `n` bytes the caller checked are left.
  std::string text_of(std::size_t n) {
    // The text is not hashed here; it goes into the digest with the other small fields at the next
    // hash_up_to.
    const std::uint8_t* first = skip(n);
    return std::string(reinterpret_cast<const char*>(first), n);
  }
  // `n` values the caller checked are left.
  List values(std::size_t n) {
    const std::uint8_t* first = skip(8 * n);
    // The byte count 8 * n cannot wrap, as count() has already held n to the bytes left divided by
    // 8.
    if (digest_ == nullptr) return List(UnalignedF64{first}, UnalignedF64{first + 8 * n});
    // The small fields read since the last list must enter the digest before this list's values,
    // or the hash would not follow payload order.
    hash_up_to(first);
    // A block is hashed right after it is copied, while it is still in the cache.
    constexpr std::size_t kBlock = 4096;  // values
    List out;
    out.reserve(n);
    // For n = 10000 the blocks are 4096, 4096 and 1808 values. The reserve above keeps the inserts
    // from moving what is already copied.
    for (std::size_t at = 0; at < n; at += kBlock) {
      const std::uint8_t* block = first + 8 * at;
      const std::size_t count = std::min(kBlock, n - at);
      out.insert(out.end(), UnalignedF64{block}, UnalignedF64{block + 8 * count});
      digest_->update({block, 8 * count});
    }
    // The blocks went into the digest directly, so the mark is moved past them; otherwise the next
    // hash_up_to would hash them a second time.
    hashed_ = first + 8 * n;
    return out;
  }
  // The whole payload was read: the rest goes into the digest.
  void done() { hash_up_to(end_); }

 private:
  void hash_up_to(const std::uint8_t* at) {
    if (digest_ == nullptr) return;
    digest_->update({hashed_, static_cast<std::size_t>(at - hashed_)});
    hashed_ = at;
  }

  const std::uint8_t* hashed_;  // the bytes before it are in the digest
  const std::uint8_t* end_;
  Sha256Stream* digest_;
};

// The payload read from its file, each value list straight into its own memory.
class StreamIn : public InOrderReads<StreamIn> {
 public:
  explicit StreamIn(CachePayloadStream& in) : in_(in) {}

  bool take(void* data, std::size_t n) {
    // After an error nothing more is read from the stream, so the decoders can run on to finish()
    // without checking each step.
    if (error()) return false;
    if (!in_.read({static_cast<std::uint8_t*>(data), n})) return fail("unexpected end of data");
    return true;
  }
  std::size_t left() const { return static_cast<std::size_t>(in_.left()); }

  std::string text_of(std::size_t n) {
    // When the read fails this returns a string of NULs; the recorded error makes finish() discard
    // the record that holds it.
    std::string out(n, '\0');
    take(out.data(), n);
    return out;
  }
  List values(std::size_t n) {
    // A spare list that already has n values is read over in place, with no allocation or zero
    // fill. One of another size is emptied below and only its capacity is of use.
    List out = in_.spares != nullptr ? in_.spares->take(n) : List();
    if (out.size() == n) {
      if (!take(out.data(), 8 * n)) return {};
      return out;
    }
    // Grown a block at a time: the block's zero fill and the read over it meet the same pages while
    // they are in the cache, where zeroing the whole list first would pass over its memory twice.
    constexpr std::size_t kBlock = std::size_t{1} << 15;  // values
    out.clear();
    out.reserve(n);
    // For n = 100000 this reads three blocks of 32768 values and one of 1696. The capacity is
    // reserved beforehand, so no resize moves the values already read.
    for (std::size_t at = 0; at < n; at += kBlock) {
      const std::size_t count = std::min(kBlock, n - at);
      out.resize(at + count);
      if (!take(out.data() + at, 8 * count)) return {};
    }
    return out;
  }
  void done() {}

 private:
  CachePayloadStream& in_;
};

// Reads the record's composite parts over either source, with the same checks in the same order
// for both. Call identity() before any list, and finish() last.
template <class In>
class ReaderOf : public In {
 public:
  using In::error;
  using In::f64;
  using In::fail;
  using In::In;
  using In::left;
  using In::take;
  using In::u16;
  using In::u32;
  using In::u64;
  using In::u8;

  // A count of elements of at least `element_bytes` each, which the bytes left must be able to hold.
  std::size_t count(std::size_t element_bytes) {
    const std::uint64_t n = u64();
    if (error()) return 0;
    // Dividing the bytes left, rather than multiplying n, keeps a huge count from wrapping past
    // the check. With 100 bytes left and 8-byte elements, 12 passes and 13 is refused, before any
    // memory is reserved.
    if (n > left() / element_bytes) {
      fail(fmt::format("count {} exceeds the {} bytes left", n, left()));
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  std::string text() {
    const std::uint64_t n = u64();
    if (error()) return {};
    // Both limits are checked before text_of, which allocates n bytes and relies on its caller for
    // the bound.
    if (n > kMaxText || n > left()) {
      fail(fmt::format("text of {} bytes", n));
      return {};
    }
    return this->text_of(static_cast<std::size_t>(n));
  }
  WindowedRecordIdentity identity() {
    WindowedRecordIdentity id;
    std::uint8_t magic[4] = {};
    if (!take(magic, sizeof magic)) return id;
    const std::uint16_t layout = u16();
    if (error()) return id;
    // Checked before anything else is read, since the bytes that follow have a known meaning only
    // under this layout. A wrong magic and a wrong layout number give the same message.
    if (std::memcmp(magic, kMagic, sizeof magic) != 0 || layout != kLayout) {
      fail("not a windowed hour record of this layout");
      return id;
    }
    id.model = text();
    id.run_date = text();
    id.cycle_hour = u8();
    id.forecast_hour = u16();
    id.field = text();
    id.source_sha256 = text();
    WindowedGrid& g = id.grid;
    g.template_number = u16();
    g.ni = u32();
    g.nj = u32();
    g.scanning_mode = u8();
    g.points = u64();
    for (double* v : {&g.la1, &g.lo1, &g.la2, &g.lo2, &g.dx, &g.dy, &g.lad, &g.lov, &g.latin1, &g.latin2})
      *v = f64();
    // Sets the length that list() demands from here on. Until then it is 0 and only an empty list
    // would pass.
    points_ = g.points;
    return id;
  }
  // A list of the grid's point count.
  List list() {
    const std::size_t n = count(8);
    if (error()) return {};
    // count() only shows that the values fit in the bytes left; this holds them to the record's
    // own grid before the list is allocated.
    if (n != points_) {
      fail(fmt::format("list of {} values on a grid of {} points", n, points_));
      return {};
    }
    return this->values(n);
  }
  std::optional<List> optional_list() {
    std::uint8_t tag = 0;
    // Read with take() so that a failed read can be told at once from a tag of 0; both return
    // nullopt, but only the first leaves an error.
    if (!take(&tag, 1)) return std::nullopt;
    if (tag == 0) return std::nullopt;
    if (tag != 1) {
      fail(fmt::format("invalid option tag {}", tag));
      return std::nullopt;
    }
    // If the list fails, the optional still holds an empty list. That never reaches a caller,
    // because finish() reports the error.
    return list();
  }
  Fields fields() {
    Fields out;
    // The smallest field is its window length and an empty list: 10 bytes.
    const std::size_t m = count(10);
    if (error()) return out;
    out.reserve(m);
    // Stops at the first error instead of running through the remaining count. The field that
    // failed is still appended, and goes when finish() rejects the record.
    for (std::size_t i = 0; i < m && !error(); ++i) {
      WindowedFieldRecord field;
      field.window_hours = u16();
      field.values = list();
      out.push_back(std::move(field));
    }
    return out;
  }
  // The record's outcome: the error, or bytes left over.
  std::optional<RuntimeError> finish() {
    // Left-over bytes are judged only when nothing failed earlier, so the first error is the one
    // reported.
    if (!error() && left() != 0) fail(fmt::format("{} bytes after the record", left()));
    if (error()) return RuntimeError::text(fmt::format("windowed record: {}", *error()));
    // Reached on success alone: the digest covers the whole payload only when the decode succeeds,
    // and after a failure it may lack the bytes from the last hashed position on.
    this->done();
    return std::nullopt;
  }

 private:
  std::uint64_t points_ = 0;
};

// Shared by the record types that have a `fields` list. The order is fixed by the payload, and the
// two reads are not checked one by one because finish() answers for both.
template <class T, class Reader>
std::expected<T, RuntimeError> decode_fields(Reader& reader) {
  T record;
  record.identity = reader.identity();
  record.fields = reader.fields();
  if (auto error = reader.finish()) return std::unexpected(std::move(*error));
  return record;
}

template <class T>
std::expected<T, RuntimeError> decode_fields_payload(std::span<const std::uint8_t> bytes,
                                                     Sha256Stream* digest = nullptr) {
  ReaderOf<SpanIn> reader(bytes, digest);
  return decode_fields<T>(reader);
}

template <class T>
std::expected<T, RuntimeError> decode_fields_payload(CachePayloadStream& stream) {
  ReaderOf<StreamIn> reader(stream);
  return decode_fields<T>(reader);
}

std::optional<std::string> check_list(std::string_view what, const List& values, std::size_t points) {
  if (values.size() == points) return std::nullopt;
  return fmt::format("{} holds {} values, grid has {}", what, values.size(), points);
}

// Reports the first field that is off, such as "6 h field holds 10 values, grid has 12". A record
// without fields passes.
std::optional<std::string> check_fields(const Fields& fields, std::size_t points) {
  for (const auto& field : fields) {
    if (auto bad = check_list(fmt::format("{} h field", field.window_hours), field.values, points))
      return bad;
  }
  return std::nullopt;
}

}  // namespace

// Corners are rounded to four decimals, so two different grids can read the same here; use
// grid_difference to compare them.
std::string describe_grid(const WindowedGrid& grid) {
  return fmt::format("{}x{} from {:.4f},{:.4f}", grid.ni, grid.nj, grid.la1, grid.lo1);
}

// Differs from WindowedGrid's operator==, which always compares the point counts and finds a NaN
// unequal to a NaN. The arguments are not interchangeable: only a zero count in `stated` is passed
// over, and the text gives the value of `grid` first.
std::optional<std::string> grid_difference(const WindowedGrid& grid, const WindowedGrid& stated) {
  const auto whole = [](std::string_view name, std::uint64_t a,
                        std::uint64_t b) -> std::optional<std::string> {
    if (a == b) return std::nullopt;
    return fmt::format("{} {} against {}", name, a, b);
  };
  if (auto d = whole("grid template", grid.template_number, stated.template_number)) return d;
  if (auto d = whole("nx", grid.ni, stated.ni)) return d;
  if (auto d = whole("ny", grid.nj, stated.nj)) return d;
  if (auto d = whole("scanning mode", grid.scanning_mode, stated.scanning_mode)) return d;
  if (stated.points != 0) {
    if (auto d = whole("points", grid.points, stated.points)) return d;
  }
  // Member pointers let one loop compare and name the ten values. Their order decides which
  // difference is reported when there are several.
  const std::pair<std::string_view, double WindowedGrid::*> reals[] = {
      {"la1", &WindowedGrid::la1},      {"lo1", &WindowedGrid::lo1}, {"la2", &WindowedGrid::la2},
      {"lo2", &WindowedGrid::lo2},      {"dx", &WindowedGrid::dx},   {"dy", &WindowedGrid::dy},
      {"lad", &WindowedGrid::lad},      {"lov", &WindowedGrid::lov}, {"latin1", &WindowedGrid::latin1},
      {"latin2", &WindowedGrid::latin2}};
  for (const auto& [name, member] : reals) {
    const double a = grid.*member, b = stated.*member;
    // The NaN test is needed because NaN == NaN is false, which would report a difference between
    // two grids that both leave a value undefined. The comparison is exact, with no tolerance.
    if (a == b || (std::isnan(a) && std::isnan(b))) continue;
    return fmt::format("{} {} against {}", name, a, b);
  }
  return std::nullopt;
}

bool same_source_hour_and_field(const WindowedRecordIdentity& a, const WindowedRecordIdentity& b) {
  return a.model == b.model && a.run_date == b.run_date && a.cycle_hour == b.cycle_hour &&
         a.forecast_hour == b.forecast_hour && a.field == b.field && a.source_sha256 == b.source_sha256;
}

// These sizes are what encode_payload allocates, so each has to equal the bytes write_record puts
// out for the same record.
std::size_t payload_size(const HrrrApcpDecode& record) {
  return identity_size(record.identity) + fields_size(record.fields);
}
std::size_t payload_size(const HrrrUhDecode& record) {
  return identity_size(record.identity) + fields_size(record.fields);
}
std::size_t payload_size(const HrrrWind10mMaxDecode& record) {
  return identity_size(record.identity) + fields_size(record.fields);
}
std::size_t payload_size(const HrrrSurfaceSnapshotDecode& record) {
  std::size_t total = identity_size(record.identity);
  for (const auto* list : {&record.temperature_2m, &record.relative_humidity_2m, &record.dewpoint_2m}) {
    // A list costs 1 byte when absent and 9 + 8n when present: with two lists of 3 values and one
    // absent, 33 + 33 + 1 = 67 bytes after the identity.
    total += 1 + (*list ? 8 + 8 * (*list)->size() : 0);
  }
  return total;
}

namespace {

// The one layout of each record's payload, for both writers (into one buffer, or as pieces).
template <class W, class Record>
void write_record(W& writer, const Record& record) {
  // The identity goes first although the records declare it last, because the reader needs its
  // point count before it meets a list.
  writer.identity(record.identity);
  writer.fields(record.fields);
}
// Overload resolution prefers this more specialised template for the snapshot, which has three
// optional lists in place of `fields`.
template <class W>
void write_record(W& writer, const HrrrSurfaceSnapshotDecode& record) {
  writer.identity(record.identity);
  writer.optional_list(record.temperature_2m);
  writer.optional_list(record.relative_humidity_2m);
  writer.optional_list(record.dewpoint_2m);
}
template <class Record>
void encode_into(const Record& record, std::span<std::uint8_t> out) {
  Writer writer(out);
  write_record(writer, record);
}
template <class Record>
std::vector<std::span<const std::uint8_t>> pieces_of(const Record& record, std::vector<std::uint8_t>& small) {
  // The writer ends with this call, but the pieces point into `small` and the record and do not
  // depend on it.
  PiecesWriter writer(small);
  write_record(writer, record);
  return writer.pieces();
}

}  // namespace

void encode_payload_into(const HrrrApcpDecode& record, std::span<std::uint8_t> out) { encode_into(record, out); }
void encode_payload_into(const HrrrUhDecode& record, std::span<std::uint8_t> out) { encode_into(record, out); }
void encode_payload_into(const HrrrWind10mMaxDecode& record, std::span<std::uint8_t> out) {
  encode_into(record, out);
}
void encode_payload_into(const HrrrSurfaceSnapshotDecode& record, std::span<std::uint8_t> out) {
  encode_into(record, out);
}

std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrApcpDecode& record,
                                                          std::vector<std::uint8_t>& small) {
  return pieces_of(record, small);
}
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrUhDecode& record,
                                                          std::vector<std::uint8_t>& small) {
  return pieces_of(record, small);
}
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrWind10mMaxDecode& record,
                                                          std::vector<std::uint8_t>& small) {
  return pieces_of(record, small);
}
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrSurfaceSnapshotDecode& record,
                                                          std::vector<std::uint8_t>& small) {
  return pieces_of(record, small);
}

// The three kinds with a `fields` list share one layout, and the decoders do not compare
// identity.field with the kind asked for. A payload of one kind therefore decodes as another, and
// the caller tells them apart by the identity, for instance with same_source_hour_and_field.
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(std::span<const std::uint8_t> bytes) {
  return decode_fields_payload<HrrrApcpDecode>(bytes);
}
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(std::span<const std::uint8_t> bytes) {
  return decode_fields_payload<HrrrUhDecode>(bytes);
}
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(
    std::span<const std::uint8_t> bytes) {
  return decode_fields_payload<HrrrWind10mMaxDecode>(bytes);
}
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(std::span<const std::uint8_t> bytes,
                                                                Sha256Stream& digest) {
  return decode_fields_payload<HrrrApcpDecode>(bytes, &digest);
}
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(std::span<const std::uint8_t> bytes,
                                                            Sha256Stream& digest) {
  return decode_fields_payload<HrrrUhDecode>(bytes, &digest);
}
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(std::span<const std::uint8_t> bytes,
                                                                         Sha256Stream& digest) {
  return decode_fields_payload<HrrrWind10mMaxDecode>(bytes, &digest);
}
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(CachePayloadStream& stream) {
  return decode_fields_payload<HrrrApcpDecode>(stream);
}
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(CachePayloadStream& stream) {
  return decode_fields_payload<HrrrUhDecode>(stream);
}
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(CachePayloadStream& stream) {
  return decode_fields_payload<HrrrWind10mMaxDecode>(stream);
}
namespace {
template <class Reader>
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot(Reader& reader) {
  HrrrSurfaceSnapshotDecode record;
  record.identity = reader.identity();
  // The lists are told apart by position alone and all have the same length, so an order other
  // than write_record's would swap quantities without an error.
  record.temperature_2m = reader.optional_list();
  record.relative_humidity_2m = reader.optional_list();
  record.dewpoint_2m = reader.optional_list();
  if (auto error = reader.finish()) return std::unexpected(std::move(*error));
  return record;
}
}  // namespace
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(
    std::span<const std::uint8_t> bytes) {
  ReaderOf<SpanIn> reader(bytes, nullptr);
  return decode_snapshot(reader);
}
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(std::span<const std::uint8_t> bytes,
                                                                               Sha256Stream& digest) {
  ReaderOf<SpanIn> reader(bytes, &digest);
  return decode_snapshot(reader);
}
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(CachePayloadStream& stream) {
  ReaderOf<StreamIn> reader(stream);
  return decode_snapshot(reader);
}

// Decoding holds the lists to the point count in the record's own identity; this holds them to a
// count the caller brings, and also serves records that were never decoded from a payload.
std::optional<std::string> check_point_count(const HrrrApcpDecode& record, std::size_t points) {
  return check_fields(record.fields, points);
}
std::optional<std::string> check_point_count(const HrrrUhDecode& record, std::size_t points) {
  return check_fields(record.fields, points);
}
std::optional<std::string> check_point_count(const HrrrWind10mMaxDecode& record, std::size_t points) {
  return check_fields(record.fields, points);
}
// Absent lists are passed over, so a record with none of the three passes for any count. The first
// bad list in payload order is the one named.
std::optional<std::string> check_point_count(const HrrrSurfaceSnapshotDecode& record, std::size_t points) {
  if (record.temperature_2m) {
    if (auto bad = check_list("2 m temperature", *record.temperature_2m, points)) return bad;
  }
  if (record.relative_humidity_2m) {
    if (auto bad = check_list("2 m relative humidity", *record.relative_humidity_2m, points)) return bad;
  }
  if (record.dewpoint_2m) {
    if (auto bad = check_list("2 m dewpoint", *record.dewpoint_2m, points)) return bad;
  }
  return std::nullopt;
}

}  // namespace corvane_products::windowed
