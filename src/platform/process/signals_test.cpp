#include "platform/process/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// What the process does with a stop signal after start-up, by what the
// caller had set: a request noted (the process goes on), or the caller's
// ignoring kept.
TEST(Signals, StopSignalsAreNotedUnlessTheCallerIgnoresThem) {
  struct Case {
    int signal;
    bool ignoredBefore;
    int requested;  // what SignalStopRequested answers after the signal
  };
  const Case cases[] = {{SIGTERM, false, SIGTERM}, {SIGHUP, false, SIGHUP}, {SIGINT, false, SIGINT},
                        {SIGINT, true, 0},         {SIGTERM, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.ignoredBefore ? " ignored" : ""));
    struct sigaction before {}, set {};
    set.sa_handler = c.ignoredBefore ? SIG_IGN : SIG_DFL;
    sigemptyset(&set.sa_mask);
    sigaction(c.signal, &set, &before);
    SignalsStart();
    EXPECT_EQ(SignalStopRequested(), 0);
    raise(c.signal);
    EXPECT_EQ(SignalStopRequested(), c.requested);
    // A second signal does not replace the first request.
    if (c.requested != 0) {
      raise(c.signal == SIGTERM ? SIGHUP : SIGTERM);
      EXPECT_EQ(SignalStopRequested(), c.requested);
    }
    ResetSignals();
    EXPECT_EQ(SignalStopRequested(), 0);
    struct sigaction after {};
    sigaction(c.signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, set.sa_handler) << "the caller's disposition is not back";
    sigaction(c.signal, &before, nullptr);
  }
}

}  // namespace
}  // namespace kovra
