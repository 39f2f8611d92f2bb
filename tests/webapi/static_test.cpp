// The host's static files, against the real vexo-webapi server with a scratch web root:
// what is served and with which headers, and every way out of the root refused.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device_rig.h"
#include "http_client.h"
#include "scratch_dir.h"

namespace {

using vexotest::HttpReply;

// Runs one real server over a scratch web root and checks what it answers to plain file requests,
// paths that lead out of the root, HEAD, conditional requests and other methods. The suite's setup
// writes the files and links, starts the server and keeps its URL in base_, which the tests pass
// to fetch. The planted files outside the root and the hidden one share the text below, so the
// word "secret" in a reply body betrays a leak. The last test drives libcurl itself, because it
// counts connections across several requests on one handle.
const char kSecret[] = "secret outside the web root\n";
const char kIndex[] = "<!doctype html><title>page</title>\n";

// One request of `method` for `path`, sent exactly as written (no dot-segment removal),
// without a token.
HttpReply fetch(const std::string& base, const std::string& path, const std::string& method = "GET",
                std::vector<std::string> extraHeaders = {}) {
  vexotest::HttpRequest request;
  request.method = method;
  request.path = path;
  request.headers = std::move(extraHeaders);
  // Only POST gets a body here; for other methods the field keeps its default.
  if (method == "POST") request.body = "a=1";
  return vexotest::HttpClient(base).Send(request);
}

// Every reply of the web root carries the page's security headers.
void expectSecurityHeaders(const HttpReply& r, const std::string& label) {
  EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'")
      << label;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << label;
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << label;
  // Only presence is checked, because the value differs by outcome: no-cache on served files,
  // no-store on refusals.
  EXPECT_FALSE(r.Header("Cache-Control").empty()) << label;
}

// A web root with a page, a subdirectory, a hidden file and links that lead out of it,
// beside a directory the links point to; one server for the whole suite.
class StaticFiles : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the suite's first test. The whole tree is in place before
  // the server starts.
  static void SetUpTestSuite() {
    dir_ = new vexotest::ScratchDir;
    const vexotest::ScratchDir& d = *dir_;
    mkdir((d / "outside").c_str(), 0755);
    vexotest::WriteFile(d / "outside/secret.txt", kSecret);
    // This copy lies directly beside www, so /../secret.txt and sub/up.txt would reach a real file
    // if followed. Without it, a refusal could just mean that nothing was there.
    vexotest::WriteFile(d / "secret.txt", kSecret);
    mkdir((d / "www").c_str(), 0755);
    mkdir((d / "www/sub").c_str(), 0755);
    vexotest::WriteFile(d / "www/index.html", kIndex);
    vexotest::WriteFile(d / "www/app.js", "'use strict';\n");
    vexotest::WriteFile(d / "www/style.css", "body {}\n");
    vexotest::WriteFile(d / "www/sub/notes.txt", "notes\n");
    vexotest::WriteFile(d / "www/.hidden", kSecret);
    symlink((d / "outside/secret.txt").c_str(), (d / "www/link.txt").c_str());
    symlink((d / "outside").c_str(), (d / "www/linkdir").c_str());
    symlink("../../secret.txt", (d / "www/sub/up.txt").c_str());
    mkfifo((d / "www/pipe").c_str(), 0644);  // opened, it would block a reader
    vexotest::HostOptions options =
        vexotest::PrivateHost(d.path(), VEXO_TEST_HOST_PROGRAM, {VEXO_TEST_HOST_MODULE});
    options.webRoot = d / "www";
    server_ = new vexotest::Host(d.path(), options);
    // A failure here doesn't end the setup; SetUp then stops each test if base_ is still empty.
    EXPECT_TRUE(server_->Start());
    base_ = server_->url();
  }
  static void TearDownTestSuite() {
    // The server goes first, since it serves from the directory that the next line deletes.
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_FALSE(base_.empty()) << "the server wrote no port"; }

  // Static because GoogleTest builds a new fixture object for each test, while the directory and
  // server must outlive them all.
  static vexotest::ScratchDir* dir_;
  static vexotest::Host* server_;
  static std::string base_;
};

