// SPDX-License-Identifier: Apache-2.0
// The words and white space of the user file's text, in one place for the
// library, the vrbusers tool and the fuzz targets, so that what the tool
// accepts and shows cannot drift from what the file holds.
//
// Constant tables, no state: any thread may call. The words handed out are
// static texts, never to be freed.
#pragma once

// What the two level readers give for a text that names no level.
inline constexpr int UF_NO_LEVEL = -1;

// The six white-space bytes: space, tab, line feed, vertical tab, form feed,
// carriage return. No byte of 128 or above is white space.
bool uf_is_space(char c);

// The word written for a level, or null when the level has none.
const char* uf_level_word(int level);

// The level whose written word (none, anonymous, read-only, update, configure,
// administer, schema, all) equals word, in any case; UF_NO_LEVEL for any other
// text.
// This is for what an administrator types: a typo must not become a level.
int uf_level_of_word(const char* word);

// Level of the first reading-table word the trimmed text begins with, or
// UF_NO_LEVEL.
// This is how the file's own auth: lines are read.
int zQt_ParseAuthLevel(const char* text);
