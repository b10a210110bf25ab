// Request field readers and the text helpers of the worker's replies.
//
// Requests are not parsed into documents: each handler pulls the members it
// needs out of the request text. A reader looks for the quoted key, white
// space, a colon, white space and a value of its own shape anywhere in the
// text (nested members included); the first occurrence whose value has the
// right shape wins, and an absent key or a value of another shape gives the
// default. The readers are hand-written scanners with exactly those rules, so
// their cost is linear in the text and no input can exhaust the stack.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The quoted text's contents, unescaped; `def` when absent.
std::string json_string(const std::string & text, const char * key, const std::string & def);
// An optional minus and decimal digits. Values beyond the 32-bit range
// saturate to its nearest end (so a range check refuses them rather than
// seeing a wrapped value).
int32_t json_i32(const std::string & text, const char * key, int32_t def);
// -?d+(.d+)?([eE][+-]?d+)?; `def` on overflow or underflow.
double json_f64(const std::string & text, const char * key, double def);
bool json_bool(const std::string & text, const char * key, bool def);
// A quoted string (its decimal digits kept, everything else dropped) tried
// first, then unsigned digits; `def` without digits or beyond 64 bits.
uint64_t json_u64_string_or_num(const std::string & text, const char * key, uint64_t def);
// [..] split at commas; an empty array with *ok false when a piece is not a
// number of the type (*ok true, and an empty array, when the key is absent).
std::vector<int32_t> json_i32_array(const std::string & text, const char * key, bool * ok);
std::vector<float> json_f32_array(const std::string & text, const char * key, bool * ok);
// Every quoted string between the brackets, unescaped.
std::vector<std::string> json_string_array(const std::string & text, const char * key);
// The quoted key followed (after white space) by a colon somewhere.
bool json_has_key(const std::string & text, const char * key);
// The characters the readers above have examined on the calling thread so
// far, for tests that check a reader's work stays linear in its text.
uint64_t json_reader_steps();

// Escapes for a JSON string literal: \t \n \r \" \\ and \u00XX below 0x20.
// Well-formed UTF-8 is copied as it is; every malformed sequence (its bytes
// up to the one that breaks it, or one stray byte) becomes U+FFFD, so every
// reply text is valid UTF-8 whatever bytes a message or a piece of text held.
std::string escape_json(const std::string & text);
// \t \r \n \b \f become their characters and \uXXXX (a surrogate pair
// joined) its character in UTF-8, a lone surrogate U+FFFD; a backslash before
// anything else yields that character; a trailing backslash stays.
std::string json_unescape(const std::string & text);

// {"status":<status>,"error":"<the stage library's last error, escaped>"}.
std::string status_json(int status);
// Writes {"type":"error","message":"<message>"<extra>}; extra is raw JSON
// text (empty, or members each beginning with a comma).
bool reply_error(const std::string & message, const std::string & extra = std::string());

// Writes v in fixed notation with `decimals` decimals (12.5 -> "12.500").
std::string fixed_number(double v, int decimals);
