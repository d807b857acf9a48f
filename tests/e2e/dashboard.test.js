// The dashboard in headless Chromium against the real loomlink, its test adapters dialling a local origin.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  ARTIFACTS, COLOR, card, cardsByName, pill, proxiedDownloads, readCards, sleep, startBrowser, startLoomlink, startOrigin, until,
} = require("./harness");

const MBIT = /^\d+ Mbit\/s$/;
// The program's own version, as `loomlink version` prints it ("loomlink 1.2.3").
const VERSION = require("node:child_process").execFileSync(process.env.LOOMLINK_BIN, ["version"]).toString().trim().split(" ")[1];
const LINK_RGB = ["rgb(76, 201, 240)", "rgb(167, 139, 250)", "rgb(61, 220, 151)"];
let browser;

before(async () => { browser = await startBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A page that fails its test if it ever opens a dialog (what injected markup would do).
async function openPage(url) {
  const page = await browser.context.newPage();
  page.dialogs = [];
  page.on("dialog", (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  if (url) await page.goto(url);
  return page;
}

// The event stream refused, as a proxy that cannot hold a long response would: the page polls instead.
async function withoutStream(page) {
  await page.route((url) => url.pathname === "/api/events" && !url.searchParams.has("list"), (route) => route.abort());
}

// The events on the page, newest first, and what the graph and its legend hold.
function readTimeline(page) {
  return page.evaluate(() => ({
    events: [...document.querySelectorAll("#events li")].map((li) => ({ id: Number(li.dataset.id),
                                                                        text: li.querySelector("span").textContent })),
    samples: Number(document.querySelector("#linkGraph").dataset.samples || 0),
    legend: Object.fromEntries([...document.querySelectorAll("#legend li")].map((li) => [li.dataset.link, li.textContent])),
    feed: document.querySelector("#feed").textContent,
  }));
}

async function toast(page) {
  return page.$eval("#toast", (t) => ({ shown: !t.hidden, text: t.textContent }));
}

describe("three links", { timeout: 120000 }, () => {
  let origin, ll, page;
  before(async () => {
    origin = await startOrigin();
    origin.ips = { "127.0.0.2": "203.0.113.7", "127.0.0.3": "198.51.100.20", "127.0.0.4": "192.0.2.44" };
    ll = await startLoomlink({ adapters: [["Wi-Fi", "127.0.0.2"], ["Ethernet", "127.0.0.3"], ["Phone", "127.0.0.4"]],
                               origin });
    page = await openPage(ll.url);
  });
  after(async () => {
    if (page) await page.close();
    if (ll) await ll.close();
    if (origin) origin.close();
  });

  test("cards show each link with its badges, addresses and figures, merged", async () => {
    await until(async () => {
      const cards = await readCards(page);
      // In the document's order.
      assert.deepEqual(cards.map((c) => c.name), (await ll.state()).adapters.map((a) => a.name));
      assert.deepEqual(cards.map((c) => c.name).sort(), ["Ethernet", "Phone", "Wi-Fi"]);
      for (const c of cards) {
        assert.deepEqual(c.badges, ["test", "in use"], c.name);
        assert.equal(c.dot, "good", c.name);
        assert.match(c.figs[0], /^\d+\.\d Mbit\/s$/);
        assert.match(c.figs[2], MBIT, `${c.name} tested`);
        assert.match(c.figs[3], /^\d+ ms$/);
        assert.equal(c.problem, "");
        assert.ok(c.enabled && !c.backup);
        assert.match(c.conns, /^\d+ open connections$/);
      }
      const named = await cardsByName(page);
      assert.equal(named["Wi-Fi"].addr, "Local 127.0.0.2  ·  Internet IP 203.0.113.7");
      assert.equal(named.Phone.addr, "Local 127.0.0.4  ·  Internet IP 192.0.2.44");
      assert.deepEqual(await pill(page), { text: "Merging 3 connections", color: COLOR.good });
    }, 30000);
    assert.equal(await page.title(), "Loom-Link");
    assert.equal(await page.textContent("#version"), `v${VERSION}`);
    assert.equal(await page.textContent("#links"), "3");
    assert.equal(await page.textContent("#proxy"), ll.proxyAddr);
    assert.equal(await page.isHidden("#empty"), true);
    // The speed tests moved tens of megabytes through the links.
    assert.match(await page.textContent("#moved"), /^\d+\.\d MB$/);
    assert.equal(await page.inputValue("#mode"), "merge");
  });

  test("traffic through the proxy shows on the links; screenshots at 1280 and 400 px", async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.evaluate(() => document.querySelectorAll(".card").forEach((c) => { c.madeBefore = true; }));
    const traffic = proxiedDownloads(ll, origin, 6);
    try {
      await until(async () => {
        const cards = await readCards(page);
        const open = cards.reduce((n, c) => n + Number(c.conns.split(" ")[0]), 0);
        assert.ok(open >= 6, `${open} open connections over all cards`);
        assert.ok(Number(await page.textContent("#down")) > 10, "combined download rate");
        assert.ok(cards.some((c) => parseFloat(c.share) > 0));
      });
      await sleep(3000);  // a few points on the rate graph
      assert.deepEqual(await page.$$eval(".card", (cs) => cs.map((c) => c.madeBefore)), [true, true, true],
                       "cards are updated in place");
      await shots();
    } finally {
      traffic.stop();
    }
  });

  async function shots() {
    await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-1280.png"), fullPage: true });
    const wide = await page.$$eval(".card", (cs) => new Set(cs.map((c) => c.getBoundingClientRect().left)).size);
    assert.equal(wide, 2, "two card columns at 1280 px");

    await page.setViewportSize({ width: 400, height: 900 });
    await sleep(1200);
    await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-400.png"), fullPage: true });
    const narrow = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      columns: new Set([...document.querySelectorAll(".card")].map((c) => c.getBoundingClientRect().left)).size,
      hero: getComputedStyle(document.querySelector(".hero")).gridTemplateColumns.split(" ").length,
    }));
    assert.deepEqual(narrow, { scroll: 400, columns: 1, hero: 1 });
    await page.setViewportSize({ width: 1280, height: 900 });
  }

  test("Test speed shows testing… and then the measured figure; Test speeds tests every link", async () => {
    const tested = async () => Object.values(await cardsByName(page)).map((c) => [c.name, c.figs[2]]).sort();
    origin.speedDelayMs = 2500;  // holds a test open long enough for polls to see it
    try {
      await card(page, "Wi-Fi").getByRole("button", { name: "Test speed" }).click();
      await until(async () => {
        const t = await tested();
        assert.equal(t[2][1], "testing…");
        assert.match(t[0][1], MBIT, "only the card's own link is tested");
        assert.match(t[1][1], MBIT, "only the card's own link is tested");
      }, 5000, 50);
      await until(async () => assert.match((await cardsByName(page))["Wi-Fi"].figs[2], MBIT), 30000);

      await page.click("#testAll");
      await until(async () => assert.deepEqual((await tested()).map(([, f]) => f), Array(3).fill("testing…")), 5000, 50);
      await until(async () => { for (const [, f] of await tested()) assert.match(f, MBIT); }, 30000);
    } finally {
      origin.speedDelayMs = 0;
    }
  });

  test("backup only is saved and takes the link out of use while others work", async () => {
    await card(page, "Phone").getByLabel("backup only").check();
    await until(async () => {
      assert.deepEqual(ll.config().backup, { Phone: true });
      const phone = (await cardsByName(page)).Phone;
      assert.deepEqual(phone.badges, ["test", "backup"]);
      assert.equal(phone.dot, "warn");
      assert.ok(phone.backup);
      assert.deepEqual(await pill(page), { text: "Merging 2 connections", color: COLOR.good });
    });
    await card(page, "Phone").getByLabel("backup only").uncheck();
    await until(async () => {
      assert.deepEqual(ll.config().backup, { Phone: false });
      assert.equal((await pill(page)).text, "Merging 3 connections");
    });
  });

  test("keep each site on one link: the box round-trips through the API and config.json; cards count sites", async () => {
    const box = page.locator("#keepSites");
    const sites = () => page.$$eval(".card .sites", (s) => s.filter((e) => !e.hidden).map((e) => e.textContent).sort());
    assert.equal(await box.isChecked(), false);
    assert.deepEqual(await sites(), [], "no site counts while the box is clear");
    await box.check();
    await until(async () => {
      assert.equal(ll.config().keepSites, true);
      assert.equal((await ll.state()).keepSites, true);
    });
    await sleep(1200);  // polls that follow the change keep the box ticked
    assert.equal(await box.isChecked(), true);

    // Downloads from one origin are one site: one link carries all of them and counts the site.
    const traffic = proxiedDownloads(ll, origin, 6);
    try {
      await until(async () => {
        assert.deepEqual(await sites(), ["0 sites kept here", "0 sites kept here",
                                         "1 site kept here"]);
        const kept = (await readCards(page)).find((c) => c.sites === "1 site kept here");
        assert.ok(Number(kept.conns.split(" ")[0]) >= 6, kept.conns);
      });
    } finally {
      traffic.stop();
    }

    const r = await fetch(ll.url + "api/settings?keepSites=0", { method: "POST",
                                                                 headers: { "X-LoomLink-Token": ll.token() } });
    assert.equal(r.status, 200);
    await until(async () => {
      assert.equal(await box.isChecked(), false);
      assert.equal(ll.config().keepSites, false);
      assert.deepEqual(await sites(), []);
    });
    await fetch(ll.url + "api/settings?keepSites=1", { method: "POST", headers: { "X-LoomLink-Token": ll.token() } });
    await until(async () => assert.equal(await box.isChecked(), true));
    await box.uncheck();
    await until(async () => assert.equal(ll.config().keepSites, false));
  });

  test("share with this network: the switch is saved, the page shows the stored password and makes a new one", async () => {
    const box = page.locator("#share");
    const stored = () => fs.readFileSync(path.join(ll.configDir, "share-password"), "utf8");
    assert.equal(await box.isChecked(), false);
    assert.equal(await page.locator("#shareInfo").isHidden(), true);
    await box.check();
    await until(async () => {
      assert.equal(ll.config().shareNetwork, true);
      assert.equal((await ll.state()).share.on, true);
      assert.equal(await page.locator("#shareInfo").isVisible(), true);
      assert.equal(await page.locator("#sharePassword").textContent(), stored());
    });
    assert.match(stored(), /^[a-km-np-z2-9]{26}$/);
    assert.equal(await page.locator("#shareUser").textContent(), "loomlink");
    // The test links are on loopback: no address of a home network to share on.
    assert.equal(await page.locator("#shareAddr").textContent(), "no network address yet");
    assert.equal(await page.locator("#shareFailures").textContent(), "0");
    assert.equal(await page.locator("#devices").textContent(), "No device is using the share now.");
    const state = JSON.stringify(await ll.state());
    assert.ok(!state.includes(stored()), "the password is not in the polled state document");

    const first = stored();
    await page.locator("#newPassword").click();
    await until(async () => {
      assert.notEqual(stored(), first);
      assert.equal(await page.locator("#sharePassword").textContent(), stored());
    });
    await box.uncheck();
    await until(async () => {
      assert.equal(ll.config().shareNetwork, false);
      assert.equal(await page.locator("#shareInfo").isHidden(), true);
    });
  });

  test("a failing system-proxy switch unticks the box and shows its message; a working one is saved", async () => {
    const box = page.locator("#sysproxy");
    await box.click();
    await until(async () => {
      const t = await toast(page);
      assert.ok(t.shown);
      assert.match(t.text, /^gsettings: exit status 1 No such schema "org\.gnome\.system\.proxy"$/);
    });
    assert.equal(await box.isChecked(), false);
    await sleep(1500);  // polls do not tick it again
    assert.equal(await box.isChecked(), false);
    assert.equal(ll.config().sysProxy, false);

    // The message stays 5 seconds, and a new message starts them again.
    await sleep(2000);
    await page.fill("#turboUrl", "ftp://example.com/big-file.zip");
    await page.click("#turboGo");
    assert.deepEqual(await toast(page), { shown: true, text: "Paste a full http(s) link" });
    await sleep(3500);
    assert.equal((await toast(page)).shown, true, "restarted by the second message");
    await until(async () => assert.equal((await toast(page)).shown, false), 3000, 100);

    ll.sw.fail(false);
    await box.click();
    await until(() => assert.equal(ll.config().sysProxy, true));
    await sleep(1500);
    assert.equal(await box.isChecked(), true);
    const port = ll.proxyAddr.split(":")[1];
    const calls = ll.sw.calls();
    assert.ok(calls.includes("set org.gnome.system.proxy.socks port " + port), calls.join("\n"));
    assert.equal(calls.at(-1), "set org.gnome.system.proxy mode 'manual'");

    await box.click();
    await until(() => assert.equal(ll.config().sysProxy, false));
    assert.equal(ll.sw.calls().at(-1), "set org.gnome.system.proxy mode 'none'");
  });

  test("turbo downloads only full http(s) links, and the download shows with its links", async () => {
    const downloads = [];
    const onDownload = (d) => downloads.push(d);
    page.on("download", onDownload);
    for (const bad of ["example.com/big-file.zip", "ftp://example.com/f.zip", "HTTPS://example.com/f.zip", "   "]) {
      await page.fill("#turboUrl", bad);
      await page.click("#turboGo");
      assert.deepEqual(await toast(page), { shown: true, text: "Paste a full http(s) link" }, bad);
    }
    const name = "<img src=x onerror=alert(3)>.zip";
    origin.fileName = name;
    const link = `http://127.0.0.1:${origin.port}/files/big-file.zip?x=1&y=2`;
    await page.fill("#turboUrl", `  ${link} `);
    await page.click("#turboGo");
    await until(() => assert.equal(downloads.length, 1, "one download, for the valid link only"), 10000);
    page.off("download", onDownload);
    const u = new URL(downloads[0].url());
    assert.equal(u.pathname, "/turbo");
    assert.equal(u.searchParams.get("token"), ll.token());
    assert.equal(u.searchParams.get("url"), link);
    assert.ok(origin.file.equals(fs.readFileSync(await downloads[0].path())), "the file arrived whole");

    const names = (await ll.state()).adapters.map((a) => a.name);
    await until(async () => {
      const job = await page.$eval(".job", (j) => ({
        title: j.querySelector(".title").textContent,
        bar: j.querySelector(".bar i").style.width,
        split: [...j.querySelectorAll(".split i")].map((i) => [i.title.split(":")[0], getComputedStyle(i).backgroundColor]),
        links: j.querySelector(".links").textContent,
      }));
      assert.match(job.title, /^<img src=x onerror=alert\(3\)>\.zipmerged · 100% · \d+\.\d Mbit\/s average$/);
      assert.equal(job.bar, "100%");
      assert.deepEqual(job.split.map(([n]) => n).sort(), [...names].sort());
      for (const [n, color] of job.split) assert.equal(color, LINK_RGB[names.indexOf(n)], n);
      assert.match(job.links, /^\S+ \d+(\.\d)? [KM]B( · \S+ \d+(\.\d)? [KM]B){2}$/);
    });
    await page.screenshot({ path: path.join(ARTIFACTS, "dashboard-download-1280.png"), fullPage: true });
  });

  test("no dialog was opened", () => assert.deepEqual(page.dialogs, []));
});

