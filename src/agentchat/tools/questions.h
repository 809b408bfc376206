#pragma once
// The agent's questions to the user, and the messages the user types while a
// turn runs. One of each per conversation.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat {

struct UserQuestionRequest {
  std::string ID;
  std::string Question;
  std::vector<std::string> Options;
};

class UserQuestionGate {
 public:
  // Blocks until Answer or Cancel names the question, or the turn ends
  // ("context canceled").
  Result<std::string> Ask(std::stop_token stop, std::string_view question, const std::vector<std::string>& options);
  bool Answer(std::string_view id, std::string_view answer);
  bool Cancel(std::string_view id);
  void SetOnPending(std::function<void(const UserQuestionRequest&)> cb);

 private:
  struct Waiter;
  bool Complete(std::string_view id, Result<std::string> result);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::function<void(const UserQuestionRequest&)> on_pending_;
};

class SteerInbox {
 public:
  void Push(std::string_view message);
  std::vector<std::string> Drain();
  size_t Len();

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

}  // namespace kolu::agentchat
