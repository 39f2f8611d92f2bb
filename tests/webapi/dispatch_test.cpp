// The module loader and dispatcher, with the host's own test module: pairing of rows,
// check before handler, the reply shapes, host errors, exceptions and downloads.
#include <dlfcn.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "scratch_dir.h"
#include "syslog_capture.h"
#include "vexo/utf8.h"
#include "vexo/webapi_loader.h"

namespace {

using VEXO::ModuleRegistry;
using VEXO::Reply;

// Asks the loaded test module for its own count of handler runs. RTLD_NOLOAD gives a handle only
// if the module is already in the process, so this helper never loads it; the result is -1 when it
// is not loaded or lacks the function. The count may carry over between tests in one process, so
// callers compare a value taken before with one taken after.
int handlerRuns() {
  void* handle = dlopen(VEXO_TEST_HOST_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -1;
  auto runs = reinterpret_cast<int (*)()>(dlsym(handle, "TestModuleHandlerRuns"));
  int n = runs != nullptr ? runs() : -1;
  // Gives back only the reference that dlopen added above; the registry's own hold on the module
  // is not affected.
  dlclose(handle);
  return n;
}

// Builds the whole body of an error whose data is a sentence. Comparing whole bodies also catches
// a member too many, which looking at single members would miss.
Json::Value hostError(int code, const char* text) {
  Json::Value body;
  body["success"] = false;
  body["error"]["code"] = code;
  body["error"]["data"] = text;
  return body;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test dispatches into an
    // empty registry.
    ASSERT_TRUE(registry_.LoadFile(VEXO_TEST_HOST_MODULE, &error)) << error;
    // Loading a module writes a record of its own. It is dropped here because the fault tests
    // compare the complete list of captured records.
    vexotest::ClearLog();
  }
  // Leaving out the parameters sends an empty object, not null.
  Reply call(const char* api, int version, const char* method,
             Json::Value params = Json::Value(Json::objectValue)) {
    return registry_.Dispatch(api, version, method, std::move(params));
  }
  ModuleRegistry registry_;
};

TEST_F(Dispatch, AcceptedRequestRunsTheHandlerWithTheParameters) {
  int before = handlerRuns();
  Json::Value params;
  params["server"] = "logs.example.com";
  params["port"] = 514;
  Reply reply = call("Test.Host", 1, "echo", params);
  // The count must rise by exactly one: the handler ran, and ran once.
  EXPECT_EQ(handlerRuns(), before + 1);
  EXPECT_EQ(reply.httpStatus, 200);
  Json::Value expected;
  expected["success"] = true;
  expected["data"] = params;
  EXPECT_EQ(reply.body, expected);
  // Members are written in name order, "port" before "server", though they were set the other way
  // round. The line has no newline at its end; the command line's output does.
  EXPECT_EQ(VEXO::JsonLine(reply.body),
            "{\"data\":{\"port\":514,\"server\":\"logs.example.com\"},\"success\":true}");
}

TEST_F(Dispatch, RefusedRequestCarriesTheReasonAndSkipsTheHandler) {
  int before = handlerRuns();
  Reply reply = call("Test.Host", 1, "refuse");
  EXPECT_EQ(handlerRuns(), before);
  // A refusal by the method's own check is an ordinary reply with status 200, and the error is
  // told only in the body. The 4xx and 5xx statuses appear for faults that the host itself finds.
  EXPECT_EQ(reply.httpStatus, 200);
  EXPECT_EQ(VEXO::JsonLine(reply.body),
            "{\"error\":{\"code\":120,\"data\":{\"name\":\"server\",\"reason\":\"required\"}},"
            "\"success\":false}");
}

TEST_F(Dispatch, FirstOutcomeOfAHandlerIsTheReply) {
  Reply reply = call("Test.Host", 1, "twice");
  // An error without details still carries its "data" member, as null.
  EXPECT_EQ(VEXO::JsonLine(reply.body),
            "{\"error\":{\"code\":5001,\"data\":null},\"success\":false}");
}

struct FaultCase {
  const char* label;
  const char* api;
  int version;
  const char* method;
  int status;
  int code;
  const char* text;
  const char* logged;  // the host's message, or nullptr
};

// Names that cannot be found give 404 with code 102 and log nothing; a method that fails or stays
// silent gives 500 with code 100 and one record. What was thrown ("handler failed") appears only
// in the log, not in the reply. Names match whole and by case, so "Test" and "ECHO" are unknown. A
// name of 70 characters is shown as its first 64 and "...". A newline, a quote and each of the two
// bytes of an accented letter become one "?" apiece.
const FaultCase kFaults[] = {
    {"unknown_api", "Test.Nothing", 1, "echo", 404, 102, "no such API \"Test.Nothing\"", nullptr},
    {"api_prefix", "Test", 1, "echo", 404, 102, "no such API \"Test\"", nullptr},
    {"unknown_version", "Test.Host", 2, "echo", 404, 102, "API Test.Host has no version 2",
     nullptr},
    {"unknown_method", "Test.Host", 1, "ECHO", 404, 102,
     "no method \"ECHO\" in Test.Host version 1", nullptr},
    // Names from the client are cut and made printable before they are shown.
    {"unprintable_api", "Test\n\"Host\xc3\xa9", 1, "echo", 404, 102, "no such API \"Test??Host??\"",
     nullptr},
    {"long_method", "Test.Host", 1,
     "a123456789b123456789c123456789d123456789e123456789f123456789g123456789", 404, 102,
     "no method \"a123456789b123456789c123456789d123456789e123456789f123456789g123...\" in "
     "Test.Host version 1",
     nullptr},
    {"throwing_handler", "Test.Host", 1, "throw", 500, 100,
     "the method failed inside the host (see the system log)",
     "Test.Host v1 throw failed inside: handler failed"},
    {"throwing_check", "Test.Host", 1, "throwcheck", 500, 100,
     "the method failed inside the host (see the system log)",
     "Test.Host v1 throwcheck failed inside: check"},
    {"no_outcome", "Test.Host", 1, "silent", 500, 100,
     "the method gave no reply (see the system log)", "Test.Host v1 silent gave no reply"},
    {"download_without_file", "Test.Host.File", 1, "download", 500, 100,
     "the method gave no reply (see the system log)", "Test.Host.File v1 download gave no reply"},
};

class DispatchFaults : public Dispatch, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DispatchFaults, HostRepliesWithItsOwnCodeAndStaysUsable) {
  const FaultCase& c = GetParam();
  Reply reply = call(c.api, c.version, c.method);
  EXPECT_EQ(reply.httpStatus, c.status);
  // Matters most for the download method called without a path: its reply must be a plain error
  // body, not a download with nothing to send.
  EXPECT_FALSE(reply.IsDownload());
  EXPECT_EQ(reply.body, hostError(c.code, c.text));
  if (c.logged != nullptr) {
    // Compares the whole list, so a second record for the same fault would fail as well.
    EXPECT_EQ(vexotest::CapturedLogTexts(), std::vector<std::string>{c.logged});
  } else {
    EXPECT_TRUE(vexotest::CapturedLogTexts().empty());
  }
  // The same registry must still answer a good call after the fault, above all after an exception
  // from a check or a handler.
  EXPECT_TRUE(call("Test.Host", 1, "echo").Succeeded());
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.label); });

