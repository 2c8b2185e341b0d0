// The engine and the host report in English (progress lines, job states,
// warnings about a result); the pages show their own words for them. A text
// of no known form is shown as it came (a warning behind a Chinese lead), so
// that nothing it says is lost.

const STATUS_WORDS = {
  queued: "排队中",
  running: "转换中",
  cancelling: "正在取消",
  cancelled: "已取消",
  failed: "失败",
  ready: "已完成",
  succeeded: "已完成",
  interrupted: "已中断",
  expired: "已过期",
};

export function statusWords(status) {
  const text = status === undefined || status === null ? "" : String(status);
  return Object.hasOwn(STATUS_WORDS, text) ? STATUS_WORDS[text] : text || "未知状态";
}

// [pattern, words or a function of the match], first match wins.
const PROGRESS_WORDS = [
  [/^reading mesh$/, "读取网格"],
  [/^reading glTF$/, "读取 glTF"],
  [/^reading buffers$/, "读取缓冲区"],
  [/^reading images$/, "读取图像"],
  [/^writing meshes$/, "写出网格"],
  [/^writing file$/, "写出文件"],
  [/^writing glTF$/, "写出 glTF"],
  [/^writing tileset\.json$/, "写出 tileset.json"],
  [/^writing tiles$/, "写出瓦片"],
  [/^writing features (\d+) of (\d+)$/, (m) => "写出要素 " + m[1] + " / " + m[2]],
  [/^reading (.+)$/, (m) => "读取 " + m[1]],
  [/^writing (.+)$/, (m) => "写出 " + m[1]],
  [/^finishing$/, "收尾"],
  [/^finishing (.+)$/, (m) => "收尾 " + m[1]],
  [/^saving (.+)$/, (m) => "保存 " + m[1]],
  [/^done$/, "完成"],
  [/^queued for retry$/, "已排队重试"],
  [/^cancellation requested$/, "正在取消"],
  [/^cancelled$/, "已取消"],
  [/^conversion complete; artifact ready for preview or export$/, "转换完成，产物可预览或保存"],
  [/^interrupted by host restart$/, "程序重启，任务已中断"],
  [/^conversion failed$/, "转换失败"],
  [/^conversion worker crashed$/, "转换线程异常退出"],
  [/^cannot register private artifact$/, "无法登记私有产物"],
];

function translate(table, text) {
  for (const [pattern, words] of table) {
    const match = pattern.exec(text);
    if (match) return typeof words === "function" ? words(match) : words;
  }
  return null;
}

const hasLatinOnly = (text) => !/[\u3000-\u9fff\uff00-\uffef]/u.test(text);

// A job's message in the page's words; no message: the job's state.
export function progressWords(message, status) {
  const text = message === undefined || message === null ? "" : String(message).trim();
  if (text === "") return statusWords(status);
  const words = translate(PROGRESS_WORDS, text);
  return words !== null ? words : text;
}

const TEXTURE_PROBLEMS = [
  [/^uses a second set of texture coordinates$/, "使用第二套纹理坐标"],
  [/^could not be used$/, "无法使用"],
  [/^is neither PNG nor JPEG$/, "既不是 PNG 也不是 JPEG"],
  [/^is an uncompressed embedded image$/, "是未压缩的内嵌图像"],
  [/^lies outside the input's folder and was not read$/, "位于输入文件夹之外，未读取"],
  [/^was not found beside the model$/, "未在模型旁找到"],
];

const IMAGE_PROBLEMS = [
  [/^is a malformed data URI$/, "是无效的 data URI"],
  [/^is not a file inside the input's folder$/, "不是输入文件夹中的文件"],
  [/^lies outside the input's folder$/, "位于输入文件夹之外"],
  [/^is missing$/, "缺失"],
  [/^is not a file$/, "不是文件"],
  [/^cannot be opened: (.+)$/, (m) => "无法打开（" + m[1] + "）"],
  [/^is of an unknown image type$/, "图像类型未知"],
];

function leftOutWords(material, rest) {
  if (rest === "untextured") return "材质 " + material + " 未贴纹理";
  const role = /^without its (.+) texture$/.exec(rest);
  return "材质 " + material + " 缺少其 " + (role ? role[1] : rest) + " 纹理";
}

const WARNING_WORDS = [
  [/^Draco compression is not available; tiles were written uncompressed$/, "Draco 压缩不可用，瓦片以未压缩形式写出"],
  [
    /^anchor_alt is used only with anchor_lon and anchor_lat; the tile set keeps local coordinates$/,
    "锚点高度只与锚点经度、纬度一起生效；瓦片集保留本地坐标",
  ],
  [/^animations are not carried over$/, "动画未被转换"],
  [
    /^texture (.+?) (uses a second set of texture coordinates|could not be used|is neither PNG nor JPEG|is an uncompressed embedded image|lies outside the input's folder and was not read|was not found beside the model); material (.+) is left (untextured|without its .+ texture)$/,
    (m) => "纹理 " + m[1] + " " + translate(TEXTURE_PROBLEMS, m[2]) + "；" + leftOutWords(m[3], m[4]),
  ],
  [
    /^cannot read texture (.+?); material (.+) is left (untextured|without its .+ texture)$/,
    (m) => "无法读取纹理 " + m[1] + "；" + leftOutWords(m[2], m[3]),
  ],
  [
    /^the (.+) texture (.+) of material (.+) has no place in glTF and was left out$/,
    (m) => "材质 " + m[3] + " 的 " + m[1] + " 纹理 " + m[2] + " 在 glTF 中没有对应位置，已略去",
  ],
  [
    /^image (\d+) \((.*)\) (.+) and was left out$/,
    (m) => "图像 " + m[1] + "（" + m[2] + "）" + (translate(IMAGE_PROBLEMS, m[3]) || m[3]) + "，已略去",
  ],
  [/^(.+) lies outside the input's folder and was not read$/, (m) => m[1] + " 位于输入文件夹之外，未读取"],
  [
    /^layer (.+) has no coordinate system; its coordinates were taken as WGS 84 longitude and latitude$/,
    (m) => "图层 " + m[1] + " 没有坐标系，其坐标按 WGS 84 经纬度处理",
  ],
  [
    /^layer (.+) has no coordinate system; its coordinates were written unchanged$/,
    (m) => "图层 " + m[1] + " 没有坐标系，其坐标原样写出",
  ],
  [/^table (.+) has no geometry and was left out$/, (m) => "表 " + m[1] + " 没有几何，已略去"],
  [
    /^(\d+) layers were merged into one, as (.+) holds a single layer$/,
    (m) => m[1] + " 个图层已合并为一个（" + m[2] + " 只能容纳一个图层）",
  ],
  [
    /^(\d+) of (\d+) features lost their geometry: it could not be read$/,
    (m) => m[2] + " 个要素中有 " + m[1] + " 个的几何无法读取，已丢失",
  ],
  [/^(\d+) more warnings not shown$/, (m) => "另有 " + m[1] + " 条提示未列出"],
  [/^input holds no features$/, "输入中没有要素"],
];

// One of the engine's warnings about a result in the page's words.
export function warningWords(text) {
  const value = String(text).trim();
  const words = translate(WARNING_WORDS, value);
  if (words !== null) return words;
  return hasLatinOnly(value) ? "引擎提示：" + value : value;
}
