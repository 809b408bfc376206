/*
 * Writes Settings as insertion-ordered JSON and merges parsed JSON into an existing Settings or
 * ProjectOverlay. Writing builds one object per section. OmitEmpty leaves out members that are
 * false, zero or empty, so reading them back keeps whatever value the target already holds.
 * Reading goes through Reader, which wraps one JSON object plus a dotted path used in error text.
 * Each typed getter leaves its target alone when the key is missing, and throws through WrongType
 * when the JSON kind differs. Nested sections get their own Reader from Object. DecodeSettings in
 * store.cpp merges over Defaults() and normalises afterwards.
 */
#include "config/settings_json.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "model/model_json.h"

namespace kolu::config {
namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

// ---- writing ----

double F32(float f) { return model::Float32ForJSON(f); }

// A bool is written only when true, a number only when non-zero, and a container or string only
// when non-empty. For example, an autoSaveDelayMs of 0 is left out, and a later read keeps the
// target's existing value.
template <class T>
void OmitEmpty(OJ& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != T{}) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

// nullopt becomes null and an empty vector becomes [], so OptStrings reads the two back as nullopt
// and as an empty list respectively.
OJ OptionalList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return OJ(nullptr);
  return OJ(*list);
}

// hostScope is left out when empty, so reading keeps the target's prior value, which is "all" from
// the defaults.
OJ SidebarJSON(const SidebarSettings& s) {
  OJ j = OJ::object();
  j["width"] = F32(s.Width);
  j["detailWidth"] = F32(s.DetailWidth);
  j["agentChatWidth"] = F32(s.AgentChatWidth);
  j["agentChatVisibleDefault"] = s.AgentChatVisibleDefault;
  j["showGitBranch"] = s.ShowGitBranch;
  j["showBranchDirectory"] = s.ShowBranchDirectory;
  j["showPullRequest"] = s.ShowPullRequest;
  j["showSSH"] = s.ShowSSH;
  j["showPorts"] = s.ShowPorts;
  j["showProgress"] = s.ShowProgress;
  j["showStatusPills"] = s.ShowStatusPills;
  j["hideAllDetails"] = s.HideAllDetails;
  j["alwaysShowHostHeaders"] = s.AlwaysShowHostHeaders;
  OmitEmpty(j, "hostScope", s.HostScope);
  return j;
}

OJ EditorJSON(const EditorSettings& s) {
  OJ j = OJ::object();
  j["softWrap"] = s.SoftWrap;
  j["formatOnSave"] = s.FormatOnSave;
  j["inlineGhostSuggest"] = s.InlineGhostSuggest;
  j["gitBlame"] = s.GitBlame;
  j["tabSize"] = s.TabSize;
  j["insertSpaces"] = s.InsertSpaces;
  OmitEmpty(j, "autoSave", s.AutoSave);
  OmitEmpty(j, "autoSaveDelayMs", s.AutoSaveDelayMs);
  j["confirmBeforeClose"] = s.ConfirmBeforeClose;
  return j;
}

// customModels is written only when non-empty. provider and modelId are written even when empty,
// while label and baseURL are left out when empty.
OJ AgentJSON(const AgentSettings& s) {
  OJ j = OJ::object();
  j["defaultMode"] = s.DefaultMode;
  j["defaultProvider"] = s.DefaultProvider;
  j["defaultModel"] = s.DefaultModel;
  j["deepThinkEnabled"] = s.DeepThinkEnabled;
  j["autoVerifyEnabled"] = s.AutoVerifyEnabled;
  j["preKeepLintEnabled"] = s.PreKeepLintEnabled;
  j["operatorViewSnapshot"] = s.OperatorViewSnapshot;
  j["maxCheckpoints"] = s.MaxCheckpoints;
  OmitEmpty(j, "openaiBaseURL", s.OpenAIBaseURL);
  OmitEmpty(j, "anthropicBaseURL", s.AnthropicBaseURL);
  OmitEmpty(j, "embeddingBaseURL", s.EmbeddingBaseURL);
  OmitEmpty(j, "embeddingModel", s.EmbeddingModel);
  j["confirmDangerousTool"] = s.ConfirmDangerousTool;
  if (!s.CustomModels.empty()) {
    OJ list = OJ::array();
    for (const auto& m : s.CustomModels) {
      OJ e = OJ::object();
      e["provider"] = m.Provider;
      e["modelId"] = m.ModelID;
      OmitEmpty(e, "label", m.Label);
      OmitEmpty(e, "baseURL", m.BaseURL);
      e["enabled"] = m.Enabled;
      list.push_back(std::move(e));
    }
    j["customModels"] = std::move(list);
  }
  return j;
}

