/*
 * Value records for a debug session: stack frames, variables, watch results, console output and
 * breakpoints, gathered into a Session and a DebugSnapshot. They carry no behavior; the leaf
 * records get defaulted memberwise equality, while Session and DebugSnapshot have none.
 */
#pragma once
// The records of run-and-debug state that the adapter client, the manager and
// its readers share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolu::debug {

struct StackFrame {
  int64_t ID = 0;
  std::string Name;
  std::string File;
  int64_t Line = 0;
  int64_t Column = 0;
  bool operator==(const StackFrame&) const = default;
};

struct Variable {
  std::string Name;
  std::string Value;
  std::string Type;
  int64_t VariablesReference = 0;
  // Children nests whole Variable values, and the defaulted == compares that subtree too, so two
  // variables differ when any descendant does.
  std::vector<Variable> Children;
  bool operator==(const Variable&) const = default;
};

struct Watch {
  std::string Expression;
  std::string Result;
  bool Error = false;
  bool operator==(const Watch&) const = default;
};

struct ConsoleLine {
  std::string Category;
  std::string Text;
  bool operator==(const ConsoleLine&) const = default;
};

struct Breakpoint {
  std::string ID{};
  std::string File{};
  int64_t Line = 0;
  // A new Breakpoint starts enabled and unverified, with empty ID, file, condition, hit condition
  // and log message.
  bool Enabled = true;
  std::string Condition{};
  std::string HitCondition{};
  std::string LogMessage{};
  bool Verified = false;
  bool operator==(const Breakpoint&) const = default;
};

// Session::State is a free string; these five names are the state words given here, and nothing in
// the type rules out another value.
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStatePaused = "paused";
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateFailed = "failed";
inline constexpr const char* kStateStarting = "starting";

struct Session {
  std::string ID;
  std::string Name;
  std::string State;
  std::string Workspace;
  int64_t PID = 0;
  std::string StoppedFile;
  int64_t StoppedLine = 0;
  std::string DebugURL;
  int64_t ThreadID = 0;
  std::vector<StackFrame> Frames;
  std::vector<Variable> Variables;
  // The debuggee's exit code from the adapter's "exited" event; none before.
  std::optional<int64_t> ExitCode;
};

struct DebugSnapshot {
  // The type is spelled debug::Session because the member named Session hides the struct's own
  // name inside this class.
  std::optional<debug::Session> Session;
  std::string StatusMessage;
  std::string LastError;
  std::vector<ConsoleLine> Console;
  std::vector<Watch> Watches;
  std::vector<Breakpoint> Breakpoints;
  std::vector<StackFrame> Stack;
  std::vector<Variable> Variables;
  int64_t SelectedFrameID = 0;
};

}  // namespace kolu::debug
