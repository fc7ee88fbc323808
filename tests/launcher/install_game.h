#pragma once

// The made-up game of the install's tests (shared with the install probe).
namespace zant::test {

inline constexpr char kBootName[] = "SLUS_999.17";
inline constexpr char kVariantKey[] = "undub";
inline constexpr char kVariantLabel[] = "Japanese voices";
inline constexpr char kPatchName[] = "undub.xdelta";
inline constexpr char kTitle[] = "Testing Quest";
inline constexpr char kDefaultSettings[] = "[game]\nvoices = english\n\n[launcher]\nshow = on\n";

}  // namespace zant::test
