// SPDX-License-Identifier: Apache-2.0
// Internal to the codec: what SHA-1 and SHA-256 share around their compression
// functions. Both take the message in 64-byte blocks, count its length in bits
// as two 32-bit halves, pad it the same way and write their words big-endian,
// and both choose a compression variant once per process. Only the chaining
// words, their initial values and the compression itself differ, so each
// digest instantiates the templates below with its own context and variants.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codes.h"
#include "codec/x86_sha.h"
#include "platform/memory.h"

namespace sha_detail {

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The streaming codes both digests use: SHA-1's (sha256.h gives SHA-256 the
// same numbers under its own names).
inline constexpr int kOk = SHA1_OK;
inline constexpr int kNull = SHA1_NULL;
inline constexpr int kTooLong = SHA1_TOO_LONG;
inline constexpr int kStateError = SHA1_STATE_ERROR;

// Compresses `count` consecutive 64-byte blocks into the chaining words.
using CompressFn = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

// The compression variant chosen for this process: the portable one, or the
// SHA-extension one when it is built (non-null) and the processor has the
// extensions. `Path` is the digest's enum with automatic, portable and sha_extensions.
// `Active` holds the choice, null until the first compression; each digest
// keeps its own in its source file, so nothing here is exported.
template <typename Path, std::atomic<CompressFn>& Active, CompressFn Portable, CompressFn Fast>
class CompressChoice {
 public:
  static void run(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    CompressFn compress = Active.load(std::memory_order_relaxed);
    if (compress == nullptr) {
      compress = best();
      Active.store(compress, std::memory_order_relaxed);
    }
    compress(state, blocks, count);
  }

  static bool force(Path path) {
    switch (path) {
      case Path::automatic:
        Active.store(best(), std::memory_order_relaxed);
        return true;
      case Path::portable:
        Active.store(Portable, std::memory_order_relaxed);
        return true;
      case Path::sha_extensions:
        if (fast_usable()) {
          Active.store(Fast, std::memory_order_relaxed);
          return true;
        }
        return false;
    }
    return false;
  }

  static Path active_path() {
    CompressFn compress = Active.load(std::memory_order_relaxed);
    if (compress == nullptr) compress = best();
    // Never null here, so an unbuilt (null) variant never matches.
    if (compress == Fast) return Path::sha_extensions;
    return Path::portable;
  }

 private:
  // Whether the SHA-extension variant is built and this processor has the
  // extensions; a plain #if, as sanitizer builds do not fold a function's
  // address into a constant.
  static bool fast_usable() {
#if QVESM_X86_SHA
    return x86_cpu_has_sha_extensions();
#else
    return false;
#endif
  }

  // Relaxed ordering is enough for Active: every value stored is a valid variant.
  static CompressFn best() {
    if (fast_usable()) return Fast;
    return Portable;
  }
};

// The streaming routines over a context with the members intermediate_hash[],
// length_low, length_high, block_index, message_block[64], computed and error.
// `Compress` is the digest's CompressChoice::run.
template <typename Context, CompressFn Compress>
class Stream {
 public:
  static constexpr std::size_t kWords =
      sizeof(Context::intermediate_hash) / sizeof(std::uint32_t);

  static int reset(Context* context, const std::uint32_t (&initial)[kWords]) {
    if (context == nullptr) return kNull;
    std::memcpy(context->intermediate_hash, initial, sizeof initial);
    context->length_low = 0;
    context->length_high = 0;
    context->block_index = 0;
    context->computed = 0;
    context->error = 0;
    return kOk;
  }

  static int input(Context* context, const std::uint8_t* bytes, std::uint32_t length) {
    if (context == nullptr || bytes == nullptr) return kNull;
    // Feeding a finished context is a caller's mistake that must not pass
    // unnoticed, even when there is nothing to feed.
    if (context->computed) context->error = kStateError;

    std::size_t remaining = length;
    while (remaining > 0 && context->error == 0) {
      auto index = static_cast<std::size_t>(context->block_index);
      std::size_t take = 64 - index;
      if (take > remaining) take = remaining;
      if (index == 0 && remaining >= 64) take = remaining - remaining % 64;
      if (!add_length(context, take)) {
        // Within 2^61 bytes of the limit: go byte by byte to stop at the exact one.
        append_byte(context, *bytes++);
        --remaining;
        continue;
      }
      if (index == 0 && take >= 64) {
        Compress(context->intermediate_hash, bytes, take / 64);
      } else {
        std::memcpy(context->message_block + index, bytes, take);
        index += take;
        if (index == 64) {
          Compress(context->intermediate_hash, context->message_block, 1);
          index = 0;
        }
        context->block_index = static_cast<std::int16_t>(index);
      }
      bytes += take;
      remaining -= take;
    }
    return context->error;
  }

