#!/usr/bin/env bash
# The test programs that start threads (the plugin server and framework,
# both plugins, the development host, join, the OpenBao client, base's
# contexts, processes and logger, and the tests' stand-in servers) again
# under ThreadSanitizer. Only these are built: the rest of the suite is
# single-threaded and already runs under AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan
cmake --build --preset tsan --target orvane_threaded_tests
ctest --preset tsan -L threads
