// vexo-webapi: loads the web API modules and serves them over HTTP (serve), runs one
// request in-process (call) or lists the loaded methods (list).
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <json/value.h>

#include "ca_leftovers.h"
#include "http_host.h"
#include "vexo/root.h"
#include "vexo/version.h"
#include "vexo/webapi_loader.h"

namespace {

// Exit codes.
constexpr int kExitOk = 0;         // success reply, download, list, help, version
// Also the result when runCall throws. kUsage spells these codes out again, so a changed meaning
// has to be changed there too; for serve, the HTTP host's own return value becomes the exit code.
constexpr int kExitFailReply = 1;  // the reply reports a failure
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitSetup = 3;      // modules not loaded, output not written, server not started

// The default module directory: where the device image installs its modules.
const char* const kDefaultModulesDir = VEXO_MODULE_DIR;

// A format: the defaults are filled in, so each path stays a string of its own.
const char kUsage[] =
    "Usage: vexo-webapi [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  call API VERSION METHOD [PARAMS-JSON]  run one request in-process and print the\n"
    "                                         reply JSON on one line; for a download print\n"
    "                                         {\"headers\":{...},\"path\":FILE}\n"
    "  serve                                  serve POST /webapi/entry over HTTP\n"
    "  list                                   print the loaded methods, one per line\n"
    "\n"
    "Options:\n"
    "  --modules DIR       load every .so of DIR (default %s);\n"
    "                      call loads the one named after its API first and the\n"
    "                      others only when that one does not serve the method\n"
    "  --module FILE       load FILE (repeatable; then DIR is loaded only when given)\n"
    "  --log-stderr        copy every system log record to standard error\n"
    "  --output FILE       call: write a download's body to FILE\n"
    "  --listen HOST:PORT  serve: numeric address and port to bind ([ADDRESS]:PORT for\n"
    "                      IPv6; default 127.0.0.1:8080; port 1 to 65535, or 0: the OS\n"
    "                      chooses)\n"
    "  --port-file FILE    serve: write the bound port to FILE once serving\n"
    "  --token-file FILE   serve: bearer token file, created 0600 when missing\n"
    "                      (default %s)\n"
    "  --upload-dir DIR    serve: where uploads are kept, in a private directory\n"
    "                      (default %s)\n"
    "  --client-ca-dir DIR serve: the client CA directory, whose temporaries that\n"
    "                      uploads killed midway left are removed (default %s)\n"
    "  --web-root DIR      serve: the settings page's files, served at GET /\n"
    "                      (default %s)\n"
    "  --threads N         serve: worker threads (default 4, at most 64)\n"
    "  --method-threads N  serve: threads that run the modules' methods (default 8,\n"
    "                      at most 64)\n"
    "  --connections N     serve: connections kept (default 2048, 1 to 65536); past\n"
    "                      them the oldest idle one is closed for a new one\n"
    "  --connections-per-address N serve: connections kept per client address\n"
    "                      (default 512, 1 to 65536), the same way\n"
    "  --header-deadline S serve: a request's headers must arrive within S seconds\n"
    "                      (default 10)\n"
    "  --body-deadline S   serve: its body within S seconds of them, and the reply be\n"
    "                      taken within S seconds (default 30)\n"
    "  --tls-listen HOST:PORT serve: also serve HTTPS there (default: none); plain HTTP\n"
    "                      answers loopback clients only, and sends the others' GET\n"
    "                      and HEAD there\n"
    "  --tls-port-file FILE serve: write the bound HTTPS port to FILE once serving\n"
    "  --tls-dir DIR       serve: the device CA (ca.crt, ca.key) and the server\n"
    "                      certificate it issues (server.crt, server.key), made or\n"
    "                      renewed when missing or due (default %s)\n"
    "  --mkcert FILE       serve: the program that makes a missing CA in DIR\n"
    "                      (default %s)\n"
    "  --tls-check S       serve: check the server certificate every S seconds\n"
    "                      (default 21600)\n"
    "  -h, --help          print this help\n"
    "  --version           print the version\n"
    "\n"
    "Exit codes: 0 success (or a download), 1 the reply reports a failure, 2 bad command\n"
    "line, 3 modules not loaded, output not written or server not started.\n";

// Returns the exit code so that a caller can print and leave in one statement, `return
// usageError(...)`. It writes to stderr, which keeps stdout free for reply JSON and method lists.
int usageError(const std::string& why) {
  std::fprintf(stderr, "vexo-webapi: %s\n(see vexo-webapi --help)\n", why.c_str());
  return kExitUsage;
}

// Accepts a whole decimal number and leaves *out untouched on failure. Leading blanks and a sign
// pass, as strtol allows them, and "010" is 10, not 8.
bool parseInt(const char* text, int* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // errno catches what overflows a long, end == text an empty or non-numeric argument, and *end a
  // tail as in "12x". The int32 range is tested separately because long may be 64 bits wide:
  // 4294967296 parses without an error there, and the cast would turn it into 0.
  if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Copies the download's body to `path`.
bool writeBody(int fd, const std::string& path) {
  // Creates or empties the target before the first byte is read, so a failure further on leaves an
  // empty or partial file behind. The mode applies to a new file only and is narrowed by the
  // umask.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  // The body is copied from its first byte wherever the descriptor's offset stands. This needs a
  // seekable descriptor: on a pipe lseek fails and nothing is copied. The descriptor stays open,
  // as closing it is not this function's job.
  bool ok = ::lseek(fd, 0, SEEK_SET) == 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; ok is still true, so the loop reads again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and the one successful way out of the loop; a negative count is
    // a read error.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A write may take less than it was given. With 65536 bytes read and 40000 written, done
    // becomes 40000 and the next write sends the remaining 25536 from buf + 40000. A write of 0
    // bytes counts as a failure, otherwise the loop could spin forever.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  // Some file systems report a failed write only at close, so its result counts too. It can turn
  // success into failure, but not the reverse.
  if (::close(out) != 0) ok = false;
  return ok;
}

int runCall(const VEXO::ModuleRegistry& registry, const std::vector<std::string>& args,
            const std::string& output) {
  if (args.size() < 3 || args.size() > 4) {
    return usageError("call takes API VERSION METHOD [PARAMS-JSON]");
  }
  int version = 0;
  if (!parseInt(args[1].c_str(), &version)) return usageError("VERSION must be an integer");
  Json::Value params(Json::objectValue);
  std::string fault;
  if (args.size() == 4) {
    std::string why;
    switch (VEXO::ReadClientJson(args[3], &params, &why)) {
      case VEXO::ClientJson::kValid:
        if (!params.isObject()) fault = "PARAMS-JSON must be a JSON object";
        break;
      case VEXO::ClientJson::kNotUtf8:
        fault = "PARAMS-JSON is " + why;
        break;
      case VEXO::ClientJson::kInvalid:
      case VEXO::ClientJson::kTooDeep:
        fault = "PARAMS-JSON is not JSON: " + why;
        break;
    }
  }
  VEXO::Reply reply = fault.empty() ? registry.Dispatch(args[0], version, args[2],
                                                        std::move(params), VEXO::ReplyData::kText)
                                    : VEXO::HostErrorReply(VEXO::kHostBadRequest, fault);
  if (!reply.IsDownload()) {
    std::string line;
    VEXO::AppendReplyJson(reply, &line);
    std::printf("%s\n", line.c_str());
    return reply.Succeeded() ? kExitOk : kExitFailReply;
  }
  Json::Value shown;
  shown["headers"] = Json::Value(Json::objectValue);
  for (const auto& [name, value] : reply.download->headers) shown["headers"][name] = value;
  shown["path"] = reply.download->path;
  std::printf("%s\n", VEXO::JsonLine(shown).c_str());
  if (!output.empty() && !writeBody(reply.download->fd, output)) {
    std::fprintf(stderr, "vexo-webapi: cannot write %s: %s\n", output.c_str(),
                 std::generic_category().message(errno).c_str());
    return kExitSetup;
  }
  return kExitOk;
}

int runList(const VEXO::ModuleRegistry& registry) {
  for (const VEXO::HostMethod* m = VEXO::HostMethods(); m->api != nullptr; ++m) {
    std::printf("%s %d %s (host)\n", m->api, m->version, m->method);
  }
  for (const VEXO::MethodBinding* m : registry.Methods()) {
    std::printf("%s %d %s %s\n", m->api.c_str(), m->version, m->method.c_str(), m->module.c_str());
  }
  return kExitOk;
}

// Loads the HTTP host, which lies beside the platform libraries (the loader's library tells
// where: the build tree and the device image both keep them in one directory), and serves
// until stopped.
int runServe(const VEXO::ModuleRegistry& registry, const VEXO::HttpOptions& options) {
  static const char kHttpLibrary[] = "libvexowebapihttp.so";
  std::string path = kHttpLibrary;
  Dl_info loader;
  // Asks the dynamic linker which file holds HostErrorStatus, a function of the loader's library.
  // A file name without a slash tells no directory, so the bare library name is kept and dlopen
  // searches its usual places.
  if (dladdr(reinterpret_cast<void*>(&VEXO::HostErrorStatus), &loader) != 0 &&
      loader.dli_fname != nullptr && std::strchr(loader.dli_fname, '/') != nullptr) {
    path = loader.dli_fname;
    // Keeps everything up to and including the last slash: "/opt/lib/libx.so" gives "/opt/lib/",
    // to which the library's name is added.
    path = path.substr(0, path.rfind('/') + 1) + kHttpLibrary;
  }
  // RTLD_NOW resolves the library's functions at once, so a missing symbol is reported here and
  // not in the middle of serving. RTLD_LOCAL keeps its symbols from satisfying those of libraries
  // loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    syslog(LOG_ERR, "cannot load the HTTP host %s: %s", path.c_str(), dlerror());
    return kExitSetup;
  }
  using RunHttpHost = int (*)(const VEXO::ModuleRegistry*, const VEXO::HttpOptions*);
  // Looked up by its plain name, so the entry point needs C linkage. The cast checks nothing: a
  // change to the function's parameters or return type must be repeated in RunHttpHost.
  auto run = reinterpret_cast<RunHttpHost>(dlsym(library, "VexoRunHttpHost"));
  if (run == nullptr) {
    syslog(LOG_ERR, "the HTTP host %s has no entry point", path.c_str());
    return kExitSetup;
  }
  // Left loaded: the process ends once it returns.
  return run(&registry, &options);
}

}  // namespace

