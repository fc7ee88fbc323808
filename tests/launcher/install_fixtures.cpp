/*
 * Builds a small made-up disc on the real file system and derives from it the sizes and digests
 * that the game records carry. The constructor writes the plain and variant trees, turns both into
 * ISO images, runs xdelta3 between the images and measures the results, and each step needs the
 * output of the one before. The record builders and the probe text then read those stored results;
 * only the variant with its own boot file is built later, when first asked for.
 */
#include "tests/launcher/install_fixtures.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "launcher/sha1.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/subprocess.h"

namespace zant::test {
namespace fs = std::filesystem;

namespace {

// The boot file's name is spelled out here and must stay equal to kBootName, under which the disc
// stores that file.
const std::string kBootCnf = "BOOT2 = cdrom0:\\SLUS_999.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";

// The variant's take on a voice file: a few bytes changed and a tail added,
// so that it has another size and xdelta3 finds most of it in the source.
std::string changedVoice(const std::string& plain, uint32_t seed) {
  std::string out = plain;
  // XOR with a nonzero value changes each byte it touches, starting with byte 0. For the
  // 6000000-byte VOICE.PAK that is 150 bytes (0 to 5960000), and seed 1 asks for a tail of 4096 +
  // 17 = 4113 bytes.
  for (size_t i = 0; i < out.size(); i += 40000) out[i] = char(out[i] ^ 0x5A);
  out += patternBytes(4096 + seed * 17, 900 + seed);
  return out;
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // For an empty file this sets the failbit on s, yet str() still gives the empty string that is
  // wanted.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string sha1Text(const std::string& bytes) {
  zant::launcher::Sha1 s;
  s.update(bytes.data(), bytes.size());
  return s.hex();
}

::testing::AssertionResult sameFiles(const DiscFiles& got, const DiscFiles& want) {
  std::string why;
  for (const auto& [name, bytes] : got) {
    const auto it = want.find(name);
    if (it == want.end()) why += " extra " + name + ";";
    else if (it->second != bytes)
      why += " " + name + " differs (" + std::to_string(bytes.size()) + " bytes, want " +
             std::to_string(it->second.size()) + ");";
  }
  for (const auto& [name, bytes] : want)
    if (!got.count(name)) why += " missing " + name + ";";
  if (why.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "files:" << why;
}

DiscFiles readTree(const fs::path& folder) {
  DiscFiles out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    // The key is relative with forward slashes, such as DATA/MENU.BIN, so it matches the names in
    // a DiscFiles written by hand. Folders get no entry, so an empty one leaves no trace.
    out[e.path().lexically_relative(folder).generic_string()] = fileBytes(e.path());
  }
  return out;
}

void writeTree(const fs::path& folder, const DiscFiles& files) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) putFile(folder / name, bytes);
}

void makePatch(const fs::path& source, const fs::path& target, const fs::path& patch,
               const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/xdelta3", "-e", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-s", source.string(), target.string(), patch.string()});
  runTool(argv);
}

SyntheticDisc::SyntheticDisc() {
  plain = {{"SYSTEM.CNF", kBootCnf},
           {kBootName, patternBytes(300000, 1)},
           {"DATA/FIELD.BIN", patternBytes((5u << 20) + 123, 2)},
           {"DATA/MENU.BIN", patternBytes(700001, 3)},
           {"DATA/EMPTY.BIN", ""},
           {"SOUND/VOICE.PAK", patternBytes(6000000, 4)},
           {"VOICE/BATTLE.VAG", patternBytes(1200000, 5)},
           {"VOICE/EV000.VAG", patternBytes(900000, 6)},
           {"VOICE/EV001.VAG", patternBytes(410000, 7)}};
  voiceNames = {"SOUND/VOICE.PAK", "VOICE/BATTLE.VAG", "VOICE/EV000.VAG", "VOICE/EV001.VAG"};
  // Copying first keeps everything but the voices identical, boot file included, so bootSha1 holds
  // for both discs.
  variant = plain;
  for (size_t i = 0; i < voiceNames.size(); ++i) {
    variant[voiceNames[i]] = changedVoice(plain[voiceNames[i]], uint32_t(i + 1));
    // voiceSha1 runs parallel to voiceNames: game() and probeDescription() pair them by index.
    voiceSha1.push_back(sha1Text(variant[voiceNames[i]]));
  }
  bootSha1 = sha1Text(plain[kBootName]);

  plainFolder = dir.path() / "plain";
  variantFolder = dir.path() / "variant";
  writeTree(plainFolder, plain);
  writeTree(variantFolder, variant);
  fs::create_directories(dir.path() / "images");
  plainImage = dir.path() / "images" / "plain.iso";
  variantImage = dir.path() / "images" / "variant.iso";
  makeIsoWithGenisoimage(plainFolder, plainImage, {"-V", "TESTQUEST"});
  makeIsoWithGenisoimage(variantFolder, variantImage, {"-V", "TESTQUEST"});

  fs::create_directories(dir.path() / "patches");
  patch = dir.path() / "patches" / kPatchName;
  makePatch(plainImage, variantImage, patch);
  const std::string patchBytes = fileBytes(patch);
  patchSize = patchBytes.size();
  // Only the first 1 MiB is hashed, while patchSize covers the whole file. substr clamps, so a
  // shorter patch is hashed in full.
  patchHeadSha1 = sha1Text(patchBytes.substr(0, 1048576));
  plainImageSize = fs::file_size(plainImage);
  const ProcessResult md5 = runProcess("/usr/bin/md5sum", {"md5sum", "-b", plainImage.string()});
  if (md5.exitCode != 0 || md5.out.size() < 32) throw std::runtime_error("md5sum failed: " + md5.err);
  plainImageMd5 = md5.out.substr(0, 32);
}

