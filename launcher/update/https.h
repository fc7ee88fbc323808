#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// The update's one network operation: a blocking HTTPS GET over libcurl whose
// body goes, piece by piece, to a sink. Run on a worker thread only.
namespace zant::launcher {

// Takes a piece of the body; false stops the transfer.
using HttpSink = std::function<bool(const unsigned char* bytes, uint64_t count)>;

// True when the status was 200 and the whole body went to the sink. Received
// and total may be null; total gets the Content-Length before the first
// piece when one is sent and not 0. On failure `error` gets one message.
bool httpGet(const std::string& url, const std::string& userAgent, bool apiHeaders, const HttpSink& sink,
             std::atomic<int64_t>* received, std::atomic<int64_t>* total, std::atomic<bool>* cancel,
             std::string& error);

// The translated key with {1} = n in decimal.
std::string trNumber(const char* key, uint32_t n);
std::string trNumber(const char* key, uint64_t n);

namespace testing {

// What the update's tests point elsewhere; set from test code only, never
// from the environment or the settings. Empty texts and zero times keep the
// program's own values.
struct UpdateSeam {
  std::string caFile;          // the only CA trusted by httpGet
  std::string apiBase;         // the release list's REST API base
  std::string downloadPrefix;  // the start of every acceptable archive address
  long connectTimeoutMs = 0;   // 15,000 ms otherwise
  long stallSeconds = 0;       // 30 s otherwise
};
// Takes effect for calls that start afterwards; null goes back to the
// program's own values. Not to be called while a check or download runs.
void setUpdateSeam(const UpdateSeam* seam);
const UpdateSeam* updateSeam();

}  // namespace testing
}  // namespace zant::launcher