describe("each link over time and what happened", { timeout: 150000 }, () => {
  let origin, ll, page;
  const stateRequests = [];
  before(async () => {
    origin = await startOrigin();
    origin.ips = { "127.0.0.2": "203.0.113.7", "127.0.0.3": "198.51.100.20" };
    ll = await startLoomlink({ adapters: [["Wi-Fi", "127.0.0.2"], ["Ethernet", "127.0.0.3"]], origin });
    page = await openPage();
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/state") stateRequests.push(Date.now()); });
    await page.goto(ll.url);
  });
  after(async () => {
    if (page) await page.close();
    if (ll) await ll.close();
    if (origin) origin.close();
  });

  const has = (events, re) => events.some((e) => re.test(e.text));

  test("the stream brings the events and each link's samples; polls stop while it is open", async () => {
    await until(async () => {
      const t = await readTimeline(page);
      assert.equal(t.feed, "live");
      for (const name of ["Wi-Fi", "Ethernet"]) {
        assert.ok(has(t.events, new RegExp(`^Adapter ${name} found: virtual, at 127\\.0\\.0\\.\\d\\.$`)), name);
        assert.ok(has(t.events, new RegExp(`^${name} is online \\(public address \\S+, \\d+ ms\\)\\.$`)), name);
        assert.ok(has(t.events, new RegExp(`^Speed test of ${name}: \\d+\\.\\d Mbit/s\\.$`)), name);
        assert.match(t.legend[name], /online/);
      }
      assert.ok(t.samples >= 3, `${t.samples} samples`);
    }, 30000);
    const polled = stateRequests.length;
    // A while of the stream: two more samples have come over it.
    const seen = (await readTimeline(page)).samples;
    await until(async () => assert.ok((await readTimeline(page)).samples >= seen + 2));
    assert.ok(stateRequests.length - polled <= 1, "no state polls while the stream is open");
    // Speed tests moved bytes over both links: both have columns on the graph, in their cards' colours.
    const colours = await page.evaluate(() => {
      const cv = document.querySelector("#linkGraph"), g = cv.getContext("2d");
      const px = g.getImageData(0, 0, cv.width, cv.height).data;
      const seen = new Set();
      for (let i = 0; i < px.length; i += 4) seen.add(`rgb(${px[i]}, ${px[i + 1]}, ${px[i + 2]})`);
      const cards = [...document.querySelectorAll(".card")].map((c) => getComputedStyle(c).borderLeftColor);
      return { cards, drawn: cards.filter((c) => seen.has(c)) };
    });
    assert.equal(colours.cards.length, 2);
    assert.deepEqual(colours.drawn, colours.cards, "each card's colour is drawn on the graph");
  });

  test("a page opened later shows the samples taken before it opened", async () => {
    const earlier = (await readTimeline(page)).samples;
    assert.ok(earlier >= 5, `${earlier} samples`);
    const late = await openPage(ll.url);
    try {
      // The stream's newest sample may land before the history: both end up on the graph.
      await until(async () => assert.ok((await readTimeline(late)).samples >= earlier, "the history before the page"), 5000);
    } finally {
      await late.close();
    }
  });

  test("a link that goes offline and comes back: events, words in the legend, the graph's lane", async () => {
    const traffic = proxiedDownloads(ll, origin, 4);
    try {
      origin.down = new Set(["127.0.0.3"]);
      await page.click("#rescan");  // probes at once rather than at the next period
      await until(async () => {
        const t = await readTimeline(page);
        assert.ok(has(t.events, /^Ethernet went offline: 503 Service Unavailable\.$/), JSON.stringify(t.events));
        assert.match(t.legend.Ethernet, /offline/);
        const eth = (await cardsByName(page)).Ethernet;
        assert.equal(eth.figs[3], "offline", "offline in words on the card too");
      }, 20000);
      await until(async () => assert.match((await readTimeline(page)).legend.Ethernet, /offline \d+ s in 10 min, last at /));
      await shots("timeline");
      origin.down.clear();
      await page.click("#rescan");
      await until(async () => {
        const t = await readTimeline(page);
        assert.ok(has(t.events, /^Ethernet is back online \(public address 198\.51\.100\.20, \d+ ms\)\.$/));
        assert.match(t.legend.Ethernet, /^Ethernetonline/);
      }, 20000);
    } finally {
      traffic.stop();
    }
  });

  async function shots(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-1280.png`), fullPage: true });
    await page.setViewportSize({ width: 400, height: 900 });
    await until(async () =>
      assert.ok(await page.evaluate(() => document.querySelector("#linkGraph").getBoundingClientRect().width <= 400)));
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-400.png`), fullPage: true });
    const narrow = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      graph: document.querySelector("#linkGraph").getBoundingClientRect().width <= 400,
    }));
    assert.deepEqual(narrow, { scroll: 400, graph: true });
    await page.setViewportSize({ width: 1280, height: 900 });
  }

  test("the events list is reached by keyboard", async () => {
    await page.focus("#rescan");
    let reached = false;
    for (let i = 0; i < 20 && !reached; i++) {
      await page.keyboard.press("Shift+Tab");
      reached = await page.evaluate(() => document.activeElement.id === "events");
    }
    assert.ok(reached, "Shift+Tab from Rescan reaches the events list");
  });

  test("after a restart the page takes up the stream again: every event once, the new run's too", async () => {
    const before = (await readTimeline(page)).events;
    await ll.stop();
    await until(async () => assert.notEqual((await readTimeline(page)).feed, "live"));
    await ll.restart();
    await until(async () => {
      const t = await readTimeline(page);
      assert.equal(t.feed, "live");
      const found = t.events.filter((e) => /^Adapter Wi-Fi found/.test(e.text));
      assert.equal(found.length, 2, "the first run's event and the new run's");
      assert.ok(has(t.events, /^Wi-Fi is online/));
    }, 30000);
    const after = (await readTimeline(page)).events;
    assert.equal(new Set(after.map((e) => e.id)).size, after.length, "no event twice");
    assert.deepEqual(after.slice(after.length - before.length), before, "nothing of the first run lost");
    const ids = after.map((e) => e.id);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a), "newest first");
  });

  test("no dialog was opened", () => assert.deepEqual(page.dialogs, []));
});

