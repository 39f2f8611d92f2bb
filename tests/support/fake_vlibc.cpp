// The recording, scripted utility library used by the module's tests. Linked before the
// module is loaded, its symbols stand in for libvlibc's; unscripted calls go on to the real
// functions through dlsym(RTLD_NEXT); the argument-vector forms, which it does not fake, are
// called directly, which also keeps libvlibc loaded right behind it.
#include "fake_vlibc.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/vlibc.h"
#include "vexo/vlibc_argv.h"

namespace {

std::mutex gMutex;
std::vector<vexotest::FakeVlibcCall> gCalls;
std::map<std::string, std::deque<vexotest::FakeVlibcAnswer>> gAnswers;

// The last error that a scripted answer set; the real one otherwise.
struct ScriptedError {
  int code;
  std::string file;
  int line;
};
std::optional<ScriptedError> gError;

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

std::string hex(int v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%X", static_cast<unsigned>(v));
  return buf;
}

std::string octal(unsigned v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0%o", v);
  return buf;
}

// Records the call and takes its scripted answer, if there is one; the effect runs outside
// the lock.
std::optional<vexotest::FakeVlibcAnswer> call(const char* function, std::vector<std::string> args) {
  std::optional<vexotest::FakeVlibcAnswer> answer;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back({function, args});
    auto it = gAnswers.find(function);
    if (it != gAnswers.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
      if (answer->errCode != 0)
        gError = ScriptedError{answer->errCode, answer->errFile, answer->errLine};
    }
  }
  if (answer && answer->effect) answer->effect(args);
  return answer;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::vector<const char*> collect(va_list ap) {
  std::vector<const char*> args;
  for (const char* a = va_arg(ap, const char*); a != nullptr; a = va_arg(ap, const char*)) {
    args.push_back(a);
  }
  args.push_back(nullptr);
  return args;
}

// A stream that pclose accepts and that yields exactly `output`.
FILE* streamOf(const std::string& output) {
  std::string line = "printf '%s' '";
  for (char c : output) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'";
  return popen(line.c_str(), "re");
}

}  // namespace

namespace vexotest {

std::string FakeVlibcCall::Text() const {
  std::string out = function + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += args[i];
  }
  return out + ")";
}

void FakeVlibcScript(const std::string& function, FakeVlibcAnswer answer) {
  std::lock_guard<std::mutex> lock(gMutex);
  gAnswers[function].push_back(std::move(answer));
}

std::vector<FakeVlibcCall> FakeVlibcCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}

std::vector<std::string> FakeVlibcCallTexts() {
  std::vector<std::string> texts;
  for (const FakeVlibcCall& c : FakeVlibcCalls()) texts.push_back(c.Text());
  return texts;
}

void ResetFakeVlibc() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.clear();
  gAnswers.clear();
  gError.reset();
}

}  // namespace vexotest

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// ---- directories, programs, text -------------------------------------------------------

FAKE_EXPORT int VEXOFSMkdirP(const char* path, int flags, int reserved, uid_t uid, gid_t gid,
                             mode_t mode) {
  auto answer = call("VEXOFSMkdirP", {text(path), std::to_string(flags), std::to_string(reserved),
                                      std::to_string(static_cast<int>(uid)),
                                      std::to_string(static_cast<int>(gid)), octal(mode)});
  if (answer) return answer->result;
  return real<int (*)(const char*, int, int, uid_t, gid_t, mode_t)>("VEXOFSMkdirP")(
      path, flags, reserved, uid, gid, mode);
}

FAKE_EXPORT int VLIBCExecl(const char* path, int options, ...) {
  va_list ap;
  va_start(ap, options);
  std::vector<const char*> args = collect(ap);
  va_end(ap);
  std::vector<std::string> recorded{text(path), hex(options)};
  for (const char* a : args) {
    if (a != nullptr) recorded.push_back(a);
  }
  auto answer = call("VLIBCExecl", recorded);
  if (answer) return answer->result;
  return VLIBCExecv(path, options, args.data());
}

FAKE_EXPORT FILE* VLIBCPopen(const char* path, const char* mode, ...) {
  va_list ap;
  va_start(ap, mode);
  std::vector<const char*> args = collect(ap);
  va_end(ap);
  std::vector<std::string> recorded{text(path), text(mode)};
  for (const char* a : args) {
    if (a != nullptr) recorded.push_back(a);
  }
  auto answer = call("VLIBCPopen", recorded);
  if (answer) return answer->noStream ? nullptr : streamOf(answer->output);
  return VLIBCPopenv(path, mode, args.data());
}

FAKE_EXPORT int VLIBCStrTrimSpace(const char* src, char* dst) {
  auto answer = call("VLIBCStrTrimSpace", {text(src)});
  if (answer) return answer->result;
  return real<int (*)(const char*, char*)>("VLIBCStrTrimSpace")(src, dst);
}

FAKE_EXPORT int VLIBCExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
                          const char* arg4) {
  auto answer = call("VLIBCExec", {text(path), text(arg1), text(arg2), text(arg3), text(arg4)});
  if (answer) return answer->result;
  return real<int (*)(const char*, const char*, const char*, const char*, const char*)>(
      "VLIBCExec")(path, arg1, arg2, arg3, arg4);
}

// ---- last error --------------------------------------------------------------------------

FAKE_EXPORT int VLIBCErrGet(void) {
  call("VLIBCErrGet", {});
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gError) return gError->code;
  }
  return real<int (*)(void)>("VLIBCErrGet")();
}

FAKE_EXPORT const char* VLIBCErrorGetFile(void) {
  call("VLIBCErrorGetFile", {});
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gError) return gError->file.c_str();  // kept until the next reset
  }
  return real<const char* (*)(void)>("VLIBCErrorGetFile")();
}

FAKE_EXPORT int VLIBCErrorGetLine(void) {
  call("VLIBCErrorGetLine", {});
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gError) return gError->line;
  }
  return real<int (*)(void)>("VLIBCErrorGetLine")();
}

// ---- further functions -------------------------------------------------------------------
// Other faked functions (VLIBCFileExist, VEXONetLookupIP, ...) go in their own block below,
// built the same way: call("Name", {args}) records and takes a scripted answer, and the
// real function is reached through real<...>("Name") when none is scripted.
