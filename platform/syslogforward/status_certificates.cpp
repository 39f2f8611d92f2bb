// The status report's certificates: subject, issuer, expiry and fingerprint of each one in a
// PEM file (an uploaded CA file may be a bundle of the old and the new CA), and the warnings
// about those that expire.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <time.h>

#include <memory>
#include <string>
#include <utility>

#include "status_parts.h"

namespace vexosyslog {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

// One certificate: its subject, expiry (not_after; expires_in_days from now, and expired)
// and, in full, its issuer and SHA-256 fingerprint.
Json::Value describe(X509* cert, bool full) {
  Json::Value out(Json::objectValue);
  out["subject"] = nameText(X509_get_subject_name(cert));
  if (full) out["issuer"] = nameText(X509_get_issuer_name(cert));
  struct tm notAfter = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &notAfter) == 1) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &notAfter);
    out["not_after"] = text;
  }
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) == 1) {
    out["expires_in_days"] = days;
    out["expired"] = days < 0 || (days == 0 && seconds <= 0);
  }
  if (full) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
      std::string hex;
      char byte[4];
      for (unsigned int i = 0; i < length; ++i) {
        snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
        hex += byte;
      }
      out["sha256"] = hex;
    }
  }
  return out;
}

// A certificate that expires within this many days is a warning of the status.
constexpr int kExpiryWarningDays = 30;

}  // namespace

Json::Value certificate(const std::string& path, bool full) {
  Json::Value out(Json::objectValue);
  out["installed"] = false;
  out["file"] = path;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return out;
  Json::Value bundle(Json::arrayValue);
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    if (!cert) break;
    bundle.append(describe(cert.get(), full));
  }
  fclose(file);
  if (bundle.empty()) {
    out["error"] = "not a PEM certificate";
    return out;
  }
  out["installed"] = true;
  for (const std::string& key : bundle[0].getMemberNames()) out[key] = bundle[0][key];
  out["count"] = bundle.size();
  if (bundle.size() > 1) out["bundle"] = bundle;
  return out;
}

// The warnings about the certificates: each one (of a bundle too) that has expired or
// expires within kExpiryWarningDays.
Json::Value certificateWarnings(const Json::Value& certificates) {
  const std::pair<const char*, const char*> names[] = {{"client_ca", "the client CA"},
                                                       {"device_ca", "the device CA"},
                                                       {"client_cert", "the client certificate"}};
  Json::Value warnings(Json::arrayValue);
  for (const auto& [key, name] : names) {
    const Json::Value& cert = certificates[key];
    if (!cert["installed"].asBool()) continue;
    const Json::Value& all = cert.isMember("bundle") ? cert["bundle"] : Json::Value();
    const unsigned count = all.isArray() ? all.size() : 1;
    for (unsigned i = 0; i < count; ++i) {
      const Json::Value& one = all.isArray() ? all[i] : cert;
      if (!one["expires_in_days"].isInt()) continue;
      const int days = one["expires_in_days"].asInt();
      if (days >= kExpiryWarningDays) continue;
      std::string what = std::string(name) + " " + one["subject"].asString();
      what += one["expired"].asBool()
                  ? " expired on " + one["not_after"].asString()
                  : " expires in " + std::to_string(days) + (days == 1 ? " day" : " days") +
                        ", on " + one["not_after"].asString();
      warnings.append(what);
    }
  }
  return warnings;
}

}  // namespace vexosyslog