OJ BrowserJSON(const BrowserSettings& s) {
  OJ j = OJ::object();
  j["linkOpenMode"] = s.LinkOpenMode;
  j["externalBrowser"] = s.ExternalBrowser;
  j["searchEngine"] = s.SearchEngine;
  j["liveSuggestions"] = s.LiveSuggestions;
  OmitEmpty(j, "systemBrowserRules", s.SystemBrowserRules);
  OmitEmpty(j, "httpAllowlist", s.HTTPAllowlist);
  return j;
}

OJ AutomationJSON(const AutomationSettings& s) {
  OJ j = OJ::object();
  j["daemonEnabled"] = s.DaemonEnabled;
  j["pollIntervalSec"] = s.PollIntervalSec;
  j["quietReviewEnabled"] = s.QuietReviewEnabled;
  j["quietWindowHours"] = s.QuietWindowHours;
  return j;
}

// relayURL is always written, so an emptied URL survives a round trip instead of reverting to
// kDefaultRelayURL on read.
OJ MobileJSON(const MobileSettings& s) {
  OJ j = OJ::object();
  j["enabled"] = s.Enabled;
  j["lanDirectEnabled"] = s.LanDirectEnabled;
  j["relayEnabled"] = s.RelayEnabled;
  j["relayURL"] = s.RelayURL;
  j["onboardingDismissed"] = s.OnboardingDismissed;
  j["pairedDeviceCount"] = s.PairedDeviceCount;
  return j;
}

OJ NotificationsJSON(const NotificationSettings& s) {
  OJ j = OJ::object();
  j["enabled"] = s.Enabled;
  j["soundEnabled"] = s.SoundEnabled;
  j["renewalAlerts"] = s.RenewalAlerts;
  j["terminalBellNotify"] = s.TerminalBellNotify;
  j["agentCompleteNotify"] = s.AgentCompleteNotify;
  return j;
}

// ---- strict merging reads: missing keeps, null keeps (or clears where the
// field can be absent), a wrong kind throws ----

[[noreturn]] void WrongType(const std::string& path, const char* want, const J& got) {
  // Uses type_error id 302, so callers catching nlohmann::json::exception receive it. The message
  // names the dotted path, the wanted kind and the JSON type name, for example "cannot decode
  // editor.tabSize: want integer, got string".
  throw J::type_error::create(
      302, fmt::format("config: cannot decode {}: want {}, got {}", path, want, got.type_name()), nullptr);
}

