// What crashes leave behind: hosts killed with SIGKILL mid-upload leave their private upload
// directory (with the partial file) and a CA upload's temporary beside the client CA; the next
// start of a host, and the next upload, remove those of writers that are gone and never
// those of a writer that lives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_rig.h"
#include "eventually.h"
#include "http_client.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using vexotest::Eventually;

// A host of the test module; the hosts of one test share its upload directory and client CA
// directory (`dir`/uploads, `dir`/ca) and token.
class Host {
 public:
  Host(const vexotest::ScratchDir& dir, const std::string& name)
      : host_(dir.MakeDir(name), [&dir] {
          vexotest::HostOptions options =
              vexotest::PrivateHost(dir.path(), VEXO_TEST_HOST_PROGRAM, {VEXO_TEST_HOST_MODULE});
          options.clientCaDir = dir / "ca";
          return options;
        }()) {
    serving_ = static_cast<bool>(host_.Start());
  }
  ~Host() {
    for (int fd : held_) ::close(fd);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool serving() const { return serving_; }
  const vexotest::HttpClient& client() const { return host_.client(); }
  std::string Log() const { return host_.Log(); }
  bool Logged(const std::string& text) const { return host_.Logged(text); }
  void Kill() { host_.Kill(); }
  int Stop() { return host_.Stop(); }
  // Sends `request` on a connection of its own, which stays open until the host goes.
  bool Send(const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held_.push_back(fd);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(host_.port()));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
  }

 private:
  vexotest::Host host_;
  bool serving_ = false;
  std::vector<int> held_;
};

// An upload of a 200 000-byte file of which only the first 8 KiB are sent: the host holds
// the partial file in its private directory until the rest comes.
std::string halfUpload(const std::string& token) {
  const std::string part =
      "--b0undary\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nTest.Host.File\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"method\"\r\n\r\nupload\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ca.crt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(8192, 'c');
  return "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 200000"
         "\r\n\r\n" +
         part;
}

