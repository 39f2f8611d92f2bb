// The host objects: the type rules behind GetAndCheck*, IsSet/IsInvalid for required and
// optional parameters, IsBelong, ParseJson, and a response keeping its first outcome.
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/webapi.h"
#include "vexo/webapi_host.h"

namespace {

using VEXO::APIRequest;

// One row of the type table: a JSON text and which of the three typed getters must accept it.
// TypeRules runs each row as its own test.
struct TypeCase {
  const char* label;
  const char* json;  // the parameter's value as JSON text; nullptr: absent
  bool isBool;
  bool isInt;
  bool isString;
};

const TypeCase kTypeCases[] = {
    {"true", "true", true, false, false},
    {"false", "false", true, false, false},
    {"zero", "0", false, true, false},
    {"one", "1", false, true, false},
    {"int_max", "2147483647", false, true, false},
    {"int_min", "-2147483648", false, true, false},
    {"beyond_int_max", "2147483648", false, false, false},
    {"beyond_int_min", "-2147483649", false, false, false},
    {"uint_max", "4294967295", false, false, false},
    {"fraction", "1.5", false, false, false},
    {"integral_real", "2.0", false, true, false},
    {"string", "\"udp\"", false, false, true},
    {"empty_string", "\"\"", false, false, true},
    {"numeric_string", "\"1\"", false, false, true},
    {"bool_string", "\"true\"", false, false, true},
    {"null", "null", false, false, false},
    {"array", "[1]", false, false, false},
    {"object", "{\"a\":1}", false, false, false},
};

class TypeRules : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeRules, PresentValueIsJudgedByItsJsonType) {
  const TypeCase& c = GetParam();
  Json::Value params(Json::objectValue);
  // The text is wrapped in an array and taken out again as element 0, so a bare scalar such as 1.5
  // is parsed as [1.5] and the test does not depend on how ParseJson treats a scalar at top level.
  params["p"] = VEXO::WebAPIUtil::ParseJson(std::string("[") + c.json + "]")[0];
  APIRequest request;
  VEXO::HostAccess::SetParams(request, params);
  // Necessity matters for absent parameters; a present value must be judged the same under both.
  for (auto necessity : {APIRequest::PARAM_REQUIRED, APIRequest::PARAM_OPTIONAL}) {
    auto b = request.GetAndCheckBool("p", necessity, nullptr);
    auto i = request.GetAndCheckInt("p", necessity, nullptr);
    auto s = request.GetAndCheckString("p", necessity, nullptr);
    // Being set means that the name is present, whatever its type. The string "1" read as an int
    // is set and invalid at once, and so is an explicit null.
    EXPECT_TRUE(b.IsSet());
    EXPECT_TRUE(i.IsSet());
    EXPECT_TRUE(s.IsSet());
    EXPECT_EQ(b.IsInvalid(), !c.isBool);
    EXPECT_EQ(i.IsInvalid(), !c.isInt);
    EXPECT_EQ(s.IsInvalid(), !c.isString);
  }
}

// The label becomes part of the test's name, so a new row needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, TypeRules, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TypeRules, MissingIsInvalidOnlyWhenRequired) {
  APIRequest request;
  VEXO::HostAccess::SetParams(request, Json::Value(Json::objectValue));
  auto required = request.GetAndCheckInt("port", APIRequest::PARAM_REQUIRED, nullptr);
  auto optional = request.GetAndCheckInt("port", APIRequest::PARAM_OPTIONAL, nullptr);
  // The two flags answer different questions. An absent required parameter is unset and invalid,
  // an absent optional one is unset but valid, so IsInvalid being false does not prove there is a
  // value to read.
  EXPECT_FALSE(required.IsSet());
  EXPECT_TRUE(required.IsInvalid());
  EXPECT_FALSE(optional.IsSet());
  EXPECT_FALSE(optional.IsInvalid());
  auto b = request.GetAndCheckBool("enable", APIRequest::PARAM_REQUIRED, nullptr);
  auto s = request.GetAndCheckString("server", APIRequest::PARAM_OPTIONAL, nullptr);
  EXPECT_TRUE(b.IsInvalid());
  EXPECT_FALSE(s.IsInvalid());
}

