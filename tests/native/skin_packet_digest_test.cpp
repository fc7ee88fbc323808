// The skinning bodies know the microprogram packet by its digest: a packet
// of our own in guest memory with its SHA-1 and length handed over as
// `main` hands the game's runs; a changed byte declines, and declines again
// without a second hash; the bytes put back match the kept copy without
// hashing again; the program's own identity
// values, not yet filled in from the game, decline both bodies.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "native/native_bodies.h"
#include "runtime/game_identity.h"
#include "tests/native/skin_colour_rig.h"

namespace zant::test {
namespace {

using namespace native;
using namespace skin_colour;

using SkinPacketDigestTest = SkinColourRig;

TEST_F(SkinPacketDigestTest, OurPacketRunsAChangedByteDeclinesAndTheBytesPutBackMatchTheKeptCopy) {
  const KnownSkinPacket& known = knownSkinPositionColourPacket();
  const uint64_t before = known.digestsComputed;
  part(5);
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  EXPECT_EQ(known.digestsComputed, before + 1);
  EXPECT_EQ(std::memcmp(call.vu0Code, packet.data() + 16, 736), 0);
  part(5);
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  EXPECT_EQ(known.digestsComputed, before + 1) << "the same bytes are not hashed again";

  for (uint32_t at : {0u, 16u, 700u, kPacketLength - 1}) {
    SCOPED_TRACE(at);
    part(5);
    rdram[kPacket + at] ^= 0x20;
    const uint64_t hashed = known.digestsComputed;
    EXPECT_FALSE(runBody(&nativeSkinPositionColour));
    EXPECT_EQ(declined, skin_reasons::kPacket);
    EXPECT_EQ(known.digestsComputed, hashed + 1);
    EXPECT_FALSE(runBody(&nativeSkinPositionColour));
    EXPECT_EQ(declined, skin_reasons::kPacket);
    EXPECT_EQ(known.digestsComputed, hashed + 1) << "the refused bytes are not hashed again";
    part(5);  // the packet's bytes back
    ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
    EXPECT_EQ(known.digestsComputed, hashed + 1) << "the kept copy matched";
  }
}

TEST_F(SkinPacketDigestTest, OnlyThePacketsOwnDigestAndLengthRun) {
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<uint8_t> other = packet;
  other[400] ^= 1;
  const std::string otherDigest = sha1Of(other);
  struct Case {
    const char* what;
    std::string sha1;
    uint32_t length;
    bool runs;
  };
  const Case cases[] = {
      {"its digest", digest, kPacketLength, true},
      {"in capitals", upper, kPacketLength, true},
      {"another packet's digest", otherDigest, kPacketLength, false},
      {"another length", digest, kPacketLength - 16, false},
      {"a digest cut short", digest.substr(0, 39), kPacketLength, false},
      {"none", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setKnownSkinPackets({"", 0}, {c.sha1.c_str(), c.length});
    part(3);
    EXPECT_EQ(runBody(&nativeSkinPositionColour), c.runs);
    EXPECT_EQ(declined, c.runs ? "" : skin_reasons::kPacket);
  }
}

TEST_F(SkinPacketDigestTest, TheProgramsIdentityValuesDeclineBothBodies) {
  namespace id = skorvanhel2::identity;
  setKnownSkinPackets({id::kSkinMapPacketSha1, id::kSkinMapPacketLength},
                      {id::kSkinColourPacketSha1, id::kSkinColourPacketLength});
  part(3);
  EXPECT_FALSE(runBody(&nativeSkinPositionColour));
  EXPECT_EQ(declined, skin_reasons::kPacket);
  // The map routine's first check reads the float at gp - 26148.
  setGpr(28, 0x120000);
  EXPECT_FALSE(runBody(&nativeSkinPositionColourMap));
  EXPECT_EQ(declined, skin_reasons::kPacket);
}

}  // namespace
}  // namespace zant::test
