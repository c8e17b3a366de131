// The package tools' lists of pending updates that the check reads: apt-get's simulation, yum's
// and dnf's check-update, zypper's list-updates; the input's first byte picks the reader (below 86:
// apt-get, below 171: yum, else zypper). Whatever the text, every package read has a name, every
// name and version stands in the text where the tool writes it, and what was read, written back in
// the tool's form, reads the same.
#include <string>
#include <vector>

#include "cmd/tavrin-system-update-check/packages.h"
#include "fuzz_util.h"

namespace {

using check::Pending;

bool Has(std::string_view text, const std::string& what) {
  return text.find(what) != std::string_view::npos;
}

std::string Describe(const std::vector<Pending>& found) {
  std::string out;
  for (const Pending& p : found) out += p.name + " [" + p.from + "] (" + p.to + ")\n";
  return out;
}

void Apt(std::string_view text) {
  std::vector<std::string> keptBack;
  std::vector<Pending> found = check::ParseAptSimulation(text, &keptBack);
  FUZZ_CHECK(check::ParseAptSimulation(text) == found, Describe(found));
  std::string written;
  for (const Pending& p : found) {
    FUZZ_CHECK(!p.name.empty() && p.name.find(' ') == std::string::npos, p.name);
    FUZZ_CHECK(Has(text, "Inst " + p.name), p.name);
    FUZZ_CHECK(p.from.empty() || Has(text, "[" + p.from + "]"), p.from);
    FUZZ_CHECK(p.from.find(']') == std::string::npos, p.from);
    FUZZ_CHECK(p.to.find_first_of(" )") == std::string::npos, p.to);
    FUZZ_CHECK(p.to.empty() || Has(text, "(" + p.to), p.to);
    // A blank after each part: a name or version may end in a carriage return.
    written += "Inst " + p.name + " ";
    if (!p.from.empty()) written += "[" + p.from + "] ";
    if (!p.to.empty()) written += "(" + p.to + " Debian:12/stable [amd64])";
    written += "\n";
  }
  FUZZ_CHECK(check::ParseAptSimulation(written) == found, written);
  FUZZ_CHECK(found.size() <= text.size() / 5, Describe(found));
  for (const std::string& name : keptBack) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(" \t") == std::string::npos, name);
    FUZZ_CHECK(Has(text, name), name);
  }
  if (!keptBack.empty()) {
    FUZZ_CHECK(Has(text, "The following packages have been kept back:\n "), text);
  }
}

void Yum(std::string_view text) {
  std::vector<Pending> found = check::ParseYumCheckUpdate(text);
  std::string written;
  for (const Pending& p : found) {
    FUZZ_CHECK(!p.name.empty() && p.from.empty(), Describe(found));
    FUZZ_CHECK(p.name.find_first_of(" \t") == std::string::npos, p.name);
    FUZZ_CHECK(p.to.find_first_of(" \t") == std::string::npos, p.to);
    FUZZ_CHECK(p.to.find_first_of("0123456789") != std::string::npos, p.to);
    FUZZ_CHECK(Has(text, p.name + "."), p.name);
    FUZZ_CHECK(Has(text, p.to), p.to);
    // Indented (the reader takes indented rows too), so that a name such as "Security:x" is not
    // taken for a heading.
    written += " " + p.name + ".x86_64  " + p.to + "  baseos\n";
  }
  FUZZ_CHECK(check::ParseYumCheckUpdate(written) == found, written);
}

void Zypper(std::string_view text) {
  std::vector<Pending> found = check::ParseZypperListUpdates(text);
  std::string written =
      "S | Repository | Name | Current Version | Available Version | Arch\n"
      "--+------------+------+-----------------+-------------------+-------\n";
  for (const Pending& p : found) {
    FUZZ_CHECK(!p.name.empty() && p.name.find_first_not_of("-+") != std::string::npos, p.name);
    for (const std::string* cell : {&p.name, &p.from, &p.to}) {
      FUZZ_CHECK(Has(text, *cell), *cell);
      FUZZ_CHECK(cell->find('|') == std::string::npos, *cell);
      FUZZ_CHECK(cell->empty() || (cell->front() != ' ' && cell->back() != ' '), *cell);
    }
    written += "v | repo-oss | " + p.name + " | " + p.from + " | " + p.to + " | x86_64\n";
  }
  FUZZ_CHECK(check::ParseZypperListUpdates(written) == found, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzzutil::Text(data + 1, size - 1);
  if (data[0] < 86) {
    Apt(text);
  } else if (data[0] < 171) {
    Yum(text);
  } else {
    Zypper(text);
  }
  return 0;
}
