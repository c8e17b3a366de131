/*
 * Checks that the file systems at / and /boot have enough free space. CheckDiskSize takes the
 * mounted partitions from a FileSystems, looks up each mount point in diskFreeSize and compares
 * its free bytes with the threshold. SystemFileSystems answers from the proc tree and statfs; a
 * caller can pass another implementation instead. Partitions combines the mount table of process 1
 * with the kernel's list of file system types, which filters the mounts.
 */
#include "pkg/disk/disk.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "helper/logger/logger.h"
#include "platform/syserror.h"

namespace disk {

// Free bytes that must be exceeded, keyed by exact mount point. With 4096-byte blocks /boot needs
// 2442 free ones, since 2441 make only 9998336 bytes.
const std::map<std::string, std::uint64_t> diskFreeSize = {
    {"/boot", 10000000},
    {"/", 100000000},
};

namespace {

std::expected<std::vector<std::string>, platform::Error> ReadLines(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// The fields of a mount-table line. The kernel separates them with single blanks and escapes a
// blank, tab, newline or backslash inside a field in octal; every other byte, control characters
// included, is part of its field. An empty field (an empty mount source) stays a field.
std::vector<std::string> MountFields(std::string_view line) {
  std::vector<std::string> out;
  // Each blank ends a field, so two blanks in a row yield an empty field between them. Fields
  // would merge them and shift the later positions.
  for (;;) {
    std::size_t blank = line.find(' ');
    out.emplace_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return out;
    line.remove_prefix(blank + 1);
  }
}

// Decodes the kernel's escapes in mount points: a backslash and three octal digits.
std::string Unescape(const std::string& s) {
  // The bounds test lets a backslash near the end of the text be copied unchanged.
  auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For \040 the digits 0, 4 and 0 give 4 << 3 = 32, a blank.
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      // The loop's own increment passes the fourth character. Decoded output is not scanned again,
      // so \134040 becomes the literal text \040.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::expected<std::set<std::string>, platform::Error> PhysicalTypes(const std::string& procRoot) {
  auto lines = ReadLines(procRoot + "/filesystems");
  if (!lines) return std::unexpected(lines.error());
  // The kernel marks zfs as "nodev" although it keeps data on disks, so the loop below would miss
  // it.
  std::set<std::string> types = {"zfs"};
  for (const auto& line : *lines) {
    auto f = Fields(line);
    if (f.size() == 1) types.insert(f[0]);  // a line with "nodev" has two fields
  }
  return types;
}

}  // namespace

std::expected<std::vector<PartitionStat>, platform::Error> Partitions(const std::string& procRoot) {
  std::string file = procRoot + "/1/mountinfo";
  bool mountinfo = true;
  auto lines = ReadLines(file);
  if (!lines) {
    // Any failure to read mountinfo leads here; if this file fails too, its error is the one
    // returned.
    file = procRoot + "/1/mounts";
    mountinfo = false;
    lines = ReadLines(file);
    if (!lines) return std::unexpected(lines.error());
  }
  auto types = PhysicalTypes(procRoot);
  if (!types) return std::unexpected(types.error());

  std::vector<PartitionStat> out;
  for (const auto& line : *lines) {
    PartitionStat p;
    if (mountinfo) {
      // The number of optional fields before the separator varies, so the type and device are
      // counted from the separator and not from the start of the line.
      auto sep = line.find(" - ");
      if (sep == std::string::npos) {
        return std::unexpected(
            platform::Error("found invalid mountinfo line in file " + file + ": " + line + " "));
      }
      auto head = MountFields(std::string_view(line).substr(0, sep));
      auto tail = MountFields(std::string_view(line).substr(sep + 3));
      if (head.size() < 6 || tail.size() < 2) continue;
      // From "25 1 8:2 / / rw - ext4 /dev/sda2 rw" this takes /dev/sda2, the mount point / (the
      // fifth field), ext4 and the first rw.
      p = PartitionStat{tail[1], Unescape(head[4]), tail[0], head[5]};
    } else {
      auto f = MountFields(line);
      if (f.size() < 4) continue;
      p = PartitionStat{f[0], Unescape(f[1]), f[2], f[3]};
    }
    if (p.device == "none" || !types->contains(p.fstype)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::uint64_t, platform::Error> FreeBytes(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    return std::unexpected(platform::PathError("statfs", path, errno));
  }
  // f_bavail leaves out the blocks reserved for root. Both factors are widened first, so the
  // product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

std::expected<std::vector<PartitionStat>, platform::Error> SystemFileSystems::Partitions() {
  const char* hostProc = std::getenv("HOST_PROC");
  // An empty HOST_PROC counts as unset. The disk:: prefix picks the free function; without it the
  // name would mean this method.
  return disk::Partitions(hostProc != nullptr && *hostProc != '\0' ? hostProc : "/proc");
}

std::expected<std::uint64_t, platform::Error> SystemFileSystems::FreeBytes(
    const std::string& path) {
  return disk::FreeBytes(path);
}

std::expected<std::vector<PartitionStat>, platform::Error> listPartitions(FileSystems& fs) {
  auto parts = fs.Partitions();
  if (!parts) logger::Error("error while getting partitions", {{"error", parts.error()}});
  return parts;
}

// Stops at the first failure or low file system. A threshold whose mount point is not listed is
// not checked, so on a node without a separate /boot only / counts.
platform::Status CheckDiskSize(FileSystems& fs) {
  auto parts = listPartitions(fs);
  if (!parts) {
    logger::Error("failed to fetch disk partitions", {{"error", parts.error()}});
    return platform::Error::Wrap("failed to fetch disk partitions", parts.error());
  }
  for (const auto& p : *parts) {
    // Only the file systems with a threshold are queried: a mount elsewhere that cannot be
    // queried (a deleted mount point, a dead FUSE mount) says nothing about room to reboot.
    auto threshold = diskFreeSize.find(p.mountpoint);
    if (threshold == diskFreeSize.end()) continue;
    auto free = fs.FreeBytes(p.mountpoint);
    if (!free) {
      logger::Error("failed to fetch file system usage", {{"error", free.error()}});
      return platform::Error::Wrap("failed to fetch file system usage", free.error());
    }
    // Free space equal to the threshold already counts as low.
    if (*free <= threshold->second) {
      platform::Error low(p.mountpoint + " has " + std::to_string(*free) +
                          " bytes of space left, exiting");
      logger::Error("disk space is low", {{"error", low}});
      return platform::Error::Wrap("disk space is low", low);
    }
  }
  return std::nullopt;
}

platform::Status CheckDiskSize() {
  SystemFileSystems fs;
  return CheckDiskSize(fs);
}

}  // namespace disk
