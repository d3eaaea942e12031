// How long checks that wait for the person last, in whole seconds.
#pragma once

namespace korvo::sysutil {

// KORVO_AUTO_CHALLENGE_TIMEOUT when it is a whole number above 0, else 120: how long a browser
// step waits for the person to pass a sign-in or human check.
int GetAutoChallengeTimeout();

// KORVO_DEFAULT_CHALLENGE_TIMEOUT when it is a whole number above 0, else 1800: how long a human
// checkpoint waits by default.
int GetDefaultChallengeTimeout();

}  // namespace korvo::sysutil