// "describe" runs no handler, and a check that refuses or throws on the probe is described
// as not saying what it takes, while the host stays usable.
TEST_F(Dispatch, DescribeRunsChecksOnlyAndNamesThoseThatDoNotSay) {
  const int runs = handlerRuns();
  Reply reply = registry_.Dispatch("VEXO.WebAPI", 1, "describe", Json::Value(Json::objectValue));
  ASSERT_EQ(reply.body["success"], true) << reply.body.toStyledString();
  // An unchanged count shows that the description was gathered from the checks alone.
  EXPECT_EQ(handlerRuns(), runs);
  // Through a const reference, looking up a member that is not there gives null; on a value that
  // can be changed, jsoncpp would add the member.
  const Json::Value& schemas = reply.body["data"]["components"]["schemas"];
  for (const char* method : {"refuse", "throwcheck"}) {
    const Json::Value& params =
        schemas[std::string("Test.Host.v1.") + method]["properties"]["params"];
    EXPECT_EQ(params["description"], "its check does not say which parameters it takes") << method;
  }
  // The echo method is described by an empty "properties" object. A missing member would read as
  // null, which does not equal an empty object, so the comparison tells the two apart.
  EXPECT_EQ(schemas["Test.Host.v1.echo"]["properties"]["params"]["properties"],
            Json::Value(Json::objectValue));
  // The host's own API goes through the same version check and wording as a module's.
  EXPECT_EQ(registry_.Dispatch("VEXO.WebAPI", 2, "describe", Json::Value(Json::objectValue))
                .body["error"]["data"],
            "API VEXO.WebAPI has no version 2");
  EXPECT_EQ(
      registry_.Dispatch("Test.Host", 1, "echo", Json::Value(Json::objectValue)).body["success"],
      true);
}

