// The gallery page in headless Chromium: the tiles' names and count, thumbnails that
// load, the filter, the detail view and a download compared byte for byte with
// `zra cat`, and the refusal of another site's page. Saves the two screenshots of the
// README.
//
// Usage: node gallery.test.cjs URL ZRA ARCHIVE CHROMIUM DOCS   (playwright-core on NODE_PATH)
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { chromium } = require("playwright-core");

const [url, zra, archive, executablePath, docs] = process.argv.slice(2);

// What the archive holds, as the other commands say it.
const names = execFileSync(zra, ["list", archive], { encoding: "utf8" }).split("\n").filter(Boolean);
const content = (name) => execFileSync(zra, ["cat", archive, name], { maxBuffer: 1 << 26 });
const isImage = (name) => /\.(bmp|tga|jpg|jpeg|dds)$/i.test(name);
// The fixture's images the decoder must refuse: a cut bitmap and a cube map.
const noPreview = new Set(["BROKEN.BMP", "SKYBOX.DDS"]);

async function tileNames(page) {
  return page.$$eval(".tile[data-position]", (tiles) =>
    tiles
      .sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position))
      .map((tile) => tile.querySelector(".name").textContent));
}

async function waitForTiles(page, count) {
  await page.waitForFunction(
    (n) => document.querySelectorAll(".tile[data-position]").length === n, count);
}

