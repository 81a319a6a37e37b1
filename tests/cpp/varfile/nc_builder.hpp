/*
 * Turns plain descriptions of dimensions, attributes and variables into one big-endian byte image
 * in memory. File holds the description, and its bytes() builds the header twice through Out:
 * first with zero offsets to learn the length, then with the real ones, after which the data
 * follow. Counts, types, sizes and offsets are written as given and not checked against the data,
 * so a test can contradict itself on purpose. The be helpers produce the value bytes, which must
 * already be big-endian when they are put into an Att or Var.
 */
#pragma once
// Writes small classic NetCDF images byte by byte, so that tests can state exactly what a header
// holds (also what no library would write: bad tags, odd widths, lying counts).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "varfile/types.hpp"

namespace nctest {

using Bytes = std::vector<std::uint8_t>;

// Set wide before the first write, since it decides the width of each count that follows.
struct Out {
  Bytes b;
  bool wide = false;  // CDF-5 counts
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // The narrow form keeps only the low 32 bits of v.
  void count(std::uint64_t v) { wide ? u64(v) : u32(static_cast<std::uint32_t>(v)); }
  void raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
  // Pads to a multiple of 4 from the start of the buffer, not of the item. The two agree because
  // each item before it also ended on such a boundary.
  void pad() {
    while (b.size() % 4) b.push_back(0);
  }
  // The stored length excludes the padding: "x" becomes 00 00 00 01, 78, 00 00 00 with narrow
  // counts.
  void name(const std::string& s) {
    count(s.size());
    b.insert(b.end(), s.begin(), s.end());
    pad();
  }
};

// count is written independently of values, so it can claim more elements than there are bytes.
struct Att {
  std::string name;
  std::uint32_t type;  // NC type code
  std::uint64_t count;
  Bytes values;  // big-endian, unpadded
};

struct Var {
  std::string name;
  std::vector<std::uint64_t> dimids;
  std::uint32_t type;
  Bytes data;  // big-endian: whole data, or one record after another
  std::vector<Att> atts = {};
  std::int64_t vsize = -1;  // -1: computed
  std::int64_t begin = -1;  // -1: laid out after the header
};

// Taking 32-bit input lets one helper serve signed and unsigned shorts: -2 gives FF FE and 65535
// gives FF FF.
inline Bytes be16(std::initializer_list<std::int32_t> v) {
  Bytes b;
  for (auto x : v) b.insert(b.end(), {std::uint8_t(x >> 8), std::uint8_t(x)});
  return b;
}
// The 64-bit input holds both -7 and 4294967295; only the low four bytes are kept.
inline Bytes be32(std::initializer_list<std::int64_t> v) {
  Bytes b;
  for (auto x : v)
    b.insert(b.end(), {std::uint8_t(x >> 24), std::uint8_t(x >> 16), std::uint8_t(x >> 8), std::uint8_t(x)});
  return b;
}
inline Bytes be64(std::initializer_list<std::uint64_t> v) {
  Bytes b;
  for (auto x : v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(std::uint8_t(x >> s));
  }
  return b;
}
inline Bytes bef32(std::initializer_list<float> v) {
  Bytes b;
  for (float f : v) {
    // Copying the bits and shifting them out gives big-endian output on any host: 1.5f becomes 3F
    // C0 00 00.
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    b.insert(b.end(), {std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)});
  }
  return b;
}
inline Bytes bef64(std::initializer_list<double> v) {
  Bytes b;
  for (double f : v) {
    std::uint64_t u;
    std::memcpy(&u, &f, 8);
    for (int s = 56; s >= 0; s -= 8) b.push_back(std::uint8_t(u >> s));
  }
  return b;
}

// An unknown code counts as one byte wide, so a file with a bad type can still be laid out. Code 0
// has size 0, which makes a variable's share 0.
inline std::uint64_t type_size(std::uint32_t code) {
  static const std::uint64_t sizes[] = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
  return code < 12 ? sizes[code] : 1;
}

struct File {
  int version = 1;  // 1, 2 or 5
  std::uint64_t numrecs = 0;
  bool streaming = false;
  std::vector<std::pair<std::string, std::uint64_t>> dims;
  std::vector<Att> gatts;
  std::vector<Var> vars;

  // A dimension of length 0 marks the variable as a record one, at whatever position it stands.
  // Ids beyond the list are skipped, so an image with a bad reference can still be built.
  bool is_record(const Var& v) const {
    for (auto id : v.dimids) {
      if (id < dims.size() && dims[id].second == 0) return true;
    }
    return false;
  }
  // The record dimension is left out of the product: floats over time (0) and x (3) give 4 * 3 =
  // 12 bytes.
  std::uint64_t share(const Var& v) const {  // bytes of one record's (or the whole) data
    std::uint64_t n = type_size(v.type);
    for (auto id : v.dimids) {
      if (id < dims.size() && dims[id].second != 0) n *= dims[id].second;
    }
    return n;
  }