TEST_F(Dispatch, DownloadGivesTheFileAndTheHandlersHeaders) {
  vexotest::ScratchDir dir;
  vexotest::WriteFile(dir / "ca.crt", "-----BEGIN CERTIFICATE-----\n");
  Json::Value params;
  params["path"] = dir / "ca.crt";
  Reply reply = call("Test.Host.File", 1, "download", params);
  ASSERT_TRUE(reply.IsDownload());
  EXPECT_EQ(reply.httpStatus, 200);
  EXPECT_EQ(reply.download->path, dir / "ca.crt");
  // The reply carries an open descriptor besides the path, so the body can be read without opening
  // the file again.
  ASSERT_GE(reply.download->fd, 0);
  char buf[64] = {};
  // The line is 27 characters and a newline, hence 28. The buffer starts out zeroed, so the text
  // read into it is terminated for the comparison below.
  EXPECT_EQ(pread(reply.download->fd, buf, sizeof buf, 0), 28);
  EXPECT_EQ(std::string(buf), "-----BEGIN CERTIFICATE-----\n");
  using Header = std::pair<std::string, std::string>;
  // Here the headers are a list and keep the order in which the handler gave them, Content-Type
  // first.
  EXPECT_EQ(reply.download->headers,
            (std::vector<Header>{{"Content-Type", "application/x-x509-ca-cert"},
                                 {"Content-Disposition", "attachment; filename=\"ca.crt\""}}));
}

struct EnvelopeCase {
  const char* label;
  const char* json;
  int status;
  const char* text;  // the fault's sentence
};

// A fault in the envelope's form is status 400, found before any lookup, while a well-formed
// envelope that names an unknown method goes on to the usual 404. "params" may be left out, but if
// present it must be an object: null is refused like an array or a text. The version must be a
// JSON integer, so "1", true and 1.5 are refused alike. A null text means that only the status is
// checked.
const EnvelopeCase kEnvelopes[] = {
    {"complete", R"({"api":"Test.Host","version":1,"method":"echo","params":{}})", 200, nullptr},
    {"no_params", R"({"api":"Test.Host","version":1,"method":"echo"})", 200, nullptr},
    {"no_api", R"({"version":1,"method":"echo","params":{}})", 400, "\"api\" is missing"},
    {"no_version", R"({"api":"Test.Host","method":"echo","params":{}})", 400,
     "\"version\" is missing"},
    {"no_method", R"({"api":"Test.Host","version":1,"params":{}})", 400, "\"method\" is missing"},
    {"version_text", R"({"api":"Test.Host","version":"1","method":"echo"})", 400,
     "\"version\" must be an integer"},
    {"version_bool", R"({"api":"Test.Host","version":true,"method":"echo"})", 400,
     "\"version\" must be an integer"},
    {"version_fraction", R"({"api":"Test.Host","version":1.5,"method":"echo"})", 400,
     "\"version\" must be an integer"},
    {"api_number", R"({"api":7,"version":1,"method":"echo"})", 400, "\"api\" must be a string"},
    {"method_null", R"({"api":"Test.Host","version":1,"method":null})", 400,
     "\"method\" must be a string"},
    {"params_array", R"({"api":"Test.Host","version":1,"method":"echo","params":[]})", 400,
     "\"params\" must be an object"},
    {"params_text", R"({"api":"Test.Host","version":1,"method":"echo","params":"x"})", 400,
     "\"params\" must be an object"},
    {"params_null", R"({"api":"Test.Host","version":1,"method":"echo","params":null})", 400,
     "\"params\" must be an object"},
    {"not_object", R"(["Test.Host",1,"echo"])", 400, "the request must be a JSON object"},
    {"unknown", R"({"api":"Test.Host","version":1,"method":"nothing"})", 404, nullptr},
};

