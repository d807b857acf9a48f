// The pieces the dashboard tests run against: a local origin for probes and speed tests, the real
// loomlink with test adapters and a private home, a fake desktop proxy switch, and the system Chromium.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  throw new Error("playwright-core is missing: run `npm ci` in tests/e2e (./dev.sh test does)");
}

const BIN = process.env.LOOMLINK_BIN || path.join(__dirname, "../../build/loomlink");
const ARTIFACTS = process.env.LOOMLINK_E2E_ARTIFACTS || path.join(__dirname, "../../build/e2e-artifacts");
const CHROMIUM = process.env.LOOMLINK_CHROMIUM || "/usr/bin/chromium";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs check until it stops throwing; after `ms` the last failure is thrown.
async function until(check, ms = 15000, every = 150) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await sleep(every);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Bytes that differ from one 64 KiB block to the next, so a block out of place is caught.
function patterned(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 7 + (i >> 16)) & 0xff;
  return b;
}

// The probe answers a trace with the public address assigned to the connection's source address
// (each test adapter dials from its own 127.0.0.x); the speed URL answers a body of bytes.
async function startOrigin() {
  const o = {
    ips: {},             // source address -> public address it reports
    down: new Set(),     // source addresses (or "*") whose probes fail
    speedDelayMs: 0,     // wait before a speed body starts
    speedBytes: 32 << 20,
    file: patterned(6 << 20),
    fileName: "",        // sent as the attachment's file name when set
    port: 0,
  };
  const block = Buffer.alloc(256 << 10, 0x6c);
  const server = http.createServer((req, res) => {
    const from = String(req.socket.remoteAddress).replace(/^::ffff:/, "");
    if (req.url.startsWith("/trace")) {
      if (o.down.has("*") || o.down.has(from)) {
        res.writeHead(503, { "Content-Type": "text/plain" });
        res.end("unavailable\n");
        return;
      }
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(`fl=e2e\nh=origin\nip=${o.ips[from] || "198.51.100.1"}\nts=1\nvisit_scheme=http\n`);
      return;
    }
    if (req.url.startsWith("/down")) {
      const total = o.speedBytes;
      setTimeout(() => {
        res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": total });
        let sent = 0;
        const pump = () => {
          while (sent < total && !res.destroyed) {
            const n = Math.min(block.length, total - sent);
            sent += n;
            if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once("drain", pump);
          }
          res.end();
        };
        pump();
      }, o.speedDelayMs);
      return;
    }
    if (req.url.startsWith("/files/")) {
      // A file with single-range support, as download servers offer it.
      const total = o.file.length;
      const headers = { "Content-Type": "application/octet-stream", "Accept-Ranges": "bytes" };
      if (o.fileName) headers["Content-Disposition"] = `attachment; filename="${o.fileName}"`;
      const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
      if (!m) {
        res.writeHead(200, { ...headers, "Content-Length": total });
        res.end(o.file);
        return;
      }
      const start = Number(m[1]), end = Math.min(m[2] ? Number(m[2]) : total - 1, total - 1);
      if (start > end) {
        res.writeHead(416, { "Content-Range": `bytes */${total}` });
        res.end();
        return;
      }
      res.writeHead(206, { ...headers, "Content-Length": end - start + 1,
                           "Content-Range": `bytes ${start}-${end}/${total}` });
      res.end(o.file.subarray(start, end + 1));
      return;
    }
    if (req.url.startsWith("/slow")) {
      // About 2 MB/s for at most 10 s: traffic that stays on the rate figures for a while.
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      let ticks = 0;
      const t = setInterval(() => {
        if (res.destroyed || ++ticks > 330) {
          clearInterval(t);
          res.end();
          return;
        }
        res.write(block.subarray(0, 64 << 10));
      }, 30);
      res.on("close", () => clearInterval(t));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  o.port = server.address().port;
  o.close = () => {
    server.close();
    server.closeAllConnections();
  };
  return o;
}

// A stand-in for the desktop's proxy setting: it records its arguments and fails while the file
// "fail" lies beside it, with the text a real one prints for a missing schema.
function fakeSwitch(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const script = path.join(dir, "gsettings");
  fs.writeFileSync(script, [
    "#!/bin/sh",
    'here=$(dirname "$0")',
    'echo "$*" >> "$here/calls.log"',
    'if [ -e "$here/fail" ]; then echo "No such schema \\"org.gnome.system.proxy\\"" >&2; exit 1; fi',
    "exit 0",
    "",
  ].join("\n"), { mode: 0o755 });
  return {
    dir,
    fail(on) {
      const marker = path.join(dir, "fail");
      if (on) fs.writeFileSync(marker, "");
      else fs.rmSync(marker, { force: true });
    },
    calls() {
      try {
        return fs.readFileSync(path.join(dir, "calls.log"), "utf8").split("\n").filter(Boolean);
      } catch (e) {
        return [];
      }
    },
  };
}

// The real program with test adapters, its settings and token in a private home. restart() starts
// it again on the same ports and home, so an open page and its token stay valid.
async function startLoomlink({ adapters, origin }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "loomlink-e2e-"));
  const sw = fakeSwitch(path.join(home, "bin"));
  sw.fail(true);
  const uiPort = await freePort();
  const proxyPort = await freePort();
  const virtual = adapters.map(([name, ip]) => `${name}=${ip}`).join(",");
  const args = ["run", "-ui", `127.0.0.1:${uiPort}`, "-proxy", `127.0.0.1:${proxyPort}`, "-virtual", virtual,
                "-no-scan", "-probe-url", `http://127.0.0.1:${origin.port}/trace`,
                "-speed-url", `http://127.0.0.1:${origin.port}/down`];
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, "config"),
                PATH: `${sw.dir}:${process.env.PATH}` };
  const configDir = path.join(home, "config", "loomlink");
  let child = null, exited = null, running = false, output = "";

  const ll = {
    url: `http://127.0.0.1:${uiPort}/`,
    proxyAddr: `127.0.0.1:${proxyPort}`,
    configDir,
    sw,
    output: () => output,
    config: () => JSON.parse(fs.readFileSync(path.join(configDir, "config.json"), "utf8")),
    token: () => fs.readFileSync(path.join(configDir, "token"), "utf8").trim(),
    async state() {
      const r = await fetch(ll.url + "api/state", { headers: { "X-LoomLink-Token": ll.token() } });
      assert.equal(r.status, 200);
      return r.json();
    },
    async restart() {
      await ll.stop();
      child = spawn(BIN, args, { env, stdio: ["ignore", "pipe", "pipe"] });
      running = true;
      child.stdout.on("data", (d) => { output += d; });
      child.stderr.on("data", (d) => { output += d; });
      exited = new Promise((r) => {
        child.once("exit", () => { running = false; r(); });
        child.once("error", (e) => { output += `cannot start ${BIN}: ${e.message}\n`; running = false; r(); });
      });
      await until(async () => {
        assert.ok(running, "loomlink ended early:\n" + output);
        const r = await fetch(ll.url, { signal: AbortSignal.timeout(2000) });
        assert.equal(r.status, 200);
      }, 15000, 100);
    },
    async stop() {
      if (!running) return;
      child.kill("SIGTERM");
      const t = setTimeout(() => { if (running) child.kill("SIGKILL"); }, 5000);
      await exited;
      clearTimeout(t);
    },
    async close() {
      await ll.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await ll.restart();
  } catch (e) {
    await ll.close();
    throw e;
  }
  return ll;
}