async function main() {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    // CI runs as root, where Chromium's sandbox can't start.
    args: ["--no-sandbox"],
  });
  try {
    const context = await browser.newContext({
      acceptDownloads: true,
      viewport: { width: 1280, height: 800 },
    });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error" && !/status of (400|404|422)/.test(message.text())) {
        problems.push(message.text());
      }
    });

    await page.goto(url);
    await waitForTiles(page, names.length);
    assert.deepEqual(await tileNames(page), names, "the tiles, in directory order");
    assert.equal(await page.textContent("#title"), path.basename(archive));

    // Every image's thumbnail loads; the two refused ones and the others show a badge.
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".tile[data-position] img")].every(
        (img) => img.complete));
    const thumbs = await page.$$eval(".tile[data-position]", (tiles) =>
      tiles.map((tile) => {
        const img = tile.querySelector("img");
        const badge = tile.querySelector(".badge");
        return {
          name: tile.querySelector(".name").textContent,
          width: img ? img.naturalWidth : 0,
          badge: badge ? badge.textContent : null,
        };
      }));
    for (const thumb of thumbs) {
      if (isImage(thumb.name) && !noPreview.has(thumb.name)) {
        assert.ok(thumb.width > 0, thumb.name + ": thumbnail did not load");
      } else if (noPreview.has(thumb.name)) {
        assert.match(thumb.badge, /no preview/, thumb.name);
      } else {
        assert.equal(thumb.width, 0, thumb.name);
        assert.ok(thumb.badge, thumb.name + ": no kind badge");
      }
    }
    await page.screenshot({ path: path.join(docs, "gallery.png") });

    // The filter: every word, case ignored; then the kind; then all again.
    await page.fill("#filter", "Orb");
    await waitForTiles(page, 2);
    assert.deepEqual(await tileNames(page), ["ORB_GLOW.TGA", "ORB_RGBA.DDS"]);
    assert.match(await page.textContent("#count"), /^2 of 13$/);
    await page.selectOption("#kind", "dds");
    await waitForTiles(page, 1);
    assert.deepEqual(await tileNames(page), ["ORB_RGBA.DDS"]);
    // More words than the server takes: the page says why nothing is shown.
    await page.fill("#filter", Array.from({ length: 33 }, (_, i) => "w" + i).join(" "));
    await page.waitForSelector("#empty:not([hidden])");
    assert.equal(await page.textContent("#empty"),
      "The filter was refused: filter too long: at most 32 different words.");
    await page.fill("#filter", "");
    await waitForTiles(page, 4);
    await page.selectOption("#kind", "");
    await waitForTiles(page, names.length);
    assert.deepEqual(await tileNames(page), names);

    // A narrower window lays the same tiles out again, in as many columns as fit (the
    // same number, then fewer), all inside it and none overlapping.
    for (const width of [1200, 640]) {
      await page.setViewportSize({ width, height: 1400 });
      await page.waitForTimeout(100);
      assert.deepEqual(await tileNames(page), names);
      const boxes = await page.$$eval(".tile[data-position]", (tiles) =>
        tiles.map((tile) => tile.getBoundingClientRect().toJSON()));
      for (const a of boxes) {
        assert.ok(a.left >= 0 && a.right <= width, "a tile outside a window " + width + " wide");
        for (const b of boxes) {
          const overlap = a !== b && a.left < b.right && b.left < a.right && a.top < b.bottom &&
            b.top < a.bottom;
          assert.ok(!overlap, "tiles overlap");
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => new Set([...document.querySelectorAll(".tile[data-position]")]
      .map((tile) => tile.style.top)).size === 3);

    // The detail view of an image with alpha: full size, its facts.
    await page.click(".tile[data-position] >> text=ORB_GLOW.TGA");
    await page.waitForSelector("#detail:not([hidden])");
    await page.waitForFunction(() => {
      const img = document.getElementById("detail-image");
      return img.complete && img.naturalWidth > 0;
    });
    assert.equal(await page.$eval("#detail-image", (img) => img.naturalWidth), 128);
    await page.waitForFunction(() => document.getElementById("detail-facts").textContent.includes("Alpha"));
    const facts = await page.$$eval("#detail-facts dt", (terms) =>
      Object.fromEntries(terms.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(facts["Format"], "TGA");
    assert.equal(facts["Width"], "128 px");
    assert.equal(facts["Height"], "128 px");
    assert.equal(facts["Alpha"], "yes");
    assert.equal(facts["Mip levels"], "1");
    assert.equal(await page.textContent("#detail-name"), "ORB_GLOW.TGA");
    await page.screenshot({ path: path.join(docs, "gallery-detail.png") });

    // The download: the entry's bytes, under its own name.
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.click("#detail-download"),
    ]);
    assert.equal(download.suggestedFilename(), "ORB_GLOW.TGA");
    const saved = fs.readFileSync(await download.path());
    assert.ok(saved.equals(content("ORB_GLOW.TGA")), "downloaded bytes differ from the entry");

    // Next and previous step through the list; Esc closes.
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.getElementById("detail-name").textContent === "HERO_WALK.ANM");
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => document.getElementById("detail-name").textContent === "ORB_GLOW.TGA");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail", { state: "hidden" });

    // An image that can't be decoded: its badge, and the reason.
    await page.click(".tile[data-position] >> text=BROKEN.BMP");
    await page.waitForSelector("#detail-note:not([hidden])");
    assert.match(await page.textContent("#detail-note"), /^no preview: /);
    assert.ok(await page.isVisible("#detail-badge"));
    assert.ok(!(await page.isVisible("#detail-image")));
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail", { state: "hidden" });

    // A page of another site on this computer (another port: the same site, another
    // origin) can't make the gallery decode for it: its image request is refused.
    const otherSite = http.createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end("<!doctype html><title>elsewhere</title>");
    });
    await new Promise((resolve) => otherSite.listen(0, "127.0.0.1", resolve));
    try {
      const other = await context.newPage();
      // The answer's status as it came, which the browser hides from the page (it blocks
      // another origin's image by its Cross-Origin-Resource-Policy too).
      const statuses = [];
      const asked = new Map();
      const cdp = await context.newCDPSession(other);
      await cdp.send("Network.enable");
      cdp.on("Network.requestWillBeSent", (event) => asked.set(event.requestId, event.request.url));
      cdp.on("Network.responseReceivedExtraInfo", (event) => {
        if ((asked.get(event.requestId) || "").startsWith(url)) statuses.push(event.statusCode);
      });
      await other.goto("http://127.0.0.1:" + otherSite.address().port + "/");
      const thumb = url + "entry/" + names.indexOf("ORB_GLOW.TGA") + "/full.png";
      const loaded = await other.evaluate((src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(true);
        img.onerror = () => resolve(false);
        img.src = src;
      }), thumb);
      assert.equal(loaded, false, "another site's page got an image");
      for (let wait = 0; wait < 50 && statuses.length === 0; ++wait) await other.waitForTimeout(100);
      assert.deepEqual(statuses, [403], "the gallery's answers to another site's page");
      await other.close();
    } finally {
      otherSite.close();
    }

    assert.deepEqual(problems, [], "errors on the page");
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error("FAILED:", error);
  process.exit(1);
});
