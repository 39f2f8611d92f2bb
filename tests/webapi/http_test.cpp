// The HTTP host, against the real vexo-webapi server on an OS-chosen loopback port:
// authentication, JSON/form/multipart requests, uploads, downloads, limits, slow clients
// (from several 127.x.y.z addresses as distinct sources), the access log and a clean stop
// on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device_rig.h"
#include "eventually.h"
#include "host/webapi.h"
#include "http_client.h"
#include "scratch_dir.h"

namespace {

using vexotest::HttpReply;

using namespace std::chrono_literals;
using vexotest::HttpClient;
using vexotest::HttpRequest;

// Raises the soft limit of open files to the hard one: the slow-client tests hold over a
// thousand sockets. True when it allows `needed`.
bool raiseFileLimit(rlim_t needed) {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  return files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= needed;
}

// A host of the test module, its token and uploads in `dir`.
vexotest::HostOptions testHost(const vexotest::ScratchDir& dir) {
  return vexotest::PrivateHost(dir.path(), VEXO_TEST_HOST_PROGRAM, {VEXO_TEST_HOST_MODULE});
}

// The test module's methods and their files, on one server that every Http test shares (the
// slow-client and stop tests below start servers of their own).
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiseFileLimit(0);
    dir_ = new vexotest::ScratchDir;
    server_ = new vexotest::Host(dir_->path(), testHost(*dir_));
    EXPECT_TRUE(server_->Start());
    token_ = server_->token();
    client_ = server_->client();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    logMark_ = server_->Log().size();
    ASSERT_FALSE(token_.empty());
    ASSERT_FALSE(client_.base().empty());
  }

  HttpReply postJson(const std::string& json, const std::string& token = token_) {
    return client_.WithToken(token).Json(json);
  }
  HttpReply postForm(const vexotest::HttpFields& fields, const std::string& token = token_) {
    return client_.WithToken(token).Form(fields);
  }
  // A multipart form; a field named "file" is sent as a file part with that content.
  HttpReply postMultipart(const vexotest::HttpFields& fields) { return client_.Multipart(fields); }
  // What the server logged since this test began.
  std::string ServerLog() const { return server_->LogSince(logMark_); }
  // The server logs a request's access line once the reply has gone out, so a test that
  // reads it waits (bounded) until `pattern` shows up; `log` gets the log so far either way.
  ::testing::AssertionResult ServerLogShows(const std::regex& pattern, std::string* log) const {
    return vexotest::Eventually("the pattern in the server's log", 5s, [&](std::ostream& seen) {
      *log = ServerLog();
      seen << *log;
      return std::regex_search(*log, pattern);
    });
  }
  size_t logMark_ = 0;

  static vexotest::ScratchDir* dir_;
  static vexotest::Host* server_;
  static HttpClient client_;
  static std::string token_;
};

vexotest::ScratchDir* Http::dir_ = nullptr;
vexotest::Host* Http::server_ = nullptr;
HttpClient Http::client_;
std::string Http::token_;

const char kNoToken[] =
    "no valid bearer token; send Authorization: Bearer TOKEN with the host's token";
const char kUseEntry[] = "use POST /webapi/entry";
const char kFormNotNameValue[] =
    "a form field is not NAME=VALUE; send a JSON body with Content-Type: application/json";

Json::Value hostError(int code, const char* text) {
  Json::Value body;
  body["success"] = false;
  body["error"]["code"] = code;
  body["error"]["data"] = text;
  return body;
}

