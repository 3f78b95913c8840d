// A stand-in for the bridge the shell injects, for driving the built page in a
// browser. Runs before any page script. `window.standIn` lets the test send
// events, see the calls made and change the answers.
(() => {
  const options = window.standInOptions || {};
  const listeners = new Map();
  const calls = [];
  let seq = 0;
  const levels = ["info", "info", "success", "info", "warn", "info", "error"];
  const texts = [
    "正在加载地图数据...",
    "地图数据加载完成：5 张地图，12840 张瓦片",
    "cloudflared 已就绪",
    "隧道连接已建立：连接器 1 已注册到边缘节点 hkg08",
    "请求 /satellite/12/3380/1552.webp 未找到，已返回 404",
    "本地瓦片服务已启动：localhost:8080",
    "远端请求失败：连接被拒绝（http://127.0.0.1:9/maps）",
  ];
  const time = (n) => {
    const s = 9 * 3600 + 5 * 60 + n;
    const pad = (v) => String(v).padStart(2, "0");
    return `${pad(Math.floor(s / 3600) % 24)}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}`;
  };
  const entry = (message, level) => {
    seq += 1;
    return { seq, time: time(seq), level: level || levels[seq % levels.length], message: message || texts[seq % texts.length] };
  };
  const history = [entry("=== Orlenta ===", "info")];
  const historySize = options.historySize ?? 40;
  while (history.length < historySize) history.push(entry());

  const baseMaps = { "dark-matter": 1820, "osm-bright": 4096, positron: 2210, satellite: 3650, terrain: 1064 };
  let status = {
    running: false,
    connecting: false,
    localAddr: "localhost:8080",
    publicUrl: "",
    mapUrl: "",
    message: "未启动",
  };
  let overlay = options.overlay || {
    enabled: true,
    total: 1311,
    size: 28_734_976,
    maps: { "osm-bright": 1024, satellite: 287 },
    dataDir: "/home/operator/.local/share/orlenta/data",
  };
  const tiles = options.tiles || { total: 12840, size: 301_989_888, maps: baseMaps, loaded: true };

  function emit(event, payload) {
    const handlers = listeners.get(event) || [];
    for (const handler of [...handlers]) handler(payload);
  }

  const operations = {
    Status: () => status,
    TileInfo: () => tiles,
    GetLogs: () => history,
    OverlayInfo: () => overlay,
    Start: () => {
      status = {
        ...status,
        running: true,
        message: "运行中",
        publicUrl: "https://tiles.example.net",
        mapUrl: "https://map.example.net/?tiles=https%3A%2F%2Ftiles.example.net",
      };
      setTimeout(() => emit("status:change", status), 0);
      return null;
    },
    Stop: () => {
      status = { ...status, running: false, connecting: false, message: "已停止", publicUrl: "", mapUrl: "" };
      setTimeout(() => emit("status:change", status), 0);
      return null;
    },
    OpenExternal: () => null,
    ImportMapPackage: () => ({
      imported: 10,
      skipped: 1,
      failed: 2,
      maps: ["osm-bright", "satellite"],
      bytes: 245_760,
      details: [
        "跳过 readme.txt：不是 .webp 文件",
        "osm-bright/12/3380/1551.webp：不是有效的 WebP 图片",
        "satellite/9/420/198.webp：读取失败",
      ],
    }),
    ClearOverlay: () => {
      overlay = { enabled: false, total: 0, size: 0, maps: null, dataDir: "" };
      return null;
    },
    OpenDataDir: () => null,
    RemoteMaps: () => Object.keys(baseMaps).sort().map((name) => ({ name, tiles: baseMaps[name] })),
    CheckRemote: (url, map) => ({
      baseUrl: url,
      mapName: map,
      total: baseMaps[map] ?? 0,
      updatable: 37,
      unchanged: (baseMaps[map] ?? 0) - 39,
      notFound: 2,
      failed: 0,
      bytes: 1_153_434,
      firstRun: true,
      checkedAt: "2026-12-15T09:05:03Z",
    }),
    ApplyRemote: () => ({ imported: 37, skipped: 0, failed: 0, maps: ["osm-bright"], bytes: 1_153_434, details: null }),
    // The demo map the static server draws (zoom 0-4, whole world), and one
    // more that has only an overlay.
    PreviewMaps: () => [
      { name: "demo", baseTiles: 341, overlayTiles: 3, minzoom: 0, maxzoom: 4, bounds: [-180, -85.0511, 180, 85.0511], center: [0, 0, 1] },
      { name: "patch", baseTiles: 0, overlayTiles: 1, minzoom: 2, maxzoom: 2, bounds: [-90, 0, 0, 66.5], center: [-45, 40.9, 2] },
    ],
    OverlayTiles: (map, z) => ({ tiles: map === "demo" && z === 1 ? [[0, 0], [1, 1]] : [], truncated: false }),
    WatchTraffic: () => JSON.parse(JSON.stringify(traffic)),
  };

  // Traffic as the back end keeps it; window.standIn.tick(n) adds a second of n requests.
  const traffic = { samples: [], totals: { requests: 0, bytes: 0, notModified: 0, notFound: 0 }, top: [] };
  function tick(requests) {
    const sample = { time: 1_765_790_000_000 + traffic.samples.length * 1000, requests, bytes: requests * 8000 };
    traffic.samples.push(sample);
    const totals = traffic.totals;
    totals.requests += requests;
    totals.bytes += sample.bytes;
    totals.notFound += Math.floor(requests / 10);
    totals.notModified += Math.floor(requests / 4);
    traffic.top = [{ map: "demo", requests: totals.requests, bytes: totals.bytes }];
    emit("traffic:sample", { sample, totals: { ...totals }, top: traffic.top });
  }

  window.standIn = {
    calls,
    emit,
    entry,
    listenerCount: (event) => (listeners.get(event) || []).length,
    tick,
    fail: {},
  };

  window.orlentaBridge = {
    call(name, ...args) {
      calls.push({ name, args });
      const failure = window.standIn.fail[name];
      if (failure) return Promise.reject(new Error(failure));
      const operation = operations[name];
      if (!operation) return Promise.reject(new Error(`unknown operation ${name}`));
      return new Promise((resolve) => setTimeout(() => resolve(operation(...args)), 5));
    },
    on(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
    },
    off(event) {
      listeners.delete(event);
    },
    settings: { defaultRemoteUrl: "https://tiles.example.net/maps" },
  };
})();
