// HTTPS: the server certificate, the plain-HTTP rule and HSTS.
#include "http_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "vexo/files.h"

// Keeps a server certificate that is signed by the device's own CA and names the device, and
// applies the rules for plain HTTP. EnsureServerCert reuses the stored pair while ServerCertDue
// finds no reason against it, and otherwise issues a new one for the given names, which
// DeviceNames can gather. PlainHttpAllowed tells loopback peers from others; HttpsLocation and
// QueuePlainRefused build the answer that sends a client to HTTPS. QueueResponse adds the HSTS
// header to replies on TLS connections.
extern char** environ;

namespace VEXO {
namespace http {

namespace {

// The age is in seconds: 365 days of 86400.
constexpr const char* kHsts = "max-age=31536000";

// The free function is part of the type, so these pointers carry no extra state and every early
// return below releases its OpenSSL objects.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Reads the first certificate of the text, which in server.crt is the server's own, as the CA
// follows it. The BIO reads `pem` in place without a copy. The result is null when nothing parses.
X509Ptr readCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// An empty file counts as read and gives an empty text; it is the parsing afterwards that turns it
// down.
bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return !in.bad();
}

// Writes `text` to PATH with `mode` by a rename over it, so a reader sees the old or the new,
// and never an empty key after a crash.
bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  return static_cast<bool>(vexo::writeFileAtomic(path, text, mode, vexo::kWriteSyncFile));
}

// Runs one of the two writers below on a memory BIO. The bytes belong to the BIO, so they are
// copied into the string before it is freed; a failure gives an empty string.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int writeCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }
// No cipher is passed, so the key's PEM is unencrypted and only the file's mode guards it on disk.
int writeKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

// The context supplies both certificates because the key identifiers are computed from them: the
// subject's from `cert`, the authority's from `issuer`. X509_add_ext stores a copy, so the local
// extension is freed either way.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string altNames(const ServerNames& names) {
  std::string out;
  for (const auto& dns : names.dns) out += (out.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : names.addresses) out += (out.empty() ? "IP:" : ",IP:") + ip;
  return out;
}

// A new server certificate for `names`, issued by the CA, with `key`.
X509Ptr issue(X509* ca, EVP_PKEY* caKey, EVP_PKEY* key, const ServerNames& names) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the serial number within 16 bytes, since a DER integer with that
  // bit set needs a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) return nullptr;
  // The subject belongs to the certificate and must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = names.dns.empty() ? "localhost" : names.dns.front();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VEXO"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The order matters: the public key must be set before the subject key identifier is hashed from
  // it, and the signature comes last because it covers everything before it. Validity starts 300
  // seconds in the past, so a client whose clock is up to five minutes slow still accepts a new
  // certificate.
  ok = X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * kServerCertDays) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1 &&
       addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
       addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature") &&
       addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth") &&
       addExtension(cert.get(), ca, NID_subject_key_identifier, "hash") &&
       addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid,issuer") &&
       addExtension(cert.get(), ca, NID_subject_alt_name, altNames(names)) &&
       X509_sign(cert.get(), caKey, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

// Runs PROGRAM DIR and waits for it; true when it exits 0.
bool runMkcert(const std::string& program, const std::string& dir) {
  // The argument array must end in a null pointer. posix_spawn does not search PATH, so `program`
  // has to be a usable path.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                             nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  // Waiting also reaps the child; a signal that interrupts the wait only restarts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A program killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the order of first insertion, which leaves the device's own name at the front for the
// certificate's CN. Empty values are dropped, so callers need not test for them.
void addUnique(std::vector<std::string>* list, const std::string& value) {
  if (!value.empty() && std::find(list->begin(), list->end(), value) == list->end()) {
    list->push_back(value);
  }
}

}  // namespace

ServerNames DeviceNames() {
  ServerNames names;
  char host[256] = "";
  // The buffer starts zeroed and its last byte is never offered, so even a truncated name is
  // terminated.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string name(host);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    addUnique(&names.dns, name);
    // "Box.lan" gives "box.lan" and "box"; a name without a dot gives itself again, which is
    // dropped as a duplicate.
    addUnique(&names.dns, name.substr(0, name.find('.')));
  }
  addUnique(&names.dns, "localhost");
  struct ifaddrs* all = nullptr;
  if (::getifaddrs(&all) == 0) {
    for (struct ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
      // An interface may be listed without an address.
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = "";
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const in6_addr* six = &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        // A link-local address needs an interface's scope to be reached, and a certificate's IP
        // name has no room for one.
        if (IN6_IS_ADDR_LINKLOCAL(six)) continue;
        inet_ntop(AF_INET6, six, text, sizeof text);
      }
      // An address of another family leaves `text` empty and so adds nothing.
      addUnique(&names.addresses, text);
    }
    ::freeifaddrs(all);
  }
  // Added explicitly so that loopback is named even when the interfaces cannot be listed.
  addUnique(&names.addresses, "127.0.0.1");
  addUnique(&names.addresses, "::1");
  return names;
}

