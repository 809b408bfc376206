#include "i18n/i18n.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "i18n/builtin.h"

namespace kolu::i18n {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using FlatMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

struct Snapshot {
  Locale locale;
  FlatMap flat;  // key → text to show in locale; keys without text are absent
};

// Text of an entry for a locale: that language, else English, else none.
const std::string* EntryText(const Entry& e, std::string_view locale) {
  const std::string* text = &e.ZhHans;
  if (locale == kEn) {
    text = &e.En;
  } else if (locale == kJa) {
    text = &e.Ja;
  } else if (locale == kZhHant) {
    text = &e.ZhHant;
  }
  if (text->empty()) text = &e.En;
  if (text->empty()) return nullptr;
  return text;
}

bool AllEmpty(const Entry& e) { return e.En.empty() && e.ZhHans.empty() && e.ZhHant.empty() && e.Ja.empty(); }

// The process-wide catalogue: writers serialise on mu_ and publish a fresh
// immutable snapshot; readers only load the current snapshot pointer.
class Catalogue {
 public:
  Catalogue() : locale_(kZhHans) {
    entries_ = BuiltinEntries();
    RebuildLocked();
  }

  const Snapshot* Current() const { return current_.load(std::memory_order_acquire); }

  void Register(const Entries& entries) {
    if (entries.empty()) return;
    std::unique_lock lock(mu_);
    for (const auto& [key, entry] : entries) {
      if (base::TrimSpace(key).empty()) continue;
      auto it = entries_.find(key);
      if (it != entries_.end() && AllEmpty(entry) && !AllEmpty(it->second)) continue;
      entries_.insert_or_assign(key, entry);
    }
    RebuildLocked();
  }

  void SetLocale(std::string_view tag) {
    std::unique_lock lock(mu_);
    locale_ = ResolveLocale(tag);
    RebuildLocked();
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  void RebuildLocked() {
    auto snap = std::make_unique<Snapshot>();
    snap->locale = locale_;
    snap->flat.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
      if (const std::string* text = EntryText(entry, locale_)) snap->flat.emplace(key, *text);
    }
    current_.store(snap.get(), std::memory_order_release);
    published_.push_back(std::move(snap));
  }

  mutable std::shared_mutex mu_;
  Entries entries_;
  Locale locale_;
  // Every published snapshot stays alive, so a reader holding one is never
  // left dangling and needs no reference count. Snapshots are made only by
  // registrations at start-up and by language changes, so this stays small.
  // (A std::atomic<std::shared_ptr> load in libstdc++ 12 releases its lock
  // with relaxed order, which is a formal data race with the next store.)
  std::vector<std::unique_ptr<const Snapshot>> published_;
  std::atomic<const Snapshot*> current_{nullptr};
};

Catalogue& Instance() {
  static Catalogue catalogue;
  return catalogue;
}

}  // namespace

Locale ResolveLocale(std::string_view tag) {
  std::string t = base::ToLowerASCII(base::TrimSpace(tag));
  if (t.empty()) return Locale(kZhHans);
  if (size_t cut = t.find_first_of(".@"); cut != std::string::npos) t.resize(cut);
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (true) {
    size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  const std::string_view first = parts.front();
  if (first == "en") return Locale(kEn);
  if (first == "ja") return Locale(kJa);
  if (first == "zh") {
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "hant" || parts[i] == "hk" || parts[i] == "mo" || parts[i] == "tw") return Locale(kZhHant);
    }
    return Locale(kZhHans);
  }
  return Locale(kZhHans);
}

void SetLocale(std::string_view tag) { Instance().SetLocale(tag); }

Locale CurrentLocale() { return Instance().Current()->locale; }

void Register(const Entries& entries) { Instance().Register(entries); }

std::string T(std::string_view key) {
  const Snapshot* snap = Instance().Current();
  auto it = snap->flat.find(key);
  if (it == snap->flat.end()) return std::string(key);
  return it->second;
}

std::string TfArgs(std::string_view key, std::initializer_list<Arg> args) {
  const Snapshot* snap = Instance().Current();
  auto it = snap->flat.find(key);
  if (it == snap->flat.end() || it->second.empty()) return std::string(key);
  if (args.size() == 0) return it->second;
  return Sprintf(it->second, args);
}

size_t EntryCount() { return Instance().Size(); }

}  // namespace kolu::i18n
