// Bridge from SDL2 to the toolkit: events into InputEvents, and the frame's cursor and IME
// requests back to SDL. The host's window loop calls these.
#pragma once

#include <optional>

#include "ui/kit/types.h"

union SDL_Event;

namespace kolu::ui::kit {

struct FrameOutput;

// The toolkit event for an SDL event, or none for events the toolkit does not use.
std::optional<InputEvent> TranslateSDLEvent(const SDL_Event& event);
Key KeyFromSDL(int sdl_keycode);

// Holds the SDL cursors and text-input state; applies a frame's output.
class SDLOutputApplier {
 public:
  SDLOutputApplier();
  ~SDLOutputApplier();
  SDLOutputApplier(const SDLOutputApplier&) = delete;
  SDLOutputApplier& operator=(const SDLOutputApplier&) = delete;
  void Apply(const FrameOutput& out);

 private:
  void* cursors_[6] = {};
  int current_ = -1;
  bool text_input_ = false;
};

}  // namespace kolu::ui::kit
