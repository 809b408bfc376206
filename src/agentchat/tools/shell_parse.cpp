/*
 * Reads a shell command line with a recursive-descent Parser that writes into one shared
 * ShellCommands: every word goes to words, every simple command that would run goes to commands,
 * and an interpreter given its code inline sets inline_code. ParseList walks separators,
 * subshells, comments and here-documents. ReadWord and its helpers remove quotes and mark
 * expansions, and Finish hands each simple command to Run, which records it and follows wrappers
 * to the command they start. Backquotes and strings run by env -S, sh -c, eval, watch and similar
 * go to Nested, a fresh Parser one depth deeper that shares the same output, while $( ) and
 * process substitution are parsed in place. Any construct that cannot be followed returns a
 * non-empty reason, which unwinds every caller at once; ParseShellCommands turns it into the error
 * result and drops the partial output.
 */
#include "agentchat/tools/shell_parse.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace kolu::agentchat {
namespace {

// Caps both the Nested parser depth (depth_) and the chain of wrappers one simple command may pass
// through (hops in Run); past 16 levels either way the line is refused.
constexpr int kMaxDepth = 16;
// Caps how many lists (subshells, $( ), process substitutions) may be open at once within one
// Parser's text, so deeply stacked parentheses end in an error rather than unbounded recursion.
constexpr int kMaxNesting = 64;

// One word of a command after quote removal; Run relies on dynamic to refuse a computed program
// name and on assignment to drop leading NAME=value words.
struct Word {
  std::string text;
  bool quoted = false;      // some part was quoted: never a reserved word or an assignment
  bool dynamic = false;     // made by an expansion, a pattern or a brace list
  bool assignment = false;  // NAME=value
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The characters that end an unquoted word; '#' and newline are handled separately by ParseList.
bool IsMeta(char c) { return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// True for NAME=... or NAME+=... where NAME is a shell name: "PATH+=x" and "A=" pass, "1A=x",
// "A-B=x" and a word with no '=' fail. Since ReadWord passes the raw source, a leading quote, as
// in 'A'=1, makes a plain word.
bool IsAssignment(std::string_view raw) {
  if (raw.empty() || !IsNameStart(raw[0])) return false;
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '=') return true;
    if (raw[i] == '+' && i + 1 < raw.size() && raw[i + 1] == '=') return true;
    if (!IsNameChar(raw[i])) return false;
  }
  return false;
}

// Rejoins the quote-removed texts from index from with single spaces to form a line for a nested
// parse, so a single word holding a blank is read back as two words.
std::string Join(const std::vector<Word>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i].text;
  }
  return out;
}

class Parser {
 public:
  // out is shared with every nested parser; depth counts Nested levels from the top line, 0 for
  // ParseShellCommands.
  Parser(std::string_view s, int depth, ShellCommands& out) : s_(s), depth_(depth), out_(out) {}

  std::string Parse() {
    // Depth is checked before any reading, so a backquote or eval chain 17 levels deep fails
    // without being parsed.
    if (depth_ > kMaxDepth) return "commands nested too deeply";
    return ParseList(false);
  }

