// Conversion between the framework's values and the protocol's messages.
#pragma once

#include "backend.pb.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/types.h"

namespace orvane::plugin::server {

// Fails only on request data that is not JSON.
base::Result<Request> RequestFromProto(const pb::Request& in);
Auth AuthFromProto(const pb::Auth& in);

void AuthToProto(const Auth& in, pb::Auth* out);
void RequestToProto(const Request& in, pb::Request* out);
void ErrorToProto(const base::Error& err, pb::ProtoError* out);

// The reply to HandleRequest for a handler's result.
void ReplyToProto(const base::Result<Response>& result, pb::HandleRequestReply* out);

// JSON text as the host expects it: never empty, invalid UTF-8 replaced.
std::string JsonText(const Json& value);

}  // namespace orvane::plugin::server
