// Attributes: gathered from compact and dense storage, converted to owned values (variable-length
// strings fetched from the global heap), and their typed reads. Object references.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hierkit/datatype.hpp"
#include "hierkit/element.hpp"
#include "hierkit/error.hpp"
#include "hierkit/limits.hpp"
#include "hierkit/messages.hpp"
#include "hierkit/storage.hpp"

namespace hierkit {

struct FileContext;

struct Attribute {
  std::string name;
  std::vector<std::uint64_t> shape;  // empty for a scalar, [0] for a null dataspace
  std::vector<std::uint8_t> raw_data;
  Datatype datatype;
  // Variable-length strings of an attribute holding other than one of them: each element's bytes
  // as fetched from the global heap when the attribute was built; nullopt when some element could
  // not be fetched (or the attribute is of another kind).
  std::optional<std::vector<std::vector<std::uint8_t>>> variable_strings;

  Result<double> read_as_f64() const;
  Result<std::string> read_string() const;
  Result<std::vector<std::string>> read_strings() const;
  // The texts of a variable-length string attribute of any element count (each up to its first NUL,
  // valid UTF-8); the one-element case reads as `read_string` does.
  Result<std::vector<std::string>> read_variable_strings() const;
  template <ElementType T>
  Result<std::vector<T>> read_1d() const;

  std::uint64_t element_count() const;
};

// Compact attributes in header order, then dense ones in name-index order. An unreadable dense
// attribute is an error, not a silent omission.
Result<std::vector<AttributeMessage>> collect_attribute_messages_storage(
    const std::vector<HdfMessage>& messages, const Storage& storage, std::uint8_t O, std::uint8_t L,
    const Limits& limits = {});
Attribute attribute_from_message_storage(const AttributeMessage& message, const FileContext& context);
// The bytes a variable-length descriptor (length, collection address, object index) names.
std::optional<std::vector<std::uint8_t>> resolve_vlen_bytes_storage(std::span<const std::uint8_t> descriptor,
                                                                    const Storage& storage, std::uint8_t O,
                                                                    std::uint8_t L,
                                                                    const Limits& limits = {});
Result<std::string> decode_string(std::span<const std::uint8_t> bytes, StringPadding padding);
Result<std::vector<std::uint64_t>> read_object_references(std::span<const std::uint8_t> bytes,
                                                          std::uint8_t O);

template <ElementType T>
Result<std::vector<T>> Attribute::read_1d() const {
  const std::uint64_t count = element_count();
  std::vector<T> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t need = (i + 1) * sizeof(T);
    if (raw_data.size() < need) {
      return invalid_data(
          fmt::format("attribute data too short: need {} bytes, have {}", need, raw_data.size()));
    }
    HK_TRY(const T v, H5Type<T>::from_bytes(std::span(raw_data).subspan(i * sizeof(T)), datatype));
    out.push_back(v);
  }
  return out;
}

}  // namespace hierkit
