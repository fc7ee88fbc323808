#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zant::launcher {

// UTF-8 text <-> filesystem path. Invalid UTF-8 (or text over 2^31 - 1 bytes)
// throws std::system_error; empty gives empty.
std::filesystem::path pathFromUtf8(const std::string& text);
std::string pathToUtf8(const std::filesystem::path& path);

// The message of an error code as UTF-8, without trailing line breaks or spaces.
std::string errorText(const std::error_code& code);

// One strict UTF-8 sequence (no overlong forms, no surrogates, nothing above
// U+10FFFF) at p[i] of n bytes: its length in bytes with its code point in
// *codePoint, or 0 when the bytes there do not form one.
size_t utf8SequenceAt(const unsigned char* p, size_t n, size_t i, uint32_t* codePoint);

// Byte-wise upper case (only a to z change).
std::string toUpperAscii(const std::string& text);

// A message argument: a string, or a C string where null is the empty text.
struct MessageArg {
  MessageArg(const std::string& s) : text(s) {}
  MessageArg(const char* s) : text(s ? s : "") {}
  MessageArg(const std::filesystem::path& p) : text(pathToUtf8(p)) {}
  std::string text;
};

// Translates the English key and fills {1}, {2}, ... with the arguments.
std::string trArgs(const char* key, const std::vector<MessageArg>& args);

inline std::string tr1(const char* key, const char* a) { return trArgs(key, {a}); }
inline std::string tr2(const char* key, const char* a, const char* b) { return trArgs(key, {a, b}); }
inline std::string tr2s(const char* key, const std::string& a, const char* b) { return trArgs(key, {a, b}); }
inline std::string tr2cs(const char* key, const char* a, const std::string& b) { return trArgs(key, {a, b}); }
inline std::string tr4(const char* key, const char* a, const char* b, const char* c, const char* d) {
  return trArgs(key, {a, b, c, d});
}
inline std::string tr4s(const char* key, const std::string& a, const char* b, const char* c, const char* d) {
  return trArgs(key, {a, b, c, d});
}
inline std::string tr5(const char* key, const char* a, const char* b, const char* c, const char* d, const char* e) {
  return trArgs(key, {a, b, c, d, e});
}
inline std::string tr5s(const char* key, const char* a, const char* b, const char* c, const char* d,
                        const std::string& e) {
  return trArgs(key, {a, b, c, d, e});
}
inline std::string tr6s(const char* key, const char* a, const char* b, const char* c, const char* d,
                        const std::string& e, const char* f) {
  return trArgs(key, {a, b, c, d, e, f});
}

}  // namespace zant::launcher