  // A message tail padded in its own buffer (`size` is the tail's length plus
  // 9 bytes, rounded up to whole blocks: the digest's *_padded_size)
  // and compressed in one call, continuing from the chaining words `start`
  // after `prior` bytes of whole blocks. Nothing is copied into a context.
  static void padded(std::uint8_t* buffer, std::size_t length, std::size_t size,
                     const std::uint32_t (&start)[kWords], std::uint64_t prior,
                     std::uint8_t* digest) {
    buffer[length] = 0x80;
    std::memset(buffer + length + 1, 0, size - 8 - length - 1);
    const std::uint64_t bits = (prior + std::uint64_t{length}) * 8u;
    store_be32(buffer + size - 8, static_cast<std::uint32_t>(bits >> 32));
    store_be32(buffer + size - 4, static_cast<std::uint32_t>(bits));
    std::uint32_t state[kWords];
    std::memcpy(state, start, sizeof state);
    Compress(state, buffer, size / 64);
    store_words(digest, state);
    // The chaining words of a keyed message say something of the key.
    plat_secure_zero(state, sizeof state);
  }

  // Whether `context` has taken whole blocks only and can go on through
  // padded(): its bytes so far, or false.
  static bool at_block_boundary(const Context& context, std::uint64_t* prior) {
    if (context.error != 0 || context.computed || context.block_index != 0) return false;
    *prior = ((std::uint64_t{context.length_high} << 32) | context.length_low) / 8u;
    return true;
  }

  // Writes kWords big-endian words to `digest`.
  static int result(Context* context, std::uint8_t* digest) {
    if (context == nullptr || digest == nullptr) return kNull;
    if (context->error != 0) return context->error;
    if (!context->computed) {
      pad_message(context);
      // The block held the message tail, which may be key material.
      plat_secure_zero(context->message_block, sizeof context->message_block);
      context->length_low = 0;
      context->length_high = 0;
      context->computed = 1;
    }
    store_words(digest, context->intermediate_hash);
    return kOk;
  }

 private:
  // Kept out of line: inlined into a one-shot digest, the compiler assembles
  // the big-endian words in registers and reloads them as a vector through
  // the stack, a store-forwarding stall that cost a third of a short digest.
  [[gnu::noinline]] static void store_words(std::uint8_t* digest,
                                            const std::uint32_t (&words)[kWords]) {
    for (std::size_t i = 0; i < kWords; ++i) store_be32(digest + 4 * i, words[i]);
  }

  // Adds 8 bits per byte to the 64-bit length. Returns false when the count
  // would pass 2^64 - 1 bits within these bytes; the caller then falls back to
  // one byte at a time so the error arises at exactly the byte that caused it.
  static bool add_length(Context* context, std::size_t bytes) {
    std::uint64_t bits = (std::uint64_t{context->length_high} << 32) | context->length_low;
    std::uint64_t more = std::uint64_t{bytes} * 8u;
    if (~bits < more) return false;
    bits += more;
    context->length_low = static_cast<std::uint32_t>(bits);
    context->length_high = static_cast<std::uint32_t>(bits >> 32);
    return true;
  }

  static void append_byte(Context* context, std::uint8_t byte) {
    context->message_block[context->block_index++] = byte;
    context->length_low += 8;
    if (context->length_low == 0) {
      ++context->length_high;
      if (context->length_high == 0) context->error = kTooLong;
    }
    if (context->block_index == 64) {
      Compress(context->intermediate_hash, context->message_block, 1);
      context->block_index = 0;
    }
  }

  static void pad_message(Context* context) {
    std::uint8_t* block = context->message_block;
    auto index = static_cast<std::size_t>(context->block_index);
    block[index++] = 0x80;
    if (index > 56) {
      std::memset(block + index, 0, 64 - index);
      Compress(context->intermediate_hash, block, 1);
      index = 0;
    }
    std::memset(block + index, 0, 56 - index);
    store_be32(block + 56, context->length_high);
    store_be32(block + 60, context->length_low);
    Compress(context->intermediate_hash, block, 1);
    context->block_index = 0;
  }
};

}  // namespace sha_detail
