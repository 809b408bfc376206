// Stores an API key in a data folder's credentials vault, as the settings
// window does: vault_put <data folder> <provider> <key> [base URL].

#include <cstdio>
#include <map>
#include <string>

#include "agentchat/providers/credentials.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vault_put <data folder> <provider> <key> [base URL]\n");
    return 2;
  }
  auto vault = kolu::agentchat::providers::OpenCredentialsVault(argv[1]);
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().Message().c_str());
    return 1;
  }
  if (auto ok = (*vault)->Put(argv[2], argv[3], argc > 4 ? argv[4] : ""); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  return 0;
}
