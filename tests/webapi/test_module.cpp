// A web API module for the host's own tests: checks that refuse and accept, handlers that
// echo, throw, answer twice, take their time, download a file or set nothing. Built with
// VEXO_TEST_UNPAIRED it is a module whose method and check rows don't pair up.
#include <errno.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/webapi.h"
#include "vexo/cancel.h"

namespace {
// The unpaired variant leaves most of these unused.
#pragma GCC diagnostic ignored "-Wunused-function"

std::atomic<int> gHandlerRuns{0};

bool acceptCheck(VEXO::APIRequest*, VEXO::APIResponse*) { return true; }

bool refuseCheck(VEXO::APIRequest*, VEXO::APIResponse* response) {
  Json::Value reason;
  reason["name"] = "server";
  reason["reason"] = "required";
  response->SetError(120, reason);
  return false;
}

bool throwingCheck(VEXO::APIRequest*, VEXO::APIResponse*) { throw std::logic_error("check"); }

void echoHandler(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  Json::Value data;
  for (const char* name : {"enable", "port", "server", "app_filter", "upload_crt_tmp"}) {
    Json::Value v = request->GetParam(name, Json::Value());
    if (!v.isNull()) data[name] = v;
  }
  response->SetSuccess(data);
}

void throwingHandler(VEXO::APIRequest*, VEXO::APIResponse*) {
  ++gHandlerRuns;
  throw std::runtime_error("handler failed");
}

// Logs one record through the process's system log, as a real module does.
void logHandler(VEXO::APIRequest*, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  syslog(LOG_ERR, "%s:%d test record", "Test.Host", 42);
  response->SetSuccess(Json::Value());
}

// Answers texts as a store might hold them after a hand edit: bytes that are not UTF-8.
void storedHandler(VEXO::APIRequest*, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  Json::Value data;
  data["err,\xff\xfe"] = "caf\xc3\xa9 \xc0\xaf";
  response->SetSuccess(data);
}

// Takes "ms" milliseconds (at most 5 s) before it answers, as a module's slow step would;
// or, given "until" (a path), waits until that file exists (at most 20 s) as a step that
// waits on a server does: with a wait that the thread's cancel token ends ("cancelled",
// logged).
void waitHandler(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  const std::string until = request->GetParam("until", Json::Value("")).asString();
  // Given "temp" (a pattern ending in XXXXXX), it first makes that file as an upload makes
  // its temporary beside the client CA, and leaves it there: a writer that dies mid-upload.
  std::string temp = request->GetParam("temp", Json::Value("")).asString();
  if (!temp.empty()) {
    int fd = mkstemp(&temp[0]);
    if (fd >= 0) close(fd);
    syslog(LOG_INFO, "test module: made %s", fd >= 0 ? temp.c_str() : "no temporary");
  }
  if (!until.empty()) {
    syslog(LOG_INFO, "test module: waiting for %s", until.c_str());
    for (int i = 0; i < 2000 && access(until.c_str(), F_OK) != 0; ++i) {
      if (vexo::PollUnlessCancelled(nullptr, 0, 10) < 0 && errno == ECANCELED) {
        syslog(LOG_INFO, "test module: the wait for %s was cancelled", until.c_str());
        response->SetSuccess(Json::Value("cancelled"));
        return;
      }
    }
    response->SetSuccess(Json::Value("held"));
    return;
  }
  int ms = request->GetParam("ms", Json::Value(0)).asInt();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms > 5000 ? 5000 : ms));
  response->SetSuccess(Json::Value("waited"));
}

void silentHandler(VEXO::APIRequest*, VEXO::APIResponse*) { ++gHandlerRuns; }

// Appends "value" as a line to the file "path", as a method that stores a setting does: the
// file shows every run.
void recordHandler(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  std::ofstream out(request->GetParam("path", Json::Value("")).asString(), std::ios::app);
  out << request->GetParam("value", Json::Value("")).asString() << "\n";
  response->SetSuccess(Json::Value("recorded"));
}

void twiceHandler(VEXO::APIRequest*, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  response->SetError(5001, Json::Value());
  response->SetSuccess(Json::Value("second"));
}

// Sends the file named by "path" with two headers (only the disposition when "untyped").
void downloadHandler(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  VEXO::APIDownload download;
  if (!download.Output(request->GetParam("path", Json::Value()).asString())) return;
  if (!request->GetParam("untyped", Json::Value(false)).asBool()) {
    download.SetHeader("Content-Type", "application/x-x509-ca-cert");
  }
  download.SetHeader("Content-Disposition", "attachment; filename=\"ca.crt\"");
  response->SetEnableOutput(false);
}

// Answers the path and content of the uploaded file, and whether it exists meanwhile.
void uploadHandler(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  ++gHandlerRuns;
  std::string path = request->GetParam("upload_crt_tmp", Json::Value()).asString();
  std::ifstream in(path, std::ios::binary);
  Json::Value data;
  data["path"] = path;
  data["exists"] = static_cast<bool>(in);
  data["content"] = std::string(std::istreambuf_iterator<char>(in), {});
  response->SetSuccess(data);
}

#ifndef VEXO_TEST_UNPAIRED
const APIMethodEntry gMethods[] = {
    {"Test.Host", 1, "echo", echoHandler},
    {"Test.Host", 1, "refuse", echoHandler},
    {"Test.Host", 1, "throw", throwingHandler},
    {"Test.Host", 1, "throwcheck", echoHandler},
    {"Test.Host", 1, "silent", silentHandler},
    {"Test.Host", 1, "stored", storedHandler},
    {"Test.Host", 1, "log", logHandler},
    {"Test.Host", 1, "twice", twiceHandler},
    {"Test.Host", 1, "wait", waitHandler},
    {"Test.Host", 1, "record", recordHandler},
    {"Test.Host.File", 1, "download", downloadHandler},
    {"Test.Host.File", 1, "upload", uploadHandler},
    {nullptr, 0, nullptr, nullptr},
};
const APICheckEntry gChecks[] = {
    {"Test.Host.File", 1, "upload", acceptCheck, nullptr, nullptr},
    {"Test.Host.File", 1, "download", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "twice", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "wait", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "record", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "log", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "silent", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "stored", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "throwcheck", throwingCheck, nullptr, nullptr},
    {"Test.Host", 1, "throw", acceptCheck, nullptr, nullptr},
    {"Test.Host", 1, "refuse", refuseCheck, nullptr, nullptr},
    {"Test.Host", 1, "echo", acceptCheck, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};
#else
// "lonely" has a method row but no check row.
const APIMethodEntry gMethods[] = {
    {"Test.Unpaired", 1, "echo", echoHandler},
    {"Test.Unpaired", 1, "lonely", echoHandler},
    {nullptr, 0, nullptr, nullptr},
};
const APICheckEntry gChecks[] = {
    {"Test.Unpaired", 1, "echo", acceptCheck, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};
#endif

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) { return gMethods; }
__attribute__((visibility("default"))) const APICheckEntry* GetAPICheckTable(void) {
  return gChecks;
}
// How many times a handler of this module ran.
__attribute__((visibility("default"))) int TestModuleHandlerRuns(void) {
  return gHandlerRuns.load();
}
}
