// Tests of the utility library's file and text helpers on real files.
#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "host/vlibc.h"
#include "scratch_dir.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// One text and whether it is well-formed UTF-8. Labels may hold blanks and punctuation here,
// because the name generator below replaces them.
struct Utf8Case {
  const char* label;
  const char* text;
  bool valid;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.label; }

// Several rows sit in pairs on either side of a limit: F4 8F BF BF is U+10FFFF and valid, F4 90 80
// 80 would be U+110000; ED 9F BF is U+D7FF and valid, ED A0 80 would be the surrogate U+D800. The
// overlong rows ending in AF spell "/" in two, three and four bytes. In the DER row 0x30 is plain
// ASCII, and 0x82 then fails as a continuation byte without a lead.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii", "-----BEGIN CERTIFICATE-----\n", true},
    {"bom then ascii", "\xEF\xBB\xBF-----BEGIN CERTIFICATE-----", true},
    {"two-byte", "caf\xC3\xA9", true},
    {"three-byte", "\xE2\x82\xAC", true},
    {"four-byte highest", "\xF4\x8F\xBF\xBF", true},
    {"last before surrogates", "\xED\x9F\xBF", true},
    {"lone continuation", "\x80", false},
    {"overlong two-byte slash", "\xC0\xAF", false},
    {"overlong two-byte C1", "\xC1\xBF", false},
    {"overlong three-byte", "\xE0\x80\xAF", false},
    {"overlong four-byte", "\xF0\x80\x80\xAF", false},
    {"surrogate high", "\xED\xA0\x80", false},
    {"surrogate low", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"F5 lead", "\xF5\x80\x80\x80", false},
    {"FF byte", "\xFF", false},
    {"truncated at end", "abc\xE2\x82", false},
    {"lead then ascii", "\xC3(", false},
    {"DER start", "\x30\x82\x03\x50", false},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, JudgesWholeText) {
  EXPECT_EQ(VLIBCUnicodeIsUTF8(GetParam().text) != 0, GetParam().valid) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             // Test names may hold only letters, digits and underscores, so
                             // "two-byte" becomes two_byte. Labels must still differ after that.
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(FileExist, TellsFilesDirectoriesAndDanglingLinks) {
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  EXPECT_NE(VLIBCFileExist((dir / "file").c_str()), 0);
  EXPECT_NE(VLIBCFileExist(dir.path().c_str()), 0);
  // Links are followed: one that leads to a file counts as existing, while the dangling one below
  // does not, although the link itself is there.
  EXPECT_NE(VLIBCFileExist((dir / "link").c_str()), 0);
  EXPECT_EQ(VLIBCFileExist((dir / "dangling").c_str()), 0);
  EXPECT_EQ(VLIBCFileExist((dir / "missing").c_str()), 0);
  EXPECT_EQ(VLIBCFileExist(nullptr), 0);
}

// File contents before and after the call. They are std::string because one row holds a zero byte,
// which would cut a C string short.
struct BomCase {
  const char* label;
  std::string before;
  std::string after;
};
void PrintTo(const BomCase& c, std::ostream* os) { *os << c.label; }

// Rows without a full leading mark must come back byte for byte. In the last row the explicit
// lengths keep the zero byte: seven bytes go in, the three of the mark are dropped, and four
// remain.
const BomCase kBomCases[] = {
    {"mark removed", "\xEF\xBB\xBFline one\nline two\n", "line one\nline two\n"},
    {"only the mark", "\xEF\xBB\xBF", ""},
    {"no mark left alone", "line one\n", "line one\n"},
    {"empty left alone", "", ""},
    {"short file", "\xEF\xBB", "\xEF\xBB"},
    {"only the first mark", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
    {"mark not at start", "x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
    {"binary rest kept", std::string("\xEF\xBB\xBF\0\1\2\n", 7), std::string("\0\1\2\n", 4)},
};

class BomStripTest : public ::testing::TestWithParam<BomCase> {};

TEST_P(BomStripTest, RemovesOnlyALeadingMarkAndKeepsTheMode) {
  ScratchDir dir;
  std::string path = dir / "ca.crt";
  // 0640 is a mode that a newly created file would not normally get, so a replacement file that
  // did not take over the old mode would be noticed.
  WriteFile(path, GetParam().before, 0640);
  // Zero is expected for the rows without a mark as well: having nothing to remove is success.
  EXPECT_EQ(VLIBCFileUTF8BomStrip(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), GetParam().after);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

INSTANTIATE_TEST_SUITE_P(Cases, BomStripTest, ::testing::ValuesIn(kBomCases),
                         [](const ::testing::TestParamInfo<BomCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(BomStrip, ThroughALinkReplacesTheTargetAndKeepsTheLink) {
  ScratchDir dir;
  // The text after the mark has to start with a character that is no hex digit, because a \x
  // escape takes in every hex digit that follows it; "h" ends the escape.
  WriteFile(dir / "real.crt", "\xEF\xBB\xBFhead\n");
  ASSERT_EQ(symlink((dir / "real.crt").c_str(), (dir / "link.crt").c_str()), 0);
  EXPECT_EQ(VLIBCFileUTF8BomStrip((dir / "link.crt").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "real.crt"), "head\n");
  struct stat st;
  // lstat looks at the link itself. stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat((dir / "link.crt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(BomStrip, FailsOnMissingFileDirectoryAndNull) {
  ScratchDir dir;
  EXPECT_NE(VLIBCFileUTF8BomStrip((dir / "missing").c_str()), 0);
  EXPECT_NE(VLIBCFileUTF8BomStrip(dir.path().c_str()), 0);
  EXPECT_NE(VLIBCFileUTF8BomStrip(nullptr), 0);
  EXPECT_NE(VLIBCFileUTF8BomStrip(""), 0);
}

TEST(BomStrip, UnwritableDirectoryLeavesTheFileAsItWas) {
  // Permission bits do not hold root back, so the call would succeed there and the test would
  // prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  ScratchDir dir;
  std::string sub = dir / "ro";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  WriteFile(sub + "/ca.crt", "\xEF\xBB\xBFhead\n");
  // Without write permission on the directory no entry can be created or renamed in it. The call
  // must then fail and leave the mark in place, not fall back to some partial change.
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  EXPECT_NE(VLIBCFileUTF8BomStrip((sub + "/ca.crt").c_str()), 0);
  EXPECT_EQ(ReadFile(sub + "/ca.crt"), "\xEF\xBB\xBFhead\n");
  // Given back so that the file inside can be unlinked again when the directory is cleaned up.
  chmod(sub.c_str(), 0755);
}

}  // namespace