vexotest::ScratchDir* StaticFiles::dir_ = nullptr;
vexotest::Host* StaticFiles::server_ = nullptr;
std::string StaticFiles::base_;

TEST_F(StaticFiles, ServesTheRootsFilesWithTheirTypesAndNoToken) {
  // The last row shows that a query is no part of the file name: /app.js?v=2 must give the content
  // of app.js.
  const struct {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", kIndex},
      {"/index.html", "text/html; charset=utf-8", kIndex},
      {"/app.js", "text/javascript; charset=utf-8", "'use strict';\n"},
      {"/style.css", "text/css; charset=utf-8", "body {}\n"},
      {"/sub/notes.txt", "text/plain; charset=utf-8", "notes\n"},
      {"/app.js?v=2", "text/javascript; charset=utf-8", "'use strict';\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = fetch(base_, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // no-cache lets a browser keep the file but makes it ask again before reuse, which is what the
    // two validators below are for.
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << c.path;
    EXPECT_FALSE(r.Header("ETag").empty()) << c.path;
    EXPECT_FALSE(r.Header("Last-Modified").empty()) << c.path;
    expectSecurityHeaders(r, c.path);
  }
}

TEST_F(StaticFiles, PathsOutOfTheRootAndUnknownFilesAreRefused) {
  // 400 answers a path refused for its spelling, even if it would end inside the root:
  // /sub/../index.html and /sub%2fnotes.txt both name files that exist. 404 answers a well-formed
  // path with nothing to serve behind it. In the escapes, %2e is a dot, %2f a slash, %5c a
  // backslash and %00 a NUL.
  const struct {
    const char* path;
    long status;
  } cases[] = {
      {"/../secret.txt", 400},
      {"/sub/../../secret.txt", 400},
      {"/sub/../index.html", 400},
      {"/./index.html", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E/secret.txt", 400},
      {"/sub%2f..%2f..%2fsecret.txt", 400},
      {"/sub%2fnotes.txt", 400},
      {"/sub%5cnotes.txt", 400},
      {"//index.html", 400},
      {"/index.html%00.txt", 400},
      {"/link.txt", 404},            // a symbolic link to a file outside
      {"/linkdir/secret.txt", 404},  // through a linked directory
      {"/sub/up.txt", 404},          // a relative link upwards
      {"/.hidden", 404},
      {"/pipe", 404},  // not a regular file, answered at once
      {"/nothing.html", 404},
      {"/sub", 404},   // a directory: no listing
      {"/sub/", 404},  // and no index of its own
      {"/webapi", 404},
  };
  for (const auto& c : cases) {
    HttpReply r = fetch(base_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // This also fails if an error reply repeats a requested path such as /../secret.txt.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.path;
    expectSecurityHeaders(r, c.path);
  }
}

TEST_F(StaticFiles, HeadAnswersLikeGetWithoutTheBody) {
  HttpReply get = fetch(base_, "/");
  HttpReply head = fetch(base_, "/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The length must be that of the body GET would send, here the 35 bytes of kIndex, though none
  // arrive.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  EXPECT_EQ(head.Header("ETag"), get.Header("ETag"));
  expectSecurityHeaders(head, "HEAD /");
  EXPECT_EQ(fetch(base_, "/nothing.html", "HEAD").status, 404);
}

TEST_F(StaticFiles, UnchangedFilesAnswer304) {
  HttpReply first = fetch(base_, "/app.js");
  // The tag is kept with its own quotes, so the rows below can join it into a list or put W/
  // before it.
  const std::string tag = first.Header("ETag");
  const std::string modified = first.Header("Last-Modified");
  // With an empty tag the rows below would send different requests from those their labels name.
  ASSERT_FALSE(tag.empty());
  // In "tag wins over date" the date alone would give 304; the tag that doesn't match must decide,
  // so the file is sent.
  const struct {
    const char* label;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"same tag", {"If-None-Match: " + tag}, 304},
      {"tag in a list", {"If-None-Match: \"other\", " + tag}, 304},
      {"weak form", {"If-None-Match: W/" + tag}, 304},
      {"any", {"If-None-Match: *"}, 304},
      {"other tag", {"If-None-Match: \"other\""}, 200},
      {"same date", {"If-Modified-Since: " + modified}, 304},
      {"older date", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT"}, 200},
      {"tag wins over date", {"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},
      {"unreadable date", {"If-Modified-Since: yesterday"}, 200},
  };
  for (const auto& c : cases) {
    HttpReply r = fetch(base_, "/app.js", "GET", c.headers);
    EXPECT_EQ(r.status, c.status) << c.label;
    // The body must be empty exactly when 304 is expected; app.js itself is not empty.
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.label;
    EXPECT_EQ(r.Header("ETag"), tag) << c.label;
    expectSecurityHeaders(r, c.label);
  }
}

TEST_F(StaticFiles, OtherMethodsOnFilesAre405AndElsewhereTheHostsNoSuchMethod) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    for (const char* path : {"/", "/app.js"}) {
      HttpReply r = fetch(base_, path, method);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << method << " " << path;
      expectSecurityHeaders(r, std::string(method) + " " + path);
    }
  }
  // A POST to a URL that names no file is an API client's mistake: the host's reply.
  HttpReply r = fetch(base_, "/nothing", "POST");
  EXPECT_EQ(r.status, 404);
  // The status alone would not tell this reply from the 404 for a missing file; the JSON error
  // code does.
  EXPECT_EQ(r.Json()["error"]["code"], 102);
}

TEST_F(StaticFiles, TheEntryStillNeedsTheToken) {
  HttpReply r = fetch(base_, "/webapi/entry", "POST");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["error"]["code"], 105);
  // The wrong method is reported even without a token: 405, not 401.
  EXPECT_EQ(fetch(base_, "/webapi/entry", "GET").status, 405);
}

// A page load on one connection: the page, its script and style, a file it revalidates
// (304), one it lacks (404) and a HEAD, one after another on the same kept-alive connection.
TEST_F(StaticFiles, APageLoadOfSeveralFilesUsesOneConnection) {
  // One handle serves all the loads, because libcurl keeps open connections with the handle for
  // reuse.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(curl);
  CURL* c = curl.get();
  std::string body;
  // Bypasses any proxy set in the environment, so the connections counted are those to the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The limit holds for each transfer, so a reply that never completes fails the test instead of
  // hanging it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning any count other than size * n would make libcurl abort the transfer.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Fetched through a separate client, so its connection doesn't enter the count below.
  const std::string tag = fetch(base_, "/style.css").Header("ETag");
  ASSERT_FALSE(tag.empty());
  const std::string revalidate = "If-None-Match: " + tag;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> conditional(
      curl_slist_append(nullptr, revalidate.c_str()), curl_slist_free_all);
  const struct {
    const char* path;
    bool head;
    bool conditional;
    long status;
  } loads[] = {
      {"/", false, false, 200},
      {"/app.js", false, false, 200},
      {"/style.css", false, true, 304},
      {"/favicon.ico", false, false, 404},
      {"/sub/notes.txt", true, false, 200},
      {"/index.html", false, false, 200},
  };
  long connections = 0;
  for (const auto& load : loads) {
    const std::string url = base_ + load.path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, load.head ? 1L : 0L);
    // Options persist on the handle, so the load after the HEAD has to be made a GET again.
    if (!load.head) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // A null list clears the previous one; otherwise the If-None-Match for /style.css would go out
    // with /favicon.ico too.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, load.conditional ? conditional.get() : nullptr);
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK) << load.path;
    long status = 0;
    long opened = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Gives the new connections opened by the last transfer alone: 1 for the first load and 0 for
    // each later one if the connection is reused. A server that closed it after the 304 would
    // bring the sum to 2.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    EXPECT_EQ(status, load.status) << load.path;
    connections += opened;
  }
  EXPECT_EQ(connections, 1);
}

}  // namespace