// Returns an empty string when the certificate may stay in use, otherwise the first reason found
// against it. It looks at the certificate only; whether the key belongs to it is checked by
// EnsureServerCert.
std::string ServerCertDue(const std::string& certPem, const std::string& caPem,
                          const ServerNames& names, int renewDays, time_t now) {
  X509Ptr cert = readCert(certPem);
  if (!cert) return "it does not parse";
  X509Ptr ca = readCert(caPem);
  if (!ca) return "the CA certificate does not parse";
  // The device CA is the only trusted certificate in this store, so a certificate from any other
  // issuer is due. The context is declared after the store it uses and is therefore freed before
  // it.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return "it cannot be verified";
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Verification uses the caller's `now`, the same moment that the renewal test below counts from.
  X509_STORE_CTX_set_time(ctx.get(), 0, now);
  if (X509_verify_cert(ctx.get()) != 1) {
    return std::string("it does not verify against the device CA: ") +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }
  time_t soon = now + static_cast<time_t>(renewDays) * 86400;
  // With renewDays at 30, a certificate that ends in 29 days is due and one that ends in 31 is
  // not. X509_cmp_time returns 0 on an error, so an unreadable date also counts as due.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) {
    return "it expires within " + std::to_string(renewDays) + " days";
  }
  // Each wanted name must be present, but extra ones do no harm: an address that the device has
  // lost does not force a new certificate, while a gained one does.
  for (const auto& dns : names.dns) {
    if (X509_check_host(cert.get(), dns.c_str(), dns.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                        nullptr) != 1) {
      return "it does not name " + dns;
    }
  }
  for (const auto& ip : names.addresses) {
    if (X509_check_ip_asc(cert.get(), ip.c_str(), 0) != 1) return "it does not name " + ip;
  }
  return "";
}

