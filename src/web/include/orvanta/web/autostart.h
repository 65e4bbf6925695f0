#pragma once

// Starting the program in the background when the user logs on: one entry
// of the system holding the program's start command. The house list shows
// it as a card and switches it.

#include <string>

#include "orvanta/common/error.h"

namespace orvanta::web {

struct AutostartState {
  bool On = false;
  // An entry exists but starts another command (a moved program folder).
  bool Elsewhere = false;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<AutostartState> State() const = 0;
  // On: writes this program's command, replacing any other; off: removes
  // the entry (a missing one is no error).
  virtual Status Set(bool on) = 0;
  // The card's wording: "Mit Windows starten" or "Beim Anmelden starten".
  virtual std::string Label() const = 0;
  // What it does, in a sentence for the card.
  virtual std::string Hint() const = 0;
};

}  // namespace orvanta::web
