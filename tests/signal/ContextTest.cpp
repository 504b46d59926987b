// Separate contexts share nothing: two devices' Signal work on two threads.

#include <gtest/gtest.h>

#include <thread>

#include "Parties.h"

namespace veltrana::signal {
namespace {

// Two parties of one context exchange `rounds` messages each way.
void converse(int rounds, bool& ok) {
  platform::Logger logger("test");
  Context context(logger);
  testing::Party alice(context, "ALICE", 1);
  testing::Party bob(context, "BOB", 2);
  processPreKeyBundle(context, bob.bundle(1), bob.address, alice.store, alice.store, alice.storeContext);
  ok = true;
  for (int i = 0; i < rounds; ++i) {
    Bytes text = toBytes("round " + std::to_string(i));
    ok = ok && bob.decrypt(alice, alice.encrypt(bob, text)) == text;
    ok = ok && alice.decrypt(bob, bob.encrypt(alice, text)) == text;
  }
}

TEST(Context, ContextsOnSeparateThreadsDoNotInterfere) {
  bool ok[4] = {};
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = std::thread(converse, 25, std::ref(ok[i]));
  for (auto& thread : threads) thread.join();
  for (bool each : ok) EXPECT_TRUE(each);
}

}  // namespace
}  // namespace veltrana::signal
