// The mount tables. The input is read as the kernel's mountinfo table and, separately, as its
// older mounts table, beside a fixed file-system type list. Whatever the text, the result is a
// list or an error, and every file system listed is of a physical type and has a source other
// than "none". Where the text is a table as the kernel writes it (fields separated by single
// blanks, and only blank, tab, newline and backslash escaped, as \040 \011 \012 \134), the list
// must be exactly the one a plain reading of the fields gives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "pkg/disk/disk.h"

namespace {

// A type list of a real host: the physical types are the ones without "nodev".
constexpr char kFilesystems[] =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\tcgroup2\nnodev\tdevtmpfs\nnodev\tdevpts\n"
    "\text3\n\text2\n\text4\n\tsquashfs\n\tfuseblk\nnodev\tfuse\nnodev\toverlay\n\txfs\n\tvfat\n"
    "nodev\tmqueue\n\tbtrfs\n";
const std::set<std::string> kPhysical = {"ext3", "ext2", "ext4",  "squashfs", "fuseblk",
                                         "xfs",  "vfat", "btrfs", "zfs"};

std::string g_root;

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A field as the kernel writes it: not empty, no blank, tab or newline, and a backslash only in
// the escapes \040 \011 \012 \134.
bool KernelField(const std::string& f) {
  if (f.empty()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == ' ' || f[i] == '\t' || f[i] == '\n') return false;
    if (f[i] == '\\') {
      std::string esc = f.substr(i, 4);
      if (esc != "\\040" && esc != "\\011" && esc != "\\012" && esc != "\\134") return false;
      i += 3;
    }
  }
  return true;
}

std::string Unescape(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\') {
      out +=
          static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

// The lines of a table, or nothing when the text does not end each line with a newline.
std::optional<std::vector<std::string>> Lines(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  auto lines = SplitAt(text.substr(0, text.size() - 1), '\n');
  return lines;
}

using Stats = std::vector<disk::PartitionStat>;

void Keep(Stats& out, disk::PartitionStat p) {
  if (p.device != "none" && kPhysical.contains(p.fstype)) out.push_back(std::move(p));
}

// The file systems of a mountinfo table as the kernel writes it, or nothing for another text.
std::optional<Stats> ReadMountinfo(std::string_view text) {
  auto lines = Lines(text);
  if (!lines) return std::nullopt;
  Stats out;
  for (const std::string& line : *lines) {
    auto f = SplitAt(line, ' ');
    for (const auto& field : f) {
      if (!KernelField(field)) return std::nullopt;
    }
    for (size_t i = 0; i < 6 && i < f.size(); ++i) {
      if (f[i] == "-") return std::nullopt;
    }
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 3 > f.size() || f[3][0] != '/' || f[4][0] != '/') return std::nullopt;
    Keep(out, {f[sep + 2], Unescape(f[4]), f[sep + 1], f[5]});
  }
  return out;
}

// The same for a mounts table: source, mount point, type, options and two numbers.
std::optional<Stats> ReadMounts(std::string_view text) {
  auto lines = Lines(text);
  if (!lines) return std::nullopt;
  Stats out;
  for (const std::string& line : *lines) {
    auto f = SplitAt(line, ' ');
    if (f.size() != 6 || f[1][0] != '/') return std::nullopt;
    for (const auto& field : f) {
      if (!KernelField(field)) return std::nullopt;
    }
    Keep(out, {f[0], Unescape(f[1]), f[2], f[3]});
  }
  return out;
}

std::string Describe(const Stats& stats) {
  std::string out;
  for (const auto& p : stats) {
    out += "[" + p.device + "|" + p.mountpoint + "|" + p.fstype + "|" + p.opts + "] ";
  }
  return out;
}

void Check(std::string_view text, const std::optional<Stats>& reference) {
  auto got = disk::Partitions(g_root);
  if (!got) {
    FUZZ_CHECK(!got.error().Text().empty(), text);
    FUZZ_CHECK(!reference.has_value(), got.error().Text());
    return;
  }
  for (const auto& p : *got) {
    FUZZ_CHECK(p.device != "none" && kPhysical.contains(p.fstype), Describe(*got));
  }
  if (!reference) return;
  // Sources are compared only where they hold no escape: whether they are decoded is no promise.
  FUZZ_CHECK(got->size() == reference->size(),
             "got " + Describe(*got) + "want " + Describe(*reference));
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& g = (*got)[i];
    const auto& w = (*reference)[i];
    bool sameDevice = g.device == w.device || w.device.find('\\') != std::string::npos;
    FUZZ_CHECK(
        g.mountpoint == w.mountpoint && g.fstype == w.fstype && g.opts == w.opts && sameDevice,
        "got " + Describe(*got) + "want " + Describe(*reference));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/dev/shm/tavrin-fuzz-mounts-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_root = dir;
  if (mkdir((g_root + "/1").c_str(), 0700) != 0) std::abort();
  WriteFile(g_root + "/filesystems", kFilesystems);
  std::atexit([] {
    unlink((g_root + "/1/mountinfo").c_str());
    unlink((g_root + "/1/mounts").c_str());
    unlink((g_root + "/filesystems").c_str());
    rmdir((g_root + "/1").c_str());
    rmdir(g_root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzzutil::Text(data, size);
  unlink((g_root + "/1/mounts").c_str());
  WriteFile(g_root + "/1/mountinfo", text);
  Check(text, ReadMountinfo(text));

  unlink((g_root + "/1/mountinfo").c_str());
  WriteFile(g_root + "/1/mounts", text);
  Check(text, ReadMounts(text));
  return 0;
}
