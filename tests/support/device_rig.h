// The device rig: a web API host started for a test (the staged device's, or a build's with
// modules and options of the test's own), its files in the test's scratch directory, waited
// for by its port file and stopped by its own pid; and the verbs that a test is told in
// (set, get, status, destinations), each one request through the host's HTTP entry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "child.h"
#include "http_client.h"

namespace vexotest {

// How a host of the rig is started. Every file that is not the device's lies in the host's
// directory; a path left empty is the device's own.
struct HostOptions {
  std::string program;               // "": the staged device's host program
  std::vector<std::string> wrapper;  // a program that runs the host (prlimit and its options)
  std::vector<std::string> modules;  // one "--module" each; none: the program's module directory
  std::string tokenFile;             // "--token-file"; "": the device's
  std::string uploadDir;             // "--upload-dir"; "": the device's
  std::string webRoot;               // "--web-root"
  std::string clientCaDir;           // "--client-ca-dir"
  // HTTPS beside plain HTTP: "--tls-listen 127.0.0.1:0" with its port file, the keys'
  // directory and the certificate script.
  bool tls = false;
  std::string tlsDir, mkcert;
  std::vector<std::string> extra;  // further options, after the rig's
  // The bound of each request of the host's client (a "set" may wait for a restart).
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // The bound of the start: the port file written, and of a stop.
  std::chrono::seconds bound = std::chrono::seconds(20);
};

// A host of the test's own: `program` with the `modules`, its token and upload directory
// private in `dir`.
HostOptions PrivateHost(const std::string& dir, const std::string& program,
                        std::vector<std::string> modules);

class Host {
 public:
  // Nothing starts until Start(); `dir` (an existing directory) holds the host's port files
  // and output.
  Host(std::string dir, HostOptions options);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Stops a host that still runs (SIGTERM, then SIGKILL past the bound).
  ~Host();

  // Starts the host and waits (bounded) until it serves: its port file written, its token read.
  // A failure says what the host said.
  ::testing::AssertionResult Start();
  // SIGTERM and a bounded wait: the host's exit code, -1 when it was killed or outlived the bound.
  int Stop();
  // SIGKILL, as a crash.
  void Kill();
  bool Running() const { return child_ && !child_->Exited(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // The client of the host's plain HTTP entry, with its token and the options' bound.
  const HttpClient& client() const { return client_; }
  const std::string& url() const { return client_.base(); }
  const std::string& token() const { return client_.token(); }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& dir() const { return dir_; }

  // What the host wrote to its standard error (its log, with --log-stderr), and since `mark`.
  std::string Log() const;
  std::string LogSince(size_t mark) const;
  bool Logged(const std::string& text) const;
  // Waits (bounded) until the log holds `text`.
  ::testing::AssertionResult WaitForLog(
      const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  // One method through the host's entry with `params` (JSON text); the reply parsed (null
  // when it is no JSON, with the HTTP status in `*status` when asked).
  Json::Value Call(const std::string& api, const std::string& method,
                   const std::string& params = "{}", long* status = nullptr) const;
  // The syslog client's "set" and "get".
  Json::Value Set(const std::string& params) const;
  Json::Value Get() const;
  // The forwarding service's status: the reply's data (null when it failed).
  Json::Value Status() const;
  // The further destinations: "list", and "set" of one destination (JSON text).
  Json::Value Destinations() const;
  Json::Value SetDestination(const std::string& destination) const;

 private:
  std::string dir_;
  HostOptions options_;
  std::unique_ptr<Child> child_;
  HttpClient client_;
  int port_ = 0;
  int tlsPort_ = 0;
};

}  // namespace vexotest
