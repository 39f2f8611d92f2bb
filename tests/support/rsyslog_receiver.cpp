// The test receiver: a private rsyslogd (imuxsock without the system socket, imudp or imtcp,
// optionally the ossl driver) bound to 127.0.0.1, writing one JSON line per record; and the
// openssl helpers that make its certificates.
#include "rsyslog_receiver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <json/reader.h>
#include <json/value.h>

#include "eventually.h"

// Runs a private rsyslogd as a child process and reads back what it received, and makes test
// certificates with the openssl command. Start writes a configuration into the receiver's
// directory, spawns the daemon and polls until the kernel shows its socket; senders may connect
// only after that. The daemon appends JSON lines to received.log, which Records parses anew on
// each call and WaitForRecords polls. The pid is the shared state: above 0 while there is a child
// to reap, 0 otherwise. The certificate helpers use the same spawn function but wait for their
// child at once.
extern char** environ;

namespace vexotest {

namespace {

// A file that cannot be opened reads as "", so Records() is simply empty before the first record
// is written.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts `argv` with standard input on /dev/null and output and error appended to `outFile`.
pid_t spawn(const std::vector<std::string>& args, const std::string& outFile, char** envp) {
  std::vector<char*> argv;
  // argv only points into `args`, which has to stay unchanged until posix_spawn returns; the cast
  // is there for its signature.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order they were added, so descriptor 1 is already the output file when
  // 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // No PATH search takes place: argv[0] has to be the program's full path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The local port of a socket on `address` that `pid` holds (a listening one for TCP), from
// /proc: the kernel's view, whatever the receiver wrote where.
int localPortOf(pid_t pid, bool tcp, const std::string& address) {
  in_addr raw{};
  if (inet_pton(AF_INET, address.c_str(), &raw) != 1) return 0;
  char hex[16];
  snprintf(hex, sizeof hex, "%08X:", static_cast<unsigned>(raw.s_addr));  // as /proc prints it
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> inodes;
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[128];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    closedir(d);
  }
  // The receiver's own table: it may listen in a network namespace other than this thread's.
  std::istringstream table(
      readText(fdDir.substr(0, fdDir.size() - 3) + (tcp ? "/net/tcp" : "/net/udp")));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    for (const std::string& i : inodes) {
      if (i == inode && local.rfind(hex, 0) == 0 && (!tcp || st == "0A")) {
        return static_cast<int>(strtol(local.substr(9).c_str(), nullptr, 16));
      }
    }
  }
  return 0;
}

// rsyslog configuration strings: the paths are the test's own, but quote them properly.
std::string configString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Both characters are special inside a quoted rsyslog string, so a"b is written as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Runs openssl with `args` and a private, empty configuration, its output appended to
// `outFile` (default: `dir`/openssl.out); true when it exits 0.
bool openssl(const std::string& dir, std::vector<std::string> args, std::string outFile = "") {
  const std::string conf = dir + "/openssl-test.cnf";
  // Later calls in the same directory reuse the file.
  if (access(conf.c_str(), F_OK) != 0) std::ofstream(conf) << "\n";
  std::string confEnv = "OPENSSL_CONF=" + conf;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited OPENSSL_CONF is left out, because with two entries of that name it would be
    // unclear which one openssl obeys.
    if (strncmp(*e, "OPENSSL_CONF=", 13) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(confEnv.c_str()));
  envp.push_back(nullptr);
  args.insert(args.begin(), "/usr/bin/openssl");
  if (outFile.empty()) outFile = dir + "/openssl.out";
  pid_t pid = spawn(args, outFile, envp.data());
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // An openssl ended by a signal counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ImrelpInstalled(std::string* why) {
  static const char* const kModuleDirs[] = {"/usr/lib/x86_64-linux-gnu/rsyslog",
                                            "/usr/lib/aarch64-linux-gnu/rsyslog",
                                            "/usr/lib/rsyslog"};
  for (const char* dir : kModuleDirs) {
    if (access((std::string(dir) + "/imrelp.so").c_str(), R_OK) == 0) return true;
  }
  if (why != nullptr) {
    *why =
        "rsyslog's RELP input (imrelp.so, Debian's rsyslog-relp) is not installed in "
        "/usr/lib/<arch>/rsyslog: scripts/bootstrap installs it";
  }
  return false;
}

bool ProcessAlive(pid_t pid) {
  // Pids of 0 and below are refused first, since kill() would take them as process groups.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from. In "42 (rsyslogd) S 1" it is at index 12 and the state at 14. A 'Z' is
  // a zombie: ended but not yet reaped, and so not alive.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

RsyslogReceiver::RsyslogReceiver(std::string dir, ReceiverTransport transport, ReceiverTls tls,
                                 ReceiverFields fields)
    : dir_(std::move(dir)), transport_(transport), tls_(std::move(tls)), fields_(fields) {}

// Without this a test that returns early would leave its rsyslogd running.
RsyslogReceiver::~RsyslogReceiver() { Stop(); }

bool RsyslogReceiver::Start(int port) {
  error_.clear();
  if (pid_ > 0) Stop();
  mkdir((dir_ + "/work").c_str(), 0700);
  const std::string portFile = dir_ + "/port";
  const std::string pidFile = dir_ + "/rsyslogd.pid";
  unlink(portFile.c_str());
  unlink(pidFile.c_str());

  // imuxsock is loaded explicitly with the system socket off, so nothing touches /dev/log;
  // rsyslogd's own messages go to a file of the default ruleset, records to the "rx" one.
  std::string conf = "module(load=\"imuxsock\" SysSock.Use=\"off\")\n";
  conf +=
      "global(workDirectory=" + configString(dir_ + "/work") + " processInternalMessages=\"on\")\n";
  conf += "template(name=\"rx\" type=\"list\" option.jsonf=\"on\") {\n";
  const char* const kFields[][2] = {{"hostname", "hostname"},
                                    {"program", "programname"},
                                    {"severity", "syslogseverity-text"},
                                    {"protocolVersion", "protocol-version"},
                                    {"msg", "msg"},
                                    {"raw", "rawmsg"},
                                    {"appName", "app-name"},
                                    {"tag", "syslogtag"},
                                    {"facility", "syslogfacility-text"},
                                    {"procid", "procid"},
                                    {"msgid", "msgid"},
                                    {"timestamp", "timereported"}};
  for (const auto& f : kFields) {
    const std::string name = f[0];
    if (fields_ == ReceiverFields::ProgramAndMsg && name != "program" && name != "msg") continue;
    conf += std::string("  property(outname=\"") + f[0] + "\" name=\"" + f[1] + "\"" +
            (std::string(f[1]) == "timereported" ? " dateFormat=\"rfc3339\"" : "") +
            " format=\"jsonf\")\n";
  }
  conf += "}\n";
  // Over RELP a record is written to the file before imrelp acknowledges it (no queue of the
  // ruleset's: its input's thread writes it), so a receiver killed with -9 has every record
  // it acknowledged, as a collector that keeps what it acknowledges has.
  const bool relp =
      transport_ == ReceiverTransport::Relp || transport_ == ReceiverTransport::RelpTls;
  conf += std::string("ruleset(name=\"rx\"") + (relp ? " queue.type=\"Direct\"" : "") +
          ") { action(type=\"omfile\" file=" + configString(dir_ + "/received.log") +
          " template=\"rx\") }\n";
  conf += "action(type=\"omfile\" file=" + configString(dir_ + "/rsyslogd-internal.log") + ")\n";
  const std::string portText = std::to_string(port);
  switch (transport_) {
    case ReceiverTransport::Udp:
      conf += "module(load=\"imudp\")\n";
      conf += "input(type=\"imudp\" address=" + configString(address_) + " port=\"" + portText +
              "\" ruleset=\"rx\")\n";
      break;
    case ReceiverTransport::Tcp:
      conf += "module(load=\"imtcp\")\n";
      conf += "input(type=\"imtcp\" address=" + configString(address_) + " port=\"" + portText +
              "\" listenPortFileName=" + configString(portFile) + " ruleset=\"rx\")\n";
      break;
    case ReceiverTransport::Tls:
      conf += "module(load=\"imtcp\")\n";
      conf +=
          "input(type=\"imtcp\" address=" + configString(address_) + " port=\"" + portText +
          "\" listenPortFileName=" + configString(portFile) +
          " ruleset=\"rx\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\"" +
          " streamDriver.authMode=" + (tls_.requireClientCert ? "\"x509/certvalid\"" : "\"anon\"") +
          " streamDriver.CAFile=" + configString(tls_.caFile) +
          " streamDriver.CertFile=" + configString(tls_.certFile) +
          " streamDriver.KeyFile=" + configString(tls_.keyFile) + ")\n";
      break;
    case ReceiverTransport::Relp:
    case ReceiverTransport::RelpTls:
      // librelp's OpenSSL back end, as the device's omrelp uses.
      conf += "module(load=\"imrelp\" tls.tlslib=\"openssl\")\n";
      conf += "input(type=\"imrelp\" address=" + configString(address_) + " port=\"" + portText +
              "\" ruleset=\"rx\"";
      if (transport_ == ReceiverTransport::RelpTls) {
        // Without an auth mode imrelp asks for no client certificate.
        conf += std::string(" tls=\"on\"") +
                (tls_.requireClientCert ? " tls.authMode=\"certvalid\"" : "") +
                " tls.caCert=" + configString(tls_.caFile) +
                " tls.myCert=" + configString(tls_.certFile) +
                " tls.myPrivKey=" + configString(tls_.keyFile);
      }
      conf += ")\n";
      break;
  }
  const std::string confFile = dir_ + "/receiver.conf";
  std::ofstream(confFile, std::ios::trunc) << conf;

  pid_ = spawn({"/usr/sbin/rsyslogd", "-n", "-f", confFile, "-i", pidFile}, dir_ + "/rsyslogd.out",
               environ);
  if (pid_ <= 0) {
    pid_ = 0;
    error_ = "cannot run rsyslogd";
    return false;
  }
  bool exited = false;
  // Ready means the kernel holds the socket: bound for UDP, listening for TCP. imtcp's port
  // file (which it needs for port 0) is no such sign: it can be there before the socket
  // listens, and a sender that connects in between is refused.
  ::testing::AssertionResult up = Eventually(
      "the receiver's socket", std::chrono::seconds(10),
      [&] {
        int status = 0;
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        port_ = exited ? 0 : localPortOf(pid_, transport_ != ReceiverTransport::Udp, address_);
        return exited || port_ > 0;
      },
      std::chrono::milliseconds(5));
  if (exited) {
    pid_ = 0;
    error_ = "rsyslogd exited: " + Diagnostics();
    return false;
  }
  if (up) return true;
  error_ = std::string("receiver did not come up (") + up.message() + "): " + Diagnostics();
  Stop();
  return false;
}

std::string ProcessLoopbackAddress() {
  unsigned pid = static_cast<unsigned>(getpid());
  // Pid 70000 is 1 * 65536 + 17 * 256 + 112 and gives 127.129.17.112. The second number is 128 or
  // more, which keeps clear of PrivateResolver's name servers, whose second number runs from 64 to
  // 127 for pids of up to 22 bits.
  return "127." + std::to_string(128 + ((pid >> 16) & 127)) + "." +
         std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
}

bool RsyslogReceiver::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  if (!Eventually(
          "rsyslogd to end", std::chrono::seconds(5),
          [&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; },
          std::chrono::milliseconds(5))) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it also keeps a zombie from staying
    // behind.
    done = waitpid(pid_, &status, 0);
  }
  pid_ = 0;
  // True means the child was reaped, even if it took SIGKILL; its exit status is not looked at.
  return done > 0;
}

