// Small model records for tests: only the fields a test names, the rest default.
#pragma once

#include <string>

#include "model/model.h"

namespace kolu::model::testing {

inline Workspace NamedWorkspace(std::string id, std::string title = {}) {
  Workspace ws;
  ws.ID = std::move(id);
  ws.Title = std::move(title);
  return ws;
}

inline Surface NamedTab(std::string id, std::string title = {}, std::string path = {}) {
  Surface t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.FilePath = std::move(path);
  return t;
}

}  // namespace kolu::model::testing
