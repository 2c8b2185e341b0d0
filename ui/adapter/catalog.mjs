// The format catalog: the formats the page knows, the parameter forms, and
// the rule that turns the engine's manifest (or, without the host, a fixed
// list of directions) into the catalog the page draws its library from.
import { isPlainObject } from "../shared/values.mjs";
import { ENGINE_NAME } from "./texts.mjs";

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

export const formatMeta = {};
const formatOrder = [];
export const directoryInputs = [];
for (const [key, displayName, extensions, category, directory, preview] of formatRows) {
  const meta = { key, display_name: displayName, extensions, category, directory, preview };
  if (category === "document") Object.assign(meta, documentAttributes);
  formatMeta[key] = meta;
  formatOrder.push(key);
  if (directory) directoryInputs.push(key);
}

export const deferredFormats = ["dwg", "dgn", "rvt", "revit", "catia"];
const manifestDirectionStatuses = ["implemented", "validated", "released"];
const statusRank = { implemented: 1, validated: 2, released: 3, static: 0 };

const anchorParams = {
  anchor_lon: { type: "float", label: "锚点经度", default: null, optional: true, together: "anchor_lat" },
  anchor_lat: { type: "float", label: "锚点纬度", default: null, optional: true, together: "anchor_lon" },
  anchor_alt: { type: "float", label: "锚点高程 (m)", default: 0, optional: true },
};
const commonPointCloudParams = {
  src_epsg: { type: "int", label: "源坐标系 EPSG", default: null, optional: true, hint: "未知时留空；完整 CRS 能力按规划延后。" },
  max_points_per_tile: { type: "int", label: "单节点最大点数", default: 50000, min: 1000, max: 5000000 },
  max_level: { type: "int", label: "八叉树最大深度", default: 12, min: 1, max: 20 },
};
export const paramsSchema = {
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

const copyJson = (value) => JSON.parse(JSON.stringify(value));

export function canonicalFormat(name) {
  const text = (name === undefined || name === null ? "" : String(name)).trim().toLowerCase().replace(/^\.+/, "");
  if (text === "json") return "geojson";
  if (text === "gdb") return "filegdb";
  return text;
}

export function previewSupported(format) {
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

export function normalizedDirection(entry, options) {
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

export function dedupeDirections(directions) {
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

export function catalogFromManifest(manifest) {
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

export function browserDiagnosticCatalog() {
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
