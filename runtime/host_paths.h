#pragma once

#include <filesystem>
#include <string_view>

// The host folders and files the guest's devices map to. One process-wide
// instance; the boot executable's loader completes it on the main thread
// before guest code runs, and from then on it is only read.
struct HostPaths {
  std::filesystem::path elfPath;       // the boot executable (empty until loaded)
  std::filesystem::path elfDirectory;  // its folder; at first the current folder
  std::filesystem::path hostRoot;      // root of "host0:" / "host:"
  std::filesystem::path cdRoot;        // root of "cdrom0:" / "cdrom:" (the disc's files)
  std::filesystem::path mcRoot;        // folder of the memory cards
  std::filesystem::path cdImage;       // the disc image file (empty when none)

  // elfDirectory = the current folder in lexically normal form ("." when it
  // cannot be read); hostRoot and cdRoot = elfDirectory; mcRoot =
  // elfDirectory / "mc0"; elfPath and cdImage empty.
  HostPaths();

  // Created on first use.
  static HostPaths& instance();
};

// Whether a device-relative path stays inside its device's folder once it is
// lexically normal: it is not absolute, its first element is no drive name
// ("C:", "C:x") and no ".." is left ("a/../b" stays, "a/../../b" leaves).
bool staysInsideItsFolder(const std::filesystem::path& relative);

// Turns a guest device path into a host path under the root of its device.
// host -> hostRoot; cdrom -> the disc overlay's file when it has one, else
// cdRoot; mc0 -> mcRoot. Refused (false): paths of no known device, the rom
// device (served from memory), drive paths such as "C:/x" (they would name an
// arbitrary host file), an empty root, a relative part that is absolute or
// whose first element is a drive name ("host0:C:/x"), and any ".." left after
// lexical normalisation ("a/../b" is fine, "a/../../b" is not).
//
// Host file systems are case-sensitive while disc names are upper case: when
// the exact path is missing, each missing element is looked up without
// regard to ASCII case in its folder; a name matched by several entries is
// refused; a name matched by none keeps the guest's spelling (so a new file is
// created as the guest wrote it).
//
// `hostPath` is cleared first and holds the result only when true is returned.
bool resolveHostPath(std::string_view guestPath, const std::filesystem::path& hostRoot,
                     const std::filesystem::path& cdRoot, const std::filesystem::path& mcRoot,
                     std::filesystem::path& hostPath);
