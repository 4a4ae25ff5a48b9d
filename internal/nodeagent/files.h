// File and process helpers that every node agent command uses, so that each
// writes, reads, runs and waits the same way. No locks, no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_decode.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"
#include "internal/systemdunit/controller.h"

namespace orvane::nodeagent {

using EnvFile = std::map<std::string, std::string>;

// Replaces path so that readers see the old or the whole new content: a
// hidden temporary file beside it, mode set exactly, flushed, renamed.
base::Error writeAtomic(const std::string& path, std::string_view data, mode_t mode);

struct FileWrite {
  std::string path;
  std::string data;
  mode_t mode;
};
// writeAtomic for several files at once, with its guarantee and its errors
// for each. The files are flushed together and then renamed into place in
// the order given: a later one is never in place before an earlier one.
// Temporary files that an earlier batch, killed before its renames, left
// beside these paths are removed first; those of a writer still at work
// stay, so that two batches of the same paths may run at once.
base::Error writeAtomicFiles(const std::vector<FileWrite>& files);

// KEY=VALUE lines; the first line that gives a key wins; a missing file is
// an empty map.
base::Result<EnvFile> readEnvFile(const std::string& path);

bool fileNonEmpty(const std::string& path);
base::Error ensureDir(const std::string& path, mode_t mode);
bool executable(const std::string& path);

// The program's standard output and error, as the service manager's
// runner gives them.
using systemdunit::RunResult;
// Runs a program (stdin from /dev/null), killed when ctx ends.
RunResult run(const base::Context& ctx, const std::string& name,
              const std::vector<std::string>& args);

// Waits d or until ctx ends (then ctx's error); d <= 0 returns at once.
base::Error sleep(const base::Context& ctx, std::chrono::nanoseconds d);

// A decoded JSON object as a key-value read returns it.
using JSONObject = base::json::Object;
std::pair<std::string, bool> firstValue(const JSONObject& object, const std::string& key);
std::pair<std::string, bool> valueString(const base::json::Value& value);

// Removes every ASCII space, tab, line feed, vertical tab, form feed and
// carriage return; unlike base::RemoveSpace, other Unicode white space stays.
std::string stripSpace(std::string_view s);
// An error's message, or empty text when there is none.
std::string errString(const base::Error& e);

}  // namespace orvane::nodeagent
