/*
 * Turns a distribution id into a query command line, and the text that package tools print or keep
 * in files into plain lists of names and versions. The command isn't run here and no file is
 * opened: callers pass the text in. The parsers follow one path, cutting the text into lines and
 * the lines into words, cells or "key: value" fields, and they skip what they don't recognise
 * instead of reporting an error. No state outlives a call. The line, trim and field helpers return
 * views into the caller's text, so the parsers copy what they keep into strings.
 */
#include "cmd/tavrin-system-update-check/packages.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include "cmd/tavrin-system-update/update.h"

namespace check {
namespace {

// The lines of `text`, without their line breaks (and a carriage return before one).
std::vector<std::string_view> Lines(std::string_view text) {
  // Blank lines are kept, because some parsers end a paragraph at them, but a final line break
  // adds no extra line: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this exit npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  std::size_t first = s.find_first_not_of(blanks);
  // Text made of blanks only has no first character to keep, and substr at npos would throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The words of `s`, split at any of `separators`.
std::vector<std::string> Words(std::string_view s, std::string_view separators = " \t") {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of separators are skipped whole, so there are no empty words and an empty column would
    // shift the ones after it.
    std::size_t start = s.find_first_not_of(separators, i);
    if (start == std::string_view::npos) break;
    std::size_t end = s.find_first_of(separators, start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "NAME.ARCH" split at its last dot; the whole text and no architecture without one.
std::pair<std::string, std::string> SplitArch(std::string_view nameArch) {
  // The last dot counts because a name may hold dots itself: "python3.11.x86_64" gives
  // "python3.11" and "x86_64". A dot at the very start would leave no name, so such text stays
  // whole.
  std::size_t dot = nameArch.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(nameArch), ""};
  return {std::string(nameArch.substr(0, dot)), std::string(nameArch.substr(dot + 1))};
}

// The value of "Key: value" when `line` starts with `key` and a colon, letter case aside.
std::optional<std::string_view> Field(std::string_view line, std::string_view key) {
  // The colon must follow the key at once, so "Package-List: x" isn't taken for "Package". The
  // length test comes first to keep the index in range.
  if (line.size() <= key.size() || line[key.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(key[i]))) {
      return std::nullopt;
    }
  }
  return Trim(line.substr(key.size() + 1));
}

}  // namespace

// The id is compared exactly, letter case included, so "Debian" gets no query.
std::optional<std::string> PendingQuery(std::string_view distribution) {
  if (distribution == "debian" || distribution == "ubuntu") {
    // The run's upgrade command, simulated: apt-get takes no lock, and with its package caches
    // kept in memory it writes nothing either.
    return "apt-get -s -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= "
           TAVRIN_APT_UPGRADE_ARGUMENTS;
  }
  if (distribution == "sles") return "zypper --non-interactive --no-refresh list-updates";
  // yum and dnf exit (status 200) instead of waiting when another process holds their lock.
  if (distribution == "rhel" || distribution == "centos") {
    return "yum -C --setopt=exit_on_lock=1 check-update";
  }
  return std::nullopt;
}

std::vector<Pending> ParseAptSimulation(std::string_view output,
                                        std::vector<std::string>* keptBack) {
  std::vector<Pending> out;
  bool inKeptBack = false;
  for (std::string_view line : Lines(output)) {
    // The names are indented under their heading. The first line that isn't ends the list and
    // still goes through the tests below, since it may be a heading or an "Inst" line itself.
    if (inKeptBack) {
      if (!line.empty() && line.front() == ' ') {
        if (keptBack != nullptr) {
          for (auto& name : Words(line)) keptBack->push_back(std::move(name));
        }
        continue;
      }
      inKeptBack = false;
    }
    if (line == "The following packages have been kept back:") {
      inKeptBack = true;
      continue;
    }
    // The blank belongs to the prefix, so a bare "Inst" is dropped here. "Conf" lines are passed
    // over too, which keeps a package from being listed twice.
    if (!line.starts_with("Inst ")) continue;
    std::string_view rest = line.substr(5);
    std::size_t blank = rest.find(' ');
    Pending p;
    p.name = std::string(rest.substr(0, blank));
    if (p.name.empty()) continue;
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    // The old version is there only for an installed package. "[1.0] (1.1 Debian:12/stable
    // [amd64])" gives from "1.0" and leaves the text from the round bracket on; a new package
    // starts at that bracket and keeps an empty `from`.
    if (rest.starts_with("[")) {
      std::size_t close = rest.find(']');
      if (close == std::string_view::npos) continue;
      p.from = std::string(rest.substr(1, close - 1));
      rest = Trim(rest.substr(close + 1));
    }
    if (rest.starts_with("(")) {
      rest.remove_prefix(1);
      // The new version ends at the first blank or closing bracket, which leaves out the archive
      // and architecture behind it.
      p.to = std::string(rest.substr(0, rest.find_first_of(" )")));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Pending> ParseYumCheckUpdate(std::string_view output) {
  std::vector<Pending> out;
  std::string wrapped;  // a long name that the tool put on a line of its own
  for (std::string_view line : Lines(output)) {
    if (line.starts_with("Obsoleting Packages") || line.starts_with("Security:")) {
      // Rows below this heading have the same three columns as updates and would be counted as
      // such, so reading stops here.
      if (line.starts_with("Obsoleting")) break;
      continue;
    }
    std::vector<std::string> words = Words(line);
    if (!wrapped.empty()) {
      // The second half of a wrapped row holds only version and repository. With the kept name put
      // in front it has three words and passes as an ordinary row. If the line doesn't fit, the
      // name is dropped and the line is judged on its own.
      if (words.size() == 2 && HasDigit(words[0])) words.insert(words.begin(), wrapped);
      wrapped.clear();
    }
    if (words.size() == 1 && words[0].find('.') != std::string::npos && line.front() != ' ') {
      wrapped = words[0];
      continue;
    }
    // Prose can have three words too, such as "Loaded plugins: fastestmirror"; the digit wanted in
    // the second one rules it out.
    if (words.size() != 3 || !HasDigit(words[1])) continue;
    auto [name, arch] = SplitArch(words[0]);
    if (arch.empty()) continue;  // "Last metadata expiration check: ..." and the like
    out.push_back(Pending{std::move(name), "", words[1]});
  }
  return out;
}

std::vector<Pending> ParseZypperListUpdates(std::string_view output) {
  std::vector<Pending> out;
  // Column numbers, found in the header; npos until then.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t nameCol = kNone, fromCol = kNone, toCol = kNone;
  for (std::string_view line : Lines(output)) {
    if (line.find('|') == std::string_view::npos) continue;
    std::vector<std::string> cells;
    // Empty cells are kept, unlike in Words, so that a cell's index stays its column number: "v |
    // | vim" gives "v", "" and "vim".
    for (std::string_view rest = line;;) {
      std::size_t bar = rest.find('|');
      cells.emplace_back(Trim(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Until both needed columns are known, each line with a bar is searched as a possible header
    // and none is taken as a row.
    if (nameCol == kNone || toCol == kNone) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == "Name") nameCol = i;
        if (cells[i] == "Current Version") fromCol = i;
        if (cells[i] == "Available Version") toCol = i;
      }
      continue;
    }
    if (nameCol >= cells.size() || toCol >= cells.size() || cells[nameCol].empty()) continue;
    if (cells[nameCol].find_first_not_of("-+") == std::string::npos) continue;  // a rule line
    // The installed version is optional: when its column wasn't found, fromCol is still npos,
    // which is never below the cell count, and `from` stays empty.
    Pending p{cells[nameCol], fromCol < cells.size() ? cells[fromCol] : "", cells[toCol]};
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text) {
  std::vector<DpkgPackage> out;
  DpkgPackage current;
  std::string status;
  // Ends a paragraph: keeps the package if its state qualifies, then clears everything so that no
  // field leaks into the next one. Deciding only here lets the fields come in any order.
  auto flush = [&] {
    std::vector<std::string> words = Words(status);
    // "WANT FLAG STATE": installed, or half-way there (a package dpkg must still configure).
    if (!current.name.empty() && words.size() == 3 && words[2] != "not-installed" &&
        words[2] != "config-files") {
      // "hold ok installed" is held, "install ok installed" isn't: the first word is what was
      // asked for, the third what is there.
      current.held = words[0] == "hold";
      out.push_back(current);
    }
    current = DpkgPackage{};
    status.clear();
  };
  for (std::string_view line : Lines(text)) {
    if (Trim(line).empty()) {
      flush();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    if (auto v = Field(line, "Package")) current.name = std::string(*v);
    if (auto v = Field(line, "Version")) current.version = std::string(*v);
    if (auto v = Field(line, "Status")) status = std::string(*v);
  }
  // The last paragraph may end without a blank line after it; without this call it would be lost.
  flush();
  return out;
}

std::vector<std::string> ParseZyppLocks(std::string_view text) {
  std::vector<std::string> out;
  std::string name, type;
  auto flush = [&] {
    // The type may come before or after the name, so the choice waits for the end of the entry.
    if (!name.empty() && (type.empty() || type == "package")) out.push_back(name);
    name.clear();
    type.clear();
  };
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.front() == '#') continue;
    if (auto v = Field(line, "solvable_name")) name = std::string(*v);
    if (auto v = Field(line, "type")) type = std::string(*v);
  }
  flush();
  return out;
}

std::vector<std::string> ParseYumExcludes(std::string_view text) {
  std::vector<std::string> out;
  std::string section;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = std::string(Trim(line.substr(1, line.find(']') - 1)));
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    if (key != "exclude" && key != "excludepkgs") continue;
    // "kernel* httpd,php" gives three patterns; a comma with blanks around it adds no empty one.
    for (auto& word : Words(line.substr(eq + 1), " \t,")) out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::string> ParseVersionlockList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '!') line.remove_prefix(1);
    // An epoch in front of the name ("0:bash-5.1.8-6.el9.*").
    if (std::size_t colon = line.find(':');
        colon != std::string_view::npos && colon < line.find('-')) {
      line.remove_prefix(colon + 1);
    }
    // NAME-VERSION-RELEASE[.ARCH]: the name is what comes before the last two dashes.
    std::size_t release = line.rfind('-');
    // Besides lines without a dash, this stops a dash at index 0, for which release - 1 would wrap
    // around.
    if (release == std::string_view::npos || release == 0) continue;
    std::size_t version = line.rfind('-', release - 1);
    if (version == std::string_view::npos || version == 0) continue;
    // Dashes inside the name survive: "python3-libs-3.9.18-1.el9.*" is cut before "3.9.18" and
    // gives "python3-libs".
    out.emplace_back(line.substr(0, version));
  }
  return out;
}

std::vector<RpmPackage> ParseRpmInstalled(std::string_view output) {
  std::vector<RpmPackage> out;
  for (std::string_view line : Lines(output)) {
    std::vector<std::string> words = Words(line);
    if (words.size() != 2) continue;
    auto [name, arch] = SplitArch(words[0]);
    out.push_back(RpmPackage{std::move(name), std::move(arch), words[1]});
  }
  return out;
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  // fnmatch needs terminated strings, which a view doesn't promise, so both are copied. The
  // pattern must cover the whole name: "openssl" doesn't match "openssl-libs".
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

bool IsKernelPackage(std::string_view name) {
  if (name.starts_with("linux-image-")) return true;
  if (name == "kernel") return true;
  // The dash is part of the test, which keeps out names such as "kernelshark".
  if (!name.starts_with("kernel-")) return false;
  for (std::string_view part : {"devel", "headers", "tools", "firmware", "source", "doc", "modules",
                                "abi", "debug-devel", "srpm", "macros"}) {
    // The part may stand anywhere in the name, so "kernel-default-devel" is ruled out as well as
    // "kernel-devel".
    if (name.find(part) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace check
