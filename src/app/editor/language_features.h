#pragma once
// The small text functions of the editor's language features: the word under
// a position, the Problems list's form of a server's diagnostics, and the
// check of a reported path. No state; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "editor/lsp/protocol.h"
#include "explorer/problems.h"

namespace kolu::app {

// The run of ASCII letters, digits and "_" at (line, UTF-16 character), or
// the one just before it; empty between two other characters.
std::string WordAt(std::string_view text, int line, int character);

// A server's severity number as the Problems list names it: "error", "warning", "hint", else "info".
std::string ProblemSeverity(int severity);

// Non-empty after trimming and without control characters.
bool ValidDiagnosticPath(std::string_view path);

// The Problems list's items of one published list (lines and columns
// 1-based); items whose path is not valid are dropped.
std::vector<explorer::DiagnosticItem> ProblemItemsOf(const std::string& reported_path,
                                                     const std::vector<editor::lsp::Diagnostic>& diags);

}  // namespace kolu::app
