#pragma once
// Decides what a link activated in a terminal points at: a web address, or
// a file with an optional line and column.

#include <string>
#include <string_view>

namespace kolu::terminal {

struct TerminalLink {
  std::string target;  // empty when the text is rejected
  int line = 0;
  int column = 0;
  bool is_url = false;
  bool operator==(const TerminalLink&) const = default;
};

TerminalLink ParseTerminalLink(std::string_view text, std::string_view base);

struct LinkLocation {
  std::string path;
  int line = 0;
  int column = 0;
  bool matched = false;
};
LinkLocation SplitLocation(std::string_view text);
LinkLocation SplitParen(std::string_view text);
LinkLocation SplitHash(std::string_view text);
LinkLocation SplitColon(std::string_view text);
std::string FileURLPath(std::string_view url);
std::string UnescapeLinkPath(std::string_view text);
std::string ResolveLinkPath(std::string_view path, std::string_view base);
bool LinkPathAbs(std::string_view path);
// A non-negative decimal below 2^31, else nothing.
bool AtoiPos(std::string_view text, int& value);

}  // namespace kolu::terminal
