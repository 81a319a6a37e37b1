#pragma once
// The byte cursors under the lanes' cached records: host-order fixed-width values written into a
// buffer sized beforehand, and read back with the first failure sticking, so that a record's decoder
// reads straight through and checks once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace corvane_products {

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}
  // The caller sized the buffer from the same record (its encoded size), so a write never runs past it.
  void raw(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(out_.data() + pos_, data, n);
    pos_ += n;
  }
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  std::size_t pos() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// The typed reads of a reader that reads in order, and its failure: the first sticks, and every
// later read yields a default value. `Source` provides `take(data, n)`, which copies the next `n`
// bytes or fails (through `fail`) when it cannot.
template <class Source>
class InOrderReads {
 public:
  std::uint8_t u8() { return value<std::uint8_t>(); }
  std::uint16_t u16() { return value<std::uint16_t>(); }
  std::uint32_t u32() { return value<std::uint32_t>(); }
  std::uint64_t u64() { return value<std::uint64_t>(); }
  double f64() { return value<double>(); }
  const std::optional<std::string>& error() const { return error_; }
  // Keeps the first failure; always false, so that `return fail(...)` ends a read.
  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

 private:
  template <class T>
  T value() {
    T v{};
    static_cast<Source*>(this)->take(&v, sizeof v);
    return v;
  }

  std::optional<std::string> error_;
};

// Reads a buffer in order.
class ByteReader : public InOrderReads<ByteReader> {
 public:
  explicit ByteReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool take(void* data, std::size_t n) {
    if (error()) return false;
    if (left() < n) return fail("unexpected end of data");
    if (n != 0) std::memcpy(data, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  // The next `n` bytes in place (the caller checked that they are left), for values read as a view.
  const std::uint8_t* skip(std::size_t n) {
    const std::uint8_t* at = in_.data() + pos_;
    pos_ += n;
    return at;
  }
  std::size_t left() const { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace corvane_products
