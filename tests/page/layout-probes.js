// Geometry checks run inside the page, shared by the Chromium suite
// (tests/page) and the WebKitGTK window suite (tests/window). Each check
// answers a list of problems; an empty list means it holds.
(() => {
  const frames = (n) =>
    new Promise((resolve) => {
      const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
      next(n);
    });

  // Sends log entries the way the shell does: the stand-in bridge in the
  // Chromium suite, the real bridge's batch delivery in the window.
  function sendLogs(entries) {
    if (window.standIn) {
      for (const entry of entries) window.standIn.emit("log:new", entry);
    } else {
      window.orlentaBridge.__deliver(entries.map((entry) => ["log:new", entry]));
    }
  }

  // Entries of mixed lengths: one short line, lines that wrap, lines with
  // breaks of their own.
  const long = "远端请求失败：连接被拒绝 http://127.0.0.1:9/maps/satellite/12/3380/1552.webp ";
  function entries(firstSeq, count) {
    const list = [];
    for (let seq = firstSeq; seq < firstSeq + count; seq += 1) {
      const kind = (seq * 7) % 11;
      let message = `第 ${seq} 条：本地瓦片服务已启动`;
      if (kind === 3) message = long.repeat(2 + (seq % 4));
      if (kind === 7) message = `cloudflared 输出 ${seq}\n  第二行\n  第三行`;
      list.push({ seq, time: "09:05:03", level: kind === 3 ? "warn" : "info", message });
    }
    return list;
  }

  // Above any sequence number the tests' back ends reach.
  let nextSeq = 1_000_000;
  function send(count) {
    sendLogs(entries(nextSeq, count));
    nextSeq += count;
  }

  const box = () => document.querySelector(".log-box");
  const lines = () => document.querySelectorAll(".log-line");

  // The first row whose top is inside the log box: what the reader looks at.
  // Found chunk first, so rows of chunks out of view are never laid out.
  function topRow() {
    const top = box().getBoundingClientRect().top;
    const all = [...lines()];
    for (const chunk of document.querySelectorAll(".log-chunk")) {
      if (chunk.getBoundingClientRect().bottom <= top) continue;
      for (const row of chunk.querySelectorAll(".log-line")) {
        const y = row.getBoundingClientRect().top - top;
        if (y >= 0) return { index: all.indexOf(row), y };
      }
    }
    throw new Error("no row in view");
  }
  const rowY = (index) =>
    lines()[index].getBoundingClientRect().top - box().getBoundingClientRect().top;

  // Fills the log to `total` entries, in batches.
  async function fillLog(total) {
    while (lines().length < total) {
      send(Math.min(2500, total - lines().length));
      await frames(1);
    }
    await frames(3);
  }

  // Scrolls up from the bottom in steps of `step` pixels through at least
  // `chunks` chunk boundaries; at every step the row at the top must move
  // down by exactly the distance scrolled.
  async function scrollBack({ step, chunks }) {
    const problems = [];
    const el = box();
    el.scrollTop = el.scrollHeight;
    await frames(3);
    let crossed = 0;
    let chunk = lines()[topRow().index].parentElement;
    for (let i = 0; crossed < chunks && el.scrollTop > 0; i += 1) {
      const before = topRow();
      const distance = Math.min(step, el.scrollTop);
      el.scrollTop -= distance;
      await frames(3);
      const moved = rowY(before.index) - before.y;
      if (Math.abs(moved - distance) > 1) {
        problems.push(`step ${i}: row ${before.index} moved ${moved.toFixed(1)} px for ${distance}`);
      }
      const now = lines()[topRow().index].parentElement;
      if (now !== chunk) crossed += 1;
      chunk = now;
    }
    if (crossed < chunks) problems.push(`crossed only ${crossed} chunk boundaries`);
    return problems;
  }

  // With the log not following, entries arrive until the last chunk fills
  // and the next begins; the row in view must stay where it is.
  async function chunkFills() {
    const el = box();
    const chunkSize = document.querySelector(".log-chunk").querySelectorAll(".log-line").length;
    el.scrollTop = el.scrollHeight - el.clientHeight - 150;
    // A slow build may deliver the scroll event frames later; until the page
    // has seen it, it still follows the log, as it should.
    await frames(10);
    const before = topRow();
    const missing = chunkSize - (lines().length % chunkSize) + 3;
    send(missing);
    await frames(3);
    const moved = rowY(before.index) - before.y;
    return Math.abs(moved) > 1 ? [`row ${before.index} moved ${moved.toFixed(1)} px`] : [];
  }

  // Every statistic tile inside its panel, its figure on one line within the
  // tile at a legible size, its label on one line.
  function statTiles() {
    const problems = [];
    for (const tile of document.querySelectorAll(".tile-stat")) {
      const panel = tile.closest(".panel").getBoundingClientRect();
      const rect = tile.getBoundingClientRect();
      const value = tile.querySelector(".tile-stat-value");
      const label = tile.querySelector(".tile-stat-label");
      const name = `${label.textContent} ${value.textContent}`;
      if (rect.left < panel.left || rect.right > panel.right + 0.5) {
        problems.push(`${name}: tile outside its panel`);
      }
      if (value.scrollWidth > value.clientWidth + 0.5) problems.push(`${name}: figure overflows`);
      const size = parseFloat(getComputedStyle(value).fontSize);
      if (size < 10) problems.push(`${name}: figure at ${size}px`);
      for (const part of [value, label]) {
        const range = document.createRange();
        range.selectNodeContents(part);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (tops.size > 1) problems.push(`${name}: "${part.textContent}" on ${tops.size} lines`);
      }
    }
    return problems;
  }

  // The server address field and the map selector line up: one under the
  // other, they start and end at the same place; side by side (a wide
  // window), they stand on one line. Either way they are as high.
  function remoteForm() {
    const input = document.querySelector(".remote-input").getBoundingClientRect();
    const select = document.querySelector(".remote-select").getBoundingClientRect();
    const sideBySide = Math.abs(input.top - select.top) < 0.5;
    const problems = [];
    for (const side of sideBySide ? ["top", "height"] : ["left", "right", "height"]) {
      if (Math.abs(input[side] - select[side]) > 0.5) {
        problems.push(`${side}: field ${input[side]}, selector ${select[side]}`);
      }
    }
    return problems;
  }

  window.layoutProbes = { fillLog, scrollBack, chunkFills, statTiles, remoteForm, frames };
})();
