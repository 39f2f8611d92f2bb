// Static files of the settings page. A URL path is walked one component at a time with
// openat(O_NOFOLLOW) from the web root's descriptor, so neither "..", an encoded slash nor a
// symbolic link can lead out of the root; only regular files are served.
#include "http_static.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http_tls.h"
#include "vexo/hex.h"
#include "vexo/unique_fd.h"

namespace VEXO {

namespace {

// Sent with every reply of the web root: no inline script or style, no framing, no
// guessing of types, no referrer leaking the device's address to other sites.
const char* const kSecurityHeaders[][2] = {
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

struct TypeRow {
  const char* extension;
  const char* type;
};
const TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain; charset=utf-8"},
    {nullptr, nullptr},
};

const char* contentType(const std::string& name) {
  for (const TypeRow* row = kTypes; row->extension != nullptr; ++row) {
    size_t n = strlen(row->extension);
    if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, row->extension) == 0) {
      return row->type;
    }
  }
  return "application/octet-stream";
}

using Fd = vexo::UniqueFd;

enum class Lookup { kFound, kBadPath, kMissing };

// Splits a decoded URL path into its components; "/" and "/dir/" name their index.html.
// Refuses ".", "..", empty components, what the decoder left encoded, and control bytes.
bool pathComponents(const char* url, std::vector<std::string>* parts) {
  if (url == nullptr || url[0] != '/') return false;
  std::string path = url + 1;
  if (path.empty() || path.back() == '/') path += "index.html";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '%' || c == '\\') return false;
    }
    parts->push_back(part);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Opens the regular file that `url` names under `webRoot`.
Lookup openUnderRoot(const std::string& webRoot, const char* url, int* fileFd, struct stat* st,
                     std::string* name) {
  std::vector<std::string> parts;
  if (!pathComponents(url, &parts)) return Lookup::kBadPath;
  Fd dir(::open(webRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Lookup::kMissing;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Hidden entries (".git", editor files) are never part of the page.
    if (parts[i][0] == '.') return Lookup::kMissing;
    int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Lookup::kMissing;
    dir.reset(next);
  }
  const std::string& last = parts.back();
  if (last[0] == '.') return Lookup::kMissing;
  // O_NONBLOCK: a FIFO planted in the root must not stall a worker.
  Fd file(::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), st) != 0 || !S_ISREG(st->st_mode))
    return Lookup::kMissing;
  *fileFd = file.release();
  *name = last;
  return Lookup::kFound;
}

std::string httpDate(time_t when) {
  struct tm tm;
  char text[64];
  if (gmtime_r(&when, &tm) == nullptr) return std::string();
  // The HTTP date (RFC 9110, IMF-fixdate), spelled out so that no locale changes it.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool parseHttpDate(const char* text, time_t* when) {
  if (text == nullptr) return false;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  *when = timegm(&tm);
  return *when != static_cast<time_t>(-1);
}

std::string entityTag(const struct stat& st) {
  char text[80];
  snprintf(text, sizeof text, "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec),
           static_cast<unsigned long>(st.st_mtim.tv_nsec));
  return text;
}

// If-None-Match: a list of tags (weak ones compared by their opaque part) or "*".
bool tagMatches(const char* header, const std::string& tag) {
  std::string list = header;
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && (list[pos] == ' ' || list[pos] == ',' || list[pos] == '\t')) ++pos;
    if (pos >= list.size()) break;
    if (list[pos] == '*') return true;
    if (list.compare(pos, 2, "W/") == 0) pos += 2;
    size_t end = list.find(',', pos);
    std::string one = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.pop_back();
    if (one == tag) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

MHD_Result queueResponse(MHD_Connection* connection, MHD_Response* response, int status,
                         const char* cacheControl) {
  for (const auto& header : kSecurityHeaders) {
    MHD_add_response_header(response, header[0], header[1]);
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
  MHD_Result rc = http::QueueResponse(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return rc;
}

MHD_Result queueText(MHD_Connection* connection, int status, const char* text, int* shown) {
  MHD_Response* response = MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text),
                                                           MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  *shown = status;
  return queueResponse(connection, response, status, "no-store");
}

}  // namespace

size_t UnescapeUrl(void*, MHD_Connection*, char* uri) {
  char* out = uri;
  for (const char* in = uri; *in != '\0';) {
    int hi = in[0] == '%' ? vexo::hexDigitValue(in[1]) : -1;
    int lo = hi >= 0 ? vexo::hexDigitValue(in[2]) : -1;
    if (lo >= 0) {
      char c = static_cast<char>(hi * 16 + lo);
      if (c != '/' && c != '\\' && c != '\0') {
        *out++ = c;
        in += 3;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
  return static_cast<size_t>(out - uri);
}

bool QueueStaticReply(MHD_Connection* connection, const std::string& webRoot, const char* url,
                      const char* method, MHD_Result* rc, int* status) {
  const bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  const bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  int fd = -1;
  struct stat st;
  std::string name;
  Lookup found = openUnderRoot(webRoot, url, &fd, &st, &name);
  Fd file(fd);
  if (!get && !head) {
    if (found != Lookup::kFound) return false;
    *rc = queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", status);
    return true;
  }
  if (found == Lookup::kBadPath) {
    *rc = queueText(connection, MHD_HTTP_BAD_REQUEST, "bad path\n", status);
    return true;
  }
  if (found == Lookup::kMissing) {
    *rc = queueText(connection, MHD_HTTP_NOT_FOUND, "not found\n", status);
    return true;
  }

  const std::string tag = entityTag(st);
  const std::string modified = httpDate(st.st_mtim.tv_sec);
  // The names carry no version, so every file is revalidated; an unchanged one costs a 304.
  const char* cacheControl = "no-cache";
  bool unchanged = false;
  const char* ifNoneMatch =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
  time_t since = 0;
  if (ifNoneMatch != nullptr) {
    unchanged = tagMatches(ifNoneMatch, tag);
  } else if (parseHttpDate(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_IF_MODIFIED_SINCE),
                           &since)) {
    unchanged = st.st_mtim.tv_sec <= since;
  }

  MHD_Response* response = nullptr;
  if (unchanged) {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    *status = MHD_HTTP_NOT_MODIFIED;
  } else {
    response = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), file.get());
    if (response != nullptr) file.release();  // the response owns it now
    *status = MHD_HTTP_OK;
  }
  if (response == nullptr) {
    *rc = MHD_NO;
    return true;
  }
  if (!unchanged)
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType(name));
  MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
  if (!modified.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, modified.c_str());
  }
  *rc = queueResponse(connection, response, *status, cacheControl);
  return true;
}

}  // namespace VEXO
