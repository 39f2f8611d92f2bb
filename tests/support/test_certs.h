// Test helpers around the real openssl: run a program and take its output, make test
// certificates, and keep openssl off the system's configuration.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "vexo/vlibc_argv.h"

namespace vexotest {

constexpr char kOpenssl[] = "/usr/bin/openssl";

struct RunResult {
  int exitCode = -1;  // -1: did not start or did not exit normally
  std::string out;
};

// Runs `program` with `args` (no shell) and collects its standard output.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  RunResult result;
  FILE* stream = VLIBCPopenv(program.c_str(), "r", argv.data());
  if (stream == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), stream)) > 0) result.out.append(buf, n);
  int status = pclose(stream);
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Points every openssl that this process starts at a private configuration, so that the
// system's openssl.cnf is not read. Keep the object for the test's duration.
class PrivateOpensslConf {
 public:
  PrivateOpensslConf() {
    WriteFile(dir_ / "openssl.cnf",
              "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = unused\n"
              "[ ca_ext ]\nbasicConstraints = critical,CA:TRUE\n"
              "keyUsage = critical,keyCertSign,cRLSign\n");
    const char* old = getenv("OPENSSL_CONF");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("OPENSSL_CONF", (dir_ / "openssl.cnf").c_str(), 1);
    // Nor the system's trust store: no test certificate chains to it.
    setenv("SSL_CERT_FILE", (dir_ / "no-trust.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (dir_ / "no-trust").c_str(), 1);
  }
  PrivateOpensslConf(const PrivateOpensslConf&) = delete;
  PrivateOpensslConf& operator=(const PrivateOpensslConf&) = delete;
  ~PrivateOpensslConf() {
    if (hadOld_) {
      setenv("OPENSSL_CONF", old_.c_str(), 1);
    } else {
      unsetenv("OPENSSL_CONF");
    }
  }

 private:
  ScratchDir dir_;
  bool hadOld_ = false;
  std::string old_;
};

// A self-signed CA certificate with subject "/CN=`cn`" at `crtPath` (its key beside it).
inline bool MakeCACert(const std::string& crtPath, const std::string& cn) {
  return Run(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", crtPath + ".key", "-out", crtPath, "-days", "2",
                        "-subj", "/CN=" + cn, "-extensions", "ca_ext"})
             .exitCode == 0;
}

// The subject-name hash that openssl prints for the certificate, without the newline.
inline std::string SubjectHash(const std::string& crtPath) {
  std::string out = Run(kOpenssl, {"x509", "-noout", "-hash", "-in", crtPath}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A CA and a server certificate it signs for `name` (and the address 127.0.0.1), made in
// `dir` (which must exist): ca.crt, server.crt, server.key.
struct ServerPki {
  std::string caFile, certFile, keyFile;
};
inline bool MakeServerPki(const std::string& dir, const std::string& name, ServerPki* pki) {
  *pki = {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  const std::string cnf = dir + "/pki.cnf";
  WriteFile(cnf,
            "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=unused\n"
            "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
            "[srv]\nsubjectAltName=DNS:" +
                name + ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::string> key = {"-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:P-256",
                                        "-nodes",  "-config", cnf};
  std::vector<std::string> ca = {"req",   "-x509",       "-keyout",     dir + "/ca.key",
                                 "-out",  pki->caFile,   "-days",       "2",
                                 "-subj", "/CN=Test CA", "-extensions", "ca"};
  ca.insert(ca.end(), key.begin(), key.end());
  std::vector<std::string> csr = {"req",   "-keyout",    pki->keyFile, "-out", dir + "/server.csr",
                                  "-subj", "/CN=" + name};
  csr.insert(csr.end(), key.begin(), key.end());
  return Run(kOpenssl, ca).exitCode == 0 && Run(kOpenssl, csr).exitCode == 0 &&
         Run(kOpenssl, {"x509", "-req", "-in", dir + "/server.csr", "-CA", pki->caFile, "-CAkey",
                        dir + "/ca.key", "-CAcreateserial", "-out", pki->certFile, "-days", "2",
                        "-extfile", cnf, "-extensions", "srv"})
                 .exitCode == 0;
}

}  // namespace vexotest
