// Same-network grouping, rate smoothing and the order in which links take new connections.
#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "links/manager.h"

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
  boost::system::error_code ec;
  boost::asio::ip::make_address(whole, ec);
  return ec ? std::string() : whole;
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

std::vector<std::shared_ptr<Adapter>> Manager::ordered(const Adapter* prefer) {
  std::vector<std::shared_ptr<Adapter>> list;
  std::vector<double> weight;
  bool failover;
  bool preferred = false;
  {
    std::shared_lock lock(mu);
    std::vector<std::shared_ptr<Adapter>> backups;
    for (auto& name : order) {
      auto& a = adapters.at(name);
      if (!usable(*a)) continue;
      (marked(set.Backup, name) ? backups : list).push_back(a);
    }
    if (list.empty()) list = std::move(backups);
    if (prefer)
      for (auto& a : list) preferred = preferred || a.get() == prefer;
    if (list.empty())
      for (auto& name : order) {
        auto& a = adapters.at(name);
        if (a->Present && !marked(set.Disabled, name)) list.push_back(a);
      }
    failover = set.Mode == "failover";
    for (auto& a : list) weight.push_back(a->SpeedMbps > 0 ? a->SpeedMbps : kUnmeasuredMbps);
  }

  struct Entry {
    std::shared_ptr<Adapter> a;
    double key;
  };
  std::vector<Entry> entries;
  entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Open connections, dials placed here and still in progress, and the one about to be placed.
    auto load = list[i]->active.load() + list[i]->placing.load() + 1;
    double key = failover ? kindRank(list[i]->Kind) : static_cast<double>(load) / weight[i];
    entries.push_back({std::move(list[i]), key});
  }
  std::stable_sort(entries.begin(), entries.end(), [failover](const Entry& x, const Entry& y) {
    if (x.key != y.key) return x.key < y.key;
    return !failover && x.a->Name < y.a->Name;
  });
  if (preferred) {
    auto it = std::find_if(entries.begin(), entries.end(), [prefer](const Entry& e) { return e.a.get() == prefer; });
    std::rotate(entries.begin(), it, it + 1);
  }
  list.clear();
  for (auto& e : entries) list.push_back(std::move(e.a));
  return list;
}

}  // namespace loomlink
