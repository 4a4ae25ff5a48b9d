/*
 * Sends one HTTP request through libcurl over a socket that is already connected, and returns the
 * status, headers and a size-limited body. The request is copied into curl options, and callbacks
 * then hand over the socket, install the root certificates and collect the response in one shared
 * state object. A multi-handle loop drives the transfer so that the context can interrupt the
 * wait. The socket has one owner at a time: the dialled connection, then the state object, then
 * curl.
 */
#include "cmd/atproto-auth-plugin/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cmd/atproto-auth-plugin/text.h"
#include "internal/base/strings.h"

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;

struct transferState {
  int fd = -1;  // handed to curl once, then owned by it
  size_t limit = 0;
  bool tooLarge = false;
  httpResponse response;
  certPool roots;
};

curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  // Clearing fd makes the handover happen once: a second request for a socket gets
  // CURL_SOCKET_BAD, so curl cannot open a connection of its own.
  auto* st = static_cast<transferState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || st->fd < 0) return CURL_SOCKET_BAD;  // no second connection
  int fd = st->fd;
  st->fd = -1;
  return fd;
}

// Tells curl to skip its own connect, since the socket is connected before curl sees it.
int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Uses no transfer state, because curl may close the socket from the destructor of curlHandles,
// which runs after the state in exchange is gone.
int closeSocket(void*, curl_socket_t fd) { return close(fd); }

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<transferState*>(userp);
  size_t len = size * n;
  // One byte over the limit is kept to tell a full body from one that is too large. With a limit
  // of 10 and 8 bytes held, room is 3: a chunk of 2 ends at 10 and passes, a chunk of 5 is cut to
  // 3 and reaches 11.
  size_t room = st->limit + 1 - st->response.body.size();
  st->response.body.append(data, std::min(len, room));
  if (st->response.body.size() > st->limit) {
    st->tooLarge = true;
    return 0;  // stops the transfer
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<transferState*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Status lines and the blank line at the end are not stored as headers. Repeated header names
  // stay as separate entries in the order received.
  if (line.rfind("HTTP/", 0) == 0) {
    st->response.headers.clear();  // a new response (after 1xx) starts
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    st->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                      base::TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
  auto* st = static_cast<transferState*>(userp);
  // The set1 form takes its own reference, so the pool keeps its own. The store replaces the
  // context's previous one, which leaves these roots as the ones the server certificate is checked
  // against.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), st->roots.get());
  return CURLE_OK;
}

struct curlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  CURLU* url = curl_url();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  bool added = false;
  // The easy handle must leave the multi handle before either is freed. The URL object and the
  // lists go last, since curl uses them by pointer and makes no copy.
  ~curlHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_url_cleanup(url);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// Puts the parts of the parsed URL into curl's URL object, so that curl
// works on exactly the host, port, path and query checked by the guard.
Error setURL(CURLU* h, const goURL& u, const std::string& port) {
  std::string host = u.hostname();
  std::string zone;
  bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    // The zone after the percent sign is split off before the brackets go on, because curl takes
    // it as a separate part.
    if (size_t pct = host.find('%'); pct != std::string::npos) {
      zone = host.substr(pct + 1);
      host.resize(pct);
    }
    host = "[" + host + "]";
  }
  std::string path = u.escapedPath();
  // Stops at the first part curl rejects. Empty zone, path and query are left unset.
  bool ok = curl_url_set(h, CURLUPART_SCHEME, u.scheme.c_str(), 0) == CURLUE_OK &&
            curl_url_set(h, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
            (zone.empty() || curl_url_set(h, CURLUPART_ZONEID, zone.c_str(), 0) == CURLUE_OK) &&
            curl_url_set(h, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK &&
            (path.empty() || curl_url_set(h, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK) &&
            (u.rawQuery.empty() || curl_url_set(h, CURLUPART_QUERY, u.rawQuery.c_str(), 0) == CURLUE_OK);
  if (!ok) return Error::New("the URL's host, path or query cannot be sent as written");
  return Error();
}

bool hasHeader(const httpHeaders& headers, std::string_view name) {
  std::string want = goLower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return goLower(h.first) == want; });
}

}  // namespace

