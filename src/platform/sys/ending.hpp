#pragma once

// The end of the process, and the answers in flight when it comes.

namespace kelpo::sys {

// An answer is about to be sent: once the process has begun to end (exitNow), no answer goes
// out any more, and the caller waits here for the end. Each call is matched by answerLogged()
// once the request's log line was handed to writeOut(): the end waits (briefly) for the
// answers in between, so every answer that went out has its log line written.
void answerStarts() noexcept;
void answerLogged() noexcept;

// Ends the process at once with the given status, without running static destructors under
// live threads. What writeOut() holds is written first as far as standard output takes it
// within a short bound (0.1 s for the answers in flight, 0.1 s for the writing): an ending
// process never waits for a reader of standard output that does not read.
[[noreturn]] void exitNow(int status) noexcept;

}  // namespace kelpo::sys