class Envelopes : public Dispatch, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(Envelopes, MalformedRequestsAreBadRequests) {
  const EnvelopeCase& c = GetParam();
  Json::Value envelope = VEXO::WebAPIUtil::ParseJson(c.json);
  Reply reply = registry_.DispatchEnvelope(envelope);
  EXPECT_EQ(reply.httpStatus, c.status);
  if (c.text != nullptr) {
    // Code 101 marks a request that could not be understood; 102 is kept for names and versions
    // that do not exist.
    EXPECT_EQ(reply.body, hostError(101, c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Envelopes, ::testing::ValuesIn(kEnvelopes),
                         [](const auto& info) { return std::string(info.param.label); });

// A text that was stored with bytes that are not UTF-8 (a settings file edited by hand)
// goes out with each such byte replaced by U+FFFD, so the reply stays valid JSON text.
TEST_F(Dispatch, StoredTextThatIsNotUtf8IsSentWithReplacementCharacters) {
  Reply reply = call("Test.Host", 1, "stored");
  // The replacement reaches member names as well as values. The valid two-byte letter after "caf"
  // passes unchanged; only the bad bytes are replaced, one U+FFFD for each.
  EXPECT_EQ(VEXO::JsonLine(reply.body),
            "{\"data\":{\"err,\xef\xbf\xbd\xef\xbf\xbd\":\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\"},"
            "\"success\":true}");
}

// A success kept as text (the host's reply path) is the same reply, byte for byte, as the
// value written whole: on the compact writer's path and on jsoncpp's (a real number, a long
// array, texts that are not UTF-8), and for every outcome that is not a success.
struct TextReplyCase {
  const char* label;
  const char* method;
  const char* params;  // JSON; its members that "echo" answers with
};

const TextReplyCase kTextReplies[] = {
    {"echo_plain", "echo", R"({"server": "logs.example.com", "port": 514, "enable": true})"},
    {"echo_escapes", "echo", R"({"server": "a\"b\\c\n\u0001\u007f\u00e9"})"},
    {"echo_real", "echo", R"({"port": 0.1, "server": "x"})"},
    {"echo_nested", "echo",
     R"({"app_filter": [[1, 2], {"b": [], "a": {}}, null, -7, 18446744073709551615]})"},
    {"echo_long_array", "echo",
     R"({"app_filter": ["aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccc",
                       "dddddddddddddddddddd", 1.5]})"},
    {"echo_nothing", "echo", "{}"},
    {"not_utf8", "stored", "{}"},
    {"null_data", "log", "{}"},
    {"error", "refuse", "{}"},
    {"error_first", "twice", "{}"},
    {"no_method", "nothing", "{}"},
};

class DispatchText : public Dispatch, public ::testing::WithParamInterface<TextReplyCase> {};

TEST_P(DispatchText, KeptAsTextIsTheSameReply) {
  Json::Value params;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(GetParam().params);
  ASSERT_TRUE(Json::parseFromStream(builder, in, &params, &errors)) << errors;
  // The method is dispatched twice with equal parameters, once for each form of reply, so the
  // comparison needs methods that answer the same way each time.
  Reply value = registry_.Dispatch("Test.Host", 1, GetParam().method, params);
  Reply text =
      registry_.Dispatch("Test.Host", 1, GetParam().method, params, VEXO::ReplyData::kText);
  std::string written;
  VEXO::AppendReplyJson(text, &written);
  // Compares the text written from the kept form with the line written from the value, so a
  // difference in escaping, spacing or member order fails here.
  EXPECT_EQ(written, VEXO::JsonLine(value.body));
  EXPECT_EQ(text.Succeeded(), value.Succeeded());
  EXPECT_EQ(text.httpStatus, value.httpStatus);
  // Asking for text changes only successes: an error reply keeps its body as a value and has no
  // text, even though kText was passed.
  EXPECT_EQ(text.hasDataText, value.Succeeded());
}

INSTANTIATE_TEST_SUITE_P(Replies, DispatchText, ::testing::ValuesIn(kTextReplies),
                         [](const auto& info) { return std::string(info.param.label); });

struct Utf8Case {
  const char* label;
  std::string text;
  bool valid;
};

