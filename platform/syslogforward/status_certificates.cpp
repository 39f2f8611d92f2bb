// The status report's certificates: subject, issuer, expiry and fingerprint of each one in a
// PEM file (an uploaded CA file may be a bundle of the old and the new CA), and the warnings
// about those that expire. A file is parsed once per file identity: the page and the metrics
// read the status every few seconds, and the files change only at an upload or a renewal.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

struct TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// One certificate as its file gives it: its subject and not_after and, in full, its issuer
// and SHA-256 fingerprint (`fields`), and its expiry to count the days from at each report.
struct Parsed {
  Json::Value fields;
  std::unique_ptr<ASN1_TIME, TimeFree> notAfter;
};

Parsed parse(X509* cert, bool full) {
  Parsed out;
  out.fields = Json::Value(Json::objectValue);
  out.fields["subject"] = nameText(X509_get_subject_name(cert));
  if (full) out.fields["issuer"] = nameText(X509_get_issuer_name(cert));
  struct tm notAfter = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &notAfter) == 1) {
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &notAfter);
    out.fields["not_after"] = text;
  }
  out.notAfter.reset(ASN1_STRING_dup(X509_get0_notAfter(cert)));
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
      out.fields["sha256"] = hex;
    }
  }
  return out;
}

// One certificate in the report: its fields, and its expiry (expires_in_days from now, and
// expired).
Json::Value describe(const Parsed& cert) {
  Json::Value out = cert.fields;
  int days = 0;
  int seconds = 0;
  if (cert.notAfter && ASN1_TIME_diff(&days, &seconds, nullptr, cert.notAfter.get()) == 1) {
    out["expires_in_days"] = days;
    out["expired"] = days < 0 || (days == 0 && seconds <= 0);
  }
  return out;
}

// What tells one content of a file from another without reading it: a new file (an upload's
// rename) is a new inode, and a rewrite changes the size or the times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};
  timespec changed = {};
};

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// A file's times tick with the kernel's coarse clock (a few ms; a second or two on some file
// systems), so two writes of the same size within one tick leave the same identity: a file
// changed this recently is parsed at every report until it is older (as git treats an
// index entry as racy).
constexpr time_t kSettleSeconds = 2;

bool settled(const FileIdentity& id) {
  const time_t now = time(nullptr);
  return id.modified.tv_sec + kSettleSeconds < now && id.changed.tv_sec + kSettleSeconds < now;
}

// The certificates of the files parsed, by path and fullness, with the identity they were
// read at. Reports run on several threads of a host at once.
struct CacheEntry {
  FileIdentity identity;
  std::vector<std::shared_ptr<const Parsed>> certificates;
};
std::mutex gCacheLock;
std::map<std::pair<std::string, bool>, CacheEntry> gCache;
// A handful of files are ever read (the client CA, the device CA, the client certificate);
// past this many paths the cache starts again rather than grow.
constexpr size_t kCachePaths = 16;

// A certificate that expires within this many days is a warning of the status.
constexpr int kExpiryWarningDays = 30;

}  // namespace

Json::Value certificate(const std::string& path, bool full) {
  Json::Value out(Json::objectValue);
  out["installed"] = false;
  out["file"] = path;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return out;
  // The identity of the file opened, so that what is parsed is what it names.
  struct stat st;
  const bool known = fstat(fileno(file), &st) == 0;
  const FileIdentity identity = known ? identityOf(st) : FileIdentity{};
  const auto cacheKey = std::make_pair(path, full);
  std::vector<std::shared_ptr<const Parsed>> certificates;
  bool cached = false;
  if (known) {
    std::lock_guard<std::mutex> lock(gCacheLock);
    auto it = gCache.find(cacheKey);
    if (it != gCache.end() && it->second.identity == identity) {
      certificates = it->second.certificates;
      cached = true;
    }
  }
  if (!cached) {
    for (;;) {
      std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
      if (!cert) break;
      certificates.push_back(std::make_shared<const Parsed>(parse(cert.get(), full)));
    }
    // What a PEM reader leaves on the thread's error queue is not this report's business.
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(gCacheLock);
    if (known && settled(identity)) {
      if (gCache.size() >= kCachePaths && gCache.count(cacheKey) == 0) gCache.clear();
      gCache[cacheKey] = CacheEntry{identity, certificates};
    } else {
      gCache.erase(cacheKey);
    }
  }
  fclose(file);
  if (certificates.empty()) {
    out["error"] = "not a PEM certificate";
    return out;
  }
  Json::Value bundle(Json::arrayValue);
  for (const auto& cert : certificates) bundle.append(describe(*cert));
  out["installed"] = true;
  for (const std::string& key : bundle[0].getMemberNames()) out[key] = bundle[0][key];
  out["count"] = bundle.size();
  if (bundle.size() > 1) out["bundle"] = bundle;
  return out;
}

namespace {

// The warnings about one file's certificates (`name`: how they are called): each one (of a
// bundle too) that has expired or expires within kExpiryWarningDays.
void warnOf(const Json::Value& cert, const std::string& name, Json::Value* warnings) {
  if (!cert["installed"].asBool()) return;
  const Json::Value& all = cert.isMember("bundle") ? cert["bundle"] : Json::Value();
  const unsigned count = all.isArray() ? all.size() : 1;
  for (unsigned i = 0; i < count; ++i) {
    const Json::Value& one = all.isArray() ? all[i] : cert;
    if (!one["expires_in_days"].isInt()) continue;
    const int days = one["expires_in_days"].asInt();
    if (days >= kExpiryWarningDays) continue;
    std::string what = name + " " + one["subject"].asString();
    what += one["expired"].asBool()
                ? " expired on " + one["not_after"].asString()
                : " expires in " + std::to_string(days) + (days == 1 ? " day" : " days") + ", on " +
                      one["not_after"].asString();
    warnings->append(what);
  }
}

}  // namespace

// The warnings about the certificates, the destinations' own among them.
Json::Value certificateWarnings(const Json::Value& certificates) {
  const std::pair<const char*, const char*> names[] = {{"client_ca", "the client CA"},
                                                       {"device_ca", "the device CA"},
                                                       {"client_cert", "the client certificate"}};
  Json::Value warnings(Json::arrayValue);
  for (const auto& [key, name] : names) warnOf(certificates[key], name, &warnings);
  for (const Json::Value& own : certificates["destinations"]) {
    const std::string of = "destination " + std::to_string(own["id"].asInt()) + "'s ";
    warnOf(own["ca"], "the CA of " + of.substr(0, of.size() - 3), &warnings);
    warnOf(own["client_cert"], of + "client certificate", &warnings);
  }
  return warnings;
}

}  // namespace vexosyslog
