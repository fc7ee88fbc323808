#include "launcher/update/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shared_library.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace {

// libcurl, opened by the first transfer: the roads that never reach the
// network never load it.
#define ZANT_CURL_FUNCTIONS(F)                                                                         \
  F(global_init) F(easy_init) F(easy_cleanup) F(slist_append) F(slist_free_all) F(easy_setopt) \
  F(easy_perform) F(easy_getinfo)

struct CurlLibrary {
#define ZANT_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  ZANT_CURL_FUNCTIONS(ZANT_CURL_SLOT)
#undef ZANT_CURL_SLOT
};

// Null when the library or one of its functions is missing, with `error`.
const CurlLibrary* curlLibrary(std::string& error) {
  struct Loaded {
    CurlLibrary f;
    bool ok = false;
    std::string error;
  };
  static const Loaded loaded = [] {
    static platform::SharedLibraries library;
    Loaded l;
    if (!library.open({"libcurl.so.4"}, l.error)) return l;
    bool all = true;
#define ZANT_CURL_FIND(name)                                                                    \
  l.f.name = reinterpret_cast<decltype(&::curl_##name)>(library.find("curl_" #name, l.error)); \
  all = all && l.f.name != nullptr;
    ZANT_CURL_FUNCTIONS(ZANT_CURL_FIND)
#undef ZANT_CURL_FIND
    l.ok = all;
    return l;
  }();
  if (!loaded.ok) error = loaded.error;
  return loaded.ok ? &loaded.f : nullptr;
}

// Only after curlLibrary gave the functions.
const CurlLibrary& net() {
  std::string unused;
  return *curlLibrary(unused);
}

constexpr size_t kPieceSize = 65536;
constexpr long kConnectTimeoutMs = 15000;
constexpr long kStallSeconds = 30;
constexpr long kMaxRedirects = 10;

const testing::UpdateSeam* gSeam = nullptr;
std::once_flag gCurlOnce;

struct Transfer {
  const HttpSink* sink = nullptr;
  std::atomic<int64_t>* received = nullptr;
  std::atomic<int64_t>* total = nullptr;
  std::atomic<bool>* cancel = nullptr;
  CURL* curl = nullptr;
  bool started = false;  // the status and length have been looked at
  long status = 0;
  bool cancelled = false;
  bool badStatus = false;
  bool sinkRefused = false;
};

bool cancelSet(const Transfer& t) { return t.cancel && t.cancel->load(); }

// Called with the body in pieces of libcurl's choosing (at most its buffer
// size, set to 64 KiB). The status is checked before any byte reaches the
// sink: libcurl hands over the body of a 404 as well.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.started) {
    t.started = true;
    net().easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) {
      t.badStatus = true;
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    if (t.total && net().easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      t.total->exchange(int64_t(length));
  }
  for (size_t at = 0; at < n;) {
    if (cancelSet(t)) {
      t.cancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const size_t piece = std::min(kPieceSize, n - at);
    if (!(*t.sink)(reinterpret_cast<const unsigned char*>(data + at), piece)) {
      t.sinkRefused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.received) t.received->fetch_add(int64_t(piece));
    at += piece;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer& t = *static_cast<Transfer*>(user);
  if (cancelSet(t)) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

struct EasyCloser {
  void operator()(CURL* c) const { net().easy_cleanup(c); }
};
struct ListCloser {
  void operator()(curl_slist* l) const { net().slist_free_all(l); }
};

}  // namespace

std::string trNumber(const char* key, uint32_t n) { return lang::format(lang::translate(key), {std::to_string(n)}); }
std::string trNumber(const char* key, uint64_t n) { return lang::format(lang::translate(key), {std::to_string(n)}); }

bool httpGet(const std::string& url, const std::string& userAgent, bool apiHeaders, const HttpSink& sink,
             std::atomic<int64_t>* received, std::atomic<int64_t>* total, std::atomic<bool>* cancel,
             std::string& error) {
  // Only an absolute https address with a host is taken; nothing is opened
  // for anything else.
  const std::string scheme = "https://";
  if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0 || url[scheme.size()] == '/') {
    error = lang::tr("not an https address: {1}", url);
    return false;
  }
  if (std::string missing; curlLibrary(missing) == nullptr) {
    error = lang::tr("GitHub could not be reached ({1})", missing);
    return false;
  }
  std::call_once(gCurlOnce, [] { net().global_init(CURL_GLOBAL_DEFAULT); });
  const testing::UpdateSeam* seam = gSeam;
  std::unique_ptr<CURL, EasyCloser> curl(net().easy_init());
  if (!curl) {
    error = trNumber("GitHub could not be reached (error {1})", uint32_t(CURLE_FAILED_INIT));
    return false;
  }
  CURL* c = curl.get();
  Transfer t;
  t.sink = &sink;
  t.received = received;
  t.total = total;
  t.cancel = cancel;
  t.curl = c;
  std::unique_ptr<curl_slist, ListCloser> headers;
  if (apiHeaders) {
    curl_slist* list = net().slist_append(nullptr, "Accept: application/vnd.github+json");
    if (list) {
      headers.reset(list);
      if (net().slist_append(list, "X-GitHub-Api-Version: 2022-11-28") == nullptr) headers.reset();
    }
  }
  const long connectMs = seam && seam->connectTimeoutMs > 0 ? seam->connectTimeoutMs : kConnectTimeoutMs;
  const long stall = seam && seam->stallSeconds > 0 ? seam->stallSeconds : kStallSeconds;
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLcode code) {
    if (setup == CURLE_OK) setup = code;
  };
  set(net().easy_setopt(c, CURLOPT_URL, url.c_str()));
  set(net().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(net().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(net().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(net().easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(net().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(net().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  if (seam && !seam->caFile.empty()) {
    set(net().easy_setopt(c, CURLOPT_CAINFO, seam->caFile.c_str()));
    set(net().easy_setopt(c, CURLOPT_CAPATH, nullptr));
  }
  set(net().easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str()));
  if (headers) set(net().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  // Connecting, name resolution included, within the connect time; a
  // transfer that moves nothing for the stall time (either way) ends.
  set(net().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs));
  set(net().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(net().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall));
  set(net().easy_setopt(c, CURLOPT_BUFFERSIZE, long(kPieceSize)));
  set(net().easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(net().easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody));
  set(net().easy_setopt(c, CURLOPT_WRITEDATA, &t));
  set(net().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress));
  set(net().easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  set(net().easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  if (setup != CURLE_OK) {
    error = trNumber("GitHub could not be reached (error {1})", uint32_t(setup));
    return false;
  }
  // Proxies: libcurl takes https_proxy (or HTTPS_PROXY) and no_proxy from
  // the environment by itself.
  const CURLcode result = net().easy_perform(c);
  if (t.cancelled) {
    error = lang::translate("Cancelled");
    return false;
  }
  if (t.sinkRefused) {
    error = lang::translate("could not write the download");
    return false;
  }
  long status = t.status;
  if (!t.started) net().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.badStatus || (result == CURLE_OK && status != 200)) {
    error = trNumber("GitHub answered {1}", uint32_t(status));
    return false;
  }
  if (result == CURLE_OK) return true;
  // Before a final answer (a refused redirect included) the address could
  // not be reached; after a 200's head the body stopped.
  if (status == 200) {
    error = trNumber("the download stopped (error {1})", uint32_t(result));
  } else {
    error = trNumber("GitHub could not be reached (error {1})", uint32_t(result));
  }
  return false;
}

namespace testing {
void setUpdateSeam(const UpdateSeam* seam) { gSeam = seam; }
const UpdateSeam* updateSeam() { return gSeam; }
}  // namespace testing

}  // namespace zant::launcher
