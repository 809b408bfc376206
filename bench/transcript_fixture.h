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

// The i-th piece of an answer streaming in: a paragraph, a code block or a list, in turn.
inline std::string StreamedAnswerPiece(int i) {
  switch (i % 3) {
    case 0:
      return "Paragraph " + std::to_string(i) +
             " explains the change in plain words, with *emphasis*, `inline code` and enough text to wrap.\n\n";
    case 1: {
      std::string code = "```cpp\n";
      for (int l = 0; l < 24; ++l) code += "  total += weights[" + std::to_string(l) + "] * values[i];\n";
      return code + "```\n\n";
    }
    default:
      return "1. first point of " + std::to_string(i) + "\n2. second point\n   - nested detail\n\n";
  }
}

}  // namespace kolu::bench
