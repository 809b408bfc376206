// The rows and buttons every part of the source-control panel draws with, and the parts that
// SourceControlView puts together. One frame's context: the record, its colours and whether a
// job runs.
#pragma once

#include <string>
#include <vector>

#include "git/source_control.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::scm {

struct ViewState;

struct Ctx {
  kit::Ui& ui;
  git::SourceControl& sc;
  const theme::Resolved& r;
  // An action runs: the mutating controls are disabled. Set within the frame that starts one,
  // so the controls drawn after it never show enabled a click the next frame would drop.
  mutable bool busy;
  bool working;             // any job runs, a refresh included
  ViewState* vs = nullptr;  // the view's own state; none: every row is built
};

kit::TextStyle Txt(float size, kit::Color color, kit::Weight weight = kit::Weight::kRegular);
// A bare clickable element with the hand cursor and a hover background.
kit::Style HoverRow(const Ctx& c, const std::string& id);
// A small text button on a hover row; true when clicked while enabled.
bool TextBtn(const Ctx& c, bool disabled, const std::string& id, const std::string& text);
bool IconBtn(const Ctx& c, const std::string& label, const std::string& icon, bool disabled);
bool FlatButton(const Ctx& c, const std::string& key, const std::string& text, bool disabled, bool accent = false,
                float height = 24, float size = 12);
// A one-line input in the panel's small type; the caller sets its width.
kit::InputOptions LineInput(const Ctx& c, const std::string& key, const std::string& placeholder);
bool Checkbox(const Ctx& c, const std::string& key, const std::string& label, bool* value, float size = 12);
// One choice of several in a row of segments bound to *value.
void Segmented(const Ctx& c, const std::string& key, const std::vector<std::string>& labels, int* value);
// A collapsible header "title count"; true while the section is open.
bool SectionHeader(const Ctx& c, const std::string& id, const std::string& title, size_t count, bool grow_title);

// The parts of one frame.
void BranchPicker(const Ctx& c);
void HistorySection(const Ctx& c);
void WorktreeSection(const Ctx& c);
void SubmoduleSection(const Ctx& c);
void StashSection(const Ctx& c);
void PRForm(const Ctx& c);
void PRSection(const Ctx& c);
void PRDetail(const Ctx& c);
// Hunk headers and lines under a shared row budget (rows past max_rows are not drawn).
void DiffRows(const Ctx& c, const std::vector<git::DiffHunk>& hunks, int max_rows, bool hunk_buttons);

}  // namespace kolu::ui::scm
