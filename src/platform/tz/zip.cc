/*
 * Looks up one entry in a zip archive by name, working backwards from the end of the file: the end
 * record gives the place of the central directory, a walk over the directory finds the name, and
 * the entry's local header gives the start of its data. Reads go through one helper that compares
 * offset and length with the file's size before it allocates memory. An absent archive or name
 * gives a result with found false; other failures become errors that carry the archive's path.
 */
#include "platform/tz/zip.h"

#include "platform/syserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/tls/pem.h"

namespace tz {
namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

std::uint32_t le16(const unsigned char* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
// The bytes 50 4B 01 02 give 0x4B50 | (0x0201 << 16) = 0x02014B50.
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

// Owns the descriptor, so each early return below closes it. Copying is deleted because two owners
// would close it twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<ZipLookup, platform::Error> ReadStoredZipEntry(const std::string& zipPath,
                                                             const std::string& name) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(platform::Error("zip " + zipPath + ": " + why));
  };
  File f(::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) {
    if (errno == ENOENT) return ZipLookup{};
    return std::unexpected(platform::Error("open " + zipPath + ": " + platform::ErrnoText(errno)));
  }
  struct stat st;
  if (fstat(f.fd(), &st) != 0) return fail(platform::ErrnoText(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  auto readAt = [&](std::uint64_t offset, size_t n, std::string& out) -> bool {
    // The test is a subtraction because offset + n could wrap; checking offset first keeps the
    // subtraction itself from wrapping.
    if (offset > fileSize || n > fileSize - offset) return false;
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(f.fd(), out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for example because it shrank after fstat.
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  };

  // The end record sits in the last 22 bytes, followed by a comment of at most 65535 bytes.
  std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndRecordSize + 0xffff);
  std::string tail;
  if (tailSize < kEndRecordSize || !readAt(fileSize - tailSize, tailSize, tail)) {
    return fail("not a zip archive");
  }
  size_t endPos = std::string::npos;
  // Searches from the last place where a whole record fits. The condition tests i before lowering
  // it, so a 22-byte tail starts at 1 and runs the body once, with i = 0.
  for (size_t i = tail.size() - kEndRecordSize + 1; i-- > 0;) {
    if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) == 0) {
      endPos = i;
      break;
    }
  }
  if (endPos == std::string::npos) return fail("not a zip archive");
  const auto* end = reinterpret_cast<const unsigned char*>(tail.data() + endPos);
  std::uint32_t entries = le16(end + 10);
  std::uint32_t dirSize = le32(end + 12);
  std::uint32_t dirOffset = le32(end + 16);

  std::string dir;
  if (!readAt(dirOffset, dirSize, dir)) return fail("damaged central directory");
  size_t pos = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    // The length check below keeps pos within dir, so this subtraction cannot wrap.
    if (dir.size() - pos < kCentralHeaderSize) return fail("damaged central directory");
    const auto* h = reinterpret_cast<const unsigned char*>(dir.data() + pos);
    if (le32(h) != 0x02014b50) return fail("damaged central directory");
    std::uint32_t method = le16(h + 10);
    std::uint32_t compressedSize = le32(h + 20);
    std::uint32_t size = le32(h + 24);
    std::uint32_t nameLen = le16(h + 28);
    std::uint32_t extraLen = le16(h + 30);
    std::uint32_t commentLen = le16(h + 32);
    std::uint32_t localOffset = le32(h + 42);
    if (dir.size() - pos - kCentralHeaderSize < std::uint64_t{nameLen} + extraLen + commentLen) {
      return fail("damaged central directory");
    }
    std::string_view entryName(dir.data() + pos + kCentralHeaderSize, nameLen);
    // Moves on before the name is compared, so that continue lands on the next header.
    pos += kCentralHeaderSize + nameLen + extraLen + commentLen;
    if (entryName != name) continue;

    // Tested only for the wanted entry: compressed neighbours do not matter.
    if (method != 0) return fail("unsupported compression for " + name);
    if (compressedSize != size) return fail("damaged entry " + name);
    std::string local;
    if (!readAt(localOffset, kLocalHeaderSize, local) ||
        le32(reinterpret_cast<const unsigned char*>(local.data())) != 0x04034b50) {
      return fail("damaged entry " + name);
    }
    const auto* lh = reinterpret_cast<const unsigned char*>(local.data());
    // The name and extra lengths are taken from the local header, as they may differ from those in
    // the directory. With localOffset 100, a 13-byte name and no extra field, the data starts at
    // 143.
    std::uint64_t dataOffset =
        std::uint64_t{localOffset} + kLocalHeaderSize + le16(lh + 26) + le16(lh + 28);
    ZipLookup result{true, {}};
    if (!readAt(dataOffset, size, result.data)) return fail("damaged entry " + name);
    return result;
  }
  return ZipLookup{};
}

}  // namespace tz
