#include "internal/openbao/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"

namespace orvane::openbao::detail {
namespace {

constexpr int kMaxRequests = 10;
// Idle connections older than this are not used again (the TLS client's).
constexpr long kIdleSeconds = 90;
// Idle connection sets kept beyond the requests running right now.
constexpr size_t kMaxIdleSets = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using URL = std::unique_ptr<CURLU, URLDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// The URL as error messages show it: a password in it is masked.
std::string shown(CURLU* u) {
  if (urlPart(u, CURLUPART_PASSWORD).empty()) return urlPart(u, CURLUPART_URL);
  URL copy(curl_url_dup(u));
  if (!copy || curl_url_set(copy.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return "";
  return urlPart(copy.get(), CURLUPART_URL);
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(CURLU* u) {
  return {lower(urlPart(u, CURLUPART_SCHEME)), lower(urlPart(u, CURLUPART_HOST)),
          urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool isFollowed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The operation word of a failed request's message: "Get", "Post".
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + lower(method.substr(1));
}

std::string errnoText(long err) {
  std::string s = std::system_category().message(static_cast<int>(err));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One request of a redirect chain.
struct Hop {
  std::string method;
  std::optional<std::string> body;
  std::string contentType;
  bool sendToken;
};

// What one request brought back.
struct Exchange {
  int status = 0;
  bool headersDone = false;
  bool isRedirect = false;  // stopped after the headers; the body is not wanted
  std::string location;
  std::string body;
  std::optional<std::string> failure;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one, or the first).
    ex->status = 0;
    ex->headersDone = false;
    ex->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        ex->status = ex->status * 10 + (line[i] - '0');
    }
  } else if (line.empty()) {
    if (ex->status >= 200) {
      ex->headersDone = true;
      if (isFollowed(ex->status) && !ex->location.empty()) {
        // A redirect we follow: its body is of no use, so end it here.
        ex->isRedirect = true;
        return 0;
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                            base::EqualFoldASCII(line.substr(0, colon), "location") &&
                                            ex->location.empty()) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    ex->location = std::string(v);
  }
  return total;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<Exchange*>(userp)->body.append(data, size * n);
  return size * n;
}

int onProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->done() ? 1 : 0;
}

// Why a transfer failed, in the words a caller can act on.
std::string failureText(const base::Context& ctx, CURL* h, CURLU* url, CURLcode res,
                        const char* errbuf, const Exchange& ex) {
  if (base::Error e = ctx.err()) return e.message();
  if (res == CURLE_OPERATION_TIMEDOUT && ctx.deadline()) return base::ErrDeadlineExceeded.message();
  if (res == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
    if (osErr != 0) {
      // The host as the URL names it (IPv6 in brackets), with its port.
      return "dial tcp " + urlPart(url, CURLUPART_HOST) + ":" +
             urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT) + ": connect: " + errnoText(osErr);
    }
  }
  if (res == CURLE_PARTIAL_FILE && ex.headersDone) return "unexpected EOF";
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(res);
}

// Sends one request of the chain over multi's connections (a new one when
// none fits) and waits for its answer, or for ctx.
Exchange perform(const base::Context& ctx, CURLM* multi, const TLSSettings* tls, CURLU* url,
                 const Hop& hop, const std::string& token) {
  Exchange ex;
  Easy easy(curl_easy_init());
  if (!easy) {
    ex.failure = "cannot start a transfer";
    return ex;
  }
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  CURLcode rc = CURLE_OK;
  auto setopt = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  setopt(CURLOPT_CURLU, url);
  setopt(CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(CURLOPT_NOSIGNAL, 1L);
  setopt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setopt(CURLOPT_ERRORBUFFER, errbuf);
  setopt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls != nullptr) {
    setopt(CURLOPT_PROXY, "");
    setopt(CURLOPT_NOPROXY, "*");
    setopt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(CURLOPT_MAXAGE_CONN, kIdleSeconds);
    if (tls->roots) {
      // Only the pool: no bundle file, no certificate directory.
      setopt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      setopt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      const std::string& pem = tls->roots->pem();
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
      setopt(CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  if (hop.body) {
    setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    setopt(CURLOPT_POSTFIELDS, hop.body->c_str());
    if (hop.method != "POST") setopt(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    setopt(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "POST") {
    setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    setopt(CURLOPT_POSTFIELDS, "");
  } else {
    setopt(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  Slist headers;
  auto addHeader = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(l);
    } else if (rc == CURLE_OK) {
      rc = CURLE_OUT_OF_MEMORY;
    }
  };
  if (!token.empty()) addHeader("X-Vault-Token: " + token);
  // An empty value removes the header libcurl would add on its own.
  addHeader(hop.contentType.empty() ? "Content-Type:" : "Content-Type: " + hop.contentType);
  addHeader("Expect:");
  setopt(CURLOPT_HTTPHEADER, headers.get());

  setopt(CURLOPT_HEADERFUNCTION, &onHeader);
  setopt(CURLOPT_HEADERDATA, &ex);
  setopt(CURLOPT_WRITEFUNCTION, &onBody);
  setopt(CURLOPT_WRITEDATA, &ex);
  setopt(CURLOPT_NOPROGRESS, 0L);
  setopt(CURLOPT_XFERINFOFUNCTION, &onProgress);
  setopt(CURLOPT_XFERINFODATA, &ctx);
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    setopt(CURLOPT_TIMEOUT_MS, static_cast<long>(ms < 1 ? 1 : ms));
  }
  if (rc != CURLE_OK) {
    ex.failure = curl_easy_strerror(rc);
    return ex;
  }

  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
    ex.failure = curl_multi_strerror(mc);
    return ex;
  }
  // The context's descriptor wakes the wait as soon as it is done, so a
  // cancelled request returns at once whatever the transfer is doing.
  const int doneFd = ctx.doneFd();
  std::optional<CURLcode> res;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      ex.failure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) res = msg->data.result;
    }
    if (res || running == 0) break;
    if (base::Error e = ctx.err()) {
      ex.failure = e.message();
      break;
    }
    curl_waitfd wake{doneFd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, doneFd >= 0 ? &wake : nullptr, doneFd >= 0 ? 1 : 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      ex.failure = curl_multi_strerror(mc);
      break;
    }
  }
  // A finished transfer leaves its connection in multi for the next one; an
  // unfinished one has it closed here.
  curl_multi_remove_handle(multi, h);

  if (ex.failure) return ex;
  if (!res) {
    ex.failure = "the transfer ended without a result";
  } else if (*res != CURLE_OK && !(*res == CURLE_WRITE_ERROR && ex.isRedirect)) {
    ex.failure = failureText(ctx, h, url, *res, errbuf, ex);
  }
  return ex;
}

}  // namespace

// libcurl keeps open connections in the multi handle that ran their
// transfers. A request borrows one multi handle for its whole redirect
// chain and gives it back afterwards with whatever connections stayed open,
// so one thread's requests follow each other over the same connection while
// requests that run at once never share a handle.
class ConnectionPool {
 public:
  // A multi handle with its connections, or null when none can be made.
  Multi take() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        Multi m = std::move(idle_.back());
        idle_.pop_back();
        return m;
      }
    }
    return Multi(curl_multi_init());
  }

  void giveBack(Multi m) {
    if (!m) return;
    std::lock_guard<std::mutex> lk(mu_);
    // Beyond the limit the handle goes, and its connections are closed.
    if (idle_.size() < kMaxIdleSets) idle_.push_back(std::move(m));
  }

 private:
  std::mutex mu_;
  std::vector<Multi> idle_;
};

