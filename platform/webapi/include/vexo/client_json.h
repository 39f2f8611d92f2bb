// The JSON and UTF-8 rules for clients: how a request's JSON text is read and how a reply
// is written; UTF-8 itself is judged by libvlibc's validator (vexo/utf8.h).
#pragma once

#include <string>

#include <json/value.h>

namespace VEXO {

// A JSON value as one line of valid UTF-8 text: a string or key that holds bytes that are
// not UTF-8 (a hand-edited settings file) has each such byte replaced by U+FFFD.
std::string JsonLine(const Json::Value& value);
// JsonLine(value) appended to `out`.
void AppendJsonLine(const Json::Value& value, std::string* out);

// A name that a client gave (API, method, field), fit for a fault sentence: printable
// ASCII (anything else becomes '?'), cut to 64 characters.
std::string PrintableName(const std::string& text);

// True when every string and member name inside `value` is well-formed UTF-8.
bool TextsAreUtf8(const Json::Value& value);

// How a JSON text from a client read.
enum class ClientJson {
  kValid,    // parsed; every text in it is UTF-8
  kInvalid,  // not JSON; `why` says what and where ("... at line L column C")
  kTooDeep,  // nested deeper than the reader takes
  kNotUtf8,  // a text in it is not UTF-8
};
// Reads a JSON text of any kind (a form value may be a bare number or string) with the
// strict rules (no comments, no trailing text, no duplicate names); nothing it meets throws
// out of it.
ClientJson ReadClientJson(const std::string& text, Json::Value* out, std::string* why);
// The deepest nesting that ReadClientJson takes.
constexpr int kJsonDepthLimit = 1000;

}  // namespace VEXO