Result<transportResult> exchange(const Context& ctx, const httpRequest& req, const std::string& urlPort,
                                 dialedConn conn,
                                 const transportSettings& settings, size_t limit) {
  // Runs once per process, and the result is remembered: after a failed start, later calls fail as
  // well.
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialized) return Error::New("cannot initialize libcurl");
  curlHandles h;
  if (h.easy == nullptr || h.multi == nullptr || h.url == nullptr) return Error::New("cannot make a curl handle");

  transferState st;
  st.limit = limit;
  st.roots = settings.roots;
  if (Error err = setURL(h.url, req.url, urlPort)) return err;

  // curl still looks the host name up; it finds the address already
  // dialled, and the socket it opens is the connected one.
  std::string hostname = req.url.hostname();
  // Entries have the form host:port:address, with brackets around an IPv6 address. A host that is
  // already an IP address needs no lookup and gets no entry.
  if (!parseIP(hostname)) {
    std::string addr = conn.peer().v4 ? conn.peer().String() : "[" + conn.peer().String() + "]";
    h.resolve = curl_slist_append(h.resolve, (hostname + ":" + urlPort + ":" + addr).c_str());
  }
  for (const auto& [name, value] : req.headers) {
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
  }
  // A name with nothing after the colon removes the header curl would add itself. Dropping Expect
  // also avoids the wait for a 100 response before a body is sent.
  if (!hasHeader(req.headers, "Accept")) h.headers = curl_slist_append(h.headers, "Accept:");
  h.headers = curl_slist_append(h.headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_CURLU, h.url);
  curl_easy_setopt(e, CURLOPT_RESOLVE, h.resolve);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back to the caller as ordinary responses; following one could need a second
  // connection, which openSocket refuses.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The empty proxy also overrides the proxy environment variables that curl would otherwise read.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // The socket belongs to this one exchange, so it is neither kept for later nor swapped for a
  // pooled one.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, sockOpt);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &st);
  if (settings.minTLS12) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Without this curl would wait for a body that a HEAD response does not have.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method name; whether a body is sent is decided separately below. A POST
    // with an empty body still goes out, with length 0.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // curl keeps this pointer without copying the body, so the request must stay unchanged until
      // the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    // A timeout of 0 means no limit to curl, so a deadline that is due or past becomes 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }

  // The socket goes to curl only now that nothing can fail before it.
  st.fd = conn.release();
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    close(st.fd);
    return Error::New("cannot start the curl transfer");
  }
  // From here on the destructor has to detach the easy handle.
  h.added = true;

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) return Error::New("curl transfer failed");
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (Error err = ctx.err()) {
      if (st.fd >= 0) close(st.fd);
      return err;
    }
    // Polling the context's descriptor along with curl's sockets wakes the loop as soon as the
    // context ends, not at the next timeout.
    curl_waitfd done{ctx.doneFd(), CURL_WAIT_POLLIN, 0};
    int waitMs = 1000;
    if (auto left = ctx.remaining()) {
      // The cast rounds down, so 1 is added to avoid waking just before the deadline: 2.7 ms left
      // gives 3. The clamp keeps the wait between 1 ms and one second.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      waitMs = static_cast<int>(std::clamp<long long>(ms, 1, 1000));
    }
    curl_multi_poll(h.multi, done.fd >= 0 ? &done : nullptr, done.fd >= 0 ? 1 : 0, waitMs, nullptr);
  }
  if (st.fd >= 0) close(st.fd);  // curl never took it

  transportResult out;
  out.tooLarge = st.tooLarge;
  // Tested before the curl result, because stopping the body early makes curl report a write
  // error. The response is left empty in this case.
  if (st.tooLarge) return out;
  if (result != CURLE_OK) {
    // The context's own error comes first. curl's timer can fire slightly ahead of the context, so
    // its timeout is reported as the same kind of deadline error.
    if (Error err = ctx.err()) return err;
    if (result == CURLE_OPERATION_TIMEDOUT) return base::ErrDeadlineExceeded;
    return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  st.response.status = static_cast<int>(status);
  out.response = std::move(st.response);
  return out;
}

}  // namespace orvane::atproto
