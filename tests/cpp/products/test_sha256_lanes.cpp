#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "products/publication/publication.hpp"
#include "products/publication/sha256_lanes.hpp"

namespace corvane_products {
namespace {

using ByteRange = std::span<const std::uint8_t>;

std::vector<std::uint8_t> lanes_random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Cuts a message into pieces of random sizes: empty ones, sizes around a block (so blocks straddle
// pieces at every offset) and, for large messages, long runs read in place.
std::vector<ByteRange> lanes_random_pieces(ByteRange message, std::mt19937_64& random) {
  std::vector<ByteRange> pieces;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t size = 0;
    switch (random() % 4) {
      case 0:
        size = 0;
        break;
      case 1:
        size = random() % 70;
        break;
      case 2:
        size = random() % 300;
        break;
      default:
        size = random() % (message.size() / 4 + 1);
        break;
    }
    size = std::min(size, message.size() - at);
    pieces.push_back(message.subspan(at, size));
    at += size;
  }
  if (random() % 2 == 0) pieces.push_back(message.subspan(message.size()));  // a trailing empty piece
  return pieces;
}

// A kernel's case name and the instructions it needs (libcrypto's runs anywhere).
struct KernelFacts {
  const char* name;
  const char* needs;
};
KernelFacts facts_of(Sha256LaneKernel kernel) {
  switch (kernel) {
    case Sha256LaneKernel::Libcrypto:
      return {"Libcrypto", ""};
    case Sha256LaneKernel::Avx2:
      return {"Avx2", "AVX2"};
    case Sha256LaneKernel::Avx512:
      return {"Avx512", "AVX-512F and AVX-512VL"};
    case Sha256LaneKernel::Avx512x16:
      return {"Avx512x16", "AVX-512F and AVX-512BW"};
  }
  return {"Unknown", "?"};
}

class Sha256LanesTest : public ::testing::TestWithParam<Sha256LaneKernel> {
 protected:
  void SetUp() override {
    if (!sha256_lane_kernel_available(GetParam()))
      GTEST_SKIP() << "missing system feature: " << facts_of(GetParam()).needs;
    force_sha256_lane_kernel_for_testing(GetParam());
    ASSERT_EQ(sha256_lane_kernel(), GetParam());
  }
  void TearDown() override { force_sha256_lane_kernel_for_testing(std::nullopt); }
};

TEST_P(Sha256LanesTest, EveryLengthUpTo200InRandomPieces) {
  // Each message starts at its own offset in the buffer, so the in-place reads are unaligned too.
  const auto bytes = lanes_random_bytes(201 * 202 / 2 + 7, 1);
  std::mt19937_64 random(2);
  Sha256Lanes lanes;
  std::vector<std::size_t> tickets;
  std::vector<ByteRange> messages;
  std::size_t at = 3;
  for (std::size_t length = 0; length <= 200; ++length) {
    messages.push_back(ByteRange(bytes).subspan(at, length));
    at += length;
    tickets.push_back(lanes.add(lanes_random_pieces(messages.back(), random)));
  }
  lanes.finish_all();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(lanes.hex(tickets[i]), sha256_hex(messages[i])) << "length " << messages[i].size();
  }
}

TEST_P(Sha256LanesTest, FinishOrdersAndKnownDigests) {
  const auto bytes = lanes_random_bytes((1 << 20) + 13 + 4096, 3);
  const ByteRange all(bytes);
  const std::string abc = "abc";
  const ByteRange abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  // Twenty messages (more than the widest kernel's sixteen lanes): large ones of different lengths,
  // one of them queued behind full lanes, the padding edges and whole blocks.
  const std::vector<ByteRange> messages = {
      all.subspan(1, (1 << 20) + 13),
      abc_bytes,
      all.subspan(5, 55),
      all.subspan(7, 56),
      all.subspan(9, 63),
      all.subspan(11, 64),
      ByteRange(),
      all.subspan(0, 3 * 64),
      all.subspan(2, (1 << 19) + 1),
      all.subspan(17, 119),
      all.subspan(23, 120),
      all.subspan(29, 4096),
      all.subspan(31, 1),
      all.subspan(37, 65),
      all.subspan(41, 127),
      all.subspan(43, 128),
      all.subspan(47, 17 * 64 + 9),
      all.subspan(53, 1000),
      all.subspan(59, 5000),
      all.subspan(61, (1 << 18) + 55),
  };
  enum class Order { Forward, Backward, Interleaved, All, Advance };
  for (const Order order :
       {Order::Forward, Order::Backward, Order::Interleaved, Order::All, Order::Advance}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::mt19937_64 random(4);
    Sha256Lanes lanes;
    std::vector<std::size_t> tickets;
    for (const ByteRange message : messages)
      tickets.push_back(lanes.add(lanes_random_pieces(message, random)));
    std::vector<std::size_t> finish_order(messages.size());
    for (std::size_t i = 0; i < finish_order.size(); ++i) finish_order[i] = i;
    if (order == Order::Backward) std::reverse(finish_order.begin(), finish_order.end());
    if (order == Order::Interleaved)
      finish_order = {6, 19, 0, 11, 3, 16, 8, 1, 10, 13, 2, 9, 18, 4, 7, 15, 5, 12, 17, 14};
    if (order == Order::All) lanes.finish_all();
    if (order == Order::Advance) {
      // A few blocks at a time: a message's progress only grows, never passes its length, and is the
      // whole length once the message is complete.
      std::vector<std::uint64_t> seen(messages.size(), 0);
      for (std::size_t blocks : {1, 3, 1000, 7, 20000}) {
        while (lanes.advance(blocks)) {
          for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::uint64_t now = lanes.progress(tickets[i]);
            EXPECT_GE(now, seen[i]);
            EXPECT_LE(now, messages[i].size());
            seen[i] = now;
          }
          if (blocks != 20000) break;
        }
      }
      for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(lanes.progress(tickets[i]), messages[i].size());
    }
    for (const std::size_t i : finish_order) {
      lanes.finish(tickets[i]);
      EXPECT_EQ(lanes.hex(tickets[i]), sha256_hex(messages[i])) << "message " << i;
    }
    EXPECT_EQ(lanes.hex(tickets[1]), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(lanes.hex(tickets[6]), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST_P(Sha256LanesTest, ForgetDropsMessagesAndKeepsTickets) {
  const auto bytes = lanes_random_bytes(1 << 16, 5);
  const ByteRange all(bytes);
  Sha256Lanes lanes;
  std::vector<ByteRange> messages;
  // Twenty messages, more than the widest kernel's lanes: message 18 is still queued when message 3
  // completes.
  for (std::size_t i = 0; i < 20; ++i) {
    // Message 1 is long, so it is still in its lane when message 3 completes.
    messages.push_back(all.subspan(i, i == 1 ? 60000 : 100 + i));
    EXPECT_EQ(lanes.add({messages.back()}), i);
  }
  lanes.finish(3);
  ASSERT_EQ(lanes.hex(3), sha256_hex(messages[3]));
  EXPECT_EQ(lanes.hex(18), "");  // still queued

  lanes.forget(3);   // complete
  lanes.forget(1);   // still in its lane (still queued for libcrypto)
  lanes.forget(18);  // queued
  lanes.forget(0);   // the front: its bookkeeping is released
  lanes.forget(99);  // unknown
  lanes.finish(1);
  lanes.finish_all();
  for (std::size_t i = 0; i < 20; ++i) {
    const bool forgotten = i == 0 || i == 1 || i == 3 || i == 18;
    EXPECT_EQ(lanes.hex(i), forgotten ? "" : sha256_hex(messages[i])) << "message " << i;
  }
  EXPECT_EQ(lanes.add({messages[2]}), 20u);
  lanes.finish(20);
  EXPECT_EQ(lanes.hex(20), sha256_hex(messages[2]));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Sha256LanesTest,
                         ::testing::Values(Sha256LaneKernel::Libcrypto, Sha256LaneKernel::Avx2,
                                           Sha256LaneKernel::Avx512, Sha256LaneKernel::Avx512x16),
                         [](const auto& info) { return std::string(facts_of(info.param).name); });

}  // namespace
}  // namespace corvane_products