TEST_F(Http, TokenFileIsCreatedPrivateWithARandomToken) {
  struct stat st;
  ASSERT_EQ(stat((*dir_ / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(server_->Log().find(token_), std::string::npos);
}

TEST_F(Http, RequestsWithoutTheTokenAreRefusedAndRunNoModuleCode) {
  const std::string wrongSameLength(token_.size(), token_[0] == 'a' ? 'b' : 'a');
  const struct {
    const char* label;
    std::vector<std::string> headers;
  } cases[] = {
      {"none", {}},
      {"wrong", {"Authorization: Bearer " + wrongSameLength}},
      {"prefix", {"Authorization: Bearer " + token_.substr(0, 10)}},
      {"longer", {"Authorization: Bearer " + token_ + "0"}},
      {"basic", {"Authorization: Basic " + token_}},
      {"bare", {"Authorization: " + token_}},
  };
  for (const auto& c : cases) {
    HttpReply r = client_.WithToken("").Post("api=Test.Host&version=1&method=log", c.headers);
    EXPECT_EQ(r.status, 401) << c.label;
    EXPECT_EQ(r.Json(), hostError(105, kNoToken)) << c.label;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer") << c.label;
  }
  EXPECT_EQ(ServerLog().find("test record"), std::string::npos);
  // With the token the same request runs the handler.
  HttpReply ok = postForm({{"api", "Test.Host"}, {"version", "1"}, {"method", "log"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ServerLog().find("Test.Host:42 test record"), std::string::npos);
}

TEST_F(Http, JsonFormAndMultipartRequestsGiveIdenticalReplies) {
  HttpReply json = postJson(
      R"({"api":"Test.Host","version":1,"method":"echo","params":)"
      R"({"enable":true,"port":514,"server":"logs.example.com","app_filter":{"kernel":true}}})");
  const vexotest::HttpFields fields = {{"api", "Test.Host"},
                                       {"version", "1"},
                                       {"method", "echo"},
                                       {"enable", "true"},
                                       {"port", "514"},
                                       {"server", "logs.example.com"},
                                       {"app_filter", "{\"kernel\":true}"}};
  HttpReply form = postForm(fields);
  HttpReply multipart = postMultipart(fields);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body,
            "{\"data\":{\"app_filter\":{\"kernel\":true},\"enable\":true,\"port\":514,"
            "\"server\":\"logs.example.com\"},\"success\":true}\n");
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body, json.body);
  EXPECT_EQ(multipart.status, 200);
  EXPECT_EQ(multipart.body, json.body);
}

std::string deepJson(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(Http, HostErrorsSayWhatIsWrongWithTheirOwnCodesAndStatuses) {
  const std::string json = "Content-Type: application/json";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string fields = "api=Test.Host&version=1&method=log";
  const struct {
    const char* label;
    std::string type;
    std::string body;
    long status;
    int code;
    const char* text;  // nullptr: the module's own reply
  } cases[] = {
      {"refused_by_check", json, R"({"api":"Test.Host","version":1,"method":"refuse"})", 200, 120,
       nullptr},
      {"no_api", json, R"({"version":1,"method":"log"})", 400, 101, "\"api\" is missing"},
      {"version_text", json, R"({"api":"Test.Host","version":"1","method":"log"})", 400, 101,
       "\"version\" must be an integer"},
      {"params_not_object", json, R"({"api":"Test.Host","version":1,"method":"log","params":[]})",
       400, 101, "\"params\" must be an object"},
      {"body_not_object", json, "[1]", 400, 101, "body is not a JSON object"},
      {"not_json", json, "{\"api\":", 400, 101,
       "body is not JSON: Syntax error: value, object or array expected at line 1 column 8"},
      {"body_too_deep", json,
       R"({"api":"Test.Host","version":1,"method":"log","params":{"x":)" + deepJson(1001) + "}}",
       400, 101, "body is not JSON: nested deeper than 1000 levels"},
      {"body_not_utf8", json,
       R"({"api":"Test.Host","version":1,"method":"log","params":{"level_filter":"err,)"
       "\xff\xfe\"}}",
       400, 101, "body is not valid UTF-8 at byte 77"},
      {"body_escaped_surrogate", json,
       R"({"api":"Test.Host","version":1,"method":"log","params":{"server":"\udc00"}})", 400, 101,
       "body is not valid UTF-8: an escape gives a lone surrogate"},
      // curl -d with a JSON text and no JSON content type.
      {"json_sent_as_form", form, R"({"api":"Test.Host","version":1,"method":"log"})", 400, 101,
       kFormNotNameValue},
      {"json_with_equals_sent_as_form", form,
       R"({"api":"Test.Host","version":1,"method":"log","params":{"f":"a=b"}})", 400, 101,
       kFormNotNameValue},
      {"field_without_value", form, fields + "&enable", 400, 101, kFormNotNameValue},
      {"form_value_too_deep", form, fields + "&x=" + deepJson(1001), 400, 101,
       "form field \"x\" is nested deeper than 1000 levels"},
      {"form_value_not_utf8", form, fields + "&level_filter=err,%FF%FE", 400, 101,
       "form field \"level_filter\" is not valid UTF-8 at byte 5"},
      {"form_name_not_utf8", form, fields + "&%FF=1", 400, 101,
       "a form field name is not valid UTF-8"},
      {"form_version_word", form, "api=Test.Host&version=one&method=log", 400, 101,
       "\"version\" must be an integer"},
      {"unknown_api", json, R"({"api":"Made.Up","version":1,"method":"log"})", 404, 102,
       "no such API \"Made.Up\""},
      {"unknown_version", json, R"({"api":"Test.Host","version":9,"method":"echo"})", 404, 102,
       "API Test.Host has no version 9"},
      {"unknown_method", json, R"({"api":"Test.Host","version":1,"method":"none"})", 404, 102,
       "no method \"none\" in Test.Host version 1"},
      {"handler_throws", json, R"({"api":"Test.Host","version":1,"method":"throw"})", 500, 100,
       "the method failed inside the host (see the system log)"},
      {"no_outcome", json, R"({"api":"Test.Host","version":1,"method":"silent"})", 500, 100,
       "the method gave no reply (see the system log)"},
  };
  for (const auto& c : cases) {
    HttpReply r = client_.Post(c.body, {c.type});
    EXPECT_EQ(r.status, c.status) << c.label;
    if (c.text != nullptr) {
      EXPECT_EQ(r.Json(), hostError(c.code, c.text)) << c.label << ": " << r.body;
    } else {
      EXPECT_EQ(r.Json()["error"]["code"].asInt(), c.code) << c.label;
    }
  }
  // None of the refused requests reached the module; it still serves after a handler threw.
  EXPECT_EQ(ServerLog().find("test record"), std::string::npos);
  EXPECT_EQ(postJson(R"({"api":"Test.Host","version":1,"method":"echo"})").status, 200);
}

// A url-encoded body's fields arrive whole whatever their lengths, around the size of the
// body where the host sizes the form reader's buffer by the stated length, and sent in chunks
// (no length stated): a field of a long name, then the one that the test module echoes.
TEST_F(Http, FormFieldsOfEveryLengthArriveWhole) {
  const std::string head = "api=Test.Host&version=1&method=echo&";
  const struct {
    size_t name;
    size_t value;
  } rows[] = {{1, 1},    {454, 1},  {455, 1},   {456, 1},  {457, 1},
              {1, 2000}, {3000, 1}, {12000, 1}, {1, 20000}};
  for (const auto& row : rows) {
    // An escape at the end of the value: decoded across the buffer's edge as anywhere else.
    const std::string body = head + std::string(row.name, 'n') +
                             "=1&server=" + std::string(row.value, 'v') + "%20%C3%A9";
    const std::string server = std::string(row.value, 'v') + " \xc3\xa9";
    for (bool chunked : {false, true}) {
      HttpReply r =
          chunked ? client_.Post(body, {"Transfer-Encoding: chunked"}) : client_.Post(body, {});
      const std::string label = std::to_string(body.size()) + "-byte body, a " +
                                std::to_string(row.name) + "-byte name" +
                                (chunked ? ", in chunks" : "");
      EXPECT_EQ(r.status, 200) << label << ": " << r.body.substr(0, 200);
      EXPECT_EQ(r.Json()["data"]["server"].asString(), server) << label;
    }
  }
}

TEST_F(Http, FilePartWithAnotherNameIsRefused) {
  HttpRequest request;
  request.parts = {{"api", "Test.Host.File", ""},
                   {"version", "1", ""},
                   {"method", "upload", ""},
                   {"certificate", "-----BEGIN CERTIFICATE-----\n", "ca.crt"}};
  HttpReply r = client_.Send(request);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), hostError(101, "the file part must be named \"file\""));
}

TEST_F(Http, OnlyPostToTheEntryIsServed) {
  HttpReply get = client_.Get("/webapi/entry");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Json(), hostError(104, kUseEntry));
  EXPECT_EQ(get.Header("Allow"), "POST");
  for (const char* other : {"/webapi/other", "/webapi/entry/"}) {
    HttpRequest request;
    request.path = other;
    request.body = "api=Test.Host&version=1&method=echo";
    HttpReply post = client_.Send(request);
    EXPECT_EQ(post.status, 404) << other;
    EXPECT_EQ(post.Json(), hostError(102, kUseEntry)) << other;
  }
}

