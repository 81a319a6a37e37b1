// The one error type of the HDF5 reader: every fallible operation of hierkit returns its value or an
// `Error`. The display texts are fixed (`message()`); `debug()` gives the variant name and payload.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/error_variant.hpp"

namespace hierkit {

namespace error_payload {
// Payload structs, declared in variant order.
struct Io {
  std::error_code code;  // empty for the "failed to fill whole buffer" case
  std::string text;      // the operating system's (or our) wording
};
struct InvalidMagic {};
struct UnsupportedSuperblockVersion {
  std::uint8_t version;
};
struct UnsupportedObjectHeaderVersion {
  std::uint8_t version;
};
struct UnsupportedBTreeVersion {
  std::uint8_t version;
};
struct UnsupportedSymbolTableNodeVersion {
  std::uint8_t version;
};
struct UnsupportedLocalHeapVersion {
  std::uint8_t version;
};
struct UnsupportedGlobalHeapVersion {
  std::uint8_t version;
};
struct UnsupportedFractalHeapVersion {
  std::uint8_t version;
};
struct UnsupportedDataspaceVersion {
  std::uint8_t version;
};
struct UnsupportedDatatypeClass {
  std::uint8_t datatype_class;
};
struct UnsupportedLayoutClass {
  std::uint8_t layout_class;
};
struct UnsupportedLayoutVersion {
  std::uint8_t version;
};
struct UnsupportedFilterPipelineVersion {
  std::uint8_t version;
};
struct UnsupportedFillValueVersion {
  std::uint8_t version;
};
struct UnsupportedLinkVersion {
  std::uint8_t version;
};
struct UnsupportedLinkType {
  std::uint8_t link_type;
};
struct UnsupportedAttributeVersion {
  std::uint8_t version;
};
struct UnsupportedBTreeV2RecordType {
  std::uint8_t record_type;
};
struct UnsupportedChunkIndexType {
  std::uint8_t index_type;
};
struct UnsupportedOffsetSize {
  std::uint8_t size;
};
struct UnsupportedLengthSize {
  std::uint8_t size;
};
struct InvalidBTreeSignature {};
struct InvalidSymbolTableNodeSignature {};
struct InvalidLocalHeapSignature {};
struct InvalidGlobalHeapSignature {};
struct InvalidFractalHeapSignature {};
struct InvalidObjectHeaderSignature {};
struct InvalidBTreeV2Signature {
  std::string context;
};
struct InvalidFixedArraySignature {
  std::string context;
};
struct InvalidExtensibleArraySignature {
  std::string context;
};
struct ChecksumMismatch {
  std::uint32_t expected;  // stored in the file
  std::uint32_t actual;    // computed
};
struct UnexpectedEof {
  std::uint64_t offset;
  std::uint64_t needed;
  std::uint64_t available;
};
struct OffsetOutOfBounds {
  std::uint64_t offset;
};
struct GroupNotFound {
  std::string name;
};
struct DatasetNotFound {
  std::string name;
};
struct AttributeNotFound {
  std::string name;
};
struct TypeMismatch {
  std::string expected;
  std::string actual;
};
struct UnsupportedFilter {
  std::string text;
};
struct DecompressionError {
  std::string text;
};
struct FilterError {
  std::string text;
};
struct InvalidData {
  std::string text;
};
struct SliceOutOfBounds {
  std::uint64_t dim;
  std::uint64_t index;
  std::uint64_t size;
};
struct UndefinedAddress {};
struct Other {
  std::string text;
};
struct Context;  // holds the wrapped error, defined after Error
}  // namespace error_payload

class Error;

namespace error_payload {
struct Context {
  std::string path;
  std::shared_ptr<const Error> source;
};
}  // namespace error_payload

namespace ep = error_payload;

class Error
    : public corvane_core::ErrorVariant<
          Error, ep::Io, ep::InvalidMagic, ep::UnsupportedSuperblockVersion,
          ep::UnsupportedObjectHeaderVersion, ep::UnsupportedBTreeVersion,
          ep::UnsupportedSymbolTableNodeVersion, ep::UnsupportedLocalHeapVersion,
          ep::UnsupportedGlobalHeapVersion, ep::UnsupportedFractalHeapVersion,
          ep::UnsupportedDataspaceVersion, ep::UnsupportedDatatypeClass, ep::UnsupportedLayoutClass,
          ep::UnsupportedLayoutVersion, ep::UnsupportedFilterPipelineVersion, ep::UnsupportedFillValueVersion,
          ep::UnsupportedLinkVersion, ep::UnsupportedLinkType, ep::UnsupportedAttributeVersion,
          ep::UnsupportedBTreeV2RecordType, ep::UnsupportedChunkIndexType, ep::UnsupportedOffsetSize,
          ep::UnsupportedLengthSize, ep::InvalidBTreeSignature, ep::InvalidSymbolTableNodeSignature,
          ep::InvalidLocalHeapSignature, ep::InvalidGlobalHeapSignature, ep::InvalidFractalHeapSignature,
          ep::InvalidObjectHeaderSignature, ep::InvalidBTreeV2Signature, ep::InvalidFixedArraySignature,
          ep::InvalidExtensibleArraySignature, ep::ChecksumMismatch, ep::UnexpectedEof, ep::OffsetOutOfBounds,
          ep::GroupNotFound, ep::DatasetNotFound, ep::AttributeNotFound, ep::TypeMismatch,
          ep::UnsupportedFilter, ep::DecompressionError, ep::FilterError, ep::InvalidData,
          ep::SliceOutOfBounds, ep::UndefinedAddress, ep::Other, ep::Context> {
 public:
  using ErrorVariant::ErrorVariant;

  // The exact display text.
  std::string message() const;
  // The variant name followed by its payload, e.g. `UnexpectedEof { offset: 8, needed: 1, available: 0 }`.
  std::string debug() const;
  // The wrapped error of `Context`; nullptr for every other variant.
  const Error* source() const;

  static Error invalid_data(std::string text) { return ep::InvalidData{std::move(text)}; }
  static Error other(std::string text) { return ep::Other{std::move(text)}; }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns `Result<T>`.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> invalid_data(std::string text) {
  return fail(Error::invalid_data(std::move(text)));
}

// Wraps `error` with the path the caller asked for: "{path}: {inner message}".
Error with_context(Error error, std::string path);

}  // namespace hierkit

// Propagates the error of a `Result` expression, or binds its value: HK_TRY(auto x, read());
#define HK_CAT2(a, b) a##b
#define HK_CAT(a, b) HK_CAT2(a, b)
#define HK_TRY_IMPL(tmp, decl, expr)                                          \
  auto tmp = (expr);                                                          \
  if (!tmp) return std::unexpected<::hierkit::Error>(std::move(tmp.error())); \
  decl = std::move(*tmp)
#define HK_TRY(decl, expr) HK_TRY_IMPL(HK_CAT(hk_try_, __LINE__), decl, expr)
// Assigns the value of a `Result` expression to an existing object, or propagates its error; one
// statement, so it may follow an `if` without braces.
#define HK_SET(lhs, expr)                                                                           \
  do {                                                                                              \
    auto hk_set_result = (expr);                                                                    \
    if (!hk_set_result) return std::unexpected<::hierkit::Error>(std::move(hk_set_result.error())); \
    lhs = std::move(*hk_set_result);                                                                \
  } while (0)
// Propagates the error of a `Result<void>` (or discards a value).
#define HK_CHECK(expr)                                                                                  \
  do {                                                                                                  \
    auto hk_check_result = (expr);                                                                      \
    if (!hk_check_result) return std::unexpected<::hierkit::Error>(std::move(hk_check_result.error())); \
  } while (0)
