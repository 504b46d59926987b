#include "storage/RecentIdSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

/// The set against a plain list, oldest first, over a long run of inserts,
/// repeated inserts and erases (of the oldest, the newest, one in the middle
/// and ids never held), so that eviction, gaps and compaction all happen.
TEST(RecentIdSetTest, KeepsTheOrderAndTheLimitOfAPlainList) {
  struct Case {
    std::size_t limit;
    int erasePercent;
  };
  for (const Case& c : {Case{1, 0}, Case{5, 30}, Case{100, 10}, Case{100, 60}, Case{300, 90}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", erase " << c.erasePercent << "%");
    platform::SeededRandom random(7);
    RecentIdSet set(c.limit);
    std::vector<Uuid> model;
    std::vector<Uuid> seen;
    for (int step = 0; step < 5'000; ++step) {
      const auto roll = static_cast<int>(random.uniform(100));
      if (roll < c.erasePercent && !seen.empty()) {
        const Uuid id = seen[random.uniform(static_cast<std::uint32_t>(seen.size()))];
        auto it = std::find(model.begin(), model.end(), id);
        EXPECT_EQ(set.erase(id), it != model.end());
        if (it != model.end()) model.erase(it);
      } else {
        // Now and then an id again, which must change nothing.
        const Uuid id = roll % 7 == 0 && !seen.empty()
                            ? seen[random.uniform(static_cast<std::uint32_t>(seen.size()))]
                            : Uuid::random(random);
        const bool held = std::find(model.begin(), model.end(), id) != model.end();
        EXPECT_EQ(set.insert(id), !held);
        if (!held) {
          model.push_back(id);
          if (model.size() > c.limit) model.erase(model.begin());
          seen.push_back(id);
        }
      }
      ASSERT_EQ(set.toVector(), model) << "after step " << step;
      ASSERT_EQ(set.size(), model.size());
    }
    for (const Uuid& id : seen)
      EXPECT_EQ(set.contains(id), std::find(model.begin(), model.end(), id) != model.end());
  }
}

}  // namespace
}  // namespace veltrana
