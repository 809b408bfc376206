#pragma once
// Lenient decoding of the store's JSON documents: unknown members are ignored,
// absent and null members leave the field empty, keys match exactly or else
// without regard to ASCII letter case, and a member of the wrong type fails
// the whole document. Internal to the package; include from .cpp files only.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace kolu::agentchat::lenient {

using nlohmann::json;

class Object {
 public:
  // A null document decodes as an empty object; any other non-object fails.
  static Result<Object> From(const json& doc, std::string_view what);

  Status Str(std::string_view key, std::string& out) const;
  Status Bool(std::string_view key, bool& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status TimeField(std::string_view key, base::Time& out) const;
  Status StrList(std::string_view key, std::vector<std::string>& out) const;
  Status StrMap(std::string_view key, std::map<std::string, std::string>& out, bool& present) const;
  // Calls each(element) for every element of an array member; null or absent: nothing.
  template <class Fn>
  Status Each(std::string_view key, Fn&& each) const {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return TypeError(key, "array");
    for (const auto& el : *v) {
      if (auto st = each(el); !st) return st;
    }
    return {};
  }

  const json* Find(std::string_view key) const;

 private:
  explicit Object(const json* obj, std::string_view what) : obj_(obj), what_(what) {}
  std::unexpected<Error> TypeError(std::string_view key, std::string_view want) const;

  const json* obj_;  // null for a null document
  std::string what_;
};

}  // namespace kolu::agentchat::lenient
