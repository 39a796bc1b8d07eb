// The server-wide budget of outbound UDP sockets: its count, and who gives
// up a socket when it is spent.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "udp/budget.hpp"

namespace socks5 {
namespace {

TEST(UDPSocketBudget, GrantsUpToTheCapThenTheOverdraftAndTakesBackWhatIsReleased) {
  // Cap of two, overdraft of one: TryAcquire stops at the cap, and only Borrow can go past it,
  // once here, so the count peaks at 3.
  UDPSocketBudget b(2, 1);
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_FALSE(b.TryAcquire());
  EXPECT_TRUE(b.Borrow());
  EXPECT_FALSE(b.Borrow());
  EXPECT_EQ(b.InUse(), 3u);
  // Releases pay back the overdraft as well as the cap: 3 in use falls to 1, which leaves room for
  // exactly one more TryAcquire before the cap of 2 refuses again.
  b.Release();
  b.Release();
  EXPECT_EQ(b.InUse(), 1u);
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_FALSE(b.TryAcquire());
}

TEST(UDPSocketBudget, NoCapGrantsEverySocketAndStillCounts) {
  // A cap of 0 means no limit, not that nothing is granted; InUse must still count.
  UDPSocketBudget b(0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.TryAcquire());
  EXPECT_EQ(b.InUse(), 100u);
}

TEST(PickSocketDonor, TheLargestHolderGivesUpASocketUnlessItIsTheAskerAtItsFairShare) {
  struct Case {
    std::string name;
    std::vector<std::size_t> held;
    // An index into held, as is donor; it may lie past the end, and then no donor is expected.
    std::size_t asker;
    std::size_t budget;
    std::optional<std::size_t> donor;
  };
  // The fair share is the budget divided by all holders, those with no sockets included, and at
  // least 1: 2 / 3 gives 0, raised to 1, so an asker holding 1 is dropped, while 9 / 3 = 3 lets an
  // asker holding 2 end one of its own.
  const std::vector<Case> cases = {
      {"a larger holder gives one to a smaller asker", {6, 2}, 1, 8, 0},
      {"the largest of several, not the first", {2, 5, 1}, 2, 8, 1},
      {"an asker with none takes from the holder", {4, 0}, 1, 4, 0},
      {"the asker holding the most at its fair share is dropped", {2, 6}, 1, 8, std::nullopt},
      {"the asker holding as many as another at its fair share is dropped", {4, 4}, 0, 8, std::nullopt},
      {"a lone association at the budget is dropped", {8}, 0, 8, std::nullopt},
      {"the fair share is at least one socket", {1, 0, 0}, 0, 2, std::nullopt},
      {"an asker largest but below its fair share ends its own", {2, 1, 0}, 0, 9, 0},
      {"nobody holds any: nothing to take", {0, 0}, 0, 4, std::nullopt},
      {"an asker outside the list is dropped", {3}, 1, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<SocketHolder> holders;
    // Only the count is given, so every holder has the same default network and the choice rests
    // on holdings alone.
    for (std::size_t h : c.held) holders.push_back({h});
    EXPECT_EQ(PickSocketDonor(holders, c.asker, c.budget), c.donor) << c.name;
  }
}

// Networks are weighed before holders: many associations of one network
// hold one network's share, and a network's share is split among its own.
TEST(PickSocketDonor, ClientNetworksShareTheBudgetFirst) {
  struct Case {
    std::string name;
    std::vector<std::size_t> held;
    // Runs parallel to held: entry i is the network of holder i, so both lists need the same
    // length.
    std::vector<std::size_t> network;
    std::size_t asker;
    std::size_t budget;
    std::optional<std::size_t> donor;
  };
  // Shares are split twice: with budget 12 and two networks each gets 6, and two associations in
  // one network get 3 each, so an asker holding 2 gives up its own.
  const std::vector<Case> cases = {
      {"a network of many small holders gives one to another network", {1, 1, 1, 1, 0}, {0, 0, 0, 0, 1}, 4, 4, 0},
      {"many holders of one network outweigh a larger single holder", {1, 1, 1, 2}, {0, 0, 0, 1}, 3, 5, 0},
      {"the donor network's largest holder gives", {1, 3, 1}, {0, 0, 1}, 2, 5, 1},
      {"networks at equal holdings: the asker is dropped", {2, 2}, {0, 1}, 1, 4, std::nullopt},
      {"within the asker's network a larger sibling gives", {1, 3, 0}, {1, 0, 0}, 2, 4, 1},
      {"within the network the asker at its part is dropped", {1, 2, 2}, {1, 0, 0}, 2, 6, std::nullopt},
      {"an asker below its part of its network's share ends its own", {2, 2, 0}, {0, 1, 1}, 1, 12, 1},
  };
  for (const auto& c : cases) {
    std::vector<SocketHolder> holders;
    for (std::size_t i = 0; i < c.held.size(); ++i) holders.push_back({c.held[i], c.network[i]});
    EXPECT_EQ(PickSocketDonor(holders, c.asker, c.budget), c.donor) << c.name;
  }
}

}  // namespace
}  // namespace socks5
