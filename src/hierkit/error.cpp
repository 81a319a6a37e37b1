/*
 * Renders an error in two forms and handles the wrapping of one error in another. Both forms visit
 * the active payload: the display form has a fixed wording for each type, while the debugging form
 * looks up the variant's name by index and appends the payload's fields. A `Context` payload owns
 * another error, so rendering one recurses down the chain until it reaches an error that wraps
 * nothing. Nothing here changes an existing error, and the name table has to follow the order of
 * the variant's type list.
 */
#include "hierkit/error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace hierkit {

namespace {

using corvane_core::debug_quote;
using corvane_core::Overloaded;

// Variant names, in variant order: also the debugging form's prefix.
constexpr const char* kNames[] = {
    "Io",
    "InvalidMagic",
    "UnsupportedSuperblockVersion",
    "UnsupportedObjectHeaderVersion",
    "UnsupportedBTreeVersion",
    "UnsupportedSymbolTableNodeVersion",
    "UnsupportedLocalHeapVersion",
    "UnsupportedGlobalHeapVersion",
    "UnsupportedFractalHeapVersion",
    "UnsupportedDataspaceVersion",
    "UnsupportedDatatypeClass",
    "UnsupportedLayoutClass",
    "UnsupportedLayoutVersion",
    "UnsupportedFilterPipelineVersion",
    "UnsupportedFillValueVersion",
    "UnsupportedLinkVersion",
    "UnsupportedLinkType",
    "UnsupportedAttributeVersion",
    "UnsupportedBTreeV2RecordType",
    "UnsupportedChunkIndexType",
    "UnsupportedOffsetSize",
    "UnsupportedLengthSize",
    "InvalidBTreeSignature",
    "InvalidSymbolTableNodeSignature",
    "InvalidLocalHeapSignature",
    "InvalidGlobalHeapSignature",
    "InvalidFractalHeapSignature",
    "InvalidObjectHeaderSignature",
    "InvalidBTreeV2Signature",
    "InvalidFixedArraySignature",
    "InvalidExtensibleArraySignature",
    "ChecksumMismatch",
    "UnexpectedEof",
    "OffsetOutOfBounds",
    "GroupNotFound",
    "DatasetNotFound",
    "AttributeNotFound",
    "TypeMismatch",
    "UnsupportedFilter",
    "DecompressionError",
    "FilterError",
    "InvalidData",
    "SliceOutOfBounds",
    "UndefinedAddress",
    "Other",
    "Context",
};
// Catches a payload added without a name, or the reverse, but compares counts alone. Two names in
// the wrong order would still compile and `debug()` would print the wrong one, so insert a name at
// the same position as its type in the base class list of `Error`.
static_assert(std::size(kNames) == std::variant_size_v<Error::Value>);

}  // namespace