TEST_F(Http, UploadReachesTheHandlerUnderAHostChosenPathThatIsGoneAfterwards) {
  const std::string content = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  HttpReply r = postMultipart({{"api", "Test.Host.File"},
                               {"version", "1"},
                               {"method", "upload"},
                               {"upload_crt_tmp", "\"/nonexistent/client-named-path\""},
                               {"file", content}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json::Value data = r.Json()["data"];
  std::string path = data["path"].asString();
  EXPECT_TRUE(data["exists"].asBool());
  EXPECT_EQ(data["content"].asString(), content);
  EXPECT_TRUE(
      std::regex_match(path, std::regex(*dir_ / "uploads/run\\.[A-Za-z0-9]{6}/[0-9a-f]{32}")))
      << path;
  EXPECT_FALSE(vexotest::Exists(path));
  struct stat st;
  ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Http, ClientNamedUploadPathIsDiscarded) {
  HttpReply json = postJson(
      R"({"api":"Test.Host","version":1,"method":"echo","params":{"upload_crt_tmp":"/nonexistent/client-named-path"}})");
  HttpReply form = postForm({{"api", "Test.Host"},
                             {"version", "1"},
                             {"method", "echo"},
                             {"upload_crt_tmp", "/nonexistent/client-named-path"}});
  HttpReply multipart = postMultipart({{"api", "Test.Host"},
                                       {"version", "1"},
                                       {"method", "echo"},
                                       {"upload_crt_tmp", "/nonexistent/client-named-path"}});
  for (const HttpReply* r : {&json, &form, &multipart}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"data\":null,\"success\":true}\n");
  }
}

TEST_F(Http, DownloadArrivesWithItsHeaders) {
  const std::string content = "-----BEGIN CERTIFICATE-----\ndevice\n-----END CERTIFICATE-----\n";
  vexotest::WriteFile(*dir_ / "ca.crt", content);
  Json::Value envelope;
  envelope["api"] = "Test.Host.File";
  envelope["version"] = 1;
  envelope["method"] = "download";
  envelope["params"]["path"] = *dir_ / "ca.crt";
  HttpReply r = postJson(envelope.toStyledString());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"ca.crt\"");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
}

