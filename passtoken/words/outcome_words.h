// SPDX-License-Identifier: Apache-2.0
// What is said about a passtoken someone offered: whether a text is one, and
// the words for why it was taken or refused. pam_qvesm and the reference host
// both write a line for every passtoken checked; they say the same thing in
// the same words, so an operator reading either log greps for one phrase.
// No log line ever carries the token itself.
#pragma once
#include <cstddef>
#include <string>

// A text with a passtoken's shape (passtoken/token/shape.h: 47 characters, the
// facility prefix, a version digit 1 or 2 and ":"). Such a text is one a
// user offered as a passtoken (no password looks like that), and its check
// leaves a line whatever comes of it; any other text is a password.
bool pt_is_offered_token(const char* text, std::size_t length);

// The words for a result of pt_check_token_detail (passtoken/codes.h): 0
// "accepted", 8 "expired", 16 "bad digest", 24 "already used", ...; a code
// that is no such result gives "unrecognised result". Static texts.
const char* pt_result_words(int result);

// The same words for the reason code of a refused verification (8/104/r of
// include/qvesm/host_abi.h), which is what a host sees of a check: the token
// codes by design, apart from 0 and 12, the two ways a token made by one user
// for another is refused.
const char* pt_reason_words(unsigned reason);

// A name for such a line (a user, a service, a remote host): "-" when null
// or empty, and every byte that is not a printable, non-blank ASCII
// character as "?", so no name a caller chose can start a field or a line.
std::string pt_line_field(const char* text);

// Why a passtoken is refused where no check result says it.
inline constexpr const char* PT_WORDS_OTHER_USER = "made for another user";
inline constexpr const char* PT_WORDS_VERSION = "version not accepted";
inline constexpr const char* PT_WORDS_NO_KEY = "no key in force";
inline constexpr const char* PT_WORDS_OFF = "passtokens off";
