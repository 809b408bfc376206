// The composer's text logic behind the "/" and "@" pickers: which trigger word surrounds the
// caret, the caret as a byte offset, and replacing the trigger word by a suggestion. Pure
// functions over UTF-8 text; offsets are bytes unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"

namespace kolu::ui::agentchat {

struct ComposerTrigger {
  std::string Kind;   // "slash", "mention", or empty: no trigger
  std::string Query;  // bytes between the trigger character and the caret
  int64_t Start = 0;  // first byte of the word to replace ("@", or 0 for a command)
  int64_t End = 0;    // one past it: the first white space after the trigger, or the text's end
  friend bool operator==(const ComposerTrigger&, const ComposerTrigger&) = default;
};

// The trigger at a byte caret (clamped, and moved back to the start of its code point). A
// mention wins over a slash command.
ComposerTrigger ParseComposerTriggerAt(std::string_view text, int64_t caret);
// As if the caret stood at the end of the text.
ComposerTrigger ParseComposerTrigger(std::string_view text);

// An "@" word around the caret that is not part of a word such as an e-mail address.
std::optional<ComposerTrigger> MentionAround(std::string_view text, int64_t caret);
// The command word of a text that begins with "/", while the caret is inside it.
std::optional<ComposerTrigger> SlashAround(std::string_view text, int64_t caret);

// Byte offset after `count` code points (the text field counts its caret in code points).
int64_t ByteOffset(std::string_view text, int64_t count);
// Code points before a byte offset (the inverse, for handing a caret back to the field).
int64_t CodePointIndex(std::string_view text, int64_t byte_offset);

// The text with the trigger word replaced (unchanged when the range does not fit), then with
// every line feed at its very end removed.
std::string ApplyTrigger(std::string_view text, const ComposerTrigger& trigger, std::string_view replacement);

// Unicode classes and lower-casing the pickers compare with.
using base::IsSpaceRune;
using base::LowerUnicode;
using base::TrimUnicodeSpace;

}  // namespace kolu::ui::agentchat
