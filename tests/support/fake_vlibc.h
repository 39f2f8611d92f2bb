// A recording, scripted stand-in for the utility library: each faked function records its
// call and answers from its script, or forwards to the real library when nothing is scripted.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vexotest {

// One recorded call: the function's name and its arguments as texts ("(null)" for a null
// string, decimal for integers, "0xBB" style for the VLIBCExecl option, octal for modes).
struct FakeVlibcCall {
  std::string function;
  std::vector<std::string> args;
  // "VLIBCExecl(/bin/cp, 0xBB, a, b)"
  std::string Text() const;
};

// What one scripted call answers.
struct FakeVlibcAnswer {
  int result = 0;         // integer result
  bool noStream = false;  // VLIBCPopen: return NULL
  std::string output;     // VLIBCPopen: what the stream yields
  int errCode = 0;        // when not 0: the last error that the VLIBCErr* functions report
  std::string errFile;    //   with this file
  int errLine = 0;        //   and line
  // Run before answering, with the call's arguments (for example to create a file).
  std::function<void(const std::vector<std::string>&)> effect;
};

// Queues an answer for the next unanswered call of `function` ("VLIBCExecl", ...). Calls
// with no queued answer go to the real library (and are recorded all the same).
void FakeVlibcScript(const std::string& function, FakeVlibcAnswer answer);
// Every call of a faked function since the last reset, in order.
std::vector<FakeVlibcCall> FakeVlibcCalls();
std::vector<std::string> FakeVlibcCallTexts();
// Forgets the calls, the queued answers and the scripted last error.
void ResetFakeVlibc();

}  // namespace vexotest