// n slow downloads from the origin through loomlink's HTTP proxy, so the links carry traffic.
function proxiedDownloads(ll, origin, n) {
  const [host, port] = ll.proxyAddr.split(":");
  const reqs = [];
  for (let i = 0; i < n; i++) {
    const req = http.get({ host, port: Number(port), path: `http://127.0.0.1:${origin.port}/slow?${i}` }, (res) => {
      res.resume();
    });
    req.on("error", () => {});
    reqs.push(req);
  }
  return { stop: () => reqs.forEach((r) => r.destroy()) };
}

// The system Chromium, headless, in a fresh profile; nothing is downloaded.
async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "loomlink-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// What a person sees on each adapter card, in page order.
function readCards(page) {
  return page.$$eval(".card", (cards) => cards.map((c) => {
    const text = (sel) => c.querySelector(sel).textContent;
    const boxes = c.querySelectorAll("input[type=checkbox]");
    return {
      name: text(".name"),
      dot: c.querySelector(".dot").className.replace("dot", "").trim() || "bad",
      badges: [...c.querySelectorAll(".badge")].map((b) => b.textContent),
      addr: text(".addr"),
      figs: [...c.querySelectorAll(".figs b")].map((b) => b.textContent),
      share: c.querySelector(".share i").style.width,
      enabled: boxes[0].checked,
      backup: boxes[1].checked,
      conns: text(".conns"),
      sites: text(".sites"),
      problem: text(".problem"),
      elements: c.querySelectorAll("*:not(.badge)").length,  // markup in a text would add some
    };
  }));
}

// The same, keyed by adapter name.
async function cardsByName(page) {
  return Object.fromEntries((await readCards(page)).map((c) => [c.name, c]));
}

async function pill(page) {
  return page.$eval("#status", (p) => ({ text: p.textContent, color: getComputedStyle(p).color }));
}

const COLOR = { good: "rgb(61, 220, 151)", warn: "rgb(255, 184, 77)", bad: "rgb(255, 107, 129)" };

function card(page, name) {
  return page.locator(".card").filter({ has: page.locator(".name").getByText(name, { exact: true }) });
}

module.exports = {
  ARTIFACTS, COLOR, card, cardsByName, pill, proxiedDownloads, readCards, sleep, startBrowser, startLoomlink, startOrigin, until,
};
