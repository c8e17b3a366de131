/*
 * Turns a YAML run report on disk into one JSON object. readPuppetLastRunReport reads the file up
 * to a size limit, ParseLastRunReportYAML fills a report from the text, and MarshalLastRunReport
 * writes that report out. A missing file is not an error: the report is then marshaled with its
 * initial values. Other failures to stat, read or parse are logged and returned, and no JSON is
 * produced.
 */
#include "pkg/tavrin/report.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "helper/logger/logger.h"
#include "helper/logger/record.h"
#include "platform/syserror.h"
#include "platform/tls/pem.h"
#include "platform/utf8.h"

namespace tavrin {
namespace {

struct DiagDeleter {
  // Destroying also frees the collected errors, which dropping the last reference does not.
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DocumentDeleter {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};

// `user` is the string set as diagCfg.user, so that string has to outlive the diagnostics object.
// Text is appended because one message may arrive in several pieces.
void collectDiag(fy_diag*, void* user, const char* buf, size_t len) {
  static_cast<std::string*>(user)->append(buf, len);
}

// "yaml: line L, column C: MESSAGE" from the first collected error or, for a message that was
// printed instead, from libfyaml's first "FILE:L:C: error: MESSAGE" line.
platform::Error syntaxError(fy_diag* collected, const std::string& diag) {
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(collected, &iter)) {
    // Warnings and notices are skipped, so the result names the first real error.
    if (e->type != FYET_ERROR || e->msg == nullptr) continue;
    if (e->line <= 0 || e->column <= 0) return platform::Error(std::string("yaml: ") + e->msg);
    return platform::Error("yaml: line " + std::to_string(e->line) + ", column " +
                           std::to_string(e->column) + ": " + e->msg);
  }
  // For "f:3:7: error: bad" and a newline, the marker is at 5, the message starts at 5 + 9 = 14 (9
  // is the marker's length), colStart is 3 and lineStart is 1, which gives line "3" and column
  // "7".
  size_t marker = diag.find(": error: ");
  if (marker == std::string::npos) return platform::Error("yaml: invalid document");
  size_t msgEnd = diag.find('\n', marker);
  std::string msg = diag.substr(
      marker + 9, msgEnd == std::string::npos ? std::string::npos : msgEnd - marker - 9);
  // The position is the last two ":"-separated numbers before the marker.
  size_t colStart = diag.rfind(':', marker - 1);
  // colStart of 0 is excluded because colStart - 1 would wrap around and make rfind search from
  // the end.
  size_t lineStart = colStart == std::string::npos || colStart == 0 ? std::string::npos
                                                                    : diag.rfind(':', colStart - 1);
  if (lineStart == std::string::npos) return platform::Error("yaml: " + msg);
  std::string line = diag.substr(lineStart + 1, colStart - lineStart - 1);
  std::string col = diag.substr(colStart + 1, marker - colStart - 1);
  return platform::Error("yaml: line " + line + ", column " + col + ": " + msg);
}

std::string scalarText(fy_node* node) {
  size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text ? std::string(text, len) : std::string();
}

// True for an absent value and for the plain scalars that mean null.
bool isNull(fy_node* node) {
  if (node == nullptr) return true;
  // Quoting turns null words into text: a plain ~ is null, while "~" in quotes is a one-character
  // string.
  if (fy_node_get_type(node) != FYNT_SCALAR || fy_node_get_style(node) != FYNS_PLAIN) return false;
  std::string text = scalarText(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// A null value counts as success and leaves `out` as it was, so the caller's initial value
// survives. An empty result means no error.
platform::Status decodeText(const char* key, fy_node* node, std::string& out) {
  if (isNull(node)) return std::nullopt;
  if (fy_node_get_type(node) != FYNT_SCALAR) {
    return platform::Error(std::string("yaml: cannot unmarshal a collection into the text \"") +
                           key + "\"");
  }
  out = scalarText(node);
  return std::nullopt;
}

platform::Status decodeBool(const char* key, fy_node* node, bool& out) {
  if (isNull(node)) return std::nullopt;
  if (fy_node_get_type(node) == FYNT_SCALAR) {
    std::string t = scalarText(node);
    bool plain = fy_node_get_style(node) == FYNS_PLAIN;
    // The words true and false count only when unquoted, whereas y, yes and on, like n, no and
    // off, are accepted in any scalar style. So a quoted "yes" gives true and a quoted "true" is
    // an error.
    if ((plain && (t == "true" || t == "True" || t == "TRUE")) || t == "y" || t == "Y" ||
        t == "yes" || t == "Yes" || t == "YES" || t == "on" || t == "On" || t == "ON") {
      out = true;
      return std::nullopt;
    }
    if ((plain && (t == "false" || t == "False" || t == "FALSE")) || t == "n" || t == "N" ||
        t == "no" || t == "No" || t == "NO" || t == "off" || t == "Off" || t == "OFF") {
      out = false;
      return std::nullopt;
    }
    return platform::Error("yaml: cannot unmarshal \"" + t + "\" into the bool \"" + key + "\"");
  }
  return platform::Error(std::string("yaml: cannot unmarshal a collection into the bool \"") + key +
                         "\"");
}

// "yaml: line L, column C: invalid UTF-8" for the first byte that is not part of valid UTF-8,
// or nothing when all of `text` is valid.
platform::Status checkUTF8(std::string_view text) {
  // Both positions start at 1, and the column counts characters, not bytes: in "é" followed by
  // 0xFF, the bad byte is at byte offset 2 but is reported as column 2, since é takes two bytes
  // and one column.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    platform::Rune r = platform::DecodeRune(text, i);
    if (!r.valid) {
      return platform::Error("yaml: line " + std::to_string(line) + ", column " +
                             std::to_string(column) + ": invalid UTF-8");
    }
    if (r.code == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += r.width;
  }
  return std::nullopt;
}

}  // namespace

platform::Status ParseLastRunReportYAML(std::string_view text, PuppetLastRunReport& report) {
  // The parser is given valid UTF-8 only: some invalid bytes make it loop for ever.
  if (auto err = checkUTF8(text)) return err;
  // Locals are destroyed in reverse order: document, parser, diagnostics, then this string. Keep
  // the declarations in this order, as each later one relies on those before it.
  std::string diagText;
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  // With no output stream, diagnostics go through output_fn into diagText.
  diagCfg.fp = nullptr;
  diagCfg.output_fn = collectDiag;
  diagCfg.user = &diagText;
  diagCfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diagCfg));
  if (!diag) return platform::Error("yaml: cannot create a parser");
  // Errors are collected rather than printed: printing one shows the source around it, and
  // libfyaml 0.7.12 reads outside the text doing so for some broken flow scalars.
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg;
  std::memset(&cfg, 0, sizeof cfg);
  // Resolving the document replaces aliases with the nodes they refer to, so the decoders below
  // see the real scalars.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_RESOLVE_DOCUMENT);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return platform::Error("yaml: cannot create a parser");
  }
  std::unique_ptr<fy_document, DocumentDeleter> doc(fy_parse_load_document(parser.get()));
  // A null document means either a syntax error or an input with no document, such as an empty
  // file; only the parser's stream error tells them apart. The second case succeeds and leaves
  // `report` unchanged.
  if (!doc) {
    if (fy_parser_get_stream_error(parser.get())) return syntaxError(diag.get(), diagText);
    return std::nullopt;  // no document at all
  }
  fy_node* root = fy_document_root(doc.get());
  if (isNull(root)) return std::nullopt;
  if (fy_node_get_type(root) != FYNT_MAPPING) {
    return platform::Error("yaml: cannot unmarshal a non-mapping into the last run report");
  }
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    // Keys that are not scalars are skipped, as are names not matched below, so the rest of the
    // report may have any shape.
    if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR) continue;
    fy_node* value = fy_node_pair_value(pair);
    std::string name = scalarText(key);
    platform::Status err;
    if (name == "time") {
      err = decodeText("time", value, report.Time);
    } else if (name == "status") {
      err = decodeText("status", value, report.Status);
    } else if (name == "transaction_completed") {
      err = decodeBool("transaction_completed", value, report.TransactionCompleted);
    }
    // Fields decoded before the failing one stay set in `report`, so a caller should not use it
    // after an error.
    if (err) return err;
  }
  return std::nullopt;
}

