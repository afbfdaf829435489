// The gallery page: a virtualised grid over the server's paged entry list, so that an
// archive of any size costs only the tiles on screen. Names are only ever set as text.
"use strict";

const PAGE = 120;     // entries per /api/entries request
const GAP = 14;       // between tiles, in pixels
const OVERSCAN = 2;   // rows drawn beyond the visible ones
// Browsers stop laying out elements some 16 to 33 million pixels tall; a longer list is
// drawn in a grid this tall, its scroll position mapped onto the whole list.
const MAX_HEIGHT = 10000000;

// With zra view --edit the page's address carries the token every write must show.
const TOKEN = new URLSearchParams(location.search).get("token") || "";

const $ = (id) => document.getElementById(id);
const grid = $("grid");
const filterBox = $("filter");
const kindBox = $("kind");

const state = {
  query: "",        // the filter's query string, the key of everything below
  total: 0,
  pages: new Map(), // page number -> array of entries
  pending: new Map(),
  generation: 0,
  columns: 1,
  tileW: 176,
  tileH: 246,
  tiles: new Map(), // position -> tile element
  virtual: 0,       // the whole list's height in pixels
  height: 0,        // the grid's height: the same, or MAX_HEIGHT for a longer list
  archiveEntries: 0,
  detail: -1,       // position of the entry shown in the detail view, or -1
  focus: -1,        // position the arrow keys last moved to
  archive: 0,       // the server's generation of the archive: one more each write
  editable: false,  // pictures dropped on the detail view replace the entry
};

// An image route of the archive as the page knows it: a picture replaced is asked for
// anew, not taken from the browser's cache.
function imageUrl(index, what) {
  const url = "/entry/" + index + "/" + what;
  return state.archive ? url + "?v=" + state.archive : url;
}

