// Speed and memory of the web API host: in-process dispatch through the module's check,
// and HTTP requests against the staged vexo-webapi, with the server's peak memory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/value.h>

#include "host/vexosyslogsetting.h"
#include "vexo/webapi_loader.h"

namespace {

const VEXO::ModuleRegistry& registry() {
  static VEXO::ModuleRegistry* r = [] {
    auto* loaded = new VEXO::ModuleRegistry;
    std::string error;
    if (!loaded->LoadFile(VEXO_BENCH_MODULE, &error)) {
      fprintf(stderr, "cannot load the module: %s\n", error.c_str());
      exit(1);
    }
    return loaded;
  }();
  return *r;
}

// A "set" request that its check refuses at the last rule: every parameter fetched and
// judged, both allowed-value lists parsed, the handler not run.
void BM_DispatchSetRefusedByCheck(benchmark::State& state) {
  Json::Value params(Json::objectValue);
  params["enable"] = true;
  params["server"] = "logs.example.com";
  params["port"] = 514;
  params["protocol"] = "udp";
  params["ssl"] = false;
  params["format"] = "rfc9999";
  params["level_filter"] = "err,warning";
  for (auto _ : state) {
    VEXO::Reply reply = registry().Dispatch("VEXO.Core.SyslogClient", 1, "set", params);
    benchmark::DoNotOptimize(reply.body);
  }
}
BENCHMARK(BM_DispatchSetRefusedByCheck);

// Saving then loading the settings file through the real store: one "set" and one "get"
// worth of file work (atomic, durable save included).
void BM_SettingsSaveLoad(benchmark::State& state) {
  char dir[] = "/tmp/vexo-bench-store-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  std::string path = std::string(dir) + "/client.conf";
  VexoSyslogSetting setting;
  setting.ServiceSet(1);
  setting.ServerSet("logs.example.com");
  setting.PortSet(6514);
  setting.SSLSet(1);
  setting.SeverityStrSet("err,warning,notice");
  setting.FacilityFilterSet({"Fabric", "Vault", "OffsiteVault"});
  for (auto _ : state) {
    if (setting.SettingSave(path) < 0) state.SkipWithError("save failed");
    VexoSyslogSetting loaded;
    if (loaded.SettingLoad(path) < 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded.ServerGet());
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_SettingsSaveLoad);

// The staged host serving HTTP on an OS-chosen loopback port, for the whole run.
class Server {
 public:
  Server() {
    char dir[] = "/tmp/vexo-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    dir_ = dir;
    std::string portFile = dir_ + "/port";
    tokenFile_ = dir_ + "/token";
    pid_ = fork();
    if (pid_ == 0) {
      execl(VEXO_BENCH_HOST, VEXO_BENCH_HOST, "serve", "--listen", "127.0.0.1:0", "--port-file",
            portFile.c_str(), "--token-file", tokenFile_.c_str(), "--threads", "8",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && port_.empty(); ++i) {
      std::ifstream in(portFile);
      std::getline(in, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream token(tokenFile_);
    std::getline(token, token_);
    if (port_.empty() || token_.empty()) abort();
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/webapi/entry"; }
  std::string auth() const { return "Authorization: Bearer " + token_; }
  // Peak resident memory of the server so far, in KiB.
  long peakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  std::string dir_, tokenFile_, port_, token_;
  pid_t pid_ = -1;
};

Server& server() {
  static Server s;
  return s;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One keep-alive connection per thread, posting a request the check refuses.
void BM_HttpSetRefusedByCheck(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = curl_slist_append(nullptr, server().auth().c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string url = server().url();
  const char body[] =
      "{\"api\":\"VEXO.Core.SyslogClient\",\"version\":1,\"method\":\"set\","
      "\"params\":{\"enable\":true,\"port\":514,\"format\":\"rfc9999\"}}";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["server_peak_KiB"] =
      benchmark::Counter(static_cast<double>(server().peakKiB()), benchmark::Counter::kAvgThreads);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_HttpSetRefusedByCheck)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
