// What the serving run hands libmicrohttpd for each request (http_host.cpp): the request's
// start, its handler, its end, and the library's own log.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <microhttpd.h>

namespace VEXO {

// The one URL of the web API.
inline constexpr const char* kHttpEntryUrl = "/webapi/entry";

namespace http {

// MHD_OPTION_URI_LOG_CALLBACK: a request's state, made when its request line is in.
void* RequestStarted(void* cls, const char* uri, MHD_Connection* connection);
// The access handler: every call of one request, from its headers to its reply.
MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* data, size_t* dataSize, void** conCls);
// MHD_OPTION_NOTIFY_COMPLETED: the request's end, its access line, its state freed.
void RequestCompleted(void* cls, MHD_Connection* connection, void** conCls,
                      MHD_RequestTerminationCode toe);
// MHD_OPTION_EXTERNAL_LOGGER: the library's messages to the system log.
void LibraryLog(void* cls, const char* format, va_list ap);

}  // namespace http
}  // namespace VEXO
