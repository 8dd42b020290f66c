// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <cstring>

#include "codec/base64.h"
#include "codec/md5.h"
#include "codec/random.h"
#include "platform/alloc.h"
#include "platform/memory.h"
#include "platform/wiped.h"
#include "userfile/internal.h"

namespace {

constexpr std::size_t kSaltSize = 6;
constexpr std::size_t kSaltText = 8;     // 6 bytes in base64
constexpr std::size_t kDigestText = 24;  // 16 bytes in base64, the last two "="
constexpr std::size_t kSeparator = kSaltText;

// Salt followed by the password, wiped before it is released.
class WorkArea {
 public:
  // Room for the salt and the password, whose bytes are copied in. False when
  // there is no memory.
  bool init(const char* password, std::size_t length) {
    if (!block_.allocate(length + kSaltSize)) return false;
    std::memcpy(block_.data() + kSaltSize, password, length);
    return true;
  }
  std::uint8_t* data() { return block_.data<std::uint8_t>(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(block_.size()); }

 private:
  WipedBlock block_;
};

// The codec's results in the library's codes. The digest and the decoder are
// only ever given valid buffers here, so the one failure they can report is a
// refused allocation (the digest's own context); anything else they returned
// would mean the text was not what it should be.
int from_digest(int result) { return result == 0 ? ZQ_OK : ZQ_ERR_NO_MEMORY; }
int from_decoder(int result) { return result == 0 ? ZQ_OK : ZQ_ERR_BOUNDS; }

// md5_digest measures in 32 bits; a longer password cannot be hashed whole.
bool fits_digest(std::size_t length) { return length <= UINT32_MAX - kSaltSize; }

}  // namespace

extern "C" VRBSEC_API int zQt_MakePasswordHash(const char* password, char* text_out) {
  if (password == nullptr || text_out == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  std::size_t length = std::strlen(password);
  if (length == 0 || !fits_digest(length)) return ZQ_ERR_BOUNDS;

  WorkArea work;
  if (!work.init(password, length)) return ZQ_ERR_NO_MEMORY;
  std::uint8_t* salt = work.data();
  random_bytes(salt, kSaltSize);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  int result = from_digest(md5_digest(work.data(), work.size(), digest));
  if (result != ZQ_OK) return result;

  base64_encode(text_out, salt, kSaltSize);
  text_out[kSeparator] = ':';
  base64_encode(text_out + kSeparator + 1, digest, MD5_DIGEST_SIZE);
  plat_secure_zero(digest, sizeof digest);
  return ZQ_OK;
}

extern "C" VRBSEC_API int zQt_CheckPasswordHash(const char* password, const char* hash) {
  if (password == nullptr || hash == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  std::size_t length = std::strlen(password);
  if (length == 0 || !fits_digest(length)) return ZQ_ERR_BOUNDS;

  const char* colon = std::strchr(hash, ':');
  if (colon == nullptr) return ZQ_ERR_BOUNDS;
  auto salt_length = static_cast<std::size_t>(colon - hash);
  std::size_t digest_length = std::strlen(colon + 1);
  if (salt_length > kSaltText || digest_length > kDigestText) return ZQ_ERR_BOUNDS;

  // Room for what the decoder may write: 3 bytes per 4 characters and a zero.
  std::uint8_t expected[kDigestText / 4 * 3 + 1];
  std::int32_t decoded = 0;
  int result = from_decoder(
      base64_decode(expected, &decoded, colon + 1, static_cast<std::int32_t>(digest_length)));
  if (result != ZQ_OK) return result;
  if (decoded != MD5_DIGEST_SIZE) return ZQ_ERR_BOUNDS;

  std::uint8_t salt[kSaltText / 4 * 3 + 1];
  result = from_decoder(
      base64_decode(salt, &decoded, hash, static_cast<std::int32_t>(salt_length)));
  if (result != ZQ_OK) return result;
  if (decoded != static_cast<std::int32_t>(kSaltSize)) return ZQ_ERR_BOUNDS;

  WorkArea work;
  if (!work.init(password, length)) return ZQ_ERR_NO_MEMORY;
  std::memcpy(work.data(), salt, kSaltSize);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  result = from_digest(md5_digest(work.data(), work.size(), digest));
  if (result != ZQ_OK) return result;
  bool same = plat_ct_equal(digest, expected, MD5_DIGEST_SIZE);
  plat_secure_zero(digest, sizeof digest);
  return same ? ZQ_OK : ZQ_ERR_MISMATCH;
}
