// Queueing a request's reply: the JSON reply, a host fault's reply, or a module's file.
#pragma once

#include <string>

#include <microhttpd.h>

#include "http_request.h"
#include "vexo/webapi_loader.h"

namespace VEXO {
namespace http {

// Queues `reply`'s JSON text (with its status and headers) and records it in `state`.
MHD_Result QueueJson(MHD_Connection* connection, RequestState* state, const Reply& reply);
// Queues the reply of a host fault, with `sentence` or the code's general sentence.
MHD_Result QueueHostError(MHD_Connection* connection, RequestState* state, HostError code,
                          const std::string& sentence);
MHD_Result QueueHostError(MHD_Connection* connection, RequestState* state, HostError code);
// Queues a module's file with the headers that its handler set; a file or header that
// cannot be sent is a host fault instead.
MHD_Result QueueDownload(MHD_Connection* connection, RequestState* state, Reply& reply);

}  // namespace http
}  // namespace VEXO