function humanSize(bytes) {
  if (bytes < 0) return bytes + " B";
  if (bytes < 1024) return bytes + " B";
  const units = ["KiB", "MiB", "GiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return (value < 10 ? value.toFixed(1) : Math.round(value)) + " " + units[unit];
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The name as text, with a place to break after each '_', '-' and '.': long names made
// of words joined so wrap between the words, not inside them.
function breakableName(node, name) {
  let start = 0;
  for (let i = 0; i < name.length - 1; i++) {
    if ("_-.".includes(name[i])) {
      node.append(name.slice(start, i + 1), document.createElement("wbr"));
      start = i + 1;
    }
  }
  node.append(name.slice(start));
  return node;
}

function kindClass(kind) {
  return "k-" + kind.replace(/[^a-z0-9]/gi, "-");
}

function badge(kind, note, large) {
  const node = el("div", "badge " + kindClass(kind) + (large ? " large" : ""), kind);
  if (kind.length > 4) node.classList.add("long");
  if (note) {
    node.classList.add("broken");
    node.append(el("small", "", note));
  }
  return node;
}

async function getJson(url) {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) {
    // A request the server refuses (a filter of too many words) comes with its reason.
    const reason = response.status === 400 ? (await response.text()).trim() : "";
    const error = new Error(url + ": " + response.status);
    error.reason = reason;
    throw error;
  }
  return response.json();
}

// --- Paged data -------------------------------------------------------------------

function entryAt(position) {
  const page = state.pages.get(Math.floor(position / PAGE));
  return page ? page[position % PAGE] : undefined;
}

function loadPage(page) {
  if (state.pages.has(page) || state.pending.has(page)) return state.pending.get(page);
  const generation = state.generation;
  const url = "/api/entries?offset=" + page * PAGE + "&limit=" + PAGE + state.query;
  const request = getJson(url).then((data) => {
    if (generation !== state.generation) return;
    state.pending.delete(page);
    state.pages.set(page, data.entries);
    if (data.total !== state.total) {
      state.total = data.total;
      layout();
    } else {
      render();
    }
  }).catch((error) => {
    if (generation !== state.generation) return;
    state.pending.delete(page);
    if (page === 0 && error.reason) {
      state.total = 0;
      layout();
      $("empty").textContent = "The filter was refused: " + error.reason + ".";
    }
  });
  state.pending.set(page, request);
  return request;
}

async function entryAtLoaded(position) {
  if (!entryAt(position)) await loadPage(Math.floor(position / PAGE));
  return entryAt(position);
}

// --- The grid ---------------------------------------------------------------------

function layout() {
  const width = grid.clientWidth;
  const columns = Math.max(1, Math.floor((width + GAP) / (state.tileW + GAP)));
  if (columns !== state.columns) {
    state.columns = columns;
    clearTiles();
  }
  const rows = Math.ceil(state.total / columns);
  state.virtual = Math.max(0, rows * (state.tileH + GAP) - GAP);
  state.height = Math.min(state.virtual, MAX_HEIGHT);
  grid.style.height = state.height + "px";
  $("empty").hidden = state.total > 0;
  $("empty").textContent =
    state.archiveEntries > 0 ? "No entry matches the filter." : "The archive has no entries.";
  const shown = state.total.toLocaleString("en");
  $("count").textContent = state.query
    ? shown + " of " + state.archiveEntries.toLocaleString("en")
    : shown + " entries";
  render();
}

function clearTiles() {
  for (const tile of state.tiles.values()) tile.remove();
  state.tiles.clear();
}

function render() {
  const rowH = state.tileH + GAP;
  const view = window.innerHeight;
  const scrolled = window.scrollY - grid.offsetTop;
  let top = scrolled;
  if (state.virtual > state.height) {
    const fraction = Math.min(1, Math.max(0, scrolled) / Math.max(1, state.height - view));
    top = fraction * Math.max(0, state.virtual - view);
  }
  const shift = top - scrolled;  // 0 unless the list is longer than the grid
  const firstRow = Math.max(0, Math.floor(top / rowH) - OVERSCAN);
  const lastRow = Math.ceil((top + view) / rowH) + OVERSCAN;
  const first = firstRow * state.columns;
  const end = Math.min(state.total, (lastRow + 1) * state.columns);
  const used = state.columns * state.tileW + (state.columns - 1) * GAP;
  const left = Math.max(0, Math.floor((grid.clientWidth - used) / 2));

  for (const [position, tile] of state.tiles) {
    if (position < first || position >= end) {
      tile.remove();
      state.tiles.delete(position);
    }
  }
  for (let position = first; position < end; position++) {
    const entry = entryAt(position);
    const x = left + (position % state.columns) * (state.tileW + GAP) + "px";
    const y = Math.floor(position / state.columns) * rowH - shift + "px";
    const tile = state.tiles.get(position);
    if (tile && (entry === undefined || tile.dataset.index === String(entry.index))) {
      tile.style.left = x;
      tile.style.top = y;
      continue;
    }
    if (entry === undefined) loadPage(Math.floor(position / PAGE));
    const fresh = entry ? makeTile(entry, position) : makePlaceholder();
    fresh.style.left = x;
    fresh.style.top = y;
    if (tile) tile.replaceWith(fresh);
    else grid.append(fresh);
    state.tiles.set(position, fresh);
  }
}

function makePlaceholder() {
  const tile = el("div", "tile loading");
  tile.append(el("div", "thumb"), el("div", "name"));
  return tile;
}

function makeTile(entry, position) {
  const tile = el("div", "tile");
  tile.setAttribute("role", "listitem");
  tile.tabIndex = 0;
  tile.dataset.index = String(entry.index);
  tile.dataset.position = String(position);
  tile.title = entry.name;

  const thumb = el("div", "thumb");
  if (entry.image) {
    const img = el("img", "checker");
    img.alt = entry.name;
    img.decoding = "async";
    img.addEventListener("error", () => {
      thumb.classList.add("plain");
      img.replaceWith(badge(entry.kind, "no preview"));
    }, { once: true });
    img.src = imageUrl(entry.index, "thumb.png");
    thumb.append(img);
  } else {
    thumb.classList.add("plain");
    thumb.append(badge(entry.kind));
  }
  const meta = el("div", "meta");
  meta.append(el("span", "kind", entry.kind));
  let sizes = humanSize(entry.size);
  if (entry.packed_size !== entry.size) sizes += " \u2192 " + humanSize(entry.packed_size);
  meta.append(sizes);
  tile.append(thumb, breakableName(el("div", "name"), entry.name), meta);
  return tile;
}

grid.addEventListener("click", (event) => {
  const tile = event.target.closest(".tile[data-position]");
  if (tile) openDetail(Number(tile.dataset.position));
});
grid.addEventListener("keydown", (event) => {
  const tile = event.target.closest(".tile[data-position]");
  if (!tile || event.altKey || event.ctrlKey || event.metaKey) return;
  const position = Number(tile.dataset.position);
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    openDetail(position);
    return;
  }
  const moves = {
    ArrowLeft: position - 1,
    ArrowRight: position + 1,
    ArrowUp: position - state.columns,
    ArrowDown: position + state.columns,
    Home: 0,
    End: state.total - 1,
  };
  if (!(event.key in moves)) return;
  event.preventDefault();
  moveFocus(moves[event.key]);
});

