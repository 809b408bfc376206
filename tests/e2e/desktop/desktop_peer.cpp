// The desktop around kolu in the end-to-end tests: a private session bus and
// a private stand-in for the system bus, a tray host (StatusNotifierWatcher)
// on the first when asked, and a logind stand-in on the second. It prints
// {"session": ..., "system": ...} and then answers one JSON line per command:
//   watch              start the tray host
//   item               the item registered with it (waits)
//   menu               open the item's menu: [[id, label], ...]
//   click <id>         activate a menu entry
//   activate           left-click the icon
//   inhibitors         the lock record of the logind stand-in
//   sleep <1|0>        PrepareForSleep(true|false)
//   logind <on|off>    start the logind stand-in, or end it (as logind leaving the bus)
//   unwatch            end the tray host (as a panel that dies)
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/desktop/testing/fake_logind.h"
#include "platform/desktop/testing/private_bus.h"
#include "platform/desktop/testing/tray_host.h"

using nlohmann::json;
using namespace kolu::desktop::testing;

int main() {
  PrivateBus session;
  PrivateBus system(true);
  if (session.Address().empty() || system.Address().empty()) {
    std::cout << json{{"error", "dbus-daemon did not start"}}.dump() << std::endl;
    return 1;
  }
  auto logind = FakeLogind::Start(system.Address());
  if (!logind) {
    std::cout << json{{"error", "logind stand-in did not start"}}.dump() << std::endl;
    return 1;
  }
  std::unique_ptr<TrayHost> host;
  std::cout << json{{"session", session.Address()}, {"system", system.Address()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    json out = {{"ok", true}};
    auto fail = [&](const std::string& why) { out = {{"ok", false}, {"error", why}}; };
    std::string item = host ? host->WaitForItem(std::chrono::seconds(0)) : std::string();
    if (cmd == "unwatch") {
      host.reset();
    } else if (cmd == "logind") {
      std::string to;
      in >> to;
      logind.reset();
      if (to == "on") {
        logind = FakeLogind::Start(system.Address());
        if (!logind) fail("logind stand-in did not start");
      }
    } else if (cmd == "watch") {
      host = TrayHost::Start(session.Address());
      if (!host) fail("tray host did not start");
    } else if (cmd == "item") {
      out["item"] = host ? host->WaitForItem(std::chrono::seconds(60)) : "";
    } else if (cmd == "menu") {
      auto menu = host ? host->OpenMenu(item) : kolu::Result<std::vector<MenuEntry>>(kolu::Fail("no host"));
      if (!menu) {
        fail(menu.error().Message());
      } else {
        out["menu"] = json::array();
        for (const auto& e : *menu) out["menu"].push_back({e.id, e.label});
      }
    } else if (cmd == "click" || cmd == "activate") {
      int id = 0;
      in >> id;
      kolu::Status st = !host            ? kolu::Status(kolu::Fail("no host"))
                        : cmd == "click" ? host->Click(item, id)
                                         : host->Activate(item);
      if (!st) fail(st.error().Message());
    } else if (cmd == "inhibitors") {
      out["inhibitors"] = json::array();
      for (const auto& i : logind ? logind->Inhibitors() : std::vector<Inhibitor>{})
        out["inhibitors"].push_back(
            {{"what", i.what}, {"who", i.who}, {"why", i.why}, {"mode", i.mode}, {"released", i.released}});
    } else if (cmd == "sleep") {
      int on = 0;
      in >> on;
      if (logind) logind->PrepareForSleep(on != 0);
    } else {
      fail("unknown command " + cmd);
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
