// The process entry of a plugin: serves the host's backend plugin protocol
// (version 5, one process for every mount) until the host shuts it down.
#pragma once

#include "internal/base/error.h"
#include "internal/plugin/backend.h"

namespace orvane::plugin {

// Serves until the host's Shutdown. Returns the process exit status: 0 after
// an orderly shutdown; 1 with the standard message when the process was not
// started by a host (no magic cookie); 1 with the error's text on standard
// error when serving fails.
int Serve(int argc, char** argv, Factory factory);

// The same without the process conventions: the serving error, if any.
base::Error ServeBackends(Factory factory);

}  // namespace orvane::plugin
