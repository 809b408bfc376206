/*
 * Reads launch files that may contain comments and trailing commas, turns each configuration
 * object into a LaunchConfig, and expands ${...} variables against the workspace root, the active
 * file and an environment. LoadWorkspaceLaunchConfigs standardizes the root, then loads
 * .kolu/launch.json before .vscode/launch.json. Each load goes through a bounded read, BOM
 * removal, StripJSONC, a bounded parse, FromObject, ID assignment and ExpandConfig. Missing files
 * are skipped; other failures are joined into one error that is returned together with whatever
 * configurations did load. ParseLaunchConfig and LaunchConfigJSON convert a single configuration
 * from and to JSON.
 */
#include "debug/launch_config.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"

namespace kolu::debug {
namespace {

// The parser's message as one line a person reads: where, then what, without the library's tag.
std::string ReadableParseError(std::string why) {
  if (why.starts_with("[json.exception.")) {
    const size_t close = why.find("] ");
    if (close != std::string::npos) why.erase(0, close + 2);
  }
  if (why.starts_with("parse error at ")) why.erase(0, std::string_view("parse error at ").size());
  for (char& c : why)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return why;
}

namespace fs = std::filesystem;
using nlohmann::json;

// Integers are printed as they are. Other numbers use fixed notation, so 1e3 becomes "1000" rather
// than an exponent form. If the buffer is too small, it falls back to the JSON text.
std::string PlainNumber(const json& v) {
  if (v.is_number_integer()) return v.dump();
  const double d = v.get<double>();
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return v.dump();
  return std::string(buf, res.ptr);
}

// Strings as they are, numbers and booleans as text; anything else: none.
std::optional<std::string> ScalarText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return PlainNumber(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::nullopt;
}

// An absent or non-array value gives no list, which stays distinct from an empty one. Items that
// are not scalars are dropped without notice: ["a",1,true,null] gives ["a","1","true"].
std::optional<std::vector<std::string>> DecodeStringList(const json* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (auto s = ScalarText(item)) out.push_back(std::move(*s));
  }
  return out;
}

// A non-object gives an empty map; keys whose values are not scalars are skipped.
EnvMap DecodeStringMap(const json* v) {
  EnvMap out;
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (auto s = ScalarText(it.value())) out[it.key()] = std::move(*s);
  }
  return out;
}

// Unsigned integers above INT64_MAX are clamped, and negatives become 0. A string is trimmed and
// must parse whole, so " 8080 " gives 8080 and "80x" gives 0. Floats, booleans and objects give 0.
int64_t DecodePort(const json* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer()) {
    const int64_t n = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                              : v->get<int64_t>();
    return n < 0 ? 0 : n;
  }
  if (v->is_string()) {
    const std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
    int64_t n = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), n);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return 0;
    return n < 0 ? 0 : n;
  }
  return 0;
}

