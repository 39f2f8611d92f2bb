// The reading of a request's body: form fields and the uploaded file through libmicrohttpd's
// post-processor, and the envelope that the dispatcher takes.
#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "http_files.h"
#include "http_request.h"
#include "vexo/files.h"
#include "vexo/utf8.h"

namespace VEXO {
namespace http {

// A body arrives in pieces: FormShape watches the raw bytes of a form, while PostIterator sorts
// the decoded parts into text fields and one upload file on disk. The first fault is kept in the
// request state, and the iterator returns MHD_NO to stop the parsing. Once the body is complete,
// BuildEnvelope turns either the JSON text or the collected fields into one envelope and adds the
// path of the stored upload. Remove clears the descriptor and path as it goes, so the destructor
// may call it again without effect.
void UploadFile::Remove() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

// The counters live in the struct, so a field may be split between calls. In "a=1&b", the '&'
// closes a field that has its '=', and the unfinished "b" is left for Bad() to judge. An empty
// field, as in "a=1&&b=2", is accepted.
void FormShape::Feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    // Only the very first byte of the body is tested here; a brace later on may belong to a value.
    if (!started && (c == '{' || c == '[')) bad = true;
    started = true;
    if (c == '&') {
      if (fieldBytes > 0 && !sawEquals) bad = true;
      fieldBytes = 0;
      sawEquals = false;
    } else {
      ++fieldBytes;
      if (c == '=') sawEquals = true;
    }
  }
}

std::string TooLarge(const RequestState* state) {
  // The limit itself tells which kind of body it was: 1024 KiB for the file plus 64 KiB for the
  // rest makes 1088 KiB.
  return state->limit == kMultipartLimit ? "the multipart body is over its limit of 1088 KiB"
                                         : "the body is over its limit of 64 KiB";
}

MHD_Result PostIterator(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char*, const char*, const char* data, uint64_t off, size_t size) {
  auto* state = static_cast<RequestState*>(cls);
  if (key == nullptr) return MHD_YES;
  std::string name = key;
  if (filename != nullptr) {
    if (name != "file") {
      state->Fail(kHostBadRequest, "the file part must be named \"file\"");
      return MHD_NO;
    }
    UploadFile& up = state->upload;
    if (off == 0 && up.path.empty()) {
      up.path = state->host->uploadDir + "/" + RandomHex(16);
      // O_EXCL makes the open fail if the name exists already, so an upload cannot overwrite
      // another file. Mode 0600 keeps the file to the host's user.
      up.fd = ::open(up.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (up.fd < 0) {
        syslog(LOG_ERR, "cannot store an upload in %s: %m", state->host->uploadDir.c_str());
        // Nothing was created under this name, so the path is forgotten before Remove could unlink
        // a file that belongs to someone else.
        up.path.clear();
        state->Fail(kHostInternalError, "the upload cannot be stored (see the system log)");
        return MHD_NO;
      }
      // A new upload: what dead hosts and uploads left goes first.
      if (state->host->uploads != nullptr) state->host->uploads->RemoveLeftovers(up.path);
    } else if (off == 0 || up.fd < 0) {
      // Offset 0 with a path already set means that a second file part has begun.
      state->Fail(kHostBadRequest, "send one file part only");
      return MHD_NO;
    }
    // Tested before the write, so the stored file stays within the limit; exactly 1048576 bytes
    // are still accepted.
    if (up.size + size > kUploadLimit) {
      state->Fail(kHostRequestTooLarge, "the uploaded file is over its limit of 1 MiB");
      return MHD_NO;
    }
    if (!vexo::writeAll(up.fd, data, size)) {
      syslog(LOG_ERR, "cannot store an upload in %s: %m", state->host->uploadDir.c_str());
      state->Fail(kHostInternalError, "the upload cannot be stored (see the system log)");
      return MHD_NO;
    }
    up.size += size;
    return MHD_YES;
  }
  // A long value comes in several calls with a growing offset, and these are appended. A fresh
  // start clears what was there, so of two fields with the same name the later one wins.
  if (off == 0 || name != state->currentField) state->fields[name].clear();
  state->currentField = name;
  state->fields[name].append(data, size);
  return MHD_YES;
}

// Builds {"api", "version", "method", "params"} from the received body; false with the
// fault's sentence in `why` when the body cannot make one.
bool BuildEnvelope(RequestState* state, Json::Value* envelope, std::string* why) {
  if (!state->isForm) {
    Json::Value parsed;
    std::string reading;
    switch (ReadClientJson(state->body, &parsed, &reading)) {
      case ClientJson::kValid:
        break;
      case ClientJson::kNotUtf8:
        *why = "body is " + reading;
        return false;
      case ClientJson::kInvalid:
      case ClientJson::kTooDeep:
        *why = "body is not JSON: " + reading;
        return false;
    }
    if (!parsed.isObject()) {
      *why = "body is not a JSON object";
      return false;
    }
    *envelope = std::move(parsed);
    // Absent "params" become an empty object, but a "params" of null or of another type is refused
    // by the next test.
    if (!envelope->isMember("params")) (*envelope)["params"] = Json::Value(Json::objectValue);
    if (!(*envelope)["params"].isObject()) {
      *why = "\"params\" must be an object";
      return false;
    }
  } else {
    Json::Value params(Json::objectValue);
    for (const auto& [name, text] : state->fields) {
      // ReadClientJson sees only the field's text, so the name needs its own check before it
      // becomes a JSON key.
      if (!vexo::IsUtf8(name.data(), name.size())) {
        *why = "a form field name is not valid UTF-8";
        return false;
      }
      Json::Value value;
      std::string reading;
      // Each field's text is tried as JSON first: 5 becomes a number and true a boolean, while
      // hello fails to parse and is kept as a string.
      switch (ReadClientJson(text, &value, &reading)) {
        case ClientJson::kValid:
          break;
        case ClientJson::kInvalid:
          value = text;
          break;  // a bare word is a string
        case ClientJson::kTooDeep:
        case ClientJson::kNotUtf8:
          *why = "form field \"" + PrintableName(name) + "\" is " + reading;
          return false;
      }
      // These three stand at the top of the envelope and other fields go into "params". None is
      // required here: a missing one is simply absent from the envelope.
      if (name == "api" || name == "version" || name == "method") {
        (*envelope)[name] = std::move(value);
      } else {
        params[name] = std::move(value);
      }
    }
    (*envelope)["params"] = std::move(params);
  }
  // Only the host names a file on the device: a client's "upload_crt_tmp" is dropped.
  (*envelope)["params"].removeMember("upload_crt_tmp");
  // Set after the removal above, so the path that a method sees is the host's own. The request
  // state still owns the file and unlinks it when it is destroyed.
  if (!state->upload.path.empty()) (*envelope)["params"]["upload_crt_tmp"] = state->upload.path;
  return true;
}

}  // namespace http
}  // namespace VEXO
