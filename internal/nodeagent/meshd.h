// The pod mesh daemon, fetched by the node itself from the pinned origin and
// put in place only when its SHA-256 digest equals the pinned one. The
// digest is part of the download path; nothing that does not hash to it is
// ever installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/nodeagent/config.h"
#include "internal/nodeagent/host.h"

namespace orvane::nodeagent {

// The pin's name for the architecture this agent was built for: "x86_64",
// "aarch64", or the kernel's machine name elsewhere.
std::string meshdArch();

base::Error InstallMeshd(const base::Context& ctx, Config cfg, const base::Logger& log);
// The same with another pause between download attempts.
base::Error InstallMeshdWithPause(const base::Context& ctx, const Config& cfg,
                                  const base::Logger& log, const base::SteadyClock& pause);

// Receives the body as it arrives; an error stops the download.
using BodySink = std::function<base::Error(std::string_view chunk)>;

// GETs url (redirects followed, 120 s for the whole exchange, bound to ctx),
// copies a 200 answer's body to sink and returns its SHA-256 in lowercase
// hex. Any other status fails with "HTTP N from URL".
base::Result<std::string> fetchSHA256(const base::Context& ctx, const std::string& url,
                                      const BodySink& sink);

// The SHA-256 of a file's whole content in lowercase hex.
base::Result<std::string> fileSHA256(const std::string& path);

}  // namespace orvane::nodeagent
