// The gallery page in headless Chromium: the tiles' names and count, thumbnails that
// load, the filter (words and patterns) and its state in the address, the arrow keys,
// the detail view and its downloads compared byte for byte with `zra cat` and
// `zra extract --png`, where long names break, the refusal of another site's page, and
// with --edit a picture dropped on the detail view replacing its entry. Saves the two
// screenshots of the README, and one of long names beside the archive.
//
// Usage: node gallery.test.cjs URL ZRA ARCHIVE CHROMIUM DOCS   (playwright-core on NODE_PATH)
"use strict";

const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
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

// The position of the tile that has the focus, or null.
async function focused(page) {
  return page.evaluate(() => {
    const tile = document.activeElement.closest(".tile[data-position]");
    return tile ? Number(tile.dataset.position) : null;
  });
}

// Starts `zra view` on `file` and gives its address and the process.
async function startView(file, ...options) {
  const server = spawn(zra, ["view", file, "--port", "0", ...options],
    { stdio: ["ignore", "pipe", "inherit"] });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (data) => {
      out += data;
      if (out.includes("\n")) resolve(out.split("\n")[0]);
    });
    server.on("exit", () => reject(new Error("zra view ended before its address")));
  });
  return { address, server };
}

// Per tile, its name's lines as the browser laid them out.
async function nameLines(page) {
  return page.$$eval(".tile[data-position] .name", (nodes) => nodes.map((node) => {
    const lines = [];
    let top = null;
    for (const text of node.childNodes) {
      if (text.nodeType !== Node.TEXT_NODE) continue;
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect) continue;
        if (top === null || Math.abs(rect.top - top) > 4) {
          lines.push("");
          top = rect.top;
        }
        lines[lines.length - 1] += text.data[i];
      }
    }
    return lines;
  }));
}

// The colour of the middle pixel of an image element's picture.
async function middlePixel(page, selector) {
  return page.$eval(selector, (img) => {
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    return [...context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data];
  });
}

