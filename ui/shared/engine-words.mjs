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
  [/^engine reported success without a valid output$/, "引擎报告成功，但没有写出有效的产物"],
  [/^output validation failed$/, "产物校验失败"],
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
  return inPageWords(WARNING_WORDS, text, "引擎提示：");
}

// The words of a table, else the text behind a Chinese lead (a text that is
// Chinese already is shown as it came).
function inPageWords(table, text, lead) {
  const value = String(text).trim();
  const words = translate(table, value);
  if (words !== null) return words;
  return hasLatinOnly(value) ? lead + value : value;
}

// What a reader found wrong inside an input it could open.
const READ_PROBLEMS = [
  [/^the file holds no faces$/, "文件中没有面"],
  [/^Validation failed: aiScene::mNumMeshes is 0\. At least one mesh must be there$/, "文件中没有网格"],
  [/^unknown error$/, "未知错误"],
];

const extensionWords = (ext) => (ext === undefined ? "没有扩展名" : "扩展名为 " + ext);

const FAILURE_WORDS = [
  [
    /^input (.+) does not have an extension of format (\S+) \((?:it has none|it has (.+))\)$/,
    (m) => "输入 " + m[1] + " 不是 " + m[2] + " 格式的文件（" + extensionWords(m[3]) + "）",
  ],
  [/^input (.+) does not have an extension of format (\S+)$/, (m) => "输入 " + m[1] + " 不是 " + m[2] + " 格式的文件"],
  [/^input (.+) is not (?:an OBJ|a (\S+)) file$/, (m) => "输入 " + m[1] + " 不是 " + (m[2] || "OBJ") + " 文件"],
  [
    /^input (.+) is UTF-16 text; OBJ files are read as UTF-8 or ASCII: save it as UTF-8 and convert again$/,
    (m) => "输入 " + m[1] + " 是 UTF-16 文本；OBJ 文件按 UTF-8 或 ASCII 读取，请另存为 UTF-8 后重新转换",
  ],
  [/^cannot tell the format of (.+) from its extension$/, (m) => "无法从扩展名判断 " + m[1] + " 的格式"],
  [/^unsupported conversion: (\S+) -> (\S+)$/, (m) => "不支持的转换：" + m[1] + " → " + m[2]],
  [/^input file is empty: (.+)$/, (m) => "输入文件为空：" + m[1]],
  [/^input does not exist: (.+)$/, (m) => "输入不存在：" + m[1]],
  [/^input is not a file: (.+)$/, (m) => "输入不是文件：" + m[1]],
  [/^input (.+) lies outside the input's folder and is not read$/, (m) => "输入 " + m[1] + " 位于输入文件夹之外，未读取"],
  [/^the file holds no faces$/, "文件中没有面"],
  [
    /^cannot read (\S+) input: (.+)$/,
    (m) => "无法读取 " + m[1] + " 输入：" + (translate(READ_PROBLEMS, m[2]) || m[2]),
  ],
  [
    /^the (\S+) input holds no triangle mesh \(points and lines are not carried over\)$/,
    (m) => m[1] + " 输入中没有三角网格（点和线不会被转换）",
  ],
  [/^the (\S+) input holds no triangle mesh$/, (m) => m[1] + " 输入中没有三角网格"],
  [/^no node of the input shows a triangle mesh$/, "输入中没有含三角网格的节点"],
  [/^the (\S+) input is incomplete$/, (m) => m[1] + " 输入不完整"],
  [/^input holds no features: (.+)$/, (m) => "输入中没有要素：" + m[1]],
  [/^out of memory$/, "内存不足"],
  [/^conversion stopped by signal$/, "转换已被停止"],
  [/^3D Tiles output contains no tile content$/, "3D Tiles 产物中没有瓦片内容"],
  [/^cannot register private artifact$/, "无法登记私有产物"],
];

// Why a conversion failed, in the page's words; a reason of no known form
// keeps the engine's text behind a Chinese lead.
export function failureReasonWords(text) {
  return inPageWords(FAILURE_WORDS, text, "引擎报错：");
}