// The refused texts each break one rule. C0 AF and E0 80 AF spell "/" (2F) in two and three bytes
// where one is enough. ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be U+110000,
// one past the last code point. E2 82 is the euro sign without its last byte. The text with a NUL
// is given its length, since otherwise it would end at the NUL.
const Utf8Case kUtf8[] = {
    {"ascii", "err,warning", true},
    {"two_three_four_bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"nul", std::string("a\0b", 3), true},
    {"lone_continuation", "\x80", false},
    {"invalid_byte", "err,\xff\xfe", false},
    {"overlong_slash", "\xc0\xaf", false},
    {"overlong_three", "\xe0\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"past_unicode", "\xf4\x90\x80\x80", false},
    {"cut_short", "\xe2\x82", false},
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, OnlyWellFormedUtf8IsTaken) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(vexo::IsUtf8(c.text.data(), c.text.size()), c.valid);
  Json::Value nested;
  // Puts the text two levels down, in an array inside an object, so the check has to descend to
  // find it.
  nested["a"][0] = c.text;
  EXPECT_EQ(VEXO::TextsAreUtf8(nested), c.valid);
  Json::Value named;
  // The same text as a member's name: names must be checked like values, since both are written
  // into replies.
  named[c.text] = 1;
  EXPECT_EQ(VEXO::TextsAreUtf8(named), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8, ::testing::ValuesIn(kUtf8),
                         [](const auto& info) { return std::string(info.param.label); });

struct ClientJsonCase {
  const char* label;
  std::string text;
  VEXO::ClientJson result;
  const char* why;
};

// Gives that many arrays, one inside the other: nested(3) is [[[]]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit itself is still taken and anything deeper is refused. The 5000 open brackets are
// refused for depth, not for the missing closing ones, so the limit applies while reading. Lines
// and columns count from 1: {"api": is 7 characters, so the missing value is reported at column 8.
// For a duplicate name the column is that of the second name's opening quote, 13 in the example.
const ClientJsonCase kClientJson[] = {
    {"object", R"({"a":[1,"x"]})", VEXO::ClientJson::kValid, ""},
    {"bare_number", "514", VEXO::ClientJson::kValid, ""},
    {"deepest_taken", nested(VEXO::kJsonDepthLimit), VEXO::ClientJson::kValid, ""},
    {"too_deep", "{\"x\":" + nested(VEXO::kJsonDepthLimit + 1) + "}", VEXO::ClientJson::kTooDeep,
     "nested deeper than 1000 levels"},
    {"too_deep_unclosed", std::string(5000, '['), VEXO::ClientJson::kTooDeep,
     "nested deeper than 1000 levels"},
    {"syntax", "{\"api\":", VEXO::ClientJson::kInvalid,
     "Syntax error: value, object or array expected at line 1 column 8"},
    {"second_line", "{\n\"a\" 1}", VEXO::ClientJson::kInvalid,
     "Missing ':' after object member name at line 2 column 5"},
    {"trailing", "{} x", VEXO::ClientJson::kInvalid,
     "Extra non-whitespace after JSON value at line 1 column 4"},
    // Neither a number nor a name from the text is repeated.
    {"number_out_of_range", "{\"port\":1e999}", VEXO::ClientJson::kInvalid,
     "a number out of range at line 1 column 9"},
    {"duplicate_name", R"({"secret":1,"secret":2})", VEXO::ClientJson::kInvalid,
     "a member name given twice at line 1 column 13"},
    {"raw_bytes", "{\"a\":\"ok\xff\"}", VEXO::ClientJson::kNotUtf8, "not valid UTF-8 at byte 9"},
    {"escaped_surrogate", R"({"a":"\udc00"})", VEXO::ClientJson::kNotUtf8,
     "not valid UTF-8: an escape gives a lone surrogate"},
    {"escaped_pair", R"({"a":"\ud83d\ude00"})", VEXO::ClientJson::kValid, ""},
    // Bare words, as form fields carry them: a letter no JSON value starts with, and words
    // that begin like the literals.
    {"bare_word", "VEXO.Core.SyslogClient", VEXO::ClientJson::kInvalid,
     "Syntax error: value, object or array expected at line 1 column 1"},
    {"bare_word_lower", "get", VEXO::ClientJson::kInvalid,
     "Syntax error: value, object or array expected at line 1 column 1"},
    {"bare_word_like_a_literal", "nope", VEXO::ClientJson::kInvalid,
     "Syntax error: value, object or array expected at line 1 column 1"},
    {"literal_then_word", "trueish", VEXO::ClientJson::kInvalid,
     "Extra non-whitespace after JSON value at line 1 column 5"},
    {"blank_then_word", " get", VEXO::ClientJson::kInvalid,
     "Syntax error: value, object or array expected at line 1 column 2"},
    {"bare_literal", "false", VEXO::ClientJson::kValid, ""},
};

class ClientJsonTexts : public ::testing::TestWithParam<ClientJsonCase> {};

TEST_P(ClientJsonTexts, ReadsOrSaysWhatIsWrongWithoutThrowing) {
  const ClientJsonCase& c = GetParam();
  Json::Value value;
  std::string why;
  EXPECT_EQ(VEXO::ReadClientJson(c.text, &value, &why), c.result);
  // The reason is compared exactly, so rewording a message or shifting how a column is counted
  // shows up here.
  EXPECT_EQ(why, c.why);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientJsonTexts, ::testing::ValuesIn(kClientJson),
                         [](const auto& info) { return std::string(info.param.label); });

// Numbers as a form's fields carry them, small ones read without the reader: the value of
// every one, its type included, is what jsoncpp's strict reader makes of it (or the text
// refused as the reader refuses it).
TEST(ClientJsonNumbers, AreTheValuesTheReaderMakes) {
  Json::CharReaderBuilder builder;
  // strictMode sets a whole group of options, among them strictRoot, so it has to run before the
  // next line changes that one.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Strict mode takes only an object or an array at the top; a form field is a bare number, so
  // this one rule is lifted.
  builder["strictRoot"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The list gathers around the places where the result changes kind: the ends of the 32-bit and
  // 64-bit signed ranges, and 18446744073709551616, one past the largest unsigned 64-bit integer,
  // which can only be held as a real number. The others try leading zeros, signs, blanks, trailing
  // letters and a digit that is not ASCII.
  for (const char* text : {"0",
                           "1",
                           "7",
                           "10",
                           "514",
                           "65535",
                           "99999999",
                           "999999999",
                           "1000000000",
                           "2147483647",
                           "2147483648",
                           "4294967296",
                           "9223372036854775807",
                           "18446744073709551616",
                           "00",
                           "01",
                           "007",
                           "-0",
                           "-1",
                           "+1",
                           "1.0",
                           "1e3",
                           "0x1",
                           "1 ",
                           " 1",
                           "1a",
                           "١"}) {
    const std::string given = text;
    Json::Value expected;
    std::string errors;
    const bool parsed =
        reader->parse(given.data(), given.data() + given.size(), &expected, &errors);
    Json::Value value;
    std::string why;
    const VEXO::ClientJson result = VEXO::ReadClientJson(given, &value, &why);
    EXPECT_EQ(result == VEXO::ClientJson::kValid, parsed) << given << ": " << why;
    // When the reader refuses the text there is no value to compare; that both refused it was
    // checked just above.
    if (!parsed) continue;
    // A signed and an unsigned integer print alike, so the type is compared first to make such a
    // difference readable in the failure.
    EXPECT_EQ(value.type(), expected.type()) << given;
    EXPECT_EQ(value, expected) << given;
  }
}

// The reply writer against jsoncpp's own writer with the settings it had (no indentation,
// UTF-8 as it is): every reply must stay byte for byte what that writer made.
std::string jsoncppLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

struct WriterCase {
  const char* label;
  Json::Value value;
};

// Starts from an empty object, so an empty list gives {} and not null. A name listed twice keeps
// its last value.
Json::Value objectOf(std::initializer_list<std::pair<std::string, Json::Value>> members) {
  Json::Value out(Json::objectValue);
  for (const auto& [name, value] : members) out[name] = value;
  return out;
}

Json::Value arrayOf(std::initializer_list<Json::Value> items) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& item : items) out.append(item);
  return out;
}

// All 32 bytes below 0x20, then quote, backslash, slash and DEL: 36 bytes in one text. The loop
// adds single characters, so the NUL at the front does not cut the text short.
std::string everyControlByte() {
  std::string text;
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  return text + "\"\\/\x7f";
}

// A jsoncpp value can carry a comment, which its writer may put into the output. This case holds
// the reply writer to the same treatment.
Json::Value withComment() {
  Json::Value v(1);
  v.setComment(std::string("// one"), Json::commentAfterOnSameLine);
  return objectOf({{"a", v}});
}

// The expected result is not listed: the test computes it with jsoncpp. Name order is by bytes
// with the shorter name first, so the names of the ordering case come out as "", "A", "a", "a"
// with a NUL, "a" with a newline, "aa" and then the accented letter. In the case that is not
// UTF-8, two different names become the same text once their bad byte is replaced.
const WriterCase kWriter[] = {
    {"null", Json::Value()},
    {"booleans", arrayOf({true, false})},
    {"empty_object_and_array",
     objectOf({{"o", Json::Value(Json::objectValue)}, {"a", Json::Value(Json::arrayValue)}})},
    {"integer_bounds",
     arrayOf({Json::Value(Json::Value::minLargestInt), Json::Value(Json::Value::maxLargestInt),
              Json::Value(Json::Value::maxLargestUInt), 0, -1})},
    {"reals", arrayOf({0.5, 1e300, -0.0, 3.0, 1.0 / 3})},
    {"control_bytes_quote_backslash_slash_del", Json::Value(everyControlByte())},
    {"nul_inside", Json::Value(std::string("a\0b", 3))},
    {"utf8_as_it_is", Json::Value("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
    {"names_escaped_and_in_byte_order", objectOf({{"b", 1},
                                                  {"a\n", 2},
                                                  {"A", 3},
                                                  {"aa", 4},
                                                  {"a", 5},
                                                  {"", 6},
                                                  {std::string("a\0", 2), 7},
                                                  {"\xc3\xa9", 8}})},
    {"not_utf8", objectOf({{"err,\xff", "caf\xc3\xa9 \xfe"}, {"err,\xfe", 1}})},
    {"comment", withComment()},
    {"deep", arrayOf({arrayOf({objectOf({{"x", arrayOf({Json::Value(), "y"})}})})})},
    {"module_get_reply",
     objectOf({{"success", true},
               {"data", objectOf({{"enable", true},
                                  {"server", "logs.example.com"},
                                  {"port", 6514},
                                  {"protocol", "tcp"},
                                  {"level_filter", "err,warning"},
                                  {"app_filter", objectOf({{"vault", true}, {"rmc", false}})}})}})},
};

// GoogleTest finds this function by its name and argument type and uses it to print a parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.label; }

class ReplyWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ReplyWriter, WritesWhatJsoncppWrote) {
  const Json::Value& value = GetParam().value;
  const std::string line = VEXO::JsonLine(value);
  if (VEXO::TextsAreUtf8(value)) {
    EXPECT_EQ(line, jsoncppLine(value));
  } else {
    // Texts that are not UTF-8 are replaced first, as the writer always did.
    EXPECT_TRUE(vexo::IsUtf8(line.data(), line.size())) << line;
    Json::Value parsed;
    std::string why;
    // The line must also be readable as a client's JSON, and that reader refuses a name given
    // twice. So names that become equal after the replacement may not both be written under that
    // same name.
    EXPECT_EQ(VEXO::ReadClientJson(line, &parsed, &why), VEXO::ClientJson::kValid) << why;
  }
  std::string appended = "kept";
  VEXO::AppendJsonLine(value, &appended);
  // Appending must leave what the string already held and add the same bytes that JsonLine
  // returns.
  EXPECT_EQ(appended, "kept" + line);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyWriter, ::testing::ValuesIn(kWriter),
                         [](const auto& info) { return std::string(info.param.label); });

// Values made at random from the pieces above, nested, against jsoncpp's writer.
TEST(ReplyWriter, RandomValuesAreWrittenAsJsoncppWroteThem) {
  // The fixed seed gives the same numbers on each run, so a failure reported as "value 17" can be
  // reached again.
  std::mt19937 random(19);
  // Each piece is complete UTF-8, so any joining of them is valid too. That keeps the values off
  // the replacement path, where the output is not meant to equal jsoncpp's. The count of 11 is
  // repeated in the lambda below and must follow any change to this list.
  const std::string pieces[] = {"",     "a",        "\"",   "\\",     "\n", std::string("\0", 1),
                                "\x1f", "\xc3\xa9", "\x7f", "server", "/"};
  auto text = [&] {
    std::string out;
    for (int n = static_cast<int>(random() % 4); n > 0; --n) out += pieces[random() % 11];
    return out;
  };
  std::function<Json::Value(int)> make = [&](int depth) -> Json::Value {
    // Cases 0 to 4 are plain values, 5 and 6 are containers. From depth 4 on only plain values can
    // be drawn, so the recursion ends after at most four containers inside one another.
    switch (depth > 3 ? random() % 5 : random() % 7) {
      case 0:
        return Json::Value();
      case 1:
        return Json::Value(random() % 2 == 0);
      case 2:
        // Moves a 32-bit random number down by 2^31, giving signed values from -2147483648 to
        // 2147483647.
        return Json::Value(static_cast<Json::LargestInt>(random()) - (Json::LargestInt{1} << 31));
      case 3:
        // Shifts the random bits into the upper half, which gives unsigned values up to nearly
        // 2^64, many of them beyond the signed 64-bit range.
        return Json::Value(static_cast<Json::LargestUInt>(random()) << 32);
      case 4:
        return Json::Value(text());
      case 5: {
        Json::Value out(Json::arrayValue);
        for (int n = static_cast<int>(random() % 4); n > 0; --n) out.append(make(depth + 1));
        return out;
      }
      default: {
        Json::Value out(Json::objectValue);
        // Short random names often repeat, and a repeated name overwrites the earlier member, so
        // the object may end up smaller than the drawn count.
        for (int n = static_cast<int>(random() % 4); n > 0; --n) out[text()] = make(depth + 1);
        return out;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const Json::Value value = make(0);
    // Stops at the first difference, because one fault in the writer would otherwise be reported
    // for a great many values.
    ASSERT_EQ(VEXO::JsonLine(value), jsoncppLine(value)) << "value " << i;
  }
}

TEST(Loader, LogsWhatItLoadedAndListsTheMethods) {
  vexotest::ClearLog();
  ModuleRegistry registry;
  std::string error;
  ASSERT_TRUE(registry.LoadFile(VEXO_TEST_HOST_MODULE, &error)) << error;
  // One record covers the whole module, with the methods ordered by API, version and method. The
  // command line's list follows the same order.
  EXPECT_EQ(
      vexotest::CapturedLogTexts(),
      std::vector<std::string>{
          std::string("loaded module ") + VEXO_TEST_HOST_MODULE +
          ": 12 methods: Test.Host v1 echo, Test.Host v1 log, Test.Host v1 record, Test.Host v1 "
          "refuse, Test.Host v1 silent, "
          "Test.Host v1 stored, Test.Host v1 throw, Test.Host v1 throwcheck, Test.Host v1 twice, "
          "Test.Host v1 wait, Test.Host.File v1 download, Test.Host.File v1 upload"});
  std::vector<std::string> names;
  for (const VEXO::MethodBinding* m : registry.Methods()) {
    names.push_back(m->api + " " + std::to_string(m->version) + " " + m->method);
    // Each binding remembers the path exactly as it was passed to LoadFile; messages about a clash
    // between modules name it.
    EXPECT_EQ(m->module, VEXO_TEST_HOST_MODULE);
  }
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(names.front(), "Test.Host 1 echo");
  EXPECT_NE(registry.Find("Test.Host.File", 1, "upload"), nullptr);
  // Lookup is by exact case, and a method that is not there gives a null pointer.
  EXPECT_EQ(registry.Find("Test.Host.File", 1, "Upload"), nullptr);
}

TEST(Loader, RefusesAModuleWhoseRowsDoNotPair) {
  vexotest::ClearLog();
  ModuleRegistry registry;
  std::string error;
  // One unpaired row refuses the module as a whole. The same sentence goes to the caller through
  // the error and to the log, and the checks below show that nothing of the module stays
  // registered.
  EXPECT_FALSE(registry.LoadFile(VEXO_TEST_UNPAIRED_MODULE, &error));
  std::string expected = std::string("module ") + VEXO_TEST_UNPAIRED_MODULE +
                         " refused: method Test.Unpaired v1 lonely has no check row";
  EXPECT_EQ(error, expected);
  EXPECT_EQ(vexotest::CapturedLogTexts(), std::vector<std::string>{expected});
  EXPECT_TRUE(registry.Methods().empty());
  // Not even its paired method is served.
  EXPECT_EQ(
      registry.Dispatch("Test.Unpaired", 1, "echo", Json::Value(Json::objectValue)).httpStatus,
      404);
}

TEST(Loader, RefusesAMethodThatAnotherModuleServes) {
  ModuleRegistry registry;
  std::string error;
  ASSERT_TRUE(registry.LoadFile(VEXO_TEST_HOST_MODULE, &error));
  vexotest::ScratchDir dir;
  std::string copy = dir / "again.so";
  // A real copy is needed: dlopen recognises a file it has already loaded, even through a link,
  // and would hand back the same library. The copy is a different file and loads as a second
  // module.
  vexotest::WriteFile(copy, vexotest::ReadFile(VEXO_TEST_HOST_MODULE));
  // The refusal names the first clashing method, echo, and the module that already serves it.
  EXPECT_FALSE(registry.LoadFile(copy, &error));
  EXPECT_EQ(error, "module " + copy + " refused: method Test.Host v1 echo already served by " +
                       VEXO_TEST_HOST_MODULE);
  // The count is unchanged: the refused copy neither added a method nor displaced one.
  EXPECT_EQ(registry.Methods().size(), 12u);
}

TEST(Loader, RefusesFilesThatAreNoModules) {
  vexotest::ScratchDir dir;
  vexotest::WriteFile(dir / "text.so", "not an object");
  ModuleRegistry registry;
  std::string error;
  EXPECT_FALSE(registry.LoadFile(dir / "text.so", &error));
  // Only the start is compared, because the reason after it comes from the system's loader and its
  // wording can differ.
  EXPECT_EQ(error.rfind("module " + (dir / "text.so") + " refused: ", 0), 0u) << error;
  EXPECT_FALSE(registry.LoadFile(dir / "missing.so", &error));
}

TEST(Loader, DirectoryLoadsEverySharedObjectAndReportsTheRefusedOne) {
  vexotest::ScratchDir dir;
  ASSERT_EQ(symlink(VEXO_TEST_HOST_MODULE, (dir / "a.so").c_str()), 0);
  ASSERT_EQ(symlink(VEXO_TEST_UNPAIRED_MODULE, (dir / "b.so").c_str()), 0);
  vexotest::WriteFile(dir / "notes.txt", "not loaded");
  ModuleRegistry registry;
  std::string error;
  // The result is false as soon as one module is refused, yet the methods of a.so stay registered,
  // as the count below shows. The text file is passed over without an error, since its name does
  // not end in .so.
  EXPECT_FALSE(registry.LoadDirectory(dir.path(), &error));
  EXPECT_EQ(error, "module " + (dir / "b.so") +
                       " refused: method Test.Unpaired v1 lonely has no check row");
  EXPECT_EQ(registry.Methods().size(), 12u);
  // A directory that cannot be read replaces the earlier error text with its own, which ends in
  // the system's message for a missing path.
  EXPECT_FALSE(registry.LoadDirectory(dir / "missing", &error));
  EXPECT_EQ(error,
            "cannot read module directory " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