// A file whose handler names no type is typed by its name, like a certificate's PEM text.
TEST_F(Http, DownloadWithoutATypeIsTypedByItsName) {
  const struct {
    const char* name;
    const char* type;
  } kCases[] = {
      {"ca.crt", "application/x-pem-file"},
      {"device.PEM", "application/x-pem-file"},
      {"blob.bin", "application/octet-stream"},
      {"crt", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    vexotest::WriteFile(*dir_ / c.name, "text\n");
    Json::Value envelope;
    envelope["api"] = "Test.Host.File";
    envelope["version"] = 1;
    envelope["method"] = "download";
    envelope["params"]["path"] = *dir_ / c.name;
    envelope["params"]["untyped"] = true;
    HttpReply r = postJson(envelope.toStyledString());
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "text\n") << c.name;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.name;
  }
}

TEST_F(Http, OversizedRequestsAreRefused) {
  const std::string filler(64 * 1024, 'a');
  HttpReply json = postJson(R"({"api":"Test.Host","version":1,"method":"log","params":{"x":")" +
                            filler + "\"}}");
  EXPECT_EQ(json.status, 413);
  EXPECT_EQ(json.Json(), hostError(103, "the body is over its limit of 64 KiB"));
  HttpReply form =
      postForm({{"api", "Test.Host"}, {"version", "1"}, {"method", "log"}, {"x", filler}});
  EXPECT_EQ(form.status, 413);
  HttpReply upload = postMultipart({{"api", "Test.Host.File"},
                                    {"version", "1"},
                                    {"method", "upload"},
                                    {"file", std::string(1024 * 1024 + 1, 'c')}});
  EXPECT_EQ(upload.status, 413);
  EXPECT_EQ(upload.Json(), hostError(103, "the uploaded file is over its limit of 1 MiB"));
  // Request line and headers share the connection's 32 KiB with libmicrohttpd's own
  // bookkeeping: a header block of 30 KiB is taken, one of 32 KiB is not.
  const struct {
    size_t bytes;
    long status;
  } headerBlocks[] = {{30 * 1024, 200}, {32 * 1024, 431}, {70 * 1024, 431}};
  for (const auto& block : headerBlocks) {
    HttpReply header = client_.Post("api=Test.Host&version=1&method=echo",
                                    {"X-Filler: " + std::string(block.bytes, 'h')});
    EXPECT_EQ(header.status, block.status) << block.bytes << " bytes of headers";
  }
  // A body sent in chunks, without a length, is cut off at its limit.
  HttpReply chunked = client_.Post("api=Test.Host&version=1&method=log&x=" + filler,
                                   {"Transfer-Encoding: chunked"});
  EXPECT_NE(chunked.status, 200);
  EXPECT_EQ(ServerLog().find("test record"), std::string::npos);
  // An upload just at the limit is taken.
  HttpReply fits = postMultipart({{"api", "Test.Host.File"},
                                  {"version", "1"},
                                  {"method", "upload"},
                                  {"file", std::string(1024 * 1024, 'c')}});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.Json()["data"]["content"].asString().size(), 1024u * 1024u);
}

TEST_F(Http, AccessLogHasOneLinePerRequestWithoutSecretsOrValues) {
  HttpReply r = postForm({{"api", "Test.Host"},
                          {"version", "1"},
                          {"method", "echo"},
                          {"server", "secret-value.example"}});
  EXPECT_EQ(r.status, 200);
  HttpReply bad = postForm({{"api", "Made.Up.Api"}, {"version", "1"}, {"method", "echo"}});
  EXPECT_EQ(bad.status, 404);
  const std::regex known(
      "access 127\\.0\\.0\\.1 POST /webapi/entry 200 Test\\.Host 1 echo, "
      "request body 63 bytes, reply 58 bytes, [0-9]+ ms\n");
  const std::regex unknown(
      "access 127\\.0\\.0\\.1 POST /webapi/entry 404 - 0 -, request body "
      "[0-9]+ bytes, reply [0-9]+ bytes, [0-9]+ ms\n");
  std::string log;
  EXPECT_TRUE(ServerLogShows(known, &log));
  EXPECT_TRUE(ServerLogShows(unknown, &log));
  EXPECT_EQ(log.find("secret-value"), std::string::npos);
  EXPECT_EQ(log.find("Made.Up.Api"), std::string::npos);
  EXPECT_EQ(log.find(token_), std::string::npos);
}

