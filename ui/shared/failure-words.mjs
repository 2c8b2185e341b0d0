// A host's refusal in words a person understands: the codes the host puts in
// front of its texts are for the log, not for the user.

const codeWords = [
  [/^AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败/, "无法启动浏览器完成登录，可用环境变量 BROWSER 或 xdg-settings 选择其他浏览器后重试"],
  [/^AUTH_SERVICE_UNAVAILABLE: 未设置登录服务/, "本机未设置登录服务，无法登录"],
  [/^AUTH_SERVICE_UNAVAILABLE:/, "登录服务暂时不可用，请稍后重试"],
  [/^AUTH_SESSION_EXPIRED:/, "登录已过期，请重新登录"],
  [/^AUTH_CALLBACK_INVALID:/, "登录未能完成，请重新登录"],
  [/^AUTH_LOGIN_DECLINED:/, "已在浏览器中取消登录"],
  [/^AUTH_CREDENTIAL_STORE_UNAVAILABLE:/, "无法访问系统密钥环，请检查后重试"],
];

export function failureWords(text) {
  const value = String(text);
  for (const [pattern, words] of codeWords) if (pattern.test(value)) return words;
  return withoutCode(value);
}

// The text after the host's code.
export function withoutCode(text) {
  return String(text).replace(/^[A-Z][A-Z_]+: /, "");
}
