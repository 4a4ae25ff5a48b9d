/*
 * Translates a plugin's reply into the HTTP answer a client sees. mapReply parses the response
 * data, then settles errors first, followed by missing responses, redirects, raw answers, empty
 * lists and help; what remains is wrapped in the standard envelope by responseBody. The order
 * matters, because an earlier case hides the later ones. The small builders at the top give error
 * bodies and envelopes one shape.
 */
#include "tools/plugin-host/reply.h"

#include <cstdlib>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace orvane::pluginhost {

using base::json::Value;

Value errors(const std::vector<std::string>& messages) {
  return Value::Object({{"errors", Value::Strings(messages)}});
}

ApiResponse errorAnswer(int status, const std::vector<std::string>& messages) {
  return ApiResponse{status, errors(messages), {}};
}

Value responseBody(const std::string& requestId, Value data, const std::vector<std::string>& warnings) {
  // Warnings are null rather than an empty array when there are none.
  return Value::Object({{"request_id", Value::String(requestId)},
                        {"lease_id", Value::String("")},
                        {"renewable", Value::Bool(false)},
                        {"lease_duration", Value::Integer(0)},
                        {"data", std::move(data)},
                        {"wrap_info", Value()},
                        {"warnings", warnings.empty() ? Value() : Value::Strings(warnings)},
                        {"auth", Value()},
                        {"mount_type", Value::String("")}});
}

void setMember(Value& body, const std::string& key, Value v) {
  // A null body becomes an object first, so a member can be set on an answer that had no body.
  if (body.is_null()) body = Value::Object();
  if (Value* member = body.Find(key)) {
    *member = std::move(v);
  } else {
    body.Append(key, std::move(v));
  }
}

namespace {

// OpenBao's respondRaw: the status, the content type and the body (base64
// decoded when it decodes, as a Go plugin's []byte arrives) of a response
// that names a status code.
ApiResponse rawAnswer(const Value& data) {
  // Failures here are a 500 whose reason travels in a header, with a raw body that is present but
  // empty.
  auto failed = [](const std::string& why) {
    ApiResponse out{500, Value(), {{"X-Vault-Raw-Error", why}}};
    out.rawBody = std::string();
    return out;
  };
  // mapReply calls this only after finding http_status_code, so code is not null.
  const Value* code = data.Find("http_status_code");
  if (!code->is_number()) return failed("cannot decode status code");
  char* end = nullptr;
  const double status = std::strtod(code->text().c_str(), &end);
  // The whole number text has to parse and lie within 100 to 999. A fraction is cut off
  // afterwards, so 200.7 becomes 200.
  if (end == code->text().c_str() || *end != '\0' || status < 100 || status > 999) {
    return failed("cannot decode status code");
  }
  ApiResponse out{static_cast<int>(status)};
  out.rawBody = std::string();
  // A 204 may omit the content type, and its body is ignored; a content type that is given must
  // still be a string.
  const bool nonEmpty = out.status != 204;
  const Value* type = data.Find("http_content_type");
  if (type == nullptr && nonEmpty) return failed("no content type given");
  if (type != nullptr) {
    if (!type->is_string()) return failed("cannot decode content type");
    out.rawContentType = type->text();
  }
  if (const Value* body = data.Find("http_raw_body"); body != nullptr && nonEmpty) {
    if (!body->is_string()) return failed("cannot decode body");
    // Text that is not valid base64 is sent unchanged.
    auto decoded = base::DecodeBase64Std(body->text());
    *out.rawBody = decoded.ok() ? *decoded : body->text();
  }
  return out;
}

}  // namespace

