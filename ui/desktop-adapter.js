// Desktop adapter of the workbench page. Loaded after the graph library and
// before the page's own scripts: answers the page's /api/ requests with the
// host's desktop commands, offers the frozen YELTDesktop object, installs the
// graph menus, and when the document has loaded sets up the header, saving,
// the task history and the agent approval bar. Without the host's command
// bridge the page runs in browser mode: routes answer, commands fail.
//
// Nothing taken from a job, a path, a message, a user or a manifest is ever
// parsed as markup: it is written with textContent or attributes, and every
// button gets a listener.
(function () {
  "use strict";

  const win = typeof window !== "undefined" ? window : null;
  const doc = typeof document !== "undefined" ? document : null;

  // ---------------------------------------------------------------- texts

  const PRODUCT_NAME = "耶尔特格式转换工具";
  const SHELL_NAME = "DIRUVazavodur";
  const ENGINE_NAME = "yelt-cli";
  const ENGINE_LANGUAGE = "C++20";
  const BROWSER_PREVIEW_TEXT = "当前为浏览器预览；请在 " + SHELL_NAME + " 桌面应用中执行本地转换";
  const ENGINE_LABEL = ENGINE_NAME + " " + ENGINE_LANGUAGE;
  const ENGINE_UNAVAILABLE_TEXT = ENGINE_LABEL + " 引擎不可用";
  const ENGINE_READY_TEXT = ENGINE_LABEL + " 引擎已就绪";
  // The job record is left as the engine ended it (ready); the history shows it.
  const INVALID_PRODUCT_TEXT = ENGINE_LABEL + " 引擎未发布有效转换产物；请在任务历史中查看该任务。";
  const UNSUPPORTED_API_TEXT = "此 Web API 未进入免费离线桌面运行链";

  // ---------------------------------------------------------------- constants

  const terminalStatuses = Object.freeze(["ready", "succeeded", "failed", "cancelled", "interrupted"]);
  const pollIntervalMs = 220;
  const queuedStallMs = 90000;
  const conversionCeilingMs = 86400000;
  const approvalPollIntervalMs = 4000;
  const approvalBarMaxItems = 3;
  const historyLimit = 100;

  const isTerminal = (status) => terminalStatuses.includes(status);
  const isFinished = (status) => status === "ready" || status === "succeeded";

  // ---------------------------------------------------------------- format catalog

  const documentAttributes = { engine: "yelt-pdf-docx-cpp", stage: "validated", featured: true, cpp_status: "validated" };

  // key, display name, extensions, category, folder input, preview
  const formatRows = [
    ["glb", "glTF Binary (GLB)", ["glb"], "mesh", false, true],
    ["gltf", "glTF JSON", ["gltf"], "mesh", false, true],
    ["fbx", "Autodesk FBX", ["fbx"], "mesh", false, false],
    ["obj", "Wavefront OBJ", ["obj"], "mesh", false, false],
    ["eff", "EVS .eff", ["eff"], "volumetric", false, false],
    ["osgb", "OSGB 倾斜摄影目录", ["osgb"], "gis-3d", true, false],
    ["osg", "OpenSceneGraph", ["osg"], "gis-3d", false, false],
    ["osgt", "OpenSceneGraph Text", ["osgt"], "gis-3d", false, false],
    ["s3m", "SuperMap S3M", ["s3m"], "gis-3d", false, false],
    ["s3mb", "SuperMap S3MB", ["s3mb"], "gis-3d", false, false],
    ["udbx", "SuperMap UDBX", ["udbx"], "gis-3d", false, false],
    ["udb", "SuperMap UDB", ["udb"], "gis-3d", false, false],
    ["udd", "SuperMap UDD", ["udd"], "gis-vector", false, false],
    ["filegdb", "Esri FileGDB", ["gdb"], "gis-vector", true, false],
    ["geojson", "GeoJSON", ["geojson", "json"], "gis-vector", false, false],
    ["shp", "Shapefile", ["shp"], "gis-vector", false, false],
    ["las", "LAS 点云", ["las"], "pointcloud", false, false],
    ["laz", "LAZ 点云", ["laz"], "pointcloud", false, false],
    ["csv", "CSV 点云", ["csv"], "pointcloud", false, false],
    ["geotiff", "GeoTIFF / DEM", ["tif", "tiff"], "raster", false, false],
    ["3dtiles", "Cesium 3D Tiles", ["json"], "gis-3d", false, true],
    ["cesium-terrain", "Cesium Terrain", ["terrain"], "raster", false, false],
    ["kml", "Google KML", ["kml"], "gis-vector", false, false],
    ["kmz", "Google KMZ", ["kmz"], "gis-vector", false, false],
    ["pdf", "PDF 文档", ["pdf"], "document", false, false],
    ["docx", "Word 文档", ["docx"], "document", false, false],
  ];

  const formatMeta = {};
  const formatOrder = [];
  const directoryInputs = [];
  for (const [key, displayName, extensions, category, directory, preview] of formatRows) {
    const meta = { key, display_name: displayName, extensions, category, directory, preview };
    if (category === "document") Object.assign(meta, documentAttributes);
    formatMeta[key] = meta;
    formatOrder.push(key);
    if (directory) directoryInputs.push(key);
  }

  const deferredFormats = ["dwg", "dgn", "rvt", "revit", "catia"];
  const manifestDirectionStatuses = ["implemented", "validated", "released"];
  const statusRank = { implemented: 1, validated: 2, released: 3, static: 0 };

  const anchorParams = {
    anchor_lon: { type: "float", label: "锚点经度", default: null, optional: true },
    anchor_lat: { type: "float", label: "锚点纬度", default: null, optional: true },
    anchor_alt: { type: "float", label: "锚点高程 (m)", default: 0, optional: true },
  };
  const commonPointCloudParams = {
    src_epsg: { type: "int", label: "源坐标系 EPSG", default: null, optional: true, hint: "未知时留空；完整 CRS 能力按规划延后。" },
    max_points_per_tile: { type: "int", label: "单节点最大点数", default: 50000, min: 1000, max: 5000000 },
    max_level: { type: "int", label: "八叉树最大深度", default: 12, min: 1, max: 20 },
  };
  const paramsSchema = {
    eff: {
      read: {
        from_cm: { type: "float", label: "中央经线", default: null, optional: true, hint: "例如 114；留空时由原生引擎按现有规则处理。" },
      },
    },
    osgb: {
      read: {
        max_level: { type: "int", label: "LOD 递归深度", default: 12, min: 0, max: 20 },
        rebuild_root: { type: "bool", label: "重建根节点", default: true, hint: "合并首层 LOD 根节点。" },
      },
    },
    las: { read: commonPointCloudParams },
    csv: { read: commonPointCloudParams },
    "cesium-terrain": {
      write: {
        terrain_algorithm: {
          type: "enum",
          label: "地形算法",
          default: "ctb",
          options: [
            { value: "ctb", label: "规则网格 (CTB)" },
            { value: "vcg", label: "自适应 TIN (VCG)" },
          ],
          value_type: "string",
        },
        min_zoom: { type: "int", label: "最小层级", default: 0, min: 0, max: 18 },
        max_zoom: { type: "int", label: "最大层级", default: 0, min: 0, max: 18 },
        heightmap_grid: { type: "int", label: "采样网格", default: 65, min: 2, max: 1025 },
        max_triangles_per_tile: { type: "int", label: "单瓦片三角形上限", default: 10000, min: 2 },
        max_error_meters: { type: "float", label: "最大误差 (m)", default: 1, min: 0 },
        gzip: { type: "bool", label: "Gzip 压缩", default: true },
      },
    },
    "3dtiles": {
      write: {
        ...anchorParams,
        use_draco: { type: "bool", label: "Draco 压缩", default: false, hint: "使用 " + ENGINE_NAME + " 原生 Draco 编码。" },
      },
    },
    udbx: {
      write: {
        ...anchorParams,
        dataset_name: { type: "string", label: "数据集名称", default: "GeoModel" },
      },
    },
  };

  const browserDiagnosticDirections = [["pdf", "docx"]];
  for (const source of ["glb", "gltf", "fbx", "obj", "eff"]) {
    browserDiagnosticDirections.push([source, "3dtiles"], [source, "udbx"]);
  }
  for (const source of ["osgb", "osg", "osgt", "s3m", "s3mb", "udbx", "udb", "shp", "las", "laz", "csv"]) {
    browserDiagnosticDirections.push([source, "3dtiles"]);
  }
  for (const [source, targets] of [
    ["geojson", ["kml", "kmz", "shp"]],
    ["shp", ["geojson", "kml", "kmz"]],
    ["udd", ["geojson", "kml", "kmz", "shp"]],
    ["filegdb", ["geojson", "kml", "kmz", "shp"]],
  ]) {
    for (const target of targets) browserDiagnosticDirections.push([source, target]);
  }

  const browserCatalogNotice = "浏览器诊断使用静态受限能力；桌面端以 " + ENGINE_NAME + " manifest 方向为准。";

  const isPlainObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const copyJson = (value) => JSON.parse(JSON.stringify(value));

  function canonicalFormat(name) {
    const text = (name === undefined || name === null ? "" : String(name)).trim().toLowerCase().replace(/^\.+/, "");
    if (text === "json") return "geojson";
    if (text === "gdb") return "filegdb";
    return text;
  }

  function previewSupported(format) {
    const name = canonicalFormat(format);
    return name === "3dtiles" || name === "glb" || name === "gltf";
  }

  function declaredFormatNames(list) {
    const names = new Set();
    if (!Array.isArray(list)) return names;
    for (const entry of list) {
      const name = canonicalFormat(entry);
      if (name) names.add(name);
    }
    return names;
  }

  function normalizedDirection(entry, options) {
    if (!isPlainObject(entry)) return null;
    const status = (entry.status === undefined || entry.status === null ? "" : String(entry.status)).trim().toLowerCase();
    if (!options.statuses.includes(status)) return null;
    const from = canonicalFormat(entry.source);
    const to = canonicalFormat(entry.target);
    if (!from || !to || !Object.hasOwn(formatMeta, from) || !Object.hasOwn(formatMeta, to)) return null;
    if (deferredFormats.includes(from) || deferredFormats.includes(to)) return null;
    if (options.inputs && !options.inputs.has(from)) return null;
    if (options.outputs && !options.outputs.has(to)) return null;
    const via = Array.isArray(entry.via)
      ? entry.via.map(canonicalFormat).filter((name) => Object.hasOwn(formatMeta, name))
      : [];
    return {
      from,
      to,
      status,
      via,
      capability_id: entry.id === undefined || entry.id === null ? from + "-to-" + to : String(entry.id),
      validation: entry.validation === undefined || entry.validation === null ? null : String(entry.validation),
    };
  }

  function dedupeDirections(directions) {
    const kept = [];
    const positions = new Map();
    for (const direction of directions) {
      const pair = direction.from + "\u0000" + direction.to;
      if (!positions.has(pair)) {
        positions.set(pair, kept.length);
        kept.push(direction);
      } else {
        const at = positions.get(pair);
        if ((statusRank[direction.status] || 0) > (statusRank[kept[at].status] || 0)) kept[at] = direction;
      }
    }
    return kept;
  }

  function catalogFromDirections(directions, options) {
    const reads = new Set();
    const writes = new Set();
    const edges = dedupeDirections(directions).map((direction) => {
      reads.add(direction.from);
      writes.add(direction.to);
      const edge = {
        from: direction.from,
        to: direction.to,
        status: direction.status,
        via: direction.via.slice(),
        cpp_supported: typeof direction.cpp_supported === "boolean" ? direction.cpp_supported : options.limited === false,
        capability_id: direction.capability_id,
        validation: direction.validation,
      };
      if (direction.engine !== undefined) edge.engine = direction.engine;
      if (direction.stage !== undefined) edge.stage = direction.stage;
      return edge;
    });
    const formats = formatOrder
      .filter((key) => reads.has(key) || writes.has(key))
      .map((key) => {
        const meta = formatMeta[key];
        const capabilities = [];
        if (reads.has(key)) capabilities.push("read");
        if (writes.has(key)) capabilities.push("write");
        const descriptor = {
          name: key,
          display_name: meta.display_name,
          extensions: meta.extensions.slice(),
          category: meta.category,
          capabilities,
          params_schema: paramsSchema[key] ? copyJson(paramsSchema[key]) : {},
          cpp_status: meta.cpp_status || (options.limited ? "static" : "supported"),
        };
        if (meta.engine !== undefined) descriptor.engine = meta.engine;
        if (meta.stage !== undefined) descriptor.stage = meta.stage;
        if (meta.featured) descriptor.featured = true;
        return descriptor;
      });
    const catalog = {
      capability_source: options.source,
      capability_mode: options.mode,
      limited: options.limited,
    };
    if (options.notice) catalog.capability_notice = options.notice;
    catalog.formats = formats;
    catalog.edges = edges;
    return catalog;
  }

  function catalogFromManifest(manifest) {
    const formats = isPlainObject(manifest) && isPlainObject(manifest.formats) ? manifest.formats : {};
    const inputs = declaredFormatNames(formats.inputs);
    const outputs = declaredFormatNames(formats.outputs);
    const metadata = isPlainObject(manifest) && isPlainObject(manifest.metadata) ? manifest.metadata : {};
    const raw = Array.isArray(metadata.capability_directions) ? metadata.capability_directions : [];
    const options = { statuses: manifestDirectionStatuses, inputs, outputs };
    const directions = raw.map((entry) => normalizedDirection(entry, options)).filter(Boolean);
    if (inputs.has("pdf") && outputs.has("docx") && !directions.some((d) => d.from === "pdf" && d.to === "docx")) {
      directions.unshift({
        from: "pdf",
        to: "docx",
        status: "validated",
        via: [],
        capability_id: "pdf-to-docx.v1",
        validation: "pdf_docx_native_test",
        cpp_supported: true,
        engine: "yelt-pdf-docx-cpp",
        stage: "validated",
      });
    }
    return catalogFromDirections(directions, {
      source: "manifest",
      mode: "native-manifest-directions",
      limited: false,
    });
  }

  function browserDiagnosticCatalog() {
    const options = { statuses: ["static"] };
    const directions = browserDiagnosticDirections
      .map(([source, target]) =>
        normalizedDirection({ source, target, status: "static", id: "browser." + source + "-to-" + target }, options),
      )
      .filter(Boolean);
    return catalogFromDirections(directions, {
      source: "static-browser-fallback",
      mode: "diagnostic-only",
      limited: true,
      notice: browserCatalogNotice,
    });
  }

  // ---------------------------------------------------------------- names and results

  function leafName(path) {
    const text = path === undefined || path === null ? "" : String(path);
    return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
  }

  function basenameWithoutExtension(path) {
    const leaf = path === undefined || path === null ? "input" : leafName(path);
    const dot = leaf.lastIndexOf(".");
    const stem = dot >= 0 ? leaf.slice(0, dot) : leaf;
    return stem || "input";
  }

  // A failure as the user reads it: a command's refusal as it came, an
  // exception of the page as its kind and message.
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error instanceof Error || (error && typeof error.name === "string" && typeof error.message === "string")) {
      return error.name + ": " + error.message;
    }
    return String(error);
  }

  function failureMessage(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function resultRecord(stdout) {
    if (typeof stdout !== "string" || stdout === "") return {};
    try {
      const value = JSON.parse(stdout);
      return isPlainObject(value) ? value : {};
    } catch (e) {
      return {};
    }
  }

  function tileCountOf(record) {
    const metrics = isPlainObject(record.metrics) ? record.metrics : {};
    for (const value of [record.tile_count, record.tiles, metrics.tile_count]) {
      if (value === undefined || value === null) continue;
      const n = Number(value);
      if (n !== 0) return n;
    }
    return 0;
  }

  function previewAddress(jobId, format) {
    const query = new URLSearchParams();
    query.set("job", jobId);
    query.set("format", canonicalFormat(format));
    return "./preview/index.html?" + query.toString();
  }

  function buildConvertResult(job, payload) {
    const record = resultRecord(job.stdout);
    const tiles = tileCountOf(record);
    const size = record.size_bytes === undefined || record.size_bytes === null ? 0 : Number(record.size_bytes);
    const started = job.started_at;
    const finished = job.finished_at;
    const elapsed =
      typeof started === "number" && typeof finished === "number" ? Math.max(0, finished - started) : 0;
    const result = {
      job_id: job.job_id,
      success: true,
      elapsed_seconds: elapsed,
      artifact_id: "artifact-" + job.job_id,
      preview_url: previewSupported(payload.dst_format) ? previewAddress(job.job_id, payload.dst_format) : null,
      size_bytes: size,
      layer_count: tiles,
      tile_count: tiles,
    };
    if (payload.src_format === "pdf" && payload.dst_format === "docx") {
      const pages = [record.document_pages, record.source_pages, record.pages].find((v) => v !== undefined && v !== null);
      result.engine = "yelt-pdf-docx-cpp";
      result.document_pages = pages === undefined ? 0 : Number(pages);
      result.download_name =
        record.download_name === undefined || record.download_name === null
          ? basenameWithoutExtension(payload.server_path || payload.file_id) + ".docx"
          : String(record.download_name);
    }
    result.extra = record;
    return result;
  }

  // What makes a ready job's result unusable to the page, or null.
  function invalidResult(result, payload) {
    const size = result.size_bytes;
    if (!Number.isFinite(size) || !(size > 0)) return INVALID_PRODUCT_TEXT;
    if (payload.dst_format === "3dtiles" && !(Number.isFinite(result.tile_count) && result.tile_count > 0)) {
      return INVALID_PRODUCT_TEXT;
    }
    return null;
  }

  function progressLine(job) {
    return Math.round(Number(job.progress) || 0) + "% " + (job.message || job.status);
  }

  // ---------------------------------------------------------------- menu texts

  // key, zh-CN, en-US (en-US is the key unless given)
  const contextMenuMessages = [
    ["Add Node", "添加节点"],
    ["Add Group", "添加分组"],
    ["Align", "对齐"],
    ["Close subgraph", "关闭子图", "Close Subgraph"],
    ["Inputs", "输入"],
    ["Outputs", "输出"],
    ["Properties", "属性"],
    ["Title", "标题"],
    ["Mode", "运行模式"],
    ["Resize", "调整大小"],
    ["Collapse", "折叠"],
    ["Pin", "固定"],
    ["Colors", "颜色"],
    ["Shapes", "形状"],
    ["Clone", "克隆"],
    ["Clone Node", "克隆节点"],
    ["Collapse Node", "折叠节点"],
    ["Remove Node", "删除节点"],
    ["Rename Group", "重命名分组"],
    ["Remove Group", "删除分组"],
    ["Align Selected To", "将所选节点对齐到此节点"],
    ["Remove", "删除"],
    ["Color", "颜色"],
    ["Font size", "字号", "Font Size"],
    ["Disconnect Links", "断开连接"],
    ["Cannot remove", "无法删除", "Cannot Remove"],
    ["Remove Slot", "删除端口"],
    ["Rename Slot", "重命名端口"],
    ["Edit Group", "编辑分组"],
    ["Group", "分组"],
    ["Action", "动作"],
    ["Event", "事件"],
    ["Delete", "删除"],
    ["Delete Link", "删除连接"],
    ["Search", "搜索"],
    ["On Executed", "执行后"],
    ["Always", "始终"],
    ["On Event", "事件触发时"],
    ["Never", "从不"],
    ["On Trigger", "触发时"],
    ["Top", "顶部"],
    ["Bottom", "底部"],
    ["Left", "左侧"],
    ["Right", "右侧"],
    ["default", "默认", "Default"],
    ["box", "方形", "Box"],
    ["round", "圆角", "Rounded"],
    ["card", "卡片", "Card"],
    ["circle", "圆形", "Circle"],
    ["No color", "无颜色", "No Color"],
    ["red", "红色", "Red"],
    ["brown", "棕色", "Brown"],
    ["green", "绿色", "Green"],
    ["blue", "蓝色", "Blue"],
    ["pale_blue", "淡蓝色", "Pale Blue"],
    ["cyan", "青色", "Cyan"],
    ["purple", "紫色", "Purple"],
    ["yellow", "黄色", "Yellow"],
    ["black", "黑色", "Black"],
    ["title", "标题", "Title"],
    ["description", "描述", "Description"],
    ["material_id", "材质 ID", "Material ID"],
  ].map(([key, zh, en]) => Object.freeze({ key, "zh-CN": zh, "en-US": en || key }));

  // Every key and translation to its row; where two rows share a text the earlier answers.
  const menuRowByText = new Map();
  for (const row of contextMenuMessages) {
    for (const text of [row.key, row["zh-CN"], row["en-US"]]) {
      if (!menuRowByText.has(text)) menuRowByText.set(text, row);
    }
  }
  const colourNames = ["No color", "red", "brown", "green", "blue", "pale_blue", "cyan", "purple", "yellow", "black"];
  const slotTypeTitles = {
    mesh: ["网格", "Mesh"],
    string: ["文本", "String"],
    number: ["数值", "Number"],
    boolean: ["布尔值", "Boolean"],
  };

  function normalizeLocale(value) {
    const text = value === undefined || value === null ? "" : String(value).trim().toLowerCase();
    return text.startsWith("en") ? "en-US" : "zh-CN";
  }

  let chosenLocale = null;
  function getLocale() {
    if (chosenLocale) return chosenLocale;
    const fromWindow = win && win.YELT_LOCALE;
    const fromDocument = doc && doc.documentElement && doc.documentElement.lang;
    return normalizeLocale(fromWindow || fromDocument || "zh-CN");
  }
  function setLocale(locale) {
    chosenLocale = normalizeLocale(locale);
    return chosenLocale;
  }

  // The plain text of a menu entry, or null when it has no row.
  function menuWord(text, locale) {
    const row = menuRowByText.get(text);
    return row ? row[locale] : null;
  }

  function translateContextMenuText(text, locale) {
    const lang = locale ? normalizeLocale(locale) : getLocale();
    if (typeof text !== "string") return text;
    const word = menuWord(text, lang);
    if (word !== null) return word;
    let out = text.replace(
      /(<span class=(["'])property_name\2[^>]*>)([^<]*)(<\/span>)/,
      (whole, open, _q, label, close) => {
        const t = menuWord(label, lang);
        return t === null ? whole : open + t + close;
      },
    );
    out = out.replace(/>([^<>]*)<\/span>$/, (whole, name) => {
      if (!colourNames.includes(name)) return whole;
      return ">" + menuWord(name, lang) + "</span>";
    });
    return out;
  }

  function translateContextMenuTitle(title, locale) {
    const lang = locale ? normalizeLocale(locale) : getLocale();
    if (typeof title !== "string") return title;
    const lower = title.toLowerCase();
    const english = lang === "en-US";
    if (lower.startsWith("format/")) return english ? "Format Node" : "格式节点";
    if (lower.startsWith("pipeline/")) return english ? "Pipeline Node" : "管线节点";
    if (Object.hasOwn(slotTypeTitles, lower)) return slotTypeTitles[lower][english ? 1 : 0];
    return translateContextMenuText(title, lang);
  }

  // ---------------------------------------------------------------- graph menus

  function graphLibrary() {
    const lib = win && win.LiteGraph;
    const canvasClass = win && win.LGraphCanvas;
    if (!lib || typeof lib.ContextMenu !== "function" || typeof canvasClass !== "function") return null;
    return { lib, canvasClass };
  }

  // Menus keep the few actions a format pipeline needs; none adds a node.
  function installPipelineContextMenuPolicy() {
    const found = graphLibrary();
    if (!found) return false;
    const C = found.canvasClass;
    if (C.__yeltMenuPolicy) return true;
    C.prototype.getCanvasMenuOptions = function () {
      return [{ content: "Add Group", callback: C.onGroupAdd }];
    };
    C.prototype.getNodeMenuOptions = function (node) {
      const options = [];
      if (node.clonable !== false) options.push({ content: "Clone Node", callback: C.onMenuNodeClone });
      options.push({ content: "Collapse Node", callback: C.onMenuNodeCollapse }, null, {
        content: "Remove Node",
        disabled: !(node.removable !== false && !node.block_delete),
        callback: C.onMenuNodeRemove,
      });
      return options;
    };
    C.prototype.getGroupMenuOptions = function () {
      return [
        { content: "Rename Group", callback: C.onShowPropertyEditor },
        null,
        { content: "Remove Group", callback: C.onMenuNodeRemove },
      ];
    };
    C.prototype.showLinkMenu = function (link, event) {
      const canvas = this;
      new found.lib.ContextMenu(["Delete Link"], {
        event,
        callback(value) {
          if (value === "Delete Link") canvas.graph.removeLink(link.id);
        },
      });
      return false;
    };
    Object.defineProperty(C, "__yeltMenuPolicy", { value: true });
    return true;
  }

  // Translates a built menu in place: plain entries by their text, markup
  // entries only in their property-name label and closing colour name.
  function localizeMenuElement(root) {
    const locale = getLocale();
    for (const title of root.querySelectorAll(".litemenu-title")) {
      title.textContent = translateContextMenuTitle(title.textContent, locale);
    }
    for (const entry of root.querySelectorAll(".litemenu-entry")) {
      if (entry.classList.contains("separator")) continue;
      if (entry.children.length === 0) {
        const word = menuWord(entry.textContent, locale);
        if (word !== null) entry.textContent = word;
        continue;
      }
      const label = entry.querySelector("span.property_name");
      if (label && label.children.length === 0) {
        const word = menuWord(label.textContent, locale);
        if (word !== null) label.textContent = word;
      }
      const last = entry.lastElementChild;
      if (last && last.tagName === "SPAN" && last.children.length === 0 && colourNames.includes(last.textContent)) {
        last.textContent = menuWord(last.textContent, locale);
      }
    }
  }

  function installContextMenuLocalization() {
    const found = graphLibrary();
    if (!found) return false;
    const Original = found.lib.ContextMenu;
    if (Original.__yeltLocalized) return true;
    class LocalizedContextMenu extends Original {
      constructor(values, options, refWindow) {
        super(values, options, refWindow);
        if (this.root) localizeMenuElement(this.root);
      }
    }
    Object.defineProperty(LocalizedContextMenu, "__yeltLocalized", { value: true });
    Object.defineProperty(Original, "__yeltLocalized", { value: true });
    found.lib.ContextMenu = LocalizedContextMenu;
    return true;
  }

  // ---------------------------------------------------------------- command bridge

  function getHostInvoke() {
    const api = win && win.__YELT__;
    if (api && api.core && typeof api.core.invoke === "function") return api.core.invoke.bind(api.core);
    return null;
  }

  const isDesktopRuntime = () => getHostInvoke() !== null;

  async function invokeHost(command, args) {
    const invoke = getHostInvoke();
    if (!invoke) throw new Error(BROWSER_PREVIEW_TEXT);
    return invoke(command, args === undefined ? {} : args);
  }

  const delay = (ms) => new Promise((resolve) => win.setTimeout(resolve, ms));

  function pageFunction(name) {
    const fn = win && win[name];
    return typeof fn === "function" ? fn : null;
  }

  function pageLog(level, text) {
    const log = pageFunction("log");
    if (log) log(level, text);
  }

  function jsonResponse(value, status) {
    return new Response(JSON.stringify(value), {
      status: status === undefined ? 200 : status,
      headers: { "Content-Type": "application/json" },
    });
  }

  // ---------------------------------------------------------------- routes

  async function formatCatalog() {
    if (!isDesktopRuntime()) return browserDiagnosticCatalog();
    const availability = await invokeHost("engine_manifest");
    if (!availability || availability.available !== true) {
      throw (availability && availability.output) || ENGINE_UNAVAILABLE_TEXT;
    }
    return catalogFromManifest(JSON.parse(availability.output));
  }

  async function runNativeConversion(payload) {
    const input = payload.server_path || payload.file_id;
    if (!input) return jsonResponse({ detail: "请选择本地输入文件或目录" }, 400);
    const request = {
      input,
      output: "",
      to: payload.dst_format,
      format: payload.src_format,
      params: payload.params || {},
      overwrite: payload.overwrite !== false,
    };
    const submitted = await invokeHost("submit_conversion", { request });
    const started = Date.now();
    let job = submitted;
    let lastLine = null;
    while (!isTerminal(job.status)) {
      await delay(pollIntervalMs);
      const next = await invokeHost("get_job", { jobId: submitted.job_id });
      if (!next) return jsonResponse({ detail: "任务状态不可用" }, 500);
      job = next;
      const line = progressLine(job);
      if (line !== lastLine) {
        pageLog("info", line);
        lastLine = line;
      }
      // Giving up only ends the wait; the job stays as it is for the history.
      const waited = Date.now() - started;
      if (job.status === "queued" && waited > queuedStallMs) {
        return jsonResponse({ detail: "转换进程未启动，任务已停止等待；请在任务历史中取消或重试该任务。" }, 500);
      }
      if (waited > conversionCeilingMs) {
        return jsonResponse({ detail: "转换等待超过上限，已停止等待；请在任务历史中查看任务状态。" }, 500);
      }
    }
    if (!isFinished(job.status)) {
      const detail = job.stderr || job.message || "任务状态: " + job.status;
      return jsonResponse({ detail }, job.status === "cancelled" ? 409 : 500);
    }
    const result = buildConvertResult(job, payload);
    const invalid = invalidResult(result, payload);
    if (invalid) return jsonResponse({ detail: invalid }, 500);
    return jsonResponse(result);
  }

  async function readBodyText(input, init) {
    const body = init && init.body !== undefined ? init.body : typeof Request !== "undefined" && input instanceof Request ? await input.clone().text() : null;
    if (body === null || body === undefined) return "";
    if (typeof body === "string") return body;
    return new Response(body).text();
  }

  async function answerApi(path, method, input, init) {
    switch (path) {
      case "/api/auth/config":
        try {
          return jsonResponse(await invokeHost("auth_config"));
        } catch (e) {
          return jsonResponse({ enabled: false, detail: errorText(e) }, 503);
        }
      case "/api/auth/me":
        try {
          const status = await invokeHost("auth_status");
          return jsonResponse(Object.assign({}, status, { anonymous: !(status && status.authenticated) }));
        } catch (e) {
          return jsonResponse({ anonymous: true, detail: errorText(e) });
        }
      case "/api/formats":
        try {
          return jsonResponse(await formatCatalog());
        } catch (e) {
          return jsonResponse({ detail: errorText(e) }, 503);
        }
      case "/api/health/cpp":
        try {
          return jsonResponse(await invokeHost("engine_manifest"));
        } catch (e) {
          return jsonResponse({ available: false, output: errorText(e) }, 503);
        }
      case "/api/materials":
      case "/api/demos":
      case "/api/gallery":
        return jsonResponse([]);
      case "/api/convert":
        if (method === "POST") {
          try {
            const text = await readBodyText(input, init);
            const payload = text === "" ? {} : JSON.parse(text);
            return await runNativeConversion(isPlainObject(payload) ? payload : {});
          } catch (e) {
            return jsonResponse({ detail: errorText(e) }, 500);
          }
        }
        break;
      default:
        break;
    }
    return jsonResponse({ detail: UNSUPPORTED_API_TEXT }, 501);
  }

  // The /api/ path of a same-origin request, or null for the browser's fetch.
  function apiPath(input) {
    let address = null;
    if (typeof input === "string") address = input;
    else if (typeof URL !== "undefined" && input instanceof URL) address = input.href;
    else if (input && typeof input.url === "string") address = input.url;
    if (!address) return null;
    let resolved;
    let own;
    try {
      own = new URL(win.location.href);
      resolved = new URL(address, own);
    } catch (e) {
      return null;
    }
    // Compared by scheme and host: the URL parser gives custom schemes an opaque origin.
    if (resolved.protocol !== own.protocol || resolved.host !== own.host) return null;
    return resolved.pathname.startsWith("/api/") ? resolved.pathname : null;
  }

  function installFetchRoutes() {
    const nativeFetch = win.fetch.bind(win);
    win.fetch = function (input, init) {
      const path = apiPath(input);
      if (path === null) return nativeFetch(input, init);
      const rawMethod = (init && init.method) || (input && typeof input === "object" && input.method) || "GET";
      return answerApi(path, String(rawMethod).toUpperCase(), input, init);
    };
  }

  // ---------------------------------------------------------------- desktop object and input choice

  function createDesktopObject() {
    return Object.freeze({
      pickOutputPath(to, suggestedName, options) {
        const args = { to, suggestedName: basenameWithoutExtension(suggestedName), batch: Boolean(options && options.batch) };
        const suggestedPath = options && options.suggestedPath;
        if (typeof suggestedPath === "string" && suggestedPath.trim() !== "") args.suggestedPath = suggestedPath.trim();
        return invokeHost("pick_output_path", args);
      },
      exportArtifact(jobId, destination, overwrite = false) {
        return invokeHost("export_artifact", { request: { job_id: jobId, destination, overwrite } });
      },
      exportBatch(jobIds, destination, overwrite = false) {
        return invokeHost("export_batch", { request: { job_ids: jobIds, destination, overwrite } });
      },
      revealExportedOutput(jobId) {
        return invokeHost("reveal_exported_output", { jobId });
      },
      authStatus() {
        return invokeHost("auth_status");
      },
      authLoginStart() {
        return invokeHost("auth_login_start");
      },
      authRegisterStart() {
        return invokeHost("auth_register_start");
      },
      authLogout() {
        return invokeHost("auth_logout");
      },
      authDevLogin(subjectId) {
        return invokeHost("auth_dev_login", { subjectId });
      },
      openFileScope(path) {
        return invokeHost("agent_scope_open", { path });
      },
      openOutputScope(path) {
        return invokeHost("agent_output_scope_open", { path });
      },
      async connectQuillo() {
        const ticket = await invokeHost("agent_connect_quillo");
        const state = doc && doc.getElementById("quillo-connection-state");
        if (state) {
          state.textContent = "已唤起奎洛智能体 · 验证码 " + (ticket && ticket.code);
          state.classList.add("ready");
        }
        return ticket;
      },
    });
  }

  // The page's graph globals, when its script has declared them.
  function graphGlobals() {
    return {
      graph: typeof GRAPH !== "undefined" ? GRAPH : null,
      canvas: typeof CANVAS !== "undefined" ? CANVAS : null,
      selected: typeof SELECTED_NODE !== "undefined" ? SELECTED_NODE : null,
    };
  }

  function selectNode(node) {
    const { canvas } = graphGlobals();
    if (typeof SELECTED_NODE !== "undefined") SELECTED_NODE = node;
    if (canvas && typeof canvas.selectNode === "function") canvas.selectNode(node);
    const render = pageFunction("renderPanel");
    if (render) render(node);
  }

  async function chooseLocalInput(node) {
    const format = node && node.format && node.format.name;
    if (!format) return;
    try {
      const meta = formatMeta[format];
      const path = await invokeHost("pick_input_path", {
        directory: format === "osgb" || format === "filegdb",
        extensions: meta ? meta.extensions.slice() : [],
      });
      if (path === null || path === undefined) return;
      const leaf = leafName(path) || path;
      node.fileId = path;
      node.fileName = leaf;
      node.params = node.params || {};
      node.params.__server_path = path;
      try {
        const grant = await invokeHost("agent_scope_open", { path });
        node.agentScopeId = grant && grant.scope_id;
        node.agentScopeExpiresAt = grant && grant.expires_at;
      } catch (e) {
        // The scope only lets the agent work on this path; the input stays chosen.
        pageLog("info", "Quillo 文件授权未建立: " + errorText(e));
      }
      node.statusText = "已选择本地输入";
      if (typeof node.setDirtyCanvas === "function") node.setDirtyCanvas(true, true);
      pageLog("ok", "已选择: " + leaf);
      const { graph, selected } = graphGlobals();
      const output = node.outputs && node.outputs[0];
      const linkId = output && Array.isArray(output.links) && output.links.length ? output.links[0] : null;
      const link = linkId !== null && graph && graph.links ? graph.links[linkId] : null;
      const target = link && typeof graph.getNodeById === "function" ? graph.getNodeById(link.target_id) : null;
      if (target) {
        selectNode(target);
      } else if (selected === node) {
        const render = pageFunction("renderPanel");
        if (render) render(node);
      }
    } catch (e) {
      pageLog("err", errorText(e));
    }
  }

  function showDesktopPreview(jobId, format) {
    if (!previewSupported(format)) return;
    const open = pageFunction("openPreview");
    if (open) open(previewAddress(jobId, format));
  }

  function showDesktopOutput(jobId) {
    return invokeHost("reveal_exported_output", { jobId });
  }

  // ---------------------------------------------------------------- saving

  function startLoginPolling() {
    const poll = pageFunction("startDesktopAuthPolling");
    if (poll) poll();
  }

  // False (after starting the browser sign-in) when nobody is signed in.
  async function signedInOrStartLogin(desktop, hint) {
    const status = await desktop.authStatus();
    if (status && status.authenticated) return true;
    await desktop.authLoginStart();
    startLoginPolling();
    pageLog("info", hint);
    return false;
  }

  async function handleSaveFailure(desktop, error, hint) {
    const text = errorText(error);
    if (!text.includes("AUTH_REQUIRED") && !text.includes("AUTH_SESSION_EXPIRED")) {
      pageLog("err", text);
      return;
    }
    try {
      await desktop.authLoginStart();
      startLoginPolling();
      pageLog("info", hint);
    } catch (e) {
      pageLog("err", errorText(e));
    }
  }

  async function desktopSuggestedName(jobId) {
    try {
      const job = await invokeHost("get_job", { jobId });
      return (job && leafName(job.input)) || "converted";
    } catch (e) {
      return "converted";
    }
  }

  async function saveDesktopArtifact(jobId, to, suggestedPath) {
    const desktop = win.YELTDesktop;
    if (!desktop) return;
    try {
      if (!(await signedInOrStartLogin(desktop, "请在浏览器完成登录，登录完成后再次选择保存位置"))) return;
      const name = typeof suggestedPath === "string" && suggestedPath !== "" ? suggestedPath : await desktopSuggestedName(jobId);
      const destination = await desktop.pickOutputPath(to, name, { batch: false, suggestedPath });
      if (destination === null || destination === undefined) return;
      await desktop.exportArtifact(jobId, destination, false);
      pageLog("ok", "已保存到本地");
    } catch (e) {
      await handleSaveFailure(desktop, e, "请在浏览器完成登录，登录后再次点击保存到本地");
    }
  }

  async function saveDesktopBatchArtifact(items, to) {
    const desktop = win.YELTDesktop;
    if (!desktop) return;
    try {
      if (!(await signedInOrStartLogin(desktop, "请在浏览器完成登录，登录完成后再次选择批量保存位置"))) return;
      const destination = await desktop.pickOutputPath(to, "converted", { batch: true });
      if (destination === null || destination === undefined) return;
      const ids = (Array.isArray(items) ? items : [])
        .map((item) => item && item.job_id)
        .filter((id) => typeof id === "string" && id !== "");
      if (ids.length === 0) {
        pageLog("err", "没有可导出的任务");
        return;
      }
      const result = await desktop.exportBatch(ids, destination, false);
      pageLog(result && result.success === true ? "ok" : "err", "批量保存 " + (result && result.exported) + "/" + ids.length);
    } catch (e) {
      await handleSaveFailure(desktop, e, "请在浏览器完成登录，登录后再次点击保存全部");
    }
  }

  // ---------------------------------------------------------------- task history

  let historyJobs = [];
  const boundGrids = new WeakSet();

  function element(tag, className, text) {
    const el = doc.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function showGridMessage(grid, text) {
    const message = element("div", "gallery-empty", text);
    message.id = "gallery-empty";
    grid.replaceChildren(message);
  }

  function createdAtText(seconds) {
    return new Date(Number(seconds) * 1000).toLocaleString("zh-CN", { hour12: false });
  }

  function historyButton(label, action, jobId, primary) {
    const button = element("button", primary ? "history-action primary" : "history-action", label);
    button.type = "button";
    button.dataset.action = action;
    button.dataset.jobId = jobId;
    return button;
  }

  function historyCard(job) {
    const source = job.format || "auto";
    const progress = Math.round(Number(job.progress) || 0);
    const card = element("div", "history-card");
    card.append(
      element("div", "history-heading", String(source).toUpperCase() + " → " + String(job.to).toUpperCase()),
      element("div", "history-status", job.status + " · " + progress + "%"),
    );
    const bar = element("div", "history-progress");
    Object.assign(bar.style, { height: "4px", background: "#ddd" });
    const fill = element("div");
    const width = Math.min(100, Math.max(0, Number(job.progress) || 0));
    Object.assign(fill.style, { height: "100%", width: width + "%", background: "#1E76B9" });
    bar.append(fill);
    card.append(
      bar,
      element("div", "history-title", leafName(job.input) || job.job_id),
      element("div", "history-meta", (job.message || "等待任务状态") + " · " + createdAtText(job.created_at)),
    );
    if (job.status === "ready") card.append(element("div", "history-description", "应用私有产物，可预览或登录后保存"));
    const actions = element("div", "history-actions");
    if (isFinished(job.status) && previewSupported(job.to)) actions.append(historyButton("预览", "preview", job.job_id, true));
    if (isFinished(job.status)) actions.append(historyButton("保存到本地", "save", job.job_id, false));
    if (!isTerminal(job.status)) actions.append(historyButton("取消", "cancel", job.job_id, false));
    if (["failed", "cancelled", "interrupted"].includes(job.status)) {
      actions.append(historyButton("重试", "retry", job.job_id, false));
    }
    card.append(actions);
    return card;
  }

  function onHistoryClick(event) {
    const button = event.target && event.target.closest ? event.target.closest("button[data-action]") : null;
    if (!button || !event.currentTarget.contains(button)) return;
    const job = historyJobs.find((j) => j.job_id === button.dataset.jobId);
    if (!job) return;
    const ignore = () => {};
    switch (button.dataset.action) {
      case "preview":
        showDesktopPreview(job.job_id, job.to);
        break;
      case "save":
        saveDesktopArtifact(job.job_id, job.to);
        break;
      case "cancel":
        cancelDesktopJob(job.job_id).catch(ignore);
        break;
      case "retry":
        retryDesktopJob(job.job_id).catch(ignore);
        break;
      default:
        break;
    }
  }

  async function refreshDesktopHistory() {
    const grid = doc.getElementById("gallery-grid");
    if (!grid) return;
    if (!boundGrids.has(grid)) {
      grid.addEventListener("click", onHistoryClick);
      boundGrids.add(grid);
    }
    showGridMessage(grid, "加载中...");
    try {
      const jobs = await invokeHost("list_jobs", { limit: historyLimit });
      const search = doc.getElementById("gallery-search");
      const query = (search && typeof search.value === "string" ? search.value : "").trim().toLowerCase();
      historyJobs = (Array.isArray(jobs) ? jobs : []).filter(
        (job) => !query || [job.format || "auto", job.to, job.input].join(" ").toLowerCase().includes(query),
      );
      if (historyJobs.length === 0) {
        showGridMessage(grid, "暂无本地转换任务。");
        return;
      }
      grid.replaceChildren(...historyJobs.map(historyCard));
    } catch (e) {
      historyJobs = [];
      showGridMessage(grid, "加载失败: " + errorText(e));
    }
  }

  async function cancelDesktopJob(jobId) {
    await invokeHost("cancel_job", { jobId });
    await refreshDesktopHistory();
  }

  async function retryDesktopJob(jobId) {
    await invokeHost("retry_job", { jobId });
    await refreshDesktopHistory();
  }

  // ---------------------------------------------------------------- approval bar

  let approvalBar = null;
  let approvalInFlight = false;
  let approvalPollingStarted = false;

  function headerElement() {
    return doc.getElementById("header") || doc.querySelector("header");
  }

  function approvalBarElement() {
    if (approvalBar && approvalBar.isConnected) return approvalBar;
    let bar = doc.getElementById("agent-approval-bar");
    if (!bar) {
      const header = headerElement();
      if (!header) return null;
      bar = element("div");
      bar.id = "agent-approval-bar";
      Object.assign(bar.style, {
        flexWrap: "wrap",
        alignItems: "center",
        gap: "6px",
        marginLeft: "10px",
        padding: "4px 8px",
        border: "1px solid #f0b400",
        background: "#fff8e1",
        color: "#1f1f1f",
        fontSize: "12px",
        lineHeight: "1.4",
      });
      header.append(bar);
    }
    approvalBar = bar;
    return bar;
  }

  function hideApprovalBar() {
    const bar = approvalBarElement();
    if (!bar) return;
    bar.hidden = true;
    bar.style.display = "none";
  }

  function approvalButton(label, dark, onClick) {
    const button = element("button", "approval-action", label);
    button.type = "button";
    Object.assign(button.style, {
      border: "1px solid #000",
      background: dark ? "#000" : "#fff",
      color: dark ? "#fff" : "#000",
    });
    button.addEventListener("click", onClick);
    return button;
  }

  async function decidePlan(planId, decision) {
    try {
      await invokeHost("agent_decide_plan", { planId, decision });
    } catch (e) {
      pageLog("err", "计划审批失败: " + errorText(e));
    }
    await refreshAgentApprovals();
  }

  function renderApprovals(items) {
    const kept = (Array.isArray(items) ? items : []).filter(isPlainObject);
    if (kept.length === 0) {
      hideApprovalBar();
      return;
    }
    const bar = approvalBarElement();
    if (!bar) return;
    bar.replaceChildren();
    bar.hidden = false;
    bar.style.display = "flex";
    bar.append(element("strong", "approval-summary", "奎洛计划待审批 " + kept.length));
    for (const item of kept.slice(0, approvalBarMaxItems)) {
      const row = element("span", "approval-row");
      Object.assign(row.style, { display: "inline-flex", alignItems: "center", gap: "6px" });
      const name = item.input_name === undefined || item.input_name === null ? "" : String(item.input_name);
      const target =
        item.dst_format === undefined || item.dst_format === null || item.dst_format === ""
          ? "未知格式"
          : String(item.dst_format).toUpperCase();
      const label = element("span", "approval-label", name + " → " + target);
      Object.assign(label.style, {
        maxWidth: "320px",
        whiteSpace: "nowrap",
        overflow: "hidden",
        textOverflow: "ellipsis",
        display: "inline-block",
      });
      const planId = item.plan_id;
      row.append(
        label,
        approvalButton("批准", true, () => decidePlan(planId, "approved")),
        approvalButton("拒绝", false, () => decidePlan(planId, "rejected")),
      );
      bar.append(row);
    }
  }

  async function refreshAgentApprovals() {
    if (!isDesktopRuntime() || approvalInFlight) return;
    approvalInFlight = true;
    try {
      const answer = await invokeHost("agent_pending_approvals");
      renderApprovals(answer && answer.items);
    } catch (e) {
      hideApprovalBar();
    } finally {
      approvalInFlight = false;
    }
  }

  function startAgentApprovalPolling() {
    if (!isDesktopRuntime()) return;
    if (approvalPollingStarted) {
      refreshAgentApprovals();
      return;
    }
    approvalPollingStarted = true;
    refreshAgentApprovals();
    win.addEventListener("focus", () => refreshAgentApprovals());
    win.setInterval(() => refreshAgentApprovals(), approvalPollIntervalMs);
  }

  // ---------------------------------------------------------------- start-up

  function setHeaderTexts(header) {
    const subtitle = doc.getElementById("app-subtitle") || (header && header.querySelector(".subtitle"));
    if (subtitle) subtitle.textContent = SHELL_NAME + " · " + ENGINE_LABEL + " 离线版";
    const title = doc.getElementById("app-title") || (header && header.querySelector("h1"));
    if (title) {
      const logo = element("img", "brand-logo");
      logo.src = "./favicon.png";
      logo.alt = "";
      logo.setAttribute("aria-hidden", "true");
      title.replaceChildren(logo, doc.createTextNode(PRODUCT_NAME));
    }
    doc.title = PRODUCT_NAME + " · " + SHELL_NAME;
    const history = doc.querySelector('button[onclick="openGallery()"], button[data-action="openGallery"]');
    if (history) {
      history.textContent = "任务历史";
      Object.assign(history.style, { background: "#000", borderColor: "#000", color: "#fff" });
    }
    const galleryHeader = doc.getElementById("gallery-header");
    if (galleryHeader) {
      const heading = galleryHeader.querySelector("h1, h2, h3, h4") || galleryHeader;
      heading.textContent = "任务历史";
    }
    const tabs = doc.getElementById("gallery-tabs");
    if (tabs) {
      tabs.hidden = true;
      tabs.style.display = "none";
    }
    const search = doc.getElementById("gallery-search");
    if (search) search.placeholder = "搜索格式、输入或输出路径";
    const help = doc.getElementById("library-help");
    if (help) {
      const lines = [
        "1. 拖动或单击左侧格式块添加节点",
        "2. 从输出端口拖线到输入端口",
        "3. 双击输入节点选择本地数据",
        "4. 选中节点配置参数",
        "5. 在输出节点运行转换",
      ];
      help.replaceChildren(element("b", null, "使用方法"));
      for (const line of lines) help.append(doc.createElement("br"), doc.createTextNode(line));
    }
  }

  function engineStateElement(header) {
    let state = doc.getElementById("desktop-engine-state");
    if (!state) {
      state = element("span", "desktop-engine-state");
      state.id = "desktop-engine-state";
      if (header) header.append(state);
    }
    return state;
  }

  function setUpAgentElements(header) {
    let button = doc.getElementById("quillo-agent-button");
    let state = doc.getElementById("quillo-connection-state");
    if (!isDesktopRuntime()) {
      if (button) button.remove();
      if (state) state.remove();
      return;
    }
    if (!button) {
      button = element("button");
      button.id = "quillo-agent-button";
      button.type = "button";
    }
    if (!state) {
      state = element("span", "quillo-connection-state");
      state.id = "quillo-connection-state";
    }
    button.classList.add("primary");
    button.textContent = "奎洛智能体";
    button.title = "打开独立的 TELVARO 智能体并发起配对";
    if (!button.dataset.yeltBound) {
      button.dataset.yeltBound = "1";
      button.addEventListener("click", connectQuilloFromHeader);
    }
    state.textContent = "奎洛智能体未连接";
    state.classList.remove("ready");
    if (header) {
      header.insertBefore(button, header.firstChild);
      header.insertBefore(state, button);
    }
  }

  async function connectQuilloFromHeader() {
    try {
      const ticket = await win.YELTDesktop.connectQuillo();
      pageLog("info", "已向奎洛智能体发起连接，请确认验证码 " + (ticket && ticket.code));
    } catch (e) {
      const state = doc.getElementById("quillo-connection-state");
      if (state) {
        state.textContent = "奎洛智能体未连接";
        state.classList.remove("ready");
      }
      pageLog("err", "奎洛智能体连接失败: " + failureMessage(e));
    }
  }

  async function checkEngine(state) {
    try {
      const availability = await invokeHost("engine_manifest");
      if (availability && availability.available === true) {
        state.textContent = ENGINE_READY_TEXT;
        state.classList.add("ready");
      } else {
        state.textContent = "引擎不可用";
        state.classList.remove("ready");
      }
    } catch (e) {
      state.textContent = "引擎不可用";
      state.classList.remove("ready");
    }
  }

  function onDocumentLoaded() {
    win.triggerUpload = chooseLocalInput;
    win.refreshGallery = refreshDesktopHistory;
    win.setGalleryTab = () => refreshDesktopHistory();
    const header = headerElement();
    setHeaderTexts(header);
    const engineState = engineStateElement(header);
    engineState.classList.remove("ready");
    engineState.textContent = isDesktopRuntime() ? "正在检查引擎" : "浏览器预览";
    setUpAgentElements(header);
    // Before the engine check, so a slow engine does not hold the bar back.
    startAgentApprovalPolling();
    if (isDesktopRuntime()) checkEngine(engineState);
  }

  // ---------------------------------------------------------------- install

  if (win && doc) {
    installFetchRoutes();
    if (isDesktopRuntime()) win.YELTDesktop = createDesktopObject();
    win.YELTDesktopI18n = Object.freeze({
      getLocale,
      setLocale,
      translateContextMenuText: (text) => translateContextMenuText(text),
      translateContextMenuTitle: (title) => translateContextMenuTitle(title),
      installContextMenuLocalization,
      installPipelineContextMenuPolicy,
    });
    installPipelineContextMenuPolicy();
    installContextMenuLocalization();
    const nativeOpen = win.open;
    win.open = function (url, ...rest) {
      if (typeof url === "string" && url.startsWith("yelt-output://")) return null;
      return nativeOpen.call(win, url, ...rest);
    };
    Object.assign(win, {
      showDesktopPreview,
      showDesktopOutput,
      saveDesktopArtifact,
      saveDesktopBatchArtifact,
      cancelDesktopJob,
      retryDesktopJob,
      refreshDesktopHistory,
      refreshAgentApprovals,
      startAgentApprovalPolling,
    });
    doc.addEventListener("DOMContentLoaded", onDocumentLoaded);
    if (doc.readyState !== "loading") onDocumentLoaded();
  }

  // The pure parts, for the page-logic tests under node.
  if (typeof module === "object" && module && module.exports) {
    module.exports = {
      canonicalFormat,
      previewSupported,
      normalizedDirection,
      dedupeDirections,
      catalogFromManifest,
      browserDiagnosticCatalog,
      formatMeta,
      paramsSchema,
      directoryInputs,
      deferredFormats,
      leafName,
      basenameWithoutExtension,
      errorText,
      buildConvertResult,
      invalidResult,
      progressLine,
      contextMenuMessages,
      normalizeLocale,
      translateContextMenuText,
      translateContextMenuTitle,
      texts: {
        BROWSER_PREVIEW_TEXT,
        ENGINE_UNAVAILABLE_TEXT,
        ENGINE_READY_TEXT,
        INVALID_PRODUCT_TEXT,
        UNSUPPORTED_API_TEXT,
      },
    };
  }
})();
