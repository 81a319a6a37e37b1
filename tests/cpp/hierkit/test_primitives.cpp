// Byte sources, the cursor, lookup3, error texts, superblock search and object-header framing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "corvane_test/files.hpp"
#include "hierkit/checksum.hpp"
#include "hierkit/cursor.hpp"
#include "hierkit/file.hpp"
#include "test_support.hpp"

namespace {

using namespace hierkit;
using hierkit_test::data_path;
using hierkit_test::read_file;
using Bytes = std::vector<std::uint8_t>;

// The vector is built with parentheses, so it holds 16 bytes of value 7; braces would make a list
// of two bytes. A zero-length read exactly at the end (offset 16) is valid and gives an empty
// buffer.
TEST(HierkitStorage, RangeChecks) {
  BytesStorage s(Bytes(16, 7));
  auto empty = s.read_range(16, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  struct Case {
    std::uint64_t offset, len;
    const char* text;
  };
  // The available count is clamped at 0 once the offset passes the end, so offset 26 reports 0 and
  // not minus 10, while offset 10 reports the 6 bytes that remain. In the last case offset plus
  // length wraps around to 4, which a plain sum compared with 16 would accept; it has to fail with
  // a text of its own.
  for (const Case& c : {Case{16, 1, "unexpected end of data at offset 16 (need 1 bytes, have 0)"},
                        Case{26, 1, "unexpected end of data at offset 26 (need 1 bytes, have 0)"},
                        Case{10, 8, "unexpected end of data at offset 10 (need 8 bytes, have 6)"},
                        Case{0xfffffffffffffffcull, 8, "offset 0xfffffffffffffffc is out of bounds"}}) {
    auto r = s.read_range(c.offset, c.len);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(HierkitStorage, BuffersOutliveTheirStorageAndFilesShrinking) {
  // A folder of its own: a fixed name in the shared temporary folder is met by other runs at once.
  const corvane_test::TempDir dir;
  const auto path = dir / "hierkit_shrink.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(100, 'x');
  }
  // Declared outside the block so that it survives the storage it was read from; the final
  // comparison runs after the file handle is gone.
  StorageBuffer kept;
  {
    auto file = FileStorage::open(path.string());
    ASSERT_TRUE(file);
    auto r = (*file)->read_range(10, 5);
    ASSERT_TRUE(r);
    kept = *r;
    // The cut leaves bytes 10 to 14 in place but puts offset 40 beyond the real end, so the next
    // read passes the range test and fails in the I/O itself.
    std::filesystem::resize_file(path, 20);
    auto past = (*file)->read_range(40, 10);  // inside the recorded length, past the new end
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "I/O error: failed to fill whole buffer");
  }
  EXPECT_EQ(std::string(kept.data(), kept.data() + kept.size()), "xxxxx");
  auto missing = FileStorage::open("/nonexistent/hierkit.h5");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_payload::Io>());
}

TEST(HierkitCursor, WidthsAndVariableIntegers) {
  const Bytes ff = {0xFF, 0xFF, 0x01, 0x02, 0x03};
  Cursor c(ff);
  auto bad = c.read_offset(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported size of offsets: 3");
  // A rejected width consumes nothing. The two-byte read below still finds both FF bytes, which
  // shows that the failed length read left the position alone too.
  EXPECT_EQ(c.position(), 0u);
  EXPECT_EQ(c.read_length(16).error().message(), "unsupported size of lengths: 16");
  EXPECT_EQ(*c.read_offset(2), 0xFFFFu);
  // Little-endian: the bytes 01 02 03 become 0x030201, and the cursor then stands at the end,
  // position 5.
  EXPECT_EQ(*c.read_uvar(3), 0x030201u);
  EXPECT_EQ(c.read_uvar(0).error().message(), "invalid data: unsupported variable integer size: 0");
  // No bytes are left here, yet the error names the width: the size is validated before the
  // remaining data.
  EXPECT_EQ(c.read_uvar(9).error().message(), "invalid data: unsupported variable integer size: 9");
  EXPECT_EQ(c.read_u8().error().message(), "unexpected end of data at offset 5 (need 1 bytes, have 0)");
  // Position 5 plus this count would wrap to 4, so the count must be compared with what remains,
  // not added to the position first.
  EXPECT_EQ(c.skip(UINT64_MAX).error().message(),
            "unexpected end of data at offset 5 (need 18446744073709551615 bytes, have 0)");
}

TEST(HierkitCursor, Strings) {
  const Bytes trailing = {0x61, 0x62, 0x00, 0x00};
  Cursor a(trailing);
  // Padding is removed only from the end: trailing zero bytes go, while the zero between a and b
  // in the next case stays. That expected value needs its explicit length of 3, since a plain
  // literal would stop at the zero.
  EXPECT_EQ(*a.read_fixed_string(4), "ab");
  const Bytes inner = {0x61, 0x00, 0x62, 0x00};
  Cursor b(inner);
  EXPECT_EQ(*b.read_fixed_string(4), std::string("a\0b", 3));
  const Bytes unterminated = {0x61, 0x62, 0x63};
  Cursor c(unterminated);
  // With no terminator the error carries the offset where the string starts, 0, not the end that
  // the scan reached.
  EXPECT_EQ(c.read_null_terminated_string().error().message(),
            "unexpected end of data at offset 0 (need 1 bytes, have 0)");
  const Bytes bad = {0x61, 0x62, 0x63, 0xFF, 0x00};
  Cursor d(bad);
  EXPECT_EQ(d.read_null_terminated_string().error().message(),
            "invalid data: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 3");
  // E2 82 opens a three-byte UTF-8 sequence that lacks its last byte, which is reported as
  // incomplete, unlike FF, which can't start any sequence.
  const Bytes cut = {0x61, 0x62, 0x63, 0xE2, 0x82};
  Cursor e(cut);
  EXPECT_EQ(e.read_fixed_string(5).error().message(),
            "invalid data: invalid UTF-8 string: incomplete utf-8 byte sequence from index 3");
  // The five bytes count as consumed although decoding failed, in contrast to a rejected integer
  // width.
  EXPECT_EQ(e.position(), 5u);
}

TEST(HierkitChecksum, Lookup3) {
  // For empty input lookup3 returns its starting constant without mixing.
  EXPECT_EQ(jenkins_lookup3({}), 0xDEADBEEFu);
  // Reference values of Bob Jenkins' hashlittle with initval 0.
  const std::string s = "Four score and seven years ago";
  // The 30 characters cover both paths of the hash: two full 12-byte blocks, then a 6-byte tail.
  EXPECT_EQ(jenkins_lookup3({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0x17770551u);
}

TEST(HierkitError, Texts) {
  // Both values are padded to eight hex digits, so 0xABCD prints as 0x0000abcd.
  EXPECT_EQ(Error(error_payload::ChecksumMismatch{0xABCD, 0x12345678}).message(),
            "checksum mismatch: expected 0x0000abcd, got 0x12345678");
  // Context is put in front of the text, and the original error stays reachable as the source with
  // its own text unchanged.
  const Error wrapped = with_context(error_payload::DatasetNotFound{"x"}, "/a/x");
  EXPECT_EQ(wrapped.message(), "/a/x: dataset not found: x");
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(wrapped.source()->message(), "dataset not found: x");
  EXPECT_EQ(Error(error_payload::UnexpectedEof{8, 1, 0}).debug(),
            "UnexpectedEof { offset: 8, needed: 1, available: 0 }");
  // Names come from the file: control characters and bytes that are not UTF-8 are escaped.
  EXPECT_EQ(Error(error_payload::DatasetNotFound{"a\"b\tc\xff"}).debug(),
            R"(DatasetNotFound("a\"b\tc\xff"))");
  EXPECT_EQ(Error(error_payload::UndefinedAddress{}).message(), "undefined address (0xFFFFFFFFFFFFFFFF)");
  EXPECT_EQ(Error(error_payload::SliceOutOfBounds{1, 9, 4}).message(),
            "slice out of bounds: dimension 1, index 9, size 4");
}

// Takes the bytes by value and moves them on, so a test can pass an image it goes on using and the
// caller's copy stays intact.
Result<Hdf5File> open_bytes(Bytes b) {
  return Hdf5File::from_vec_with_options(std::move(b));
}

TEST(HierkitSuperblock, SignatureSearch) {
  const Bytes real = read_file(data_path("sb_earliest.h5"));
  EXPECT_EQ(open_bytes(Bytes(7, 0)).error().message(), "invalid HDF5 magic bytes");
  // At offset 512 only 7 of the 519 bytes remain, one short of the 8-byte signature, so the search
  // has to stop there without reading past the end.
  EXPECT_EQ(open_bytes(Bytes(519, 0)).error().message(), "invalid HDF5 magic bytes");
  // Only powers of two from 512 are searched.
  Bytes at768(768, 0);
  at768.insert(at768.end(), real.begin(), real.end());
  EXPECT_EQ(open_bytes(at768).error().message(), "invalid HDF5 magic bytes");
  // The signature alone is accepted, and the failure comes from the version byte that should
  // follow at offset 8.
  const Bytes only_signature(real.begin(), real.begin() + 8);
  EXPECT_EQ(open_bytes(only_signature).error().message(),
            "unexpected end of data at offset 8 (need 1 bytes, have 0)");
  Bytes v4 = real;
  v4[8] = 4;
  EXPECT_EQ(open_bytes(v4).error().message(), "unsupported superblock version 4");
  Bytes o3 = real;
  // Byte 13 holds the size of offsets in this superblock version, and byte 8, changed above, holds
  // the version.
  o3[13] = 3;
  EXPECT_EQ(open_bytes(o3).error().message(), "unsupported size of offsets: 3");
}

TEST(HierkitSuperblock, Version3ChecksumAndExtension) {
  const Bytes real = read_file(data_path("sb_latest.h5"));
  auto ok = open_bytes(real);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->superblock().version, 3);
  EXPECT_FALSE(ok->superblock().superblock_extension_address);
  Bytes flipped = real;
  // Twelve bytes of fixed fields come first, then 8-byte addresses; the third of them starts at 12
  // + 16 = 28. The flipped bit leaves the layout readable, so only the checksum can reveal it.
  flipped[12 + 8 * 2] ^= 0x01;  // end-of-file address
  auto bad = open_bytes(flipped);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("checksum mismatch: expected 0x"));
}

TEST(HierkitSuperblock, UserBlocks) {
  for (int size : {512, 1024, 4096}) {
    auto f = Hdf5File::open_with_options(data_path("userblock_" + std::to_string(size) + ".h5"));
    ASSERT_TRUE(f) << size;
    EXPECT_EQ(f->superblock().signature_offset, static_cast<std::uint64_t>(size));
    EXPECT_EQ(f->superblock().base_address, static_cast<std::uint64_t>(size));
    // Goes beyond the recorded numbers: the root header is found only if addresses are resolved
    // correctly with the user block in front.
    auto root = f->object_header(*f->root_address());
    ASSERT_TRUE(root) << root.error().message();
  }
}

// A minimal file image: a version 0 superblock whose root entry points at `header`, placed at 256.
Bytes file_with_header(const Bytes& header) {
  // The first 96 bytes are the whole version 0 superblock with 8-byte offsets, including its root
  // entry. This version carries no checksum, so the address can be patched without recomputing
  // anything.
  Bytes b = read_file(data_path("sb_earliest.h5"));
  b.resize(96);
  // Root entry object header address at superblock offset 24 + 4*8 + 8.
  const std::size_t at = 24 + 4 * 8 + 8;
  // Little-endian 256 is 00 01 followed by six zeros, hence the single 1 at index 1.
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(i == 1 ? 1 : 0);  // 256
  // Zero padding up to 256 makes the header land exactly where the patched address points; the
  // tests pass the same 256 to object_header.
  b.resize(256, 0);
  b.insert(b.end(), header.begin(), header.end());
  return b;
}

// The three put helpers append least significant byte first, whatever the host's byte order: 512
// as 16 bits becomes 00 02.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// Builds a 16-byte prefix and then the messages. The message count is fixed at 1 even when the
// caller passes two; the framing test expects both back, so the reader is bounded by the size
// field, which leaves out the prefix.
Bytes v1_header(const Bytes& messages) {
  Bytes h = {1, 0};
  put_u16(h, 1);
  put_u32(h, 1);
  put_u32(h, static_cast<std::uint32_t>(messages.size()));
  // Four bytes of padding bring the prefix from 12 to 16 bytes, so the messages start on an 8-byte
  // boundary.
  put_u32(h, 0);
  h.insert(h.end(), messages.begin(), messages.end());
  return h;
}

// Writes an 8-byte message header and then the body as given. No padding is added, so callers
// supply bodies whose length is a multiple of 8.
Bytes v1_message(std::uint16_t type, const Bytes& body, std::uint8_t flags = 0) {
  Bytes m;
  put_u16(m, type);
  put_u16(m, static_cast<std::uint16_t>(body.size()));
  m.push_back(flags);
  m.insert(m.end(), {0, 0, 0});
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(HierkitObjectHeader, Version1Framing) {
  // A chunk ending in spare bytes, a raw message of type 25, and a comment.
  Bytes msgs = v1_message(25, {1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes comment = {'h', 'i', 0, 0, 0, 0, 0, 0};
  auto more = v1_message(13, comment);
  msgs.insert(msgs.end(), more.begin(), more.end());
  // Five bytes can't hold an 8-byte message header, so the reader must stop there and still return
  // the two messages before them.
  msgs.insert(msgs.end(), {0, 0, 0, 0, 0});  // 5 spare bytes
  auto f = open_bytes(file_with_header(v1_header(msgs)));
  ASSERT_TRUE(f);
  auto oh = f->object_header(256);
  ASSERT_TRUE(oh) << oh.error().message();
  ASSERT_EQ((*oh)->messages.size(), 2u);
  EXPECT_EQ(std::get<msg::Raw>((*oh)->messages[0]).bytes.size(), 8u);
  EXPECT_EQ(std::get<msg::Comment>((*oh)->messages[1]).text, "hi");

  Bytes bad_comment = v1_message(13, {'a', 0xFF, 0, 0, 0, 0, 0, 0});
  auto g = open_bytes(file_with_header(v1_header(bad_comment)));
  EXPECT_EQ(g->object_header(256).error().message(),
            "invalid data: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1");

  Bytes overlong = v1_message(13, {'a', 0, 0, 0, 0, 0, 0, 0});
  // Index 2 is the low byte of the size, right after the 16-bit type, so the declared size goes
  // from 8 to 200 while the chunk stays as it was.
  overlong[2] = 200;  // body size past the chunk
  auto h = open_bytes(file_with_header(v1_header(overlong)));
  EXPECT_EQ(h->object_header(256).error().message(),
            "invalid data: v1 message data (200 bytes) extends past header chunk end");
}

TEST(HierkitObjectHeader, ContinuationOrderAndCycles) {
  // Chunk 0 holds two continuations, A (at 512) then B (at 528); B is read first.
  Bytes cont_a, cont_b;
  put_u64(cont_a, 512);
  // The length covers the whole continuation chunk: 8 bytes of message header and 8 of body. A
  // therefore ends at 528, where B starts.
  put_u64(cont_a, 16);
  put_u64(cont_b, 528);
  put_u64(cont_b, 16);
  Bytes msgs = v1_message(16, cont_a);
  auto mb = v1_message(16, cont_b);
  msgs.insert(msgs.end(), mb.begin(), mb.end());
  Bytes file = file_with_header(v1_header(msgs));
  file.resize(512, 0);
  auto ca = v1_message(25, {'A', 0, 0, 0, 0, 0, 0, 0});
  auto cb = v1_message(25, {'B', 0, 0, 0, 0, 0, 0, 0});
  file.insert(file.end(), ca.begin(), ca.end());
  file.insert(file.end(), cb.begin(), cb.end());
  auto f = open_bytes(file);
  auto oh = f->object_header(256);
  ASSERT_TRUE(oh) << oh.error().message();
  std::string order;
  for (const auto& m : (*oh)->messages) {
    // Only raw messages add a letter, so other kinds in the list don't disturb the order.
    if (const auto* r = std::get_if<msg::Raw>(&m)) order += static_cast<char>(r->bytes[0]);
  }
  EXPECT_EQ(order, "BA");

  // A continuation chunk that continues into itself.
  Bytes self_ref;
  put_u64(self_ref, 512);
  // 24 bytes are one 8-byte message header and its 16-byte body, which names this same chunk
  // again. Without a record of the chunks already read, the reader would never finish.
  put_u64(self_ref, 24);
  Bytes looping = file_with_header(v1_header(v1_message(16, self_ref)));
  looping.resize(512, 0);
  auto again = v1_message(16, self_ref);
  looping.insert(looping.end(), again.begin(), again.end());
  auto g = open_bytes(looping);
  auto loop = g->object_header(256);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "invalid data: object header continuation chunk at 512 is read twice");
}

TEST(HierkitObjectHeader, HeaderNearTheEndOfTheFile) {
  // A complete 24-byte header in the last 24 bytes of the file parses (the probe is shortened).
  auto f = open_bytes(file_with_header(v1_header(v1_message(0, {}))));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->object_header(256));
  // Past the end there is nothing to shorten to, so the error gives the full probe size of 64.
  EXPECT_EQ(f->object_header(10000).error().message(),
            "unexpected end of data at offset 10000 (need 64 bytes, have 0)");
}

TEST(HierkitObjectHeader, Version2ChecksumsAreVerified) {
  const Bytes real = read_file(data_path("continuation_latest.h5"));
  auto f = open_bytes(real);
  ASSERT_TRUE(f);
  // Find the target dataset's OHDR and its OCHK continuation.
  const auto root = *f->root_address();
  (void)root;
  // Zero stands for not found in both searches, as the asserts after each loop rely on.
  std::size_t ohdr = 0, ochk = 0;
  for (std::size_t i = 0; i + 4 < real.size(); ++i) {
    if (std::memcmp(&real[i], "OCHK", 4) == 0 && ochk == 0) ochk = i;
  }
  ASSERT_NE(ochk, 0u);
  for (std::size_t i = 0; i + 4 < real.size(); ++i) {
    if (std::memcmp(&real[i], "OHDR", 4) != 0) continue;
    // The four letters may also turn up in other headers or in plain data, so a match counts only
    // if it parses as a header and holds an attribute message.
    auto oh = f->object_header(i);
    if (oh && (*oh)->find<AttributeMessage>() != nullptr) {
      ohdr = i;
      break;
    }
  }
  ASSERT_NE(ohdr, 0u);
  // One damaged byte in each of the two pieces, past their 4-byte signatures, since the header and
  // its continuation carry separate checksums.
  for (std::size_t at : {ohdr + 12, ochk + 6}) {
    Bytes flipped = real;
    flipped[at] ^= 0x40;
    auto g = open_bytes(flipped);
    // Opening still succeeds because the superblock is untouched; the damage shows only when the
    // header is requested. For the second position the header at ohdr is itself intact, and the
    // error arises while its continuation is followed.
    ASSERT_TRUE(g);
    auto oh = g->object_header(ohdr);
    ASSERT_FALSE(oh) << at;
    EXPECT_TRUE(oh.error().message().starts_with("checksum mismatch: expected 0x")) << oh.error().message();
  }
}

}  // namespace
