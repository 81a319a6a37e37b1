/*
 * Turns the bytes of one object header message into a typed HdfMessage. parse_message picks a
 * parser by type number; the parsers read fields in stored order from a shared Cursor, and many
 * finish with skip_rest to step over bytes they did not use. The cursor must span exactly one
 * message, because its remaining length is taken as the message size. Byte fields are copied into
 * vectors, and a failed read returns its error with the cursor left where it stopped. The last two
 * functions map a parsed message back to a name and a type number.
 */
#include "hierkit/messages.hpp"

#include <fmt/format.h>

namespace hierkit::messages {

namespace {

// Moves the cursor to the end of the message: started at 10, now at 22, size 16 means 12 used and
// 4 skipped. If the parser has already read past `message_size`, nothing happens, which also keeps
// the unsigned subtraction from wrapping.
Result<void> skip_rest(Cursor& c, std::size_t start, std::uint64_t message_size) {
  const std::size_t used = c.position() - start;
  if (used < message_size) return c.skip(message_size - used);
  return {};
}

// Picks the errors that reading dimensions at the wrong width can cause: later fields shift, so
// the index type is unknown, the input runs out or an integer width is impossible. The last case
// is recognised by the start of its text, so rewording that message would turn the retry off.
bool retry_widened(const Error& e) {
  if (e.is<error_payload::UnsupportedChunkIndexType>() || e.is<error_payload::UnexpectedEof>()) return true;
  if (const auto* d = e.get_if<error_payload::InvalidData>()) {
    return d->text.starts_with("unsupported variable integer size:");
  }
  return false;
}

// The cursor hands out the range before the vector is built, so a length that exceeds the input
// fails before memory is allocated for it.
Result<std::vector<std::uint8_t>> read_vec(Cursor& c, std::uint64_t n) {
  HK_TRY(auto bytes, c.read_bytes(n));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// Reads the chunked part of layout versions 4 and 5, from the flags to the index address.
// `widened` reads each dimension one byte wider than the stored width says, for example 3 bytes
// instead of 2; parse_layout decides when to try that.
Result<layout::Chunked> parse_v4_v5_chunked(Cursor& c, std::uint8_t O, std::uint8_t L, std::uint8_t version,
                                            bool widened) {
  layout::Chunked out;
  HK_SET(out.flags, c.read_u8());
  HK_TRY(const std::uint8_t rank, c.read_u8());
  HK_TRY(const std::uint8_t width, c.read_u8());
  for (std::uint8_t i = 0; i < rank; ++i) {
    HK_TRY(const auto d, c.read_uvar(static_cast<std::size_t>(width) + (widened ? 1 : 0)));
    // Dimensions may be stored in more than 4 bytes but are kept in 32 bits, so a larger value is
    // refused instead of being cut.
    if (d > UINT32_MAX) return invalid_data(fmt::format("chunk dimension {} exceeds 32 bits", d));
    out.chunk_dims.push_back(static_cast<std::uint32_t>(d));
  }
  HK_TRY(const std::uint8_t type, c.read_u8());
  // The field width handed to the array indexes depends on the version: the length width in
  // version 4, the offset width in version 5.
  const std::uint8_t size_width = version == 4 ? L : O;
  switch (type) {
    case 1: {
      // The HDF5 library marks a filtered single chunk with flags bit 1; bit 0 means "do not filter
      // partial edge chunks" and carries no fields.
      chunk_index::SingleChunk sc;
      if (out.flags & 0x02) {
        HK_SET(sc.filtered_size, c.read_length(L));
        HK_SET(sc.filter_mask, c.read_u32_le());
      }
      out.index = sc;
      break;
    }
    case 2:
      out.index = chunk_index::Implicit{};
      break;
    case 3: {
      HK_TRY(const std::uint8_t page_bits, c.read_u8());
      out.index = chunk_index::FixedArray{page_bits, size_width};
      break;
    }
    case 4: {
      chunk_index::ExtensibleArray ea{};
      HK_SET(ea.max_bits, c.read_u8());
      HK_SET(ea.index_elements, c.read_u8());
      HK_SET(ea.min_pointers, c.read_u8());
      HK_SET(ea.min_elements, c.read_u8());
      HK_CHECK(c.read_u8());  // page bits
      ea.size_width = size_width;
      out.index = ea;
      break;
    }
    case 5: {
      // These six bytes are the tree's node size and its split and merge percentages, which the
      // header of a version 2 B-tree stores again.
      HK_CHECK(c.skip(6));
      out.index = chunk_index::BTreeV2{};
      break;
    }
    default:
      return fail(error_payload::UnsupportedChunkIndexType{type});
  }
  // The address follows the fields of the chosen index type, so each case above must consume
  // exactly its own fields or this reads the wrong bytes.
  HK_SET(out.index_address, c.read_offset(O));
  return out;
}

// Handles layout versions 1 to 5 in two families: versions 1 and 2 share one fixed header, while
// from version 3 on the class byte comes first and decides which fields follow. Both families end
// in the same three results: compact, contiguous or chunked.
Result<DataLayout> parse_layout(Cursor& c, std::uint8_t O, std::uint8_t L, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version < 1 || version > 5) return fail(error_payload::UnsupportedLayoutVersion{version});
  DataLayout out;
  if (version <= 2) {
    HK_TRY(const std::uint8_t rank, c.read_u8());
    HK_TRY(const std::uint8_t cls, c.read_u8());
    // Five reserved bytes in both versions, as the HDF5 library writes them (HDF-EOS files carry
    // version 2 layouts).
    HK_CHECK(c.skip(5));
    HK_TRY(const std::uint64_t address, c.read_offset(O));
    std::vector<std::uint32_t> dims;
    for (std::uint8_t i = 0; i < rank; ++i) {
      HK_TRY(const auto d, c.read_u32_le());
      dims.push_back(d);
    }
    if (cls == 0) {
      HK_TRY(const std::uint32_t size, c.read_u32_le());
      HK_TRY(auto data, read_vec(c, size));
      out = layout::Compact{std::move(data)};
    } else if (cls == 1) {
      // The size is the product of the stored dimensions: 100, 50 and 4 give 20000, and no
      // dimensions give 0. A zero dimension is tested first because it would otherwise be a
      // divisor in the overflow check.
      std::uint64_t size = dims.empty() ? 0 : 1;
      for (auto d : dims) {
        if (d != 0 && size > UINT64_MAX / d) return invalid_data("contiguous storage size exceeds 64 bits");
        size *= d;
      }
      out = layout::Contiguous{address, size};
    } else if (cls == 2) {
      layout::Chunked ch;
      // The last stored dimension is the element size, not a chunk extent: 64, 64, 4 means 64 by
      // 64 chunks of 4-byte elements. With rank 0 there is no last entry to take.
      if (!dims.empty()) {
        ch.element_size = dims.back();
        dims.pop_back();
      }
      ch.chunk_dims = std::move(dims);
      ch.index_address = address;
      out = std::move(ch);
    } else {
      return fail(error_payload::UnsupportedLayoutClass{cls});
    }
  } else {
    HK_TRY(const std::uint8_t cls, c.read_u8());
    if (cls == 0) {
      HK_TRY(const std::uint16_t size, c.read_u16_le());
      HK_TRY(auto data, read_vec(c, size));
      out = layout::Compact{std::move(data)};
    } else if (cls == 1) {
      HK_TRY(const auto address, c.read_offset(O));
      HK_TRY(const auto size, c.read_length(L));
      out = layout::Contiguous{address, size};
    } else if (cls == 2 && version == 3) {
      HK_TRY(const std::uint8_t rank, c.read_u8());
      HK_TRY(const auto address, c.read_offset(O));
      std::vector<std::uint32_t> dims;
      for (std::uint8_t i = 0; i < rank; ++i) {
        HK_TRY(const auto d, c.read_u32_le());
        dims.push_back(d);
      }
      layout::Chunked ch;
      if (!dims.empty()) {
        ch.element_size = dims.back();
        dims.pop_back();
      }
      ch.chunk_dims = std::move(dims);
      ch.index_address = address;
      out = std::move(ch);
    } else if (cls == 2) {
      // A failed attempt leaves the cursor somewhere inside the message, so the start is
      // remembered and restored before the second attempt. Only version 4 is retried, and only for
      // errors that retry_widened accepts. If both attempts fail, the caller sees the error of the
      // second.
      const std::size_t at = c.position();
      auto first = parse_v4_v5_chunked(c, O, L, version, false);
      if (!first && version == 4 && retry_widened(first.error())) {
        c.set_position(at);
        first = parse_v4_v5_chunked(c, O, L, version, true);
      }
      if (!first) return fail(std::move(first.error()));
      out = std::move(*first);
    } else {
      return fail(error_payload::UnsupportedLayoutClass{cls});
    }
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

// `defined` and `value` are separate answers: a message can declare a fill value of size 0, which
// leaves `defined` true and `value` unset.
Result<FillValueMessage> parse_fill_value(Cursor& c, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  FillValueMessage out;
  if (version == 1 || version == 2) {
    HK_CHECK(c.read_u8());  // space allocation time
    HK_TRY(const std::uint8_t write_time, c.read_u8());
    // Write times other than 1 and 2 are folded into 0, so later code has three cases to handle.
    // Version 3 does the same below with its two-bit field.
    out.write_time = (write_time == 1 || write_time == 2) ? write_time : 0;
    HK_TRY(const std::uint8_t defined, c.read_u8());
    out.defined = defined != 0;
    if (out.defined) {
      HK_TRY(const std::uint32_t size, c.read_u32_le());
      if (size > 0) HK_SET(out.value, read_vec(c, size));
    }
  } else if (version == 3) {
    // As the HDF5 library writes it: bit 4 = fill value undefined, bit 5 = a value is stored
    // (h5py's fillvalue=-999 gives flags 0x23, netCDF-4 gives 0x2b).
    HK_TRY(const std::uint8_t flags, c.read_u8());
    // The write time sits in bits 2 and 3: flags 0x23 give 0 and flags 0x2b give 2.
    const std::uint8_t write_time = (flags >> 2) & 3;
    out.write_time = write_time == 3 ? 0 : write_time;
    if (flags & 0x20) {
      out.defined = true;
      HK_TRY(const std::uint32_t size, c.read_u32_le());
      if (size > 0) HK_SET(out.value, read_vec(c, size));
    } else {
      out.defined = false;
    }
  } else {
    return fail(error_payload::UnsupportedFillValueVersion{version});
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

// Filters are kept in stored order. Version 1 pads its parts to 8 bytes and gives every filter a
// name length; version 2 has no padding and leaves the name length out for ids below 256.
Result<FilterPipelineMessage> parse_filter_pipeline(Cursor& c, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 1 && version != 2) return fail(error_payload::UnsupportedFilterPipelineVersion{version});
  HK_TRY(const std::uint8_t count, c.read_u8());
  if (version == 1) HK_CHECK(c.skip(6));
  FilterPipelineMessage out;
  for (std::uint8_t i = 0; i < count; ++i) {
    FilterDescription f;
    HK_SET(f.id, c.read_u16_le());
    std::uint16_t name_len = 0;
    // When the field is absent, name_len stays 0 and no name is read. Reading it anyway would take
    // the flags for a length and shift the rest of the pipeline.
    if (version == 1 || f.id >= 256) HK_SET(name_len, c.read_u16_le());
    HK_TRY(const std::uint16_t flags, c.read_u16_le());
    f.optional = (flags & 1) != 0;
    HK_TRY(const std::uint16_t nvalues, c.read_u16_le());
    if (name_len > 0) {
      HK_SET(f.name, c.read_fixed_string(name_len));
      // The name is padded to a multiple of 8: a 13-byte name is followed by 3 bytes of padding.
      if (version == 1) HK_CHECK(c.skip((name_len + 7u) / 8u * 8u - name_len));
    }
    for (std::uint16_t k = 0; k < nvalues; ++k) {
      HK_TRY(const auto v, c.read_u32_le());
      f.client_data.push_back(v);
    }
    // Values take 4 bytes each, so an odd count leaves the next filter off an 8-byte boundary: 3
    // values use 12 bytes and 4 more are padding.
    if (version == 1 && (nvalues % 2) == 1) HK_CHECK(c.skip(4));
    out.filters.push_back(std::move(f));
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

// Collects the entries in use. File names are not read here: an entry carries an offset, to be
// looked up in the heap at `heap_address`.
Result<ExternalFilesMessage> parse_external_files(Cursor& c, std::uint8_t O, std::uint8_t L,
                                                  std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_CHECK(c.skip(4));
  // This count is the number of slots allocated, which may exceed the number used. Unused slots
  // after the last entry are passed over by skip_rest.
  HK_CHECK(c.read_u16_le());
  HK_TRY(const std::uint16_t used, c.read_u16_le());
  ExternalFilesMessage out;
  HK_SET(out.heap_address, c.read_offset(O));
  for (std::uint16_t i = 0; i < used; ++i) {
    ExternalFileEntry e{};
    HK_SET(e.name_offset, c.read_length(L));
    HK_SET(e.file_offset, c.read_length(L));
    HK_SET(e.size, c.read_length(L));
    out.entries.push_back(e);
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

// The flags decide which optional fields exist, and these come in a fixed order: type, creation
// order, character set, then the name length and the name. Testing them in another order would
// misread the fields after them.
Result<LinkMessage> parse_link(Cursor& c, std::uint8_t O, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 1) return fail(error_payload::UnsupportedLinkVersion{version});
  HK_TRY(const std::uint8_t flags, c.read_u8());
  // A link without a type field is a hard link, which is type 0.
  std::uint8_t type = 0;
  if (flags & 0x08) HK_SET(type, c.read_u8());
  LinkMessage out;
  if (flags & 0x04) HK_SET(out.creation_order, c.read_u64_le());
  if (flags & 0x10) HK_CHECK(c.read_u8());
  // The two low flag bits select the width of the name length: values 0, 1, 2 and 3 mean 1, 2, 4
  // and 8 bytes.
  HK_TRY(const std::uint64_t name_len, c.read_uvar(std::size_t{1} << (flags & 3)));
  HK_SET(out.name, c.read_fixed_string(name_len));
  if (type == 0) {
    HK_TRY(const auto address, c.read_offset(O));
    out.target = link_target::Hard{address};
  } else if (type == 1) {
    HK_TRY(const std::uint16_t len, c.read_u16_le());
    HK_TRY(auto path, c.read_fixed_string(len));
    out.target = link_target::Soft{std::move(path)};
  } else if (type == 64) {
    HK_TRY(const std::uint16_t len, c.read_u16_le());
    // The two strings lie inside a value of `len` bytes. Measuring from here lets skip_rest drop
    // what is left of that value, apart from the skip for the whole message.
    const std::size_t value_start = c.position();
    HK_CHECK(c.read_u8());
    HK_TRY(auto file, c.read_null_terminated_string());
    HK_TRY(auto path, c.read_null_terminated_string());
    HK_CHECK(skip_rest(c, value_start, len));
    out.target = link_target::External{std::move(file), std::move(path)};
  } else {
    return fail(error_payload::UnsupportedLinkType{type});
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

namespace {
// Link info and attribute info share one layout and differ in the width of the largest creation
// index, which MaxIndex sets: 8 bytes for links and 2 for attributes. With both flag bits set and
// O = 8, the fields take 34 bytes for links and 28 for attributes.
template <class Out, class MaxIndex>
Result<Out> parse_info(Cursor& c, std::uint8_t O, std::uint64_t message_size, const char* what) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 0) return invalid_data(fmt::format("unsupported {} info version: {}", what, version));
  HK_TRY(const std::uint8_t flags, c.read_u8());
  Out out;
  out.creation_order_tracked = (flags & 1) != 0;
  out.creation_order_indexed = (flags & 2) != 0;
  if (flags & 1) {
    HK_TRY(const auto v, c.read_uvar(sizeof(MaxIndex)));
    out.max_creation_index = static_cast<MaxIndex>(v);
  }
  HK_SET(out.fractal_heap_address, c.read_offset(O));
  HK_SET(out.name_index_address, c.read_offset(O));
  // The third address is stored only when creation order is indexed; otherwise the field keeps its
  // default.
  if (flags & 2) HK_SET(out.creation_order_index_address, c.read_offset(O));
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}
}  // namespace

Result<LinkInfoMessage> parse_link_info(Cursor& c, std::uint8_t O, std::uint64_t message_size) {
  return parse_info<LinkInfoMessage, std::uint64_t>(c, O, message_size, "link");
}

Result<AttributeInfoMessage> parse_attribute_info(Cursor& c, std::uint8_t O, std::uint64_t message_size) {
  return parse_info<AttributeInfoMessage, std::uint16_t>(c, O, message_size, "attribute");
}

// Each flag bit guards a pair of fields, so a message with neither bit set is just two bytes and
// leaves the defaults in place.
Result<GroupInfoMessage> parse_group_info(Cursor& c, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 0) return invalid_data(fmt::format("unsupported group info version: {}", version));
  HK_TRY(const std::uint8_t flags, c.read_u8());
  GroupInfoMessage out;
  if (flags & 1) {
    HK_SET(out.max_compact, c.read_u16_le());
    HK_SET(out.min_dense, c.read_u16_le());
  }
  if (flags & 2) {
    HK_SET(out.estimated_entries, c.read_u16_le());
    HK_SET(out.estimated_name_length, c.read_u16_le());
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

// The attribute message has no trailing skip: its data runs to the element count times the size.
Result<AttributeMessage> parse_attribute(Cursor& c, std::uint8_t O, std::uint8_t L,
                                         std::uint64_t /*message_size*/) {
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version < 1 || version > 3) return fail(error_payload::UnsupportedAttributeVersion{version});
  HK_TRY(const std::uint8_t flags, c.read_u8());
  HK_TRY(const std::uint16_t name_size, c.read_u16_le());
  HK_TRY(const std::uint16_t type_size, c.read_u16_le());
  HK_TRY(const std::uint16_t space_size, c.read_u16_le());
  // A shared dataspace never occurs in files the HDF5 library writes without a shared-message table;
  // it is refused rather than parsed as a full description.
  if (version >= 2 && (flags & 0x02))
    return invalid_data("shared datatype/dataspace in attribute v3 is not supported");
  if (version == 3) HK_CHECK(c.read_u8());
  // Version 1 pads the name, the datatype and the dataspace to 8 bytes each: a 5-byte name is
  // followed by 3 skipped bytes. Later versions pack them, so the calls below do nothing there.
  auto pad8 = [&](std::uint64_t n) -> Result<void> {
    if (version == 1) return c.skip((n + 7) / 8 * 8 - n);
    return {};
  };
  AttributeMessage out;
  HK_SET(out.name, c.read_fixed_string(name_size));
  HK_CHECK(pad8(name_size));
  std::uint32_t declared = 0;
  if (version >= 2 && (flags & 0x01)) {
    // The datatype field is a reference to a committed datatype; the header reader resolves it.
    const std::size_t at = c.position();
    HK_TRY(const auto ref, parse_shared(c, O, type_size));
    const auto* address = std::get_if<shared::Address>(&ref);
    // Only a reference by file address can be followed. A heap ID would need the shared-message
    // table, so it is refused here.
    if (address == nullptr) {
      return fail(Error::other(
          "SOHM table lookup not yet supported \xE2\x80\x94 file uses shared object header messages"));
    }
    out.shared_datatype_address = address->address;
    // The declared field size decides where the dataspace starts, not the number of bytes
    // parse_shared consumed, so the cursor goes back and skips exactly `type_size` bytes.
    c.set_position(at);
    HK_CHECK(c.skip(type_size));
  } else {
    HK_TRY(auto parsed, parse_datatype(c, type_size));
    out.datatype = std::move(parsed.datatype);
    declared = parsed.declared_size;
  }
  HK_CHECK(pad8(type_size));
  HK_SET(out.dataspace, parse_dataspace(c, L, space_size));
  HK_CHECK(pad8(space_size));
  if (out.shared_datatype_address) {
    // The element size is not known until the committed datatype is read: keep the rest.
    HK_SET(out.data, read_vec(c, c.remaining()));
    return out;
  }
  // The element count is checked for presence before it is used, and the product with the element
  // size is tested by division so it cannot wrap. The test against 0 avoids dividing by a zero
  // element size.
  const auto count = out.dataspace.element_count();
  if (!count || (declared != 0 && *count > UINT64_MAX / declared)) {
    return invalid_data("attribute data size exceeds platform usize capacity");
  }
  // Three elements of 8 bytes give 24 bytes of data. A zero product reads nothing and leaves the
  // data empty.
  const std::uint64_t data_len = *count * declared;
  if (data_len > 0) HK_SET(out.data, read_vec(c, data_len));
  return out;
}

Result<std::uint32_t> parse_modification_time(Cursor& c, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 1) return invalid_data(fmt::format("unsupported modification time version: {}", version));
  HK_CHECK(c.skip(3));
  HK_TRY(const std::uint32_t seconds, c.read_u32_le());
  HK_CHECK(skip_rest(c, start, message_size));
  return seconds;
}

// Keeps the first 16-bit value after the leading byte; values stored after it are passed over.
Result<std::uint16_t> parse_btree_k(Cursor& c, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_CHECK(c.read_u8());
  HK_TRY(const std::uint16_t k, c.read_u16_le());
  if (message_size >= 4) HK_CHECK(skip_rest(c, start, message_size));
  return k;
}

// Yields either the address of the object that holds the real message or an 8-byte heap ID.
// Version 1 has an address whatever its type byte says; in versions 2 and 3 the type byte chooses
// between the two. The caller must still resolve the result.
Result<SharedMessage> parse_shared(Cursor& c, std::uint8_t O, std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  HK_TRY(const std::uint8_t type, c.read_u8());
  SharedMessage out;
  if (version == 1) {
    HK_CHECK(c.skip(6));
    HK_TRY(const auto address, c.read_offset(O));
    out = shared::Address{address};
  } else if (version == 2 || version == 3) {
    if (type == 0 || type == 2) {
      HK_TRY(const auto address, c.read_offset(O));
      out = shared::Address{address};
    } else if (type == 1 || type == 3) {
      HK_TRY(const auto bytes, c.read_bytes(8));
      shared::HeapId id{};
      std::copy(bytes.begin(), bytes.end(), id.id.begin());
      out = id;
    } else {
      return invalid_data(fmt::format("unknown shared message type: {}", type));
    }
  } else {
    return invalid_data(fmt::format("unsupported shared message version: {}", version));
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return out;
}

Result<HdfMessage> parse_message(std::uint16_t type, Cursor& c, std::uint8_t O, std::uint8_t L) {
  // The size is taken before anything is read, since `remaining` shrinks as the parsers move on.
  const std::uint64_t size = c.remaining();
  // Keeps an unhandled message as plain bytes together with its type number, so an unknown type is
  // not an error and message_type_of can still report it.
  auto raw = [&]() -> Result<HdfMessage> {
    HK_TRY(auto bytes, read_vec(c, size));
    return HdfMessage{msg::Raw{type, std::move(bytes)}};
  };
  switch (type) {
    case 0:
      HK_CHECK(c.skip(size));
      return HdfMessage{msg::Nil{}};
    case 1: {
      HK_TRY(auto v, parse_dataspace(c, L, size));
      return HdfMessage{std::move(v)};
    }
    case 2: {
      HK_TRY(auto v, parse_link_info(c, O, size));
      return HdfMessage{std::move(v)};
    }
    case 3: {
      HK_TRY(auto v, parse_datatype(c, size));
      // Only the datatype itself is passed on; the declared size is used by parse_attribute and
      // dropped here.
      return HdfMessage{std::move(v.datatype)};
    }
    case 4: {
      // The old fill-value message as the HDF5 library writes it: a 4-byte size, then the value.
      FillValueMessage f;
      if (size >= 4) {
        HK_TRY(const std::uint32_t n, c.read_u32_le());
        if (n > 0) HK_SET(f.value, read_vec(c, n));
        HK_CHECK(c.skip(c.remaining()));
      } else if (size > 0) {
        // With fewer than 4 bytes there is no room for a size, so the bytes themselves are kept as
        // the value.
        HK_SET(f.value, read_vec(c, size));
      }
      // This form has no flag for a defined value, so the presence of bytes decides: a size of 0
      // or an empty message counts as undefined.
      f.defined = f.value.has_value();
      return HdfMessage{std::move(f)};
    }
    case 5: {
      HK_TRY(auto v, parse_fill_value(c, size));
      return HdfMessage{std::move(v)};
    }
    case 6: {
      HK_TRY(auto v, parse_link(c, O, size));
      return HdfMessage{std::move(v)};
    }
    case 7: {
      HK_TRY(auto v, parse_external_files(c, O, L, size));
      return HdfMessage{std::move(v)};
    }
    case 8: {
      HK_TRY(auto v, parse_layout(c, O, L, size));
      return HdfMessage{std::move(v)};
    }
    case 10: {
      HK_TRY(auto v, parse_group_info(c, size));
      return HdfMessage{std::move(v)};
    }
    case 11: {
      HK_TRY(auto v, parse_filter_pipeline(c, size));
      return HdfMessage{std::move(v)};
    }
    case 12: {
      HK_TRY(auto v, parse_attribute(c, O, L, size));
      return HdfMessage{std::move(v)};
    }
    case 13: {
      HK_TRY(auto v, c.read_fixed_string(size));
      return HdfMessage{msg::Comment{std::move(v)}};
    }
    case 14:
      // The content of this older time message is not decoded; it is reported as time 0, which is
      // indistinguishable from a stored time of 0.
      HK_CHECK(c.skip(size));
      return HdfMessage{msg::ModificationTime{0}};
    case 16: {
      HK_TRY(const auto address, c.read_offset(O));
      HK_TRY(const auto length, c.read_length(L));
      return HdfMessage{msg::Continuation{address, length}};
    }
    case 17: {
      HK_TRY(const auto btree, c.read_offset(O));
      HK_TRY(const auto heap, c.read_offset(O));
      return HdfMessage{msg::SymbolTable{btree, heap}};
    }
    case 18: {
      HK_TRY(auto v, parse_modification_time(c, size));
      return HdfMessage{msg::ModificationTime{v}};
    }
    case 19: {
      HK_TRY(auto v, parse_btree_k(c, size));
      return HdfMessage{msg::BTreeK{v}};
    }
    case 21: {
      HK_TRY(auto v, parse_attribute_info(c, O, size));
      return HdfMessage{std::move(v)};
    }
    case 22: {
      HK_CHECK(c.read_u8());
      HK_TRY(const auto count, c.read_u32_le());
      HK_CHECK(c.skip(c.remaining()));
      return HdfMessage{msg::RefCount{count}};
    }
    default:
      return raw();
  }
}

}  // namespace hierkit::messages

namespace hierkit {

// The table is indexed by the variant's position, so its order must follow the alternatives of
// HdfMessage. An alternative added or moved there needs the same change here and in kTypes below.
const char* message_kind_name(const HdfMessage& m) {
  static constexpr const char* kNames[] = {
      "Nil",          "Dataspace",        "Datatype", "FillValue",     "Layout",    "FilterPipeline",
      "Attribute",    "AttributeInfo",    "Link",     "LinkInfo",      "GroupInfo", "SymbolTable",
      "Continuation", "ModificationTime", "BTreeK",   "ExternalFiles", "Shared",    "ContinuationMarker",
      "Comment",      "RefCount",         "Raw"};
  return kNames[m.index()];
}

// Shared and Raw messages carry their own type number and return early, so their 0 entries in the
// table are never used. Other kinds report one number each: a fill value parsed from type 4 comes
// back as 5, and a time parsed from type 14 comes back as 18.
std::uint16_t message_type_of(const HdfMessage& m) {
  static constexpr std::uint16_t kTypes[] = {0,  1,  3,  5,  8, 11, 12, 21, 6,  2, 10,
                                             17, 16, 18, 19, 7, 0,  16, 13, 22, 0};
  if (const auto* s = std::get_if<msg::Shared>(&m)) return s->message_type;
  if (const auto* r = std::get_if<msg::Raw>(&m)) return r->message_type;
  return kTypes[m.index()];
}

}  // namespace hierkit
