// A name server of a test's own: dnsmasq on a free loopback port that
// answers the TXT records it is given, says NXDOMAIN to every other name and
// forwards nothing. It logs every query, so that a test can tell that the
// program it started asked this server and no other (the program is pointed
// here with net::kNameserversVariable). Needs root, as dnsmasq drops its
// privileges; start() says so otherwise.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace orvane::testing {

class LocalResolver {
 public:
  // TXT records as (name, text); dir holds the server's files.
  static base::Result<std::unique_ptr<LocalResolver>> start(
      const std::string& dir, const std::vector<std::pair<std::string, std::string>>& txt) {
    if (::geteuid() != 0) return base::Error::New("a local name server needs root (dnsmasq drops privileges)");
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return base::Error::New("/usr/sbin/dnsmasq is not installed");
    std::string records;
    for (const auto& [name, text] : txt) records += " --txt-record=" + name + ",\"" + text + "\"";
    auto r = std::unique_ptr<LocalResolver>(new LocalResolver());
    r->log_ = dir + "/dnsmasq-queries.log";
    const std::string pidFile = dir + "/dnsmasq.pid";
    // The free port is found by binding it, then handed to dnsmasq; another
    // program may take it in between, so a few ports are tried.
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r->port_ = freeUdpPort();
      last = "/usr/sbin/dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces"
             " --listen-address=127.0.0.1 --port=" + std::to_string(r->port_) +
             " --address=/#/ --user=root --log-queries --log-facility=" + r->log_ + " --pid-file=" + pidFile +
             records;
      if (std::system((last + " >/dev/null 2>&1").c_str()) == 0) {
        std::ifstream(pidFile) >> r->pid_;
        if (r->pid_ > 0) return r;
      }
    }
    return base::Error::New("dnsmasq did not start: " + last);
  }
  ~LocalResolver() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  LocalResolver(const LocalResolver&) = delete;
  LocalResolver& operator=(const LocalResolver&) = delete;

  // host:port, as net::kNameserversVariable takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The names asked so far.
  std::set<std::string> queries() const {
    std::set<std::string> names;
    std::ifstream in(log_);
    static const std::regex query(R"(query\[[A-Z0-9]+\] (\S+) from )");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, query)) names.insert(m[1]);
    }
    return names;
  }

 private:
  LocalResolver() = default;
  static int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::string log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace orvane::testing
