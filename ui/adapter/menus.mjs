// The graph's context menus: the few actions a format pipeline needs, and
// their texts in the interface locale (zh-CN unless English is chosen).

// key, zh-CN, en-US (en-US is the key unless given)
export const contextMenuMessages = [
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

export function normalizeLocale(value) {
  const text = value === undefined || value === null ? "" : String(value).trim().toLowerCase();
  return text.startsWith("en") ? "en-US" : "zh-CN";
}

let chosenLocale = null;
export function getLocale() {
  if (chosenLocale) return chosenLocale;
  const fromWindow = window.YELT_LOCALE;
  const fromDocument = document.documentElement && document.documentElement.lang;
  return normalizeLocale(fromWindow || fromDocument || "zh-CN");
}
export function setLocale(locale) {
  chosenLocale = normalizeLocale(locale);
  return chosenLocale;
}

// The plain text of a menu entry, or null when it has no row.
function menuWord(text, locale) {
  const row = menuRowByText.get(text);
  return row ? row[locale] : null;
}

export function translateContextMenuText(text, locale) {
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

export function translateContextMenuTitle(title, locale) {
  const lang = locale ? normalizeLocale(locale) : getLocale();
  if (typeof title !== "string") return title;
  const lower = title.toLowerCase();
  const english = lang === "en-US";
  if (lower.startsWith("format/")) return english ? "Format Node" : "格式节点";
  if (lower.startsWith("pipeline/")) return english ? "Pipeline Node" : "管线节点";
  if (Object.hasOwn(slotTypeTitles, lower)) return slotTypeTitles[lower][english ? 1 : 0];
  return translateContextMenuText(title, lang);
}

function graphLibrary() {
  const lib = window.LiteGraph;
  const canvasClass = window.LGraphCanvas;
  if (!lib || typeof lib.ContextMenu !== "function" || typeof canvasClass !== "function") return null;
  return { lib, canvasClass };
}

// Menus keep the few actions a format pipeline needs; none adds a node.
export function installPipelineContextMenuPolicy() {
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

export function installContextMenuLocalization() {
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