ApiResponse mapReply(const std::string& operation, const pb::HandleRequestReply& reply,
                     bool authenticatedPath, const std::string& requestId) {
  Value data;
  bool hasResponse = reply.has_response();
  if (hasResponse) {
    base::Result<Value> parsed = base::json::Parse(reply.response().data());
    // Null is accepted as no data; arrays and plain values are refused because the code below
    // looks up members by name.
    if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
      return errorAnswer(500, {"internal error"});
    }
    data = std::move(*parsed);
  }
  const Value* error = data.Find("error");
  // An "error" member makes the reply a failure even when the plugin set no err; type is then 0.
  bool errorResponse = error != nullptr;
  if (errorResponse && !error->is_string()) return errorAnswer(500, {"internal error"});

  if (reply.has_err() || errorResponse) {
    uint32_t type = reply.has_err() ? reply.err().err_type() : 0;
    if (type > 10) {
      // The host drops unknown kinds and treats the call as a success.
    } else {
      std::string message;
      int status = 500;
      switch (type) {
        case 3: status = static_cast<int>(reply.err().err_code()); message = reply.err().err_msg(); break;
        case 4: status = 400; message = reply.err().err_msg(); break;
        case 5: status = 405; message = "unsupported operation"; break;
        case 6: status = 404; message = "unsupported path"; break;
        case 7: status = 400; message = "invalid request"; break;
        case 8: status = 403; message = "permission denied"; break;
        case 9: status = 500; message = "request needs further approval"; break;
        case 10: status = 500; message = "unrecoverable error"; break;
        default: status = 500; message = reply.has_err() ? reply.err().err_msg() : ""; break;
      }
      if (errorResponse) {
        message = error->text();
        // The member's text replaces the message from err, and its status replaces the one chosen
        // above. With type 0, {"error": "bad key"} gives 400 and {"errors": ["bad key"]}, while
        // type 8 gives 403. This text is not wrapped in the error list below.
        status = type == 8 ? 403 : type == 6 ? 404 : type == 5 ? 405 : 400;
      } else {
        // For these kinds the status depends on the exact message, so the comparison has to come
        // before the text is wrapped.
        if (type == 0 || type == 1 || type == 2) {
          if (message == "permission denied") status = 403;
          else if (message == "invalid credentials") status = 400;
        }
        // OpenBao gathers the error of every routed authenticated request,
        // whatever its kind, into an error list whose text the caller sees;
        // a sign-in path's error reaches the caller as it is.
        if (authenticatedPath) message = "1 error occurred:\n\t* " + message + "\n\n";
      }
      Value body = errors({message});
      // Extra data is passed along for an "error" member, but not for a plain err.
      if (const Value* detail = data.Find("data"); errorResponse && detail) body.Append("data", *detail);
      return ApiResponse{status, std::move(body), {}};
    }
  }

  const bool isList = operation == "list";
  const bool isRead = operation == "read";
  // No response means not found for list and read, and success without content for other
  // operations.
  if (!hasResponse) {
    if (isList || isRead) return ApiResponse{404, errors({}), {}};
    return ApiResponse{204, Value(), {}};
  }
  const auto& resp = reply.response();
  if (!resp.redirect().empty()) return ApiResponse{307, Value(), {{"Location", resp.redirect()}}};
  if (data.Find("http_status_code") != nullptr) return rawAnswer(data);
  if (isList) {
    // An empty keys array gives 404. Without keys, a list is 404 only when it has neither data nor
    // warnings, so a warning still reaches the caller with a 200.
    if (const Value* keys = data.Find("keys")) {
      if (!keys->is_array()) return errorAnswer(500, {"internal error"});
      for (const Value& k : keys->items()) {
        if (!k.is_string()) return errorAnswer(500, {"internal error"});
      }
      if (keys->items().empty()) return ApiResponse{404, errors({}), {}};
    } else if (data.members().empty() && resp.warnings().empty()) {
      return ApiResponse{404, errors({}), {}};
    }
  }
  // Help data is returned as it is, without the envelope.
  if (operation == "help") return ApiResponse{200, data, {}};
  return ApiResponse{
      200, responseBody(requestId, std::move(data), {resp.warnings().begin(), resp.warnings().end()}), {}};
}

}  // namespace orvane::pluginhost