// Focus goes to the tile at `position`, its page loaded and its row scrolled into view
// first when it is not drawn yet.
async function moveFocus(position) {
  if (position < 0 || position >= state.total) return;
  state.focus = position;
  await entryAtLoaded(position);
  if (state.focus !== position) return;
  let tile = state.tiles.get(position);
  if (!tile || !tile.dataset.position) {
    const row = Math.floor(position / state.columns);
    let top = row * (state.tileH + GAP);
    if (state.virtual > state.height) {
      top = top * Math.max(0, state.height - window.innerHeight) /
        Math.max(1, state.virtual - window.innerHeight);
    }
    window.scrollTo(0, grid.offsetTop + top - window.innerHeight / 3);
    render();
    tile = state.tiles.get(position);
  }
  if (tile && tile.dataset.position) tile.focus();
}

// --- Filter -----------------------------------------------------------------------

// The filter and the kind live in the page's address too, so that a reload or a link
// shows the same entries. True when the entries shown change.
function applyFilter() {
  const params = new URLSearchParams();
  const text = filterBox.value.trim();
  if (text) params.set("filter", text);
  if (kindBox.value) params.set("kind", kindBox.value);
  const search = params.toString();
  const own = new URLSearchParams(params);
  if (TOKEN) own.set("token", TOKEN);
  const address = own.toString();
  history.replaceState(null, "", address ? "?" + address : location.pathname);
  const query = search ? "&" + search : "";
  if (query === state.query) return false;
  state.query = query;
  state.generation++;
  state.pages.clear();
  state.pending.clear();
  clearTiles();
  window.scrollTo(0, 0);
  loadPage(0);
  return true;
}

let filterTimer = 0;
filterBox.addEventListener("input", () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(applyFilter, 150);
});
kindBox.addEventListener("change", applyFilter);
filterBox.addEventListener("keydown", (event) => {
  if (event.key === "ArrowDown" && state.total > 0) {
    event.preventDefault();
    moveFocus(0);
  }
});

// --- Detail view ------------------------------------------------------------------

function fact(list, name, value) {
  list.append(el("dt", "", name), el("dd", "", String(value)));
}

