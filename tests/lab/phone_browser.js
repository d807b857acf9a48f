// A phone's browser: the system Chromium, headless, set to the shared proxy with its credentials (run in
// the lab's phone namespace). Loads one page and prints its status and the start of its text.
//   node phone_browser.js PROXY URL   (the password in LOOMLINK_SHARE_PASSWORD, never on the command line)
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require(path.join(__dirname, "../e2e/node_modules/playwright-core"));

(async () => {
  const [server, url] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "loomlink-phone-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    proxy: { server, username: "loomlink", password: process.env.LOOMLINK_SHARE_PASSWORD },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await context.newPage();
    const r = await page.goto(url, { timeout: 20000 });
    const text = await page.textContent("body");
    console.log(r.status() + " " + text.trim().split("\n")[0]);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
