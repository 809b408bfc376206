// How a prompt leaves the composer, and what each key does while the "/" or "@" picker is open
// or closed. Hooks are called synchronously, each only when set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/agentchat/state.h"
#include "ui/agentchat/triggers.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// The text field's key handler: true when it used the key.
bool HandleComposerTextKey(PaneState& s, const Callbacks& cb, kit::InputKeyEvent& ev);
// Plain Enter: applies the picker's row for the trigger at the end of the text, else sends.
bool TakeComposerEnter(PaneState& s, const Callbacks& cb, kit::InputKeyEvent& ev);

void ApplySlash(PaneState& s, const ComposerTrigger& t, const SlashOption& opt);
void ApplyMention(PaneState& s, const ComposerTrigger& t, const MentionOption& opt);

// A new turn; while a reply streams, the same as EnqueueComposer.
void SendComposer(PaneState& s, const Callbacks& cb);
// While a reply streams: "!" or "/steer " steers, "/interrupt " interrupts, anything else queues.
void EnqueueComposer(PaneState& s, const Callbacks& cb);
// Every queued prompt deleted, from the last index down to 0.
void ClearQueued(PaneState& s, const Callbacks& cb);

void ClearComposerDraft(PaneState& s);
bool ComposerHasPayload(const PaneState& s);
// Wraps a highlight moved out of range: below 0 to the last row, past the end to the first.
int64_t ClampIndex(int64_t index, int64_t count);

// The pickers after this frame's text field: trigger at the caret and the filtered lists.
struct PickerUpdate {
  ComposerTrigger trigger;
  std::vector<SlashOption> slash;
  std::vector<MentionOption> mention;
};
// Runs once per frame after the text field is built; caret in code points. `caret_byte`, when
// not negative, is the same caret as a byte offset (the field reports it), which spares
// counting code points through a long text.
PickerUpdate UpdateComposerPickers(PaneState& s, int64_t caret_code_points, int64_t caret_byte = -1);

}  // namespace kolu::ui::agentchat
