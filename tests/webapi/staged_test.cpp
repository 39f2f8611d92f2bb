// The staged device image: its vexo-webapi finds and loads the installed module with no
// option, as the device's host does.
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "scratch_dir.h"
#include "vexo/root.h"

namespace {

TEST(StagedHost, LoadsTheInstalledModuleWithNoOption) {
  vexotest::ScratchDir dir;
  std::string out, err;
  int code = vexotest::Run({VEXO_ROOT "/usr/vexo/bin/vexo-webapi", "--log-stderr", "list"},
                           dir.path(), &out, &err);
  EXPECT_EQ(code, 0) << err;
  const std::string module = VEXO_ROOT "/usr/vexo/lib/webapi/VEXO.Core.SyslogClient.so";
  EXPECT_NE(err.find("]: loaded module " + module + ": "), std::string::npos) << err;
  // Every listed method is the installed module's.
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), module) << line;
  }
}

TEST(StagedHost, CallAnswersWithTheReplyShape) {
  vexotest::ScratchDir dir;
  std::string out;
  int code = vexotest::Run({VEXO_ROOT "/usr/vexo/bin/vexo-webapi", "call", "VEXO.Core.SyslogClient",
                            "1", "no-such-method"},
                           dir.path(), &out, nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "{\"error\":{\"code\":102,\"data\":\"no such API, version or method\"},"
            "\"success\":false}\n");
}

}  // namespace
