// Raw input for widgets that read the frame's events themselves.
#include "ui/kit/ui.h"
#include "ui/kit/ui_internal.h"

namespace kolu::ui::kit {

const std::vector<InputEvent>& Ui::Events() const { return impl_->input.events; }

bool Ui::EventConsumed(size_t index) const { return index >= impl_->consumed.size() || impl_->consumed[index]; }

void Ui::ConsumeEvent(size_t index) {
  if (index < impl_->consumed.size()) impl_->consumed[index] = true;
}

bool Ui::KeysTaken() const { return !impl_->focused.empty() || impl_->KeysBlocked(); }

void Ui::ClaimTextInput(Rect caret) {
  impl_->claimed_text_input = true;
  impl_->ime_rect = caret;
}

}  // namespace kolu::ui::kit
