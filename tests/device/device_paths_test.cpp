// The fixed device paths compiled into the module and the platform: exactly the device's
// own in the device build, and all under the sandbox root in a sandbox build.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_symbols.h"
#include "vexo/root.h"

namespace {

// Where the device's own files live; no other part of a device path may precede these.
const char* const kDevicePrefixes[] = {"/etc/vexosyslog/",
                                       "/usr/vexo/",
                                       "/etc/vexo-webapi/",
                                       "/var/lib/vexo-webapi/",
                                       "/var/lib/vexosyslog/",
                                       "/run/vexosyslog/",
                                       "/usr/sbin/vexo-",
                                       "/usr/libexec/vexo-syslogclient/",
                                       "/usr/lib/vexo-syslogclient/",
                                       "/usr/share/vexo-syslogclient/"};

// Paths the module must name exactly as the device has them.
const char* const kModulePaths[] = {
    "/etc/vexosyslog/client.conf",
    "/usr/vexo/etc/vexosyslog/client_keys/",
    "/usr/vexo/etc/vexosyslog/keys/ca.crt",
};

// The text before each occurrence of `needle`, up to the previous NUL.
std::vector<std::string> prefixesOf(const std::string& bytes, const std::string& needle) {
  std::vector<std::string> found;
  for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    size_t start = bytes.rfind('\0', at);
    start = start == std::string::npos ? 0 : start + 1;
    found.push_back(bytes.substr(start, at - start));
  }
  return found;
}

// An occurrence that only continues a longer device path (".../usr/vexo/etc/...") is part
// of that path, which is judged by its own prefix.
bool continuesDevicePath(const std::string& before) {
  for (const char* prefix : kDevicePrefixes) {
    std::string p(prefix);
    p.pop_back();
    if (before.size() >= p.size() && before.compare(before.size() - p.size(), p.size(), p) == 0) {
      return true;
    }
  }
  return false;
}

class DevicePaths : public ::testing::TestWithParam<const char*> {};

// What precedes a device path in its string is the build's root and nothing else: no other
// path. The linker may lay constant data that is no string (the 16-byte pieces of inlined
// string copies, no NUL after them) right before a string, so bytes without a '/' before
// the root are not part of it.
bool rootAlonePrecedes(const std::string& before) {
  const std::string root = VEXO_ROOT;
  if (before.size() < root.size() ||
      before.compare(before.size() - root.size(), root.size(), root) != 0) {
    return false;
  }
  return before.substr(0, before.size() - root.size()).find('/') == std::string::npos;
}

TEST_P(DevicePaths, EveryDevicePathIsUnderTheBuildsRoot) {
  std::string bytes = vexotest::FileBytes(GetParam());
  for (const char* prefix : kDevicePrefixes) {
    for (const std::string& before : prefixesOf(bytes, prefix)) {
      if (continuesDevicePath(before)) continue;
      EXPECT_TRUE(rootAlonePrecedes(before))
          << "a path starting with " << prefix << " in " << GetParam() << " after \"" << before
          << "\" (the root is \"" << VEXO_ROOT << "\")";
    }
  }
}

std::string binaryName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  name = name.substr(name.rfind('/') + 1);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Binaries, DevicePaths, ::testing::Values(VEXO_TEST_BINARIES), binaryName);

TEST(DevicePaths, ModuleNamesTheDevicesPaths) {
  std::string bytes = vexotest::FileBytes(VEXO_TEST_MODULE_PATH);
  for (const char* path : kModulePaths) {
    std::string exact = std::string(1, '\0') + VEXO_ROOT + path + std::string(1, '\0');
    EXPECT_NE(bytes.find(exact), std::string::npos) << path;
  }
}

}  // namespace
