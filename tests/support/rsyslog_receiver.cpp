// The test receiver: a private rsyslogd with imudp or imtcp (optionally the ossl driver)
// bound to 127.0.0.1 and an omfile action writing one tab-separated line per record.
#include "rsyslog_receiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

extern char** environ;

namespace vexotest {

namespace {

void pauseMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Undoes rsyslog's JSON string escaping.
std::string unjson(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u':
        if (i + 4 < text.size()) {
          out.push_back(static_cast<char>(strtol(text.substr(i + 1, 4).c_str(), nullptr, 16)));
          i += 4;
        }
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The local port of a 127.0.0.1 socket that `pid` holds (a listening one for TCP), from /proc.
int localPortOf(pid_t pid, bool tcp) {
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
  std::istringstream table(readText(tcp ? "/proc/net/tcp" : "/proc/net/udp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    for (const std::string& i : inodes) {
      if (i == inode && local.rfind("0100007F:", 0) == 0 && (!tcp || st == "0A")) {
        return static_cast<int>(strtol(local.substr(9).c_str(), nullptr, 16));
      }
    }
  }
  return 0;
}

}  // namespace

bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

RsyslogReceiver::RsyslogReceiver(std::string dir, ReceiverTransport transport, ReceiverTls tls)
    : dir_(std::move(dir)), transport_(transport), tls_(std::move(tls)) {}

RsyslogReceiver::~RsyslogReceiver() { Stop(); }

bool RsyslogReceiver::Start(int port) {
  error_.clear();
  mkdir((dir_ + "/work").c_str(), 0700);
  const std::string portFile = dir_ + "/port";
  const std::string pidFile = dir_ + "/rsyslogd.pid";
  unlink(portFile.c_str());
  std::string conf = "global(workDirectory=\"" + dir_ + "/work\" processInternalMessages=\"on\")\n";
  conf +=
      "template(name=\"rx\" type=\"list\") {\n"
      "  property(name=\"hostname\") constant(value=\"\\t\")\n"
      "  property(name=\"programname\") constant(value=\"\\t\")\n"
      "  property(name=\"syslogseverity-text\") constant(value=\"\\t\")\n"
      "  property(name=\"protocol-version\") constant(value=\"\\t\")\n"
      "  property(name=\"msg\" format=\"json\") constant(value=\"\\t\")\n"
      "  property(name=\"rawmsg\" format=\"json\") constant(value=\"\\n\")\n"
      "}\n";
  // The receiver's own messages (a refused TLS handshake, say) go to a file of their own.
  conf += "action(type=\"omfile\" file=\"" + dir_ + "/internal.log\")\n";
  conf += "ruleset(name=\"rx\") { action(type=\"omfile\" file=\"" + dir_ +
          "/received.log\" template=\"rx\") }\n";
  const std::string portText = std::to_string(port);
  switch (transport_) {
    case ReceiverTransport::Udp:
      conf += "module(load=\"imudp\")\n";
      conf += "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + portText +
              "\" ruleset=\"rx\")\n";
      break;
    case ReceiverTransport::Tcp:
      conf += "module(load=\"imtcp\")\n";
      conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + portText +
              "\" listenPortFileName=\"" + portFile + "\" ruleset=\"rx\")\n";
      break;
    case ReceiverTransport::Tls:
      conf +=
          "module(load=\"imtcp\" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" "
          "StreamDriver.AuthMode=\"anon\")\n";
      conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + portText +
              "\" listenPortFileName=\"" + portFile + "\" ruleset=\"rx\" streamDriver.CAFile=\"" +
              tls_.caFile + "\" streamDriver.CertFile=\"" + tls_.certFile +
              "\" streamDriver.KeyFile=\"" + tls_.keyFile + "\")\n";
      break;
  }
  const std::string confFile = dir_ + "/receiver.conf";
  {
    std::ofstream out(confFile, std::ios::trunc);
    out << conf;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/rsyslogd.out").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"/usr/sbin/rsyslogd", "-f", confFile.c_str(), "-i", pidFile.c_str(),
                        nullptr};
  pid_t launcher = 0;
  int rc = posix_spawn(&launcher, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "cannot run rsyslogd";
    return false;
  }
  int status = 0;
  waitpid(launcher, &status, 0);  // rsyslogd daemonises once it has initialised
  long long deadline = nowMs() + 10000;
  while (nowMs() < deadline) {
    std::string pidText = readText(pidFile);
    pid_ = static_cast<pid_t>(atoi(pidText.c_str()));
    if (pid_ > 0 && ProcessAlive(pid_)) {
      if (transport_ == ReceiverTransport::Udp || port != 0) {
        // imudp has no port file, and a fixed port writes none: the socket itself tells.
        port_ = localPortOf(pid_, transport_ != ReceiverTransport::Udp);
      } else {
        port_ = atoi(readText(portFile).c_str());
      }
      if (port_ > 0) return true;
    }
    pauseMs(5);
  }
  error_ = "receiver did not come up: " + readText(dir_ + "/rsyslogd.out");
  Stop();
  return false;
}

bool RsyslogReceiver::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  long long deadline = nowMs() + 10000;
  while (ProcessAlive(pid_) && nowMs() < deadline) pauseMs(5);
  if (ProcessAlive(pid_)) {
    kill(pid_, SIGKILL);
    while (ProcessAlive(pid_) && nowMs() < deadline + 5000) pauseMs(5);
  }
  bool gone = !ProcessAlive(pid_);
  pid_ = 0;
  return gone;
}

std::vector<ReceivedRecord> RsyslogReceiver::Records() const {
  std::vector<ReceivedRecord> records;
  std::istringstream in(readText(dir_ + "/received.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 5) continue;
    records.push_back({fields[0], fields[1], fields[2], fields[3], unjson(fields[4]),
                       unjson(line.substr(start))});
  }
  return records;
}

std::string RsyslogReceiver::InternalLog() const { return readText(dir_ + "/internal.log"); }

bool RsyslogReceiver::WaitForRecords(size_t count, int timeoutMs) const {
  long long deadline = nowMs() + timeoutMs;
  while (Records().size() < count) {
    if (nowMs() >= deadline) return false;
    pauseMs(10);
  }
  return true;
}

}  // namespace vexotest
