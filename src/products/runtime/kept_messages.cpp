#include "products/runtime/kept_messages.hpp"

#include <cstring>

#include "grib/message.hpp"
#include "io/extract.hpp"
#include "io/signature.hpp"

namespace corvane_products {
namespace {

using fieldcodec::grib2::parser::Grib2File;
using fieldcodec::grib2::parser::Grib2Message;

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
  return v;
}

// The first "GRIB" marker at or after `from`, or the size when there is none.
std::size_t next_marker(std::span<const std::uint8_t> bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  for (std::size_t q = from; q + 4 <= n;) {
    const void* c = std::memchr(bytes.data() + q, 'G', n - 3 - q);
    if (c == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(c) - bytes.data());
    if (std::memcmp(bytes.data() + q, "GRIB", 4) == 0) return q;
    ++q;
  }
  return n;
}

bool is_wind_component(const Grib2Message& m) {
  return m.discipline == 0 && m.product.parameter_category == 2 &&
         (m.product.parameter_number == 2 || m.product.parameter_number == 3);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> kept_messages(std::span<const std::uint8_t> file,
                                                       std::span<const corvane_core::FieldSelector> selectors) {
  if (selectors.empty()) return std::nullopt;
  std::vector<corvane_io::StructuredMessageSelector> wanted;
  wanted.reserve(selectors.size());
  for (const auto& selector : selectors) {
    auto structured = corvane_io::StructuredMessageSelector::try_from(selector);
    if (!structured) return std::nullopt;
    wanted.push_back(*structured);
  }
  // The whole image parsed once as the reader parses it: a file it refuses stays whole, so the
  // refusal reads as it always has. Past this point every message below parses on its own.
  const auto whole = Grib2File::from_bytes_borrowed(file);
  if (!whole || whole->messages.empty()) return std::nullopt;

  const auto answers = [&](const Grib2Message& m) {
    for (const auto& s : wanted)
      if (s.matches(m)) return true;
    return false;
  };
  const auto keep = [&](const Grib2Message& m) {
    if (answers(m)) return true;
    if (!is_wind_component(m) || !corvane_io::grid_relative_wind_cone(m.grid)) return false;
    // The other component of a wanted grid-relative wind: the same message but for the number.
    Grib2Message other = m;
    other.product.parameter_number = m.product.parameter_number == 2 ? 3 : 2;
    return answers(other);
  };

  // Message boundaries found as the parser finds them: the next marker, the length in section 0,
  // and nothing read past a tail too short to hold a section 0.
  std::vector<std::uint8_t> out;
  const std::size_t n = file.size();
  std::size_t p = 0;
  while (p + 4 <= n) {
    const std::size_t at = next_marker(file, p);
    if (at + 16 > n) break;
    const std::uint64_t total = be64(file.data() + at + 8);
    if (total < 16 || total > n - at) return std::nullopt;  // the parse above would have refused it
    const auto message = file.subspan(at, static_cast<std::size_t>(total));
    const auto fields = Grib2File::from_bytes_borrowed(message);
    if (!fields) return std::nullopt;
    for (const Grib2Message& m : fields->messages) {
      if (!keep(m)) continue;
      out.insert(out.end(), message.begin(), message.end());
      break;
    }
    const std::size_t end = at + static_cast<std::size_t>(total);
    if (n - end < 16) break;
    p = end;
  }
  out.shrink_to_fit();
  return out;
}

}  // namespace corvane_products