// Has no generic lambda, unlike `debug()`, so a new payload type needs its own wording here. For
// `Context` it calls itself on the wrapped error and puts the path in front, so two nested
// contexts read "outer: inner: cause"; a null source leaves the text after the colon empty.
std::string Error::message() const {
  using namespace error_payload;
  // The fixed texts are built as std::string so that they have the same return type as the
  // formatted ones.
  return visit(Overloaded{
      [](const Io& e) { return fmt::format("I/O error: {}", e.text); },
      [](const InvalidMagic&) { return std::string("invalid HDF5 magic bytes"); },
      [](const UnsupportedSuperblockVersion& e) {
        // The field is a std::uint8_t, which fmt prints as a number and not as a character: 4
        // gives "unsupported superblock version 4".
        return fmt::format("unsupported superblock version {}", e.version);
      },
      [](const UnsupportedObjectHeaderVersion& e) {
        return fmt::format("unsupported object header version {}", e.version);
      },
      [](const UnsupportedBTreeVersion& e) {
        return fmt::format("unsupported B-tree version {}", e.version);
      },
      [](const UnsupportedSymbolTableNodeVersion& e) {
        return fmt::format("unsupported symbol table node version {}", e.version);
      },
      [](const UnsupportedLocalHeapVersion& e) {
        return fmt::format("unsupported local heap version {}", e.version);
      },
      [](const UnsupportedGlobalHeapVersion& e) {
        return fmt::format("unsupported global heap version {}", e.version);
      },
      [](const UnsupportedFractalHeapVersion& e) {
        return fmt::format("unsupported fractal heap version {}", e.version);
      },
      [](const UnsupportedDataspaceVersion& e) {
        return fmt::format("unsupported dataspace version {}", e.version);
      },
      [](const UnsupportedDatatypeClass& e) {
        return fmt::format("unsupported datatype class {}", e.datatype_class);
      },
      [](const UnsupportedLayoutClass& e) {
        return fmt::format("unsupported layout class {}", e.layout_class);
      },
      [](const UnsupportedLayoutVersion& e) {
        return fmt::format("unsupported layout version {}", e.version);
      },
      [](const UnsupportedFilterPipelineVersion& e) {
        return fmt::format("unsupported filter pipeline version {}", e.version);
      },
      [](const UnsupportedFillValueVersion& e) {
        return fmt::format("unsupported fill value version {}", e.version);
      },
      [](const UnsupportedLinkVersion& e) {
        return fmt::format("unsupported link message version {}", e.version);
      },
      [](const UnsupportedLinkType& e) { return fmt::format("unsupported link type {}", e.link_type); },
      [](const UnsupportedAttributeVersion& e) {
        return fmt::format("unsupported attribute message version {}", e.version);
      },
      [](const UnsupportedBTreeV2RecordType& e) {
        return fmt::format("unsupported B-tree v2 record type {}", e.record_type);
      },
      [](const UnsupportedChunkIndexType& e) {
        return fmt::format("unsupported chunk indexing type {}", e.index_type);
      },
      [](const UnsupportedOffsetSize& e) { return fmt::format("unsupported size of offsets: {}", e.size); },
      [](const UnsupportedLengthSize& e) { return fmt::format("unsupported size of lengths: {}", e.size); },
      [](const InvalidBTreeSignature&) { return std::string("invalid B-tree signature"); },
      [](const InvalidSymbolTableNodeSignature&) {
        return std::string("invalid symbol table node signature");
      },
      [](const InvalidLocalHeapSignature&) { return std::string("invalid local heap signature"); },
      [](const InvalidGlobalHeapSignature&) { return std::string("invalid global heap signature"); },
      [](const InvalidFractalHeapSignature&) { return std::string("invalid fractal heap signature"); },
      [](const InvalidObjectHeaderSignature&) { return std::string("invalid object header signature"); },
      [](const InvalidBTreeV2Signature& e) {
        return fmt::format("invalid B-tree v2 signature: {}", e.context);
      },
      [](const InvalidFixedArraySignature& e) {
        return fmt::format("invalid fixed array signature: {}", e.context);
      },
      [](const InvalidExtensibleArraySignature& e) {
        return fmt::format("invalid extensible array signature: {}", e.context);
      },
      [](const ChecksumMismatch& e) {
        // Both sums are padded to eight hex digits so that they line up: 0x1a2b appears as
        // 0x00001a2b. `debug()` prints the same number in decimal, as 6699.
        return fmt::format("checksum mismatch: expected 0x{:08x}, got 0x{:08x}", e.expected, e.actual);
      },
      [](const UnexpectedEof& e) {
        // With offset 8, needed 4 and available 1 this reads "unexpected end of data at offset 8
        // (need 4 bytes, have 1)".
        return fmt::format("unexpected end of data at offset {} (need {} bytes, have {})", e.offset, e.needed,
                           e.available);
      },
      [](const OffsetOutOfBounds& e) { return fmt::format("offset 0x{:x} is out of bounds", e.offset); },
      [](const GroupNotFound& e) { return fmt::format("group not found: {}", e.name); },
      [](const DatasetNotFound& e) { return fmt::format("dataset not found: {}", e.name); },
      [](const AttributeNotFound& e) { return fmt::format("attribute not found: {}", e.name); },
      [](const TypeMismatch& e) {
        // For the typed reads, `expected` is the short element name and `actual` describes the
        // stored type, as in "expected i32, got FixedPoint(size=2)".
        return fmt::format("type mismatch: expected {}, got {}", e.expected, e.actual);
      },
      [](const UnsupportedFilter& e) { return fmt::format("unsupported filter: {}", e.text); },
      [](const DecompressionError& e) { return fmt::format("decompression error: {}", e.text); },
      [](const FilterError& e) { return fmt::format("filter pipeline error: {}", e.text); },
      [](const InvalidData& e) { return fmt::format("invalid data: {}", e.text); },
      [](const SliceOutOfBounds& e) {
        return fmt::format("slice out of bounds: dimension {}, index {}, size {}", e.dim, e.index, e.size);
      },
      [](const UndefinedAddress&) { return std::string("undefined address (0xFFFFFFFFFFFFFFFF)"); },
      [](const Other& e) { return e.text; },
      [](const Context& e) { return fmt::format("{}: {}", e.path, e.source ? e.source->message() : ""); },
  });
}

