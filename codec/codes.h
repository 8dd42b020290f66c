// SPDX-License-Identifier: Apache-2.0
// The codec's result codes, one set for every routine of the layer. The values
// are fixed: callers above (and the user-file library's public results) pass
// some of them on unchanged.
#pragma once

// Success, for every routine.
inline constexpr int CODEC_OK = 0;

// The streaming SHA-1 context (sha1_reset, sha1_input, sha1_result).
inline constexpr int SHA1_OK = CODEC_OK;
inline constexpr int SHA1_NULL = 1;         // null context or pointer argument
inline constexpr int SHA1_TOO_LONG = 2;     // message passed 2^64 - 1 bits
inline constexpr int SHA1_STATE_ERROR = 3;  // input after the digest was finished

// The one-shot digests and base64.
inline constexpr int CODEC_BAD_ARGUMENT = 2;   // a null pointer argument; nothing written
inline constexpr int CODEC_DIGEST_FAILED = 9;  // a one-shot digest: its context reported an error
inline constexpr int CODEC_NO_MEMORY = 11;     // no memory for a one-shot's context