// A raw TCP connection to the server, from `source` (a loopback address) when given.
int connectTo(const std::string& url, const char* source = nullptr) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Http, SlowClientsDoNotHoldUpAnAuthenticatedRequest) {
  // 100 connections that send nothing, 100 that trickle a request one byte every two seconds.
  std::vector<int> idle, trickling;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(connectTo(client_.base()));
    trickling.push_back(connectTo(client_.base()));
    ASSERT_GE(idle.back(), 0);
    ASSERT_GE(trickling.back(), 0);
  }
  const std::string partial = "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::mutex mutex;
  std::condition_variable cv;
  int rounds = 0;
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (size_t i = 0; !stop && i < partial.size(); ++i) {
      for (int fd : trickling) send(fd, &partial[i], 1, MSG_NOSIGNAL);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++rounds;
      }
      cv.notify_all();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  // One request after each of three trickle rounds, each answered within two seconds.
  for (int round = 1; round <= 3; ++round) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return rounds >= round; });
    }
    HttpRequest request;
    request.body = "api=Test.Host&version=1&method=echo";
    request.timeout = 2s;
    HttpReply r = client_.Send(request);
    EXPECT_EQ(r.error, "") << "round " << round;
    EXPECT_EQ(r.status, 200) << "round " << round;
  }
  stop = true;
  trickler.join();
  for (int fd : idle) close(fd);
  for (int fd : trickling) close(fd);
}