const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key or a non-string value gives an empty string.
std::string StringMember(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

LaunchConfig FromObject(const json& obj) {
  LaunchConfig c;
  c.ID = StringMember(obj, "id");
  c.Name = StringMember(obj, "name");
  c.Type = StringMember(obj, "type");
  c.Request = StringMember(obj, "request");
  c.Mode = StringMember(obj, "mode");
  c.Program = StringMember(obj, "program");
  c.Cwd = StringMember(obj, "cwd");
  c.RuntimeExecutable = StringMember(obj, "runtimeExecutable");
  c.URL = StringMember(obj, "url");
  c.PreLaunchTask = StringMember(obj, "preLaunchTask");
  c.Console = StringMember(obj, "console");
  c.Source = StringMember(obj, "source");
  // Defaults are applied after reading, so an empty string in the file also gets the default.
  if (c.Name.empty()) c.Name = "Unnamed Configuration";
  if (c.Type.empty()) c.Type = "shell";
  if (c.Request.empty()) c.Request = "launch";
  c.Args = DecodeStringList(Member(obj, "args"));
  c.RuntimeArgs = DecodeStringList(Member(obj, "runtimeArgs"));
  c.Env = DecodeStringMap(Member(obj, "env"));
  c.Port = DecodePort(Member(obj, "port"));
  c.ProcessID = DecodePort(Member(obj, "processId"));
  // When no id is given, a stable one is derived. The source defaults to kSourceVSCode here, while
  // StableID alone would default to kSourceDetected.
  if (c.ID.empty()) c.ID = StableID(c.Source.empty() ? kSourceVSCode : c.Source, c.Type, c.Name);
  return c;
}

// Copies the string literal that starts at in[i] (a double quote), escapes
// included, and answers the index of its last byte.
size_t CopyString(std::string_view in, size_t i, std::string& out) {
  out.push_back(in[i]);
  for (++i; i < in.size(); ++i) {
    out.push_back(in[i]);
    // After a backslash the next byte is copied without being examined, so an escaped quote does
    // not end the literal.
    if (in[i] == '\\' && i + 1 < in.size()) {
      out.push_back(in[++i]);
    } else if (in[i] == '"') {
      return i;
    }
  }
  // An unterminated literal returns in.size(), which ends the caller's loop.
  return in.size();
}

// String literals are copied verbatim, so "//" inside a URL value survives.
std::string StripComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      i = CopyString(in, i, out);
      continue;
    }
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      i += 2;
      while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
      // The line break itself is kept so the parser's line numbers in error messages still match
      // the file.
      if (i < in.size()) out.push_back(in[i]);
      continue;
    }
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      i += 2;
      bool closed = false;
      for (; i < in.size(); ++i) {
        if (in[i] == '*' && i + 1 < in.size() && in[i + 1] == '/') {
          ++i;
          closed = true;
          break;
        }
        // Newlines inside a block comment are kept for the same line-number reason.
        if (in[i] == '\n') out.push_back('\n');
      }
      // An unclosed block comment drops everything after its start.
      if (!closed) return out;
      // A space stands in for the comment so the tokens on either side do not join.
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string StripTrailingCommas(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      i = CopyString(in, i, out);
      continue;
    }
    // A comma followed only by whitespace and then a closing brace or bracket is dropped:
    // "[1,2,\n]" becomes "[1,2\n]".
    if (c == ',') {
      size_t j = i + 1;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t' || in[j] == '\r' || in[j] == '\n')) ++j;
      if (j < in.size() && (in[j] == '}' || in[j] == ']')) continue;
    }
    out.push_back(c);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // matched again.
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string HomeDir() {
  // HOME is used first, then the password entry; empty when neither gives a directory.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<std::vector<LaunchConfig>> LoadLaunchFile(const std::string& path, std::string_view source,
                                                 std::string_view root, std::string_view active_file,
                                                 const EnvMap* env) {
  auto data = ReadBoundedFile(path, kLaunchFileLimit);
  if (!data) return Fail(data.error());
  std::string_view text = *data;
  // Drops a UTF-8 byte order mark, which the parser would reject.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::string stripped = StripJSONC(text);
  const std::string base_name = fs::path(path).filename().string();
  // A file holding only comments or whitespace counts as empty and is an error.
  if (base::IsBlank(stripped)) return Fail(fmt::format("rundebug: {} is empty", base_name));
  json doc;
  std::string why;
  if (!base::ParseJSONBounded(stripped, doc, &why))
    return Fail(fmt::format("rundebug: {}: {}", base_name, ReadableParseError(why)));
  if (!doc.is_object()) return Fail(fmt::format("rundebug: {}: document is not an object", base_name));
  std::vector<LaunchConfig> out;
  const json* list = Member(doc, "configurations");
  // A missing or null "configurations" key gives an empty list, not an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(fmt::format("rundebug: {}: configurations is not a list", base_name));
  for (size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    // One entry that is not an object fails the whole file.
    if (!entry.is_object()) return Fail(fmt::format("rundebug: {}: configuration {} is not an object", base_name, i));
    LaunchConfig c = FromObject(entry);
    c.Source = std::string(source);
    // The index makes entries with the same type and name distinct. For example, entry 1 of type
    // go named "Run" gets "<source>:1:<source>:go:run".
    c.ID = fmt::format("{}:{}:{}", source, i, StableID(source, c.Type, c.Name));
    out.push_back(ExpandConfig(c, root, active_file, env));
  }
  return out;
}

}  // namespace

// Unlike the file loader, this does no comment stripping and no variable expansion, and keeps the
// object's own source.
Result<LaunchConfig> ParseLaunchConfig(std::string_view text) {
  json obj;
  std::string why;
  if (!base::ParseJSONBounded(text, obj, &why)) return Fail("rundebug: " + why);
  if (!obj.is_object()) return Fail("rundebug: launch configuration is not an object");
  return FromObject(obj);
}

