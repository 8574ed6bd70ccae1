#pragma once
// An interrupted run (SIGINT, SIGTERM, SIGHUP) removes the temporary files
// it was writing and then ends by that signal, as an uncaught one would end
// it. The handler may run on any thread at any point, also inside a blocking
// write, so it reads only a fixed registry of held temporaries, with
// async-signal-safe calls.

#include <signal.h>

#include <expected>
#include <string>
#include <utility>

namespace quorvel_client {

// Installs the handler for each of the signals that the process does not
// ignore. Once, before anything is written.
void remove_temporaries_when_interrupted();

// A temporary file that an interruption removes while this is held.
class Held_temporary {
 public:
  // Creates a file by mkostemp(`path_template`, O_CLOEXEC), which becomes
  // its name, and holds it; the signals wait meanwhile, so no interruption
  // leaves the file unheld. The descriptor is the caller's; error: errno.
  [[nodiscard]] static std::expected<std::pair<Held_temporary, int>, int> create(std::string& path_template);
  Held_temporary(Held_temporary&& other) noexcept;
  Held_temporary& operator=(Held_temporary&&) = delete;
  // Lets go, as release does.
  ~Held_temporary();

  // An interruption no longer removes the file: once it has its name or is
  // gone.
  void release();

 private:
  explicit Held_temporary(int slot) : slot_(slot) {}
  int slot_;  // -1 once released
};

// Keeps the signals waiting while it lives, so that a short write is never
// cut in its middle; a signal that came meanwhile ends the run at its end.
// A thread started meanwhile holds them for good.
class Signals_held {
 public:
  Signals_held();
  Signals_held(const Signals_held&) = delete;
  Signals_held& operator=(const Signals_held&) = delete;
  ~Signals_held();

 private:
  sigset_t saved_;  // the thread's signal mask before
};

}  // namespace quorvel_client