TEST(TypeRules, NamesAreExact) {
  Json::Value params(Json::objectValue);
  params["Port"] = 1;
  APIRequest request;
  VEXO::HostAccess::SetParams(request, params);
  // A name that differs only in case counts as absent, for the typed getters and for GetParam
  // alike.
  EXPECT_FALSE(request.GetAndCheckInt("port", APIRequest::PARAM_OPTIONAL, nullptr).IsSet());
  EXPECT_TRUE(request.GetParam("port", Json::Value()).isNull());
  EXPECT_EQ(request.GetParam("Port", Json::Value()).asInt(), 1);
}

TEST(TypeRules, ParameterCopiesKeepTheirJudgement) {
  Json::Value params(Json::objectValue);
  params["enable"] = "yes";
  APIRequest request;
  VEXO::HostAccess::SetParams(request, params);
  // A default-constructed parameter is unset. The string "yes" is then set but invalid as a bool,
  // and both flags have to survive the assignment and the copy construction.
  VEXO::APIParameter<bool> kept;
  EXPECT_FALSE(kept.IsSet());
  kept = request.GetAndCheckBool("enable", APIRequest::PARAM_REQUIRED, nullptr);
  VEXO::APIParameter<bool> copy(kept);
  EXPECT_TRUE(copy.IsSet());
  EXPECT_TRUE(copy.IsInvalid());
}

TEST(GetParam, AbsentGivesTheDefaultAndPresentTheValue) {
  Json::Value params(Json::objectValue);
  params["app_filter"]["kernel"] = true;
  params[""] = "empty name";
  APIRequest request;
  VEXO::HostAccess::SetParams(request, params);
  EXPECT_TRUE(request.GetParam("missing", Json::Value()).isNull());
  // A default of 7 shows that the caller's own default comes back, which a null default could not
  // tell apart from a plain missing value.
  EXPECT_EQ(request.GetParam("missing", Json::Value(7)).asInt(), 7);
  EXPECT_TRUE(request.GetParam("app_filter", Json::Value())["kernel"].asBool());
  EXPECT_EQ(request.GetParam("", Json::Value()).asString(), "empty name");
}

struct BelongCase {
  const char* label;
  // Held as a Json::Value, not as a string, so that the "number" row can pass 1.
  Json::Value value;
  bool belongs;
};

TEST(IsBelong, ComparesExactlyCaseIncluded) {
  const Json::Value list = VEXO::WebAPIUtil::ParseJson("[\"udp\", \"tcp\"]");
  ASSERT_TRUE(list.isArray());
  const BelongCase cases[] = {
      {"first", "udp", true},    {"second", "tcp", true},   {"upper", "UDP", false},
      {"mixed", "Tcp", false},   {"padded", " udp", false}, {"prefix", "ud", false},
      {"longer", "udpx", false}, {"empty", "", false},      {"number", 1, false},
  };
  for (const BelongCase& c : cases) {
    Json::Value params(Json::objectValue);
    params["protocol"] = c.value;
    APIRequest request;
    VEXO::HostAccess::SetParams(request, params);
    // For the "number" row this getter gives a parameter that is set but invalid, and such a
    // parameter must not belong to the list either.
    auto p = request.GetAndCheckString("protocol", APIRequest::PARAM_REQUIRED, nullptr);
    EXPECT_EQ(VEXO::APIValidator::IsBelong(p, list), c.belongs) << c.label;
  }
}

