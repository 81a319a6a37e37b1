// Record layouts (all integers little-endian; a text is a u64 byte length and its UTF-8 bytes; a
// list a u64 count and its elements; an enumeration a u32 variant position and that variant's
// members; an optional one byte 0/1 then the value; a boolean one byte 0/1):
//
//   field record (schema 5): u32 5, selector {u32 field, vertical {u32 kind, payload}, product
//     {u32 kind, payload}}, u32 selection rule, text source digest, text units, list<f32> values,
//     text grid key
//   field record (schema 4, read only): the same without the selection rule (which was 1) and
//     without the source digest
//   grid record (schema 2): u32 2, u64 nx, u64 ny, list<f32> lat, list<f32> lon,
//     optional projection {u32 variant, f64... / bool / u16}
//   legacy grid (schema 1): u32 1, u64 nx, u64 ny, list<f32> lat, list<f32> lon
//   legacy field (no version): selector {u32 field, vertical}, text units,
//     grid {u64 nx, u64 ny, list<f32> lat, list<f32> lon}, list<f32> values
//
// Bytes after a record are ignored. Counts are checked against the bytes left before anything is
// allocated.
#include "io/field_cache.hpp"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <limits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "io/extract.hpp"
#include "io/fetch_cache.hpp"

namespace corvane_io::cache {
namespace fs = std::filesystem;

namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::LatLonGrid;
using corvane_core::NativeProjection;
using corvane_core::SelectedField2D;
using corvane_core::VerticalSelector;

constexpr std::uint32_t kFieldSchema = 5;
// The field layout before records carried the rule that picked their message (always rule 1 then).
constexpr std::uint32_t kRulelessFieldSchema = 4;
constexpr std::uint32_t kRulelessSelectionRule = 1;
constexpr std::uint32_t kGridSchema = 2;
constexpr std::uint32_t kLegacyGridSchema = 1;

// ---------------------------------------------------------------------------------------------
// Writer

// Encodes a record as the pieces it is written from: its small fields encoded here, and its arrays
// of floats (millions of coordinates or values on a 3 km grid) borrowed where they lie on a
// little-endian host, which stores them as they are, so a record is written without a copy of them.
class Writer {
 public:
  template <class T>
  void put(T v) {
    static_assert(std::is_arithmetic_v<T>);
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  void text(std::string_view s) {
    put<std::uint64_t>(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  // The floats must outlive the writer.
  void floats(std::span<const float> v) {
    put<std::uint64_t>(v.size());
    if constexpr (std::endian::native == std::endian::little) {
      borrowed_.push_back({out.size(), std::as_bytes(v)});
    } else {
      for (float f : v) put(f);
    }
  }
  // The record's bytes in order: encoded pieces and borrowed arrays.
  std::vector<std::span<const std::uint8_t>> parts() const {
    std::vector<std::span<const std::uint8_t>> p;
    std::size_t from = 0;
    for (const auto& [at, bytes] : borrowed_) {
      p.emplace_back(out.data() + from, at - from);
      p.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      from = at;
    }
    p.emplace_back(out.data() + from, out.size() - from);
    return p;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    for (const auto& part : parts()) b.insert(b.end(), part.begin(), part.end());
    return b;
  }
  std::vector<std::uint8_t> out;

 private:
  std::vector<std::pair<std::size_t, std::span<const std::byte>>> borrowed_;  // inserted before out[at]
};

void put_vertical(Writer& w, const VerticalSelector& v) {
  w.put<std::uint32_t>(static_cast<std::uint32_t>(v.kind));
  using K = VerticalSelector::Kind;
  switch (v.kind) {
    case K::HeightAboveGroundMeters:
    case K::HybridLevel:
    case K::IsobaricHpa:
      w.put<std::uint16_t>(v.value);
      break;
    case K::HeightAboveGroundLayerMeters:
      w.put<std::uint16_t>(v.value);
      w.put<std::uint16_t>(v.top);
      break;
    default:
      break;
  }
}

void put_product(Writer& w, const FieldProduct& p) {
  w.put<std::uint32_t>(static_cast<std::uint32_t>(p.kind));
  if (p.kind == FieldProduct::Kind::Percentile) w.put<std::uint8_t>(p.percentile);
  if (p.kind == FieldProduct::Kind::Probability) {
    const auto opt = [&](const auto& o) {
      w.put<std::uint8_t>(o ? 1 : 0);
      if (o) w.put(*o);
    };
    opt(p.probability.probability_type);
    opt(p.probability.lower_limit_milli);
    opt(p.probability.upper_limit_milli);
  }
}

void put_projection(Writer& w, const NativeProjection& p) {
  w.put<std::uint32_t>(static_cast<std::uint32_t>(p.value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NativeProjection::LambertConformal>) {
          w.put(v.standard_parallel_1_deg);
          w.put(v.standard_parallel_2_deg);
          w.put(v.central_meridian_deg);
        } else if constexpr (std::is_same_v<T, NativeProjection::PolarStereographic>) {
          w.put(v.true_latitude_deg);
          w.put(v.central_meridian_deg);
          w.put<std::uint8_t>(v.projection_centre_flag ? 1 : 0);
        } else if constexpr (std::is_same_v<T, NativeProjection::Mercator>) {
          w.put(v.true_scale_latitude_deg);
          w.put(v.central_longitude_deg);
        } else if constexpr (std::is_same_v<T, NativeProjection::Other>) {
          w.put<std::uint16_t>(v.template_number);
        }
      },
      p.value);
}

// ---------------------------------------------------------------------------------------------
// Reader: every read checks the bytes left; a failed read poisons the reader.

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : bytes_(b) {}
  bool ok() const { return ok_; }

  template <class T>
  T get() {
    T v{};
    if (!ok_ || bytes_.size() - pos_ < sizeof(T)) {
      ok_ = false;
      return v;
    }
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, bytes_.data() + pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
    std::memcpy(&v, b, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  bool flag() {
    const auto b = get<std::uint8_t>();
    if (b > 1) ok_ = false;
    return b == 1;
  }
  std::string text() {
    const auto n = get<std::uint64_t>();
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    if (!corvane_core::is_valid_utf8(s)) ok_ = false;
    return s;
  }
  std::vector<float> floats() {
    const auto n = get<std::uint64_t>();
    if (!ok_ || n > (bytes_.size() - pos_) / 4) {
      ok_ = false;
      return {};
    }
    std::vector<float> v(n);
    for (auto& f : v) f = get<float>();
    return v;
  }
  void fail() { ok_ = false; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool get_vertical(Reader& r, VerticalSelector& v) {
  const auto kind = r.get<std::uint32_t>();
  if (!r.ok() || kind > 7) return false;
  using K = VerticalSelector::Kind;
  v = {};
  v.kind = static_cast<K>(kind);
  switch (v.kind) {
    case K::HeightAboveGroundMeters:
    case K::HybridLevel:
    case K::IsobaricHpa:
      v.value = r.get<std::uint16_t>();
      break;
    case K::HeightAboveGroundLayerMeters:
      v.value = r.get<std::uint16_t>();
      v.top = r.get<std::uint16_t>();
      break;
    default:
      break;
  }
  return r.ok();
}

bool get_field(Reader& r, CanonicalField& f) {
  const auto v = r.get<std::uint32_t>();
  if (!r.ok() || v >= corvane_core::kCanonicalFieldCount) return false;
  f = static_cast<CanonicalField>(v);
  return true;
}

bool get_product(Reader& r, FieldProduct& p) {
  const auto kind = r.get<std::uint32_t>();
  if (!r.ok() || kind > 7) return false;
  p = {};
  p.kind = static_cast<FieldProduct::Kind>(kind);
  if (p.kind == FieldProduct::Kind::Percentile) p.percentile = r.get<std::uint8_t>();
  if (p.kind == FieldProduct::Kind::Probability) {
    if (r.flag()) p.probability.probability_type = r.get<std::uint8_t>();
    if (r.flag()) p.probability.lower_limit_milli = r.get<std::int64_t>();
    if (r.flag()) p.probability.upper_limit_milli = r.get<std::int64_t>();
  }
  return r.ok();
}

bool get_projection(Reader& r, std::optional<NativeProjection>& out) {
  out.reset();
  if (!r.flag()) return r.ok();
  const auto variant = r.get<std::uint32_t>();
  NativeProjection p;
  switch (variant) {
    case 0:
      p.value = NativeProjection::LatLon{};
      break;
    case 1: {
      NativeProjection::LambertConformal v;
      v.standard_parallel_1_deg = r.get<double>();
      v.standard_parallel_2_deg = r.get<double>();
      v.central_meridian_deg = r.get<double>();
      p.value = v;
      break;
    }
    case 2: {
      NativeProjection::PolarStereographic v;
      v.true_latitude_deg = r.get<double>();
      v.central_meridian_deg = r.get<double>();
      v.projection_centre_flag = r.flag();
      p.value = v;
      break;
    }
    case 3: {
      NativeProjection::Mercator v;
      v.true_scale_latitude_deg = r.get<double>();
      v.central_longitude_deg = r.get<double>();
      p.value = v;
      break;
    }
    case 4:
      p.value = NativeProjection::Other{r.get<std::uint16_t>()};
      break;
    default:
      return false;
  }
  if (!r.ok()) return false;
  out = p;
  return true;
}

struct FieldRecord {
  FieldSelector selector;
  std::uint32_t selection_rule = kRulelessSelectionRule;
  std::optional<std::string> source_sha256;  // none in the layout before records named their source
  std::string units;
  std::vector<float> values;
  std::string grid_key;
};

std::optional<FieldRecord> decode_field(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  const auto schema = r.get<std::uint32_t>();
  if ((schema != kFieldSchema && schema != kRulelessFieldSchema) || !r.ok()) return std::nullopt;
  FieldRecord f;
  if (!get_field(r, f.selector.field) || !get_vertical(r, f.selector.vertical) ||
      !get_product(r, f.selector.product))
    return std::nullopt;
  if (schema == kFieldSchema) {
    f.selection_rule = r.get<std::uint32_t>();
    f.source_sha256 = r.text();
  }
  f.units = r.text();
  f.values = r.floats();
  f.grid_key = r.text();
  if (!r.ok()) return std::nullopt;
  return f;
}

struct GridRecord {
  std::uint64_t nx = 0, ny = 0;
  std::vector<float> lat, lon;
  std::optional<NativeProjection> projection;
};

std::optional<GridRecord> decode_grid(std::span<const std::uint8_t> bytes) {
  {
    Reader r(bytes);
    if (r.get<std::uint32_t>() == kGridSchema && r.ok()) {
      GridRecord g;
      g.nx = r.get<std::uint64_t>();
      g.ny = r.get<std::uint64_t>();
      g.lat = r.floats();
      g.lon = r.floats();
      if (r.ok() && get_projection(r, g.projection)) return g;
    }
  }
  Reader r(bytes);
  if (r.get<std::uint32_t>() != kLegacyGridSchema || !r.ok()) return std::nullopt;
  GridRecord g;
  g.nx = r.get<std::uint64_t>();
  g.ny = r.get<std::uint64_t>();
  g.lat = r.floats();
  g.lon = r.floats();
  if (!r.ok()) return std::nullopt;
  return g;
}

struct LegacyField {
  FieldSelector selector;  // product Default
  std::string units;
  GridRecord grid;
  std::vector<float> values;
};

std::optional<LegacyField> decode_legacy_field(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  LegacyField f;
  if (!get_field(r, f.selector.field) || !get_vertical(r, f.selector.vertical)) return std::nullopt;
  f.units = r.text();
  f.grid.nx = r.get<std::uint64_t>();
  f.grid.ny = r.get<std::uint64_t>();
  f.grid.lat = r.floats();
  f.grid.lon = r.floats();
  f.values = r.floats();
  if (!r.ok()) return std::nullopt;
  return f;
}

bool shape_matches(std::uint64_t nx, std::uint64_t ny, std::size_t count) {
  std::uint64_t n = 0;
  return !__builtin_mul_overflow(nx, ny, &n) && n == count;
}

// What storing needs to know of a grid: whether a load would take it, and its key. The fields of one
// file share their grid's coordinates, and the key's hash goes one byte at a time over all of them
// (tens of milliseconds for a 3 km grid), so both are worked out once per grid and remembered for
// the few grids stored last. A grid is known by its coordinate arrays themselves, held weakly: an
// array freed and another made at its address is never taken for it, and nothing is kept alive.
struct GridFacts {
  std::weak_ptr<const std::vector<float>> lat, lon;
  std::size_t nx = 0, ny = 0;
  bool canonical = false;
  std::string key;  // empty until asked for
};

std::mutex g_grid_facts_mutex;
GridFacts g_grid_facts[4];
std::size_t g_grid_facts_next = 0;

GridFacts* remembered(const LatLonGrid& grid) {
  if (!grid.lat_storage() || !grid.lon_storage()) return nullptr;
  for (GridFacts& f : g_grid_facts) {
    if (f.nx == grid.nx() && f.ny == grid.ny() && f.lat.lock() == grid.lat_storage() &&
        f.lon.lock() == grid.lon_storage())
      return &f;
  }
  return nullptr;
}

bool canonical_grid_of(const LatLonGrid& grid) {
  {
    std::lock_guard lock(g_grid_facts_mutex);
    if (const GridFacts* f = remembered(grid)) return f->canonical;
  }
  const bool canonical = is_canonical_grid(grid.nx(), grid.ny(), grid.lat_deg(), grid.lon_deg());
  if (!grid.lat_storage() || !grid.lon_storage()) return canonical;
  std::lock_guard lock(g_grid_facts_mutex);
  if (remembered(grid) == nullptr) {
    GridFacts& f = g_grid_facts[g_grid_facts_next++ % std::size(g_grid_facts)];
    f = GridFacts{grid.lat_storage(), grid.lon_storage(), grid.nx(), grid.ny(), canonical, {}};
  }
  return canonical;
}

std::string grid_key_of(const LatLonGrid& grid) {
  {
    std::lock_guard lock(g_grid_facts_mutex);
    if (const GridFacts* f = remembered(grid); f != nullptr && !f->key.empty()) return f->key;
  }
  std::string key = grid_cache_key(grid);
  std::lock_guard lock(g_grid_facts_mutex);
  if (GridFacts* f = remembered(grid)) f->key = key;
  return key;
}

// Grid records served in this process, by file: the fields of one grid loaded one after another
// share its coordinates (tens of megabytes per copy on a 3 km grid) and are then known to lie on one
// grid without comparing them. A record is still read and decoded every time (a file replaced or
// damaged since is found so); when its contents equal those served before, bit for bit, the
// coordinates served before are handed out again. Entries hold the coordinates weakly; only grids a
// load accepted are remembered.
struct ServedGrid {
  fs::path path;
  std::size_t nx = 0, ny = 0;
  std::weak_ptr<const std::vector<float>> lat, lon;
  std::optional<NativeProjection> projection;
};

std::mutex g_served_mutex;
ServedGrid g_served[4];
std::size_t g_served_next = 0;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The grid served before from this file when the decoded one equals it bit for bit.
std::optional<LatLonGrid> served_grid(const fs::path& path, std::size_t nx, std::size_t ny,
                                      const std::vector<float>& lat, const std::vector<float>& lon,
                                      const std::optional<NativeProjection>& projection) {
  std::shared_ptr<const std::vector<float>> served_lat, served_lon;
  {
    std::lock_guard lock(g_served_mutex);
    for (const ServedGrid& s : g_served) {
      if (s.path != path || s.nx != nx || s.ny != ny || s.projection != projection) continue;
      served_lat = s.lat.lock();
      served_lon = s.lon.lock();
      break;
    }
  }
  if (!served_lat || !served_lon || !same_bits(*served_lat, lat) || !same_bits(*served_lon, lon))
    return std::nullopt;
  auto grid = LatLonGrid::share(nx, ny, std::move(served_lat), std::move(served_lon));
  if (!grid) return std::nullopt;
  return std::move(*grid);
}

void remember_served_grid(const fs::path& path, const LatLonGrid& grid,
                          const std::optional<NativeProjection>& projection) {
  if (!grid.lat_storage() || !grid.lon_storage()) return;
  std::lock_guard lock(g_served_mutex);
  ServedGrid* slot = nullptr;
  for (ServedGrid& s : g_served)
    if (s.path == path) slot = &s;
  if (slot == nullptr) slot = &g_served[g_served_next++ % std::size(g_served)];
  *slot = ServedGrid{path, grid.nx(), grid.ny(), grid.lat_storage(), grid.lon_storage(), projection};
}

// Why a load would refuse this field's records; empty when it would serve them.
std::string field_refusal(const SelectedField2D& f) {
  if (!shape_matches(f.grid.nx(), f.grid.ny(), f.values.size())) return "values do not fill the grid";
  if (!canonical_grid_of(f.grid)) return "grid is not canonical";
  if (!corvane_core::is_valid_utf8(f.units)) return "units are not UTF-8";
  return {};
}

}  // namespace

fs::path field_cache_path(const fs::path& root, const FetchRequest& request, const FieldSelector& selector) {
  return artifact_cache_dir_with_forecast_component(root, request, forecast_component(request)) / "fields" /
         (sanitize_component(selector.key()) + ".bin");
}

fs::path grid_cache_path(const fs::path& root, const FetchRequest& request, std::string_view grid_key) {
  return artifact_cache_dir_with_forecast_component(root, request, forecast_component(request)) / "fields" /
         "grids" / (std::string(grid_key) + ".bin");
}

std::string grid_cache_key(const LatLonGrid& grid) {
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&](std::uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      h ^= (v >> (8 * k)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(grid.nx());
  mix(grid.ny());
  // A coordinate is its 4 bytes and then 4 zero bytes: exclusive-or with zero leaves h as it is,
  // so those four steps are one multiplication by the fourth power of the prime (modulo 2^64).
  constexpr std::uint64_t kPrime = 1099511628211ull, kPrime4 = kPrime * kPrime * kPrime * kPrime;
  const auto mix_coordinate = [&](float f) {
    const std::uint32_t v = std::bit_cast<std::uint32_t>(f);
    h = (h ^ (v & 0xFF)) * kPrime;
    h = (h ^ ((v >> 8) & 0xFF)) * kPrime;
    h = (h ^ ((v >> 16) & 0xFF)) * kPrime;
    h = (h ^ (v >> 24)) * kPrime;
    h *= kPrime4;
  };
  for (float v : grid.lat_deg()) mix_coordinate(v);
  for (float v : grid.lon_deg()) mix_coordinate(v);
  return fmt::format("{:0{}x}", h, kGridCacheKeyLength);
}

bool is_grid_cache_key(std::string_view text) {
  if (text.size() != kGridCacheKeyLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_canonical_grid(std::size_t nx, std::size_t ny, std::span<const float> lat,
                       std::span<const float> lon) {
  if (nx < 1 || ny < 1 || !shape_matches(nx, ny, lat.size()) || lon.size() != lat.size()) return false;
  // Row by row without a branch per point (millions on a 3 km grid): a NaN fails every comparison,
  // so each test is written as the comparison that must hold.
  constexpr float kMax = std::numeric_limits<float>::max();
  for (std::size_t r = 0; r < ny; ++r) {
    const float* la = lat.data() + r * nx;
    const float* lo = lon.data() + r * nx;
    bool bad = false;
    std::size_t c = 0;
#if defined(__SSE2__)
    // Four points at a time: a lane fails where a test that must hold does not.
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 max = _mm_set1_ps(kMax), west = _mm_set1_ps(-180.0f), east = _mm_set1_ps(180.0f);
    __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
    __m128 falls = _mm_setzero_ps();
    for (; c + 4 <= nx; c += 4) {
      const __m128 a = _mm_loadu_ps(la + c);
      const __m128 o = _mm_loadu_ps(lo + c);
      ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(a, abs_mask), max));
      ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(o, west), _mm_cmple_ps(o, east)));
      if (c > 0) falls = _mm_or_ps(falls, _mm_cmplt_ps(o, _mm_loadu_ps(lo + c - 1)));
    }
    bad = _mm_movemask_ps(ok) != 0xF || _mm_movemask_ps(falls) != 0;
    // The steps within the first four, which the loop compares from the second four on.
    if (nx >= 4) bad |= lo[1] < lo[0] || lo[2] < lo[1] || lo[3] < lo[2];
#endif
    for (; c < nx; ++c) {
      bad |= !(std::fabs(la[c]) <= kMax) || !(lo[c] >= -180.0f && lo[c] <= 180.0f);
      bad |= c > 0 && lo[c] < lo[c - 1];
    }
    if (bad) return false;
  }
  return true;
}

namespace {

Writer field_record(const SelectedField2D& field, std::string_view grid_key, std::string_view source_sha256) {
  Writer w;
  w.put<std::uint32_t>(kFieldSchema);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(field.selector.field));
  put_vertical(w, field.selector.vertical);
  put_product(w, field.selector.product);
  w.put<std::uint32_t>(message_selection_rule(field.selector));
  w.text(source_sha256);
  w.text(field.units);
  w.floats(field.values);
  w.text(grid_key);
  return w;
}

Writer grid_record(const LatLonGrid& grid, const std::optional<NativeProjection>& projection) {
  Writer w;
  w.put<std::uint32_t>(kGridSchema);
  w.put<std::uint64_t>(grid.nx());
  w.put<std::uint64_t>(grid.ny());
  w.floats(grid.lat_deg());
  w.floats(grid.lon_deg());
  w.put<std::uint8_t>(projection ? 1 : 0);
  if (projection) put_projection(w, *projection);
  return w;
}

std::expected<void, IoError> write_record(const fs::path& target, const Writer& w) {
  corvane_core::AtomicWriteOptions options;
  options.fsync = true;
  options.create_parents = true;
  options.mode = 0666;
  if (const std::error_code ec = corvane_core::write_file_atomic(target, w.parts(), options))
    return std::unexpected(cache_error(ec, "write cache file", target));
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_field_record(const SelectedField2D& field, std::string_view grid_key,
                                              std::string_view source_sha256) {
  return field_record(field, grid_key, source_sha256).bytes();
}

std::vector<std::uint8_t> encode_grid_record(const LatLonGrid& grid,
                                             const std::optional<NativeProjection>& projection) {
  return grid_record(grid, projection).bytes();
}

std::expected<StoredSelectedField, IoError> store_cached_selected_field(const fs::path& root,
                                                                        const FetchRequest& request,
                                                                        const SelectedField2D& field,
                                                                        std::string_view source_sha256) {
  // A record the loader would refuse would only be written to be moved aside on the next load.
  const fs::path path = field_cache_path(root, request, field.selector);
  if (!field_refusal(field).empty()) return StoredSelectedField{path, false, false};
  if (const std::error_code made = corvane_core::create_folders(path.parent_path()))
    return std::unexpected(cache_folder_error(made, path.parent_path()));
  const std::string key = grid_key_of(field.grid);
  const fs::path grid_path = grid_cache_path(root, request, key);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(grid_path, ec))) {
    if (const std::error_code made = corvane_core::create_folders(grid_path.parent_path()))
      return std::unexpected(cache_folder_error(made, grid_path.parent_path()));
    if (auto w = write_record(grid_path, grid_record(field.grid, field.native_projection)); !w)
      return std::unexpected(w.error());
  }
  if (auto w = write_record(path, field_record(field, key, source_sha256)); !w) return std::unexpected(w.error());
  return StoredSelectedField{path, false};
}

std::optional<CachedSelectedField> load_cached_selected_field(const fs::path& root,
                                                              const FetchRequest& request,
                                                              const FieldSelector& wanted,
                                                              std::string_view source_sha256) {
  const fs::path path = field_cache_path(root, request, wanted);
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return std::nullopt;
  const auto miss = [&](std::string_view reason, std::optional<fs::path> grid_path = std::nullopt) {
    std::vector<fs::path> paths{path};
    if (grid_path) paths.push_back(*grid_path);
    quarantine_cache_paths(paths, reason);
    return std::optional<CachedSelectedField>{};
  };
  const auto bytes = read_whole_file(path);
  if (!bytes) return miss("selected_field_read_error");

  if (auto rec = decode_field(*bytes)) {
    // The key names a file: anything but the 16 hex digits this cache writes is a damaged record.
    if (!is_grid_cache_key(rec->grid_key)) return miss("selected_field_decode_error");
    if (rec->selector != wanted) return miss("selected_field_selector_mismatch");
    // A field picked by another rule than today's may be another message of the file.
    if (rec->selection_rule != message_selection_rule(wanted)) return miss("selected_field_rule_mismatch");
    // A field of other bytes than the fetch entry holds now (the hour fetched again), or of a record
    // that does not say which, may hold other values.
    if (!source_sha256.empty() && rec->source_sha256 != source_sha256)
      return miss("selected_field_source_mismatch");
    const fs::path grid_path = grid_cache_path(root, request, rec->grid_key);
    const auto grid_bytes = read_whole_file(grid_path);
    if (!grid_bytes) return miss("selected_field_grid_read_error", grid_path);
    auto grid_rec = decode_grid(*grid_bytes);
    if (!grid_rec) return miss("selected_field_grid_decode_error", grid_path);
    if (grid_rec->nx > SIZE_MAX || grid_rec->ny > SIZE_MAX)
      return miss("selected_field_grid_invalid", grid_path);
    // The same coordinates as a grid served before from this file: that grid (it passed the checks
    // below), shared.
    auto served = served_grid(grid_path, grid_rec->nx, grid_rec->ny, grid_rec->lat, grid_rec->lon,
                              grid_rec->projection);
    auto grid = served ? std::expected<LatLonGrid, corvane_core::CorvaneError>(std::move(*served))
                       : LatLonGrid::create(grid_rec->nx, grid_rec->ny, std::move(grid_rec->lat),
                                            std::move(grid_rec->lon));
    if (!grid) return miss("selected_field_grid_invalid", grid_path);
    if (rec->values.size() != grid->len()) return miss("selected_field_invalid", grid_path);
    if (!served) {
      if (!is_canonical_grid(grid->nx(), grid->ny(), grid->lat_deg(), grid->lon_deg()))
        return miss("selected_field_grid_noncanonical", grid_path);
      remember_served_grid(grid_path, *grid, grid_rec->projection);
    }
    SelectedField2D field{rec->selector, std::move(rec->units), std::move(*grid), std::move(rec->values),
                          grid_rec->projection};
    return CachedSelectedField{std::move(field), path, true};
  }

  auto legacy = decode_legacy_field(*bytes);
  if (!legacy) return miss("selected_field_decode_error");
  if (!shape_matches(legacy->grid.nx, legacy->grid.ny, legacy->values.size()) ||
      !shape_matches(legacy->grid.nx, legacy->grid.ny, legacy->grid.lat.size()) ||
      legacy->grid.lon.size() != legacy->grid.lat.size())
    return miss("legacy_selected_field_invalid");
  if (legacy->selector != wanted) return miss("legacy_selected_field_selector_mismatch");
  if (message_selection_rule(wanted) != kRulelessSelectionRule) return miss("legacy_selected_field_rule_mismatch");
  if (!source_sha256.empty()) return miss("legacy_selected_field_source_mismatch");
  if (!is_canonical_grid(legacy->grid.nx, legacy->grid.ny, legacy->grid.lat, legacy->grid.lon))
    return miss("legacy_selected_field_grid_noncanonical");
  auto grid = LatLonGrid::create(legacy->grid.nx, legacy->grid.ny, std::move(legacy->grid.lat),
                                 std::move(legacy->grid.lon));
  if (!grid) return miss("legacy_selected_field_invalid");
  SelectedField2D field{legacy->selector, std::move(legacy->units), std::move(*grid),
                        std::move(legacy->values), std::nullopt};
  return CachedSelectedField{std::move(field), path, true};
}

}  // namespace corvane_io::cache
