/*
 * Makes disc images for tests and reads them back in two independent ways. External tools build an
 * image from a source tree and isoinfo lists it, while the record helpers walk the image's bytes
 * themselves, from the volume descriptor to the root directory and down through its records. A
 * RecordAt found that way gives the offset at which a test can patch the image. Failures are
 * thrown as exceptions.
 */
#include "tests/support/disc_fixtures.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/subprocess.h"

namespace zant::test {
namespace fs = std::filesystem;

namespace {

// The cast through unsigned char stops bytes from 0x80 up being sign-extended; at() throws when
// the four bytes run past the end.
uint32_t le32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s.at(at + i))); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// "Name.;1" becomes "NAME": the version must go first, or the trailing dot would not be last.
std::string discName(std::string id) {
  const size_t semicolon = id.find(';');
  if (semicolon != std::string::npos) id.resize(semicolon);
  if (!id.empty() && id.back() == '.') id.pop_back();
  for (char& c : id)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return id;
}

}  // namespace

std::string patternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // i >> 11 is the number of the 2048-byte sector, mixed in so that the bytes also depend on the
    // sector they belong to.
    out[i] = char((x >> 16) ^ (i >> 11));
  }
  return out;
}

void putFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void runTool(const std::vector<std::string>& argv) {
  // argv[0] serves both as the program to run and as its own first argument.
  const ProcessResult r = runProcess(argv.at(0), argv);
  if (r.exitCode != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out);
  }
}

void makeIsoWithGenisoimage(const fs::path& source, const fs::path& image, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/genisoimage", "-quiet", "-o", image.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(source.string());
  runTool(argv);
}

void makeIsoWithXorriso(const fs::path& source, const fs::path& image, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-o", image.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(source.string());
  runTool(argv);
}

// Works in two passes, because the listing goes folder by folder: the lines are first gathered
// under their folder's path, then walked from the root so that a folder's files appear where its
// record stands.
std::vector<ListedFile> isoinfoFiles(const fs::path& image) {
  const ProcessResult r = runProcess("/usr/bin/isoinfo", {"/usr/bin/isoinfo", "-l", "-i", image.string()});
  if (r.exitCode != 0) throw std::runtime_error("isoinfo failed: " + r.err);

  struct Entry {
    std::string name;
    bool directory;
    uint64_t extent, size;
  };
  std::map<std::string, std::vector<Entry>> folders;  // disc path of a folder -> its entries in order
  std::vector<Entry>* current = nullptr;
  std::istringstream lines(r.out);
  std::string line;
  const std::string header = "Directory listing of /";
  while (std::getline(lines, line)) {
    // The header text ends in the root's slash, so the root itself gets the empty path and a
    // subfolder a path such as "SUB/INNER".
    if (line.rfind(header, 0) == 0) {
      std::string path, rest = line.substr(header.size());
      std::istringstream parts(rest);
      std::string part;
      while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        path += std::string(path.empty() ? "" : "/") + discName(part);
      }
      // Stays valid while more folders are added, since std::map does not move its elements; the
      // walk below relies on this too.
      current = &folders[path];
      continue;
    }
    const size_t open = line.find('['), close = line.find(']');
    if (!current || line.empty() || (line[0] != 'd' && line[0] != '-') || open == std::string::npos ||
        close == std::string::npos)
      continue;
    // The columns before the bracket end at the size, the fifth field; the first number inside the
    // bracket is the extent.
    std::istringstream left(line.substr(0, open)), inside(line.substr(open + 1, close - open - 1));
    std::string perms, links, uid, gid;
    uint64_t size = 0, extent = 0;
    left >> perms >> links >> uid >> gid >> size;
    inside >> extent;
    std::string name = line.substr(close + 1);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == "." || name == "..") continue;
    current->push_back(Entry{name, line[0] == 'd', extent, size});
  }

  std::vector<ListedFile> out;
  // The lambda receives itself as self because it cannot name itself to recurse. Extents count
  // 2048-byte sectors, so extent 25 means byte offset 51200.
  auto walk = [&](auto& self, const std::string& path) -> void {
    for (const Entry& e : folders[path]) {
      const std::string full = path.empty() ? discName(e.name) : path + "/" + discName(e.name);
      if (e.directory) self(self, full);
      else out.push_back(ListedFile{full, e.extent * 2048, e.size});
    }
  };
  walk(walk, "");
  return out;
}

