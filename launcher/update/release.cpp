/*
 * Finds out whether a release newer than the running program is on offer. UpdateCheck::start puts
 * runCheck on a detached thread, which gets the release list from the network or a file and has
 * readReleases pick the highest version with an acceptable archive. The outcome travels through a
 * State shared by both threads, and poll copies it out once the done flag is set. The version
 * functions rank the tags, while the checks on name, address and digest decide which archives
 * count.
 */
#include "launcher/update/release.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "launcher/driver.h"
#include "launcher/update/https.h"
#include "launcher/update/json.h"
#include "launcher/window/shell.h"
#include "shell/lang.h"
#include "platform/files.h"
#include "runtime/game_info.h"

namespace zant::launcher {
namespace {

constexpr size_t kListLimit = 8388608;  // 8 MiB

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

size_t skipVersionLead(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == 'v' || text[i] == 'V' || text[i] == ' ')) ++i;
  return i;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Takes exactly "sha256:" and 64 lower-case hexadecimal digits, 71 characters in all. readReleases
// lowers the text first, so a digest in capitals passes too.
bool isSha256Digest(const std::string& digest) {
  if (!startsWith(digest, "sha256:") || digest.size() != 7 + 64) return false;
  for (size_t i = 7; i < digest.size(); ++i)
    if (!isDigit(digest[i]) && !(digest[i] >= 'a' && digest[i] <= 'f')) return false;
  return true;
}

// A listed size: taken only when finite and 0 < size < 2^64 (anything else
// would convert with undefined behaviour), by truncation.
uint64_t listedSize(const JsonValue* v) {
  if (!v || v->kind != JsonValue::Number) return 0;
  const double d = v->number;
  if (!std::isfinite(d) || !(d > 0) || !(d < 18446744073709551616.0)) return 0;
  return uint64_t(d);
}

// Makes the tag readable: "v1.2.0-beta3" becomes "1.2.0 beta3". The untouched tag stays in Release
// for comparing.
std::string displayVersion(const std::string& tag) {
  std::string v = tag;
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  for (char& c : v)
    if (c == '-') c = ' ';
  return v;
}

// Building a std::string from a null pointer is undefined, so null becomes the empty text.
const char* text(const char* s) { return s ? s : ""; }

// Runs on the worker thread and owns the State's fields until done is set.
void runCheck(const UpdateTarget& target, UpdateCheck::State& s) {
  std::string list, error;
  bool ok = false;
  // With this variable set, the list comes from a local file and the network is not used.
  if (const char* path = target.env("UPDATE_API")) {
    ok = platform::readWholeFile(path, list);
    if (!ok) error = std::string("cannot read ") + path;
  } else {
    const std::string address = updateApiBase() + "/repos/" + target.repository + "/releases?per_page=20";
    const HttpSink sink = [&list](const unsigned char* bytes, uint64_t count) {
      // Tests the size before appending, so the list can pass the limit by less than one piece; at
      // 8388607 bytes a further piece is still taken. The check after the transfer catches that
      // case.
      if (list.size() >= kListLimit) return false;
      list.append(reinterpret_cast<const char*>(bytes), size_t(count));
      return true;
    };
    ok = httpGet(address, userAgent(target), true, sink, nullptr, nullptr, nullptr, error);
    // A list that reaches the limit with its last piece is refused as well.
    if (ok && list.size() >= kListLimit) {
      ok = false;
      error = lang::translate("could not write the download");
    }
  }
  const std::string current = currentVersion(target);
  if (ok) {
    // A version without at least two dotted numbers cannot be ranked against the tags, so the list
    // is not even parsed.
    if (looksLikeVersion(current)) {
      s.available = readReleases(list, current, target.assetSuffix, &s.release, &error);
    } else {
      error = "a build from a source tree (" + current + ")";
    }
  }
  if (s.available) {
    std::fprintf(stderr, "[update] %s is out (this is %s)\n", s.release.version.c_str(), current.c_str());
  } else {
    std::fprintf(stderr, "[update] no newer release%s%s\n", error.empty() ? "" : ": ", error.c_str());
  }
  s.error = error;
  // Must stay last: poll reads the other fields without a lock as soon as it sees this flag, and
  // the store makes the writes above visible to it.
  s.done.store(true);
}

}  // namespace