void RsyslogReceiver::readNew() const {
  std::ifstream in(dir_ + "/received.log", std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(read_));
  const std::string grown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  size_t start = 0;
  // A line without its newline is still being written: it is read next time.
  for (size_t end; (end = grown.find('\n', start)) != std::string::npos; start = end + 1) {
    Json::Value v;
    if (!reader->parse(grown.data() + start, grown.data() + end, &v, nullptr) || !v.isObject()) {
      continue;
    }
    auto s = [&v](const char* name) { return v.get(name, "").asString(); };
    records_.push_back({s("hostname"), s("program"), s("severity"), s("protocolVersion"), s("msg"),
                        s("raw"), s("appName"), s("tag"), s("facility"), s("procid"), s("msgid"),
                        s("timestamp")});
  }
  read_ += start;
}

std::vector<ReceivedRecord> RsyslogReceiver::Records(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  readNew();
  if (from >= records_.size()) return {};
  return std::vector<ReceivedRecord>(records_.begin() + static_cast<std::ptrdiff_t>(from),
                                     records_.end());
}

size_t RsyslogReceiver::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  readNew();
  return records_.size();
}

::testing::AssertionResult RsyslogReceiver::WaitForRecords(size_t count, int timeoutMs) const {
  return Eventually(std::to_string(count) + " records", std::chrono::milliseconds(timeoutMs),
                    [&](std::ostream& seen) {
                      const size_t received = Count();
                      seen << received << " received";
                      return received >= count;
                    });
}

