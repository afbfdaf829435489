// The gallery that zra.exe serves under Wine, in headless Chromium on Linux: the page
// shows a tile for every entry and the pictures' thumbnails load, and the path tricks
// are refused. Short on purpose: the whole gallery is tried against the Linux zra in
// tests/view/browser.
//
// Usage: node gallery.cjs URL ENTRIES TITLE CHROMIUM   (playwright-core on NODE_PATH)
"use strict";
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");

const [url, entries, title, executablePath] = process.argv.slice(2);

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(url);
    await page.waitForFunction(
      (n) => document.querySelectorAll(".tile[data-position]").length === n, Number(entries));
    assert.equal(await page.textContent("#title"), title);
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".tile[data-position] img")].every((img) => img.complete));
    // The first tile is a bitmap of samples/, which every build decodes.
    const first = await page.$eval(".tile[data-position]", (tile) => {
      const img = tile.querySelector("img");
      return { name: tile.querySelector(".name").textContent, width: img ? img.naturalWidth : 0 };
    });
    assert.match(first.name, /\.BMP$/);
    assert.ok(first.width > 0, first.name + ": its thumbnail did not load");

    const thumb = await page.request.get(new URL("/entry/1/thumb.png", url).href);
    assert.equal(thumb.status(), 200);
    assert.deepEqual([...(await thumb.body()).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    // Sent as typed, from the page's own origin, as a hostile page's script would.
    for (const trick of ["/%2e%2e/%2e%2e/windows/win.ini", "/entry/..%5C..%5Cwin.ini/raw",
                         "/Z:%5Cetc%5Cpasswd", "/entry/1/raw%00"]) {
      const status = await page.evaluate(
        async (t) => (await fetch(t, { cache: "no-store" })).status, trick);
      assert.equal(status, 404, trick);
    }
    assert.deepEqual(problems, [], "errors on the page");
  } finally {
    await browser.close();
  }
}

main().then(
  () => console.log("-- zra.exe view in Chromium: the tiles, a thumbnail, the tricks refused"),
  (error) => {
    console.error("FAILED:", error);
    process.exit(1);
  });
