// The chat pane's voice menu: dictation into the composer (or straight into a turn), and reading
// the newest answer aloud. Dictation listens on a task of its own and hands the text back to the
// UI thread; speech runs as a child process that a stop ends at once.
#include <string>

#include "app/agent/agent_area.h"
#include "base/look_path.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "ui/agentchat/state.h"

namespace kolu::app {
namespace {

// A dictation's whole bound: the recogniser listens for its window and must have ended by then.
constexpr auto kDictationDeadline = std::chrono::seconds(15);

}  // namespace

std::string VoiceProblem(const Error& err, const std::string& program, bool dictating) {
  if (err.Is(base::kCanceled)) return {};
  // A missing program is the usual cause: say which and how to get it, not the start error.
  if (!base::LookPath(program))
    return i18n::Sprintf(i18n::T(dictating ? "chat.voice.noRecogniser" : "chat.voice.noSpeaker"), {program});
  if (err.Is(base::kTimeout)) return i18n::T("chat.voice.timeout");
  return i18n::T(dictating ? "chat.voice.dictationFailed" : "chat.voice.speechFailed") + " (" + err.Message() + ")";
}

void AgentArea::SetSpeechOptions(speech::Options options) {
  speech_options_ = std::move(options);
  if (speech_) speech_->StopSpeaking();
  speech_.reset();
}

void AgentArea::HandleAgentVoiceAction(const std::string& action) {
  if (!agent_ui_) return;
  ui::agentchat::PaneState& pane = *agent_ui_;
  if (!speech_) speech_ = std::make_shared<speech::Speech>(speech_options_);
  const auto warn = [this](const std::string& why) { core_.notices.Toast("warning", i18n::T("chat.voice"), why); };

  if (action == "dictate" || action == "dictate_send") {
    if (core_.headless) return;
    pane.VoiceListening = true;
    const bool send = action == "dictate_send";
    perf::GoSafe(core_.tasks, "chat.dictate", nullptr, [this, speech = speech_, send, warn] {
      Result<std::string> heard = speech->DictateOnce({}, kDictationDeadline);
      core_.ui.Post([this, heard = std::move(heard), send, warn] {
        if (!agent_ui_) return;
        ui::agentchat::PaneState& p = *agent_ui_;
        p.VoiceListening = false;
        if (!heard) {
          if (std::string why = VoiceProblem(heard.error(), speech_options_.recognise_program, true); !why.empty())
            warn(why);
        } else if (const std::string text = base::TrimSpaceCopy(*heard); !text.empty()) {
          if (send) {
            HandleAgentSend(text, p.Mode, p.DeepThink, {});
          } else if (base::IsBlank(p.ComposerText)) {
            p.ComposerText = text;
          } else {
            p.ComposerText += " " + text;
          }
        }
        core_.ui.Invalidate();
      });
    });
    core_.ui.Invalidate();
    return;
  }
  if (action == "speak_last") {
    for (auto it = pane.Messages.rbegin(); it != pane.Messages.rend(); ++it) {
      if (it->Role != "assistant" || base::IsBlank(it->Text)) continue;
      pane.VoiceSpeaking = true;
      if (Status st = speech_->SpeakText(it->Text, i18n::CurrentLocale()); !st) {
        pane.VoiceSpeaking = false;
        warn(VoiceProblem(st.error(), speech_options_.speak_program, false));
      }
      break;
    }
    core_.ui.Invalidate();
    return;
  }
  if (action == "stop_speaking") {
    pane.VoiceSpeaking = false;
    speech_->StopSpeaking();
    core_.ui.Invalidate();
  }
}

}  // namespace kolu::app
