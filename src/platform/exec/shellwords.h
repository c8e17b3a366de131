#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace exec {

// Splits a command line into the words of one program call by shell quoting rules, without a
// shell. The words are the program and its arguments, ready to be passed unchanged.
//
// Words:
// - Blanks (space, tab, newline) outside quotes separate words; runs of blanks count as one, and
//   leading and trailing blanks are ignored.
// - '...' keeps every character up to the next single quote literally.
// - "..." keeps its text in one word, blanks, single quotes, "|" and "*" included; "$NAME" and
//   "${NAME}" are still expanded there, and a backslash escapes only "$", "`", '"', "\" and a
//   newline (the backslash is dropped, the character kept); before any other character the
//   backslash stays as written.
// - Outside quotes a backslash makes the next character literal, a newline included; a backslash
//   at the very end of the line stays as written.
// - Empty quotes ('' or "") make an empty word; an unquoted expansion that yields nothing does not.
//
// Expansions, in this order on each word:
// - Braces: a "{...}" holding at least one unquoted comma at its own level yields one word per
//   comma-separated member, with the text before and after the braces around each member:
//   "a{b,c}d" gives "abd" and "acd". Groups nest ("{a,{b,c}}" gives "a", "b", "c"), several groups
//   multiply in order ("{a,b}{1,2}" gives "a1", "a2", "b1", "b2"), and a member that ends up as
//   an empty word with nothing quoted in it is dropped ("{,y}" gives "y"; "x{,y}" gives "x" and
//   "xy"). Braces without
//   such a comma ("{a}", "{}", "{1..3}"), an unmatched brace, and quoted or escaped braces and
//   commas stay as written. Text that comes from a variable is never brace-expanded.
// - Tilde: an unquoted "~" that starts a word and is followed by "/" or ends the word stands for
//   the value of HOME (not split again); it stays as written when HOME is unset. "~user" stays as
//   written.
// - Variables: "$NAME" (NAME is a letter or "_" followed by letters, digits and "_") and "${NAME}"
//   take the value of that variable in the process's environment at the time of the call, empty
//   when it is unset. Outside double quotes the value is split again at blanks and joins the text
//   around it at its ends. A "$" that starts neither form (followed by a digit, a blank, "-", the
//   end of the line, ...) stays as written.
// - No pathname expansion: "*", "?" and "[" stay as written.
//
// Errors (no words are returned):
// - an unterminated single or double quote, or an unterminated "${";
// - "${...}" whose content is not a variable name ("bad substitution");
// - a command substitution, "$(" or a backquote, outside single quotes and not escaped;
// - an unquoted, unescaped operator: "|", "&", ";", "<", ">", "(" or ")";
// - a line that yields no word at all;
// - brace groups that multiply beyond what a program can be started with: the words, each with
//   its NUL and pointer, and the partial words made on the way take more than the system's
//   argument space ("argument list too long").
std::expected<std::vector<std::string>, platform::Error> SplitCommandLine(std::string_view line);

}  // namespace exec