  // Needs one entry in begins per variable. The length of the result does not depend on the
  // offsets' values, which bytes() relies on.
  Bytes header(const std::vector<std::uint64_t>& begins) const {
    Out o;
    o.wide = version == 5;
    o.b = {'C', 'D', 'F', static_cast<std::uint8_t>(version)};
    if (streaming) {
      version == 5 ? o.u64(~0ull) : o.u32(0xFFFFFFFFu);
    } else {
      o.count(numrecs);
    }
    auto atts = [&](const std::vector<Att>& list) {
      if (list.empty()) {
        o.u32(0);
        o.count(0);
        return;
      }
      o.u32(0x0C);
      o.count(list.size());
      for (const auto& a : list) {
        o.name(a.name);
        o.u32(a.type);
        o.count(a.count);
        o.raw(a.values);
        o.pad();
      }
    };
    if (dims.empty()) {
      o.u32(0);
      o.count(0);
    } else {
      o.u32(0x0A);
      o.count(dims.size());
      for (const auto& [n, len] : dims) {
        o.name(n);
        o.count(len);
      }
    }
    atts(gatts);
    if (vars.empty()) {
      o.u32(0);
      o.count(0);
    } else {
      o.u32(0x0B);
      o.count(vars.size());
      for (std::size_t i = 0; i < vars.size(); ++i) {
        const auto& v = vars[i];
        o.name(v.name);
        o.count(v.dimids.size());
        for (auto id : v.dimids) o.count(id);
        atts(v.atts);
        o.u32(v.type);
        // Rounded up to a multiple of 4: a share of 6 bytes is stated as 8.
        const std::uint64_t vs = v.vsize >= 0 ? std::uint64_t(v.vsize) : (share(v) + 3) / 4 * 4;
        o.count(vs);
        // The offset's width follows its own rule: version 2 already has 8 bytes here while its
        // counts stay at 4.
        version == 1 ? o.u32(static_cast<std::uint32_t>(begins[i])) : o.u64(begins[i]);
      }
    }
    return o.b;
  }

  // Header, then fixed-size data in order, then the records (each variable's share padded to 4
  // unless it is the only record variable).
  Bytes bytes() const {
    std::vector<std::uint64_t> begins(vars.size(), 0);
    const std::uint64_t hlen = header(begins).size();
    std::size_t record_vars = 0;
    for (const auto& v : vars) record_vars += is_record(v);
    std::uint64_t at = hlen;
    // Fixed-size variables advance by the bytes they actually hold, not by what their dimensions
    // imply.
    for (std::size_t i = 0; i < vars.size(); ++i) {
      if (is_record(vars[i])) continue;
      begins[i] = at;
      at += (vars[i].data.size() + 3) / 4 * 4;
    }
    std::uint64_t recsize = 0;
    for (std::size_t i = 0; i < vars.size(); ++i) {
      if (!is_record(vars[i])) continue;
      // Points into the first record; later records repeat at a stride of recsize.
      begins[i] = at + recsize;
      recsize += record_vars == 1 ? share(vars[i]) : (share(vars[i]) + 3) / 4 * 4;
    }
    // Overrides come last and change only the number in the header; the data stay where the layout
    // put them.
    for (std::size_t i = 0; i < vars.size(); ++i) {
      if (vars[i].begin >= 0) begins[i] = std::uint64_t(vars[i].begin);
    }
    Bytes out = header(begins);
    for (const auto& v : vars) {
      if (is_record(v)) continue;
      out.insert(out.end(), v.data.begin(), v.data.end());
      while (out.size() % 4) out.push_back(0);
    }
    // Only the records some variable has data for are written (a header may claim far more).
    std::uint64_t nrec = 0;
    for (const auto& v : vars) {
      // Rounds up, so 12 bytes with a share of 8 make two records. The test of share(v) also keeps
      // a zero share out of the division.
      if (is_record(v) && share(v))
        nrec = std::max<std::uint64_t>(nrec, (v.data.size() + share(v) - 1) / share(v));
    }
    if (!streaming) nrec = std::min(nrec, numrecs);
    for (std::uint64_t r = 0; r < nrec; ++r) {
      for (const auto& v : vars) {
        if (!is_record(v)) continue;
        const std::uint64_t s = share(v);
        // Bytes missing from a variable's data are filled with zeros up to its full share.
        for (std::uint64_t k = 0; k < s; ++k)
          out.push_back(r * s + k < v.data.size() ? v.data[r * s + k] : 0);
        if (record_vars > 1) {
          while (out.size() % 4) out.push_back(0);
        }
      }
    }
    return out;
  }
};

}  // namespace nctest
