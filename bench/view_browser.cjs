// Part of bench/view.sh: headless Chromium on a running `zra view` of a large archive.
// Prints the time from opening the page to every thumbnail of the first screen loaded,
// and from a jump to the middle of the list to its screen loaded, in milliseconds, with
// the number of tiles drawn and the page's height in pixels.
//
// Usage: node view_browser.cjs URL CHROMIUM   (playwright-core on NODE_PATH)
"use strict";

const { chromium } = require("playwright-core");

const [url, executablePath] = process.argv.slice(2);

// Resolves once every tile on screen is filled and its thumbnail has loaded or failed.
function screenLoaded(page) {
  return page.waitForFunction(() => {
    const tiles = [...document.querySelectorAll(".tile")];
    const visible = tiles.filter((tile) => {
      const box = tile.getBoundingClientRect();
      return box.bottom > 0 && box.top < window.innerHeight;
    });
    return visible.length > 0 && visible.every((tile) => !tile.classList.contains("loading")) &&
      visible.every((tile) => [...tile.querySelectorAll("img")].every((img) => img.complete));
  }, null, { polling: 10, timeout: 120000 });
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const t0 = Date.now();
    await page.goto(url);
    await screenLoaded(page);
    const first = Date.now() - t0;
    const tiles = await page.$$eval(".tile", (list) => list.length);
    const height = await page.evaluate(() => document.documentElement.scrollHeight);

    const t1 = Date.now();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    await screenLoaded(page);
    const middle = Date.now() - t1;
    // One line for bench/view.sh: first-screen ms, middle-screen ms, tiles drawn, page height.
    console.log(`${first} ${middle} ${tiles} ${height}`);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error("view_browser:", error);
  process.exit(1);
});
