// Where a new connection goes: the link order, and with sites kept on one link, the site's link first.
#include "links/manager.h"
#include "links/site.h"

namespace loomlink {

Manager::Placement Manager::place(std::string_view host) {
  Placement p;
  if (isLocalTarget(host)) return p;
  const std::string site = sites->enabled() ? siteOf(host) : std::string();
  std::lock_guard lock(placeMu);
  if (site.empty()) {
    p.links = ordered();
    if (!p.links.empty()) p.first = Placing(p.links.front());
    return p;
  }
  // The pin is read, the order made with it, and the pin taken for the first link of that order;
  // when another connection of the site was placed in between, once more with its pin in view.
  for (int attempt = 0;; ++attempt) {
    const Adapter* pinned = sites->find(site);
    p.links = ordered(pinned);
    if (p.links.empty()) return p;
    p.site = sites->claim(site, p.links.front().get(), pinned, attempt > 0);
    if (p.site) {
      p.first = Placing(p.links.front());
      return p;
    }
  }
}

void Manager::setKeepSitesLocked(bool on) {
  set.KeepSites = on;
  sites->setEnabled(on);
}

}  // namespace loomlink