// Several text fields are set from c_str() of this object's strings, so a record that keeps those
// pointers is valid only while the disc lives and its strings stay unchanged.
GameInfo SyntheticDisc::game() const {
  GameInfo g;
  g.title = kTitle;
  g.titleWord = "TESTING QUEST";
  g.id = "testquest";
  g.envPrefix = "TESTQUEST";
  g.version = "v0.0.1-test";
  g.serial = "SLUS-99917";
  g.region = "US";
  g.bootElf = kBootName;
  g.bootElfSha1 = bootSha1.c_str();
  g.plainReleaseAccepted = true;
  g.defaultSettings = kDefaultSettings;
  GameVariant v;
  v.label = kVariantLabel;
  for (size_t i = 0; i < voiceNames.size(); ++i)
    v.files.push_back(GameFile{voiceNames[i].c_str(), variant.at(voiceNames[i]).size(), voiceSha1[i].c_str()});
  v.key = kVariantKey;
  v.settingsLine = "game.voices=japanese";
  v.patchFile = kPatchName;
  v.patchSize = patchSize;
  v.patchSha1 = patchHeadSha1.c_str();
  v.sourceSize = plainImageSize;
  v.sourceMd5 = plainImageMd5.c_str();
  g.variants = {v};
  return g;
}

// The static belongs to the function, not to the object: the first caller's disc supplies the
// files, and later calls return that same result.
const SyntheticDisc::OwnBoot& SyntheticDisc::ownBoot() const {
  static const std::unique_ptr<OwnBoot> made = [this] {
    auto o = std::make_unique<OwnBoot>();
    o->files = variant;
    std::string& boot = o->files[kBootName];
    // One byte changes, so the size stays 300000 and only the digest tells this boot file from the
    // plain one. The index must stay below the boot file's size.
    boot[5000] = char(boot[5000] ^ 0x33);
    o->bootSha1 = sha1Text(boot);
    const fs::path folder = dir.path() / "ownboot";
    writeTree(folder, o->files);
    o->image = dir.path() / "images" / "ownboot.iso";
    makeIsoWithGenisoimage(folder, o->image, {"-V", "TESTQUEST"});
    fs::create_directories(dir.path() / "ownboot-patch");
    // The patch has the same file name as the ordinary one, so it needs a folder of its own.
    o->patch = dir.path() / "ownboot-patch" / kPatchName;
    makePatch(plainImage, o->image, o->patch);
    const std::string bytes = fileBytes(o->patch);
    o->patchSize = bytes.size();
    o->patchHeadSha1 = sha1Text(bytes.substr(0, 1048576));
    return o;
  }();
  return *made;
}

GameInfo SyntheticDisc::gameNeedingPatch() const {
  GameInfo g = game();
  const OwnBoot& o = ownBoot();
  // The source size and MD5 from game() still hold, because this patch is also made from
  // plainImage.
  g.plainReleaseAccepted = false;
  g.variants[0].bootElfSha1 = o.bootSha1.c_str();
  g.variants[0].patchSize = o.patchSize;
  g.variants[0].patchSha1 = o.patchHeadSha1.c_str();
  // The boot file is one of the files the variant replaces.
  g.variants[0].files.push_back(GameFile{kBootName, o.files.at(kBootName).size(), o.bootSha1.c_str()});
  return g;
}

// The keys must match those that install_probe.cpp reads. It splits each file line at white space,
// so a disc name with a space in it would be misread. The first call may have to build the
// ownBoot() image and patch.
std::string SyntheticDisc::probeDescription() const {
  std::ostringstream out;
  const OwnBoot& o = ownBoot();
  out << "neededBootSha1=" << o.bootSha1 << "\n";
  out << "neededPatchSize=" << o.patchSize << "\n";
  out << "neededPatchSha1=" << o.patchHeadSha1 << "\n";
  out << "neededBootSize=" << o.files.at(kBootName).size() << "\n";
  out << "bootSha1=" << bootSha1 << "\n";
  for (size_t i = 0; i < voiceNames.size(); ++i)
    out << "file=" << voiceNames[i] << " " << variant.at(voiceNames[i]).size() << " " << voiceSha1[i] << "\n";
  out << "patchSize=" << patchSize << "\n";
  out << "patchSha1=" << patchHeadSha1 << "\n";
  out << "sourceSize=" << plainImageSize << "\n";
  out << "sourceMd5=" << plainImageMd5 << "\n";
  return out.str();
}

const SyntheticDisc& syntheticDisc() {
  // If the constructor throws, the static stays uninitialized and the next call tries again.
  static const std::unique_ptr<SyntheticDisc> disc = std::make_unique<SyntheticDisc>();
  return *disc;
}

}  // namespace zant::test
