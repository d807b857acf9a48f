// Same-network grouping, rate smoothing and the order in which links take new connections.
#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "links/manager.h"
#include "net/address.h"

namespace loomlink {

int kindRank(std::string_view kind) {
  if (kind == "ethernet") return 0;
  if (kind == "wifi") return 1;
  if (kind == "cellular") return 2;
  return 3;
}

std::string parsePublicIP(std::string_view body) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto trim = [&](std::string_view s) {
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return std::string_view{};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
  };
  for (std::string_view rest = body;;) {
    auto nl = rest.find('\n');
    auto line = trim(rest.substr(0, nl));
    if (line.starts_with("ip=")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto whole = std::string(trim(body));
  // Address characters only: the address parser stops at a NUL and takes anything after "%" as a zone.
  if (whole.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return {};
  return parseIP(whole) ? whole : std::string();
}

void Manager::recomputeGroupsLocked() {
  std::map<std::string, std::vector<Adapter*>> groups;
  for (auto& [name, a] : adapters) {
    a->Redundant = false;
    a->SameAs.clear();
    bool disabled = set.Disabled.contains(name) && set.Disabled.at(name);
    if (a->Present && a->Online && !a->PublicIP.empty() && !disabled) groups[a->PublicIP].push_back(a.get());
  }
  for (auto& [ip, group] : groups) {
    if (group.size() < 2) continue;
    auto best = *std::min_element(group.begin(), group.end(), [](const Adapter* x, const Adapter* y) {
      if (x->SpeedMbps != y->SpeedMbps) return x->SpeedMbps > y->SpeedMbps;
      if (kindRank(x->Kind) != kindRank(y->Kind)) return kindRank(x->Kind) < kindRank(y->Kind);
      return x->Name < y->Name;
    });
    for (auto* a : group) {
      if (a == best) continue;
      a->Redundant = true;
      a->SameAs = best->Name;
    }
  }
}

namespace {
// Each second's rate counts this much in a link's shown rate; the earlier rate keeps the rest.
constexpr double kRateNew = 0.6;
// The weight of a link whose speed was never measured, as if it were this many Mbit/s.
constexpr double kUnmeasuredMbps = 20;
}  // namespace

void Manager::sampleRatesLocked() {
  double down = 0, up = 0;
  for (auto& [name, a] : adapters) {
    uint64_t d = a->bytesDown.load(), u = a->bytesUp.load();
    a->rateDown = (1 - kRateNew) * a->rateDown + kRateNew * static_cast<double>(d - a->lastDown);
    a->rateUp = (1 - kRateNew) * a->rateUp + kRateNew * static_cast<double>(u - a->lastUp);
    a->lastDown = d;
    a->lastUp = u;
    down += a->rateDown;
    up += a->rateUp;
  }
  rateDown = down;
  rateUp = up;
}

bool Manager::usable(const Adapter& a) const {
  return a.Present && a.Online && !marked(set.Disabled, a.Name) && (!a.Redundant || set.UseSameNetwork);
}

Manager::Links Manager::ordered(const Adapter* prefer) {
  // Each link with its sort key: its load per unit of speed, or in failover its kind's rank.
  struct Entry {
    std::shared_ptr<Adapter> a;
    double key;
  };
  boost::container::small_vector<Entry, kLinksInline> entries, backups;
  bool failover;
  bool preferred = false;
  {
    std::shared_lock lock(mu);
    failover = set.Mode == "failover";
    auto entry = [failover](const std::shared_ptr<Adapter>& a) {
      // Open connections, dials placed here and still in progress, and the one about to be placed.
      const auto load = a->active.load() + a->placing.load() + 1;
      const double weight = a->SpeedMbps > 0 ? a->SpeedMbps : kUnmeasuredMbps;
      return Entry{a, failover ? kindRank(a->Kind) : static_cast<double>(load) / weight};
    };
    for (auto& name : order) {
      auto& a = adapters.at(name);
      if (!usable(*a)) continue;
      (marked(set.Backup, name) ? backups : entries).push_back(entry(a));
    }
    if (entries.empty()) entries = std::move(backups);
    if (prefer)
      for (auto& e : entries) preferred = preferred || e.a.get() == prefer;
    if (entries.empty())
      for (auto& name : order) {
        auto& a = adapters.at(name);
        if (a->Present && !marked(set.Disabled, name)) entries.push_back(entry(a));
      }
  }

  // A stable insertion sort: a handful of links, and no buffer as std::stable_sort would take.
  auto before = [failover](const Entry& x, const Entry& y) {
    if (x.key != y.key) return x.key < y.key;
    return !failover && x.a->Name < y.a->Name;
  };
  for (std::size_t i = 1; i < entries.size(); ++i)
    for (std::size_t j = i; j > 0 && before(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  if (preferred) {
    auto it = std::find_if(entries.begin(), entries.end(), [prefer](const Entry& e) { return e.a.get() == prefer; });
    std::rotate(entries.begin(), it, it + 1);
  }
  Links list;
  for (auto& e : entries) list.push_back(std::move(e.a));
  return list;
}

}  // namespace loomlink
