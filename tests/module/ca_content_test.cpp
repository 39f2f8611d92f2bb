// Tests of the module's CA content check on real files: the first-line test, when the
// byte-order mark goes, and what is logged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "scratch_dir.h"
#include "syslog_capture.h"
#include "syslogclient.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// The UTF-8 byte-order mark, three bytes that some editors put at the start of a text file.
const char kBom[] = "\xEF\xBB\xBF";
const char kHeader[] = "-----BEGIN CERTIFICATE-----\n";

// One file and everything checkCAContent should do with it. The label also becomes the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct ContentCase {
  const char* label;
  std::string content;
  int result;
  std::vector<std::string> log;
  // Differs from content only where the mark is stripped; a refused file must stay byte for byte
  // as it was.
  std::string after;  // the file afterwards
};
// Keeps GoogleTest from dumping the raw bytes of a case in its messages. It is found by
// argument-dependent lookup, so it has to stay in the namespace of ContentCase.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.label; }

// Around the bound, 244 + 11 + 1 = 256 bytes with the newline pass and 245 + 11 + 1 = 257 fail,
// while 245 + 11 = 256 without a newline pass. After a mark, invalid UTF-8 in the first line is
// refused even though the word is there. Content with an embedded NUL needs an explicit length, or
// the string would end at the NUL.
const std::vector<ContentCase>& contentCases() {
  static const std::vector<ContentCase> cases = {
      {"PemHeaderPasses",
       std::string(kHeader) + "MIIB...\n",
       0,
       {},
       std::string(kHeader) + "MIIB...\n"},
      {"RestOfFileNeverRead",
       std::string(kHeader) + "\xFF\xFE garbage\0\n",
       0,
       {},
       std::string(kHeader) + "\xFF\xFE garbage\0\n"},
      {"LongerLabelEndingInTheWordPasses",
       "-----BEGIN TRUSTED CERTIFICATE-----\n",
       0,
       {},
       "-----BEGIN TRUSTED CERTIFICATE-----\n"},
      {"SingleLineWithoutNewlinePasses", "CERTIFICATE", 0, {}, "CERTIFICATE"},
      {"BomStrippedAfterFirstLinePassed",
       std::string(kBom) + kHeader + "MIIB\n",
       0,
       {},
       std::string(kHeader) + "MIIB\n"},
      {"EmptyFileCannotBeRead", "", -1, {"Read CA file failed"}, ""},
      {"DerFailsSilently",
       std::string("\x30\x82\x03\x50\x30\x82\x02\x38\xA0\x03", 10),
       -1,
       {},
       std::string("\x30\x82\x03\x50\x30\x82\x02\x38\xA0\x03", 10)},
      {"LowerCaseWordFails",
       "-----begin certificate-----\n",
       -1,
       {},
       "-----begin certificate-----\n"},
      {"CommentLineFirstFails",
       std::string("# my CA\n") + kHeader,
       -1,
       {},
       std::string("# my CA\n") + kHeader},
      {"WordAfterNulInFirstLineIsNotSeen",
       std::string("-----BEGIN \0CERTIFICATE-----\n", 28),
       -1,
       {},
       std::string("-----BEGIN \0CERTIFICATE-----\n", 28)},
      {"BomWithInvalidFirstLineKeepsTheMark",
       std::string(kBom) + "CERTIFICATE \xC0\xAF\n",
       -1,
       {},
       std::string(kBom) + "CERTIFICATE \xC0\xAF\n"},
      // The first line is read up to 256 bytes, newline included; a longer one is no
      // certificate's first line and is refused like one without the word.
      {"FirstLineAtTheBoundPasses",
       std::string(244, 'A') + "CERTIFICATE\n",
       0,
       {},
       std::string(244, 'A') + "CERTIFICATE\n"},
      {"SingleLineAtTheBoundWithoutNewlinePasses",
       std::string(245, 'A') + "CERTIFICATE",
       0,
       {},
       std::string(245, 'A') + "CERTIFICATE"},
      {"FirstLineBeyondTheBoundFails",
       std::string(245, 'A') + "CERTIFICATE\n",
       -1,
       {},
       std::string(245, 'A') + "CERTIFICATE\n"},
      {"BomWithAnOverlongFirstLineKeepsTheMark",
       std::string(kBom) + std::string(300, 'A') + "CERTIFICATE\n",
       -1,
       {},
       std::string(kBom) + std::string(300, 'A') + "CERTIFICATE\n"},
      {"BomWithoutTheWordKeepsTheMark",
       std::string(kBom) + "# comment\n" + kHeader,
       -1,
       {},
       std::string(kBom) + "# comment\n" + kHeader},
  };
  return cases;
}

class CheckCAContentTest : public ::testing::TestWithParam<ContentCase> {
 protected:
  // The captured log outlives a test, and the cases compare the whole list, so lines from an
  // earlier test would fail this one.
  void SetUp() override { vexotest::ClearLog(); }
};

TEST_P(CheckCAContentTest, JudgesTheFirstLine) {
  const ContentCase& c = GetParam();
  ScratchDir dir;
  std::string path = dir / "upload.crt";
  WriteFile(path, c.content);
  EXPECT_EQ(checkCAContent(path.c_str()), c.result);
  // Unreadable and unsuitable files both return -1; only the log tells them apart. An empty list
  // demands silence.
  EXPECT_EQ(vexotest::ModuleLogTexts(), c.log);
  // Read back after the call, since the check may rewrite the file it judges.
  EXPECT_EQ(ReadFile(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(Files, CheckCAContentTest, ::testing::ValuesIn(contentCases()),
                         [](const ::testing::TestParamInfo<ContentCase>& info) {
                           // Names each test by its label in place of an index, so adding a case
                           // renames no other.
                           return std::string(info.param.label);
                         });

TEST(CheckCAContent, MissingFileCannotBeOpened) {
  ScratchDir dir;
  vexotest::ClearLog();
  EXPECT_EQ(checkCAContent((dir / "missing.crt").c_str()), -1);
  // The return value is the same as for an empty file, but the message says that opening failed,
  // not reading.
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{"Open CA file failed"});
}

// On Linux a directory opens for reading and fails only at the first read, so the message is the
// one for an empty file.
TEST(CheckCAContent, DirectoryCannotBeRead) {
  ScratchDir dir;
  vexotest::ClearLog();
  EXPECT_EQ(checkCAContent(dir.path().c_str()), -1);
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{"Read CA file failed"});
}

TEST(CheckCAContent, LogsAtErrorPriorityWithTheModuleName) {
  ScratchDir dir;
  vexotest::ClearLog();
  checkCAContent((dir / "missing.crt").c_str());
  // CapturedLog keeps the full line with its module name, which ModuleLogTexts leaves out: the
  // same failure appears there as the bare message.
  std::vector<vexotest::LogLine> log = vexotest::CapturedLog();
  // Fatal, because log[0] is read next.
  ASSERT_EQ(log.size(), 1u);
  // Syslog priority 3 is LOG_ERR.
  EXPECT_EQ(log[0].priority, 3);
  EXPECT_EQ(log[0].text.rfind("VEXO.Core.SyslogClient:", 0), 0u) << log[0].text;
}

}  // namespace
