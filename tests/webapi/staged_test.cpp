// The staged device image: its vexo-webapi finds and loads the installed modules with no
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
  int code = vexotest::Run({VEXO_WEBAPI_PROGRAM, "--log-stderr", "list"}, dir.path(), &out, &err);
  EXPECT_EQ(code, 0) << err;
  const std::string module = VEXO_MODULE_DIR "/VEXO.Core.SyslogClient.so";
  const std::string forward = VEXO_MODULE_DIR "/VEXO.Core.SyslogForward.so";
  EXPECT_NE(err.find("]: loaded module " + module + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("]: loaded module " + forward + ": "), std::string::npos) << err;
  // Every listed method is an installed module's: the forwarding status and the further
  // destinations their own module's.
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    const bool status = line.rfind("VEXO.Core.SyslogForward ", 0) == 0 ||
                        line.rfind("VEXO.Core.SyslogForward.Destinations ", 0) == 0;
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), status ? forward : module) << line;
  }
  EXPECT_NE(out.find("VEXO.Core.SyslogForward 1 status " + forward + "\n"), std::string::npos)
      << out;
}

TEST(StagedHost, CallAnswersWithTheReplyShape) {
  vexotest::ScratchDir dir;
  std::string out;
  int code =
      vexotest::Run({VEXO_WEBAPI_PROGRAM, "call", "VEXO.Core.SyslogClient", "1", "no-such-method"},
                    dir.path(), &out, nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "{\"error\":{\"code\":102,\"data\":\"no method \\\"no-such-method\\\" in "
            "VEXO.Core.SyslogClient version 1\"},\"success\":false}\n");
}

}  // namespace
