#include "tools/plugin-host/reply.h"

namespace orvane::pluginhost {

Json Errors(std::vector<std::string> messages) {
  return Json{{"errors", std::move(messages)}};
}

ApiResponse ErrorAnswer(int status, std::vector<std::string> messages) {
  return ApiResponse{status, Errors(std::move(messages)), {}};
}

Json ResponseBody(const std::string& requestId, Json data, const std::vector<std::string>& warnings) {
  Json body = {{"request_id", requestId}, {"lease_id", ""},      {"renewable", false},
               {"lease_duration", 0},     {"data", std::move(data)}, {"wrap_info", nullptr},
               {"warnings", nullptr},     {"auth", nullptr},     {"mount_type", ""}};
  if (!warnings.empty()) body["warnings"] = warnings;
  return body;
}

ApiResponse MapReply(const std::string& operation, const pb::HandleRequestReply& reply,
                     bool authenticatedPath, const std::string& requestId) {
  Json data;
  bool hasResponse = reply.has_response();
  if (hasResponse) {
    data = Json::parse(reply.response().data(), nullptr, false);
    if (data.is_discarded() || !(data.is_object() || data.is_null())) {
      return ErrorAnswer(500, {"internal error"});
    }
  }
  bool errorResponse = data.is_object() && data.contains("error");
  if (errorResponse && !data["error"].is_string()) return ErrorAnswer(500, {"internal error"});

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
        message = data["error"].get<std::string>();
        status = type == 8 ? 403 : type == 6 ? 404 : type == 5 ? 405 : 400;
      } else if (type == 0 || type == 1 || type == 2) {
        if (message == "permission denied") status = 403;
        else if (message == "invalid credentials") status = 400;
        else if (authenticatedPath) message = "1 error occurred:\n\t* " + message + "\n\n";
      }
      Json body = Errors({message});
      if (errorResponse && data.contains("data")) body["data"] = data["data"];
      return ApiResponse{status, body, {}};
    }
  }

  const bool isList = operation == "list";
  const bool isRead = operation == "read";
  if (!hasResponse) {
    if (isList || isRead) return ApiResponse{404, Errors({}), {}};
    return ApiResponse{204, nullptr, {}};
  }
  const auto& resp = reply.response();
  if (!resp.redirect().empty()) return ApiResponse{307, nullptr, {{"Location", resp.redirect()}}};
  if (isList) {
    if (data.is_object() && data.contains("keys")) {
      const Json& keys = data["keys"];
      if (!keys.is_array()) return ErrorAnswer(500, {"internal error"});
      for (const Json& k : keys) {
        if (!k.is_string()) return ErrorAnswer(500, {"internal error"});
      }
      if (keys.empty()) return ApiResponse{404, Errors({}), {}};
    } else if ((data.is_null() || data.empty()) && resp.warnings().empty()) {
      return ApiResponse{404, Errors({}), {}};
    }
  }
  if (operation == "help") return ApiResponse{200, data, {}};
  return ApiResponse{
      200, ResponseBody(requestId, std::move(data), {resp.warnings().begin(), resp.warnings().end()}), {}};
}

}  // namespace orvane::pluginhost