bool EnsureServerCert(const std::string& dir, const std::string& mkcert, const ServerNames& names,
                      std::string* keyPem, std::string* certPem, bool* renewed, std::string* why) {
  *renewed = false;
  // What a writer killed part way left (a key's temporary holds the key): gone first.
  vexo::removeEntries(dir,
                      [](int, const char* name) { return vexo::isDeadWritersTemporary(name); });
  const std::string caCrt = dir + "/ca.crt", caKeyFile = dir + "/ca.key";
  const std::string crt = dir + "/server.crt", keyFile = dir + "/server.key";
  if ((::access(caCrt.c_str(), F_OK) != 0 || ::access(caKeyFile.c_str(), F_OK) != 0) &&
      !runMkcert(mkcert, dir)) {
    *why = "cannot create the device CA in " + dir + " with " + mkcert;
    return false;
  }
  std::string caPem, caKeyPem;
  if (!readFile(caCrt, &caPem) || !readFile(caKeyFile, &caKeyPem)) {
    *why = "cannot read the device CA in " + dir;
    return false;
  }
  std::string oldCert, oldKey;
  bool haveOld = readFile(crt, &oldCert) && readFile(keyFile, &oldKey);
  std::string due = haveOld
                        ? ServerCertDue(oldCert, caPem, names, kServerCertRenewDays, time(nullptr))
                        : "there is none";
  if (haveOld && due.empty()) {
    KeyPtr key = readKey(oldKey);
    X509Ptr cert = readCert(oldCert);
    if (key && cert && X509_check_private_key(cert.get(), key.get()) == 1) {
      *keyPem = oldKey;
      *certPem = oldCert;
      return true;
    }
    due = "its key does not match it";
  }
  X509Ptr ca = readCert(caPem);
  KeyPtr caKey = readKey(caKeyPem);
  if (!ca || !caKey) {
    *why = "the device CA in " + dir + " does not parse";
    return false;
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert = key ? issue(ca.get(), caKey.get(), key.get(), names) : nullptr;
  if (!cert) {
    *why = "cannot issue a server certificate (" + due + ")";
    return false;
  }
  *keyPem = pemOf(writeKey, key.get());
  *certPem = pemOf(writeCert, cert.get()) + caPem;  // the chain: the CA after it
  if (keyPem->empty() || !writeFile(keyFile, *keyPem, 0600) || !writeFile(crt, *certPem, 0644)) {
    *why = "cannot write " + crt + " and " + keyFile;
    return false;
  }
  *renewed = true;
  *why = due;
  return true;
}

bool PlainHttpAllowed(const sockaddr* peer) {
  if (peer == nullptr) return false;
  if (peer->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (peer->sa_family == AF_INET6) {
    const in6_addr* six = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(six)) return true;
    // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d, with the first IPv4 byte at index
    // 12.
    return IN6_IS_ADDR_V4MAPPED(six) && six->s6_addr[12] == 127;
  }
  return false;
}

namespace {

// The host part of a Host header's text (its port dropped), lower-cased; "" when it has none.
std::string hostOfHeader(const char* header) {
  std::string host = header == nullptr ? "" : header;
  if (!host.empty() && host.front() == '[') return "";  // an IP literal: the address serves
  host = host.substr(0, host.find(':'));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();  // "nas.example." is "nas.example"
  return host;
}

// `local` as a URL's host: an IPv4 address, an IPv6 one in brackets (an IPv4-mapped one as
// its IPv4 address); "" for a link-local IPv6 address (a URL would need its zone) or none.
std::string hostOfAddress(const sockaddr* local) {
  char text[INET6_ADDRSTRLEN] = "";
  if (local == nullptr) return "";
  if (local->sa_family == AF_INET) {
    const in_addr* four = &reinterpret_cast<const sockaddr_in*>(local)->sin_addr;
    if (four->s_addr == htonl(INADDR_ANY)) return "";
    return inet_ntop(AF_INET, four, text, sizeof text) != nullptr ? text : "";
  }
  if (local->sa_family != AF_INET6) return "";
  const in6_addr* six = &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(six)) {
    return inet_ntop(AF_INET, &six->s6_addr[12], text, sizeof text) != nullptr ? text : "";
  }
  if (IN6_IS_ADDR_LINKLOCAL(six) || IN6_IS_ADDR_UNSPECIFIED(six)) return "";
  if (inet_ntop(AF_INET6, six, text, sizeof text) == nullptr) return "";
  return std::string("[") + text + "]";
}

// The path and query of a request target as it came (origin form; the authority of an
// absolute one dropped), or "/" when it holds a byte that a Location cannot carry as it is.
std::string pathAndQuery(const char* target) {
  std::string path = target == nullptr ? "" : target;
  for (const char* scheme : {"http://", "https://"}) {
    if (strncasecmp(path.c_str(), scheme, strlen(scheme)) == 0) {
      size_t slash = path.find_first_of("/?", strlen(scheme));
      path = slash == std::string::npos ? "/" : path.substr(slash);
      break;
    }
  }
  if (!path.empty() && path.front() == '?') path.insert(0, "/");
  if (path.empty() || path.front() != '/') return "/";
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return "/";
  }
  return path;
}

}  // namespace

std::string HttpsLocation(const char* hostHeader, const std::vector<std::string>& deviceNames,
                          const sockaddr* local, int tlsPort, const char* target) {
  std::string host;
  const std::string asked = hostOfHeader(hostHeader);
  for (const auto& name : deviceNames) {
    // "localhost" names the client's own machine to a client that is not on the device.
    if (!asked.empty() && name == asked && name != "localhost") host = name;
  }
  if (host.empty()) host = hostOfAddress(local);
  if (host.empty()) host = deviceNames.empty() ? "localhost" : deviceNames.front();
  std::string location = "https://" + host;
  if (tlsPort != 443) location += ":" + std::to_string(tlsPort);
  return location + pathAndQuery(target);
}

MHD_Result QueuePlainRefused(MHD_Connection* connection, const char* method,
                             const std::string& location, int* status) {
  const bool fetch =
      strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  // Only GET and HEAD are redirected. A 308 makes a client repeat the method and body, so other
  // methods get a 403 whose text names the HTTPS address.
  const bool redirect = fetch && !location.empty();
  std::string text = location.empty()
                         ? "plain HTTP is served to loopback clients only\n"
                         : "plain HTTP is served to loopback clients only: use " + location + "\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), &text[0], MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (redirect) MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
  *status = redirect ? MHD_HTTP_PERMANENT_REDIRECT : MHD_HTTP_FORBIDDEN;
  MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(*status), response);
  MHD_destroy_response(response);
  return rc;
}

bool IsTlsConnection(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  // Without a TLS session the library gives no session information, which reads as plain HTTP.
  return info != nullptr && info->tls_session != nullptr;
}

// The header is added on TLS connections only, as browsers ignore HSTS received over plain HTTP.
// The caller keeps its reference to the response and must destroy it, whatever this returns.
MHD_Result QueueResponse(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (IsTlsConnection(connection)) {
    MHD_add_response_header(response, "Strict-Transport-Security", kHsts);
  }
  return MHD_queue_response(connection, status, response);
}

}  // namespace http
}  // namespace VEXO
