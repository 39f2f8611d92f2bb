// "upload_tls": a destination's own CA, or its own client certificate and key, taken as PEM
// text, judged (the CA as the syslog client's upload judges it, then parsed; the certificate
// parsed and its key matched), stored atomically under the service's TLS directory (the CA
// and the certificate 0644, the key 0600), and chosen for the destination, which is applied as
// a "set" is. The key is never shown, logged or quoted.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "destination_json.h"
#include "destination_tls.h"
#include "destinations_api.h"
#include "vexo/files.h"
#include "vexo/utf8.h"

namespace vexosyslog {
namespace {

// Larger than any CA bundle or certificate chain a collector needs.
constexpr size_t kMaxPemBytes = 65536;
constexpr char kBom[] = "\xEF\xBB\xBF";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> memoryOf(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The PEM text `given` without a leading byte-order mark; false with `why` when it is no text
// certificate as the syslog client's upload takes one (its first line UTF-8, holding
// "CERTIFICATE"), or when no certificate in it parses.
bool certificateText(const Json::Value& given, std::string* pem, std::string* why) {
  if (!given.isString()) {
    *why = "type";
    return false;
  }
  std::string text = given.asString();
  if (text.empty() || text.size() > kMaxPemBytes) {
    *why = "must be PEM text of 1 to 65536 bytes";
    return false;
  }
  const std::string firstLine = text.substr(0, text.find('\n'));
  if (!vexo::IsUtf8(firstLine.data(), firstLine.size()) ||
      firstLine.find("CERTIFICATE") == std::string::npos) {
    *why = "is not a PEM certificate: its first line is no certificate's";
    return false;
  }
  // The file is stored readable by all (the status and the engine read it): a private key
  // pasted with the certificate would be too.
  if (text.find("PRIVATE KEY-----") != std::string::npos) {
    *why = "holds a private key: certificates only (the client certificate's key as client_key)";
    return false;
  }
  if (text.rfind(kBom, 0) == 0) text.erase(0, 3);
  auto bio = memoryOf(text);
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                           : nullptr);
  ERR_clear_error();
  if (!cert) {
    *why = "is not a PEM certificate: none in it can be read";
    return false;
  }
  *pem = text;
  return true;
}

// The client certificate and its key: the key an unencrypted PEM private key that belongs to
// the certificate.
bool clientPair(const Json::Value& certGiven, const Json::Value& keyGiven, std::string* certPem,
                std::string* keyPem, std::string* field, std::string* why) {
  *field = "client_cert";
  if (!certificateText(certGiven, certPem, why)) return false;
  *field = "client_key";
  if (!keyGiven.isString()) {
    *why = keyGiven.isNull() ? "required with client_cert" : "type";
    return false;
  }
  const std::string key = keyGiven.asString();
  if (key.empty() || key.size() > kMaxPemBytes) {
    *why = "must be PEM text of 1 to 65536 bytes";
    return false;
  }
  auto keyBio = memoryOf(key);
  // No pass phrase: the engine reads the key unattended.
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>(""))
             : nullptr);
  auto certBio = memoryOf(*certPem);
  std::unique_ptr<X509, X509Free> cert(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  const bool matches = pkey && cert && X509_check_private_key(cert.get(), pkey.get()) == 1;
  ERR_clear_error();
  if (!pkey) {
    *why = "is not an unencrypted PEM private key";
    return false;
  }
  if (!matches) {
    *why = "is not the key of client_cert";
    return false;
  }
  *keyPem = key;
  return true;
}

bool store(const ServiceConfig& config, int id, TlsFile file, const std::string& bytes,
           mode_t mode) {
  const std::string path = ownTlsPath(config, id, file);
  const vexo::WriteResult written = vexo::writeFileAtomic(
      path, bytes, mode,
      vexo::kWriteSyncFile | vexo::kWriteSyncDirectory | vexo::kWriteMakeDirectory);
  if (!written) {
    syslog(LOG_ERR, "vexosyslog: cannot store destination %d's TLS file %s", id, path.c_str());
    return false;
  }
  return true;
}

}  // namespace

DestinationsReply destinationsUploadTls(const Json::Value& params, const ServiceConfig& config) {
  const Json::Value& idValue = params["id"];
  if (!idValue.isInt()) return refusal(0, "id", idValue.isNull() ? "required" : "type");
  const int id = idValue.asInt();
  if (id < kFirstDestination || id > kMaxDestination) return refusal(0, "id", "must be 1 to 8");
  const bool ca = params.isMember("ca");
  const bool client = params.isMember("client_cert") || params.isMember("client_key");
  if (!ca && !client) return refusal(id, "ca", "required, or client_cert with client_key");
  if (ca && id == kFirstDestination) {
    return refusal(id, "ca",
                   "destination 1's CA is the syslog client's, uploaded through "
                   "VEXO.Core.SyslogClient \"upload\"");
  }
  std::string caPem, certPem, keyPem, field, why;
  if (ca && !certificateText(params["ca"], &caPem, &why)) return refusal(id, "ca", why);
  if (client &&
      !clientPair(params["client_cert"], params["client_key"], &certPem, &keyPem, &field, &why)) {
    return refusal(id, field, why);
  }

  EditLock lock(config.destinationsFile);
  if (!lock.held()) return failure(5001);
  Destination first;
  std::vector<Destination> further;
  if (!loadFirst(config, &first) ||
      loadDestinations(config.destinationsFile, &further, &first) < 0) {
    return failure(5001);
  }
  Destination* changed = &first;
  if (id != kFirstDestination) {
    changed = nullptr;
    for (Destination& d : further) {
      if (d.id == id) changed = &d;
    }
    if (changed == nullptr) return refusal(id, "id", "names a destination that does not exist");
  }
  const bool wasOn = anyOn(first, further);
  if (ca && !store(config, id, TlsFile::Ca, caPem, 0644)) return failure(5001);
  // The key first: a certificate never stands beside another certificate's key for long.
  if (client && (!store(config, id, TlsFile::ClientKey, keyPem, 0600) ||
                 !store(config, id, TlsFile::ClientCert, certPem, 0644))) {
    return failure(5001);
  }
  if (ca) changed->tlsOptions.ownCa = true;
  if (client) changed->tlsOptions.ownClient = true;
  if (saveDestinations(config.destinationsFile, further, &first) < 0) return failure(5001);
  syslog(LOG_INFO, "vexosyslog: destination %d's own %s stored", id,
         ca && client ? "CA and client certificate"
         : ca         ? "CA"
                      : "client certificate");
  Json::Value data(Json::objectValue);
  data["id"] = id;
  return applyStored(wasOn, anyOn(first, further), config, data);
}

}  // namespace vexosyslog
