// How the host words its answers: OpenBao's error bodies, and one
// HandleRequest reply mapped to the HTTP answer OpenBao would give.
#pragma once

#include <string>
#include <vector>

#include "backend.pb.h"
#include "tools/plugin-host/api.h"

namespace orvane::pluginhost {

// {"errors": messages}
base::json::Value errors(const std::vector<std::string>& messages);
ApiResponse errorAnswer(int status, const std::vector<std::string>& messages);
// The body of a successful answer to a request: its data and warnings.
base::json::Value responseBody(const std::string& requestId, base::json::Value data,
                               const std::vector<std::string>& warnings);
// Sets a member of an answer's body, replacing one of the same key; a null
// body becomes an object first.
void setMember(base::json::Value& body, const std::string& key, base::json::Value v);

// Maps one HandleRequest reply to the HTTP answer OpenBao would give.
ApiResponse mapReply(const std::string& operation, const pb::HandleRequestReply& reply,
                     bool authenticatedPath, const std::string& requestId);

}  // namespace orvane::pluginhost
