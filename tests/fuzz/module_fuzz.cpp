// Fuzz target: the syslog client module through the host's loader and dispatcher, with the
// real settings store on a private copy of the staged root and the forwarding service
// replaced by rendering its configuration. An input is a sequence of requests separated by
// NUL bytes; each is an envelope {"api", "version", "method", "params"} in JSON, optionally
// followed by a byte 0x01 and the content of an uploaded file (as the HTTP host hands it
// over: "upload_crt_tmp" names a file of the host's own, never one the request names).
// Every input starts from a device that was never configured. No request leaves a temporary
// file behind. Only an upload that succeeds changes the client CA directory: a refused or
// failed one leaves the installed CA and its links exactly as they were, and no other
// method touches them.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include <json/reader.h>
#include <json/value.h>

#include "fuzz_support.h"
#include "fuzz_world.h"
#include "host/vexosyslogsetting.h"

namespace {

constexpr size_t kMaxRequests = 8;

bool parseEnvelope(const std::string& text, Json::Value* envelope) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), envelope, &errors) &&
           envelope->isObject();
  } catch (const std::exception&) {
    return false;  // nested too deeply for the reader: not a request here
  }
}

void checkReply(const VEXO::Reply& reply) {
  vexofuzz::require(reply.httpStatus != 500,
                    "the module fails no request inside: " + VEXO::JsonLine(reply.body));
  if (reply.IsDownload()) return;
  vexofuzz::require(vexofuzz::validUtf8(VEXO::JsonLine(reply.body)),
                    "a reply is valid UTF-8 whatever was stored");
  const Json::Value& body = reply.body;
  vexofuzz::require(body.isObject() && body["success"].isBool(), "a reply says success or not");
  if (!body["success"].asBool()) {
    vexofuzz::require(body["error"]["code"].isInt(), "a failure has an integer code");
  }
}

// The client CA directory as it is: each entry's name with its link target or its bytes.
std::map<std::string, std::string> clientCADir() {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(vexofuzz::kClientKeysDir, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink(error)) {
      entries[name] = "-> " + std::filesystem::read_symlink(entry.path(), error).string();
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      entries[name] = bytes.str();
    }
  }
  return entries;
}

// The first temporary file (a name with ".tmp.") left in the settings or the client CA
// directory; empty when there is none.
std::string leftover() {
  std::error_code error;
  for (const char* dir : {vexofuzz::kSettingsDir, vexofuzz::kClientKeysDir}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
        return entry.path().string();
      }
    }
  }
  return std::string();
}

bool isSuccessfulUpload(const Json::Value& envelope, const VEXO::Reply& reply) {
  return !reply.IsDownload() && reply.body["success"].asBool() &&
         envelope["api"] == "VEXO.Core.SyslogClient.CA" && envelope["method"] == "upload";
}

void runRequest(const std::string& part, const vexofuzz::World& world) {
  const size_t mark = part.find('\x01');
  Json::Value envelope;
  if (!parseEnvelope(part.substr(0, mark), &envelope)) return;
  // (Looked up with isMember: indexing a missing member would add it as null.)
  const bool hasParams = envelope.isMember("params");
  if (hasParams && envelope["params"].isObject()) envelope["params"].removeMember("upload_crt_tmp");
  const std::string upload = world.scratch() / "upload";
  if (mark != std::string::npos) {
    vexotest::WriteFile(upload, part.substr(mark + 1), 0600);
    if (!hasParams) envelope["params"] = Json::Value(Json::objectValue);
    if (envelope["params"].isObject()) envelope["params"]["upload_crt_tmp"] = upload;
  }
  const auto caBefore = clientCADir();
  VEXO::Reply reply = world.registry().DispatchEnvelope(envelope);
  if (getenv("VEXO_FUZZ_SHOW_ANSWER") != nullptr) {
    fprintf(stderr, "%s\n",
            reply.IsDownload() ? "(a download)" : VEXO::JsonLine(reply.body).c_str());
  }
  unlink(upload.c_str());
  checkReply(reply);
  vexofuzz::require(
      isSuccessfulUpload(envelope, reply) || clientCADir() == caBefore,
      "only a successful upload changes the client CA directory: " +
          (reply.IsDownload() ? std::string("(a download)") : VEXO::JsonLine(reply.body)));
  const std::string left = leftover();
  vexofuzz::require(left.empty(), "a request leaves no temporary file behind: " + left);
  // Whatever the module saved, the store loads again.
  VexoSyslogSetting stored;
  vexofuzz::require(stored.SettingLoad(vexofuzz::kSettingsFile) == 0,
                    "the saved settings file loads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexofuzz::World& world = vexofuzz::world(false);
  world.reset();
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (size_t n = 0; n < kMaxRequests && start <= input.size(); ++n) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    runRequest(input.substr(start, end - start), world);
    start = end + 1;
  }
  return 0;
}