// A missing member and a null member both give nullptr, which is why the plain typed getters treat
// null as "keep the current value".
const J* Member(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Holds a reference to the JSON object, so a Reader must not outlive the value it was built from.
// An empty path marks the top level.
class Reader {
 public:
  Reader(const J& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // There is no coercion: 0, 1 and "true" all throw.
  void Bool(const char* key, bool& out) const {
    if (const J* v = Member(obj_, key)) {
      if (!v->is_boolean()) WrongType(Path(key), "bool", *v);
      out = v->get<bool>();
    }
  }
  // Unlike Bool, an explicit null clears the optional. Only an absent key leaves it untouched.
  void OptBool(const char* key, std::optional<bool>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    if (it->is_null()) {
      out.reset();
      return;
    }
    if (!it->is_boolean()) WrongType(Path(key), "bool", *it);
    out = it->get<bool>();
  }
  void String(const char* key, std::string& out) const {
    if (const J* v = Member(obj_, key)) {
      if (!v->is_string()) WrongType(Path(key), "string", *v);
      out = v->get<std::string>();
    }
  }
  // A float such as 4.0 or 4.5 fails is_number_integer and throws. An unsigned value above the
  // int64 maximum, such as 18446744073709551615, is rejected rather than wrapped.
  void Int(const char* key, int64_t& out) const {
    if (const J* v = Member(obj_, key)) {
      if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          WrongType(Path(key), "integer", *v);
        }
        out = static_cast<int64_t>(v->get<uint64_t>());
      } else if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else {
        WrongType(Path(key), "integer", *v);
      }
    }
  }
  // Accepts integers and floats alike, reads them as double and narrows to float.
  void Float(const char* key, float& out) const {
    if (const J* v = Member(obj_, key)) {
      if (!v->is_number()) WrongType(Path(key), "number", *v);
      out = static_cast<float>(v->get<double>());
    }
  }
  // Replaces the list whole; null empties it.
  void Strings(const char* key, std::vector<std::string>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    if (it->is_null()) {
      out.clear();
      return;
    }
    out = StringList(key, *it);
  }
  // Null resets to nullopt here, whereas Strings clears to an empty vector.
  void OptStrings(const char* key, std::optional<std::vector<std::string>>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    if (it->is_null()) {
      out.reset();
      return;
    }
    out = StringList(key, *it);
  }
  // Merges entries into the map; null clears it.
  void StringMap(const char* key, std::map<std::string, std::string>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    if (it->is_null()) {
      out.clear();
      return;
    }
    if (!it->is_object()) WrongType(Path(key), "object", *it);
    // Existing keys not named in the JSON stay. Over the default shortcuts,
    // {"saveFile":"Ctrl+Alt+S"} changes only that one entry.
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_string()) WrongType(Path(key) + "." + e.key(), "string", *e);
      out[e.key()] = e->get<std::string>();
    }
  }
  // A nested object merged member by member.
  std::optional<Reader> Object(const char* key) const {
    // A missing or null section yields nullopt, so "sidebar": null keeps the whole section as it
    // was.
    const J* v = Member(obj_, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) WrongType(Path(key), "object", *v);
    return Reader(*v, Path(key));
  }
  // Serves as a presence test: it gives non-null only for a member that exists and is not null.
  const J* Raw(const char* key) const { return Member(obj_, key); }
  // Builds the dotted path, for example "agent.customModels" plus "label" gives
  // "agent.customModels.label".
  std::string Path(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }

 private:
  // On a non-string element, the error reports the whole list, not the element.
  std::vector<std::string> StringList(const char* key, const J& v) const {
    if (!v.is_array()) WrongType(Path(key), "list", v);
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (!e.is_string()) WrongType(Path(key), "list of strings", v);
      list.push_back(e.get<std::string>());
    }
    return list;
  }

  const J& obj_;
  std::string path_;
};

}  // namespace

// The keys are inserted in Settings field order, which ordered_json keeps on output. Floats go
// through F32 before being stored.
void to_json(OJ& j, const Settings& s) {
  j = OJ::object();
  j["version"] = s.Version;
  j["hidesIdleNoise"] = s.HidesIdleNoise;
  j["appearance"] = s.Appearance;
  j["palette"] = s.Palette;
  j["locale"] = s.Locale;
  j["reduceMotion"] = s.ReduceMotion;
  j["fontSize"] = F32(s.FontSize);
  j["editorFontSize"] = F32(s.EditorFontSize);
  j["terminalFontSize"] = F32(s.TerminalFontSize);
  j["terminalTheme"] = s.TerminalTheme;
  j["terminalShellProfile"] = s.TerminalShellProfile;
  j["sidebar"] = SidebarJSON(s.Sidebar);
  j["editor"] = EditorJSON(s.Editor);
  j["agent"] = AgentJSON(s.Agent);
  j["browser"] = BrowserJSON(s.Browser);
  j["automation"] = AutomationJSON(s.Automation);
  j["mobile"] = MobileJSON(s.Mobile);
  j["notifications"] = NotificationsJSON(s.Notifications);
  // Empty shortcuts are written as null. On read, StringMap clears them and NormalizeSettings then
  // restores the defaults.
  j["shortcuts"] = s.Shortcuts.empty() ? OJ(nullptr) : OJ(s.Shortcuts);
  j["activityBarOrder"] = OptionalList(s.ActivityBarOrder);
  j["activityBarHidden"] = OptionalList(s.ActivityBarHidden);
  j["wizardCompleted"] = s.WizardCompleted;
  j["autoCheckUpdates"] = s.AutoCheckUpdates;
  // An unset choice is left out entirely. On read, the absent key keeps the target's nullopt.
  if (s.SendAnonymousTelemetry) j["sendAnonymousTelemetry"] = *s.SendAnonymousTelemetry;
  OmitEmpty(j, "fileAssociations", s.FileAssociations);
  OmitEmpty(j, "hostFSPolicy", s.HostFSPolicy);
  OmitEmpty(j, "extensionRailPolicy", s.ExtensionRailPolicy);
  OmitEmpty(j, "pinnedExtensionRailIds", s.PinnedExtensionRailIDs);
}

