// The device rig's host and verbs (device_rig.h).
#include "device_rig.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "eventually.h"
#include "scratch_dir.h"
#include "vexo/root.h"

namespace vexotest {

namespace {

// Spawns a web API host as a child process and talks to it over HTTP. Start builds the argument
// vector, spawns the Child and polls until the port files are written, then makes the client that
// the verbs use, so Start must succeed before a verb is called. The verbs all go through Call,
// which puts their parameters into the request as raw JSON text. Stop and Kill end the child and
// reap it, which is what turns Running false and lets Start run again.
std::string jsonRequest(const std::string& api, const std::string& method,
                        const std::string& params) {
  return R"({"api": ")" + api + R"(", "version": 1, "method": ")" + method + R"(", "params": )" +
         params + "}";
}

const char kClient[] = "VEXO.Core.SyslogClient";
const char kForward[] = "VEXO.Core.SyslogForward";
const char kDestinations[] = "VEXO.Core.SyslogForward.Destinations";

}  // namespace

HostOptions PrivateHost(const std::string& dir, const std::string& program,
                        std::vector<std::string> modules) {
  HostOptions options;
  options.program = program;
  options.modules = std::move(modules);
  options.tokenFile = dir + "/token";
  options.uploadDir = dir + "/uploads";
  return options;
}

Host::Host(std::string dir, HostOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

Host::~Host() {
  if (Running()) Stop();
}

::testing::AssertionResult Host::Start() {
  if (Running()) return ::testing::AssertionFailure() << "the host runs already";
  const std::string portFile = dir_ + "/port";
  const std::string tlsPortFile = dir_ + "/tls-port";
  // A port file left in this directory by an earlier start would pass for the new host's, and the
  // client would get a dead port.
  unlink(portFile.c_str());
  unlink(tlsPortFile.c_str());
  // A wrapper, when given, comes first and is what gets spawned, with the host program as its
  // argument. Child uses posix_spawn, which does not search PATH, so the first element must be a
  // path.
  std::vector<std::string> argv = options_.wrapper;
  argv.push_back(options_.program.empty() ? VEXO_WEBAPI_PROGRAM : options_.program);
  // Port 0 lets the kernel pick a free port, so hosts can run side by side; the port file is how
  // the rig learns which one it got.
  argv.insert(argv.end(),
              {"serve", "--log-stderr", "--listen", "127.0.0.1:0", "--port-file", portFile});
  for (const std::string& module : options_.modules) argv.insert(argv.end(), {"--module", module});
  auto option = [&argv](const char* name, const std::string& value) {
    if (!value.empty()) argv.insert(argv.end(), {name, value});
  };
  option("--token-file", options_.tokenFile);
  option("--upload-dir", options_.uploadDir);
  option("--web-root", options_.webRoot);
  option("--client-ca-dir", options_.clientCaDir);
  if (options_.tls) {
    argv.insert(argv.end(), {"--tls-listen", "127.0.0.1:0", "--tls-port-file", tlsPortFile});
    option("--tls-dir", options_.tlsDir);
    option("--mkcert", options_.mkcert);
  }
  argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
  child_ = std::make_unique<Child>(argv, dir_);
  port_ = tlsPort_ = 0;
  // Up once it wrote its port files (a line each); a host that ended will write none.
  auto portIn = [](const std::string& file) {
    const std::string line = ReadFile(file);
    // A line without its newline may be half written: "80" could be the start of "8080", so it
    // counts as 0, not yet known.
    return !line.empty() && line.back() == '\n' ? atoi(line.c_str()) : 0;
  };
  const ::testing::AssertionResult up = Eventually("the host's port files", options_.bound, [&] {
    port_ = portIn(portFile);
    tlsPort_ = options_.tls ? portIn(tlsPortFile) : 0;
    // Wait(0) comes before Exited() because only Wait reaps the child and sets the flag. For a
    // killed child Wait(0) gives -1, and the Exited() after it then ends the polling.
    return (port_ > 0 && (!options_.tls || tlsPort_ > 0)) || child_->Wait(0) != -1 ||
           child_->Exited();
  });
  // The poll also succeeds when the host ended, so the ports are checked again here.
  if (!up || port_ <= 0 || (options_.tls && tlsPort_ <= 0)) {
    return ::testing::AssertionFailure()
           << (child_->Exited() ? "the host ended (exit code " + std::to_string(Stop()) + ")"
                                : "the host wrote no port within the bound")
           << "; it said:\n"
           << Log();
  }
  client_ = HttpClient("http://127.0.0.1:" + std::to_string(port_),
                       ReadToken(options_.tokenFile.empty() ? VEXO_TOKEN_FILE : options_.tokenFile),
                       options_.timeout);
  return ::testing::AssertionSuccess();
}

int Host::Stop() {
  if (!child_) return -1;
  if (child_->Exited()) return child_->Wait(0);
  child_->Signal(SIGTERM);
  const int code = child_->Wait(static_cast<int>(options_.bound.count()));
  if (!child_->Exited()) {
    child_->Signal(SIGKILL);
    // This wait only reaps the child; the code returned stays the -1 of the wait that timed out.
    child_->Wait(static_cast<int>(options_.bound.count()));
  }
  return code;
}

void Host::Kill() {
  if (!Running()) return;
  child_->Signal(SIGKILL);
  child_->Wait(static_cast<int>(options_.bound.count()));
}

std::string Host::Log() const { return child_ ? child_->Err() : std::string(); }

std::string Host::LogSince(size_t mark) const {
  const std::string log = Log();
  // The mark is a byte offset, such as an earlier Log().size(). Each start truncates the log, so a
  // mark does not carry over to the next run.
  return mark < log.size() ? log.substr(mark) : std::string();
}

bool Host::Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

::testing::AssertionResult Host::WaitForLog(const std::string& text,
                                            std::chrono::milliseconds bound) const {
  return Eventually("\"" + text + "\" in the host's log", bound, [&](std::ostream& seen) {
    const std::string log = Log();
    seen << log;
    return log.find(text) != std::string::npos;
  });
}

Json::Value Host::Call(const std::string& api, const std::string& method, const std::string& params,
                       long* status) const {
  HttpReply reply = client_.Json(jsonRequest(api, method, params));
  if (status != nullptr) *status = reply.status;
  return reply.Json();
}

Json::Value Host::Set(const std::string& params) const { return Call(kClient, "set", params); }

Json::Value Host::Get() const { return Call(kClient, "get"); }

Json::Value Host::Status() const {
  Json::Value reply = Call(kForward, "status");
  return reply["success"] == true ? reply["data"] : Json::Value();
}

Json::Value Host::Destinations() const { return Call(kDestinations, "list"); }

Json::Value Host::SetDestination(const std::string& destination) const {
  return Call(kDestinations, "set", R"({"destination": )" + destination + "}");
}

}  // namespace vexotest