// Payloads with several fields, and the offset, have their own lambdas; the rest go to the generic
// one at the end. Overload resolution prefers an exact non-template match, so the generic lambda
// does not take a payload that is listed by type. The error code of `Io` is left out, and its text
// alone is shown.
std::string Error::debug() const {
  using namespace error_payload;
  // Valid because the index of the active variant is also its position in the table. The lambdas
  // capture this string by reference, which is fine while they run inside this call.
  const std::string name = kNames[index()];
  return visit(Overloaded{
      [&](const Io& e) { return fmt::format("{}({})", name, debug_quote(e.text)); },
      [&](const ChecksumMismatch& e) {
        // Doubled braces are fmt's escape for literal ones, so this gives `ChecksumMismatch {
        // expected: 1, actual: 2 }`.
        return fmt::format("{} {{ expected: {}, actual: {} }}", name, e.expected, e.actual);
      },
      [&](const UnexpectedEof& e) {
        return fmt::format("{} {{ offset: {}, needed: {}, available: {} }}", name, e.offset, e.needed,
                           e.available);
      },
      [&](const OffsetOutOfBounds& e) { return fmt::format("{}({})", name, e.offset); },
      [&](const TypeMismatch& e) {
        return fmt::format("{} {{ expected: {}, actual: {} }}", name, debug_quote(e.expected),
                           debug_quote(e.actual));
      },
      [&](const SliceOutOfBounds& e) {
        return fmt::format("{} {{ dim: {}, index: {}, size: {} }}", name, e.dim, e.index, e.size);
      },
      [&](const Context& e) {
        // Recurses into the wrapped error, so a context around a bad magic number ends in `source:
        // InvalidMagic }`. A null source prints as None.
        return fmt::format("{} {{ path: {}, source: {} }}", name, debug_quote(e.path),
                           e.source ? e.source->debug() : "None");
      },
      [&](const auto& e) -> std::string {
        using P = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time by which field the payload has, so a discarded
        // branch may name a member the type lacks. The first match wins; a payload with two of
        // these fields would print just one and needs its own lambda above.
        if constexpr (std::is_empty_v<P>) {
          return name;
        } else if constexpr (requires { e.version; }) {
          return fmt::format("{}({})", name, e.version);
        } else if constexpr (requires { e.datatype_class; }) {
          return fmt::format("{}({})", name, e.datatype_class);
        } else if constexpr (requires { e.layout_class; }) {
          return fmt::format("{}({})", name, e.layout_class);
        } else if constexpr (requires { e.link_type; }) {
          return fmt::format("{}({})", name, e.link_type);
        } else if constexpr (requires { e.record_type; }) {
          return fmt::format("{}({})", name, e.record_type);
        } else if constexpr (requires { e.index_type; }) {
          return fmt::format("{}({})", name, e.index_type);
        } else if constexpr (requires { e.size; }) {
          // Reached by the offset and length size errors. `SliceOutOfBounds` also has a `size`,
          // but its own lambda takes it first.
          return fmt::format("{}({})", name, e.size);
        } else if constexpr (requires { e.context; }) {
          return fmt::format("{}({})", name, debug_quote(e.context));
        } else if constexpr (requires { e.name; }) {
          // `name` is the variant's name and `e.name` the object that was looked up.
          return fmt::format("{}({})", name, debug_quote(e.name));
        } else {
          // The fallback requires a `text` member, so a payload with a differently named field
          // fails to compile here until it gets a branch.
          return fmt::format("{}({})", name, debug_quote(e.text));
        }
      },
  });
}

// The pointer is borrowed: it stays valid while this error, or a copy sharing the same source, is
// alive. Calling it repeatedly on the result walks a chain of contexts to the innermost error,
// where it gives nullptr.
const Error* Error::source() const {
  if (const auto* c = get_if<error_payload::Context>()) return c->source.get();
  return nullptr;
}

// Takes over both arguments and moves the error to the heap, since a `Context` cannot hold an
// `Error` by value inside `Error` itself. Copies of the result share that one wrapped error.
// Wrapping a `GroupNotFound` for "p" with the path "p/q/r" gives "p/q/r: group not found: p".
Error with_context(Error error, std::string path) {
  return error_payload::Context{std::move(path), std::make_shared<const Error>(std::move(error))};
}

}  // namespace hierkit
