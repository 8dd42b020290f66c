// SPDX-License-Identifier: Apache-2.0
#include "passtoken/token/digest_v2.h"

#include <cstring>
#include <limits>

#include "codec/hmac.h"
#include "platform/memory.h"

namespace {

// Computes a keyed digest over a label, user, group and block head, each entered as a
// length-prefixed field. pt_digest_v2 keys a temporary context and hands it to pt_digest_v2_keyed,
// which does the hashing for both entry points. There a short message is built on the stack by
// put_field and hashed in one call, while a longer one is fed piece by piece through add_field.
// Both helpers must encode a field identically, or the digest would depend on which route was
// taken.
constexpr std::size_t kMaxField = std::numeric_limits<std::uint32_t>::max();

// One length-prefixed field into the MAC.
int add_field(HmacSha256Context* context, const void* bytes, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  const std::uint8_t prefix[4] = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  int result = hmac_sha256_input(context, prefix, sizeof prefix);
  // An empty field still needs a real address for the input call.
  static const std::uint8_t nothing = 0;
  const auto* data = size == 0 ? &nothing : static_cast<const std::uint8_t*>(bytes);
  if (result == HMAC_OK) result = hmac_sha256_input(context, data, length);
  return result;
}

constexpr std::size_t kLocalMessage = 192;

// Writes at *at and moves it past the field, with no bounds check: the caller must know the whole
// message fits. A user of AB at offset 15 puts 0, 0, 0, 2 at 15 to 18 and the letters at 19 and
// 20, leaving *at at 21.
void put_field(std::uint8_t* out, std::size_t* at, const void* bytes, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  out[*at] = static_cast<std::uint8_t>(length >> 24);
  out[*at + 1] = static_cast<std::uint8_t>(length >> 16);
  out[*at + 2] = static_cast<std::uint8_t>(length >> 8);
  out[*at + 3] = static_cast<std::uint8_t>(length);
  *at += 4;
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) std::memcpy(out + *at, bytes, size);
  *at += size;
}

}  // namespace

int pt_digest_v2_keyed(std::uint8_t digest[PT_DIGEST_BYTES], const HmacSha256Context* keyed,
                       std::string_view user, std::string_view group,
                       const std::uint8_t block[PT_V2_BLOCK_HEAD]) {
  if (digest == nullptr || block == nullptr || keyed == nullptr || keyed->ready != 1) {
    return PT_TOKEN_BAD_ARGUMENT;
  }
  // Both helpers narrow the size to 32 bits, so a longer field would be stated modulo 2^32.
  if (user.size() > kMaxField || group.size() > kMaxField) return PT_TOKEN_BAD_ARGUMENT;

  // A token's message is short: assembled here and hashed where it lies,
  // padded in place, under the key's context as it stands (nothing of the
  // key is copied). Longer ones go field by field through a copy.
  std::uint8_t message[kLocalMessage];
  const std::size_t total = 4 * 4 + PT_V2_LABEL.size() + user.size() + group.size() + PT_V2_BLOCK_HEAD;
  std::uint8_t tag[HMAC_SHA256_SIZE];
  int result = HMAC_OK;
  // The fixed parts take 35 bytes (16 of prefixes, 11 of label, 8 of block) and SHA-256 padding at
  // least 9, so user and group together may reach 148 bytes here. The separate size tests keep a
  // total that wrapped from passing as short.
  if (user.size() <= kLocalMessage && group.size() <= kLocalMessage &&
      sha256_padded_size(total) <= sizeof message) {
    std::size_t at = 0;
    put_field(message, &at, PT_V2_LABEL.data(), PT_V2_LABEL.size());
    put_field(message, &at, user.data(), user.size());
    put_field(message, &at, group.data(), group.size());
    put_field(message, &at, block, PT_V2_BLOCK_HEAD);
    result = hmac_sha256_padded(keyed, message, at, sizeof message, tag);
    // The message holds nothing secret, but the user name is not left behind.
    plat_secure_zero(message, sha256_padded_size(at));
  } else {
    HmacSha256Context context = *keyed;
    result = add_field(&context, PT_V2_LABEL.data(), PT_V2_LABEL.size());
    if (result == HMAC_OK) result = add_field(&context, user.data(), user.size());
    if (result == HMAC_OK) result = add_field(&context, group.data(), group.size());
    if (result == HMAC_OK) result = add_field(&context, block, PT_V2_BLOCK_HEAD);
    if (result == HMAC_OK) result = hmac_sha256_result(&context, tag);
    plat_secure_zero(&context, sizeof context);
  }
  if (result == HMAC_OK) std::memcpy(digest, tag, PT_DIGEST_BYTES);
  plat_secure_zero(tag, sizeof tag);
  return result == HMAC_OK ? PT_TOKEN_OK : PT_TOKEN_NO_DIGEST;
}

int pt_digest_v2(std::uint8_t digest[PT_DIGEST_BYTES], const std::uint8_t* key,
                 std::size_t key_length, std::string_view user, std::string_view group,
                 const std::uint8_t block[PT_V2_BLOCK_HEAD]) {
  if (digest == nullptr || block == nullptr || (key == nullptr && key_length != 0)) {
    return PT_TOKEN_BAD_ARGUMENT;
  }
  if (key_length > kMaxField) return PT_TOKEN_BAD_ARGUMENT;
  HmacSha256Context keyed;
  int result = PT_TOKEN_NO_DIGEST;
  if (hmac_sha256_init(&keyed, key, static_cast<std::uint32_t>(key_length)) == HMAC_OK) {
    result = pt_digest_v2_keyed(digest, &keyed, user, group, block);
  }
  // Reached whether or not keying succeeded, so a partly keyed context is wiped too.
  plat_secure_zero(&keyed, sizeof keyed);
  return result;
}
