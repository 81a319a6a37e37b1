#pragma once

// SHA-256 of several independent messages hashed side by side on one core.
//
// One message's SHA-256 is a chain of block compressions that cannot be split, but separate messages
// are independent: the vector kernels hash sixteen of them in the 32-bit lanes of a 512-bit register
// (eight in a 256-bit one), one 64-byte block of each per step. Without SHA instructions in the
// processor that gives several times libcrypto's one-message throughput; with them libcrypto's own
// path is faster and is used instead (one message at a time). The digests are plain SHA-256, equal to
// sha256_hex's.
//
// The messages are read in place (no copy): each is a list of pieces whose bytes, in order, are the
// message. A lane keeps its message's running state, its place in the pieces and a 64-byte carry for a
// block that straddles two pieces; the padding and length are added when the message's bytes run out.
//
// One object is used by one thread at a time; objects on different threads share nothing but the
// kernel choice (read-only after the first call).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane_products {

class Sha256Lanes {
 public:
  Sha256Lanes();
  ~Sha256Lanes();
  Sha256Lanes(Sha256Lanes&&) noexcept;
  Sha256Lanes& operator=(Sha256Lanes&&) noexcept;
  Sha256Lanes(const Sha256Lanes&) = delete;
  Sha256Lanes& operator=(const Sha256Lanes&) = delete;

  // Queues a message; the ticket names it (tickets count up from 0). Messages are taken into free
  // lanes in ticket order. The pieces must stay valid and unchanged until the message's digest has
  // been taken (or the message forgotten).
  std::size_t add(std::vector<std::span<const std::uint8_t>> pieces);
  // Hashes until message `ticket` is complete; the other messages in lanes advance alongside it, and a
  // lane that finishes its message takes the next queued one. A complete, forgotten or unknown ticket
  // returns at once.
  void finish(std::size_t ticket);
  // Hashes until every queued message is complete.
  void finish_all();
  // Hashes at most `blocks` 64-byte blocks of each message in a lane (taking queued messages into
  // lanes that finish); false when no message was left to hash. A caller reading its messages from
  // mapped files can release what the lanes have passed (progress) between calls.
  bool advance(std::size_t blocks);
  // The bytes of a message hashed so far: 0 while queued, all of them once complete.
  std::uint64_t progress(std::size_t ticket) const;
  // The digest of a complete message as 64 lower-case hex digits; empty while the message is not
  // complete, and for a forgotten or unknown ticket.
  std::string hex(std::size_t ticket) const;
  // Drops a message's pieces and digest (a message still in a lane leaves it unfinished); the ticket
  // is not reused. The bookkeeping of forgotten messages at the front of the queue is released, so a
  // long-lived object that forgets what it has read holds only the messages still in use.
  void forget(std::size_t ticket);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Which kernel hashes: chosen once from the processor (libcrypto where it has SHA instructions or
// lacks AVX2, else sixteen lanes on AVX-512F/BW, else eight on AVX-512VL's 256-bit forms or AVX2).
// An object keeps the kernel it was made with.
enum class Sha256LaneKernel { Libcrypto, Avx2, Avx512, Avx512x16 };
Sha256LaneKernel sha256_lane_kernel();
// Whether this processor can run the kernel (libcrypto always can).
bool sha256_lane_kernel_available(Sha256LaneKernel kernel);
// For tests and the benchmark only: objects made afterwards use `kernel` (one the processor can run),
// or the processor's choice again for nullopt.
void force_sha256_lane_kernel_for_testing(std::optional<Sha256LaneKernel> kernel);

}  // namespace corvane_products