 private:
  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
  };

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Returns '\0' past the end, so one or two characters of look-ahead need no bounds checks.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Skips spaces, tabs and backslash-newline continuations, but not a bare newline, which
  // ParseList treats as a command separator.
  void SkipBlanks() {
    while (!AtEnd()) {
      if (IsBlank(Peek())) {
        ++pos_;
      } else if (Peek() == '\\' && Peek(1) == '\n') {
        pos_ += 2;
      } else {
        break;
      }
    }
  }

  // A list of commands up to the end, or up to the ")" that closes it.
  std::string ParseList(bool until_paren) {
    // nesting_ rises on each entry and falls only on a normal return; an error return leaves it
    // raised, which does not matter since the error ends the whole parse.
    if (++nesting_ > kMaxNesting) return "commands nested too deeply";
    std::vector<Word> cmd;
    bool header = false;  // inside "for NAME in ...": words, not a command
    // Ends the current simple command; clearing header here makes a for/select header last only to
    // the next separator, and cmd is emptied for the next command.
    auto finish = [&]() -> std::string {
      header = false;
      auto err = Finish(std::move(cmd));
      cmd.clear();
      return err;
    };
    for (;;) {
      SkipBlanks();
      // At the end of input the last command is finished; a "(" still waiting for its ")" is an
      // error.
      if (AtEnd()) {
        if (auto err = finish(); !err.empty()) return err;
        if (until_paren) return "unbalanced parenthesis";
        --nesting_;
        return {};
      }
      const char c = Peek();
      // A "#" that starts a token comments out the rest of the line; inside a word it is a plain
      // character, since ReadWord does not stop at it.
      if (c == '#') {
        while (!AtEnd() && Peek() != '\n') ++pos_;
        continue;
      }
      // Here-document bodies start on the line after their redirection, so they are consumed only
      // after the newline that ends the command.
      if (c == '\n') {
        if (auto err = finish(); !err.empty()) return err;
        ++pos_;
        if (auto err = ReadHereDocs(); !err.empty()) return err;
        continue;
      }
      // '&' followed by '>' is the &> redirection, not a separator; in "a && b" the first '&'
      // finishes a and the second is consumed just below.
      if (c == ';' || c == '|' || (c == '&' && Peek(1) != '>')) {
        if (c == ';' && Peek(1) == ';') return "case is not followed";
        if (auto err = finish(); !err.empty()) return err;
        ++pos_;
        // Consumes the second character of &&, || and |&, so it is not read as an empty command or
        // a redirection.
        if ((c == '&' || c == '|') && (Peek() == c || (c == '|' && Peek() == '&'))) ++pos_;
        continue;
      }
      if (c == '(') {
        if (!cmd.empty()) {
          // NAME ( ) starts a function definition; the body is read as commands.
          if (cmd.size() == 1 && !cmd[0].quoted) {
            ++pos_;
            SkipBlanks();
            if (Peek() != ')') return "unexpected parenthesis";
            ++pos_;
            // The function name is dropped rather than recorded as a command; the body that
            // follows, such as { echo hi; }, is parsed as ordinary commands with the braces
            // skipped.
            cmd.clear();
            continue;
          }
          return "unexpected parenthesis";
        }
        // A "(" at the start of a command opens a subshell, parsed as a nested list that must end
        // with its own ")".
        ++pos_;
        if (auto err = ParseList(true); !err.empty()) return err;
        continue;
      }
      if (c == ')') {
        if (!until_paren) return "unbalanced parenthesis";
        if (auto err = finish(); !err.empty()) return err;
        ++pos_;
        --nesting_;
        return {};
      }
      // Reached for '&' only when it is followed by '>', since every other '&' was taken as a
      // separator above.
      if (c == '<' || c == '>' || c == '&') {
        if (auto err = ReadRedirection(cmd); !err.empty()) return err;
        continue;
      }
      Word w;
      if (auto err = ReadWord(w); !err.empty()) return err;
      // A file descriptor number in front of a redirection.
      if (!w.quoted && !w.text.empty() && (Peek() == '<' || Peek() == '>') &&
          std::all_of(w.text.begin(), w.text.end(), [](char d) { return d >= '0' && d <= '9'; }))
        continue;
      // In a for or select header the loop variable and its list go only to words; they are never
      // a program.
      if (header) {
        out_.words.push_back(w.text);
        continue;
      }
      // Reserved words count only as the first unquoted word of a command, so "echo if" keeps "if"
      // as an argument and "\if" runs a program named if.
      if (cmd.empty() && !w.quoted) {
        static const std::set<std::string, std::less<>> kSkip = {"if",   "then",  "else",  "elif", "fi", "do",
                                                                 "done", "while", "until", "!",    "{",  "}"};
        if (kSkip.contains(w.text)) continue;
        // "for" and "select" switch to header mode until the next separator; the "do" that follows
        // is then skipped as a reserved word.
        if (w.text == "for" || w.text == "select") {
          header = true;
          continue;
        }
        if (w.text == "case" || w.text == "function" || w.text == "coproc" || w.text == "esac")
          return "\"" + w.text + "\" is not followed";
      }
      cmd.push_back(std::move(w));
    }
  }

  // Reads one redirection operator and its target word; targets land in words, while a
  // here-document delimiter is queued for ReadHereDocs instead.
  std::string ReadRedirection(std::vector<Word>& cmd) {
    const char c = Peek();
    if ((c == '<' || c == '>') && Peek(1) == '(') {
      // Process substitution: its commands run too.
      pos_ += 2;
      if (auto err = ParseList(true); !err.empty()) return err;
      // The substitution stands for a file path argument; marking it dynamic makes Run refuse it
      // if it ends up as the program name.
      cmd.push_back(Word{"/dev/fd/63", false, true, false});
      return {};
    }
    bool here = false, strip = false;
    if (c == '&') {
      // Only reached with '&' followed by '>', so both characters are skipped, plus a third for
      // &>>.
      pos_ += 2;  // &> and &>>
      if (Peek() == '>') ++pos_;
    } else if (c == '<') {
      ++pos_;
      if (Peek() == '<') {
        ++pos_;
        if (Peek() == '<') {
          ++pos_;  // here-string: a plain word
        } else {
          here = true;
          if (Peek() == '-') {
            strip = true;
            ++pos_;
          }
        }
      } else if (Peek() == '&' || Peek() == '>') {
        ++pos_;
      }
    } else {
      // After '>': ">>", ">|" and ">&" each take one more character; for ">&1" the target read
      // below is "1".
      ++pos_;
      if (Peek() == '>' || Peek() == '|' || Peek() == '&') ++pos_;
    }
    SkipBlanks();
    // An operator followed by the end, a newline or another operator character, as in "ls >" or
    // "ls > |", has nothing to point at.
    if (AtEnd() || Peek() == '\n' || IsMeta(Peek())) return "redirection without a target";
    Word target;
    if (auto err = ReadWord(target); !err.empty()) return err;
    if (here) {
      // The delimiter keeps the word's quoted flag: a quoted delimiter (<<'EOF') means the body is
      // taken literally.
      heredocs_.push_back({target.text, strip, target.quoted});
    } else {
      out_.words.push_back(target.text);
    }
    return {};
  }

  // Consumes each queued body line by line until a line equal to its delimiter, with leading tabs
  // stripped first for <<-; input that ends first simply stops the search without an error.
  std::string ReadHereDocs() {
    for (const auto& h : heredocs_) {
      for (;;) {
        if (AtEnd()) break;
        size_t nl = s_.find('\n', pos_);
        if (nl == std::string_view::npos) nl = s_.size();
        std::string_view line = s_.substr(pos_, nl - pos_);
        pos_ = std::min(nl + 1, s_.size());
        if (h.strip_tabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == h.delimiter) break;
        // Only an unquoted delimiter lets the body expand, so only then are $( and backquotes in
        // it refused.
        if (!h.quoted && (line.find("$(") != std::string_view::npos || line.find('`') != std::string_view::npos))
          return "here-document runs commands";
      }
    }
    // Emptied only after every queued body is read, so two here-documents opened on one line are
    // read in order.
    heredocs_.clear();
    return {};
  }

  // Accumulates one word into w up to a blank, newline or operator character, removing quotes on
  // the way; callers never start it on one of those characters, so at least one character is
  // always consumed.
  std::string ReadWord(Word& w) {
    const size_t start = pos_;
    bool brace = false;
    while (!AtEnd()) {
      const char c = Peek();
      if (IsBlank(c) || c == '\n' || IsMeta(c)) break;
      if (c == '\\') {
        // Backslash-newline inside a word is a line continuation and vanishes; any other escaped
        // character is kept literally and marks the word quoted, as "\ls" does.
        if (Peek(1) == '\n') {
          pos_ += 2;
          continue;
        }
        if (pos_ + 1 < s_.size()) w.text += s_[pos_ + 1];
        w.quoted = true;
        pos_ += 2;
        continue;
      }
      if (c == '\'') {
        const size_t end = s_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) return "unterminated quote";
        w.text.append(s_.substr(pos_ + 1, end - pos_ - 1));
        w.quoted = true;
        pos_ = end + 1;
        continue;
      }
      if (c == '"') {
        w.quoted = true;
        if (auto err = ReadDoubleQuoted(w); !err.empty()) return err;
        continue;
      }
      if (c == '$') {
        if (auto err = ReadDollar(w); !err.empty()) return err;
        continue;
      }
      if (c == '`') {
        if (auto err = ReadBackticks(w); !err.empty()) return err;
        continue;
      }
      if (c == '*' || c == '?' || c == '[') w.dynamic = true;
      // A "{" inside a word, as in a{b,c}, may start brace expansion; at the start it counts only
      // when more text follows, so a lone "{" stays a reserved word for a brace group.
      if (c == '{' && pos_ > start) brace = true;
      if (c == '{' && pos_ == start && Peek(1) != '\0' && !IsBlank(Peek(1))) brace = true;
      w.text += c;
      ++pos_;
    }
    if (brace) w.dynamic = true;
    // Quotes after the "=" still make an assignment; before it they make a word.
    w.assignment = IsAssignment(s_.substr(start, pos_ - start));
    return {};
  }

  std::string ReadDoubleQuoted(Word& w) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return "unterminated quote";
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        const char n = Peek(1);
        if (n == '\n') {
          pos_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          w.text += n;
          pos_ += 2;
        } else {
          w.text += c;
          ++pos_;
        }
        continue;
      }
      if (c == '$') {
        if (auto err = ReadDollar(w); !err.empty()) return err;
        continue;
      }
      if (c == '`') {
        if (auto err = ReadBackticks(w); !err.empty()) return err;
        continue;
      }
      w.text += c;
      ++pos_;
    }
  }

  // Called at a '$'; appends what the expansion looks like to w, parses any commands it runs, and
  // marks the word dynamic when its value is not known from the text.
  std::string ReadDollar(Word& w) {
    const char n = Peek(1);
    // "$((" is taken as arithmetic; for "$((1+2))" counting starts at the first "(", open reaches
    // 2 and falls to 0 at the last ")", and the body is the whole "$((1+2))".
    if (n == '(' && Peek(2) == '(') {
      // Arithmetic: no commands of its own unless it nests a substitution.
      int open = 0;
      const size_t start = pos_;
      pos_ += 1;
      while (!AtEnd()) {
        if (Peek() == '(') ++open;
        if (Peek() == ')' && --open == 0) break;
        ++pos_;
      }
      if (AtEnd()) return "unbalanced parenthesis";
      ++pos_;
      std::string_view body = s_.substr(start, pos_ - start);
      // The search starts at 1 to pass over the expansion's own leading "$(".
      if (body.find("$(", 1) != std::string_view::npos || body.find('`') != std::string_view::npos)
        return "arithmetic runs commands";
      w.text.append(body);
      w.dynamic = true;
      return {};
    }
    // A command substitution is parsed in place by this same Parser, so its commands are recorded
    // and its ")" is counted against nesting_.
    if (n == '(') {
      pos_ += 2;
      if (auto err = ParseList(true); !err.empty()) return err;
      w.text += "$(...)";
      w.dynamic = true;
      return {};
    }
    // Braces are counted so ${a:-${b}} ends at its outer "}"; the check below can search from 0
    // because the body begins with "${", not "$(".
    if (n == '{') {
      const size_t start = pos_;
      int open = 0;
      pos_ += 1;
      while (!AtEnd()) {
        if (Peek() == '{') ++open;
        if (Peek() == '}' && --open == 0) break;
        ++pos_;
      }
      if (AtEnd()) return "unbalanced brace";
      ++pos_;
      std::string_view body = s_.substr(start, pos_ - start);
      if (body.find("$(") != std::string_view::npos || body.find('`') != std::string_view::npos)
        return "parameter expansion runs commands";
      w.text.append(body);
      w.dynamic = true;
      return {};
    }
    if (n == '\'') {
      // $'...': backslash escapes; anything but the plain ones leaves the text unknown.
      pos_ += 2;
      for (;;) {
        if (AtEnd()) return "unterminated quote";
        const char c = Peek();
        if (c == '\'') {
          ++pos_;
          break;
        }
        if (c == '\\') {
          const char e = Peek(1);
          if (e == '\\' || e == '\'' || e == '"') {
            w.text += e;
          } else if (e == 'n') {
            w.text += '\n';
          } else if (e == 't') {
            w.text += '\t';
          } else {
            w.text += '\\';
            w.text += e;
            w.dynamic = true;
          }
          pos_ += 2;
          continue;
        }
        w.text += c;
        ++pos_;
      }
      w.quoted = true;
      return {};
    }
    // $"..." is read as an ordinary double-quoted string: only the '$' is skipped here and
    // ReadWord reads the rest.
    if (n == '"') {
      ++pos_;
      return {};
    }
    if (IsNameStart(n)) {
      w.text += '$';
      ++pos_;
      while (!AtEnd() && IsNameChar(Peek())) w.text += s_[pos_++];
      w.dynamic = true;
      return {};
    }
    // Positional and special parameters take exactly one character after '$', so "$10" reads as $1
    // followed by a plain "0".
    if ((n >= '0' && n <= '9') || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' || n == '!') {
      w.text += '$';
      w.text += n;
      pos_ += 2;
      w.dynamic = true;
      return {};
    }
    // A '$' that starts no expansion, as in "a$" or "$%", stays literal and leaves the word
    // static.
    w.text += '$';
    ++pos_;
    return {};
  }

  std::string ReadBackticks(Word& w) {
    std::string inner;
    ++pos_;
    for (;;) {
      if (AtEnd()) return "unterminated backquote";
      const char c = Peek();
      if (c == '`') {
        ++pos_;
        break;
      }
      if (c == '\\' && (Peek(1) == '`' || Peek(1) == '\\' || Peek(1) == '$')) {
        inner += Peek(1);
        pos_ += 2;
        continue;
      }
      inner += c;
      ++pos_;
    }
    w.text += "`...`";
    w.dynamic = true;
    return Nested(inner);
  }

  // The sub-parser reads text that must stay alive until Parse returns; every caller passes a
  // local or a temporary that lasts through the call, and results go into the same out_.
  std::string Nested(std::string_view text) {
    Parser sub(text, depth_ + 1, out_);
    return sub.Parse();
  }

  // One simple command: its assignments set aside, the rest a program run.
  std::string Finish(std::vector<Word> cmd) {
    if (cmd.empty()) return {};
    size_t first = 0;
    for (const auto& w : cmd) out_.words.push_back(w.text);
    while (first < cmd.size() && cmd[first].assignment) ++first;
    if (first == cmd.size()) return {};
    std::vector<Word> argv(std::make_move_iterator(cmd.begin() + static_cast<long>(first)),
                           std::make_move_iterator(cmd.end()));
    return Run(std::move(argv), 0);
  }

  // Runs the words from index i onward as the next command in a wrapper chain; past the end, as
  // with a bare "sudo", nothing more runs.
  std::string From(const std::vector<Word>& argv, size_t i, int hops) {
    if (i >= argv.size()) return {};
    return Run(std::vector<Word>(argv.begin() + static_cast<long>(i), argv.end()), hops + 1);
  }

  // Records argv and, for programs that run another command, that command.
  std::string Run(std::vector<Word> argv, int hops) {
    if (hops > kMaxDepth) return "commands nested too deeply";
    while (!argv.empty() && argv[0].assignment) argv.erase(argv.begin());  // env's NAME=value
    if (argv.empty()) return {};
    // A program name made by an expansion, a pattern or a brace list cannot be known from the
    // text, so the whole line is refused.
    if (argv[0].dynamic) return "the program name is computed";
    std::vector<std::string> texts;
    for (const auto& w : argv) texts.push_back(w.text);
    // The wrapper is recorded before the command it runs, so "sudo ls" yields both ["sudo","ls"]
    // and ["ls"].
    out_.commands.push_back(texts);
    const std::string base(ProgramBaseName(argv[0].text));
    const size_t n = argv.size();
    auto arg = [&](size_t i) -> const std::string& { return argv[i].text; };
    // Skips options; with_value lists those that take the next word.
    auto skip_options = [&](size_t i, std::initializer_list<std::string_view> with_value) {
      while (i < n) {
        const std::string& w = arg(i);
        if (w == "--") return i + 1;
        // A lone "-" or any word not starting with '-' is the first operand, where the wrapped
        // command starts: for "sudo -u root ls", skip_options(1, {"-u",...}) skips "-u root" and
        // returns 3.
        if (w.size() < 2 || w[0] != '-') return i;
        const bool takes = std::find(with_value.begin(), with_value.end(), w) != with_value.end();
        i += takes ? 2 : 1;
      }
      return i;
    };

    if (base == "env") {
      size_t i = 1;
      while (i < n) {
        const std::string& w = arg(i);
        if (w == "--") {
          ++i;
          break;
        }
        // env -S splits its string into a command line, so the rest is parsed again as shell text;
        // the attached forms -SCMD and --split-string=CMD put that text first.
        if (w == "-S" || w == "--split-string") return i + 1 < n ? Nested(Join(argv, i + 1)) : std::string();
        if (w.starts_with("-S")) return Nested(w.substr(2) + (i + 1 < n ? " " + Join(argv, i + 1) : ""));
        if (w.starts_with("--split-string=")) return Nested(w.substr(15) + (i + 1 < n ? " " + Join(argv, i + 1) : ""));
        // These options take the next word as their value.
        if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") {
          i += 2;
          continue;
        }
        if (w.size() > 1 && w[0] == '-') {
          ++i;
          continue;
        }
        // NAME=value words before the command only set the environment.
        if (argv[i].assignment) {
          ++i;
          continue;
        }
        break;
      }
      return From(argv, i, hops);
    }
    if (base == "sudo" || base == "doas")
      return From(argv,
                  skip_options(1, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user", "--group",
                                   "--chdir", "--host", "--prompt", "--role", "--type", "--other-user"}),
                  hops);
    if (base == "nice") return From(argv, skip_options(1, {"-n", "--adjustment"}), hops);
    if (base == "ionice")
      return From(argv, skip_options(1, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"}), hops);
    if (base == "stdbuf") return From(argv, skip_options(1, {"-i", "-o", "-e"}), hops);
    // The first operand is the duration, skipped by the +1: "timeout -s KILL 5 make" runs make.
    if (base == "timeout") return From(argv, skip_options(1, {"-s", "--signal", "-k", "--kill-after"}) + 1, hops);
    // chrt's first operand is the priority.
    if (base == "chrt") return From(argv, skip_options(1, {}) + 1, hops);
    if (base == "taskset") {
      const size_t i = skip_options(1, {"-c"});
      return From(argv, i + 1, hops);
    }
    if (base == "command" || base == "builtin" || base == "exec" || base == "nohup" || base == "setsid" ||
        base == "time" || base == "unbuffer" || base == "busybox" || base == "xargs" || base == "flock" ||
        base == "strace" || base == "ltrace" || base == "catchsegv" || base == "fakeroot" || base == "proxychains") {
      // command -v and -V only look a name up and run nothing; the "command -v ls" entry itself is
      // still recorded.
      if (base == "command" && n > 1 && (arg(1) == "-v" || arg(1) == "-V")) return {};
      if (base == "flock") {
        // flock [options] FILE COMMAND..., or -c COMMAND.
        for (size_t i = 1; i + 1 < n; ++i)
          if (arg(i) == "-c" || arg(i) == "--command") return Nested(arg(i + 1));
        // Without -c the first operand is the lock file, skipped by the +1.
        return From(argv, skip_options(1, {"-w", "--timeout", "-E", "--conflict-exit-code"}) + 1, hops);
      }
      // One option list serves all these wrappers, so an option that takes a value for one of them
      // is skipped with its value for each of them.
      return From(
          argv, skip_options(1, {"-a",       "-o",       "-f", "-d",         "-E",          "-I",         "-L",
                                 "-n",       "-P",       "-s", "--arg-file", "--delimiter", "--max-args", "--max-procs",
                                 "--output", "--format", "-e", "-p",         "-u",          "-O",         "-S"}),
          hops);
    }
    static const std::set<std::string, std::less<>> kShells = {"sh",   "bash", "dash",  "zsh", "ksh",
                                                               "mksh", "ash",  "rbash", "fish"};
    // Options are scanned up to the first operand: a short cluster holding 'c' (as in -lc) or
    // --command makes that operand the command text, and a '-' cluster holding 's' means standard
    // input; "bash -lc 'ls'" parses "ls" in a nested Parser.
    if (kShells.contains(base)) {
      size_t i = 1;
      bool script = false, stdin_shell = false;
      while (i < n) {
        const std::string& w = arg(i);
        if (w == "--" || w == "-") {
          ++i;
          break;
        }
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
        if (w == "-o" || w == "+o" || w == "-O" || w == "+O" || w == "--rcfile" || w == "--init-file") {
          i += 2;
          continue;
        }
        if (w == "--command") script = true;
        if (!w.starts_with("--") && w.find('c') != std::string::npos) script = true;
        if (!w.starts_with("--") && w[0] == '-' && w.find('s') != std::string::npos) stdin_shell = true;
        ++i;
      }
      // The command string's own words decide what runs, so a computed string cannot be followed.
      if (script && i < n) {
        if (argv[i].dynamic) return "the command of a shell is computed";
        return Nested(arg(i));
      }
      // No command and no script file: it runs what arrives on standard input.
      if (i >= n || stdin_shell) return "a shell reads its commands from standard input";
      // An operand without -c is a script file: the shell's own entry is recorded and the file's
      // contents are not read.
      return {};
    }
    if (base == "script") {
      // script [options] [file]: -c runs a command, else an interactive shell.
      for (size_t i = 1; i < n; ++i) {
        const std::string& w = arg(i);
        if (w == "--") break;
        if (w.starts_with("--command=")) return Nested(w.substr(10));
        // A short cluster ending in 'c', such as -qc, takes the next word as the command.
        const bool short_c = w.size() > 1 && w[0] == '-' && w[1] != '-' && w.back() == 'c';
        if ((w == "--command" || short_c) && i + 1 < n) {
          if (argv[i + 1].dynamic) return "the command of script is computed";
          return Nested(arg(i + 1));
        }
      }
      // Reached when no -c form is found, whether or not a typescript file is named.
      return "script starts a shell that reads standard input";
    }
    if (base == "unshare" || base == "chroot" || base == "watch") {
      size_t i = 1;
      bool exec_form = false;
      while (i < n && arg(i).size() > 1 && arg(i)[0] == '-') {
        const std::string& w = arg(i);
        if (w == "--") {
          ++i;
          break;
        }
        if (w == "-x" || w == "--exec") exec_form = true;
        static const std::set<std::string, std::less<>> kWithValue = {
            "-S",     "-G",   "-R", "-w",         "--setuid",   "--setgid",
            "--root", "--wd", "-n", "--interval", "--userspec", "--groups"};
        i += kWithValue.contains(w) ? 2 : 1;
      }
      // chroot's first operand is the new root, so "chroot /srv ls" runs ls; with no further word
      // the line is refused.
      if (base == "chroot") ++i;  // the new root folder
      if (i >= n) return "\"" + base + "\" without a command starts a shell";
      // watch hands its words to sh -c unless -x.
      if (base == "watch" && !exec_form) return Nested(Join(argv, i));
      // With -x, and always for unshare and chroot, the rest runs directly as a wrapped command.
      return From(argv, i, hops);
    }
    if (base == "git") {
      // git -c alias.NAME=!command runs the command through the shell; other
      // settings that start programs are put to the user.
      for (size_t i = 1; i < n; ++i) {
        if (arg(i).starts_with("--config-env")) return "git is given a setting that starts a program";
        // Only the global options before the subcommand are scanned; options after it belong to
        // the subcommand.
        if (!arg(i).starts_with("-")) break;  // the git command: its own options follow
        if (arg(i) == "-C" || arg(i) == "--git-dir" || arg(i) == "--work-tree" || arg(i) == "--namespace") {
          ++i;
          continue;
        }
        if (arg(i) != "-c" || i + 1 >= n) continue;
        const std::string& kv = arg(i + 1);
        const size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq);
        // Git config keys are matched case-insensitively, so the key is lowercased first and
        // "Alias.X=!ls" is caught as well.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        // An alias value starting with "!" is a shell command, parsed here as a nested line; i
        // then skips past the key=value word.
        if (key.starts_with("alias.") && value.starts_with("!")) {
          if (auto err = Nested(value.substr(1)); !err.empty()) return err;
          ++i;
          continue;
        }
        static const std::set<std::string, std::less<>> kRunsPrograms = {"core.pager",
                                                                         "core.editor",
                                                                         "core.sshcommand",
                                                                         "core.fsmonitor",
                                                                         "core.hookspath",
                                                                         "sequence.editor",
                                                                         "diff.external",
                                                                         "credential.helper",
                                                                         "gpg.program",
                                                                         "core.askpass",
                                                                         "uploadpack.packobjectshook",
                                                                         "pager.log",
                                                                         "pager.diff",
                                                                         "pager.show"};
        // Any other key that starts a program, whether listed or ending in a suffix such as
        // .textconv or .smudge, stops the parse instead of being followed.
        if (kRunsPrograms.contains(key) || key.ends_with(".textconv") || key.ends_with(".command") ||
            key.ends_with(".cmd") || key.ends_with(".process") || key.ends_with(".clean") || key.ends_with(".smudge"))
          return "git is given a setting that starts a program";
        ++i;
      }
      return {};
    }
    {
      // Interpreters given their program as an argument.
      static const std::map<std::string, std::set<std::string>, std::less<>> kCodeFlags = {
          {"python", {"-c"}},
          {"python3", {"-c"}},
          {"python2", {"-c"}},
          {"perl", {"-e", "-E"}},
          {"ruby", {"-e"}},
          {"node", {"-e", "--eval", "-p", "--print"}},
          {"nodejs", {"-e", "--eval", "-p"}},
          {"php", {"-r"}},
          {"lua", {"-e"}},
          {"deno", {"eval"}},
          {"bun", {"-e", "--eval"}}};
      static const std::set<std::string, std::less<>> kAwk = {"awk", "gawk", "mawk", "nawk", "busybox-awk"};
      // Only python3.* names are folded into python3 before the table lookup.
      std::string interp = base;
      if (interp.starts_with("python3.")) interp = "python3";
      // awk takes its program as its first operand, so every awk run counts as inline code.
      if (kAwk.contains(interp)) {
        out_.inline_code = true;
      } else if (auto it = kCodeFlags.find(interp); it != kCodeFlags.end()) {
        for (size_t i = 1; i < n; ++i) {
          const std::string& w = arg(i);
          // Scanning stops at the first word not starting with '-', except deno's eval subcommand;
          // a flag matches exactly or, if one letter, inside a short cluster, so "python3 -Ic" and
          // "perl -ne" both set inline_code.
          if (!w.starts_with("-") && !(interp == "deno" && w == "eval")) break;  // a script and its own arguments
          for (const auto& f : it->second)
            if (w == f ||
                (f.size() == 2 && w.size() > 2 && w[0] == '-' && w[1] != '-' && w.find(f[1]) != std::string::npos))
              out_.inline_code = true;
        }
      }
    }
    // All arguments are joined into one line and parsed as the shell would; if any argument is
    // computed, the text to run is unknown.
    if (base == "eval") {
      for (size_t i = 1; i < n; ++i)
        if (argv[i].dynamic) return "the command of eval is computed";
      return Nested(Join(argv, 1));
    }
    // Each -exec style action runs the words up to its ";" or "+" as one more wrapped command; ";"
    // reaches argv only quoted, as \; or ';', since a bare ";" ends the command in ParseList, and
    // without a terminator the action runs to the end of the line.
    if (base == "find") {
      for (size_t i = 1; i < n; ++i) {
        const std::string& w = arg(i);
        if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") continue;
        size_t end = i + 1;
        while (end < n && arg(end) != ";" && arg(end) != "+") ++end;
        std::vector<Word> sub(argv.begin() + static_cast<long>(i + 1), argv.begin() + static_cast<long>(end));
        if (auto err = Run(std::move(sub), hops + 1); !err.empty()) return err;
        i = end;
      }
    }
    // Other programs add only their own entry.
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_;
  int nesting_ = 0;
  // Shared by this Parser and every nested one, so entries from backquotes, eval and sh -c appear
  // in the same lists in the order they were parsed.
  ShellCommands& out_;
  // Delimiters queued by redirections on the current line, consumed after its newline; any still
  // queued when the input ends are never read.
  std::vector<HereDoc> heredocs_;
};

}  // namespace

// Trailing slashes are dropped first, so "/usr/bin/" gives "bin"; a lone "/" is kept and yields an
// empty name, and a name without '/' comes back whole.
std::string_view ProgramBaseName(std::string_view program) {
  while (program.size() > 1 && program.back() == '/') program.remove_suffix(1);
  const size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

// Top-level parse at depth 0; on an error only the reason is returned and any commands gathered so
// far are dropped.
std::expected<ShellCommands, std::string> ParseShellCommands(std::string_view line) {
  ShellCommands out;
  Parser p(line, 0, out);
  if (auto err = p.Parse(); !err.empty()) return std::unexpected(std::move(err));
  return out;
}

}  // namespace kolu::agentchat
