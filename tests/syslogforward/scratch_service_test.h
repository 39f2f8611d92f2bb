// A test on a forwarding service of its own: its paths in the test's scratch directory, its
// statistics every second and a suspended action retried after one, the captured system log
// cleared before and the instance stopped after.
#pragma once

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"

namespace vexotest {

class ScratchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ScratchServiceConfig(dir_);
    config_.resumeIntervalSeconds = 1;
    config_.statsIntervalSeconds = 1;
    ClearLog();
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }
  // A directory of that name in the scratch directory (for a receiver).
  std::string subdir(const std::string& name) {
    std::string d = dir_ / name;
    mkdir(d.c_str(), 0700);
    return d;
  }

  ScratchDir dir_;
  vexosyslog::ServiceConfig config_;
};

}  // namespace vexotest
