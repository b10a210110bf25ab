// Request field readers and the text helpers of the worker's replies.
//
// Requests are not parsed into documents: each handler pulls the members it
// needs out of the request text. A reader looks for the quoted key, white
// space, a colon, white space and a value of its own shape anywhere in the
// text (nested members included); the first occurrence whose value has the
// right shape wins, and an absent key or a value of another shape gives the
// default. The readers are hand-written scanners with exactly those rules, so
// their cost is linear in the text and no input can exhaust the stack, and
// they read values where they stand: no copy of the request is made.
//
// An integer member whose value lies outside the range of its reader's type
// has no value the reader could return without answering something the host
// never sent, so the integer readers throw JsonRangeError instead. The
// request loop answers it for the whole request ("<type>: <what()>"), which
// covers every member a handler reads; handlers read their integers before
// they change any state.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

class JsonRangeError : public std::out_of_range {
  public:
    // what(): "<member> <value> is outside the range of <range>", the value
    // as the request wrote it (shortened when it is long).
    JsonRangeError(const std::string & member, const std::string & value, const char * range);

    const std::string & member() const { return member_; }

  private:
    std::string member_;
};

// The quoted text's contents, unescaped; `def` when absent.
std::string json_string(const std::string & text, const char * key, const std::string & def);
// An optional minus and decimal digits (a fraction or exponent after them is
// not read). A value outside the 32-bit range throws JsonRangeError.
int32_t json_i32(const std::string & text, const char * key, int32_t def);
// -?d+(.d+)?([eE][+-]?d+)?; `def` on overflow or underflow.
double json_f64(const std::string & text, const char * key, double def);
bool json_bool(const std::string & text, const char * key, bool def);
// A quoted string (its decimal digits kept, everything else dropped) tried
// first, then unsigned digits; `def` without digits. A value beyond 64 bits
// throws JsonRangeError.
uint64_t json_u64_string_or_num(const std::string & text, const char * key, uint64_t def);
// [..] split at commas; an empty array with *ok false when a piece is not a
// number of the type (*ok true, and an empty array, when the key is absent).
// An integer piece outside the 32-bit range throws JsonRangeError. The
// numbers are read straight into the result, sized once from the commas.
std::vector<int32_t> json_i32_array(const std::string & text, const char * key, bool * ok);
std::vector<float> json_f32_array(const std::string & text, const char * key, bool * ok);
// Every quoted string between the brackets, unescaped.
std::vector<std::string> json_string_array(const std::string & text, const char * key);
// The pieces json_i32_array would read from the key's array, counted
// without reading them; -1 when there is no such array.
int64_t json_array_count(const std::string & text, const char * key);
// How often the key names a member of the outermost object (members of
// nested objects and quoted texts do not count); first_value, where given,
// receives the first such member's value text up to the next comma, brace,
// bracket or white space.
int json_top_level_members(const std::string & text, const char * key, std::string * first_value);
// The names of the outermost object's members, unescaped, in order.
std::vector<std::string> json_top_level_keys(const std::string & text);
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
// The status of a failed library call as members of the error frame,
// ,"status":<status>,"reason":"<the library's last error, escaped>", so that
// a host reads them at the frame's top level instead of out of the message.
std::string status_members(int status);
// reply_error of a failed library call: the message "<command>: " and
// status_json, then status_members and extra.
bool reply_status_error(const std::string & command, int status, const std::string & extra = std::string());

// Writes v in fixed notation with `decimals` decimals (12.5 -> "12.500"),
// the text printf's %.*f gives.
std::string fixed_number(double v, int decimals);
// Append a decimal integer, or fixed_number's text, to s in place: a reply
// built from these takes no temporary string per member.
void append_decimal(std::string & s, int64_t v);
void append_fixed(std::string & s, double v, int decimals);