std::string LaunchConfigJSON(const LaunchConfig& c, int indent) {
  // ordered_json keeps insertion order, so the output lists keys in this fixed order; empty fields
  // and zero ports are left out.
  nlohmann::ordered_json o;
  if (!c.ID.empty()) o["id"] = c.ID;
  o["name"] = c.Name;
  o["type"] = c.Type;
  o["request"] = c.Request;
  if (!c.Mode.empty()) o["mode"] = c.Mode;
  if (!c.Program.empty()) o["program"] = c.Program;
  if (c.Args && !c.Args->empty()) o["args"] = *c.Args;
  if (!c.Cwd.empty()) o["cwd"] = c.Cwd;
  if (!c.Env.empty()) o["env"] = c.Env;  // std::map: keys sorted
  if (!c.RuntimeExecutable.empty()) o["runtimeExecutable"] = c.RuntimeExecutable;
  if (c.RuntimeArgs && !c.RuntimeArgs->empty()) o["runtimeArgs"] = *c.RuntimeArgs;
  if (c.Port != 0) o["port"] = c.Port;
  if (c.ProcessID != 0) o["processId"] = c.ProcessID;
  if (!c.URL.empty()) o["url"] = c.URL;
  if (!c.PreLaunchTask.empty()) o["preLaunchTask"] = c.PreLaunchTask;
  if (!c.Console.empty()) o["console"] = c.Console;
  if (!c.Source.empty()) o["source"] = c.Source;
  return base::EncodeJSON(o, {.indent = indent});
}

// Comments are removed first so that a comma followed by a comment and then a closing bracket is
// seen as trailing.
std::string StripJSONC(std::string_view text) { return StripTrailingCommas(StripComments(text)); }

std::optional<std::string> ExpandHome(std::string_view p) {
  // Only "~" alone or followed by a slash or backslash is expanded; "~user/x" is returned
  // unchanged.
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    const std::string home = HomeDir();
    if (home.empty()) return std::nullopt;
    if (p == "~") return home;
    // substr(2) drops the "~/" prefix before the rest is joined to the home path.
    return (fs::path(home) / std::string(p.substr(2))).string();
  }
  return std::string(p);
}

Result<std::string> StandardizeDir(std::string_view path) {
  const std::string_view t = base::TrimSpace(path);
  if (t.empty()) return Fail("rundebug: workspace root is empty");
  auto expanded = ExpandHome(t);
  if (!expanded) return Fail("rundebug: cannot find the home folder");
  std::error_code ec;
  fs::path abs = fs::absolute(*expanded, ec);
  // The failure keeps the errno from absolute(), with the expanded path in the message.
  if (ec) return Fail(Error::Errno("rundebug: " + *expanded, ec.value()));
  return Clean(abs);
}

std::string ResolveFile(std::string_view dir, std::string_view file) {
  const std::string_view t = base::TrimSpace(file);
  if (t.empty()) return {};
  // If the home folder cannot be found, the text is used as written.
  std::string p = ExpandHome(t).value_or(std::string(t));
  fs::path path(p);
  if (path.is_relative() && !dir.empty()) path = fs::path(std::string(dir)) / path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If absolute() fails, the joined path is cleaned as it is rather than failing.
  return Clean(ec ? path : abs);
}

Result<std::string> ReadBoundedFile(std::string_view path, int64_t limit) {
  if (base::IsBlank(path)) return Fail("rundebug: empty config path");
  // A limit of zero or less is an error rather than "no limit".
  if (limit <= 0) return Fail(fmt::format("rundebug: invalid config read limit {}", limit));
  auto data = base::ReadRegularFile(std::string(path), static_cast<size_t>(limit));
  if (!data) {
    // An oversize file keeps the kTooLarge kind but gets a message naming only the file name and
    // the limit.
    if (data.error().Is(base::kTooLarge))
      return Fail(fmt::format("rundebug: {} exceeds {} bytes", fs::path(std::string(path)).filename().string(), limit),
                  base::kTooLarge);
    return Fail(data.error());
  }
  return data;
}

std::string StableID(std::string_view source, std::string_view type, std::string_view name) {
  // Example: "My App (Debug)" becomes the slug "my-app-debug". Each run of non-alphanumeric code
  // points becomes one dash, and there are none at the ends.
  const std::string lower = base::LowerUnicode(name);
  std::string slug;
  bool dash = false;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    const char32_t cp = base::DecodeUTF8(lower, i, len);
    if (base::IsLetterOrDigit(cp)) {
      // A pending dash is written only before a following letter or digit, and never at the start.
      if (dash && !slug.empty()) slug.push_back('-');
      dash = false;
      slug.append(lower, i, len);
    } else {
      dash = true;
    }
    i += len;
  }
  // A name with no letters or digits gets the slug "config"; an empty type becomes "shell".
  if (slug.empty()) slug = "config";
  const std::string t = type.empty() ? std::string("shell") : base::ToLowerASCII(type);
  return fmt::format("{}:{}:{}", source.empty() ? kSourceDetected : source, t, slug);
}

