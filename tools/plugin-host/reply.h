// How the host words its answers: OpenBao's error bodies, and one
// HandleRequest reply mapped to the HTTP answer OpenBao would give.
#pragma once

#include <string>
#include <vector>

#include "backend.pb.h"
#include "tools/plugin-host/api.h"

namespace orvane::pluginhost {

// {"errors": messages}
Json Errors(std::vector<std::string> messages);
ApiResponse ErrorAnswer(int status, std::vector<std::string> messages);
// The body of a successful answer to a request: its data and warnings.
Json ResponseBody(const std::string& requestId, Json data, const std::vector<std::string>& warnings);

// Maps one HandleRequest reply to the HTTP answer OpenBao would give.
ApiResponse MapReply(const std::string& operation, const pb::HandleRequestReply& reply,
                     bool authenticatedPath, const std::string& requestId);

}  // namespace orvane::pluginhost
