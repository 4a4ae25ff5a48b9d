/*
 * Asks the kernel over a route netlink socket for a dump of interface addresses and keeps those of
 * one interface. The name is resolved to an index, one request is sent, and datagrams are read
 * until the end marker, each matching message being turned into text on the way. The context is
 * consulted before each receive, so a stop ends the wait. An error midway discards the addresses
 * gathered so far.
 */
#include "internal/nodeagent/interface_addresses.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fs.h"
#include "internal/base/wait_fd.h"

namespace orvane::nodeagent {

using base::Error;
using base::Result;

namespace {

// Attaches the errno value beside its text, so a caller can look at the number without parsing the
// message.
Error sysError(const std::string& what, int err) {
  return Error::WithDetail(what + ": " + base::fs::ErrnoText(err), std::make_shared<base::fs::OSErrno>(err));
}

// Closes the descriptor on every return path. It must not be copied, since both copies would close
// the same descriptor.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The address an RTM_NEWADDR message carries: IFA_LOCAL is the interface's
// own address where the kernel sends both (IFA_ADDRESS is then the peer's).
std::string addressText(const ifaddrmsg* msg, int len) {
  const void* local = nullptr;
  const void* address = nullptr;
  auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) + NLMSG_ALIGN(sizeof *msg));
  // len covers the ifaddrmsg and its attributes; what is left after the aligned ifaddrmsg is the
  // attributes alone.
  int left = len - static_cast<int>(NLMSG_ALIGN(sizeof *msg));
  const size_t size = msg->ifa_family == AF_INET ? 4 : 16;
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    // Skips a payload of the wrong size, so inet_ntop below reads exactly the 4 or 16 bytes its
    // family needs.
    if (RTA_PAYLOAD(attr) != size) continue;
    if (attr->rta_type == IFA_LOCAL) local = RTA_DATA(attr);
    if (attr->rta_type == IFA_ADDRESS) address = RTA_DATA(attr);
  }
  // IPv6 messages often carry no IFA_LOCAL, hence the fallback. With neither attribute the result
  // is empty and the caller drops it.
  const void* raw = local != nullptr ? local : address;
  char text[INET6_ADDRSTRLEN] = {};
  if (raw == nullptr || ::inet_ntop(msg->ifa_family, raw, text, sizeof text) == nullptr) return "";
  return text;
}

}  // namespace

Result<std::vector<std::string>> interfaceAddresses(const base::Context& ctx, const std::string& name) {
  const std::string what = "listing the addresses of " + name;
  // Index 0 belongs to no interface, so it serves as the error value.
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return Error::Wrap(what + ": ", sysError("if_nametoindex", errno));

  Socket sock;
  sock.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock.fd < 0) return Error::Wrap(what + ": ", sysError("socket", errno));

  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // AF_UNSPEC asks for both families in one dump; other families are filtered out below.
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Error::Wrap(what + ": ", sysError("sendto", errno));
  }

  std::vector<std::string> out;
  // Large enough for the biggest part of a dump the kernel sends at once.
  std::vector<char> buffer(65536);
  while (true) {
    // Waiting here rather than in recv lets the end of ctx interrupt a silent socket.
    if (Error e = base::WaitFd(ctx, sock.fd, POLLIN)) return Error::Wrap(what + ": ", e);
    const ssize_t got = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::Wrap(what + ": ", sysError("recv", errno));
    }
    int left = static_cast<int>(got);
    // One datagram may hold several messages, and a dump may span several datagrams; NLMSG_NEXT
    // also lowers left.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      // The only successful way out: a list without this marker would be incomplete.
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Zero is an acknowledgement; a failure arrives as a negative errno, so -1 becomes 1
        // (EPERM).
        if (err->error == 0) continue;
        return Error::Wrap(what + ": ", sysError("RTM_GETADDR", -err->error));
      }
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      // The dump covers every interface, so the index picks out the wanted one.
      if (msg->ifa_index != index || (msg->ifa_family != AF_INET && msg->ifa_family != AF_INET6)) continue;
      // Takes off the 16-byte netlink header. An IPv4 message of 32 bytes with one address gives
      // len 16: 8 for ifaddrmsg and 8 for the attribute (4 header, 4 address).
      if (std::string text = addressText(msg, static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(0))); !text.empty()) {
        out.push_back(std::move(text));
      }
    }
  }
}

}  // namespace orvane::nodeagent
