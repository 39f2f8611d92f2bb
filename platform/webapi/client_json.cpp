// The JSON and UTF-8 rules for clients: a request's JSON text read strictly (nothing that
// is not UTF-8 gets in), a reply written as one line of valid UTF-8, and the printable
// form of a name a client gave.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "vexo/client_json.h"
#include "vexo/utf8.h"

namespace VEXO {

namespace {

std::string replaceNonUtf8(const char* text, size_t size) {
  std::string out;
  out.reserve(size + 8);
  for (size_t i = 0; i < size;) {
    size_t valid = vexo::Utf8ValidPrefix(text + i, size - i);
    out.append(text + i, valid);
    i += valid;
    if (i < size) {
      out += "\xef\xbf\xbd";  // U+FFFD REPLACEMENT CHARACTER
      ++i;
    }
  }
  return out;
}

bool stringIsUtf8(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  return !value.getString(&begin, &end) || vexo::IsUtf8(begin, static_cast<size_t>(end - begin));
}

// A copy of `value` whose texts are all UTF-8.
Json::Value withUtf8Texts(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return Json::Value(replaceNonUtf8(begin, static_cast<size_t>(end - begin)));
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(withUtf8Texts(item));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = it.name();
      out[replaceNonUtf8(name.data(), name.size())] = withUtf8Texts(*it);
    }
    return out;
  }
  return value;
}

// jsoncpp's first error ("* Line L, Column C\n  MESSAGE\n...") as "MESSAGE at line L column C".
// A quoted piece of the text (a number it could not take, a duplicate name) is left out.
std::string describeJsonError(const std::string& errors) {
  int line = 0;
  int column = 0;
  std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column);
  std::string message;
  size_t nl = errors.find('\n');
  if (nl != std::string::npos) {
    size_t from = errors.find_first_not_of(' ', nl + 1);
    size_t to = errors.find('\n', from == std::string::npos ? nl + 1 : from);
    if (from != std::string::npos) message = errors.substr(from, to - from);
  }
  std::string cleaned;
  for (size_t i = 0; i < message.size(); ++i) {
    size_t close = message[i] == '\'' ? message.find('\'', i + 1) : std::string::npos;
    if (close != std::string::npos && close > i + 2) {
      cleaned += "'...'";
      i = close;
    } else {
      cleaned += message[i];
    }
  }
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  if (cleaned == "'...' is not a number") cleaned = "a number out of range";
  if (cleaned == "Duplicate key: '...'") cleaned = "a member name given twice";
  if (cleaned.empty()) cleaned = "syntax error";
  cleaned = PrintableName(cleaned.substr(0, 120));
  return cleaned + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

namespace {

// A string or member name as jsoncpp writes it with emitUTF8; false when it is not UTF-8.
bool appendText(const char* text, size_t size, std::string* out) {
  if (!vexo::IsUtf8(text, size)) return false;
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const char* plainFrom = text;
  const char* const end = text + size;
  for (const char* p = text; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(plainFrom, static_cast<size_t>(p - plainFrom));
    plainFrom = p + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out->append(escape, sizeof escape);
      }
    }
  }
  out->append(plainFrom, static_cast<size_t>(end - plainFrom));
  out->push_back('"');
  return true;
}

// jsoncpp's writer of one line (no indentation, UTF-8 as it is), without its stream and its
// copy of every object's member names. False, with `out` part written, on what it leaves to
// jsoncpp: a real number, a comment, or a text that is not UTF-8.
bool appendCompact(const Json::Value& value, std::string* out) {
  if (value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
      value.hasComment(Json::commentAfter)) {
    return false;
  }
  char digits[24];
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return true;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return true;
    case Json::intValue: {
      auto r = std::to_chars(digits, digits + sizeof digits, value.asLargestInt());
      out->append(digits, r.ptr);
      return true;
    }
    case Json::uintValue: {
      auto r = std::to_chars(digits, digits + sizeof digits, value.asLargestUInt());
      out->append(digits, r.ptr);
      return true;
    }
    case Json::realValue:
      return false;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) return false;
      return appendText(begin, static_cast<size_t>(end - begin), out);
    }
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out->push_back(',');
        if (!appendCompact(value[i], out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        if (!appendText(name, static_cast<size_t>(nameEnd - name), out)) return false;
        out->push_back(':');
        if (!appendCompact(*it, out)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

void AppendJsonLine(const Json::Value& value, std::string* out) {
  const size_t start = out->size();
  if (appendCompact(value, out)) return;
  out->resize(start);
  // One writer and stream per thread: making them costs more than writing a reply.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  thread_local std::ostringstream stream;
  stream.str(std::string());
  stream.clear();
  if (!TextsAreUtf8(value)) {
    writer->write(withUtf8Texts(value), &stream);
  } else {
    writer->write(value, &stream);
  }
  out->append(stream.str());
}

std::string JsonLine(const Json::Value& value) {
  std::string out;
  AppendJsonLine(value, &out);
  return out;
}

std::string PrintableName(const std::string& text) {
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '?';
  }
  if (text.size() > kMax) out += "...";
  return out;
}

bool TextsAreUtf8(const Json::Value& value) {
  if (value.isString()) return stringIsUtf8(value);
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (!TextsAreUtf8(item)) return false;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      if (!vexo::IsUtf8(name, static_cast<size_t>(end - name)) || !TextsAreUtf8(*it)) return false;
    }
  }
  return true;
}

ClientJson ReadClientJson(const std::string& text, Json::Value* out, std::string* why) {
  size_t badAt = vexo::Utf8ValidPrefix(text.data(), text.size());
  if (badAt != text.size()) {
    *why = "not valid UTF-8 at byte " + std::to_string(badAt + 1);
    return ClientJson::kNotUtf8;
  }
  // A bare word (form fields carry "api" and "method" so) that opens with a letter no JSON
  // value starts with: answered as the reader answers it, without the reader, whose error
  // report costs more than the rest of a "get".
  const char first = text.empty() ? '\0' : text[0];
  if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) && first != 't' &&
      first != 'f' && first != 'n') {
    *why = "Syntax error: value, object or array expected at line 1 column 1";
    return ClientJson::kInvalid;
  }
  // A small decimal integer (a form's "version"): the int that the reader makes of it.
  if (!text.empty() && text.size() <= 9 && (text[0] != '0' || text.size() == 1) &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    int number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    *out = Json::Value(number);
    return ClientJson::kValid;
  }
  // One reader per thread: building one costs more than parsing a request. Each parse
  // starts afresh, also after one that threw.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    builder["stackLimit"] = kJsonDepthLimit;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), out, &errors)) {
      *why = describeJsonError(errors);
      return ClientJson::kInvalid;
    }
  } catch (const std::exception& e) {
    *out = Json::Value();
    // The reader throws when the nesting passes its stack limit.
    if (std::strstr(e.what(), "stackLimit") == nullptr) {
      *why = "cannot be read";
      return ClientJson::kInvalid;
    }
    *why = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
    return ClientJson::kTooDeep;
  }
  // An escape such as \udc00 decodes to a surrogate, which UTF-8 has no form for.
  if (!TextsAreUtf8(*out)) {
    *out = Json::Value();
    *why = "not valid UTF-8: an escape gives a lone surrogate";
    return ClientJson::kNotUtf8;
  }
  return ClientJson::kValid;
}

}  // namespace VEXO
