// Static files of the settings page: GET and HEAD of any URL other than the entry, served
// from one web root with no listing, no way out of the root and the page's security headers.
#pragma once

#include <stddef.h>

#include <string>

#include <microhttpd.h>

namespace VEXO {

// Answers a request for `url` (already decoded by UnescapeUrl) from `webRoot`: GET and HEAD
// get the file, 304, 400 or 404; other methods get 405 when the URL names a file. Returns
// false, queueing nothing, for another method on a URL that names no file (the caller's
// own "no such method" reply). On true, *rc is the queue result and *status the HTTP status.
bool QueueStaticReply(MHD_Connection* connection, const std::string& webRoot, const char* url,
                      const char* method, MHD_Result* rc, int* status);

// The host's URL decoder: %XX decoded in place, except an encoded '/', '\' or NUL, which
// stay encoded so that the path check can refuse them. Returns the new length.
size_t UnescapeUrl(void* cls, MHD_Connection* connection, char* uri);

}  // namespace VEXO