RecordAt rootOf(const std::string& image) {
  // Volume descriptors start at sector 16, one to a sector. The search ends at the first sector
  // without the "CD001" mark. The root's record is embedded at byte 156, its extent 2 and its
  // length 10 bytes further in.
  for (size_t block = 16; block < 64; ++block) {
    const size_t at = block * 2048;
    if (image.size() < at + 2048 || image.compare(at + 1, 5, "CD001") != 0) break;
    if (static_cast<unsigned char>(image[at]) == 1) return RecordAt{at + 156, le32(image, at + 158), le32(image, at + 166)};
  }
  throw std::runtime_error("no primary volume descriptor");
}

RecordAt findRecord(const std::string& image, const RecordAt& dir, const std::string& identifier) {
  const size_t start = size_t(dir.extent) * 2048;
  size_t p = 0;
  while (p < dir.length) {
    const size_t at = start + p;
    const unsigned length = static_cast<unsigned char>(image.at(at));
    // Records do not cross sectors, so a zero length means the rest of this one is padding: from p
    // = 2010 the search resumes at 2048.
    if (length == 0) {
      p = (p / 2048 + 1) * 2048;
      continue;
    }
    const unsigned nameLength = static_cast<unsigned char>(image.at(at + 32));
    if (image.compare(at + 33, nameLength, identifier) == 0 && nameLength == identifier.size())
      return RecordAt{at, le32(image, at + 2), le32(image, at + 10)};
    p += length;
  }
  throw std::runtime_error("no record " + identifier);
}

// Parts must match the stored identifiers exactly, version included, as in "SUB/A.BIN;1". An empty
// path returns the root.
RecordAt findPath(const std::string& image, const std::string& path) {
  RecordAt at = rootOf(image);
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) at = findRecord(image, at, part);
  return at;
}

// ISO 9660 stores these numbers in both byte orders; this writes the little-endian half, the one
// le32 reads.
void putLe32(std::string& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) image.at(at + size_t(i)) = char(value >> (8 * i));
}

// The record's own length byte is left alone, so the records after it are still found where they
// were.
void renameRecord(std::string& image, const RecordAt& record, const std::string& identifier) {
  const unsigned old = static_cast<unsigned char>(image.at(record.offset + 32));
  if (identifier.size() > old) throw std::runtime_error("new identifier is longer");
  image.at(record.offset + 32) = char(identifier.size());
  image.replace(record.offset + 33, identifier.size(), identifier);
}

// Needs at least 18 sectors, since at() throws when the terminator's sector is absent.
std::string handMadeImage(uint32_t sectors, uint32_t rootExtent, uint32_t rootLength) {
  std::string image(size_t(sectors) * 2048, '\0');
  const size_t pvd = 16 * 2048, terminator = 17 * 2048;
  image.at(pvd) = 1;
  image.replace(pvd + 1, 5, "CD001");
  image.at(pvd + 6) = 1;
  putLe32(image, pvd + 80, sectors);
  // The root record is 33 fixed bytes plus a one-byte name. Its folder flag lies at 156 + 25 and
  // its name length at 156 + 32.
  image.at(pvd + 156) = 34;
  putLe32(image, pvd + 158, rootExtent);
  putLe32(image, pvd + 166, rootLength);
  image.at(pvd + 181) = 0x02;
  image.at(pvd + 188) = 1;  // the root's one-byte name 0
  image.at(terminator) = char(255);
  image.replace(terminator + 1, 5, "CD001");
  image.at(terminator + 6) = 1;
  return image;
}

size_t putDirectoryRecord(std::string& image, size_t at, uint32_t extent, uint32_t length, bool folder,
                          const std::string& identifier) {
  // A pad byte keeps the record's size even: a one-letter name takes 34 bytes, a two-letter name
  // 36.
  const size_t size = 33 + identifier.size() + (identifier.size() % 2 == 0 ? 1 : 0);
  if (identifier.empty() || size > 255) throw std::runtime_error("bad identifier");
  // At byte 2040 a 34-byte record would end at 2073, in the next sector, and is refused.
  if (at / 2048 != (at + size - 1) / 2048) throw std::runtime_error("a record may not cross a sector");
  image.at(at) = char(size);
  putLe32(image, at + 2, extent);
  putLe32(image, at + 10, length);
  image.at(at + 25) = folder ? 0x02 : 0x00;
  image.at(at + 32) = char(identifier.size());
  image.replace(at + 33, identifier.size(), identifier);
  return at + size;
}

}  // namespace zant::test