describe("status pill and settings", { timeout: 90000 }, () => {
  let origin, ll, page;
  before(async () => {
    origin = await startOrigin();
    origin.ips = { "127.0.0.2": "203.0.113.7", "127.0.0.3": "203.0.113.7" };  // one router
    origin.down = new Set(["*"]);
    ll = await startLoomlink({ adapters: [["Wi-Fi", "127.0.0.2"], ["Ethernet", "127.0.0.3"]], origin });
    page = await openPage(ll.url);
  });
  after(async () => {
    if (page) await page.close();
    if (ll) await ll.close();
    if (origin) origin.close();
  });

  test("no link, one link, same network, merging, failover, stopped and back", async () => {
    await until(async () => {
      assert.deepEqual(await pill(page), { text: "No internet link", color: COLOR.bad });
      for (const c of await readCards(page)) {
        assert.equal(c.dot, "bad");
        assert.equal(c.figs[3], "offline");
        assert.match(c.problem, /^No internet: \S/);
        assert.deepEqual(c.badges, ["test"]);
      }
    });

    origin.down = new Set(["127.0.0.3"]);
    await page.click("#rescan");
    await until(async () => {
      assert.deepEqual(await pill(page), { text: "Single connection — add a second to merge", color: COLOR.warn });
      const { "Wi-Fi": wifi, Ethernet: eth } = await cardsByName(page);
      assert.equal(wifi.dot, "good");
      assert.equal(wifi.problem, "");
      assert.equal(eth.dot, "bad");
    });

    // Both online behind one router: one of them is the other's twin (the faster one leads) and
    // stays out of use until the box is ticked.
    const twins = (cards) => {
      const [a, b] = cards;
      return a.badges.length > 1 && a.badges[1].startsWith("same") ? [a, b] : [b, a];
    };
    origin.down.clear();
    await page.click("#rescan");
    await until(async () => {
      const [twin, lead] = twins(await readCards(page));
      assert.deepEqual(twin.badges, ["test", "same network as " + lead.name]);
      assert.deepEqual(lead.badges, ["test", "in use"]);
      assert.equal(twin.dot, "warn");
      assert.equal((await pill(page)).text, "Single connection — add a second to merge");
    });
    await page.check("#same");
    await until(async () => {
      assert.equal(ll.config().useSameNetwork, true);
      assert.deepEqual(await pill(page), { text: "Merging 2 connections", color: COLOR.good });
      const [twin, lead] = twins(await readCards(page));
      assert.deepEqual(twin.badges, ["test", "same network as " + lead.name, "in use"]);
    });

    await page.selectOption("#mode", "failover");
    await page.locator("#mode").blur();
    await until(async () => {
      assert.equal(ll.config().mode, "failover");
      assert.deepEqual(await pill(page), { text: "Failover mode", color: COLOR.warn });
    });
    await sleep(1200);
    assert.equal(await page.inputValue("#mode"), "failover");

    await ll.stop();
    await until(async () => assert.deepEqual(await pill(page), { text: "Loom-Link stopped", color: COLOR.bad }));
    assert.equal((await readCards(page)).length, 2, "the last rendering stays");

    await ll.restart();  // same home, so the page's token is still good and the settings are back
    await until(async () => assert.deepEqual(await pill(page), { text: "Failover mode", color: COLOR.warn }), 20000);
    assert.equal(await page.isChecked("#same"), true);
  });

  test("the enabled box is saved and keeps its state across polls", async () => {
    const wifiEnabled = card(page, "Wi-Fi").getByLabel("enabled", { exact: true });
    await wifiEnabled.uncheck();
    await until(() => assert.deepEqual(ll.config().disabled, { "Wi-Fi": true }));
    await until(async () => assert.deepEqual((await cardsByName(page))["Wi-Fi"].badges, ["test"]));
    await sleep(1200);
    assert.equal(await wifiEnabled.isChecked(), false);

    await wifiEnabled.check();
    await until(() => assert.deepEqual(ll.config().disabled, {}));
    await sleep(1200);
    assert.equal(await wifiEnabled.isChecked(), true);
  });
});