std::string RsyslogReceiver::Diagnostics() const {
  return readText(dir_ + "/rsyslogd-internal.log") + readText(dir_ + "/rsyslogd.out");
}

bool MakeTestCA(const std::string& dir, const std::string& name, const std::string& cn) {
  // -nodes leaves the key unencrypted, so no passphrase is asked for. The configuration is empty,
  // so the CA extensions have to be given here.
  return openssl(
      dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "2",
            "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
}

bool MakeTestCert(const std::string& dir, const std::string& name, const std::string& caName,
                  const CertProfile& profile) {
  const std::string base = dir + "/" + name;
  // Makes the key and the signing request; the CA's own .key and .crt must already be in `dir` for
  // the signing step.
  if (!openssl(dir,
               {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + profile.cn})) {
    return false;
  }
  std::string ext = "basicConstraints=CA:FALSE\n";
  if (!profile.san.empty()) {
    ext += "subjectAltName=";
    // Joins the names with commas: DNS:a and DNS:b become "subjectAltName=DNS:a,DNS:b".
    for (size_t i = 0; i < profile.san.size(); ++i) ext += (i ? "," : "") + profile.san[i];
    ext += "\n";
  }
  std::ofstream(base + ".ext", std::ios::trunc) << ext;
  // A negative validity gives notAfter before notBefore: a certificate that has expired.
  return openssl(
      dir, {"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + caName + ".crt", "-CAkey",
            dir + "/" + caName + ".key", "-CAcreateserial", "-out", base + ".crt", "-days",
            std::to_string(profile.days), "-extfile", base + ".ext"});
}

bool LinkCAByHash(const std::string& caFile, const std::string& hashDir) {
  // openssl's helper files go to a private directory, so that the hash directory holds
  // nothing but the link.
  char work[] = "/tmp/vexotest-hash.XXXXXX";
  // mkdtemp writes the final name into `work`, which is why that is a writable array.
  if (mkdtemp(work) == nullptr) return false;
  const std::string hashFile = std::string(work) + "/hash";
  const bool ok = openssl(work, {"x509", "-noout", "-hash", "-in", caFile}, hashFile);
  // Read before the clean-up below deletes the file.
  std::string hash = readText(hashFile);
  for (const char* name : {"/hash", "/openssl-test.cnf"})
    unlink((std::string(work) + name).c_str());
  // rmdir removes only an empty directory, so a further helper file would have to join the list
  // above.
  rmdir(work);
  // Checked only now, so that the temporary directory also goes away when openssl fails.
  if (!ok) return false;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.empty()) return false;
  // OpenSSL looks a CA up in such a directory as the hash of its subject name plus a number
  // counted from 0.
  const std::string link = hashDir + "/" + hash + ".0";
  unlink(link.c_str());
  // The link stores `caFile` as given, so a relative path would be resolved from the hash
  // directory.
  return symlink(caFile.c_str(), link.c_str()) == 0;
}

}  // namespace vexotest