async function openDetail(position) {
  const entry = await entryAtLoaded(position);
  if (!entry) return;
  state.detail = position;
  const overlay = $("detail");
  overlay.hidden = false;
  $("detail-name").replaceChildren();
  breakableName($("detail-name"), entry.name);
  $("detail-position").textContent =
    (position + 1).toLocaleString("en") + " / " + state.total.toLocaleString("en");
  $("detail-prev").disabled = position === 0;
  $("detail-next").disabled = position + 1 >= state.total;
  const download = $("detail-download");
  download.href = "/entry/" + entry.index + "/raw";
  download.setAttribute("download", "");
  const png = $("detail-png");
  png.hidden = !entry.image;
  png.href = "/entry/" + entry.index + "/png";
  png.setAttribute("download", "");
  $("detail-replace").hidden = !(entry.image && state.editable);
  $("detail-replace-note").hidden = true;

  const image = $("detail-image");
  const note = $("detail-note");
  const big = $("detail-badge");
  note.hidden = true;
  big.hidden = true;
  image.hidden = !entry.image;
  image.removeAttribute("src");
  image.classList.remove("pixelated");
  image.style.width = "";
  image.style.height = "";
  image.alt = entry.name;
  if (entry.image) {
    image.onload = () => fitImage(image);
    const source = imageUrl(entry.index, "full.png");
    image.onerror = async () => {
      image.hidden = true;
      big.replaceChildren(entry.kind);
      big.className = "badge large broken" + (entry.kind.length > 4 ? " long" : "");
      big.hidden = false;
      // The image element keeps the reason to itself; the server says it in words.
      try {
        const response = await fetch(source, { cache: "no-store" });
        if (!response.ok && state.detail === position) {
          note.textContent = (await response.text()).trim();
          note.hidden = false;
        }
      } catch (error) {
        // Nothing more to say than the badge.
      }
    };
    image.src = source;
  } else {
    big.replaceChildren(entry.kind);
    big.className = "badge large " + kindClass(entry.kind) + (entry.kind.length > 4 ? " long" : "");
    big.hidden = false;
  }

  const list = $("detail-facts");
  list.replaceChildren();
  fact(list, "Entry", "#" + entry.index);
  fact(list, "Kind", entry.kind);
  fact(list, "Size", entry.size.toLocaleString("en") + " bytes (" + humanSize(entry.size) + ")");
  fact(list, "Packed", entry.packed_size.toLocaleString("en") + " bytes (" +
    humanSize(entry.packed_size) + ")");
  let details;
  try {
    details = await getJson("/api/entry/" + entry.index);
  } catch (error) {
    return;
  }
  if (state.detail !== position) return;
  download.setAttribute("download", details.download_name);
  png.setAttribute("download", details.download_name + ".png");
  fact(list, "Stored as", details.stored ? "stored" : "zlib stream");
  if (details.facts) {
    const f = details.facts;
    fact(list, "Format", f.format);
    fact(list, "Width", f.width + " px");
    fact(list, "Height", f.height + " px");
    if (f.volume) fact(list, "Depth", f.depth + " slices");
    fact(list, "Mip levels", f.mips);
    fact(list, "Alpha", f.alpha ? "yes" : "no");
    if (f.cube_map) fact(list, "Cube map", "yes");
  }
  if (details.problem) {
    note.textContent = details.problem;
    note.hidden = false;
  }
}

// Small textures are enlarged by a whole factor with hard pixel edges, as an editor
// shows them; large ones are fitted to the stage.
function fitImage(image) {
  const stage = image.parentElement;
  const w = image.naturalWidth, h = image.naturalHeight;
  if (!w || !h) return;
  const room = Math.min((stage.clientWidth - 48) / w, (stage.clientHeight - 48) / h);
  const scale = room >= 1 ? Math.min(8, Math.floor(room)) : room;
  image.style.width = Math.max(1, Math.round(w * scale)) + "px";
  image.style.height = Math.max(1, Math.round(h * scale)) + "px";
  image.classList.toggle("pixelated", scale > 1);
}

function closeDetail() {
  state.detail = -1;
  $("detail").hidden = true;
  $("detail-image").removeAttribute("src");
}

function step(delta) {
  const next = state.detail + delta;
  if (state.detail >= 0 && next >= 0 && next < state.total) openDetail(next);
}

$("detail-close").addEventListener("click", closeDetail);
$("detail-prev").addEventListener("click", () => step(-1));
$("detail-next").addEventListener("click", () => step(1));
$("detail").addEventListener("click", (event) => {
  if (event.target === $("detail")) closeDetail();
});
document.addEventListener("keydown", (event) => {
  if (state.detail >= 0) {
    if (event.key === "Escape") closeDetail();
    else if (event.key === "ArrowLeft") step(-1);
    else if (event.key === "ArrowRight") step(1);
    return;
  }
  if (event.key === "/" && document.activeElement !== filterBox) {
    event.preventDefault();
    filterBox.focus();
  }
});

// --- Replacing a picture (zra view --edit) ---------------------------------------

// A PNG as it is; any other picture the browser can read, drawn into a PNG.
async function asPng(file) {
  if (file.type === "image/png") return file;
  const bitmap = await createImageBitmap(file);
  const canvas = document.createElement("canvas");
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext("2d").drawImage(bitmap, 0, 0);
  return new Promise((resolve, reject) => canvas.toBlob((blob) =>
    blob ? resolve(blob) : reject(new Error("the picture could not be read")), "image/png"));
}

function showReplaceNote(text, failed) {
  const line = $("detail-replace-note");
  line.textContent = text;
  line.classList.toggle("failed", Boolean(failed));
  line.hidden = false;
}

