// What the node agent reads beside its configuration: the claim document
// and the KEY=VALUE files (apiserver.env, meshd.env) with the checks their
// values go through. An env file written back from what was read reads the
// same again, and a refusal does not repeat the link's ticket.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/nodeagent/config.h"
#include "internal/nodeagent/files.h"
#include "internal/nodeagent/join.h"

using namespace orvane::nodeagent;

namespace {

// A file in memory holding text; its path is valid while fd is open.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(std::string_view text) {
    fd = ::memfd_create("env", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() { ::close(fd); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
};

std::string get(const EnvFile& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)decodeClaim(in, "claim.json");

  const orvane::base::Result<EnvFile> env = [&] {
    const MemFile file(in);
    return readEnvFile(file.path);
  }();
  if (!env.ok()) return 0;
  // A refused link names the field, never the ticket itself: the text is
  // the same for any other ticket that passes or fails alike.
  const std::string address = get(*env, "ADVERTISE_ADDRESS");
  const std::string port = get(*env, "APISERVER_PORT");
  const std::string ticket = get(*env, "APISERVER_TICKET");
  const std::string other = validTicket(ticket) ? "zz9" : "Z!";
  if (guardLinkEnv(address, port, ticket).message() != guardLinkEnv(address, port, other).message()) std::abort();
  (void)validName(get(*env, "NODE_NAME"));
  (void)validName(get(*env, "ORVANE_MESHD_NODE_NAME"));

  std::string written;
  EnvFile kept;
  for (const auto& [key, value] : *env) {
    // A carriage return ends a line as the reader sees it.
    if (!value.empty() && value.back() == '\r') continue;
    written += key + "=" + value + "\n";
    kept.emplace(key, value);
  }
  const MemFile file(written);
  orvane::base::Result<EnvFile> again = readEnvFile(file.path);
  if (!again.ok() || *again != kept) std::abort();
  return 0;
}
