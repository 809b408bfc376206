#pragma once
// Text offered on the X selections for one paste: a connection of its own owns
// CLIPBOARD and PRIMARY (terminals paste the one, other programs the other)
// and answers the programs that ask for the text, as UTF-8 or Latin-1, from a
// thread of its own until the object goes, when the selections are let go.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace kolu::agentchat::computer {

class SelectionOffer {
 public:
  // display: empty for $DISPLAY. Fails without a display, when the text is too
  // large for one property, or when the selections cannot be taken.
  static Result<std::unique_ptr<SelectionOffer>> Start(const std::string& display, std::string text);
  ~SelectionOffer();
  SelectionOffer(const SelectionOffer&) = delete;
  SelectionOffer& operator=(const SelectionOffer&) = delete;

  // Waits until a program has been handed the text; false at the deadline.
  bool WaitTaken(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  explicit SelectionOffer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::agentchat::computer
