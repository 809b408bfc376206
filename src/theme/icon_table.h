#pragma once
// The artwork: one SVG fragment per icon name, and the logo document.

#include <span>
#include <string_view>
#include <utility>

namespace kolu::theme {

struct IconEntry {
  std::string_view name;
  std::string_view fragment;
};

std::span<const IconEntry> IconTable();
std::string_view LogoSvg();

}  // namespace kolu::theme
