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
    if (!match) continue;
    const found = typeof words === "function" ? words(match) : words;
    if (found !== null) return found;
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
  [/^is one of this program's own files and was not read$/, "是本程序自己的文件，未读取"],
  [/^was not found beside the model$/, "未在模型旁找到"],
];

// Why a file a glTF buffer or image names cannot be used.
const FETCH_PROBLEMS = [
  [/^is a malformed data URI$/, "是无效的 data URI"],
  [/^is not a file inside the input's folder$/, "不是输入文件夹中的文件"],
  [/^lies outside the input's folder$/, "位于输入文件夹之外"],
  [/^is one of this program's own files$/, "是本程序自己的文件"],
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
    /^texture (.+?) (uses a second set of texture coordinates|could not be used|is neither PNG nor JPEG|is an uncompressed embedded image|lies outside the input's folder and was not read|is one of this program's own files and was not read|was not found beside the model); material (.+) is left (untextured|without its .+ texture)$/,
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
    (m) => "图像 " + m[1] + "（" + m[2] + "）" + (translate(FETCH_PROBLEMS, m[3]) || m[3]) + "，已略去",
  ],
  [/^(.+) lies outside the input's folder and was not read$/, (m) => m[1] + " 位于输入文件夹之外，未读取"],
  [/^(.+) is one of this program's own files and was not read$/, (m) => m[1] + " 是本程序自己的文件，未读取"],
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
  [
    /^material library (.+?) named by (.+?) was not found; (.+) beside it was read instead$/,
    (m) => "未找到 " + m[2] + " 指定的材质库 " + m[1] + "，已改读其旁的 " + m[3],
  ],
  [
    /^material library (.+?) named by (.+?) was not found; its materials have default colours and no textures$/,
    (m) => "未找到 " + m[2] + " 指定的材质库 " + m[1] + "，其材质使用默认颜色，没有纹理",
  ],
  [
    /^the (.+?) texture of material (.+?) uses a second set of texture coordinates; material (.+) is left (untextured|without its .+ texture)$/,
    (m) => "材质 " + m[2] + " 的 " + m[1] + " 纹理使用第二套纹理坐标；" + leftOutWords(m[3], m[4]),
  ],
  [
    /^the (.+?) texture of material (.+?) has a texture transform unlike its (.+?) texture's; it is placed by the (.+?) texture's transform$/,
    (m) => "材质 " + m[2] + " 的 " + m[1] + " 纹理的纹理变换与其 " + m[3] + " 纹理不同，已按 " + m[4] + " 纹理的变换放置",
  ],
  [
    /^texture (.+?) of material (.+?) has options glTF has no place for, left out: (.+)$/,
    (m) => "材质 " + m[2] + " 的纹理 " + m[1] + " 有 glTF 无处容纳的选项，已略去：" + m[3],
  ],
  [
    /^extensions of the (.+?) input left out of the 3D Tiles: (.+)$/,
    (m) => m[1] + " 输入的扩展未写入 3D Tiles：" + m[2],
  ],
  [
    /^lights of the (.+?) input left out of the 3D Tiles: (.+)$/,
    (m) => m[1] + " 输入的灯光未写入 3D Tiles：" + m[2],
  ],
  [
    /^blend shapes were left out; meshes are written in their rest shape: (.+)$/,
    (m) => "形态键（混合变形）已略去，网格以其静止形状写出：" + m[1],
  ],
  [
    /^icon (.+) (lies outside the input's folder|is one of this program's own files|was not found beside the input) and was not packed into the KMZ$/,
    (m) => "图标 " + m[1] + " " + translate(ICON_PROBLEMS, m[2]) + "，未打包进 KMZ",
  ],
  [/^cannot read icon (.+); it was not packed into the KMZ$/, (m) => "无法读取图标 " + m[1] + "，未打包进 KMZ"],
  [
    /^the files packed in (.+?) beside its document were left behind, as a KML holds none: (.+)$/,
    (m) => m[1] + " 中随文档打包的文件未带出（KML 不能容纳文件）：" + m[2],
  ],
  [
    /^shapefile (.+) declares the code page (.+) \(in its \.cpg file\), which cannot be read; what of its text is not UTF-8 was written as U\+FFFD \((\d+) values?\)$/,
    (m) => "shapefile " + m[1] + " 的 .cpg 文件声明的代码页 " + m[2] + " 无法读取；其文本中不是 UTF-8 的部分已写为 U+FFFD（" + m[3] + " 个值）",
  ],
  [
    /^shapefile (.+): characters that its declared code page (.+) \(in its \.cpg file\) does not have were left out of its text$/,
    (m) => "shapefile " + m[1] + " 的 .cpg 文件声明的代码页 " + m[2] + " 中没有的字符已从文本中略去",
  ],
  [
    /^image (\d+) \((.*)\) was not found where written; (.+) of the same name was used$/,
    (m) => "图像 " + m[1] + "（" + m[2] + "）不在所写位置，已改用同名的 " + m[3],
  ],
  [
    /^the skin of node (.+) was not applied: its mesh is written in its bind pose under the node's own transform$/,
    (m) => "节点 " + m[1] + " 的蒙皮未应用：其网格以绑定姿态、按节点自身的变换写出",
  ],
  [/^skins were not applied: skinned meshes are written in their bind pose$/, "蒙皮未应用：蒙皮网格以绑定姿态写出"],
  [
    /^field (.+?) of layer (.+?) was renamed (.+), as its name differs from field (.+) only in case$/,
    (m) => "图层 " + m[2] + " 的字段 " + m[1] + " 已改名为 " + m[3] + "（与字段 " + m[4] + " 只差大小写）",
  ],
  [
    /^shapefile (.+) declares no code page \(no \.cpg file\) and its text is not UTF-8; it was read as (GBK|ISO-8859-1) \((?:code page 936|Latin-1)\)$/,
    (m) => "shapefile " + m[1] + " 没有声明代码页（没有 .cpg 文件），文本也不是 UTF-8；已按 " +
      (m[2] === "GBK" ? "GBK（代码页 936）" : "ISO-8859-1（西欧字符）") + "读取",
  ],
  [
    /^styles written inside places of (.+?): (.+) were left out, as the KML reader does not give them \((\d+) places?\)$/,
    (m) => m[1] + " 中写在地标内的样式（" + m[2] + "）已略去，KML 读取器不提供它们（" + m[3] + " 个地标）",
  ],
  [
    /^shared styles of (.+?): styles whose id an earlier style has \((.+)\) were left out, as the KML reader leaves them out$/,
    (m) => m[1] + " 的共享样式：与前面样式 id 相同的样式（" + m[2] + "）已略去，KML 读取器会略去它们",
  ],
  [
    /^shared styles of (.+?): elements of other vocabularies than KML's \((.+)\) were left out$/,
    (m) => m[1] + " 的共享样式：KML 以外词汇的元素（" + m[2] + "）已略去",
  ],
  [
    /^(.+?): (.+) \((\d+) (name|value|feature)s?\)$/,
    (m) => {
      const subject = translate(KML_SUBJECTS, m[1]);
      const loss = translate(KML_LOSSES, m[2]);
      if (subject === null || loss === null) return null;
      return subject + "：" + loss + "（" + m[3] + " 个" + KML_COUNTED[m[4]] + "）";
    },
  ],
  [
    /^layer (.+) lies far outside the area its coordinate system(?: (.+?))? is made for(?: \((.+)\))?: it lands at longitude (\S+) to (\S+), latitude (\S+) to (\S+); if that is not where it lies, the coordinate system the input declares is not its own$/,
    (m) =>
      "图层 " + m[1] + " 远在其坐标系" + (m[2] ? " " + m[2] + " " : "") + "的适用范围" + (m[3] ? "（" + m[3] + "）" : "") +
      "之外：它落在经度 " + m[4] + " 至 " + m[5] + "、纬度 " + m[6] + " 至 " + m[7] +
      "；如果那不是它所在的位置，说明输入声明的坐标系不是它自己的",
  ],
  // The vector reader's and writers' own.
  [/^Normalized\/laundered field name: '(.*)' to '(.*)'$/, (m) => "字段名 " + m[1] + " 按产物格式的规则改为 " + m[2]],
  [/^Normalized\/laundered layer name: '(.*)' to '(.*)'$/, (m) => "图层名 " + m[1] + " 按产物格式的规则改为 " + m[2]],
  // The value itself (a whole web page at times) is not repeated.
  [
    /^Value '[\s\S]*' of field (.+) has been truncated to (\d+) characters\.(?:\s+This warning will not be emitted any more for that layer\.)?$/,
    (m) => "字段 " + m[1] + " 中过长的值已截断为 " + m[2] + " 个字符（同一图层只提示一次）",
  ],
  [/^Field (.+) of width (\d+) truncated to (\d+)\.$/, (m) => "字段 " + m[1] + " 的宽度 " + m[2] + " 已截为 " + m[3]],
];

// What a KML output could not hold as it came: whose, what, how many.
const KML_SUBJECTS = [
  [/^the name of layer (.+)$/, (m) => "图层 " + m[1] + " 的名称"],
  [/^the name of field (.+?) of layer (.+)$/, (m) => "图层 " + m[2] + " 的字段 " + m[1] + " 的名称"],
  [/^field (.+?) of layer (.+)$/, (m) => "图层 " + m[2] + " 的字段 " + m[1]],
  [/^the styles of layer (.+)$/, (m) => "图层 " + m[1] + " 的样式"],
  [/^layer (.+)$/, (m) => "图层 " + m[1]],
];

const KML_LOSSES = [
  [
    /^characters XML cannot hold \(control characters, bytes that are not UTF-8\) were written as U\+FFFD$/,
    "XML 无法容纳的字符（控制字符、不是 UTF-8 的字节）已写为 U+FFFD",
  ],
  [
    /^values that are not KML times \(2007-01-14T21:05:02Z\) were kept as extended data$/,
    "不是 KML 时间（2007-01-14T21:05:02Z）的值已作为扩展数据保留",
  ],
  [/^values other than 0 and 1 were kept as extended data$/, "0 和 1 以外的值已作为扩展数据保留"],
  [/^values other than 0 and 1 were left out$/, "0 和 1 以外的值已略去"],
  [/^values that are not KML altitude modes were left out$/, "不是 KML 高度模式的值已略去"],
  [/^values of places with no geometry to take them were left out$/, "没有几何的地标上的值已略去"],
  [/^values of places with no line or polygon to take them were left out$/, "没有线或面的地标上的值已略去"],
  [/^the measures \(M\) of geometries were left out, as (KML|GeoJSON) holds none$/, (m) => "几何的 M 值已略去，" + m[1] + " 不能容纳"],
  [
    /^longitudes past 180 were written within -180 to 180, shapes across the antimeridian cut in two there$/,
    "超过 180 度的经度已写在 -180 至 180 之间，跨越 180 度经线的形状在经线处分为两半",
  ],
  [/^geometries KML cannot hold \((.+)\) were left out of their placemarks$/, (m) => "KML 无法容纳的几何（" + m[1] + "）已从地标中略去"],
  [
    /^places refer to shared styles the input gave no definition of; they take KML's default look$/,
    "地标引用了输入中没有定义的共享样式，改用 KML 的默认外观",
  ],
];

// Why an icon a KML names was not packed into the KMZ.
const ICON_PROBLEMS = [
  [/^lies outside the input's folder$/, "位于输入文件夹之外"],
  [/^is one of this program's own files$/, "是本程序自己的文件"],
  [/^was not found beside the input$/, "在输入旁未找到"],
];

const KML_COUNTED = { name: "名称", value: "值", feature: "要素" };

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

// What the OBJ and MTL readers found wrong on a line.
const LINE_PROBLEMS = [
  [/^a vertex has the weight 0$/, "顶点的权重为 0"],
  [/^a vertex needs 3, 4 or 6 numbers, not (\d+)$/, (m) => "顶点需要 3、4 或 6 个数，而不是 " + m[1] + " 个"],
  [/^a texture coordinate has no numbers$/, "纹理坐标中没有数"],
  [/^a normal needs 3 numbers, not (\d+)$/, (m) => "法线需要 3 个数，而不是 " + m[1] + " 个"],
  [/^an? (.+) has more than (\d+) numbers$/, (m) => elementWords(m[1]) + "的数多于 " + m[2] + " 个"],
  [/^"(.*)" is not an? (.+) index$/, (m) => "“" + m[1] + "”不是" + elementWords(m[2]) + "索引"],
  [/^(.+) index 0: indices count from 1$/, (m) => elementWords(m[1]) + "索引为 0：索引从 1 开始计数"],
  [/^(.+) index (-?\d+) is too large$/, (m) => elementWords(m[1]) + "索引 " + m[2] + " 过大"],
  [
    /^(.+) index (-?\d+) reaches before the first of (\d+)$/,
    (m) => elementWords(m[1]) + "索引 " + m[2] + " 超出了 " + m[3] + " 个之中的第一个",
  ],
  [/^the face corner "(.*)" has more than three indices$/, (m) => "面的角“" + m[1] + "”有三个以上的索引"],
  [/^the face corner "(.*)" has no vertex index$/, (m) => "面的角“" + m[1] + "”没有顶点索引"],
  [/^"(.*)" is not a number$/, (m) => "“" + m[1] + "”不是数"],
  [/^a number is missing$/, "缺少一个数"],
];

const ELEMENT_WORDS = { vertex: "顶点", "texture coordinate": "纹理坐标", normal: "法线" };
const elementWords = (what) => (Object.hasOwn(ELEMENT_WORDS, what) ? ELEMENT_WORDS[what] : what + " ");

// What a reader found wrong inside an input it could open.
const READ_PROBLEMS = [
  [/^the file holds no faces$/, "文件中没有面"],
  [/^Validation failed: aiScene::mNumMeshes is 0\. At least one mesh must be there$/, "文件中没有网格"],
  [/^unknown error$/, "未知错误"],
  [/^(.+) line (\d+): (.+)$/, (m) => m[1] + " 第 " + m[2] + " 行：" + (translate(LINE_PROBLEMS, m[3]) || m[3])],
  [
    /^a face refers to (.+) (\d+), but the file has (\d+)$/,
    (m) => "面引用了第 " + m[2] + " 个" + elementWords(m[1]) + "，但文件中只有 " + m[3] + " 个",
  ],
  [/^a mesh has more than (\d+) vertices$/, (m) => "一个网格的顶点多于 " + m[1] + " 个"],
  [
    /^it needs (.+), which lies outside the input's folder and is not read$/,
    (m) => "需要 " + m[1] + "，它位于输入文件夹之外，未读取",
  ],
  [
    /^it needs (.+), which is one of this program's own files and is not read$/,
    (m) => "需要 " + m[1] + "，它是本程序自己的文件，未读取",
  ],
];

// Why a glb file cannot be read.
const GLB_PROBLEMS = [
  [
    /^is truncated: it holds (\d+) bytes, fewer than its 12-byte header$/,
    (m) => "不完整：文件只有 " + m[1] + " 字节，不足 12 字节的文件头",
  ],
  [
    /^is truncated: its header declares (\d+) bytes but the file holds (\d+)$/,
    (m) => "不完整：文件头声明 " + m[1] + " 字节，文件实际只有 " + m[2] + " 字节",
  ],
  [/^is truncated: it ends before its JSON chunk$/, "不完整：文件在 JSON 块之前结束"],
  [
    /^is truncated: (\d+) bytes after its JSON chunk are too few for a chunk header$/,
    (m) => "不完整：JSON 块之后的 " + m[1] + " 字节不足一个块头",
  ],
  [
    /^is truncated or damaged: its (JSON|binary) chunk declares (\d+) bytes but only (\d+) follow$/,
    (m) => "不完整或已损坏：" + (m[1] === "JSON" ? "JSON 块" : "二进制块") + "声明 " + m[2] + " 字节，其后只有 " + m[3] + " 字节",
  ],
  [/^cannot be read at byte (\d+)$/, (m) => "无法在第 " + m[1] + " 字节处读取"],
  [/^cannot be read$/, "无法读取"],
  [/^does not start with the glb signature$/, "不以 glb 签名开头"],
  [/^has version (\d+); only version 2 is read$/, (m) => "的版本为 " + m[1] + "，只能读取版本 2"],
  [/^does not begin with a JSON chunk$/, "不以 JSON 块开头"],
  [/^has an empty JSON chunk$/, "的 JSON 块为空"],
];

// Why a shapefile's .dbf attribute file cannot be read whole.
const DBF_PROBLEMS = [
  [/^is too short to hold a header$/, "太短，容不下文件头"],
  [/^has a damaged header$/, "的文件头已损坏"],
  [/^is cut short: it declares (\d+) records but holds (\d+)$/, (m) => "不完整：声明 " + m[1] + " 条记录，实际只有 " + m[2] + " 条"],
];

const GEOMETRY_KINDS = { points: "点", lines: "线", polygons: "面" };

const extensionWords = (ext) => (ext === undefined ? "没有扩展名" : "扩展名为 " + ext);

const FAILURE_WORDS = [
  // The request and the command line.
  [/^request has no "(.+)" object$/, (m) => "请求缺少 “" + m[1] + "” 对象"],
  [/^request has no "(.+)" text$/, (m) => "请求缺少文本 “" + m[1] + "”"],
  [/^request "(.+)" is not a whole number$/, (m) => "请求中的 “" + m[1] + "” 不是整数"],
  [/^request is not a JSON object$/, "请求不是 JSON 对象"],
  [/^request "(.+)" is not text$/, (m) => "请求中的 “" + m[1] + "” 不是文本"],
  [/^request "(.+)" is not an object$/, (m) => "请求中的 “" + m[1] + "” 不是对象"],
  [/^request "(.+)" is not a list$/, (m) => "请求中的 “" + m[1] + "” 不是列表"],
  [/^request "(.+)" holds something other than a path$/, (m) => "请求中的 “" + m[1] + "” 含有不是路径的内容"],
  [/^request (.+) is not valid JSON: (.+)$/, (m) => "请求 " + m[1] + " 不是有效的 JSON：" + m[2]],
  [
    /^input (.+) does not have an extension of format (\S+) \((?:it has none|it has (.+))\)$/,
    (m) => "输入 " + m[1] + " 不是 " + m[2] + " 格式的文件（" + extensionWords(m[3]) + "）",
  ],
  [/^input (.+) does not have an extension of format (\S+)$/, (m) => "输入 " + m[1] + " 不是 " + m[2] + " 格式的文件"],
  [/^input (.+) is not a regular file$/, (m) => "输入 " + m[1] + " 不是普通文件"],
  [/^input (.+) is not (?:an OBJ|a (\S+)) file$/, (m) => "输入 " + m[1] + " 不是 " + (m[2] || "OBJ") + " 文件"],
  [
    /^input (.+) is UTF-16 text; OBJ files are read as UTF-8 or ASCII: save it as UTF-8 and convert again$/,
    (m) => "输入 " + m[1] + " 是 UTF-16 文本；OBJ 文件按 UTF-8 或 ASCII 读取，请另存为 UTF-8 后重新转换",
  ],
  [/^cannot tell the format of (.+) from its extension$/, (m) => "无法从扩展名判断 " + m[1] + " 的格式"],
  [/^unsupported conversion: (\S+) -> (\S+)$/, (m) => "不支持的转换：" + m[1] + " → " + m[2]],
  [/^unsupported input: (.+)$/, (m) => "不支持的输入：" + m[1]],
  [/^parameter (\S+) is not a finite number$/, (m) => "参数 " + m[1] + " 不是有限的数"],
  [/^parameter (\S+) must be a number$/, (m) => "参数 " + m[1] + " 必须是数"],
  [/^parameters anchor_lon and anchor_lat must be given together$/, "参数 anchor_lon 与 anchor_lat 必须同时给出"],
  [/^parameter anchor_lon must lie between -180 and 180$/, "参数 anchor_lon 必须在 -180 到 180 之间"],
  [/^parameter anchor_lat must lie between -90 and 90$/, "参数 anchor_lat 必须在 -90 到 90 之间"],
  [/^internal error: (.+)$/, (m) => "引擎内部错误：" + m[1]],
  [/^out of memory$/, "内存不足"],
  [/^conversion stopped by signal$/, "转换已被停止"],

  // The input and its folder.
  [/^input file is empty: (.+)$/, (m) => "输入文件为空：" + m[1]],
  [/^input does not exist: (.+)$/, (m) => "输入不存在：" + m[1]],
  [/^input not found: (.+)$/, (m) => "找不到输入：" + m[1]],
  [/^input is not a file: (.+)$/, (m) => "输入不是文件：" + m[1]],
  [/^input (.+) lies outside the input's folder and is not read$/, (m) => "输入 " + m[1] + " 位于输入文件夹之外，未读取"],
  [/^input (.+) is one of this program's own files and is not read$/, (m) => "输入 " + m[1] + " 是本程序自己的文件，未读取"],
  [/^input (.+) is a folder, expected an? (.+) file$/, (m) => "输入 " + m[1] + " 是文件夹，应为 " + m[2] + " 文件"],
  [/^an? (.+) is a folder, but (.+) is a file$/, (m) => m[1] + " 是文件夹，而 " + m[2] + " 是文件"],
  [
    /^wrong extension: (.+) is not an? (.+) input \(expected (.+)\)$/,
    (m) => "扩展名不对：" + m[1] + " 不是 " + m[2] + " 输入（应为 " + m[3] + "）",
  ],
  [/^cannot open input (.+?): (.+)$/, (m) => "无法打开输入 " + m[1] + "：" + m[2]],
  [/^cannot read input folder (.+?): (.+)$/, (m) => "无法读取输入文件夹 " + m[1] + "：" + m[2]],
  [/^cannot read input (.+?): (.+)$/, (m) => "无法读取输入 " + m[1] + "：" + m[2]],
  [/^input folder (.+) holds no geodatabase tables$/, (m) => "输入文件夹 " + m[1] + " 中没有地理数据库表"],
  [/^cannot open the input's folder: (.+)$/, (m) => "无法打开输入文件夹：" + m[1]],
  [/^cannot read the input's folder: (.+)$/, (m) => "无法读取输入文件夹：" + m[1]],
  [/^the input's folder is no longer the folder that was checked$/, "输入文件夹已不是先前检查过的那个文件夹"],
  [/^cannot look at the program's folder (.+?): (.+)$/, (m) => "无法查看程序自己的文件夹 " + m[1] + "：" + m[2]],
  [/^cannot open folder (.+?): (.+)$/, (m) => "无法打开文件夹 " + m[1] + "：" + m[2]],

  // Meshes.
  [/^the file holds no faces$/, "文件中没有面"],
  [
    /^cannot read (\S+) input: (.+)$/,
    (m) => "无法读取 " + m[1] + " 输入：" + (translate(READ_PROBLEMS, m[2]) || m[2]),
  ],
  [
    /^the (\S+) input holds no triangle mesh \(points and lines are not carried over\)$/,
    (m) => m[1] + " 输入中没有三角网格（点和线不会被转换）",
  ],
  [/^the (\S+) input holds no scene, so no triangle mesh to write$/, (m) => m[1] + " 输入中没有场景，因此没有可写出的三角网格"],
  [/^the (\S+) input holds no triangle mesh$/, (m) => m[1] + " 输入中没有三角网格"],
  [/^no node of the input shows a triangle mesh$/, "输入中没有含三角网格的节点"],
  [/^the (\S+) input is incomplete$/, (m) => m[1] + " 输入不完整"],
  [
    /^the (\S+) input has vertex coordinates that are not finite numbers \(mesh ?(.*), vertex (\d+)\)$/,
    (m) => m[1] + " 输入中有不是有限数的顶点坐标（网格 " + m[2] + "，顶点 " + m[3] + "）",
  ],
  [
    /^the (\S+) input has vertex coordinates that are not finite numbers \(accessor (\d+)\)$/,
    (m) => m[1] + " 输入中有不是有限数的顶点坐标（accessor " + m[2] + "）",
  ],
  [
    /^the (\S+) input has numbers that are not finite in accessor (\d+)$/,
    (m) => m[1] + " 输入的 accessor " + m[2] + " 中有不是有限数的数值",
  ],
  [
    /^the node hierarchy is nested (\d+) levels deep; at most (\d+) are read$/,
    (m) => "节点层级嵌套 " + m[1] + " 层；最多读取 " + m[2] + " 层",
  ],
  [
    /^the FBX file nests its records (\d+) levels deep; at most (\d+) are read$/,
    (m) => "FBX 文件的记录嵌套 " + m[1] + " 层；最多读取 " + m[2] + " 层",
  ],
  [/^the glTF document nests deeper than (\d+) levels$/, (m) => "glTF 文档嵌套超过 " + m[1] + " 层"],
  [/^the glTF document is not valid JSON: (.+)$/, (m) => "glTF 文档不是有效的 JSON：" + m[1]],
  [/^the glTF document is not a JSON object$/, "glTF 文档不是 JSON 对象"],
  [/^the glTF document is not valid: bufferView (\d+) reaches past its buffer$/, (m) => "glTF 文档无效：bufferView " + m[1] + " 超出了其缓冲区"],
  [
    /^the glTF document is not valid: mesh (\d+) primitive (\d+)'s (\S+) (names no bufferView|has no attributes object|is not an object)$/,
    (m) =>
      "glTF 文档无效：网格 " + m[1] + " 图元 " + m[2] + " 的 " + m[3] +
      { "names no bufferView": " 没有指明 bufferView", "has no attributes object": " 没有属性对象", "is not an object": " 不是对象" }[m[4]],
  ],
  [
    /^the glTF document is not valid: mesh (\d+) primitive (\d+)'s Draco stream holds (\d+) (vertices|indices), but accessor (\d+)(?: \((\S+)\))? counts (\d+)$/,
    (m) =>
      "glTF 文档无效：网格 " + m[1] + " 图元 " + m[2] + " 的 Draco 数据流含 " + m[3] + " 个" +
      (m[4] === "vertices" ? "顶点" : "索引") + "，而 accessor " + m[5] + (m[6] ? "（" + m[6] + "）" : "") + " 声明 " + m[7] + " 个",
  ],
  [
    /^the glTF document is not valid: mesh (\d+) primitive (\d+)'s Draco stream holds no attribute (\d+) for (\S+)$/,
    (m) => "glTF 文档无效：网格 " + m[1] + " 图元 " + m[2] + " 的 Draco 数据流中没有 " + m[4] + " 所用的属性 " + m[3],
  ],
  [
    /^the glTF document is not valid: mesh (\d+) primitive (\d+)'s Draco stream holds values of (\S+) that cannot be read$/,
    (m) => "glTF 文档无效：网格 " + m[1] + " 图元 " + m[2] + " 的 Draco 数据流中 " + m[3] + " 的值无法读取",
  ],
  [/^the glTF document is not valid: (.+)$/, (m) => "glTF 文档无效：" + m[1]],
  [
    /^accessor (\d+) has (\d+) elements, more than the engine reads whole \((\d+) numbers\)$/,
    (m) => "accessor " + m[1] + " 有 " + m[2] + " 个元素，超过引擎能整体读取的上限（" + m[3] + " 个数）",
  ],
  [
    /^the glTF document's accessors without a bufferView claim more than (\d+) numbers in all, more than the engine makes up for one file$/,
    (m) => "glTF 文档中没有 bufferView 的 accessor 合计超过 " + m[1] + " 个数，超出引擎为一个文件补出数值的上限",
  ],
  [
    /^the glTF document's accessors claim more (vertices|triangles|elements) than can be counted$/,
    (m) => "glTF 文档的 accessor 声明的" + { vertices: "顶点", triangles: "三角形", elements: "元素" }[m[1]] + "多到无法计数",
  ],
  [/^the glTF document's buffers hold no bytes, only compression fallbacks$/, "glTF 文档的缓冲区中没有数据，只有压缩数据的后备缓冲区"],
  [/^bufferView (\d+) lies in a buffer whose bytes the engine does not have$/, (m) => "bufferView " + m[1] + " 所在的缓冲区没有引擎可读的数据"],
  [
    /^the (\S+) input uses (\S+), which the engine does not decode; it is carried whole only between glb and gltf$/,
    (m) => m[1] + " 输入使用了 " + m[2] + "，引擎无法解码；它只能在 glb 与 gltf 之间原样转换",
  ],
  [
    /^the (\S+) input uses (\S+), whose images the engine does not read; it is carried whole only between glb and gltf$/,
    (m) => m[1] + " 输入使用了 " + m[2] + "，引擎无法读取其图像；它只能在 glb 与 gltf 之间原样转换",
  ],
  [
    /^the (\S+) input requires (\S+), which the engine does not carry into 3D Tiles; it is carried whole only between glb and gltf$/,
    (m) => m[1] + " 输入要求 " + m[2] + "，引擎无法将其带入 3D Tiles；它只能在 glb 与 gltf 之间原样转换",
  ],
  [
    /^the (\S+) input's Draco stream of mesh (\d+) primitive (\d+) cannot be decoded: (.+)$/,
    (m) => m[1] + " 输入中网格 " + m[2] + " 图元 " + m[3] + " 的 Draco 数据流无法解码：" + m[4],
  ],
  [/^(.+) has no byteLength$/, (m) => m[1] + " 没有 byteLength"],
  [/^(.+) names no data$/, (m) => m[1] + " 没有指明数据"],
  [/^(.+) has a uri that is not text$/, (m) => m[1] + " 的 uri 不是文本"],
  [
    /^(.+) needs (.+), which (.+)$/,
    (m) => {
      const problem = translate(FETCH_PROBLEMS, m[3]);
      return problem === null ? null : m[1] + " 需要 " + m[2] + "，它" + problem;
    },
  ],
  [/^(.+) holds (\d+) bytes, fewer than its byteLength (\d+)$/, (m) => m[1] + " 只有 " + m[2] + " 字节，少于其 byteLength " + m[3]],
  [/^(.+) names a buffer that does not exist$/, (m) => m[1] + " 指向的缓冲区不存在"],
  [/^(.+)'s byteOffset lies past any buffer$/, (m) => m[1] + " 的 byteOffset 超出了所有缓冲区"],
  [/^the glb file (\S+) shrank while it was read$/, (m) => "glb 文件 " + m[1] + " 在读取时变小了"],
  [
    /^the glb file (.+)$/,
    (m) => {
      const problem = translate(GLB_PROBLEMS, m[1]);
      return problem === null ? null : "glb 文件" + problem;
    },
  ],
  [/^the result is too large for one glb file \(4 GiB\)$/, "结果太大，一个 glb 文件容纳不下（4 GiB）"],
  [/^3D Tiles output contains no tile content$/, "3D Tiles 产物中没有瓦片内容"],

  // Vector data.
  [
    /^cannot read (.+) as (.+?): it holds a 3D model \((.+)\) inside a (.+) \(line (\d+)(?: of (.+))?\), which the KML reader cannot take; put the model in a placemark of its own and convert again$/,
    (m) =>
      "无法按 " + m[2] + " 读取 " + m[1] + "：" + (m[6] ? m[6] + " " : "") + "第 " + m[5] + " 行的 " + m[4] +
      " 中有 3D 模型（" + m[3] + "），KML 读取器无法处理；请把模型放进单独的地标后重新转换",
  ],
  [
    /^cannot read (.+) as (.+?): the file is damaged or of another kind$/,
    (m) => "无法按 " + m[2] + " 读取 " + m[1] + "：文件已损坏或是其他格式",
  ],
  [
    /^cannot read (.+) as (.+?): it is a TopoJSON file, which this program does not read$/,
    (m) => "无法按 " + m[2] + " 读取 " + m[1] + "：这是 TopoJSON 文件，本程序不读取 TopoJSON",
  ],
  [
    /^cannot read (.+) as (.+?): it is not valid JSON(?: \(line (\d+), character (\d+)\))?$/,
    (m) => "无法按 " + m[2] + " 读取 " + m[1] + "：文件不是有效的 JSON" + (m[3] ? "（第 " + m[3] + " 行第 " + m[4] + " 个字符处）" : ""),
  ],
  // As engines before named it, in jobs of the history.
  [/^cannot read (.+) as (.+?): Failed to read GeoJSON data$/, (m) => "无法按 " + m[2] + " 读取 " + m[1] + "：文件不是有效的 JSON"],
  [/^cannot read (.+) as (.+?): (.+)$/, (m) => "无法按 " + m[2] + " 读取 " + m[1] + "：" + m[3]],
  [/^shapefile (.+) lacks its \.shx index file$/, (m) => "shapefile " + m[1] + " 缺少其 .shx 索引文件"],
  [/^shapefile (.+) lacks its \.dbf attribute file$/, (m) => "shapefile " + m[1] + " 缺少其 .dbf 属性文件"],
  [
    /^(shapefile|geodatabase) (.+): its (.+) lies outside the input's folder and is not read$/,
    (m) => (m[1] === "shapefile" ? "shapefile " : "地理数据库 ") + m[2] + " 的 " + m[3] + " 位于输入文件夹之外，未读取",
  ],
  [
    /^(shapefile|geodatabase) (.+): its (.+) is one of this program's own files and is not read$/,
    (m) => (m[1] === "shapefile" ? "shapefile " : "地理数据库 ") + m[2] + " 的 " + m[3] + " 是本程序自己的文件，未读取",
  ],
  [/^shapefile (.+) cannot be read whole: its \.shx index is damaged$/, (m) => "shapefile " + m[1] + " 无法完整读取：其 .shx 索引已损坏"],
  [
    /^shapefile (.+) cannot be read whole: its \.dbf attribute file (.+)$/,
    (m) => {
      const problem = translate(DBF_PROBLEMS, m[2]);
      return problem === null ? null : "shapefile " + m[1] + " 无法完整读取：其 .dbf 属性文件" + problem;
    },
  ],
  [
    /^shapefile (.+) cannot be read whole: it has (\d+) shapes but its \.dbf attribute file has (\d+) records$/,
    (m) => "shapefile " + m[1] + " 无法完整读取：有 " + m[2] + " 个形状，但其 .dbf 属性文件有 " + m[3] + " 条记录",
  ],
  [/^a shapefile cannot hold geometry collections or curved geometries$/, "shapefile 无法容纳几何集合或曲线几何"],
  [
    /^a shapefile holds one kind of geometry, but the input mixes (.+); convert it to GeoJSON, KML or KMZ instead$/,
    (m) =>
      "shapefile 只能容纳一种几何，而输入混有" +
      m[1].split(", ").map((k) => GEOMETRY_KINDS[k] || k).join("、") +
      "；请改为转换成 GeoJSON、KML 或 KMZ",
  ],
  [
    /^layer (.+) has no coordinate system and its coordinates \((.+)\) are not longitude and latitude; give the input its coordinate system \(a \.prj file for a shapefile\) and convert again$/,
    (m) =>
      "图层 " + m[1] + " 没有坐标系，其坐标（" + m[2] + "）不是经纬度；请为输入补上坐标系（shapefile 用 .prj 文件）后重新转换",
  ],
  [
    /^layer (.+) claims the geographic coordinate system (.+), but its coordinates \((.+)\) are not longitude and latitude; give the input its true coordinate system \(a \.prj file for a shapefile, a "(.+)" member for a GeoJSON file\) and convert again$/,
    (m) =>
      "图层 " + m[1] + " 声明为地理坐标系" + (m[2] === "it has" ? "" : " " + m[2]) + "，但其坐标（" + m[3] +
      "）不是经纬度；请为输入给出真实的坐标系（shapefile 用 .prj 文件，GeoJSON 用 “" + m[4] + "” 成员）后重新转换",
  ],
  [/^input holds no features: (.+)$/, (m) => "输入中没有要素：" + m[1]],
  [/^cannot reproject layer (.+) from (.+) to (.+)$/, (m) => "无法将图层 " + m[1] + " 从 " + m[2] + " 重投影到 " + m[3]],
  [/^cannot copy the attributes of feature (\S+) of layer (.+)$/, (m) => "无法复制图层 " + m[2] + " 中要素 " + m[1] + " 的属性"],
  [
    /^feature (\S+) of layer (.+) cannot be reprojected( to WGS 84)?$/,
    (m) => "图层 " + m[2] + " 中的要素 " + m[1] + " 无法重投影" + (m[3] ? "到 WGS 84" : ""),
  ],
  [/^cannot write feature (\S+) of layer (.+?): (.+)$/, (m) => "无法写出图层 " + m[2] + " 中的要素 " + m[1] + "：" + m[3]],
  [/^cannot write feature (\S+) of layer (.+)$/, (m) => "无法写出图层 " + m[2] + " 中的要素 " + m[1]],
  [/^the (.+) writer is not available$/, (m) => m[1] + " 写出器不可用"],
  [/^cannot create the (.+?) output: (.+)$/, (m) => "无法创建 " + m[1] + " 产物：" + m[2]],
  [/^cannot write the (.+?) output: (.+)$/, (m) => "无法写出 " + m[1] + " 产物：" + m[2]],
  [/^cannot create output layer (.+?): (.+)$/, (m) => "无法创建产物图层 " + m[1] + "：" + m[2]],
  [/^cannot create field (.+?): (.+)$/, (m) => "无法创建字段 " + m[1] + "：" + m[2]],
  [/^cannot finish the output: (.+)$/, (m) => "无法完成产物：" + m[1]],
  [/^the writer produced no output file$/, "写出器没有生成产物文件"],
  [/^cannot name the output (.+?): (.+)$/, (m) => "无法为产物 " + m[1] + " 命名：" + m[2]],
  [/^cannot convert (\S+) to (\S+) with the vector converter$/, (m) => "矢量转换器无法把 " + m[1] + " 转换为 " + m[2]],
  [/^the vector converter cannot be loaded: (.+)$/, (m) => "无法加载矢量转换器：" + m[1]],
  [/^the vector converter (.+) is not one$/, (m) => m[1] + " 不是矢量转换器"],

  // The output.
  [/^output path has no file name: (.+)$/, (m) => "产物路径没有文件名：" + m[1]],
  [/^cannot create output folder (.+?): (.+)$/, (m) => "无法创建产物文件夹 " + m[1] + "：" + m[2]],
  [/^cannot create a staging folder beside the output: (.+)$/, (m) => "无法在产物旁创建暂存文件夹：" + m[1]],
  [/^the writer left no output$/, "写出器没有留下产物"],
  [/^cannot list staging folder: (.+)$/, (m) => "无法列出暂存文件夹：" + m[1]],
  [/^cannot move output into place at (.+?): (.+)$/, (m) => "无法把产物移到 " + m[1] + "：" + m[2]],
  [/^cannot register private artifact$/, "无法登记私有产物"],
  [/^cannot create (.+?): (.+)$/, (m) => "无法创建 " + m[1] + "：" + m[2]],
  [/^cannot write (.+?): (.+)$/, (m) => "无法写入 " + m[1] + "：" + m[2]],
  [/^cannot write (.+)$/, (m) => "无法写入 " + m[1]],
  [/^cannot read (.+?): (.+)$/, (m) => "无法读取 " + m[1] + "：" + m[2]],
  [/^cannot read (.+)$/, (m) => "无法读取 " + m[1]],
  [/^cannot open (.+)$/, (m) => "无法打开 " + m[1]],
];

// Why a conversion failed, in the page's words; a reason of no known form
// keeps the engine's text behind a Chinese lead.
export function failureReasonWords(text) {
  return inPageWords(FAILURE_WORDS, text, "引擎报错：");
}