TEST(IsBelong, AbsentParameterOrNonArrayNeverBelongs) {
  APIRequest request;
  VEXO::HostAccess::SetParams(request, Json::Value(Json::objectValue));
  auto absent = request.GetAndCheckString("format", APIRequest::PARAM_OPTIONAL, nullptr);
  EXPECT_FALSE(VEXO::APIValidator::IsBelong(absent, VEXO::WebAPIUtil::ParseJson("[\"\"]")));
  Json::Value params(Json::objectValue);
  params["format"] = "bsd";
  // The same request is given new parameters, so the getter below sees "bsd" where the earlier one
  // found nothing.
  VEXO::HostAccess::SetParams(request, params);
  auto set = request.GetAndCheckString("format", APIRequest::PARAM_OPTIONAL, nullptr);
  // The second argument equals the parameter's value but is a bare string. Only an array can have
  // members, so the answer is still false.
  EXPECT_FALSE(VEXO::APIValidator::IsBelong(set, Json::Value("bsd")));
  EXPECT_TRUE(
      VEXO::APIValidator::IsBelong(set, VEXO::WebAPIUtil::ParseJson("[\"bsd\", \"ietf\"]")));
}

TEST(ParseJson, ListTextsGiveArraysAndNonJsonGivesNull) {
  Json::Value formats = VEXO::WebAPIUtil::ParseJson("[\"bsd\", \"ietf\"]");
  ASSERT_TRUE(formats.isArray());
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].asString(), "bsd");
  EXPECT_EQ(formats[1].asString(), "ietf");
  // A cut-off array, bare words and text after a complete value all give null, so callers can
  // detect bad text with one isNull check.
  EXPECT_TRUE(VEXO::WebAPIUtil::ParseJson("[\"bsd\",").isNull());
  EXPECT_TRUE(VEXO::WebAPIUtil::ParseJson("not json").isNull());
  EXPECT_TRUE(VEXO::WebAPIUtil::ParseJson("{} trailing").isNull());
}

TEST(ParseJson, TextNestedPastTheReadersLimitGivesNullWithoutThrowing) {
  // The text is well formed but 1002 levels deep, one object around 1001 arrays. JsonCpp's reader
  // throws once nesting passes its stack limit, 1000 by default, and ParseJson has to turn that
  // into null.
  const std::string deep = "{\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}";
  // Starting from 7 makes the null check below prove that the call returned and its result was
  // assigned.
  Json::Value value(7);
  EXPECT_NO_THROW(value = VEXO::WebAPIUtil::ParseJson(deep));
  EXPECT_TRUE(value.isNull());
  EXPECT_TRUE(VEXO::WebAPIUtil::ParseJson(std::string(100000, '[')).isNull());
}

TEST(Response, KeepsTheFirstOutcome) {
  {
    VEXO::APIResponse response;
    EXPECT_EQ(VEXO::HostAccess::GetOutcome(response).kind, VEXO::Outcome::None);
    EXPECT_TRUE(VEXO::HostAccess::OutputEnabled(response));
    Json::Value reason;
    reason["name"] = "port";
    reason["reason"] = "type";
    // The first call fixes the outcome. Neither the success nor the second error after it may
    // change the kind, the code 120 or the data.
    response.SetError(120, reason);
    response.SetSuccess(Json::Value("later"));
    response.SetError(5001, Json::Value());
    VEXO::Outcome o = VEXO::HostAccess::GetOutcome(response);
    EXPECT_EQ(o.kind, VEXO::Outcome::Error);
    EXPECT_EQ(o.code, 120);
    EXPECT_EQ(o.data, reason);
  }
  {
    VEXO::APIResponse response;
    // Success with null data is still an outcome, distinct from None, so the error that follows is
    // ignored.
    response.SetSuccess(Json::Value());
    response.SetError(5002, Json::Value());
    VEXO::Outcome o = VEXO::HostAccess::GetOutcome(response);
    EXPECT_EQ(o.kind, VEXO::Outcome::Success);
    EXPECT_TRUE(o.data.isNull());
    // The output switch is separate from the outcome and can still be changed after one is set.
    response.SetEnableOutput(false);
    EXPECT_FALSE(VEXO::HostAccess::OutputEnabled(response));
  }
}

TEST(Download, WithoutARequestBeingServedDoesNothing) {
  VEXO::APIDownload download;
  EXPECT_FALSE(download.SetHeader("Content-Type", "text/plain"));
  // /dev/null can be opened, so the false result comes from there being no request and not from a
  // missing file.
  EXPECT_FALSE(download.Output("/dev/null"));
}

}  // namespace
