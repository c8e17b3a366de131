/*
 * Finds the node's certname and derives the customer id from it. FindCertname tries its sources in
 * turn: a certificate named by PUPPETCERT, then a key file name, then the registry. The helpers
 * report failure by logging and giving an empty string, which moves the search on from the key
 * directory but not from PUPPETCERT. Nothing is cached, so each lookup reads the environment
 * again.
 */
#include "helper/identity.h"

#include "platform/syserror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "helper/logger/logger.h"
#include "platform/process.h"
#include "platform/tls/pem.h"

namespace helper {
namespace {

// Lets unique_ptr close the directory on each way out of listFiles, the error returns included.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names of the directory's entries that are not directories (a symbolic link counts as a
// file), sorted in byte order.
std::expected<std::vector<std::string>, platform::Error> listFiles(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return std::unexpected(platform::Error("open " + dir + ": " + platform::ErrnoText(errno)));
  std::vector<std::string> names;
  for (;;) {
    // readdir gives null both at the end and on failure, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return std::unexpected(
            platform::Error("readdirent " + dir + ": " + platform::ErrnoText(errno)));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems don't fill in d_type. AT_SYMLINK_NOFOLLOW keeps a link to a directory
    // listed as a file, and an entry that can't be examined is listed too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// For "node1.c42.example" the dots are at 5 and 9, so the result is the 3 characters from 6,
// "c42"; "node1.c42" has no second dot and gives the rest, also "c42".
std::string CustomerIDOf(const std::string& certname) {
  size_t first = certname.find('.');
  if (first == std::string::npos) return "";
  size_t second = certname.find('.', first + 1);
  return certname.substr(first + 1,
                         second == std::string::npos ? std::string::npos : second - first - 1);
}

std::string GetCommonNameFromCertFile(const std::string& certPath) {
  auto data = platform::ReadFile(certPath);
  if (!data) {
    logger::Error("failed to fetch hostcert", {{"error", data.error()}});
    return "";
  }
  auto block = tls::DecodeFirstPEM(*data);
  if (!block) {
    logger::Error("failed to decode hostcert");
    return "";
  }
  auto cert = tls::ParseCertificate(block->bytes);
  if (!cert) {
    logger::Error("failed to parse hostcert", {{"error", cert.error()}});
    return "";
  }
  auto name = tls::SubjectCommonName(cert->get());
  if (!name) {
    logger::Error("failed to parse hostcert", {{"error", name.error()}});
    return "";
  }
  return *name;
}

std::string getCertnameFromPrivateKeyDir(const std::string& dir) {
  auto names = listFiles(dir);
  if (!names) {
    logger::Error("failed to list directory", {{"error", names.error()}, {"path", dir}});
    return "";
  }
  constexpr std::string_view kSuffix = ".pem";
  // The names arrive sorted, so with several keys the same one wins on each run: "a.pem" before
  // "b.pem".
  for (const std::string& name : *names) {
    if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) {
      return name.substr(0, name.size() - kSuffix.size());
    }
  }
  logger::Error("no file found in the directory", {{"error", nullptr}, {"path", dir}});
  return "";
}

std::string getCertnameFromPrivateKey() { return getCertnameFromPrivateKeyDir(kPrivateKeysDir); }

std::optional<std::string> FindCertname(const std::string& privateKeysDir) {
  if (const char* certPath = std::getenv("PUPPETCERT")) {
    // Returned even when empty: the optional then holds a value, so GetCertnameFrom hands back the
    // empty name and does not end the process.
    return GetCommonNameFromCertFile(certPath);
  }
  if (std::string name = getCertnameFromPrivateKeyDir(privateKeysDir); !name.empty()) return name;
  if (std::string name = config::GetCertName(); !name.empty()) return name;
  return std::nullopt;
}

std::string GetCertnameFrom(const std::string& privateKeysDir) {
  if (auto name = FindCertname(privateKeysDir)) return *name;
  logger::Error("failed to find certname, exiting");
  platform::ExitProcess(1);
}

std::string GetCertname() { return GetCertnameFrom(kPrivateKeysDir); }

std::string GetCustomerID() { return CustomerIDOf(GetCertname()); }

}  // namespace helper
