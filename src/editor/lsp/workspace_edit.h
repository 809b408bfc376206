#pragma once
// The edits language servers answer with: a list of text edits of one text
// (formatting) and workspace edits (rename, quick fixes) that may edit many
// files and create, rename and delete them.
//
// A workspace edit is checked whole before anything of it is done: every
// path it names must lie inside the workspace root once links are resolved
// (a link inside the root that points out is outside), every create, rename
// and delete must be possible, and every file it edits readable. Without a
// root only documents open in the editor may be edited, and no file is
// created, renamed or deleted. A refused edit changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editor/lsp/protocol.h"

namespace kolu::ui::textbuffer {
class Buffer;
}
namespace kolu::editor {
class Manager;
}

namespace kolu::editor::lsp {

Result<WorkspaceEdit> ParseWorkspaceEdit(std::string_view raw);

// The edits applied to text at once (their ranges taken from the text as
// given). Overlapping ranges, which the protocol forbids, are clamped so
// that no edit reaches into one already applied.
std::string ApplyTextEdits(std::string_view text, const std::vector<TextEdit>& edits);
// The same on a buffer as one undo step; false (and no step) when the
// edits leave the text as it was.
bool ApplyTextEditsToBuffer(ui::textbuffer::Buffer* buffer, const std::vector<TextEdit>& edits);

struct FileRename {
  std::string OldPath;
  std::string NewPath;
};

struct WorkspaceEditResult {
  std::vector<std::string> Changed;
  std::vector<std::string> EditedDocuments;
  std::vector<std::string> EditedFiles;
  std::vector<std::string> Created;
  std::vector<FileRename> Renamed;
  std::vector<std::string> Deleted;
};

// One text an edit changed, as it was and as the edit left it; before is absent for a file the
// edit made. Kept so the edit can be taken back.
struct TextChange {
  std::string path;
  std::optional<std::string> before;
  std::string after;
};

struct WorkspaceEditOutcome {
  WorkspaceEditResult result;
  Status status;
  std::vector<TextChange> files;      // written on disk, each path once
  std::vector<TextChange> documents;  // edited in an open document's buffer, each path once
};

// Applies the edit under root (empty: open documents only) with the open
// documents of docs (may be null). Open documents are edited in their
// buffers (left unsaved); other files are written at once.
WorkspaceEditOutcome ApplyWorkspaceEdit(const std::string& root, const WorkspaceEdit& edit, editor::Manager* docs);

// Whether a final symbolic link is resolved: a text edit writes the file a link names (which
// must lie inside the root too); create, rename and delete act on the link itself.
enum class FinalLink { kFollow, kKeep };

// The path an edit names, resolved and confined to root (see above). With kKeep the root
// itself is refused as well: no server may delete or move the whole workspace.
Result<std::string> ResolveEditPath(const std::string& root, std::string_view uri,
                                    FinalLink final_link = FinalLink::kFollow);

}  // namespace kolu::editor::lsp