describe("texts from the state document", { timeout: 60000 }, () => {
  const SCRIPT = "<script>alert(1)</script>&";
  const IMG = "<img src=x onerror=alert(1)>&";
  let origin, ll;
  before(async () => {
    origin = await startOrigin();
    origin.ips = { "127.0.0.2": "203.0.113.7", "127.0.0.3": "198.51.100.20" };
    ll = await startLoomlink({ adapters: [[SCRIPT, "127.0.0.2"], ["Wi-Fi", "127.0.0.3"]], origin });
  });
  after(async () => {
    if (ll) await ll.close();
    if (origin) origin.close();
  });

  // The real document, changed on its way to the page where the program cannot make the case.
  async function rewriting(page, edit) {
    const box = { edit };
    await withoutStream(page);
    await page.route("**/api/state", async (route) => {
      try {
        const resp = await route.fetch();
        await route.fulfill({ response: resp, json: box.edit(await resp.json()) });
      } catch (e) {
        await route.abort().catch(() => {});  // the page or the program has gone
      }
    });
    return box;
  }

  test("names, kinds and file names with markup show literally and run nothing", async () => {
    const page = await openPage();
    const doc = await rewriting(page, (s) => s);
    await page.goto(ll.url);
    await until(async () => assert.deepEqual((await readCards(page)).map((c) => c.name), [SCRIPT, "Wi-Fi"]));
    assert.equal(await page.locator("#cards script").count(), 0);

    // The first adapter leaves and another comes (at the end); kinds get their labels.
    doc.edit = (s) => {
      s.adapters[0].name = IMG;
      s.adapters[0].kind = "cellular";
      s.adapters[1].kind = "<i>bluetooth</i>";
      s.jobs = [
        { id: 2, name: "<img src=x onerror=alert(2)>.zip", total: -1, done: 5e6, mode: "single", finished: false,
          failed: false, mbps: 4, byAdapter: { "Wi-Fi": 5e6 } },
        { id: 1, name: "disk.img", total: 200e6, done: 50e6, mode: "merged", finished: false, failed: true,
          mbps: 12.345, byAdapter: { "Wi-Fi": 30e6, gone: 20e6 } },
      ];
      return s;
    };
    await until(async () => {
      const cards = await readCards(page);
      assert.deepEqual(cards.map((c) => c.name), ["Wi-Fi", IMG]);
      assert.deepEqual(cards[0].badges[0], "<i>bluetooth</i>");
      assert.deepEqual(cards[1].badges[0], "Mobile");
      assert.equal(await page.locator(".job").count(), 2);
    });
    const jobs = await page.$$eval(".job", (js) => js.map((j) => ({
      title: j.querySelector(".title").textContent,
      bar: j.querySelector(".bar i").style.width,
      split: [...j.querySelectorAll(".split i")].map((i) => [i.style.width, getComputedStyle(i).backgroundColor, i.title]),
      links: j.querySelector(".links").textContent,
    })));
    assert.deepEqual(jobs, [
      { title: "<img src=x onerror=alert(2)>.zipsingle link · 0% · 4.0 Mbit/s average", bar: "0%",
        split: [["100%", "rgb(167, 139, 250)", "Wi-Fi: 5.0 MB"]], links: "Wi-Fi 5.0 MB" },
      { title: "disk.imgmerged · 25% · 12.3 Mbit/s average · stopped", bar: "25%",
        split: [["60%", "rgb(167, 139, 250)", "Wi-Fi: 30.0 MB"], ["40%", "rgb(76, 201, 240)", "gone: 20.0 MB"]],
        links: "Wi-Fi 30.0 MB · gone 20.0 MB" },
    ]);
    // Markup would have added elements: every card and job title has the same shape.
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(new Set((await readCards(page)).map((c) => c.elements)).size, 1);
    assert.equal(await page.locator(".job .title > *").count(), 4);

    // A refused change shows the server's text.
    await card(page, IMG).getByLabel("enabled", { exact: true }).uncheck();
    await until(async () => assert.deepEqual(await toast(page), { shown: true, text: "unknown adapter" }));

    // The adapter is back: a new card at the end; the one that left is gone.
    doc.edit = (s) => s;
    await until(async () => {
      assert.deepEqual((await readCards(page)).map((c) => c.name), ["Wi-Fi", SCRIPT]);
      assert.equal(await page.locator(".job").count(), 0);
    });
    // Its name travels whole, "&" and all.
    await card(page, SCRIPT).getByLabel("enabled", { exact: true }).uncheck();
    await until(() => assert.deepEqual(ll.config().disabled, { [SCRIPT]: true }));
    await card(page, SCRIPT).getByLabel("enabled", { exact: true }).check();
    await until(() => assert.deepEqual(ll.config().disabled, {}));
    await sleep(500);
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });

  test("small rates stay low on the graph (scale floor of 10 Mbit/s); a bad reply shows stopped", async () => {
    const page = await openPage();
    const doc = await rewriting(page, (s) => Object.assign(s, { rateDown: 500000 }));  // 4 Mbit/s
    await page.goto(ll.url);
    await until(async () => assert.equal(await page.textContent("#down"), "4.0"));
    await sleep(1500);
    // Topmost drawn pixel in the first columns: y = 90 - 4 - 0.4 * 78 ≈ 55 (without the floor it would be 8).
    const top = await page.$eval("#graph", (cv) => {
      const px = cv.getContext("2d").getImageData(2, 0, 1, cv.height).data;
      for (let y = 0; y < cv.height; y++) if (px[y * 4 + 3] > 200) return y;
      return -1;
    });
    assert.ok(top >= 50 && top <= 58, `line at y=${top}`);

    // A reply that is not the state document counts as a failed poll; a good one restores the pill.
    doc.edit = () => ({ ok: true });
    await until(async () => assert.deepEqual(await pill(page), { text: "Loom-Link stopped", color: COLOR.bad }));
    assert.equal(await page.textContent("#down"), "4.0", "the last rendering stays");
    doc.edit = (s) => s;
    await until(async () => assert.equal((await pill(page)).text, "Merging 2 connections"));
    await page.close();
  });
});

test("without adapters or a stream the page shows the empty note and keeps polling", { timeout: 60000 }, async () => {
  const origin = await startOrigin();
  const ll = await startLoomlink({ adapters: [], origin });
  const page = await openPage();
  await withoutStream(page);
  await page.goto(ll.url);
  try {
    await until(async () => {
      assert.deepEqual(await pill(page), { text: "No internet link", color: COLOR.bad });
      assert.equal(await page.isVisible("#empty"), true);
    });
    assert.equal(await page.locator(".card").count(), 0);
    const polls = [];
    page.on("request", (r) => { if (r.url().endsWith("/api/state")) polls.push(Date.now()); });
    await sleep(3200);
    assert.ok(polls.length >= 2 && polls.length <= 4, `${polls.length} polls in 3.2 s`);
  } finally {
    await page.close();
    await ll.close();
    origin.close();
  }
});
