// A small page around the built adapter: the graph library and the adapter
// as the workbench loads them, stand-ins for the page functions the adapter
// calls (each records its calls), and the elements it looks for.
export const fixturePage = `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>岚杉维德 · 三维数据格式转换平台</title>
<link rel="stylesheet" href="./vendor/litegraph.css">
<script src="./vendor/litegraph.min.js"></script>
<script src="./desktop-adapter.js"></script>
<script>
  window.__logs = [];
  window.__pageCalls = [];
  var GRAPH = null, CANVAS = null, SELECTED_NODE = null;
  function log(level, message) { __logs.push([level, message]); }
  function renderPanel(node) { __pageCalls.push(["renderPanel", node && node.id]); }
  function openPreview(url) { __pageCalls.push(["openPreview", url]); }
  function startDesktopAuthPolling() { __pageCalls.push(["startDesktopAuthPolling"]); }
  function triggerUpload(node) { __pageCalls.push(["pageTriggerUpload"]); }
  function refreshGallery() { __pageCalls.push(["pageRefreshGallery"]); }
  function setGalleryTab(tab) { __pageCalls.push(["pageSetGalleryTab"]); }
</script>
</head>
<body>
<header id="app-header">
  <div class="brand"><h1 id="app-title">岚杉维德</h1></div>
  <span id="app-subtitle">三维数据格式转换平台</span>
  <button id="btn-history" type="button" data-action="openGallery">画廊</button>
</header>
<aside><div id="library-help">旧的帮助</div></aside>
<main><canvas id="graph-canvas" width="800" height="500"></canvas></main>
<section id="gallery">
  <div id="gallery-header"><h2>案例画廊</h2></div>
  <div id="gallery-tabs">全部</div>
  <input id="gallery-search" value="">
  <div id="gallery-grid"></div>
</section>
</body>
</html>`;

// Page state the stand-ins recorded; `take` also clears it.
export async function pageRecord(page, take = false) {
  return page.evaluate((clear) => {
    const out = { logs: window.__logs.slice(), calls: window.__pageCalls.slice() };
    if (clear) {
      window.__logs.length = 0;
      window.__pageCalls.length = 0;
    }
    return out;
  }, take);
}

// Waits (in real time) until `probe` answers something truthy.
export async function until(probe, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}