std::shared_ptr<const HTTPClient> HTTPClient::Default() {
  // Never destroyed: closing its connections at exit could run after the
  // TLS library has already cleaned up.
  static const auto* client = new std::shared_ptr<const HTTPClient>(new HTTPClient());
  return *client;
}

HTTPClient::HTTPClient() : pool_(std::make_unique<ConnectionPool>()) {}

HTTPClient::HTTPClient(std::shared_ptr<const TLSSettings> tls)
    : tls_(std::move(tls)), pool_(std::make_unique<ConnectionPool>()) {}

HTTPClient::~HTTPClient() = default;

HTTPOutcome HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) const {
  using Stage = HTTPOutcome::Stage;
  globalInit();
  HTTPOutcome out;
  const std::string op = opName(req.method);

  URL url(curl_url());
  if (!url) {
    out.failure = {Stage::kBuild, "parse " + base::Quote(req.url) + ": out of memory"};
    return out;
  }
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    out.failure = {Stage::kBuild, "parse " + base::Quote(req.url) + ": " + curl_url_strerror(uc)};
    return out;
  }

  // The token goes only to the origin (scheme, host and port) the client was
  // made for. A redirect elsewhere is still followed, but without the token,
  // and the token stays off for the rest of the chain: once a foreign host
  // has had a say in where we go next, it must not be able to steer the
  // token anywhere, not even back to our own server.
  const Origin home = originOf(url.get());
  Hop hop{req.method, req.body, req.contentType, !req.token.empty()};
  struct Borrowed {
    ConnectionPool& pool;
    Multi multi;
    ~Borrowed() { pool.giveBack(std::move(multi)); }
  } borrowed{*pool_, pool_->take()};
  if (!borrowed.multi) {
    out.failure = {Stage::kSend, op + " " + base::Quote(shown(url.get())) +
                                     ": cannot start a transfer"};
    return out;
  }
  for (int sent = 1;; ++sent) {
    const std::string where = shown(url.get());
    if (base::Error e = ctx.err()) {
      out.failure = {Stage::kSend, op + " " + base::Quote(where) + ": " + e.message()};
      return out;
    }
    Exchange ex = perform(ctx, borrowed.multi.get(), tls_.get(), url.get(), hop,
                          hop.sendToken ? req.token : "");
    if (ex.failure) {
      if (ex.headersDone) {
        out.failure = {Stage::kRead, *ex.failure};
      } else {
        out.failure = {Stage::kSend, op + " " + base::Quote(where) + ": " + *ex.failure};
      }
      return out;
    }
    if (!ex.isRedirect) {
      out.status = ex.status;
      out.body = std::move(ex.body);
      return out;
    }

    // Relative locations resolve against the URL just asked.
    URL next(curl_url_dup(url.get()));
    CURLUcode uc = next ? curl_url_set(next.get(), CURLUPART_URL, ex.location.c_str(), 0)
                        : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) {
      out.failure = {Stage::kSend, op + " " + base::Quote(where) +
                                       ": failed to parse Location header " +
                                       base::Quote(ex.location) + ": " + curl_url_strerror(uc)};
      return out;
    }
    if (sent >= kMaxRequests) {
      out.failure = {Stage::kSend, op + " " + base::Quote(ex.location) + ": stopped after " +
                                       std::to_string(kMaxRequests) + " redirects"};
      return out;
    }
    // 301, 302 and 303 turn a request with a body into a plain GET; 307 and
    // 308 send the same request again.
    if (ex.status != 307 && ex.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.reset();
      hop.contentType.clear();
    }
    if (!(originOf(next.get()) == home)) hop.sendToken = false;
    url = std::move(next);
  }
}

}  // namespace orvane::openbao::detail

namespace orvane::openbao {

void WarmUp() { detail::globalInit(); }

}  // namespace orvane::openbao
