// The status report's certificates: every certificate of an uploaded bundle, each one's
// days until it expires, and a warning for one that expires within 30 days or has expired,
// in the JSON report and the text; a file read again once it changed, however it changed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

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

// How a certificate file changes between two reports, and whether a certificate is there after.
struct Change {
  const char* label;
  void (*change)(const std::string& path, const std::string& next);
  const char* subject;  // the client CA's subject after; empty: none is installed
};

void renameOver(const std::string& path, const std::string& next) {
  vexotest::WriteFile(path + ".new", next);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}
void rewrite(const std::string& path, const std::string& next) { vexotest::WriteFile(path, next); }
void removeIt(const std::string& path, const std::string&) { ASSERT_EQ(unlink(path.c_str()), 0); }
void garble(const std::string& path, const std::string& next) {
  vexotest::WriteFile(path, std::string(next.size(), 'x'));
}

const Change kChanges[] = {
    {"RenamedOver", renameOver, "CN=Next CA"},  // an upload's way: a new file
    {"RewrittenInPlace", rewrite, "CN=Next CA"},
    {"Removed", removeIt, ""},
    {"NoLongerPEM", garble, ""},
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.label; }

class StatusCertificateChange : public StatusCertificates,
                                public ::testing::WithParamInterface<Change> {};

// The first report reads the file; the second, after the change, shows what the file holds
// then. The next file is as long as the first (names of one length, and signatures drawn
// again until they are too), so a rewrite in place keeps the file's size.
TEST_P(StatusCertificateChange, TheNextReportShowsTheFileAsItIsNow) {
  const std::string past = make("Past CA", 400) + make("Past CA", 200);
  std::string next;
  for (int i = 0; i < 100 && next.size() != past.size(); ++i) {
    next = make("Next CA", 100) + make("Next CA", 50);
  }
  ASSERT_EQ(next.size(), past.size());
  vexotest::WriteFile(config_.caFile, past);
  const Json::Value before = status()["certificates"]["client_ca"];
  ASSERT_EQ(before["subject"], "CN=Past CA");
  ASSERT_EQ(before["count"].asInt(), 2);
  GetParam().change(config_.caFile, next);
  const Json::Value report = status();
  const Json::Value after = report["certificates"]["client_ca"];
  if (*GetParam().subject == '\0') {
    EXPECT_FALSE(after["installed"].asBool())
        << Json::writeString(Json::StreamWriterBuilder(), after);
    EXPECT_FALSE(after.isMember("subject"));
    return;
  }
  EXPECT_EQ(after["subject"], GetParam().subject);
  EXPECT_EQ(after["count"].asInt(), 2);
  const int later = after["bundle"][1]["expires_in_days"].asInt();
  EXPECT_TRUE(later >= 48 && later <= 50) << Json::writeString(Json::StreamWriterBuilder(), after);
  EXPECT_TRUE(after["expires_in_days"].asInt() >= 98 && after["expires_in_days"].asInt() <= 100)
      << Json::writeString(Json::StreamWriterBuilder(), after);
  EXPECT_NE(after["sha256"], before["sha256"]);
}

INSTANTIATE_TEST_SUITE_P(Changes, StatusCertificateChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           return std::string(info.param.label);
                         });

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