// zra view --edit on a copy of the archive: a picture dropped on a DXT1 entry's detail
// view replaces it, the tile and the detail redraw from the new entry, and the archive
// tests clean with the entry in its own format and size.
async function dropReplacesTheEntry(context) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "zra-gallery-edit-"));
  const copy = path.join(folder, "edit.zra");
  fs.copyFileSync(archive, copy);
  const target = "METAL_PLATE.DDS";
  const before = execFileSync(zra, ["cat", copy, target]);
  const edit = await startView(copy, "--edit");
  try {
    assert.match(edit.address, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
    const page = await context.newPage();
    await page.goto(edit.address);
    await waitForTiles(page, names.length);
    const tile = '.tile[data-position="' + names.indexOf(target) + '"] img';
    await page.waitForFunction((s) => document.querySelector(s).complete, tile);
    const old = await middlePixel(page, tile);
    await page.click(".tile[data-position] >> text=" + target);
    await page.waitForSelector("#detail-replace:not([hidden])");
    // A pure magenta picture of the entry's size, dropped as a file from the desktop is.
    await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 128;
      const context = canvas.getContext("2d");
      context.fillStyle = "#ff00ff";
      context.fillRect(0, 0, 128, 128);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
      const dropped = new DataTransfer();
      dropped.items.add(new File([blob], "magenta.png", { type: "image/png" }));
      const stage = document.getElementById("detail-stage");
      for (const type of ["dragenter", "dragover", "drop"]) {
        stage.dispatchEvent(new DragEvent(type, { dataTransfer: dropped, bubbles: true, cancelable: true }));
      }
    });
    await page.waitForFunction(() =>
      /^(Replaced|Not replaced)/.test(document.getElementById("detail-replace-note").textContent));
    assert.equal(await page.textContent("#detail-replace-note"),
      "Replaced: METAL_PLATE.DDS: DXT1, 128x128, 1 mip level");
    await page.waitForFunction(() => {
      const img = document.getElementById("detail-image");
      return img.complete && img.naturalWidth > 0 && /\?v=1$/.test(img.src);
    });
    assert.deepEqual(await middlePixel(page, "#detail-image"), [255, 0, 255, 255]);
    await page.keyboard.press("Escape");
    await page.waitForFunction((s) => {
      const img = document.querySelector(s);
      return img && img.complete && /\?v=1$/.test(img.src);
    }, tile);
    const now = await middlePixel(page, tile);
    assert.notDeepEqual(now, old);
    assert.deepEqual(now, [255, 0, 255, 255], "the tile shows the new picture");

    // A picture chosen with the button instead, and not a PNG: the page draws it into
    // one, and the entry keeps its own format.
    await page.click(".tile[data-position] >> text=GRASS.TGA");
    await page.waitForSelector("#detail-replace:not([hidden])");
    await page.setInputFiles("#detail-replace-file", {
      name: "wood.jpg", mimeType: "image/jpeg", buffer: content("WOOD_FLOOR.JPG"),
    });
    await page.waitForFunction(() =>
      /^(Replaced|Not replaced)/.test(document.getElementById("detail-replace-note").textContent));
    assert.match(await page.textContent("#detail-replace-note"), /^Replaced: GRASS\.TGA: TGA /);
    await page.close();
    assert.match(execFileSync(zra, ["info", copy, "GRASS.TGA"], { encoding: "utf8" }), /format: +TGA\n/);

    assert.match(execFileSync(zra, ["test", copy], { encoding: "utf8" }), /none damaged/);
    const info = execFileSync(zra, ["info", copy, target], { encoding: "utf8" });
    assert.match(info, /format: +DDS\/DXT1\n/);
    assert.match(info, /width: +128\n/);
    assert.ok(!execFileSync(zra, ["cat", copy, target]).equals(before), "the entry is unchanged");
    assert.deepEqual(execFileSync(zra, ["list", copy], { encoding: "utf8" }).split("\n").filter(Boolean),
      names, "the entries, in their order");
  } finally {
    edit.server.kill("SIGTERM");
    fs.rmSync(folder, { recursive: true, force: true });
  }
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

    // Patterns as the commands take them, whole names, case ignored.
    await page.fill("#filter", "*.dds");
    await waitForTiles(page, 4);
    assert.deepEqual(await tileNames(page), names.filter((name) => name.endsWith(".DDS")));
    await page.fill("#filter", "h?ro*");
    await waitForTiles(page, 2);
    assert.deepEqual(await tileNames(page), ["HERO.ZMD", "HERO_WALK.ANM"]);

    // The filter and the kind live in the address: a reload shows the same, and so does
    // the address opened in another tab.
    await page.fill("#filter", "orb*");
    await page.selectOption("#kind", "dds");
    await waitForTiles(page, 1);
    await page.waitForFunction(() => location.search === "?filter=orb*&kind=dds" ||
      location.search === "?filter=orb%2A&kind=dds");
    const shared = page.url();
    await page.reload();
    await waitForTiles(page, 1);
    assert.deepEqual(await tileNames(page), ["ORB_RGBA.DDS"]);
    assert.equal(await page.inputValue("#filter"), "orb*");
    assert.equal(await page.inputValue("#kind"), "dds");
    assert.match(await page.textContent("#count"), /^1 of 13$/);
    const tab = await context.newPage();
    await tab.goto(url + "?filter=" + encodeURIComponent("h?ro*"));
    await waitForTiles(tab, 2);
    assert.deepEqual(await tileNames(tab), ["HERO.ZMD", "HERO_WALK.ANM"]);
    assert.equal(await tab.inputValue("#filter"), "h?ro*");
    await tab.goto(shared);
    await waitForTiles(tab, 1);
    assert.deepEqual(await tileNames(tab), ["ORB_RGBA.DDS"]);
    // A kind the archive doesn't have is dropped, not sent.
    await tab.goto(url + "?kind=nonesuch");
    await waitForTiles(tab, names.length);
    assert.equal(await tab.inputValue("#kind"), "");
    await tab.close();
    await page.fill("#filter", "");
    await page.selectOption("#kind", "");
    await waitForTiles(page, names.length);
    await page.waitForFunction(() => location.search === "");

    // The arrow keys move the focus between tiles, across and down the rows; Enter opens
    // the one it is on.
    const columns = await page.$$eval(".tile[data-position]", (tiles) =>
      tiles.filter((tile) => tile.style.top === tiles[0].style.top).length);
    assert.ok(columns > 1 && columns < names.length, "columns: " + columns);
    await page.focus('.tile[data-position="0"]');
    const keys = [
      ["ArrowRight", 1], ["ArrowRight", 2], ["ArrowDown", 2 + columns], ["ArrowLeft", 1 + columns],
      ["ArrowUp", 1], ["ArrowUp", 1], ["ArrowLeft", 0], ["ArrowLeft", 0], ["End", names.length - 1],
      ["ArrowDown", names.length - 1], ["Home", 0],
    ];
    for (const [key, position] of keys) {
      await page.keyboard.press(key);
      await page.waitForFunction((p) => {
        const tile = document.activeElement.closest(".tile[data-position]");
        return tile && Number(tile.dataset.position) === p;
      }, position);
    }
    assert.equal(await focused(page), 0);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#detail:not([hidden])");
    assert.equal(await page.textContent("#detail-name"), names[1]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#detail", { state: "hidden" });
    // From the filter, Down goes to the first tile.
    await page.focus("#filter");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement.dataset.position === "0");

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
    // Beside it the PNG, as extract --png writes it.
    const [pngDownload] = await Promise.all([
      page.waitForEvent("download"),
      page.click("#detail-png"),
    ]);
    assert.equal(pngDownload.suggestedFilename(), "ORB_GLOW.TGA.png");
    const extracted = fs.mkdtempSync(path.join(os.tmpdir(), "zra-gallery-png-"));
    try {
      execFileSync(zra, ["extract", "-q", "--png", "-C", extracted, archive, "ORB_GLOW.TGA"]);
      assert.ok(fs.readFileSync(await pngDownload.path()).equals(
        fs.readFileSync(path.join(extracted, "ORB_GLOW.TGA.png"))), "the PNG differs from extract --png's");
    } finally {
      fs.rmSync(extracted, { recursive: true, force: true });
    }
    // Without --edit nothing offers to write.
    assert.ok(!(await page.isVisible("#detail-replace")));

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

    // Long names break after '_', '-' or '.', not inside a word, and the page has its
    // icon. A second archive of such names, packed by zra from the fixture's bitmap.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "zra-gallery-"));
    const long = [  // in the order pack stores them
      "IMAGES_AIRCRAFT_FIGHTER_F16_ATTACK_CAMOUFLAGE.BMP",
      "SHORT.BMP",
      "TEXTURES-LEVEL01-WALLS-BRICK-RED-WORN.BMP",
      "UI.HUD.RADAR.SWEEP.OVERLAY.ALPHA.BMP",
    ];
    const bitmap = content(names.find((name) => name.endsWith(".BMP") && !noPreview.has(name)));
    try {
      for (const name of long) fs.writeFileSync(path.join(folder, name), bitmap);
      const packed = path.join(folder, "long.zra");
      execFileSync(zra, ["pack", "-q", folder, packed]);
      const second = await startView(packed);
      try {
        const names2 = await context.newPage();
        await names2.goto(second.address);
        await waitForTiles(names2, long.length);
        const lines = await nameLines(names2);
        assert.deepEqual(lines.map((l) => l.join("")), long);
        for (const [i, tile] of lines.entries()) {
          assert.ok(long[i] === "SHORT.BMP" || tile.length >= 2, long[i] + ": " + tile.join("|"));
          for (const line of tile.slice(0, -1)) assert.match(line, /[_.-]$/, long[i] + ": " + tile.join("|"));
        }
        const icon = await names2.evaluate(async () => {
          const link = document.querySelector("link[rel=icon]");
          const response = await fetch(link.href);
          return { type: response.headers.get("content-type"), body: await response.text() };
        });
        assert.equal(icon.type, "image/svg+xml");
        assert.match(icon.body, /^<svg /);
        // Beside the archive, not among the README's pictures: to look at by hand.
        await names2.screenshot({ path: path.join(path.dirname(archive), "gallery-long-names.png") });
        await names2.close();
      } finally {
        second.server.kill("SIGTERM");
      }
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }

    await dropReplacesTheEntry(context);

    assert.deepEqual(problems, [], "errors on the page");
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error("FAILED:", error);
  process.exit(1);
});
