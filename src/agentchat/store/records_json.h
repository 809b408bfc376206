#pragma once
// The JSON form of the store's records: compact transcript lines and catalog,
// the indented checkpoint list, and their lenient decoders.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/store/records.h"
#include "base/error.h"

namespace kolu::agentchat {

// One compact JSON object without a line feed.
void AppendMessageJSON(std::string& out, const Message& m);
// Every message as one line, each ending in a line feed; "" for none.
std::string EncodeTranscript(const std::vector<Message>& messages);
// The catalog document with its final line feed; conversations in the order given.
std::string EncodeCatalog(const std::vector<const Conversation*>& conversations,
                          const std::map<std::string, std::string>& active);
// {"checkpoints": ...} indented by two spaces, final line feed; null list when absent.
std::string EncodeCheckpointList(const std::vector<Checkpoint>* checkpoints);

Result<Message> DecodeMessage(const nlohmann::json& doc);

struct CatalogFile {
  std::vector<Conversation> conversations;  // in file order, catalog fields only
  std::optional<std::map<std::string, std::string>> active;
};
Result<CatalogFile> DecodeCatalog(const nlohmann::json& doc);
// nullopt for a null (or absent) list.
Result<std::optional<std::vector<Checkpoint>>> DecodeCheckpointList(const nlohmann::json& doc);

}  // namespace kolu::agentchat
