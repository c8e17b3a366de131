/*
 * Checks NamesFile against the device and inode of a real scratch file, and Encode against bytes
 * put together by hand; no socket is opened.
 */
#include "platform/journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/scratch.h"

namespace journal {
namespace {

TEST(JournalStreamTest, NamesOnlyTheFileOpenOnTheDescriptor) {
  testutil::ScratchDir dir;
  int fd = open(dir.Path("stderr").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  // Off by one in the inode alone, so a match on the device is not enough to pass.
  const std::string other = std::to_string(st.st_ino + 1);
  struct Case {
    std::string value;
    int fd;
    bool want;
  } cases[] = {
      {dev + ":" + ino, fd, true},
      {dev + ":" + other, fd, false},
      {std::to_string(st.st_dev + 1) + ":" + ino, fd, false},
      {dev + ":" + ino, -1, false},  // a closed standard error
      {"", fd, false},
      {dev, fd, false},
      {dev + ":", fd, false},
      {":" + ino, fd, false},
      {"+" + dev + ":" + ino, fd, false},
      {dev + ": " + ino, fd, false},
      {dev + ":" + ino + " ", fd, false},
      {dev + ":" + ino + ":0", fd, false},
      {"184467440737095516160:" + ino, fd, false},  // past 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesFile(c.value.c_str(), c.fd), c.want) << "'" << c.value << "' on fd " << c.fd;
  }
  // Kept out of the table because a Case holds a std::string, which cannot carry a null pointer.
  EXPECT_FALSE(NamesFile(nullptr, fd));
  close(fd);
}

TEST(JournalEncodeTest, ValueWithANewlineGoesWithItsSize) {
  std::string binary = "MESSAGE\n";
  // The value "a\nb=c" has 5 bytes, hence the leading 05. The explicit length of 8 keeps the zero
  // bytes, at which a plain C string would end.
  binary += std::string("\x05\0\0\0\0\0\0\0", 8);
  binary += "a\nb=c\n";
  EXPECT_EQ(Encode({{"PRIORITY", "3"}, {"MESSAGE", "a\nb=c"}, {"EMPTY", ""}}),
            "PRIORITY=3\n" + binary + "EMPTY=\n");
}

}  // namespace
}  // namespace journal