// The files under the run directories of `uploads`, and those directories.
std::vector<std::string> runFiles(const std::string& uploads) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(uploads, ec)) {
    found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The run directory of the one partial upload in `uploads` besides those in `known`; "" while
// there is none.
std::string newRunWithFile(const std::string& uploads, const std::vector<std::string>& known) {
  for (const std::string& path : runFiles(uploads)) {
    const std::string dir = path.substr(0, path.rfind('/'));
    if (dir == uploads || std::find(known.begin(), known.end(), path) != known.end()) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return dir;
  }
  return std::string();
}

TEST(Leftovers, AKilledHostsUploadDirectoryGoesAtTheNextStartOrUploadAndALiveOnesStays) {
  vexotest::ScratchDir dir;
  const std::string uploads = dir / "uploads";
  auto a = std::make_unique<Host>(dir, "a");
  ASSERT_TRUE(a->serving()) << a->Log();
  const std::string token = vexotest::ReadToken(dir / "token");
  ASSERT_TRUE(a->Send(halfUpload(token)));
  std::string aRun;
  ASSERT_TRUE(Eventually("a's partial upload on disk", 10s,
                         [&] { return !(aRun = newRunWithFile(uploads, {})).empty(); }));
  a->Kill();
  const std::vector<std::string> leftByA = runFiles(uploads);
  ASSERT_EQ(leftByA.size(), 2u) << "a's directory and its file";

  // B lives, with an upload of its own under way.
  Host b(dir, "b");
  ASSERT_TRUE(b.serving()) << b.Log();
  EXPECT_TRUE(b.Logged("removed " + aRun + ", left by a host that is gone")) << b.Log();
  EXPECT_FALSE(vexotest::Exists(aRun));
  ASSERT_TRUE(b.Send(halfUpload(token)));
  std::string bRun;
  ASSERT_TRUE(Eventually("b's partial upload on disk", 10s,
                         [&] { return !(bRun = newRunWithFile(uploads, {})).empty(); }));
  const std::vector<std::string> bHolds = runFiles(bRun);

  // C starts while B lives: B's directory and its upload stay.
  auto c = std::make_unique<Host>(dir, "c");
  ASSERT_TRUE(c->serving()) << c->Log();
  EXPECT_EQ(runFiles(bRun), bHolds);
  EXPECT_EQ(c->Log().find("left by a host that is gone"), std::string::npos) << c->Log();

  // B is killed mid-upload too; C's next upload removes what it left.
  b.Kill();
  vexotest::HttpReply r = c->client().Multipart(
      {{"api", "Test.Host.File"}, {"version", "1"}, {"method", "upload"}, {"file", "ca"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(c->Logged("removed " + bRun + ", left by a host that is gone")) << c->Log();
  EXPECT_FALSE(vexotest::Exists(bRun));
  EXPECT_EQ(c->Stop(), 0) << c->Log();
  EXPECT_EQ(runFiles(uploads), std::vector<std::string>{}) << "C removed its own at its stop";
}

// A "wait" of the test module that first makes a temporary in the client CA directory, as
// an upload does, and holds it until `until` exists.
std::string holdTemporary(const std::string& token, const std::string& caDir,
                          const std::string& until) {
  const std::string body =
      "api=Test.Host&version=1&method=wait&temp=" + caDir + "/ca.crt.tmp.XXXXXX&until=" + until;
  return "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The temporary that `host` made ("test module: made PATH"), once it has.
std::string madeBy(const Host& host) {
  std::string made;
  EXPECT_TRUE(Eventually("the temporary made", 10s, [&] {
    const std::string log = host.Log();
    const std::string mark = "test module: made ";
    const size_t at = log.find(mark);
    const size_t end = log.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    made = log.substr(at + mark.size(), end - at - mark.size());
    return true;
  })) << host.Log();
  return made;
}

// A temporary of a writer long gone: older than the bound that even a living writer's
// temporaries are kept for.
std::string oldTemporary(const std::string& caDir, const std::string& name) {
  const std::string path = caDir + "/ca.crt.tmp." + name;
  vexotest::WriteFile(path, "-----BEGIN CERTIFICATE-----\n");
  const struct timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, path.c_str(), anHourAgo, 0);
  return path;
}

TEST(Leftovers, AKilledWritersCaTemporaryGoesAndALiveWritersStays) {
  vexotest::ScratchDir dir;
  const std::string caDir = dir.MakeDir("ca");
  vexotest::WriteFile(caDir + "/ca.crt", "-----BEGIN CERTIFICATE-----\n");
  const std::string release = dir / "release";
  auto a = std::make_unique<Host>(dir, "a");
  ASSERT_TRUE(a->serving()) << a->Log();
  const std::string token = vexotest::ReadToken(dir / "token");
  ASSERT_TRUE(a->Send(holdTemporary(token, caDir, release)));
  const std::string leftByA = madeBy(*a);
  ASSERT_FALSE(leftByA.empty());
  a->Kill();
  ASSERT_TRUE(vexotest::Exists(leftByA));

  // No writer lives when B starts: A's temporary goes, young as it is.
  auto b = std::make_unique<Host>(dir, "b");
  ASSERT_TRUE(b->serving()) << b->Log();
  EXPECT_FALSE(vexotest::Exists(leftByA));
  EXPECT_TRUE(b->Logged("removed " + leftByA + ", left by a CA upload whose writer is gone"))
      << b->Log();
  ASSERT_TRUE(b->Send(holdTemporary(token, caDir, release)));
  const std::string bHolds = madeBy(*b);
  ASSERT_FALSE(bHolds.empty());

  // With B a live writer, C's start and C's upload remove only what is older than the bound.
  const std::string old = oldTemporary(caDir, "0ld0ne");
  auto c = std::make_unique<Host>(dir, "c");
  ASSERT_TRUE(c->serving()) << c->Log();
  EXPECT_FALSE(vexotest::Exists(old));
  EXPECT_TRUE(vexotest::Exists(bHolds));
  const std::string older = oldTemporary(caDir, "0lder0.0");
  vexotest::HttpReply r = c->client().Multipart(
      {{"api", "Test.Host.File"}, {"version", "1"}, {"method", "upload"}, {"file", "ca"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(vexotest::Exists(older));
  EXPECT_TRUE(vexotest::Exists(bHolds));
  EXPECT_TRUE(vexotest::Exists(caDir + "/ca.crt")) << "only temporaries are removed";

  vexotest::WriteFile(release, "");
  EXPECT_EQ(c->Stop(), 0) << c->Log();
  EXPECT_EQ(b->Stop(), 0) << b->Log();
}

}  // namespace
