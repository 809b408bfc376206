/*
 * Decodes store documents leniently. An Object wraps a pointer to the caller's json value, or null
 * for a null document, plus a label used in error messages; the caller's document must therefore
 * outlive the Object. Each accessor looks its member up through Find and leaves the output
 * untouched when the member is absent or null. A member of the wrong type fails with a kCorrupt
 * error that names the label and the key.
 */
#include "agentchat/store/lenient_json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kolu::agentchat::lenient {

namespace {

// Only the ASCII letters A to Z are folded to lower case. Every other byte, including each byte of
// a UTF-8 letter, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Object> Object::From(const json& doc, std::string_view what) {
  if (doc.is_null()) return Object(nullptr, what);
  if (!doc.is_object()) {
    return Fail(fmt::format("agentchat: cannot decode {} from a json {}", what, doc.type_name()),
                std::string(base::kCorrupt));
  }
  return Object(&doc, what);
}

// An exact key match wins. Otherwise the object is scanned in its key order and the first
// case-insensitive match is returned. For example, with both "ID" and "Id" present, a lookup of
// "id" returns "ID", because 'D' sorts before 'd'.
const json* Object::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::unexpected<Error> Object::TypeError(std::string_view key, std::string_view want) const {
  return Fail(fmt::format("agentchat: cannot decode {}.{}: want json {}", what_, key, want),
              std::string(base::kCorrupt));
}

Status Object::Str(std::string_view key, std::string& out) const {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Status Object::Bool(std::string_view key, bool& out) const {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(key, "boolean");
  out = v->get<bool>();
  return {};
}

// Both signed and unsigned JSON integers are accepted, but unsigned values above INT64_MAX fail
// rather than wrap. Floating-point values such as 1.5 fail as "integer".
Status Object::Int(std::string_view key, int64_t& out) const {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(key, "64-bit integer");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return TypeError(key, "integer");
  out = v->get<int64_t>();
  return {};
}

// A string that does not parse as RFC 3339 fails with the parser's error wrapped in the label and
// key.
Status Object::TimeField(std::string_view key, base::Time& out) const {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, "time string");
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Fail(t.error().Wrap(fmt::format("agentchat: cannot decode {}.{}", what_, key)));
  out = *t;
  return {};
}

// Elements are gathered into a separate list, so a type error leaves out untouched. A null element
// becomes an empty string, and out is replaced only when the member exists and is not null.
Status Object::StrList(std::string_view key, std::vector<std::string>& out) const {
  std::vector<std::string> list;
  auto st = Each(key, [&](const json& el) -> Status {
    if (el.is_null()) {
      list.emplace_back();
      return {};
    }
    if (!el.is_string()) return TypeError(key, "string element");
    list.push_back(el.get<std::string>());
    return {};
  });
  if (!st) return st;
  if (const json* v = Find(key); v != nullptr && !v->is_null()) out = std::move(list);
  return {};
}

// present tells the caller whether a map was decoded at all, which matters because an absent map
// and an empty one both leave the result empty. Null values become empty strings, and out changes
// only when every value decoded.
Status Object::StrMap(std::string_view key, std::map<std::string, std::string>& out, bool& present) const {
  present = false;
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return TypeError(key, "object");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      m[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return TypeError(key, "string value");
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
  present = true;
  return {};
}

}  // namespace kolu::agentchat::lenient