TEST_F(Http, ConnectionsBeyondThePerAddressLimitAreClosed) {
  // 1068 connections from 127.0.0.2: 512 are kept, and for each one past them an older one
  // is closed at once (the newest stays).
  ASSERT_TRUE(raiseFileLimit(1200)) << "the hard limit of open files is too low for this test";
  std::vector<int> fds;
  for (int i = 0; i < 1068; ++i) {
    int fd = connectTo(client_.base(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  EXPECT_TRUE(vexotest::Eventually(
      "556 connections closed by the server", 5s,
      [&](std::ostream& seen) {
        int closed = 0;
        poll(p.data(), p.size(), 0);
        for (pollfd& one : p) {
          char c;
          if ((one.revents & (POLLIN | POLLHUP)) != 0 && recv(one.fd, &c, 1, MSG_DONTWAIT) == 0) {
            ++closed;
          }
        }
        seen << closed << " closed";
        return closed >= 556;
      },
      50ms));
  pollfd newest = {fds.back(), POLLIN, 0};
  EXPECT_EQ(poll(&newest, 1, 0), 0) << "the newest connection was closed";
  // Another address is still served.
  HttpReply r = postForm({{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}});
  EXPECT_EQ(r.status, 200);
  for (int fd : fds) close(fd);
}

// A server of the test's own, started with `extra` options; stopped by its pid.
class OwnServer {
 public:
  explicit OwnServer(const std::vector<std::string>& extra)
      : host_(dir_.path(), [&] {
          vexotest::HostOptions options = testHost(dir_);
          options.extra = extra;
          return options;
        }()) {
    EXPECT_TRUE(host_.Start());
  }
  ~OwnServer() {
    // A clean stop: whatever the crowds did, the server (and a sanitizer in it) is content.
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
  }
  // The server's base URL ("" when it wrote no port), and a client with its token.
  const std::string& url() const { return host_.url(); }
  const std::string& token() const { return host_.token(); }
  const HttpClient& client() const { return host_.client(); }
  std::string Log() const { return host_.Log(); }
  // Waits (bounded) until the server's log holds `text`.
  ::testing::AssertionResult WaitForLog(const std::string& text) const {
    return host_.WaitForLog(text);
  }

 private:
  vexotest::ScratchDir dir_;
  vexotest::Host host_;
};

// Raw connections from one source address, each reopened when the server closes it: each
// sends `opening` at once and then, when `drip` is set, one byte of it per round.
class Crowd {
 public:
  Crowd(std::string url, std::string source, size_t size, std::string opening, char drip = 0)
      : url_(std::move(url)),
        source_(std::move(source)),
        opening_(std::move(opening)),
        drip_(drip),
        fds_(size, -1),
        original_(size, true) {}
  ~Crowd() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  bool Open() {
    for (int& fd : fds_) {
      if ((fd = openOne()) < 0) return false;
    }
    return true;
  }
  // Reopens each connection that the server closed, then drips a byte on each.
  void Round() {
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] >= 0 && !closedByServer(fds_[i])) continue;
      if (fds_[i] >= 0) {
        close(fds_[i]);
        ++closures_;
        if (original_[i]) ++originalsClosed_;
        original_[i] = false;
      }
      fds_[i] = openOne();
    }
    if (drip_ == 0) return;
    for (int fd : fds_) {
      if (fd >= 0) send(fd, &drip_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  // How many connections the server closed, and how many of those opened first.
  size_t Closures() const { return closures_; }
  size_t OriginalsClosed() const { return originalsClosed_; }

 private:
  int openOne() {
    int fd = connectTo(url_, source_.c_str());
    if (fd >= 0 && !opening_.empty()) send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
    return fd;
  }
  static bool closedByServer(int fd) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  const std::string url_;
  const std::string source_;
  const std::string opening_;
  const char drip_;
  std::vector<int> fds_;
  std::vector<bool> original_;
  std::atomic<size_t> closures_{0};
  std::atomic<size_t> originalsClosed_{0};
};

// Runs rounds of `crowds` in a thread of its own until destroyed.
class CrowdRunner {
 public:
  explicit CrowdRunner(std::vector<Crowd*> crowds)
      : thread_([this, crowds] {
          while (!stop_) {
            {
              std::lock_guard<std::mutex> round(round_);
              for (Crowd* c : crowds) c->Round();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~CrowdRunner() {
    stop_ = true;
    thread_.join();
  }
  // No round starts while the lock returned is held (the crowds' connections stay open).
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(round_); }

 private:
  std::atomic<bool> stop_{false};
  std::mutex round_;
  std::thread thread_;
};

// One request with the token from `source` on a connection of its own, opened and sent while
// `runner` holds its crowds, and its reply read (at most `bound`) until the host closes the
// connection. A connection that has sent nothing yet cannot be told from an idle one, so one
// opened while its own address's crowd opens its share of newer ones would be closed as one of
// them (the host's README); the crowds reconnect again as soon as the request is on its way.
HttpReply requestDuringFlood(const OwnServer& server, CrowdRunner* runner,
                             const std::string& source, const std::string& body,
                             std::chrono::milliseconds bound) {
  HttpReply reply;
  const std::string request =
      "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.token() +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = -1;
  {
    std::unique_lock<std::mutex> held = runner->Hold();
    fd = connectTo(server.url(), source.c_str());
    if (fd < 0) {
      reply.error = "cannot connect";
      return reply;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      reply.error = "cannot send the request";
    }
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (reply.error.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      reply.error = "no reply within the bound";
      break;
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      reply.error = std::string("the connection failed: ") + strerror(errno);
    }
  }
  close(fd);
  const size_t end = received.find("\r\n\r\n");
  if (reply.error.empty() &&
      (received.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)) {
    reply.error = received.empty() ? "the host closed the connection with no reply"
                                   : "a reply cut short: " + received;
  }
  if (!reply.error.empty()) return reply;
  reply.status = std::stol(received.substr(9, 3));
  reply.body = received.substr(end + 4);
  return reply;
}

// Legitimate requests from `source` while the crowds run: each answered, within a second.
void expectAnsweredWithinASecond(const OwnServer& server, const std::string& source) {
  long slowestMs = 0;
  for (int i = 0; i < 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    HttpRequest request;
    request.body = "api=Test.Host&version=1&method=echo";
    request.timeout = 1s;
    request.source = source;
    HttpReply r = server.client().Send(request);
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    slowestMs = std::max(slowestMs, ms);
    EXPECT_EQ(r.error, "") << "request " << i;
    EXPECT_EQ(r.status, 200) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ::testing::Test::RecordProperty("slowest_answer_ms", static_cast<int>(slowestMs));
}

// Short deadlines, so that the crowds are closed and reopened several times in a test.
const std::vector<std::string> kShortDeadlines = {"--header-deadline", "1", "--body-deadline", "2"};

TEST(HttpSlowClients, RequestFromTheAddressOf300DrippersIsAnsweredAndTheDrippersAreClosed) {
  ASSERT_TRUE(raiseFileLimit(1200)) << "the hard limit of open files is too low for this test";
  OwnServer server(kShortDeadlines);
  ASSERT_FALSE(server.url().empty()) << server.Log();
  const std::string head = "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // 150 drip a header, 150 a body after whole headers with the token.
  Crowd headers(server.url(), "127.0.0.3", 150, head + "X-Slow: ", 'a');
  Crowd bodies(server.url(), "127.0.0.3", 150,
               head + "Authorization: Bearer " + server.token() +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
               ' ');
  ASSERT_TRUE(headers.Open());
  ASSERT_TRUE(bodies.Open());
  {
    CrowdRunner runner({&headers, &bodies});
    expectAnsweredWithinASecond(server, "127.0.0.3");
    // Every dripper is closed at its deadline although it never stopped sending.
    EXPECT_TRUE(vexotest::Eventually("every dripper closed", 30s, [&](std::ostream& seen) {
      seen << headers.OriginalsClosed() << " header and " << bodies.OriginalsClosed()
           << " body drippers closed";
      return headers.OriginalsClosed() == 150 && bodies.OriginalsClosed() == 150;
    }));
  }
  EXPECT_EQ(headers.OriginalsClosed(), 150u);
  EXPECT_EQ(bodies.OriginalsClosed(), 150u);
  EXPECT_TRUE(
      server.WaitForLog("connections at their deadline (headers within 1 s, body and "
                        "reply within 2 s each)"))
      << server.Log();
  EXPECT_TRUE(server.WaitForLog(" (closed at its deadline)\n")) << server.Log();
}

TEST(HttpSlowClients, RequestFromAFreshAddressDuringAFloodOf600IdleConnectionsIsAnswered) {
  ASSERT_TRUE(raiseFileLimit(1200)) << "the hard limit of open files is too low for this test";
  OwnServer server(kShortDeadlines);
  ASSERT_FALSE(server.url().empty()) << server.Log();
  std::vector<std::unique_ptr<Crowd>> crowds;
  std::vector<Crowd*> running;
  for (const char* source : {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"}) {
    crowds.push_back(std::make_unique<Crowd>(server.url(), source, 150, ""));
    ASSERT_TRUE(crowds.back()->Open()) << source;
    running.push_back(crowds.back().get());
  }
  {
    CrowdRunner runner(running);
    expectAnsweredWithinASecond(server, "127.0.2.1");
    // The flood went on throughout: every idle connection was closed and opened again.
    EXPECT_TRUE(vexotest::Eventually("every idle connection closed", 30s, [&](std::ostream& seen) {
      bool all = true;
      for (Crowd* c : running) {
        seen << c->OriginalsClosed() << " ";
        all = all && c->OriginalsClosed() == 150;
      }
      seen << "of 150 closed in each crowd";
      return all;
    }));
  }
  for (Crowd* c : running) EXPECT_EQ(c->OriginalsClosed(), 150u);
}

// Floods of connections at a scale that a 2-core machine runs quickly, against a host with
// limits scaled alike (a hundred or so kept, a few dozen per address): one address over its own
// limit, several over the limit in all, drippers of headers and, with the token, of bodies. The
// crowds reconnect whatever the host closes. Meanwhile requests from a fresh address and from
// a flooding one are answered, since the host closes the oldest idle connections for them.
TEST(HttpConnectionFloods, NoCrowdKeepsAFreshAddressOrItsOwnNewRequestsOut) {
  ASSERT_TRUE(raiseFileLimit(1200)) << "the hard limit of open files is too low for this test";
  enum Kind { kIdle, kHeaders, kBody };
  struct Crowds {
    std::string source;
    size_t size;
    Kind kind;
  };
  // `addresses` crowds of `size` from PREFIX1, PREFIX2 and on.
  auto spread = [](const std::string& prefix, int addresses, size_t size, Kind kind) {
    std::vector<Crowds> crowds;
    for (int i = 1; i <= addresses; ++i) crowds.push_back({prefix + std::to_string(i), size, kind});
    return crowds;
  };
  // The limits stand to the crowds as the default ones (2048 in all, 512 per address, 4096 at
  // most open) to the floods that locked clients out before: 2,500 from one address, or from
  // 3 or 8, and body drippers from 16 (200 each) or 8 (313 each), each address under its own
  // limit. So the crowds (240) are over the limit in all (200) and over each address's but
  // in the last two, and below the ceiling (400): past the ceiling an address that holds its
  // share is refused.
  const struct {
    const char* label;
    const char* overall;
    const char* perAddress;
    std::vector<Crowds> crowds;
    const char* flooding;  // a crowd's address that sends its own requests too
  } cases[] = {
      {"one address far over its own limit, idle and dripping headers",
       "200",
       "48",
       {{"127.0.4.1", 120, kIdle}, {"127.0.4.1", 120, kHeaders}},
       "127.0.4.1"},
      {"three addresses over their own limit and the limit in all",
       "200",
       "48",
       {{"127.0.5.1", 80, kIdle}, {"127.0.5.2", 80, kHeaders}, {"127.0.5.3", 80, kIdle}},
       "127.0.5.2"},
      {"eight addresses over the limit in all",
       "200",
       "64",
       {{"127.0.6.1", 30, kIdle},
        {"127.0.6.2", 30, kHeaders},
        {"127.0.6.3", 30, kIdle},
        {"127.0.6.4", 30, kHeaders},
        {"127.0.6.5", 30, kIdle},
        {"127.0.6.6", 30, kHeaders},
        {"127.0.6.7", 30, kIdle},
        {"127.0.6.8", 30, kHeaders}},
       "127.0.6.8"},
      {"body drippers with the token from three addresses",
       "200",
       "48",
       {{"127.0.7.1", 80, kBody}, {"127.0.7.2", 80, kBody}, {"127.0.7.3", 80, kBody}},
       "127.0.7.1"},
      {"body drippers with the token from sixteen addresses, each under its own limit", "200", "48",
       spread("127.0.8.", 16, 15, kBody), "127.0.8.1"},
      {"body drippers with the token from eight addresses, each under its own limit", "200", "48",
       spread("127.0.10.", 8, 30, kBody), "127.0.10.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OwnServer server({"--connections", c.overall, "--connections-per-address", c.perAddress});
    ASSERT_FALSE(server.url().empty()) << server.Log();
    const std::string head = "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<std::unique_ptr<Crowd>> crowds;
    std::vector<Crowd*> running;
    for (const Crowds& planned : c.crowds) {
      const std::string opening = planned.kind == kIdle ? std::string()
                                  : planned.kind == kHeaders
                                      ? head + "X-Slow: "
                                      : head + "Authorization: Bearer " + server.token() +
                                            "\r\nContent-Type: application/json\r\n"
                                            "Content-Length: 1000\r\n\r\n";
      crowds.push_back(std::make_unique<Crowd>(server.url(), planned.source, planned.size, opening,
                                               planned.kind == kIdle ? 0 : 'a'));
      ASSERT_TRUE(crowds.back()->Open()) << planned.source;
      running.push_back(crowds.back().get());
    }
    auto closures = [&] {
      size_t n = 0;
      for (Crowd* crowd : running) n += crowd->Closures();
      return n;
    };
    CrowdRunner runner(running);
    // The host is closing the crowds' connections for newer ones, and they come back.
    ASSERT_TRUE(vexotest::Eventually("the crowds' connections closed and reopened", 20s,
                                     [&](std::ostream& seen) {
                                       seen << closures() << " closed";
                                       return closures() > 0;
                                     }))
        << server.Log();
    const size_t before = closures();
    for (int i = 0; i < 3; ++i) {
      for (const char* source : {"127.0.9.9", c.flooding}) {
        // The bound is generous: an answer is what counts.
        HttpReply r = requestDuringFlood(
            server, &runner, source,
            "api=Test.Host&version=1&method=echo&port=" + std::to_string(i), 10s);
        EXPECT_EQ(r.error, "") << source << ", request " << i << "\n" << server.Log();
        EXPECT_EQ(r.status, 200) << source << ", request " << i;
        EXPECT_EQ(r.body, "{\"data\":{\"port\":" + std::to_string(i) + "},\"success\":true}\n");
      }
    }
    // The flood went on meanwhile.
    EXPECT_TRUE(vexotest::Eventually("more of the crowds closed", 20s,
                                     [&] { return closures() > before; }));
    EXPECT_TRUE(server.WaitForLog("connections for newer ones, the oldest idle first (at most " +
                                  std::string(c.perAddress) + " per address, " + c.overall +
                                  " in all)"))
        << server.Log();
  }
}

TEST(HttpSlowClients, MethodThatTakesLongerThanTheDeadlinesStillAnswers) {
  OwnServer server({"--header-deadline", "1", "--body-deadline", "1"});
  ASSERT_FALSE(server.url().empty()) << server.Log();
  HttpReply r = server.client().Post("api=Test.Host&version=1&method=wait&ms=2500");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":\"waited\",\"success\":true}\n");
}

// With fewer descriptors than the ceiling needs, the host keeps what fits: the ceiling is
// what the hard limit allows beside 64 spare descriptors, the limits half of it.
TEST(HttpConnectionFloods, LimitsShrinkToTheDescriptorsThereAre) {
  vexotest::ScratchDir dir;
  vexotest::HostOptions options = testHost(dir);
  options.wrapper = {"/usr/bin/prlimit", "--nofile=300:300", "--"};
  options.clientCaDir = dir / "ca";
  vexotest::Host server(dir.path(), options);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("]: open files are limited to 300: at most 236 connections open, 118 kept "
                     "(118 per address)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" 118 connections kept (118 per address; past them the oldest idle is "
                     "closed for a new one), 236 open at most, "),
            std::string::npos)
      << log;
}

TEST(HttpStop, SigtermStopsCleanly) {
  vexotest::ScratchDir dir;
  vexotest::Host server(dir.path(), testHost(dir));
  ASSERT_TRUE(server.Start());
  const std::string url = server.url();
  HttpReply r = server.client().Post("api=Test.Host&version=1&method=echo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(server.Stop(), 0);
  std::string log = server.Log();
  EXPECT_NE(log.find("]: stopping on signal 15\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]: stopped\n"), std::string::npos) << log;
  EXPECT_EQ(connectTo(url), -1);
  // The private upload directory went with it.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "uploads", ec));
}

}  // namespace
