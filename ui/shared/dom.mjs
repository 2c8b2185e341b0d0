// Element helpers: whatever a page writes from the host, a file or a user
// goes in as text, and every button gets a listener.

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function button(label, onClick, className) {
  const b = el("button", className, label);
  b.type = "button";
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

// Runs `action` with `target` disabled, so that a second click while it
// runs starts nothing; the button comes back when the action has ended.
export async function whileDisabled(target, action) {
  if (target.disabled) return undefined;
  target.disabled = true;
  try {
    return await action();
  } finally {
    target.disabled = false;
  }
}

// A button whose action runs with the button disabled.
export function actionButton(label, action, className) {
  const b = button(label, null, className);
  b.addEventListener("click", () => whileDisabled(b, action));
  return b;
}
