// Strict HTTP/1.1 framing (RFC 9112) of a request whose header block is in: what the host
// refuses with 400 before any of its own or a module's code reads the request.
#pragma once

#include <microhttpd.h>

namespace VEXO {
namespace http {

// Why the request on `connection` is not framed as HTTP/1.1 requires (nullptr: it is):
// Content-Length given more than once, Content-Length beside Transfer-Encoding, a
// Transfer-Encoding other than "chunked" alone (or in an HTTP/1.0 request), Host given more
// than once (or not at all in an HTTP/1.1 request), a field name that is not a token (whitespace
// before its colon, a line that starts with whitespace), a field line folded onto the next
// (obs-fold), a NUL that cuts a field short, a CR or another control byte in a field, or one in the
// request target `rawTarget`. Called from the first call of the access handler with its `method`,
// `url` and `version`: libmicrohttpd 0.9.75 hands the method over where the request's header block
// starts in the connection's buffer, in which it parsed the block in place.
const char* FramingFault(MHD_Connection* connection, const char* method, const char* url,
                         const char* version, const char* rawTarget);

}  // namespace http
}  // namespace VEXO