// Every member follows the Reader rule of present-replaces and absent-keeps. The caller supplies
// the starting values.
void MergeFromJSON(const J& j, Settings& s) {
  if (!j.is_object()) WrongType("settings", "object", j);
  Reader r(j, "");
  r.String("version", s.Version);
  r.Bool("hidesIdleNoise", s.HidesIdleNoise);
  r.String("appearance", s.Appearance);
  r.String("palette", s.Palette);
  r.String("locale", s.Locale);
  r.Bool("reduceMotion", s.ReduceMotion);
  r.Float("fontSize", s.FontSize);
  r.Float("editorFontSize", s.EditorFontSize);
  r.Float("terminalFontSize", s.TerminalFontSize);
  r.String("terminalTheme", s.TerminalTheme);
  r.String("terminalShellProfile", s.TerminalShellProfile);
  if (auto o = r.Object("sidebar")) {
    auto& d = s.Sidebar;
    o->Float("width", d.Width);
    o->Float("detailWidth", d.DetailWidth);
    o->Float("agentChatWidth", d.AgentChatWidth);
    o->Bool("agentChatVisibleDefault", d.AgentChatVisibleDefault);
    o->Bool("showGitBranch", d.ShowGitBranch);
    o->Bool("showBranchDirectory", d.ShowBranchDirectory);
    o->Bool("showPullRequest", d.ShowPullRequest);
    o->Bool("showSSH", d.ShowSSH);
    o->Bool("showPorts", d.ShowPorts);
    o->Bool("showProgress", d.ShowProgress);
    o->Bool("showStatusPills", d.ShowStatusPills);
    o->Bool("hideAllDetails", d.HideAllDetails);
    o->Bool("alwaysShowHostHeaders", d.AlwaysShowHostHeaders);
    o->String("hostScope", d.HostScope);
  }
  if (auto o = r.Object("editor")) {
    auto& d = s.Editor;
    o->Bool("softWrap", d.SoftWrap);
    o->Bool("formatOnSave", d.FormatOnSave);
    o->Bool("inlineGhostSuggest", d.InlineGhostSuggest);
    o->Bool("gitBlame", d.GitBlame);
    o->Int("tabSize", d.TabSize);
    o->Bool("insertSpaces", d.InsertSpaces);
    o->String("autoSave", d.AutoSave);
    o->Int("autoSaveDelayMs", d.AutoSaveDelayMs);
    o->Bool("confirmBeforeClose", d.ConfirmBeforeClose);
  }
  if (auto o = r.Object("agent")) {
    auto& d = s.Agent;
    o->String("defaultMode", d.DefaultMode);
    o->String("defaultProvider", d.DefaultProvider);
    o->String("defaultModel", d.DefaultModel);
    o->Bool("deepThinkEnabled", d.DeepThinkEnabled);
    o->Bool("autoVerifyEnabled", d.AutoVerifyEnabled);
    o->Bool("preKeepLintEnabled", d.PreKeepLintEnabled);
    o->Bool("operatorViewSnapshot", d.OperatorViewSnapshot);
    o->Int("maxCheckpoints", d.MaxCheckpoints);
    o->String("openaiBaseURL", d.OpenAIBaseURL);
    o->String("anthropicBaseURL", d.AnthropicBaseURL);
    o->String("embeddingBaseURL", d.EmbeddingBaseURL);
    o->String("embeddingModel", d.EmbeddingModel);
    o->Bool("confirmDangerousTool", d.ConfirmDangerousTool);
    // at() cannot fail here, because Object has just returned a Reader for an existing, non-null
    // object. The list is read by hand because Reader has no getter for a list of objects.
    const J& agent = j.at("agent");
    if (auto it = agent.find("customModels"); it != agent.end()) {
      // A present key replaces the list wholesale, and null leaves it empty. Each entry starts
      // from CustomModelConfig defaults, so a missing "enabled" means false.
      d.CustomModels.clear();
      if (!it->is_null()) {
        if (!it->is_array()) WrongType("agent.customModels", "list", *it);
        for (const auto& e : *it) {
          if (!e.is_object()) WrongType("agent.customModels", "list of objects", *it);
          Reader m(e, "agent.customModels");
          CustomModelConfig c;
          m.String("provider", c.Provider);
          m.String("modelId", c.ModelID);
          m.String("label", c.Label);
          m.String("baseURL", c.BaseURL);
          m.Bool("enabled", c.Enabled);
          d.CustomModels.push_back(std::move(c));
        }
      }
    }
  }
  if (auto o = r.Object("browser")) {
    auto& d = s.Browser;
    o->String("linkOpenMode", d.LinkOpenMode);
    o->String("externalBrowser", d.ExternalBrowser);
    o->String("searchEngine", d.SearchEngine);
    o->Bool("liveSuggestions", d.LiveSuggestions);
    o->Strings("systemBrowserRules", d.SystemBrowserRules);
    o->Strings("httpAllowlist", d.HTTPAllowlist);
  }
  if (auto o = r.Object("automation")) {
    auto& d = s.Automation;
    o->Bool("daemonEnabled", d.DaemonEnabled);
    o->Int("pollIntervalSec", d.PollIntervalSec);
    o->Bool("quietReviewEnabled", d.QuietReviewEnabled);
    o->Int("quietWindowHours", d.QuietWindowHours);
  }
  if (auto o = r.Object("mobile")) {
    auto& d = s.Mobile;
    o->Bool("enabled", d.Enabled);
    o->Bool("lanDirectEnabled", d.LanDirectEnabled);
    o->Bool("relayEnabled", d.RelayEnabled);
    o->String("relayURL", d.RelayURL);
    o->Bool("onboardingDismissed", d.OnboardingDismissed);
    o->Int("pairedDeviceCount", d.PairedDeviceCount);
  }
  if (auto o = r.Object("notifications")) {
    auto& d = s.Notifications;
    o->Bool("enabled", d.Enabled);
    o->Bool("soundEnabled", d.SoundEnabled);
    o->Bool("renewalAlerts", d.RenewalAlerts);
    o->Bool("terminalBellNotify", d.TerminalBellNotify);
    o->Bool("agentCompleteNotify", d.AgentCompleteNotify);
  }
  r.StringMap("shortcuts", s.Shortcuts);
  r.OptStrings("activityBarOrder", s.ActivityBarOrder);
  r.OptStrings("activityBarHidden", s.ActivityBarHidden);
  r.Bool("wizardCompleted", s.WizardCompleted);
  r.Bool("autoCheckUpdates", s.AutoCheckUpdates);
  r.OptBool("sendAnonymousTelemetry", s.SendAnonymousTelemetry);
  r.StringMap("fileAssociations", s.FileAssociations);
  r.String("hostFSPolicy", s.HostFSPolicy);
  r.String("extensionRailPolicy", s.ExtensionRailPolicy);
  r.Strings("pinnedExtensionRailIds", s.PinnedExtensionRailIDs);
}

// Raw gates each member, so only present, non-null members set their optional, and null counts as
// absent. A wrong kind still throws through the typed getter.
void MergeFromJSON(const J& j, ProjectOverlay& o) {
  if (!j.is_object()) WrongType("overlay", "object", j);
  Reader r(j, "");
  if (r.Raw("defaultModel")) {
    std::string v;
    r.String("defaultModel", v);
    o.DefaultModel = v;
  }
  if (r.Raw("formatOnSave")) {
    bool v = false;
    r.Bool("formatOnSave", v);
    o.FormatOnSave = v;
  }
  if (r.Raw("preKeepLintEnabled")) {
    bool v = false;
    r.Bool("preKeepLintEnabled", v);
    o.PreKeepLintEnabled = v;
  }
  if (r.Raw("tabSize")) {
    int64_t v = 0;
    r.Int("tabSize", v);
    o.TabSize = v;
  }
  if (r.Raw("insertSpaces")) {
    bool v = false;
    r.Bool("insertSpaces", v);
    o.InsertSpaces = v;
  }
}

}  // namespace kolu::config
