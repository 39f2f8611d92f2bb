// The staged device image: `cmake --install` into an empty root lays out every directory
// the device has, with its modes, and "download" works on such a root with nothing made
// beforehand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "child.h"
#include "scratch_dir.h"
#include "test_certs.h"
#include "vexo/root.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;

struct DeviceDir {
  const char* path;
  mode_t mode;
};
const DeviceDir kDeviceDirs[] = {
    {"etc/vexosyslog", 0755},
    {"etc/vexo-webapi", 0700},
    {"var/lib/vexo-webapi", 0755},
    {"var/lib/vexosyslog", 0755},
    {"var/lib/vexosyslog/queue", 0700},
    {"var/lib/vexosyslog/keys", 0700},
    {"var/lib/vexosyslog/client_keys", 0755},
    // The module's certificate directories, through their link into /var/lib.
    {"usr/vexo/etc/vexosyslog/keys", 0700},
    {"usr/vexo/etc/vexosyslog/client_keys", 0755},
};

// Stages this build's image into `root` as the sandbox root is staged.
int stage(const std::string& root, std::string* err) {
  ScratchDir logs;
  return vexotest::Run({VEXO_TEST_CMAKE, "-E", "env", "DESTDIR=" + root, VEXO_TEST_CMAKE,
                        "--install", VEXO_TEST_BINARY_DIR, "--prefix", "/"},
                       logs.path(), nullptr, err, 120);
}

TEST(DeviceImage, StagingMakesEveryDirectoryTheDeviceHas) {
  ScratchDir image;
  std::string err;
  ASSERT_EQ(stage(image.path(), &err), 0) << err;
  for (const DeviceDir& d : kDeviceDirs) {
    struct stat st;
    ASSERT_EQ(stat((image / d.path).c_str(), &st), 0) << d.path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d.path;
    EXPECT_EQ(st.st_mode & 07777, d.mode) << d.path;
  }
}

// The device CA directory as a fresh image has it, in place of the sandbox's: the first
// "download" generates the CA and sends it.
TEST(DeviceImage, DownloadWorksOnAFreshlyStagedRoot) {
  ScratchDir image;
  std::string err;
  ASSERT_EQ(stage(image.path(), &err), 0) << err;
  const std::string etc = VEXO_ROOT "/usr/vexo/etc/vexosyslog";
  // The link and the directory it leads to, both from the fresh image.
  vexotest::SetAside previousLink(etc);
  vexotest::SetAside previous(VEXO_ROOT "/var/lib/vexosyslog");
  std::filesystem::rename(image / "usr/vexo/etc/vexosyslog", etc);  // the same file system
  std::filesystem::rename(image / "var/lib/vexosyslog", VEXO_ROOT "/var/lib/vexosyslog");

  vexotest::PrivateOpensslConf conf;
  ScratchDir dir;
  std::string out;
  const std::string file = dir / "ca.crt";
  EXPECT_EQ(vexotest::Run({VEXO_WEBAPI_PROGRAM, "--log-stderr", "--output", file, "call",
                           "VEXO.Core.SyslogClient.CA", "1", "download"},
                          dir.path(), &out, &err),
            0)
      << out << err;
  EXPECT_EQ(ReadFile(file), ReadFile(etc + "/keys/ca.crt"));
  EXPECT_EQ(ReadFile(file).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << ReadFile(file);
}

}  // namespace