// The server writes one picture at a time: drops are sent one after the other.
let writes = Promise.resolve();

function replacePicture(position, file) {
  writes = writes.then(() => sendPicture(position, file)).catch(() => {});
}

async function sendPicture(position, file) {
  const entry = entryAt(position);
  if (!entry || !entry.image) return;
  showReplaceNote("Writing " + file.name + " into " + entry.name + "\u2026");
  let response;
  try {
    response = await fetch("/api/entry/" + entry.index + "/picture", {
      method: "POST",
      headers: { "X-Zra-Token": TOKEN, "Content-Type": "image/png" },
      body: await asPng(file),
      cache: "no-store",
    });
  } catch (error) {
    showReplaceNote("Not replaced: " + (error.message || error), true);
    return;
  }
  if (!response.ok) {
    const reason = (await response.text()).trim();
    // The archive changed on disk: the server shows it as it is now, and so does the page.
    if (response.status === 409) await reloadArchive();
    showReplaceNote("Not replaced: " + reason, true);
    return;
  }
  const written = await response.json();
  await reloadArchive();
  if (state.detail === position) await openDetail(position);
  showReplaceNote("Replaced: " + written.note);
}

// Everything the page knows of the archive asked for again: its summary, the pages of
// entries and their tiles.
async function reloadArchive() {
  const archive = await getJson("/api/archive");
  showSummary(archive);
  state.archive = archive.generation;
  state.generation++;
  state.pages.clear();
  state.pending.clear();
  clearTiles();
  await loadPage(0);
  render();
}

const stage = $("detail-stage");
stage.addEventListener("dragover", (event) => {
  if (!state.editable || state.detail < 0) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = "copy";
  stage.classList.add("dropping");
});
stage.addEventListener("dragleave", () => stage.classList.remove("dropping"));
stage.addEventListener("drop", (event) => {
  stage.classList.remove("dropping");
  if (!state.editable || state.detail < 0) return;
  event.preventDefault();
  const file = event.dataTransfer.files[0];
  if (file) replacePicture(state.detail, file);
});
$("detail-replace-file").addEventListener("change", (event) => {
  const file = event.target.files[0];
  event.target.value = "";
  if (file && state.detail >= 0) replacePicture(state.detail, file);
});
$("detail-replace").addEventListener("click", () => $("detail-replace-file").click());

// --- Start ------------------------------------------------------------------------

let frame = 0;
function schedule() {
  if (!frame) {
    frame = requestAnimationFrame(() => {
      frame = 0;
      render();
    });
  }
}
window.addEventListener("scroll", schedule, { passive: true });
window.addEventListener("resize", () => layout());

function showSummary(archive) {
  state.archiveEntries = archive.entries;
  $("summary").textContent = archive.entries.toLocaleString("en") + " entries \u00b7 " +
    archive.images.toLocaleString("en") + " images \u00b7 " + humanSize(archive.file_length);
  const chosen = kindBox.value;
  kindBox.replaceChildren(kindBox.options[0]);
  for (const kind of archive.kinds) {
    const option = el("option", "", kind.kind + " (" + kind.entries.toLocaleString("en") + ")");
    option.value = kind.kind;
    kindBox.append(option);
  }
  kindBox.value = chosen;
  if (kindBox.selectedIndex < 0) kindBox.value = "";
}

async function start() {
  const style = getComputedStyle(document.documentElement);
  state.tileW = parseInt(style.getPropertyValue("--tile-w"), 10) || state.tileW;
  state.tileH = parseInt(style.getPropertyValue("--tile-h"), 10) || state.tileH;
  const archive = await getJson("/api/archive");
  document.title = archive.title + " \u2014 zra view";
  $("title").textContent = archive.title;
  state.archiveEntries = archive.entries;
  showSummary(archive);
  state.editable = archive.editable && TOKEN !== "";
  const params = new URLSearchParams(location.search);
  filterBox.value = params.get("filter") || "";
  kindBox.value = params.get("kind") || "";
  if (kindBox.selectedIndex < 0) kindBox.value = "";  // a kind this archive has not
  state.total = archive.entries;
  layout();
  if (!applyFilter()) loadPage(0);
}

start();
