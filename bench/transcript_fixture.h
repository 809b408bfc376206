// A long transcript of questions and answers for the chat view benchmarks.
#pragma once

#include <string>
#include <vector>

#include "ui/agentchat/state.h"

namespace kolu::bench {

// `pairs` questions, each followed by the answer `answer(i)` gives.
template <class AnswerFn>
void AppendQuestionsAndAnswers(std::vector<ui::agentchat::MessageItem>& out, int pairs, AnswerFn answer) {
  for (int i = 0; i < pairs; ++i) {
    ui::agentchat::MessageItem q;
    q.ID = "q" + std::to_string(i);
    q.Role = "user";
    q.Text = "How does step " + std::to_string(i) + " work?";
    out.push_back(std::move(q));
    ui::agentchat::MessageItem a;
    a.ID = "a" + std::to_string(i);
    a.Role = "assistant";
    a.Text = answer(i);
    out.push_back(std::move(a));
  }
}

}  // namespace kolu::bench
