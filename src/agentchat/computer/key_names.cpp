#include "agentchat/computer/key_names.h"

#include <map>
#include <string>

#include "base/text.h"

namespace kolu::agentchat::computer {

std::optional<uint32_t> KeysymForName(std::string_view name) {
  static const std::map<std::string, uint32_t, std::less<>> kNames = [] {
    std::map<std::string, uint32_t, std::less<>> m;
    auto add = [&](std::initializer_list<const char*> names, uint32_t sym) {
      for (const char* n : names) m[n] = sym;
    };
    add({"back", "backspace"}, 0xff08);
    add({"tab"}, 0xff09);
    add({"enter", "return"}, 0xff0d);
    add({"shift"}, 0xffe1);
    add({"ctrl", "control"}, 0xffe3);
    add({"alt", "menu"}, 0xffe9);
    add({"esc", "escape"}, 0xff1b);
    add({"space"}, 0x20);
    add({"prior", "pageup", "page_up"}, 0xff55);
    add({"next", "pagedown", "page_down"}, 0xff56);
    add({"end"}, 0xff57);
    add({"home"}, 0xff50);
    add({"left", "arrowleft"}, 0xff51);
    add({"up", "arrowup"}, 0xff52);
    add({"right", "arrowright"}, 0xff53);
    add({"down", "arrowdown"}, 0xff54);
    add({"del", "delete"}, 0xffff);
    add({"win", "cmd", "meta", "super", "command"}, 0xffeb);  // Super_L
    const char* functions[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"};
    for (uint32_t i = 0; i < 12; ++i) m[functions[i]] = 0xffbe + i;  // F1 to F12
    return m;
  }();
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  if (auto it = kNames.find(key); it != kNames.end()) return it->second;
  if (key.size() == 1 && ((key[0] >= '0' && key[0] <= '9') || (key[0] >= 'a' && key[0] <= 'z')))
    return static_cast<uint32_t>(static_cast<unsigned char>(key[0]));  // the unshifted key
  return std::nullopt;
}

}  // namespace kolu::agentchat::computer