// A variable set to the empty text counts as unset. With the prefix "ABC", the name "UPDATE_AS"
// reads ABC_UPDATE_AS.
const char* UpdateTarget::env(const char* name) const {
  const std::string full = envPrefix + "_" + name;
  const char* v = std::getenv(full.c_str());
  return v && *v ? v : nullptr;
}

UpdateTarget updateTargetOf(const GameInfo& game) {
  UpdateTarget t;
  t.repository = text(game.updateRepository);
  t.assetSuffix = kAssetSuffix;
  t.version = text(game.version);
  t.exeName = text(game.id);
  t.envPrefix = text(game.envPrefix);
  t.keep = {"game/"};
  t.keepIfPresent = {"settings.ini"};
  return t;
}

// Splits a tag into numbers, stage and stage number. "v1.2.0-beta3" gives 1, 2, 0, then the rest
// "-beta3" gives stage 1 and stage number 3. A text without leading digits leaves numbers empty.
Version parseVersion(const std::string& text) {
  Version v;
  size_t i = skipVersionLead(text);
  while (i < text.size() && isDigit(text[i])) {
    uint32_t n = 0;
    while (i < text.size() && isDigit(text[i])) n = n * 10u + uint32_t(text[i++] - '0');
    v.numbers.push_back(n);
    // A dot is passed only when a digit follows, so in "1.2.x" the numbers end at 2 and ".x"
    // belongs to the rest.
    if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  const std::string rest = lowerAscii(text.substr(i));
  if (rest.find("alpha") != std::string::npos || rest.find("preview") != std::string::npos) {
    v.stage = 0;
  } else if (rest.find("beta") != std::string::npos) {
    v.stage = 1;
  } else if (rest.find("rc") != std::string::npos) {
    v.stage = 2;
  }
  // Walks back over the digits at the very end of the rest; without any, stageNumber keeps its
  // default.
  size_t digits = rest.size();
  while (digits > 0 && isDigit(rest[digits - 1])) --digits;
  if (digits < rest.size()) v.stageNumber = uint32_t(std::strtoul(rest.c_str() + digits, nullptr, 10));
  return v;
}

// True only when a is strictly newer than b; equal versions give false both ways round. Numbers
// come first, then the stage, then the stage number.
bool compareVersions(const std::string& a, const std::string& b) {
  const Version x = parseVersion(a), y = parseVersion(b);
  const size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing number counts as 0, so "1.2" equals "1.2.0". The comparison is numeric, which puts
    // 1.10 above 1.9.
    const uint32_t p = i < x.numbers.size() ? x.numbers[i] : 0;
    const uint32_t q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p > q;
  }
  if (x.stage != y.stage) return x.stage > y.stage;
  return x.stageNumber > y.stageNumber;
}

bool looksLikeVersion(const std::string& text) {
  size_t i = skipVersionLead(text);
  if (i == text.size() || !isDigit(text[i])) return false;
  while (i < text.size() && isDigit(text[i])) ++i;
  return i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1]);
}

std::string currentVersion(const UpdateTarget& target) {
  const char* as = target.env("UPDATE_AS");
  return as ? std::string(as) : target.version;
}

