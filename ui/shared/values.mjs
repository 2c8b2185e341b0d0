// Small rules on plain values that the adapter and the workbench share.

export function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The part of a path after its last slash or backslash.
export function leafName(path) {
  const text = path === undefined || path === null ? "" : String(path);
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
}

// A failure as the user reads it: a command's refusal as it came, an
// exception of the page as its kind and message.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.name === "string" && typeof error.message === "string") {
    return error.name + ": " + error.message;
  }
  return String(error);
}

// A failure's message alone (a refusal as it came).
export function failureMessage(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export function hasCapability(format, capability) {
  return Boolean(format && Array.isArray(format.capabilities) && format.capabilities.includes(capability));
}
