// Strict HTTP/1.1 framing: the faults that let two parsers of one byte stream disagree on
// where a request ends (request smuggling behind a proxy), refused before the host reads on.
#include "http_framing.h"

#include <strings.h>
#include <syslog.h>

#include <atomic>
#include <cstring>
#include <functional>

namespace VEXO {
namespace http {

namespace {

constexpr const char* kTwoLengths = "the request gives Content-Length more than once";
constexpr const char* kLengthAndChunks =
    "the request gives both Content-Length and Transfer-Encoding";
constexpr const char* kCoding = "the request's Transfer-Encoding is not \"chunked\" alone";
constexpr const char* kCodingInOld = "an HTTP/1.0 request cannot give Transfer-Encoding";
constexpr const char* kTwoHosts = "the request gives Host more than once";
constexpr const char* kNoHost = "an HTTP/1.1 request must give Host";
constexpr const char* kNotToken =
    "a header field's name is not a token (whitespace before its colon or at the line's start)";
constexpr const char* kHidden =
    "a header field holds a NUL or is folded onto the next line (obs-fold)";
constexpr const char* kControl = "a header field holds a CR or another control byte";
constexpr const char* kTargetControl = "the request target holds a control byte";

bool isTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isDelimiter(unsigned char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool sameName(const char* name, size_t size, const char* known) {
  return size == strlen(known) && strncasecmp(name, known, size) == 0;
}

// Pointers into the block and outside it compared as std::less does: a total order.
bool before(const char* a, const char* b) { return std::less<const char*>()(a, b); }

// libmicrohttpd parses the header block in place: each field's name and value point into the
// block, in the order the lines came, and it overwrites only delimiters (the line ends, the
// colon) with NULs. So a byte of the block outside every name and value must be a delimiter
// or whitespace: anything else is text that its parse dropped, as a NUL inside a value makes
// it (the value ends there) or a folded line does (the continuation is glued onto a copy of
// the field's name, made elsewhere, and its bytes stay behind in the block).
struct Scan {
  const char* begin = nullptr;
  const char* end = nullptr;
  const char* pos = nullptr;  // where the previous field's value ended; null: before the first
  bool haveBlock = false;
  const char* fault = nullptr;
  unsigned lengths = 0;
  unsigned codings = 0;
  unsigned hosts = 0;
  const char* coding = nullptr;
  size_t codingSize = 0;

  // [from, to) holds delimiters only; false (and the fault) when not, or out of the block.
  bool gap(const char* from, const char* to) {
    if (before(to, from) || before(from, begin) || before(end, to)) return fail(kHidden);
    for (const char* p = from; p != to; ++p) {
      if (!isDelimiter(static_cast<unsigned char>(*p))) return fail(kHidden);
    }
    return true;
  }
  bool fail(const char* why) {
    if (fault == nullptr) fault = why;
    return false;
  }

  bool field(const char* name, size_t nameSize, const char* value, size_t valueSize) {
    if (nameSize == 0) return fail(kNotToken);
    for (size_t i = 0; i < nameSize; ++i) {
      if (!isTokenByte(static_cast<unsigned char>(name[i]))) return fail(kNotToken);
    }
    for (size_t i = 0; i < valueSize; ++i) {
      if (isControl(static_cast<unsigned char>(value[i]))) return fail(kControl);
    }
    if (haveBlock) {
      // A name outside the block, or before the end of the previous field, is a copy that
      // libmicrohttpd made to glue a folded line onto it.
      if (before(name, begin) || !before(name, end) || (pos != nullptr && before(name, pos))) {
        return fail(kHidden);
      }
      if (pos != nullptr && !gap(pos, name)) return false;
      if (!gap(name + nameSize, value)) return false;
      if (before(end, value + valueSize)) return fail(kHidden);
      pos = value + valueSize;
    }
    if (sameName(name, nameSize, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++lengths;
    if (sameName(name, nameSize, MHD_HTTP_HEADER_HOST)) ++hosts;
    if (sameName(name, nameSize, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
      ++codings;
      coding = value;
      codingSize = valueSize;
    }
    return true;
  }
};

MHD_Result eachField(void* cls, MHD_ValueKind, const char* name, size_t nameSize, const char* value,
                     size_t valueSize) {
  auto* scan = static_cast<Scan*>(cls);
  return scan->field(name, nameSize, value, valueSize) ? MHD_YES : MHD_NO;
}

bool chunkedAlone(const char* value, size_t size) {
  while (size > 0 && (value[size - 1] == ' ' || value[size - 1] == '\t')) --size;
  return size == 7 && strncasecmp(value, "chunked", 7) == 0;
}

}  // namespace

const char* FramingFault(MHD_Connection* connection, const char* method, const char* url,
                         const char* version, const char* rawTarget) {
  for (const char* p = rawTarget; p != nullptr && *p != '\0'; ++p) {
    if (isControl(static_cast<unsigned char>(*p))) return kTargetControl;
  }
  Scan scan;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (info != nullptr && method != nullptr && url != nullptr && info->header_size > 0) {
    scan.begin = method;
    scan.end = method + info->header_size;
    // The request line's URL lies in the block as well when libmicrohttpd keeps the block as
    // described above; a library that keeps it otherwise gets the checks of the parsed fields
    // only, and says so once.
    scan.haveBlock = !before(url, scan.begin) && before(url, scan.end);
    static std::atomic<bool> told{false};
    if (!scan.haveBlock && !told.exchange(true)) {
      syslog(LOG_WARNING,
             "http: libmicrohttpd does not keep the header block where this host looks for it; "
             "NULs and folded lines in header fields are not refused");
    }
  }
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, eachField, &scan);
  if (scan.fault != nullptr) return scan.fault;
  if (scan.haveBlock && scan.pos != nullptr && !scan.gap(scan.pos, scan.end)) return scan.fault;
  if (scan.lengths > 1) return kTwoLengths;
  if (scan.hosts > 1) return kTwoHosts;
  if (scan.hosts == 0 && version != nullptr && strcmp(version, MHD_HTTP_VERSION_1_1) == 0) {
    return kNoHost;
  }
  if (scan.codings > 0) {
    if (version != nullptr && strcmp(version, MHD_HTTP_VERSION_1_0) == 0) return kCodingInOld;
    if (scan.lengths > 0) return kLengthAndChunks;
    if (scan.codings > 1 || !chunkedAlone(scan.coding, scan.codingSize)) return kCoding;
  }
  return nullptr;
}

}  // namespace http
}  // namespace VEXO