// False has two meanings: with `error` set the list was unreadable, with `error` untouched nothing
// newer qualified. `out` is written only when a release qualifies.
bool readReleases(const std::string& list, const std::string& current, const std::string& assetSuffix, Release* out,
                  std::string* error) {
  JsonReader reader{list.data(), list.data() + list.size(), 0};
  JsonValue root;
  const bool read = readJsonValue(reader, root);
  while (reader.position < reader.end &&
         (*reader.position == '\t' || *reader.position == '\n' || *reader.position == '\r' || *reader.position == ' '))
    ++reader.position;
  // Anything but white space after the array refuses the whole list, as does a root of another
  // kind.
  if (!read || reader.position != reader.end || root.kind != JsonValue::Array) {
    if (error) *error = "GitHub's list of releases could not be read";
    return false;
  }
  const std::string prefix = updateDownloadPrefix();
  bool found = false;
  for (const JsonValue& r : root.items) {
    if (r.kind != JsonValue::Object) continue;
    if (const JsonValue* draft = r.find("draft"); draft && draft->kind == JsonValue::Bool && draft->flag) continue;
    const std::string tag = r.getString("tag_name");
    if (tag.empty()) continue;
    // Keeps the highest version whatever the order of the list; of two equal ones the first stays.
    // out->tag is looked at only after an earlier match has filled it.
    if (!compareVersions(tag, current) || (found && !compareVersions(tag, out->tag))) continue;
    const JsonValue* assets = r.find("assets");
    if (!assets || assets->kind != JsonValue::Array) continue;
    const JsonValue* chosen = nullptr;
    std::string name, address, digest;
    for (const JsonValue& a : assets->items) {
      name = a.getString("name");
      address = a.getString("browser_download_url");
      digest = lowerAscii(a.getString("digest"));
      if (assetSuffix.empty() || name.size() < assetSuffix.size() ||
          name.compare(name.size() - assetSuffix.size(), assetSuffix.size(), assetSuffix) != 0)
        continue;
      if (!isSafeRelativeName(name) || name.find('/') != std::string::npos) continue;
      // An empty prefix (no download host configured) accepts no address.
      if (prefix.empty() || !startsWith(address, prefix)) continue;
      if (!isSha256Digest(digest)) continue;
      chosen = &a;
      // The first acceptable archive wins, and leaving the loop here keeps name, address and
      // digest as that archive's values for the copy below.
      break;
    }
    // A newer release without an acceptable archive is passed over, so an older one that has it
    // can still be offered.
    if (!chosen) continue;
    Release& rel = *out;
    rel.tag = tag;
    rel.version = displayVersion(tag);
    rel.pageUrl = r.getString("html_url");
    rel.notes = r.getString("body");
    // Keeps the ten characters of the day from the timestamp; a missing member stays empty.
    rel.date = r.getString("published_at").substr(0, 10);
    rel.url = address;
    rel.assetName = name;
    rel.size = listedSize(chosen->find("size"));
    // Drops the seven characters of "sha256:" and leaves the bare digits.
    rel.sha256 = digest.substr(7);
    found = true;
  }
  return found;
}

// Accepts only names that stay below the folder they are joined to. "a/b.txt" passes; "/a",
// "../a", "a//b" and "a/" fail, the last because its final part is empty.
bool isSafeRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (uint8_t(c) < 0x20) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Unset, empty and "0" all count as off; any other text counts as on.
bool recompLauncherSet() {
  const char* v = std::getenv("RECOMPLAUNCHER");
  return v && *v && std::strcmp(v, "0") != 0;
}

void openHttpsLink(const std::string& address) {
  if (address.size() >= 8 && startsWith(address, "https://")) openLink(address);
}

// Takes the part after the repository's first slash: "owner/my app" at version "1.2 beta" gives
// "my-app/1.2-beta". A space would split the product token of the header.
std::string userAgent(const UpdateTarget& target) {
  const size_t slash = target.repository.find('/');
  std::string agent = (slash == std::string::npos ? target.repository : target.repository.substr(slash + 1)) + "/" +
                      target.version;
  for (char& c : agent)
    if (c == ' ') c = '-';
  return agent;
}

// Without a seam or game information the base is empty; the address then starts with "/repos/",
// which httpGet refuses before opening anything.
std::string updateApiBase() {
  if (const auto* seam = testing::updateSeam(); seam && !seam->apiBase.empty()) return seam->apiBase;
  const GameInfo* game = gameInfo();
  return game ? text(game->updateApiBase) : "";
}

std::string updateDownloadPrefix() {
  if (const auto* seam = testing::updateSeam(); seam && !seam->downloadPrefix.empty()) return seam->downloadPrefix;
  const GameInfo* game = gameInfo();
  return game ? text(game->updateDownloadPrefix) : "";
}

// The thread holds its own copy of the target and a share of the State, so it can outlive this
// object. Starting again makes a new State, and an earlier thread goes on writing to its old one.
void UpdateCheck::start(const UpdateTarget& target) {
  state = std::make_shared<State>();
  std::thread([target, s = state] { runCheck(target, *s); }).detach();
}

// Returns true once per start: the result is copied out and the State let go, so later calls give
// false until the next start. It never waits.
bool UpdateCheck::poll() {
  if (!state || !state->done.load()) return false;
  available = state->available;
  release = state->release;
  error = state->error;
  state.reset();
  return true;
}

}  // namespace zant::launcher
