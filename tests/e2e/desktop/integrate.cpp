// The desktop integrations as the settings window reaches them, from the
// command line of the end-to-end tests: integrate <apply|undo> <id> <exe>,
// or integrate probe <exe>, which prints the integrations as JSON.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "syssetup/doctor.h"
#include "syssetup/integrations.h"

int main(int argc, char** argv) {
  using namespace kolu::syssetup;
  std::string verb = argc > 1 ? argv[1] : "";
  auto env = CurrentIntegrationEnv();
  if (!env) {
    std::cerr << env.error().Message() << "\n";
    return 1;
  }
  if (verb == "probe" && argc == 3) {
    ProbeOptions o;
    o.exe = argv[2];
    Snapshot s = Probe(o);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& it : s.Integrations) out[it.ID] = {{"enabled", it.Enabled}, {"status", it.Status}};
    std::cout << out.dump() << std::endl;
    return 0;
  }
  if ((verb == "apply" || verb == "undo") && argc == 4) {
    auto st = verb == "apply" ? ApplyAction(argv[2], argv[3], *env) : UndoAction(argv[2], argv[3], *env);
    if (!st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "usage: integrate <apply|undo> <id> <exe> | integrate probe <exe>\n";
  return 2;
}
