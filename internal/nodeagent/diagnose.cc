/*
 * Asks containerd about its network through "k3s crictl info" up to DiagnoseAttempts times and
 * logs each answer, stopping early once the network is ready. DiagnoseWithPause drives the loop,
 * and reportReading decodes one output into the Crictl structs and decides whether it is the last.
 * showValue, dirNames and binDirNames turn JSON values and directory contents into text for the
 * log. Failed commands, bad JSON and a network that never comes up are only logged; an ended
 * context is what gets returned as an error.
 */
#include "internal/nodeagent/diagnose.h"

#include <map>
#include <optional>

#include "internal/base/float.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/nodeagent/files.h"

namespace orvane::nodeagent {

using base::Error;
namespace json = base::json;

namespace {

// The parts of "crictl info" that are read; everything else is ignored.
struct CrictlCondition {
  std::string Type;
  // Kept as a raw JSON value because both the boolean true and the text "true" must count as
  // ready; showValue turns either into "true".
  json::Value Status;
  std::string Reason;
  std::string Message;
  ORVANE_JSON_FIELDS(CrictlCondition, Req("type", &Self::Type),
                     Req("status", &Self::Status),
                     Req("reason", &Self::Reason),
                     Req("message", &Self::Message));
};
struct CrictlCNIConfig {
  std::string ConfDir;
  // The list is preferred; reportReading uses the single BinDir below only when this is empty.
  std::vector<std::string> BinDirs;
  std::string BinDir;
  ORVANE_JSON_FIELDS(CrictlCNIConfig, Req("confDir", &Self::ConfDir),
                     Req("binDirs", &Self::BinDirs),
                     Req("binDir", &Self::BinDir));
};
struct CrictlConfig {
  CrictlCNIConfig CNI;
  ORVANE_JSON_FIELDS(CrictlConfig, Req("cni", &Self::CNI));
};
struct CrictlStatus {
  std::vector<CrictlCondition> Conditions;
  ORVANE_JSON_FIELDS(CrictlStatus, Req("conditions", &Self::Conditions));
};
struct CrictlInfo {
  CrictlStatus Status;
  // Taken in whatever JSON shape it comes, since it is only printed.
  json::Value LastCNILoadStatus;
  CrictlConfig Config;
  ORVANE_JSON_FIELDS(CrictlInfo, Req("status", &Self::Status),
                     Req("lastCNILoadStatus", &Self::LastCNILoadStatus),
                     Req("config", &Self::Config));
};

// A JSON value as Go's %v shows a decoded interface{}: true, text as it is,
// <nil>, 6443, map[a:1 b:x], [a b].
std::string showValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "<nil>";
    case json::Kind::Bool:
      return v.boolean() ? "true" : "false";
    case json::Kind::String:
      return v.text();
    case json::Kind::Number: {
      // Numbers pass through a double, as they do in Go's decoder; one that cannot be converted is
      // shown as it was written.
      base::Result<double> d = json::NumberToDouble(v);
      return d.ok() ? base::FormatFloatV(*d) : v.text();
    }
    case json::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += " ";
        out += showValue(v.items()[i]);
      }
      return out + "]";
    }
    case json::Kind::Object: {
      // For example, {"b":"x","a":1,"a":2} comes out as map[a:2 b:x]. Nested objects and arrays go
      // through the same function.
      std::map<std::string, const json::Value*> members;  // sorted; the last duplicate wins
      for (const json::Member& m : v.members()) members[m.key] = &m.value;
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : members) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + showValue(*val);
      }
      return out + "]";
    }
  }
  return "";
}

// Logs one reading; true when the network is ready.
bool reportReading(const std::string& output, int64_t attempt, int64_t of,
                   const base::Logger& log) {
  CrictlInfo info;
  // Output that does not decode counts as not ready, so the caller goes on to its next attempt.
  if (Error e = json::Decode(output, info)) {
    log.warn("crictl info did not return JSON",
             {{"attempt", attempt}, {"of", of}, {"err", e.message()}});
    return false;
  }
  // Stays "unknown" when no NetworkReady condition is listed, which also counts as not ready.
  std::string ready = "unknown";
  std::string reason;
  for (const CrictlCondition& c : info.Status.Conditions) {
    if (c.Type != "NetworkReady") continue;
    ready = showValue(c.Status);
    // Trimming removes the joining space when either part is empty: no reason and the message "cni
    // down" gives just "cni down".
    reason = base::TrimSpace(c.Reason + " " + c.Message);
    break;
  }
  if (ready == "true") {
    log.info("NetworkReady=true");
    return true;
  }
  const CrictlCNIConfig& cni = info.Config.CNI;
  std::vector<std::string> binDirs = cni.BinDirs;
  if (binDirs.empty() && !cni.BinDir.empty()) binDirs.push_back(cni.BinDir);
  // The directories come from containerd's own answer, not from CNIConfDir and CNIBinDir in our
  // Config, so the log shows where containerd really looks. Their contents are listed afresh for
  // each reading.
  log.info("the node network is not ready",
           {{"NetworkReady", ready},
            {"reason", reason},
            {"lastCNILoadStatus", showValue(info.LastCNILoadStatus)},
            {"confDir", cni.ConfDir},
            {"confDirHolds", dirNames(cni.ConfDir)},
            {"binDirs", base::JoinStrings(binDirs, ",")},
            {"binDirsHold", binDirNames(binDirs)},
            {"attempt", attempt},
            {"of", of}});
  return false;
}

}  // namespace

// Names and error text come back in the same string, so a caller cannot tell them apart; use this
// for logs, not for decisions.
std::string dirNames(const std::string& dir) {
  if (dir.empty()) return "";
  base::Result<std::vector<std::string>> names = base::fs::ReadDirNames(dir);
  if (!names.ok()) return names.error().message();
  return base::JoinStrings(*names, " ");
}

// If /a holds x and y and /b is empty, the result is "/a=x y /b=".
std::string binDirNames(const std::vector<std::string>& dirs) {
  std::vector<std::string> parts;
  parts.reserve(dirs.size());
  for (const std::string& d : dirs) parts.push_back(d + "=" + dirNames(d));
  return base::JoinStrings(parts, " ");
}

Error Diagnose(const base::Context& ctx, Config cfg, const base::Logger& log) {
  return DiagnoseWithPause(ctx, cfg, log, base::SteadyClock{});
}

Error DiagnoseWithPause(const base::Context& ctx, const Config& cfg, const base::Logger& log,
                        const base::SteadyClock& pause) {
  // A count of zero or less takes no reading at all and goes straight to the closing log line;
  // WithDefaults rules that out.
  const int64_t of = cfg.DiagnoseAttempts;
  for (int64_t attempt = 1; attempt <= of; ++attempt) {
    RunResult r = run(ctx, cfg.K3sPath, {"crictl", "info"});
    if (r.err) {
      // An ended context kills the program, which also shows up as a failed run. Asking the
      // context first returns its error instead of logging it as a crictl failure and going on.
      if (Error e = ctx.err()) return e;
      log.warn("crictl info failed", {{"attempt", attempt}, {"of", of}, {"err", r.err.message()}});
    } else if (reportReading(r.out, attempt, of, log)) {
      return Error();
    }
    // No pause follows the last reading, since nothing would be read after it.
    if (attempt < of) {
      if (Error e = pause.sleep(ctx, cfg.DiagnoseInterval())) return e;
    }
  }
  log.info("the node network was still not ready", {{"readings", of}});
  return Error();
}

}  // namespace orvane::nodeagent
