// Where new connections go while sites are kept on one link: scripts of connections, link changes
// and the passing of time (a hand-turned clock) against the Manager's placement.
#include <gtest/gtest.h>

#include <sstream>

#include "links/manager.h"
#include "support/env.h"

namespace loomlink {
namespace {

using namespace std::chrono_literals;

// One step: "open HOST" expects the first link (or "direct"), and appends "unpinned" when the
// connection must not be pinned; "failed HOST" is a connection that no link could make (its hold
// goes without serving); "close HOST" ends the host's oldest open connection; "wait S"
// turns the clock S seconds; "tick" is the rate loop's clean-up; "offline|online|disable|enable|
// backup|gone|busy|idle LINK" changes a link; "moved HOST LINK" is a dial that fell back to LINK;
// "keep 0|1" switches the setting; "pinned LINK N" checks a link's count of sites.
struct Case {
  const char* name;
  std::vector<std::string> steps;
};

class Placement : public ::testing::TestWithParam<Case> {
 protected:
  Placement() {
    for (const char* name : {"a", "b"}) {
      auto a = testing::addLink(*m, name, "10.0.0.1", false);
      testing::setOnline(*m, *a);
    }
    m->links().setSharing("", std::nullopt, true);
  }

  void run(const std::string& step) {
    std::istringstream in(step);
    std::string op, x, y;
    in >> op >> x >> y;
    std::string more;
    in >> more;
    if (op == "open") {
      auto p = m->dialer().place(x);
      const std::string first = p.links.empty() ? "direct" : p.links.front()->Name;
      EXPECT_EQ(first, y);
      EXPECT_EQ(static_cast<bool>(p.site), more != "unpinned" && y != "direct");
      if (!p.links.empty()) p.site.servedBy(p.links.front().get());  // the dial on the first link succeeds
      open[x].push_back(std::move(p.site));
    } else if (op == "failed") {
      auto p = m->dialer().place(x);
      ASSERT_TRUE(p.site);
      EXPECT_EQ(p.links.front()->Name, y);
    } else if (op == "close") {
      ASSERT_FALSE(open[x].empty()) << "no open connection of " << x;
      open[x].erase(open[x].begin());
    } else if (op == "wait") {
      now += std::chrono::seconds(std::stoi(x));
    } else if (op == "tick") {
      m->links().sites().expire();
    } else if (op == "moved") {
      ASSERT_FALSE(open[x].empty());
      open[x].back().servedBy(m->links().adapter(y).get());
    } else if (op == "keep") {
      m->links().setSharing("", std::nullopt, x == "1");
    } else if (op == "pinned") {
      auto counts = m->links().sites().perLink();
      auto it = counts.find(m->links().adapter(x).get());
      EXPECT_EQ(it == counts.end() ? 0 : it->second, std::stoi(y));
    } else {
      auto a = m->links().adapter(x);
      ASSERT_TRUE(a) << x;
      bool known = true;
      if (op == "offline") testing::setOffline(*m, *a);
      else if (op == "online") testing::setOnline(*m, *a);
      else if (op == "disable") m->links().setLinkFlags(x, false, std::nullopt);
      else if (op == "enable") m->links().setLinkFlags(x, true, std::nullopt);
      else if (op == "backup") m->links().setLinkFlags(x, std::nullopt, true);
      else if (op == "gone") testing::setGone(*m, *a);
      else if (op == "busy") a->active = 10;
      else if (op == "idle") a->active = 0;
      else known = false;
      EXPECT_TRUE(known) << "unknown step " << step;
    }
  }

  SitePins::Clock::time_point now = SitePins::Clock::now();
  testing::Env env{{},
                   [this](Tuning& t) {
                     t.maxSites = 3;
                     t.siteClock = [this] { return now; };
                   },
                   testing::Env::Loop::kIdle};
  std::unique_ptr<Manager>& m = env.m;
  std::map<std::string, std::vector<SitePins::Hold>> open;
};

TEST_P(Placement, Script) {
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE(step);
    run(step);
    if (HasFatalFailure()) return;
  }
}

const Case kCases[] = {
    {"OneSiteOneLinkOtherSitesByTheOrder",
     {"open www.shop.example.co.uk a", "busy a", "open login.shop.example.co.uk a", "open SHOP.example.co.uk. a",
      "open other.org b", "open x.github.io b", "pinned a 1", "pinned b 2"}},
    {"AQuietSiteKeepsItsLinkForTenMinutes",
     {"open s.example.com a", "close s.example.com", "busy a", "wait 599", "open s.example.com a",
      "close s.example.com", "wait 599", "open s.example.com a", "close s.example.com", "wait 600", "tick",
      "pinned a 0", "open s.example.com b", "pinned b 1"}},
    {"AnOpenConnectionKeepsThePinAsLongAsItLasts",
     {"open s.example.com a", "busy a", "wait 3600", "open www.example.com a", "close s.example.com", "wait 3600",
      "open s.example.com a", "close s.example.com", "close www.example.com", "wait 600", "open s.example.com b"}},
    {"OfflineLinkMovesTheSiteWhichStaysMoved",
     {"open s.example.com a", "offline a", "open s.example.com b", "online a", "busy b", "open s.example.com b"}},
    {"DisabledLinkMovesTheSite",
     {"open s.example.com a", "disable a", "open s.example.com b", "enable a", "busy b", "open s.example.com b"}},
    {"BackupOnlyLinkMovesTheSite", {"open s.example.com a", "backup a", "open s.example.com b", "pinned a 0"}},
    {"GoneLinkMovesTheSite", {"open s.example.com a", "gone a", "open s.example.com b"}},
    {"ADialThatFellBackRepinsTheSite",
     {"open s.example.com a", "moved s.example.com b", "pinned b 1", "busy b", "open s.example.com b"}},
    {"ASiteNoLinkReachedIsNotKept",
     {"failed dead.example a", "pinned a 0", "busy a", "open dead.example b", "close dead.example", "busy b",
      "idle a", "failed dead.example b", "pinned b 1"}},
    {"AddressesAreSitesLocalTargetsAreNot",
     {"open 203.0.113.7 a", "busy a", "open 203.0.113.7 a", "open 203.0.113.8 b", "open 10.0.0.5 direct"}},
    {"BoundDropsTheLongestQuietSiteThenTheLeastRecentlyPlaced",
     {"open s1.com a", "close s1.com", "wait 1", "open s2.com a", "close s2.com", "wait 1", "open s3.com a",
      "open s4.com a", "busy a",
      "open s2.com a",  // kept: quiet for a shorter time than s1
      "open s3.com a",  // kept: open
      "open s1.com b",  // dropped when s4 came; now s1 takes the place of s4, the least recently placed
      "pinned a 2", "pinned b 1", "open s4.com b"}},
    {"SettingOffPlacesByTheOrderAndForgetsPins",
     {"open s.example.com a", "keep 0", "pinned a 0", "busy a", "open s.example.com b unpinned", "keep 1",
      "open s.example.com b", "idle a", "busy b", "open s.example.com b"}},
};

INSTANTIATE_TEST_SUITE_P(Sites, Placement, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace loomlink