// The quotes around text values are written here, and AppendEscaped adds just the content between
// them. An example result is
// {"time":"t","status":"changed","transaction_completed":true,"is_last_run_yaml_file_not_present":false}.
std::string MarshalLastRunReport(const PuppetLastRunReport& report) {
  std::string out = "{\"time\":\"";
  logger::AppendEscaped(out, report.Time);
  out += "\",\"status\":\"";
  logger::AppendEscaped(out, report.Status);
  out += "\",\"transaction_completed\":";
  out += report.TransactionCompleted ? "true" : "false";
  out += ",\"is_last_run_yaml_file_not_present\":";
  out += report.IsLastRunYamlFileNotPresent ? "true" : "false";
  out += "}";
  return out;
}

std::expected<std::string, platform::Error> readPuppetLastRunReport(const std::string& path) {
  PuppetLastRunReport report;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    auto text = platform::ReadFile(path, kMaxLastRunReportBytes);
    if (!text) {
      logger::Error("failed to read last run report", {{"error", text.error()}});
      return std::unexpected(text.error());
    }
    if (auto err = ParseLastRunReportYAML(*text, report)) {
      logger::Error("failed to unmarshal last run report yaml", {{"error", *err}});
      return std::unexpected(*err);
    }
    // The missing-file path sets nothing, so there the flag keeps its initial value; it is cleared
    // only once the file has been read and parsed.
    report.IsLastRunYamlFileNotPresent = false;
  } else if (errno != ENOENT) {
    // The text is built from errno before logging, because the logger's own calls may change
    // errno.
    platform::Error err("stat " + path + ": " + platform::ErrnoText(errno));
    logger::Error("failed to stat last run report", {{"error", err}});
    return std::unexpected(err);
  }
  return MarshalLastRunReport(report);
}

}  // namespace tavrin
