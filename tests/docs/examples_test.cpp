// Runs every ```sh block of the README and the docs as a reader would paste it, against a
// host serving from this build's sandbox root, so that no example can rot unnoticed.
// The run sandbox that the examples name (build/run/root, port 8080) becomes this build's
// root and the test host's port; nothing else of an example is changed. A block preceded
// by a line starting "<!-- example: skip" is not run (the run and test commands).
// A comment line "# {...}" under a command is a reply the block must print, unless it
// abbreviates with "...".
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "child.h"
#include "device_rig.h"
#include "eventually.h"
#include "scratch_dir.h"
#include "vexo/root.h"

namespace {

struct Example {
  std::string file;  // relative to the source tree
  int line = 0;      // of the opening fence
  std::string script;
  std::vector<std::string> replies;  // "# {...}" lines, without "# "
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.file << ":" << e.line; }

std::vector<std::string> markdownFiles() {
  namespace fs = std::filesystem;
  const fs::path source = VEXO_TEST_SOURCE_DIR;
  std::vector<std::string> files = {"README.md"};
  for (const char* dir : {"docs", "platform/webapi", "platform/syslogsetting",
                          "platform/syslogsender", "platform/syslogforward",
                          "platform/syslogtransport", "platform/vlibc", "platform/device"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(source / dir, ec)) {
      if (entry.path().extension() == ".md") {
        files.push_back(fs::relative(entry.path(), source).string());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Example> examples() {
  std::vector<Example> found;
  for (const std::string& file : markdownFiles()) {
    std::ifstream in(std::string(VEXO_TEST_SOURCE_DIR) + "/" + file);
    std::string line, previous;
    int number = 0;
    Example* open = nullptr;
    bool skipping = false;
    while (std::getline(in, line)) {
      ++number;
      if (open == nullptr && !skipping && line.rfind("```", 0) == 0) {
        bool sh = line == "```sh";
        if (sh && previous.rfind("<!-- example: skip", 0) != 0) {
          found.push_back({file, number, "", {}});
          open = &found.back();
        } else {
          skipping = true;
        }
      } else if (line.rfind("```", 0) == 0) {
        open = nullptr;
        skipping = false;
      } else if (open != nullptr) {
        open->script += line + "\n";
        if (line.rfind("# {", 0) == 0 && line.find("...") == std::string::npos) {
          open->replies.push_back(line.substr(2));
        }
      }
      previous = line;
    }
  }
  return found;
}

void replaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

class Examples : public ::testing::TestWithParam<Example> {
 protected:
  // The host of the staged root, on a port of the OS's choosing.
  void SetUp() override {
    vexotest::HostOptions options;
    options.bound = std::chrono::seconds(30);
    host_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(host_->Start());
    port_ = std::to_string(host_->port());
    // Each example starts from the staged root's own state, whatever an earlier one left.
    ASSERT_TRUE(Reset());
  }
  // Whatever an example switched on is switched off and every destination it added is
  // removed, also when it failed half way: this root is the tests' own.
  void TearDown() override {
    if (host_ && host_->Running()) {
      EXPECT_TRUE(Reset());
    }
    vexotest::ScratchDir quiet;
    vexotest::Run({kHost, "call", "VEXO.Core.SyslogClient", "1", "set", "{\"enable\": false}"},
                  quiet.path(), nullptr, nullptr);
    host_.reset();
  }

  // Removes every further destination (a backup before its primary, waiting records dropped)
  // and switches the syslog client off; false when that was refused.
  ::testing::AssertionResult Reset() const {
    for (int pass = 0; pass < 8; ++pass) {
      const Json::Value list = host_->Destinations();
      if (list["success"] != true)
        return ::testing::AssertionFailure() << "list: " << list.toStyledString();
      bool left = false;
      for (const Json::Value& d : list["data"]["destinations"]) {
        const int id = d["id"].asInt();
        if (id == 1) continue;
        left = true;
        host_->Call("VEXO.Core.SyslogForward.Destinations", "remove",
                    R"({"id": )" + std::to_string(id) + R"(, "drop_waiting": true})");
      }
      if (!left) {
        const Json::Value off = host_->Set(R"({"enable": false})");
        if (off["success"] == true) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "switching off: " << off.toStyledString();
      }
    }
    return ::testing::AssertionFailure()
           << "further destinations are left: " << host_->Destinations().toStyledString();
  }

  static constexpr const char* kHost = VEXO_WEBAPI_PROGRAM;
  vexotest::ScratchDir dir_;
  std::string port_;
  std::unique_ptr<vexotest::Host> host_;
};

TEST_P(Examples, RunsAsPasted) {
  const Example& example = GetParam();
  std::string script = example.script;
  replaceAll(&script, "$PWD/build/run/root", VEXO_ROOT);
  replaceAll(&script, "build/run/root", VEXO_ROOT);
  replaceAll(&script, "127.0.0.1:8080", "127.0.0.1:" + port_);
  vexotest::ScratchDir work;  // the reader's current directory
  const std::string path = work / "example.sh";
  vexotest::WriteFile(path, "set -euo pipefail\ncd '" + work.path() + "'\n" + script);
  // In a session of its own, so that whatever it leaves running is stopped with it.
  vexotest::Child run({"/usr/bin/setsid", "/bin/bash", path}, dir_.path());
  int code = run.Wait(120);
  if (run.pid() > 0) kill(-run.pid(), SIGKILL);
  const std::string out = run.Out();
  EXPECT_EQ(code, 0) << "stdout:\n" << out << "stderr:\n" << run.Err();
  for (const std::string& reply : example.replies) {
    EXPECT_NE(out.find(reply), std::string::npos) << "missing reply " << reply << "\nstdout:\n"
                                                  << out;
  }
}

std::string exampleName(const ::testing::TestParamInfo<Example>& info) {
  std::string name = info.param.file + "_" + std::to_string(info.param.line);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Docs, Examples, ::testing::ValuesIn(examples()), exampleName);

}  // namespace
