// A stand-in for dumbpipe in the join tests. It speaks dumbpipe's command
// line, `connect-tcp --addr HOST:PORT TICKET`, listens on HOST:PORT until it
// is killed, and carries each connection to the peer the ticket names.
//
// Tickets name peers through the file in FAKE_DUMBPIPE_PEERS, one
// "TICKET HOST:PORT" per line. When FAKE_DUMBPIPE_LOG is set, each start
// appends "PID ADDR TICKET" to it once the listener is up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool parseAddr(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

std::string peerOf(const std::string& ticket) {
  const char* file = std::getenv("FAKE_DUMBPIPE_PEERS");
  if (file == nullptr) return "";
  std::ifstream in(file);
  std::string t, peer;
  while (in >> t >> peer) {
    if (t == ticket) return peer;
  }
  return "";
}

// Copies both ways until either side closes.
void relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "connect-tcp") != 0 || std::strcmp(argv[2], "--addr") != 0) {
    std::fprintf(stderr, "usage: dumbpipe connect-tcp --addr HOST:PORT TICKET\n");
    return 2;
  }
  const std::string addr = argv[3], ticket = argv[4];
  sockaddr_in listenAddr{}, peerAddr{};
  if (!parseAddr(addr, &listenAddr)) {
    std::fprintf(stderr, "dumbpipe: bad address %s\n", addr.c_str());
    return 2;
  }
  const std::string peer = peerOf(ticket);
  if (peer.empty() || !parseAddr(peer, &peerAddr)) {
    std::fprintf(stderr, "dumbpipe: unknown ticket\n");
    return 1;
  }

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::fprintf(stderr, "dumbpipe: listen %s: %s\n", addr.c_str(), std::strerror(errno));
    return 1;
  }
  if (const char* log = std::getenv("FAKE_DUMBPIPE_LOG")) {
    std::ostringstream line;
    line << ::getpid() << ' ' << addr << ' ' << ticket << '\n';
    const std::string text = line.str();
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  // One thread per connection; the finished ones are joined before the next
  // connection is taken. A list, so that a relay's flag stays where its
  // thread writes it.
  struct Relay {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Relay> relays;
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    relays.remove_if([](Relay& r) {
      if (!r.done.load()) return false;
      r.thread.join();
      return true;
    });
    if (c < 0) continue;
    int p = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(p, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr) != 0) {
      ::close(p);
      ::close(c);
      continue;
    }
    // Each chunk is passed on as it comes; the relay must not hold a small
    // one back waiting for an ack.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(p, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Relay& r = relays.emplace_back();
    r.thread = std::thread([c, p, &r] {
      relay(c, p);
      r.done.store(true);
    });
  }
}
