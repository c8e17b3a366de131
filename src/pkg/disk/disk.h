#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace disk {

// One mounted physical file system, as the kernel's mount table lists it.
struct PartitionStat {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;
};

// The least number of free bytes a mount point must keep before a reboot. Equality is too little.
extern const std::map<std::string, std::uint64_t> diskFreeSize;

// The physical file systems mounted, in mount-table order, read from "<procRoot>/1/mountinfo" (or
// "<procRoot>/1/mounts" when that cannot be opened) and the type list "<procRoot>/filesystems".
// Physical types are those without "nodev", plus "zfs"; sources named "none" are left out.
std::expected<std::vector<PartitionStat>, platform::Error> Partitions(const std::string& procRoot);

// The bytes available to unprivileged users on the file system holding `path`.
std::expected<std::uint64_t, platform::Error> FreeBytes(const std::string& path);

// The two queries the guard makes; the real ones read the kernel's tables.
class FileSystems {
 public:
  virtual ~FileSystems() = default;
  virtual std::expected<std::vector<PartitionStat>, platform::Error> Partitions() = 0;
  virtual std::expected<std::uint64_t, platform::Error> FreeBytes(const std::string& path) = 0;
};

// The kernel's tables under HOST_PROC (when set) or /proc, and statfs.
class SystemFileSystems : public FileSystems {
 public:
  std::expected<std::vector<PartitionStat>, platform::Error> Partitions() override;
  std::expected<std::uint64_t, platform::Error> FreeBytes(const std::string& path) override;
};

// The mounted physical file systems; writes "error while getting partitions" on failure.
std::expected<std::vector<PartitionStat>, platform::Error> listPartitions(FileSystems& fs);

// No error when "/" and "/boot" keep more than their thresholds. The usage of each listed file
// system mounted exactly at "/" or "/boot" is queried, in mount-table order; other mounts are
// neither queried nor tested. The first failure or the first short file system ends the guard.
platform::Status CheckDiskSize(FileSystems& fs);
platform::Status CheckDiskSize();

}  // namespace disk