std::string ExpandVariables(std::string_view value, std::string_view root, std::string_view active_file,
                            const EnvMap* env) {
  std::string out(value);
  // Text without "${" is returned untouched and no paths are resolved.
  if (out.find("${") == std::string::npos) return out;
  auto dir = StandardizeDir(root);
  // If the root cannot be standardized, the trimmed root is still used as the folder.
  const std::string folder = dir ? *dir : std::string(base::TrimSpace(root));
  const std::string file = ResolveFile(folder, active_file);
  std::string base_name, no_ext, file_dir;
  if (!file.empty()) {
    fs::path fp(file);
    base_name = fp.filename().string();
    const size_t dot = base_name.rfind('.');
    // Only the last dot is removed: "a.tar.gz" gives "a.tar". For root "/w" and active file
    // "src/main.go", file is "/w/src/main.go" and fileDirname is "/w/src".
    no_ext = dot == std::string::npos ? base_name : base_name.substr(0, dot);
    file_dir = fp.parent_path().string();
  }
  const std::string folder_base = folder.empty() ? std::string() : fs::path(folder).filename().string();
  ReplaceAll(out, "${workspaceFolderBasename}", folder_base);
  ReplaceAll(out, "${workspaceFolder}", folder);
  ReplaceAll(out, "${fileBasenameNoExtension}", no_ext);
  ReplaceAll(out, "${fileBasename}", base_name);
  ReplaceAll(out, "${fileDirname}", file_dir);
  ReplaceAll(out, "${file}", file);
  // Environment references are handled after the path variables.
  if (out.find("${env:") == std::string::npos) return out;
  // The captured name is everything up to the first closing brace.
  static const RE2 kEnvRef(R"(\$\{env:([^}]+)\})");
  std::string result;
  re2::StringPiece input(out);
  re2::StringPiece name;
  const char* last = out.data();
  while (RE2::FindAndConsume(&input, kEnvRef, &name)) {
    const char* match_end = input.data();
    // The capture begins right after the six bytes "${env:", so stepping back six bytes reaches
    // the start of the match.
    const char* match_begin = name.data() - 6;  // "${env:"
    result.append(last, static_cast<size_t>(match_begin - last));
    const std::string key(name);
    // When a map is given, only it is consulted. Names that are not found, whether in the map or
    // in the process environment, expand to empty.
    if (env != nullptr) {
      auto it = env->find(key);
      if (it != env->end()) result += it->second;
    } else if (const char* v = std::getenv(key.c_str()); v != nullptr) {
      result += v;
    }
    last = match_end;
  }
  result.append(last, static_cast<size_t>(out.data() + out.size() - last));
  return result;
}

LaunchConfig ExpandConfig(const LaunchConfig& config, std::string_view root, std::string_view active_file,
                          const EnvMap* env) {
  // Name, type, request, mode, console and source are copied without expansion.
  LaunchConfig c = config;
  auto x = [&](const std::string& s) { return ExpandVariables(s, root, active_file, env); };
  c.Program = x(c.Program);
  c.Cwd = x(c.Cwd);
  c.RuntimeExecutable = x(c.RuntimeExecutable);
  c.URL = x(c.URL);
  c.PreLaunchTask = x(c.PreLaunchTask);
  if (c.Args)
    for (auto& a : *c.Args) a = x(a);
  if (c.RuntimeArgs)
    for (auto& a : *c.RuntimeArgs) a = x(a);
  // Env values are expanded against the env argument, not against the configuration's own map.
  for (auto& [k, v] : c.Env) v = x(v);
  return c;
}

LoadedConfigs LoadWorkspaceLaunchConfigs(std::string_view root, std::string_view active_file, const EnvMap* env) {
  LoadedConfigs out;
  auto dir = StandardizeDir(root);
  if (!dir) {
    out.error = dir.error();
    return out;
  }
  std::vector<std::string> failures;
  // .kolu configurations come before .vscode ones in the result.
  const std::pair<const char*, std::string_view> files[] = {{".kolu", kSourceKolu}, {".vscode", kSourceVSCode}};
  for (const auto& [folder, source] : files) {
    const std::string path = *dir + "/" + folder + "/launch.json";
    auto loaded = LoadLaunchFile(path, source, *dir, active_file, env);
    if (!loaded) {
      // A missing file, or a path component that is not a directory such as a plain file named
      // .vscode, is skipped quietly.
      if (base::IsNotExist(loaded.error()) || loaded.error().SysErrno() == ENOTDIR) continue;
      failures.push_back(loaded.error().Message());
      continue;
    }
    for (auto& c : *loaded) out.configs.push_back(std::move(c));
  }
  if (!failures.empty()) {
    std::string msg;
    // Failures are joined with newlines, and configurations from the files that did load are still
    // returned.
    for (size_t i = 0; i < failures.size(); ++i) msg += (i ? "\n" : "") + failures[i];
    out.error = Error(msg);
  }
  return out;
}

}  // namespace kolu::debug