// Works in stages: read the options, check the command, open the log, load modules, run the
// command. Every usage error about options or the command word returns before the log is opened or
// a module is loaded.
int main(int argc, char** argv) {
  // Values for options without a short letter start at 1000, clear of every character getopt_long
  // can return, '?' included. kHelp is the letter itself, so -h and --help reach the same case.
  enum {
    kModules = 1000,
    kModule,
    kLogStderr,
    kOutput,
    kListen,
    kPortFile,
    kTokenFile,
    kUploadDir,
    kClientCaDir,
    kThreads,
    kMethodThreads,
    kConnections,
    kPerAddress,
    kWebRoot,
    kHeaderDeadline,
    kBodyDeadline,
    kTlsListen,
    kTlsPortFile,
    kTlsDir,
    kMkcert,
    kTlsCheck,
    kHelp = 'h',
    kVersion = 2000
  };
  static const struct option kOptions[] = {
      {"modules", required_argument, nullptr, kModules},
      {"module", required_argument, nullptr, kModule},
      {"log-stderr", no_argument, nullptr, kLogStderr},
      {"output", required_argument, nullptr, kOutput},
      {"listen", required_argument, nullptr, kListen},
      {"port-file", required_argument, nullptr, kPortFile},
      {"token-file", required_argument, nullptr, kTokenFile},
      {"upload-dir", required_argument, nullptr, kUploadDir},
      {"client-ca-dir", required_argument, nullptr, kClientCaDir},
      {"threads", required_argument, nullptr, kThreads},
      {"method-threads", required_argument, nullptr, kMethodThreads},
      {"connections", required_argument, nullptr, kConnections},
      {"connections-per-address", required_argument, nullptr, kPerAddress},
      {"web-root", required_argument, nullptr, kWebRoot},
      {"header-deadline", required_argument, nullptr, kHeaderDeadline},
      {"body-deadline", required_argument, nullptr, kBodyDeadline},
      {"tls-listen", required_argument, nullptr, kTlsListen},
      {"tls-port-file", required_argument, nullptr, kTlsPortFile},
      {"tls-dir", required_argument, nullptr, kTlsDir},
      {"mkcert", required_argument, nullptr, kMkcert},
      {"tls-check", required_argument, nullptr, kTlsCheck},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  std::string modulesDir;
  std::vector<std::string> moduleFiles;
  bool logStderr = false;
  std::string output;
  VEXO::HttpOptions http;
  // Silences getopt_long's own messages; the default case below reports the error in this
  // program's format.
  opterr = 0;
  for (;;) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the command line is read before any thread starts
    int c = getopt_long(argc, argv, "h", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kModules:
        // A repeated --modules replaces the earlier directory, whereas each --module adds a file.
        modulesDir = optarg;
        break;
      case kModule:
        moduleFiles.push_back(optarg);
        break;
      case kLogStderr:
        logStderr = true;
        break;
      case kOutput:
        output = optarg;
        break;
      case kListen: {
        std::string host;
        int port = 0;
        std::string why;
        // Parsed only to refuse a bad address while the command line is read; host and port are
        // dropped and the options keep the text itself.
        if (!VEXO::ParseListen(optarg, &host, &port, &why)) return usageError(why);
        http.listen = optarg;
        break;
      }
      case kHeaderDeadline:
      case kBodyDeadline: {
        int n = 0;
        // The lower bound also protects the cast to unsigned below, where -1 would become a huge
        // number. The limits are repeated in the message.
        if (!parseInt(optarg, &n) || n < 1 || n > 3600) {
          return usageError(
              std::string(c == kHeaderDeadline ? "--header-deadline" : "--body-deadline") +
              " takes 1 to 3600 seconds");
        }
        (c == kHeaderDeadline ? http.headerDeadlineSeconds : http.bodyDeadlineSeconds) =
            static_cast<unsigned>(n);
        break;
      }
      case kPortFile:
        http.portFile = optarg;
        break;
      case kTlsListen: {
        std::string host;
        int port = 0;
        std::string why;
        // The error text loses its first two characters and gains "--tls-", so one that starts
        // with "--listen" names --tls-listen instead.
        if (!VEXO::ParseListen(optarg, &host, &port, &why))
          return usageError("--tls-" + why.substr(2));
        http.tlsListen = optarg;
        break;
      }
      case kTlsPortFile:
        http.tlsPortFile = optarg;
        break;
      case kTlsDir:
        http.tlsDir = optarg;
        break;
      case kMkcert:
        http.mkcert = optarg;
        break;
      case kTlsCheck: {
        int n = 0;
        if (!parseInt(optarg, &n) || n < 1 || n > 86400) {
          return usageError("--tls-check takes 1 to 86400 seconds");
        }
        http.tlsCheckSeconds = static_cast<unsigned>(n);
        break;
      }
      case kTokenFile:
        http.tokenFile = optarg;
        break;
      case kUploadDir:
        http.uploadDir = optarg;
        break;
      case kClientCaDir:
        http.clientCaDir = optarg;
        break;
      case kWebRoot:
        http.webRoot = optarg;
        break;
      case kThreads: {
        int n = 0;
        if (!parseInt(optarg, &n) || n < 1 || n > 64) return usageError("--threads takes 1 to 64");
        http.threads = static_cast<unsigned>(n);
        break;
      }
      case kMethodThreads: {
        int n = 0;
        if (!parseInt(optarg, &n) || n < 1 || n > 64) {
          return usageError("--method-threads takes 1 to 64");
        }
        http.methodThreads = static_cast<unsigned>(n);
        break;
      }
      case kConnections:
      case kPerAddress: {
        int n = 0;
        const bool all = c == kConnections;
        if (!parseInt(optarg, &n) || n < 1 || n > 65536) {
          return usageError(all ? "--connections takes 1 to 65536"
                                : "--connections-per-address takes 1 to 65536");
        }
        (all ? http.connections : http.perAddress) = static_cast<unsigned>(n);
        break;
      }
      case kHelp: {
        // A fresh object, so the help shows the built-in defaults even when earlier options have
        // changed `http`. The arguments below must match the order and number of the %s in kUsage.
        VEXO::HttpOptions defaults;
        std::printf(kUsage, kDefaultModulesDir, defaults.tokenFile.c_str(),
                    defaults.uploadDir.c_str(), defaults.clientCaDir.c_str(),
                    defaults.webRoot.c_str(), defaults.tlsDir.c_str(), defaults.mkcert.c_str());
        return kExitOk;
      }
      case kVersion:
        std::printf("vexo-webapi %s\n", VEXO_VERSION);
        return kExitOk;
      // getopt_long returns '?' both for an unknown option and for one that lacks its argument,
      // hence the wording.
      default:
        return usageError(std::string("unknown or incomplete option ") + argv[optind - 1]);
    }
  }
  // getopt_long moves operands behind the options, so options may also follow the command. An
  // operand that starts with a dash, such as a version of -1, is taken for an option unless "--"
  // comes before it.
  std::vector<std::string> args(argv + optind, argv + argc);
  if (args.empty()) return usageError("no command");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command != "call" && command != "serve" && command != "list") {
    return usageError("unknown command " + command);
  }
  if (command != "call" && !args.empty()) return usageError(command + " takes no arguments");

  // Done before any module is loaded, so records written while loading carry this name and, with
  // --log-stderr, reach stderr. Without LOG_NDELAY the socket is connected at the first record.
  openlog("vexo-webapi", LOG_PID | (logStderr ? LOG_PERROR : 0), LOG_USER);

  // Stays in force when loading fails, as that branch only prints the error.
  int rc = kExitSetup;
  {
    // The enclosing block destroys the registry before closelog() clears the name and options, so
    // records written during that destruction still have them.
    VEXO::ModuleRegistry registry;
    bool loaded = true;
    std::string error;
    // With --module alone the directory stays empty, and the directory load below is skipped.
    if (moduleFiles.empty() && modulesDir.empty()) modulesDir = kDefaultModulesDir;
    // A call needs only the module that serves its method, usually the one named after its
    // API: the others (and the libraries they map) are loaded only when that one is not it.
    int version = 0;
    // The order matters: the size test guards args[1] and args[2], and parseInt sets the version
    // that LoadNamedAfter needs. A malformed VERSION leaves this false, so the whole directory is
    // loaded before runCall reports the usage error.
    bool served = command == "call" && moduleFiles.empty() && args.size() >= 3 &&
                  parseInt(args[1].c_str(), &version) &&
                  registry.LoadNamedAfter(modulesDir, args[0], version, args[2]);
    if (!served && !modulesDir.empty() && !registry.LoadDirectory(modulesDir, &error)) {
      // A refused module of a directory leaves the others serving; an unreadable one doesn't.
      loaded = !registry.Methods().empty();
    }
    // LoadFile stands left of && so that every file is tried even after one has failed. Unlike a
    // refused module of a directory, a single failed file stops the command: failure then success
    // gives true && false.
    for (const std::string& file : moduleFiles) loaded = registry.LoadFile(file, &error) && loaded;
    if (!loaded) {
      std::fprintf(stderr, "vexo-webapi: %s\n", error.c_str());
    } else if (command == "call") {
      try {
        // A CA upload's temporaries stay this call's while it runs: a host starting meanwhile
        // leaves them.
        VEXO::JoinCaWriters(VEXO_CLIENT_CA_DIR);
        rc = runCall(registry, args, output);
      } catch (const std::exception& e) {
        // Only the host's own handling is left to throw (the JSON library, memory).
        std::fprintf(stderr, "vexo-webapi: %s\n", e.what());
        rc = kExitFailReply;
      }
    } else if (command == "list") {
      rc = runList(registry);
    } else {
      rc = runServe(registry, http);
    }
  }
  // Reached after loading failures as well as after each command; it also closes this thread's log
  // socket.
  closelog();
  return rc;
}
