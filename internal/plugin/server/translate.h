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

// JSON text as a Go plugin sends it to the host: never empty, members
// sorted by key, strings with Go's escapes (invalid UTF-8 as \ufffd).
std::string JsonText(const base::json::Value& value);

}  // namespace orvane::plugin::server
