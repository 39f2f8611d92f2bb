// Tests of the utility library's program, text, directory and last-error functions, with
// real programs: argument vectors passed verbatim, failures told apart, and streams whose
// arguments no shell syntax can escape.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include "host/vlibc.h"
#include "scratch_dir.h"
#include "test_certs.h"
#include "vexo/vlibc_argv.h"

namespace {

using vexotest::Exists;
using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// Error codes as the library reports them.
constexpr int kErrInvalidArg = 0x0001;
// The program could not be started at all, as opposed to the next two codes, where it ran and
// ended badly.
constexpr int kErrSpawn = 0x0003;
constexpr int kErrExit = 0x0004;
constexpr int kErrSignal = 0x0005;

// Collects the stream until fread returns 0, which happens at end of file and also on a read
// error. The stream stays open, because the caller still needs pclose to get the program's status.
std::string readAll(FILE* stream) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), stream)) > 0) out.append(buf, n);
  return out;
}

// ---- VLIBCExecl / VLIBCExec -------------------------------------------------------------

TEST(Execl, SuccessIsZero) { EXPECT_EQ(VLIBCExecl("/bin/true", VLIBC_EXEC_STANDARD, nullptr), 0); }

// One way for a program to fail and the error code it must leave. A null script means that the
// program is run without arguments.
struct FailCase {
  const char* label;
  const char* program;
  const char* script;  // for /bin/sh -c, or nullptr
  int code;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

// In the signal row $$ is the shell's own process id, so the shell kills itself and the direct
// child is the one that dies. /dev/null exists but cannot be executed, and must give the same code
// as a path that does not exist.
const FailCase kFailCases[] = {
    {"NonZeroExit", "/bin/sh", "exit 3", kErrExit},
    {"DeathBySignal", "/bin/sh", "kill -9 $$", kErrSignal},
    {"MissingProgram", "/nonexistent/program", nullptr, kErrSpawn},
    {"NotExecutable", "/dev/null", nullptr, kErrSpawn},
};

class ExeclFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ExeclFailureTest, IsNegativeWithItsCodeFileAndLine) {
  const FailCase& c = GetParam();
  // The two cases need separate calls because a null ends the argument list: passing a null script
  // would leave the program with a lone "-c".
  int result = c.script != nullptr
                   ? VLIBCExecl(c.program, VLIBC_EXEC_STANDARD, "-c", c.script, nullptr)
                   : VLIBCExecl(c.program, VLIBC_EXEC_STANDARD, nullptr);
  EXPECT_LT(result, 0);
  EXPECT_EQ(VLIBCErrGet(), c.code);
  // The file recorded is the library source in which the failure was noted, so renaming that
  // source breaks this line.
  EXPECT_STREQ(VLIBCErrorGetFile(), "process.cpp");
  EXPECT_GT(VLIBCErrorGetLine(), 0);
  // VLIBCExec reports the same way, and only 0 is success.
  int execResult = c.script != nullptr ? VLIBCExec(c.program, "-c", c.script, nullptr, nullptr)
                                       : VLIBCExec(c.program, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(execResult, 0);
  EXPECT_EQ(VLIBCErrGet(), c.code);
}

INSTANTIATE_TEST_SUITE_P(Programs, ExeclFailureTest, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(Execl, OptionsOtherThanTheStandardSetAreRefused) {
  // /bin/true would succeed if it were run, so a negative result can come only from the refusal of
  // the options.
  EXPECT_LT(VLIBCExecl("/bin/true", 0, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), kErrInvalidArg);
  EXPECT_LT(VLIBCExecl(nullptr, VLIBC_EXEC_STANDARD, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), kErrInvalidArg);
}

// Hostile texts that a shell would act on; as arguments they must arrive unchanged.
const char* const kHostileTexts[] = {
    "plain",
    "with space",
    "it's quoted",
    "'",
    "''\\''",
    "$(touch canary)",
    "`touch canary`",
    "; touch canary",
    "| touch canary",
    "&& touch canary",
    "line\ntouch canary",
    "$HOME ${IFS} *",
    "-rf",
    "\"double\" quotes",
};

TEST(Execl, ArgumentsArriveVerbatimAndNoShellRunsThem) {
  ScratchDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The hostile texts would create "canary" relative to the working directory, so the test moves
  // to where it looks for that file at the end. The working directory is shared by the whole
  // process and is put back afterwards.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const char* text : kHostileTexts) {
    std::string out = dir / "out";
    // With sh -c the argument after the script becomes $0, so "sh" fills that place, the text
    // arrives as $1 and the output path as $2. Inside the script both are quoted, and the text is
    // an argument of printf rather than its format, so the shell started here does not alter it
    // either.
    EXPECT_EQ(VLIBCExecl("/bin/sh", VLIBC_EXEC_STANDARD, "-c", "printf '%s' \"$1\" > \"$2\"", "sh",
                         text, out.c_str(), nullptr),
              0)
        << text;
    EXPECT_EQ(ReadFile(out), text);
    // Through VLIBCExec's fixed slots too: the copy's name is the hostile text.
    std::string copy = dir / text;
    // The target path begins with the directory, so even "-rf" reaches cp as part of a file name
    // and not as options.
    EXPECT_EQ(VLIBCExec("/bin/cp", out.c_str(), copy.c_str(), nullptr, nullptr), 0) << text;
    EXPECT_EQ(ReadFile(dir / text), text);
    unlink((dir / text).c_str());
  }
  EXPECT_FALSE(Exists(dir / "canary"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(Exec, ANullSlotEndsTheArguments) {
  ScratchDir dir;
  std::string out = dir / "out";
  std::string script = "printf '%s|' \"$0\" \"$@\" > " + out;
  // The null in the third slot hides the fourth. The shell then gets no argument after the script,
  // so $0 is the name it was started under and "$@" is empty, which prints "/bin/sh|". In the
  // second call "zero" becomes $0 and "one" is all of "$@".
  EXPECT_EQ(VLIBCExec("/bin/sh", "-c", script.c_str(), nullptr, "never seen"), 0);
  EXPECT_EQ(ReadFile(out), "/bin/sh|");
  EXPECT_EQ(VLIBCExec("/bin/sh", "-c", script.c_str(), "zero", "one"), 0);
  EXPECT_EQ(ReadFile(out), "zero|one|");
}

TEST(Execl, ProgramSeesNullStreamsAndNoInheritedDescriptor) {
  ScratchDir dir;
  int leaked = open((dir / "open").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  std::string out = dir / "out";
  // The script reports the leaked descriptor if its number is open in the shell, then prints where
  // descriptors 0 and 2 lead, and finally copies its input. With /dev/null as input, cat ends at
  // once and adds nothing. Descriptor 1 is left out because the script redirects it to the file.
  std::string script = "{ [ -e /proc/$$/fd/" + std::to_string(leaked) +
                       " ] && echo leaked; readlink /proc/$$/fd/0 /proc/$$/fd/2; cat; } > " + out;
  EXPECT_EQ(VLIBCExecl("/bin/sh", VLIBC_EXEC_STANDARD, "-c", script.c_str(), nullptr), 0);
  close(leaked);
  EXPECT_EQ(ReadFile(out), "/dev/null\n/dev/null\n");
}

TEST(LastError, IsKeptPerThread) {
  VLIBCExecl("/bin/false", VLIBC_EXEC_STANDARD, nullptr);
  ASSERT_EQ(VLIBCErrGet(), kErrExit);
  int otherThreadCode = -1;
  std::thread other([&] {
    otherThreadCode = VLIBCErrGet();
    // This fails with a different code from the first call. If the threads shared one last error,
    // the final check would find the spawn code instead of the exit code.
    VLIBCExecl("/nonexistent/program", VLIBC_EXEC_STANDARD, nullptr);
  });
  other.join();
  // A thread that has made no failing call yet must read 0, whatever other threads have left
  // behind.
  EXPECT_EQ(otherThreadCode, 0);
  EXPECT_EQ(VLIBCErrGet(), kErrExit);
}

// ---- VLIBCPopen ---------------------------------------------------------------------------

TEST(Popen, StreamIsOnePcloseAcceptsWithTheProgramsStatus) {
  // The arguments after the mode are those of the program alone; its path is not repeated as a
  // first argument.
  FILE* ok = VLIBCPopen("/bin/echo", "r", "hello", "world", nullptr);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(readAll(ok), "hello world\n");
  EXPECT_EQ(pclose(ok), 0);
  FILE* failing = VLIBCPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
  ASSERT_NE(failing, nullptr);
  // pclose returns a wait status and not the exit code, so the 3 has to be taken out with
  // WEXITSTATUS, which has a meaning only after WIFEXITED holds.
  int status = pclose(failing);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(Popen, WriteModeFeedsTheProgram) {
  ScratchDir dir;
  std::string out = dir / "out";
  FILE* in = VLIBCPopen("/bin/sh", "w", "-c", "cat > \"$1\"", "sh", out.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  fputs("fed\n", in);
  // Closing flushes the buffered text and gives cat its end of file. pclose then waits for the
  // program, so the output is complete before it is read.
  EXPECT_EQ(pclose(in), 0);
  EXPECT_EQ(ReadFile(out), "fed\n");
}

TEST(Popen, ProgramThatCannotStartGivesNoStream) {
  // A failed start has to show in the call itself as a null stream; otherwise a caller would take
  // it for a program that printed nothing.
  EXPECT_EQ(VLIBCPopen("/nonexistent/openssl", "r", "x509", nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), kErrSpawn);
  EXPECT_EQ(VLIBCPopen("/bin/echo", "rw", nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), kErrInvalidArg);
}

// The subject hash of a certificate whose file name is hostile: the right file is read,
// and nothing that the name spells is run.
TEST(Popen, HostileFileNamesReachTheProgramAsOneArgument) {
  vexotest::PrivateOpensslConf conf;
  ScratchDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The loop below hands openssl bare relative names, so the working directory has to be the one
  // that holds the files.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string cert = dir / "plain.crt";
  // Makes a self-signed certificate to be hashed. -nodes leaves the key without a passphrase, so
  // openssl does not stop to ask for one.
  ASSERT_EQ(VLIBCExecl("/usr/bin/openssl", VLIBC_EXEC_STANDARD, "req", "-x509", "-newkey", "ec",
                       "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       (dir / "plain.key").c_str(), "-out", cert.c_str(), "-days", "1", "-subj",
                       "/CN=popen test", nullptr),
            0);
  FILE* plain =
      VLIBCPopen("/usr/bin/openssl", "r", "x509", "-noout", "-hash", "-in", cert.c_str(), nullptr);
  ASSERT_NE(plain, nullptr);
  std::string expected = readAll(plain);
  pclose(plain);
  // The hash is printed as eight hex digits and a newline, nine bytes. Checking this first keeps
  // an empty or failed output from becoming the value that all names are compared with.
  ASSERT_EQ(expected.size(), 9u) << expected;
  // Decoys: files named like the pieces an unquoted name would split into.
  WriteFile(dir / "it", "decoy");
  WriteFile(dir / "with", "decoy");
  for (const char* name : kHostileTexts) {
    // The text "plain" makes a file next to plain.crt and not over it, so the unlink at the end of
    // each round leaves the source certificate alone.
    WriteFile(dir / name, ReadFile(cert));
    FILE* stream =
        VLIBCPopen("/usr/bin/openssl", "r", "x509", "-noout", "-hash", "-in", name, nullptr);
    ASSERT_NE(stream, nullptr) << name;
    EXPECT_EQ(readAll(stream), expected) << name;
    EXPECT_EQ(pclose(stream), 0) << name;
    // Here the name carries its directory, since cat would read a bare "-rf" as options. In the
    // openssl call the bare name is safe from that as the value of -in.
    FILE* cat = VLIBCPopen("/bin/cat", "r", (dir / name).c_str(), nullptr);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(readAll(cat), ReadFile(cert)) << name;
    pclose(cat);
    unlink((dir / name).c_str());
  }
  EXPECT_FALSE(Exists(dir / "canary"));
  ASSERT_EQ(chdir(cwd), 0);
}

// ---- VLIBCStrTrimSpace -------------------------------------------------------------------

struct TrimCase {
  const char* label;
  const char* in;
  const char* out;
};
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.label; }

// The space characters of ASCII are trimmed, \v and \f included. The bytes C2 A0, a no-break space
// in UTF-8, are not ASCII space and must stay at both ends.
const TrimCase kTrimCases[] = {
    {"HashLine", "5d2a1f3c\n", "5d2a1f3c"},
    {"BothEnds", " \t\r\n\v\f a b \t\r\n", "a b"},
    {"InnerSpaceKept", "a  b", "a  b"},
    {"Empty", "", ""},
    {"OnlySpace", " \n\t ", ""},
    {"NothingToTrim", "abc", "abc"},
    {"NonAsciiKept", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, InPlaceAndIntoAnotherBuffer) {
  char same[64];
  snprintf(same, sizeof(same), "%s", GetParam().in);
  // Source and destination may be the same buffer. The result is the length of the trimmed text,
  // so "5d2a1f3c\n" gives 8.
  EXPECT_EQ(VLIBCStrTrimSpace(same, same), static_cast<int>(strlen(GetParam().out)));
  EXPECT_STREQ(same, GetParam().out);
  char other[64];
  // Filled with a visible character so that a missing terminator would show as a tail of x after
  // the text.
  memset(other, 'x', sizeof(other));
  EXPECT_GE(VLIBCStrTrimSpace(GetParam().in, other), 0);
  EXPECT_STREQ(other, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Texts, TrimTest, ::testing::ValuesIn(kTrimCases),
                         [](const ::testing::TestParamInfo<TrimCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(Trim, NullIsFailure) {
  char buf[4] = "";
  EXPECT_LT(VLIBCStrTrimSpace(nullptr, buf), 0);
  EXPECT_LT(VLIBCStrTrimSpace(buf, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), kErrInvalidArg);
}

// ---- VEXOFSMkdirP --------------------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat st;
  // A path that cannot be examined gives 0, which matches none of the modes expected below. The
  // mask drops the file type bits.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MkdirP, CreatesParentsWithExactlyTheModeWhateverTheUmask) {
  ScratchDir dir;
  // Under this umask a plain mkdir with 0755 would give 0700, so the modes checked below show that
  // the mask was overcome. The umask is shared by the whole process and is restored right after
  // the call.
  mode_t old = umask(077);
  // The doubled and the trailing slash must not count as empty path components.
  std::string path = dir / "a/b//c/";
  EXPECT_EQ(VEXOFSMkdirP(path.c_str(), 0, 0, -1, -1, 0755), 0);
  umask(old);
  EXPECT_EQ(modeOf(dir / "a"), 0755u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
  EXPECT_EQ(modeOf(dir / "a/b/c"), 0755u);
}

TEST(MkdirP, ExistingDirectoryIsSuccessAndKeepsItsMode) {
  ScratchDir dir;
  // 0700 differs from the mode asked for below, so a call that changed the existing directory
  // would be caught.
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_EQ(VEXOFSMkdirP((dir / "d").c_str(), 0, 0, -1, -1, 0755), 0);
  EXPECT_EQ(VEXOFSMkdirP((dir / "d/").c_str(), 0, 0, -1, -1, 0755), 0);
  EXPECT_EQ(modeOf(dir / "d"), 0700u);
}

TEST(MkdirP, FileInTheWayIsFailure) {
  ScratchDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_LT(VEXOFSMkdirP((dir / "f").c_str(), 0, 0, -1, -1, 0755), 0);
  // A parent that is a regular file must stop the call just as a file at the final path does.
  EXPECT_LT(VEXOFSMkdirP((dir / "f/sub").c_str(), 0, 0, -1, -1, 0755), 0);
  EXPECT_FALSE(Exists(dir / "f/sub"));
}

TEST(MkdirP, OptionsThatAreNotZeroAreRefused) {
  ScratchDir dir;
  EXPECT_LT(VEXOFSMkdirP((dir / "x").c_str(), 1, 0, -1, -1, 0755), 0);
  EXPECT_LT(VEXOFSMkdirP((dir / "x").c_str(), 0, 1, -1, -1, 0755), 0);
  EXPECT_LT(VEXOFSMkdirP(nullptr, 0, 0, -1, -1, 0755), 0);
  EXPECT_EQ(VLIBCErrGet(), kErrInvalidArg);
  // Nothing stood in the way of creating this path, so its absence shows that the refusal came
  // before any work on the file system.
  EXPECT_FALSE(Exists(dir / "x"));
}

TEST(MkdirP, OwnerIsGivenToCreatedDirectoriesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives directories away";
  ScratchDir dir;
  // The owner and group take the places where the other tests pass -1. Plain numbers do, as chown
  // needs no matching account.
  EXPECT_EQ(VEXOFSMkdirP((dir / "o/p").c_str(), 0, 0, 4321, 4322, 0750), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "o/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  // The scratch directory was there before the call, so it must still belong to the user running
  // the test.
  EXPECT_EQ(st.st_uid, geteuid());
}

}  // namespace
