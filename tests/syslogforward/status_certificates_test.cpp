// The status report's certificates: every certificate of an uploaded bundle, each one's
// days until it expires, and a warning for one that expires within 30 days or has expired,
// in the JSON report and the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "scratch_dir.h"
#include "scratch_service.h"
#include "status.h"

namespace {

using vexotest::ScratchDir;

// The tests write PEM files to the paths in config_ and then build a fresh report. They start no
// instance, so there is nothing to stop afterwards, and they write no settings file: the
// certificates are reported even without one.
class StatusCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    // ScratchServiceConfig only names paths. The directories that hold caFile, clientCert and
    // deviceCA have to be made here.
    std::filesystem::create_directories(dir_ / "keys");
    std::filesystem::create_directories(dir_ / "device");
  }
  // A self-signed certificate "CN=`cn`" (PEM) that expires `days` days from now (a
  // negative number: it has expired); made with OpenSSL itself, since openssl's commands
  // make no certificate that has expired already.
  static std::string make(const std::string& cn, int days) {
    // The smart pointers free the OpenSSL objects on the early returns too. An empty string stands
    // for failure, which the checks on the report then show.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return "";
    // The encoded version counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The name belongs to the certificate and must not be freed. It also serves as the issuer,
    // which makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // The start lies 730 days back, so a certificate that expired yesterday (`days` = -1) still
    // begins before it ends.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2L * 86400 * 365);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    // `data` points into the BIO's own buffer, which has no terminating zero. The string copies it
    // by length before the BIO is freed.
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
  }
  Json::Value status() { return vexosyslog::serviceStatus(config_.settingsFile, config_); }

  ScratchDir dir_;
  vexosyslog::ServiceConfig config_;
};

TEST_F(StatusCertificates, EveryCertificateOfABundleIsListed) {
  vexotest::WriteFile(config_.caFile, make("New CA", 400) + make("Old CA", 200));
  const Json::Value ca = status()["certificates"]["client_ca"];
  EXPECT_EQ(ca["subject"], "CN=New CA");  // the first, as before
  EXPECT_EQ(ca["count"].asInt(), 2);
  ASSERT_EQ(ca["bundle"].size(), 2u);
  EXPECT_EQ(ca["bundle"][0]["subject"], "CN=New CA");
  EXPECT_EQ(ca["bundle"][1]["subject"], "CN=Old CA");
  EXPECT_NE(ca["bundle"][0]["sha256"], ca["bundle"][1]["sha256"]);
  // Some time passes between making the certificate and reporting it, so 200 days may already
  // count as 199 whole ones. The range allows for that.
  EXPECT_TRUE(ca["bundle"][1]["expires_in_days"].asInt() >= 198 &&
              ca["bundle"][1]["expires_in_days"].asInt() <= 200)
      << Json::writeString(Json::StreamWriterBuilder(), ca);
  const std::string text = vexosyslog::statusText(status());
  EXPECT_NE(text.find("client CA:    CN=New CA, valid until "), std::string::npos) << text;
  // The second certificate is indented by 14 columns, the width of "client CA:" and its padding,
  // so the subjects line up.
  EXPECT_NE(text.find("\n              CN=Old CA, valid until "), std::string::npos) << text;
  EXPECT_EQ(status()["warnings"].size(), 0u);
}

TEST_F(StatusCertificates, ASingleCertificateHasNoBundle) {
  vexotest::WriteFile(config_.caFile, make("Only CA", 400));
  const Json::Value ca = status()["certificates"]["client_ca"];
  EXPECT_EQ(ca["count"].asInt(), 1);
  // A reader of the JSON must test for "bundle" before using it; "count" is there in both cases.
  EXPECT_FALSE(ca.isMember("bundle"));
}

struct Expiry {
  const char* label;
  int days;
  const char* warning;  // what the warning says after the subject; empty: no warning
};

// The 31-day row has slightly less than 31 days left when it is judged, which is still more than
// 30, so it must give no warning.
const Expiry kExpiries[] = {
    {"FarAway", 400, ""},
    {"AtTheEdge", 31, ""},
    {"WithinThirtyDays", 12, " expires in 1"},  // 11 or 12 whole days, by a second or so
    {"Expired", -1, " expired on "},
};

void PrintTo(const Expiry& e, std::ostream* os) { *os << e.label; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StatusExpiry : public StatusCertificates, public ::testing::WithParamInterface<Expiry> {};

TEST_P(StatusExpiry, WarnsWithinThirtyDays) {
  // Only the client certificate is installed. The missing CAs must add no warning, or the counts
  // below would be off.
  vexotest::WriteFile(config_.clientCert, make("Client", GetParam().days));
  const Json::Value report = status();
  const Json::Value warnings = report["warnings"];
  const std::string text = vexosyslog::statusText(report);
  if (*GetParam().warning == '\0') {
    EXPECT_EQ(warnings.size(), 0u) << Json::writeString(Json::StreamWriterBuilder(), warnings);
    EXPECT_EQ(text.find("warning:"), std::string::npos) << text;
    return;
  }
  ASSERT_EQ(warnings.size(), 1u) << Json::writeString(Json::StreamWriterBuilder(), warnings);
  const std::string said = warnings[0].asString();
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(said.rfind(std::string("the client certificate CN=Client") + GetParam().warning, 0), 0u)
      << said;
  EXPECT_NE(text.find("warning:      " + said + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Days, StatusExpiry, ::testing::ValuesIn(kExpiries),
                         [](const ::testing::TestParamInfo<Expiry>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
