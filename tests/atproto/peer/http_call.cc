/*
 * Performs one blocking HTTP request through libcurl and gathers the reply. Send sets up a fresh
 * handle per call, and libcurl then feeds the callbacks, which append body bytes and headers to
 * the same HttpAnswer while the transfer runs. The status is filled in last, after the transfer
 * succeeds. FormEncode stands apart and builds a body the caller can pass in.
 */
#include "tests/atproto/peer/http_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace orvane::atproto::peer {

namespace {

size_t Collect(char* data, size_t size, size_t count, void* out) {
  // libcurl may deliver the body in several pieces, so append; returning any other count than it
  // passed fails the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;  // status line or the blank end
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t start = line.find_first_not_of(" \t", colon + 1);
  size_t end = line.find_last_not_of(" \t\r\n");
  // "DPoP-Nonce: abc\r\n" gives start 12, end 14 and the value "abc". For "X-A:\r\n" the last kept
  // character is the colon, so end (3) is before start (4) and the value is empty.
  headers->emplace_back(name, start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1));
  return size * count;
}

// Non-zero aborts the transfer: the caller's context ended.
int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->done() ? 1 : 0;
}

}  // namespace

// Names were lowercased on arrival, so pass a lowercase name. The first of repeated headers wins,
// and an absent header looks the same as an empty one.
std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

base::Result<HttpAnswer> Send(const base::Context& ctx, const HttpCall& call) {
  if (base::Error err = ctx.err()) return err;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error::New("curl_easy_init failed");
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  HttpAnswer answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // a HEAD reply never sends.
  if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!call.body.empty()) {
    // libcurl keeps this pointer without copying, so the body must outlive the transfer; the
    // explicit size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
  // Progress is called only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return ctx.err();
  // An HTTP status such as 401 is not an error here: it comes back in the answer.
  if (rc != CURLE_OK) return base::Error::New(call.method + " " + call.url + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto escape = [](const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string e;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
        e += static_cast<char>(ch);
      } else {
        e += '%';
        // The high four bits, then the low four: '/' is 47, giving 2 and 15, so "%2F". A space
        // becomes "%20", not "+".
        e += hex[ch >> 4];
        e += hex[ch & 15];
      }
    }
    return e;
  };
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

}  // namespace orvane::atproto::peer
